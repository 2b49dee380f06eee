#include "host/corner_shape.h"
