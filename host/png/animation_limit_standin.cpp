// A stand-in for the frames x canvas check that host/animation defines, so
// that this branch links on its own; the animation road's own definition
// replaces it.
#include "host/animation/animation.h"

bool WithinAnimationLimit(long long frames, long long width, long long height, long long maxAnimationPixels,
                          Failure *failure) {
    if (maxAnimationPixels <= 0 || width <= 0 || height <= 0) return true;
    if (frames <= maxAnimationPixels / width / height) return true;
    return Fail(failure, FAILURE_TOO_LARGE,
                "the animation is " + std::to_string(frames) + " frames of " + std::to_string(width) + " x " +
                    std::to_string(height) + " pixels, more than --max-animation-pixels " +
                    std::to_string(maxAnimationPixels) + " allows");
}
