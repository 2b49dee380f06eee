#include "host/serve/serve.h"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "host/memory_budget.h"
#include "host/serve/http_service.h"
#include "host/serve/round_request.h"
#include "host/settings/host_settings.h"

// A request's buffers (a photo's band rows and blocks, the coded bytes) are
// freed at its end and asked for again by the next. glibc would give the
// larger ones back to the kernel each time (mmap, and trimming a thread's
// heap with madvise), and the next request would fault every page in again,
// cleared: about a twentieth of an avatar's CPU. Buffers under 4 MiB stay in
// the heaps, and a heap keeps up to 16 MiB free at its top; a large image's
// rows are still given back when it is done. Unless the environment tunes
// malloc itself.
static void KeepRequestBuffers() {
    if (getenv("GLIBC_TUNABLES") != nullptr || getenv("MALLOC_MMAP_THRESHOLD_") != nullptr ||
        getenv("MALLOC_TRIM_THRESHOLD_") != nullptr)
        return;
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

int ServeMain(int argc, const char *const *argv, FILE *out, FILE *err) {
    ServeOptions options;
    // What a request and the command line leave out: the plug-in's defaults
    // (no settings file is read).
    options.defaults.settings = LoadStoredSettings("");
    std::string error;
    if (!ParseServeCommandLine(argc, argv, &options, &error)) {
        fprintf(err, "roundcorners serve: %s\nTry 'roundcorners serve --help'.\n", error.c_str());
        return 2;
    }
    if (options.help) {
        fputs(kServeUsageText, out);
        return 0;
    }
    SigningKeys keys;
    if (!options.keyFile.empty() && !LoadSigningKeys(options.keyFile, &keys, &error)) {
        fprintf(err, "roundcorners serve: %s\n", error.c_str());
        return 1;
    }
    // The signals that drain are taken by this thread alone, with sigwait:
    // every thread started from here on inherits the mask. A client gone
    // away is an error on its connection, not a signal.
    sigset_t drainSignals;
    sigemptyset(&drainSignals);
    sigaddset(&drainSignals, SIGTERM);
    sigaddset(&drainSignals, SIGINT);
    // A hang-up (the terminal closed, or a supervisor's habit of asking for a
    // reload, which the service has nothing to reload for) drains as well,
    // instead of killing the requests in flight.
    sigaddset(&drainSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &drainSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    KeepRequestBuffers();
    // Bodies as they arrive and the images rounded share one budget.
    struct BudgetGiven {
        explicit BudgetGiven(size_t bytes) { SetImageMemoryBudget(bytes); }
        ~BudgetGiven() { SetImageMemoryBudget(0); }
    } budget(options.memoryBudget);
    HttpService service(options, keys, err);
    if (!service.Start(&error)) {
        fprintf(err, "roundcorners serve: %s\n", error.c_str());
        return 1;
    }
    bool v6 = options.host.find(':') != std::string::npos;
    fprintf(err, "roundcorners serve: listening on %s%s%s:%d\n", v6 ? "[" : "", options.host.c_str(), v6 ? "]" : "",
            service.Port());
    // Folders of services killed before they could remove them (kill -9, a
    // crash, the machine stopped); those of requests in flight, this
    // service's or another's, are locked and stay.
    if (int removed = RemoveAbandonedRequestFolders())
        fprintf(err, "roundcorners serve: removed %d request folder%s left by a service that did not end cleanly\n",
                removed, removed == 1 ? "" : "s");
    fflush(err);
    int received = 0;
    sigwait(&drainSignals, &received);
    fprintf(err, "roundcorners serve: %s: draining for up to %g s\n",
            received == SIGTERM ? "SIGTERM" : received == SIGHUP ? "SIGHUP" : "SIGINT", options.grace);
    fflush(err);
    int abandoned = service.Drain(options.grace);
    if (abandoned > 0) {
        // Their workers still use the service: no destructor may run under them.
        fprintf(err, "roundcorners serve: stopped, %d image%s left unfinished\n", abandoned, abandoned == 1 ? "" : "s");
        fflush(err);
        _exit(0);
    }
    fprintf(err, "roundcorners serve: stopped\n");
    return 0;
}
