/*
 * Runs the roundcorners command on the standard streams once the two process-wide setup calls are
 * made.
 */
#include "host/command/interrupt_cleanup.h"
#include "host/command/roundcorners.h"

int main(int argc, char **argv) {
    RemoveTemporariesOnInterrupt();
    FailWritesPastTheFileSizeLimit();
    return RoundCornersMain(argc, argv, stdout, stderr);
}
