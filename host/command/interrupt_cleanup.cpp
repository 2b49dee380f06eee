/*
 * Installs handlers that remove noted temporaries on SIGINT, SIGTERM, SIGHUP and SIGPIPE, then
 * re-raise the signal. SIGXFSZ is ignored so oversized writes fail instead.
 */
#include "host/command/interrupt_cleanup.h"

#include <signal.h>

#include "host/temporary_files.h"

static void OnInterrupt(int signalNumber) {
    RemoveNotedTemporaries();
    // Restoring the default action before raising makes the process end by this signal, as it
    // would have without the handler.
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

void RemoveTemporariesOnInterrupt(void) {
    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
    for (int signalNumber : signals) signal(signalNumber, OnInterrupt);
}

void FailWritesPastTheFileSizeLimit(void) { signal(SIGXFSZ, SIG_IGN); }
