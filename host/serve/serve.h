// roundcorners serve: argv from "serve" on. Runs until SIGTERM, SIGINT or SIGHUP,
// then drains. Returns the exit status: 0 after a drain, 1 when the service
// cannot start, 2 for a mistake on the command line.
#pragma once

#include <cstdio>

int ServeMain(int argc, const char *const *argv, FILE *out, FILE *err);
