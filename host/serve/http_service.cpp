#include "host/serve/http_service.h"

#include <fcntl.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "host/memory_budget.h"
#include "host/serve/service_libraries.h"
#include "host/serve/round_parameters.h"
#include "host/serve/request_head.h"
#include "host/serve/request_text.h"
#include "host/serve/root_directory.h"
#include "host/serve/round_request.h"
#include "host/serve/service_metrics.h"
#include "host/temporary_files.h"

using Clock = std::chrono::steady_clock;

namespace {

enum Phase { BEGUN, RECEIVING, DISCARDING, QUEUED, ROUNDED, ANSWERED };

struct Refusal {
    int status = 0;
    std::string reason, text;
};

// One HTTP request, from its first line to the end of its answer: made when
// the library has read the request line, deleted when the library is done
// with the request, whatever happened to the connection.
struct Request {
    HttpService::State *service = nullptr;
    Clock::time_point start = Clock::now();
    std::string method;
    std::string path, rawQuery;  // as sent
    std::string route = "other";
    Phase phase = BEGUN;
    bool deferred = false;    // not a POST: begun once the request has ended
    MHD_Connection *connection = nullptr;
    RoundParameters parameters;
    ImageKind answerKind = IMAGE_PNG;
    std::string accept;       // the Accept header
    bool negotiated = false;  // format=auto: the answer varies with Accept
    std::string etag;         // GET only
    std::unique_ptr<RequestFolder> folder;
    std::string input;        // the body's path, or the name of the file under the root's descriptor
    OwnedFd file;             // GET: the file under the root, opened once
    std::string filePath;     // GET: its real path
    RequestLine line;         // what its request line said, for the head's check
    double bodyCredit = 0;  // bytes the body is ahead of the floor rate
    Clock::time_point bodyCreditAt;
    // A worker has it (then it is deleted by the worker, when the library
    // is done with it first); timedOut: answered 503 before its worker was
    // done, the work abandoned.
    bool working = false, released = false, timedOut = false;
    std::string cutMessage;   // timedOut: why
    RequestBody body;         // POST: the body as it arrives, then what the worker reads
    size_t bytesIn = 0;
    MemoryReservation bodyMemory;  // the body's share of the memory budget while it arrives
    Refusal refusal;          // DISCARDING: the answer once the body ends
    size_t refusedAt = 0;
    Clock::time_point refusedSince;
    std::string error;        // why the service failed it (500, 503): for the log, not the client
    RoundOutcome outcome;
    int status = 0;           // of the answer queued
    size_t bytesOut = 0;
};

}  // namespace

struct HttpService::State {
    ServeOptions options;
    SigningKeys keys;
    FILE *log = nullptr;
    RootDirectory root;  // empty: no GET
    MHD_Daemon *daemon = nullptr;
    ServiceMetrics metrics;
    std::atomic<bool> draining{false};
    std::atomic<int> inFlight{0};
    std::mutex logLock;

    std::mutex queueLock;
    std::condition_variable queueChanged;
    std::deque<Request *> queue;
    std::vector<Request *> running;  // what each worker has, or nullptr
    int busy = 0;           // workers rounding
    bool stopping = false;  // the workers answer what waits with 503 and end
    std::vector<std::thread> workers;

    // Each connection's deadline: for its request's head, for its body, or
    // none while its request waits for a worker or is answered. Past it, the
    // sweep shuts the socket down, which the library sees as the client
    // gone. Kept from the library's notice of the connection to its notice of
    // the close (which comes before the socket is closed, so that the
    // descriptor shut down is never another connection's).
    struct Watch {
        int fd = -1;
        Clock::time_point deadline = Clock::time_point::max();
        bool cut = false;  // shut down for being slow
    };
    std::mutex watchLock;
    std::map<MHD_Connection *, Watch> watches;
    std::mutex sweepLock;
    std::condition_variable sweepWake;
    bool sweepStop = false;
    std::thread sweeper;
};

// ---- deadlines

static Clock::time_point After(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

static void SetDeadline(HttpService::State *s, MHD_Connection *connection, Clock::time_point deadline) {
    std::lock_guard<std::mutex> lock(s->watchLock);
    auto found = s->watches.find(connection);
    if (found != s->watches.end() && !found->second.cut) found->second.deadline = deadline;
}

static bool WasCut(HttpService::State *s, MHD_Connection *connection) {
    std::lock_guard<std::mutex> lock(s->watchLock);
    auto found = s->watches.find(connection);
    return found != s->watches.end() && found->second.cut;
}

// A new connection's request head is due within --header-timeout.
static void NoteConnection(void *cls, MHD_Connection *connection, void **, MHD_ConnectionNotificationCode code) {
    auto *s = static_cast<HttpService::State *>(cls);
    std::lock_guard<std::mutex> lock(s->watchLock);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        s->watches.erase(connection);
        return;
    }
    const MHD_ConnectionInfo *info = Mhd().get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    try {
        HttpService::State::Watch &watch = s->watches[connection];
        watch.fd = info == nullptr ? -1 : info->connect_fd;
        watch.deadline = After(s->options.headerTimeout);
    } catch (const std::exception &) {
        // Out of memory: the connection has the library's idle timeout only.
    }
}

// ---- answers

static void AddCommonHeaders(Request *r, MHD_Response *response) {
    if (r->service->draining) Mhd().add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
}

static MHD_Result QueueAnswer(Request *r, MHD_Connection *connection, int status, MHD_Response *response) {
    AddCommonHeaders(r, response);
    // A slow reader of the answer is the library's idle timeout's.
    SetDeadline(r->service, connection, Clock::time_point::max());
    MHD_Result queued = Mhd().queue_response(connection, static_cast<unsigned>(status), response);
    Mhd().destroy_response(response);
    if (queued == MHD_YES) {
        r->status = status;
        r->phase = ANSWERED;
    }
    return queued;
}

// A one-line text body: the message, as the command line would print it.
static MHD_Result QueueText(Request *r, MHD_Connection *connection, int status, const std::string &text,
                            const char *headerName = nullptr, const char *headerValue = nullptr) {
    std::string body = text + "\n";
    MHD_Response *response =
        Mhd().create_response_from_buffer(body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    Mhd().add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    if (headerName != nullptr && headerValue != nullptr) Mhd().add_response_header(response, headerName, headerValue);
    r->bytesOut = body.size();
    return QueueAnswer(r, connection, status, response);
}

static MHD_Result Refuse(Request *r, MHD_Connection *connection, int status, const std::string &reason,
                         const std::string &text, const char *headerName = nullptr,
                         const char *headerValue = nullptr) {
    r->service->metrics.Rejected(reason);
    return QueueText(r, connection, status, text, headerName, headerValue);
}

static void AddCacheHeaders(Request *r, MHD_Response *response) {
    if (r->negotiated) Mhd().add_response_header(response, MHD_HTTP_HEADER_VARY, "Accept");
    if (r->etag.empty()) return;
    Mhd().add_response_header(response, MHD_HTTP_HEADER_ETAG, r->etag.c_str());
    std::string control = "public, max-age=" + std::to_string(r->service->options.maxAge);
    Mhd().add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, control.c_str());
}

static MHD_Result QueueImage(Request *r, MHD_Connection *connection) {
    RoundOutcome &outcome = r->outcome;
    MHD_Response *response = Mhd().create_response_from_fd(outcome.bytes, outcome.result.get());
    if (response == nullptr) return MHD_NO;
    outcome.result.Release();  // the response closes it
    Mhd().add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, MediaType(outcome.kind));
    AddCacheHeaders(r, response);
    r->bytesOut = r->method == "HEAD" ? 0 : outcome.bytes;
    return QueueAnswer(r, connection, 200, response);
}

// ---- the workers

static std::string Seconds(double seconds) {
    char text[32];
    snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// The folder of a request being rounded is reached under the queue's lock by
// a stop that abandons the run; it is removed outside the lock.
static void DropFolder(HttpService::State *s, Request *r) {
    std::unique_ptr<RequestFolder> folder;
    std::lock_guard<std::mutex> lock(s->queueLock);
    folder.swap(r->folder);
}

static void RoundQueued(HttpService::State *s, Request *r) {
    // What the run holds is reserved by the run, which waits for the budget
    // when it must: a job never waits holding some.
    ReleaseImageMemory(r->bodyMemory.bytes);
    r->bodyMemory.bytes = 0;
    double waited = std::chrono::duration<double>(Clock::now() - r->start).count();
    if (waited > s->options.timeout) {
        s->metrics.Rejected("timeout");
        r->outcome.status = 503;
        r->outcome.message = "timed out waiting for a worker (--timeout " + Seconds(s->options.timeout) + " s)";
        return;
    }
    // Waiting for the memory budget ends with the request's time too, and
    // frees the worker.
    struct WaitDeadline {
        explicit WaitDeadline(Clock::time_point deadline) { SetImageMemoryWaitDeadline(deadline); }
        ~WaitDeadline() { SetImageMemoryWaitDeadline(Clock::time_point::max()); }
    } waitDeadline(r->start + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(s->options.timeout)));
    ImageKind kind = IMAGE_PNG;
    // A body's kind shows only now; what is no image is refused by the road.
    if (r->method == "POST" && ReadImageKind(r->input, &kind))
        r->answerKind = ChooseAnswerKind(r->parameters, r->input, kind, r->accept);
    r->outcome = RoundRequestImage(*r->folder, r->input, r->parameters, r->answerKind, s->options.maxPixels);
    // The result is open and its name gone: the folder is removed now, by
    // the worker, not by the thread that answers the service's connections.
    DropFolder(s, r);
    double took = std::chrono::duration<double>(Clock::now() - r->start).count();
    if (took > s->options.timeout && r->outcome.status == 200) {
        s->metrics.Rejected("timeout");
        r->outcome = RoundOutcome();
        r->outcome.status = 503;
        r->outcome.message = "took longer than the service's --timeout";
    }
}

// slot: the worker's place in s->running.
static void WorkerLoop(HttpService::State *s, size_t slot) {
    for (;;) {
        Request *r = nullptr;
        bool stopping;
        {
            std::unique_lock<std::mutex> lock(s->queueLock);
            s->queueChanged.wait(lock, [&] { return s->stopping || !s->queue.empty(); });
            if (s->queue.empty()) return;
            r = s->queue.front();
            s->queue.pop_front();
            s->busy++;
            r->working = true;
            s->running[slot] = r;
            stopping = s->stopping;
            s->metrics.QueueLength(s->queue.size());
        }
        if (stopping) {
            r->outcome.status = 503;
            r->outcome.message = "the service is shutting down";
        } else {
            try {
                RoundQueued(s, r);
            } catch (const std::exception &) {
                r->outcome = RoundOutcome();
                r->outcome.status = 500;
                r->outcome.message = "out of memory";
            }
        }
        bool answer = false, release = false;
        {
            std::lock_guard<std::mutex> lock(s->queueLock);
            s->busy--;
            s->running[slot] = nullptr;
            r->working = false;
            // Answered 503 already: the work is let go, with its files, here
            // or when the library is done with the request.
            if (r->timedOut) release = r->released;
            else {
                r->phase = ROUNDED;
                answer = true;
            }
        }
        // The request belongs to the library again from here: not touched after.
        if (answer) Mhd().resume_connection(r->connection);
        if (release) delete r;
    }
}

// Requests past --timeout, waiting or rounding, are answered 503 now: a
// waiting one leaves the queue, a rounding one is left to its worker, which
// lets it go when done (the road has no point to stop at; what it may take is
// bounded by --max-pixels). Connections are resumed outside the lock: none
// of those can end meanwhile, being suspended.
static void CutOverdue(HttpService::State *s, Clock::time_point now, bool all, const std::string &why) {
    std::vector<Request *> cut;
    auto overdue = [&](Request *r) {
        return !r->timedOut && (all || std::chrono::duration<double>(now - r->start).count() > s->options.timeout);
    };
    {
        std::lock_guard<std::mutex> lock(s->queueLock);
        cut.reserve(s->queue.size() + s->running.size());  // nothing throws once requests leave the queue
        for (auto at = s->queue.begin(); at != s->queue.end();) {
            if (!overdue(*at)) {
                ++at;
                continue;
            }
            cut.push_back(*at);
            at = s->queue.erase(at);
        }
        for (Request *r : s->running)
            if (r != nullptr && overdue(r)) cut.push_back(r);
        for (Request *r : cut) {
            r->timedOut = true;
            r->cutMessage = why;
            r->phase = ROUNDED;
            if (!all) s->metrics.Rejected("timeout");
        }
        s->metrics.QueueLength(s->queue.size());
    }
    for (Request *r : cut) Mhd().resume_connection(r->connection);
}

// Every tenth of a second: connections past their deadline are shut down,
// requests past --timeout answered.
static void Sweep(HttpService::State *s) {
    std::string why = "took longer than the service's --timeout (" + Seconds(s->options.timeout) + " s)";
    std::unique_lock<std::mutex> wait(s->sweepLock);
    while (!s->sweepStop) {
        s->sweepWake.wait_for(wait, std::chrono::milliseconds(100));
        Clock::time_point now = Clock::now();
        {
            std::lock_guard<std::mutex> lock(s->watchLock);
            for (auto &entry : s->watches) {
                HttpService::State::Watch &watch = entry.second;
                if (watch.cut || watch.fd < 0 || watch.deadline > now) continue;
                shutdown(watch.fd, SHUT_RDWR);
                watch.cut = true;
            }
        }
        try {
            CutOverdue(s, now, false, why);
        } catch (const std::exception &) {
            // Out of memory: tried again at the next sweep.
        }
    }
}

// ---- requests

static std::string UtcNow(void) {
    auto now = std::chrono::system_clock::now();
    time_t seconds = std::chrono::system_clock::to_time_t(now);
    long millis = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    struct tm utc;
    gmtime_r(&seconds, &utc);
    char text[40];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return std::string(text) + "." + (millis < 100 ? millis < 10 ? "00" : "0" : "") + std::to_string(millis) + "Z";
}

// One JSON line per request: the path without its signature.
static void LogRequest(HttpService::State *s, const Request *r, double seconds, bool whole) {
    std::string signature;
    std::string query = QueryWithoutSignature(r->rawQuery, &signature);
    std::string path = query.empty() ? r->path : r->path + "?" + query;
    char figures[160];
    snprintf(figures, sizeof figures, "\"status\":%d,\"bytes_in\":%zu,\"bytes_out\":%zu,\"ms\":%.1f%s}\n",
             r->status, r->bytesIn, r->bytesOut, seconds * 1000, whole ? "" : ",\"cut_off\":true");
    std::string error = r->error.empty() ? "" : "\"error\":\"" + LoggedText(r->error) + "\",";
    std::string line = "{\"time\":\"" + UtcNow() + "\",\"method\":\"" + LoggedText(r->method) +
                       "\",\"path\":\"" + LoggedText(path) + "\"," + error + figures;
    std::lock_guard<std::mutex> lock(s->logLock);
    fputs(line.c_str(), s->log);
    fflush(s->log);
}

static void *RequestBegins(void *cls, const char *uri, MHD_Connection *) try {
    auto *s = static_cast<HttpService::State *>(cls);
    std::unique_ptr<Request> r(new Request);
    r->service = s;
    std::string raw = uri == nullptr ? "" : uri;
    size_t question = raw.find('?');
    r->path = raw.substr(0, question);
    if (question != std::string::npos) r->rawQuery = raw.substr(question + 1);
    // The library decodes it, and the name would end there.
    r->line.nulInUri = raw.find("%00") != std::string::npos;
    for (unsigned char c : raw) r->line.spaceInUri = r->line.spaceInUri || c <= 0x20 || c == 0x7F;
    s->inFlight++;
    s->metrics.InFlight(1);
    return r.release();
} catch (const std::exception &) {
    return nullptr;  // the request then begins in HandleRequest, or is closed
}

static void RequestEnds(void *cls, MHD_Connection *connection, void **req_cls, MHD_RequestTerminationCode code) {
    auto *s = static_cast<HttpService::State *>(cls);
    auto *r = static_cast<Request *>(*req_cls);
    // The connection may carry another request: its head is due within the
    // idle time the connection is allowed and the head's own.
    SetDeadline(s, connection, After(s->options.connectionTimeout + s->options.headerTimeout));
    if (r == nullptr) return;
    *req_cls = nullptr;
    double seconds = std::chrono::duration<double>(Clock::now() - r->start).count();
    if (r->status == 0 && !r->method.empty() && code != MHD_REQUEST_TERMINATED_COMPLETED_OK &&
        (r->phase == BEGUN || r->phase == RECEIVING || r->phase == DISCARDING) && WasCut(s, connection)) {
        // Its body did not arrive within --timeout: cut off, counted as 408.
        r->status = 408;
        s->metrics.Rejected("slow");
    }
    try {
        if (r->status != 0) s->metrics.Answered(r->route, r->status, seconds, r->bytesIn, r->bytesOut);
        if (r->status != 0 || !r->method.empty())
            LogRequest(s, r, seconds, r->status != 0 && code == MHD_REQUEST_TERMINATED_COMPLETED_OK);
    } catch (const std::exception &) {
        // Out of memory: the request goes unlogged, and is let go all the same.
    }
    bool rounding;
    {
        std::lock_guard<std::mutex> lock(s->queueLock);
        rounding = r->working;
        if (rounding) r->released = true;  // its worker deletes it
    }
    if (!rounding) delete r;
    s->metrics.InFlight(-1);
    s->inFlight--;
}

static std::string Header(MHD_Connection *connection, const char *name) {
    const char *value = Mhd().lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return value == nullptr ? "" : value;
}

// Strong: the file's identity, size and time, the options, the kind written
// and the program's version.
static std::string EntityTag(const std::string &path, const Request *r) {
    struct stat status;
    if (fstat(r->file.get(), &status) != 0) return "";
    std::string identity = path + "\n" + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":" +
                           std::to_string(status.st_size) + ":" + std::to_string(status.st_mtim.tv_sec) + "." +
                           std::to_string(status.st_mtim.tv_nsec) + "\n" + CanonicalParameters(r->parameters) +
                           "\n" + std::to_string(r->answerKind) + "\n" ROUNDCORNERS_VERSION;
    struct sha256_ctx context;
    Nettle().sha256_init(&context);
    Nettle().sha256_update(&context, identity.size(), reinterpret_cast<const uint8_t *>(identity.data()));
    uint8_t digest[SHA256_DIGEST_SIZE];
    Nettle().sha256_digest(&context, sizeof digest, digest);
    static const char hex[] = "0123456789abcdef";
    std::string tag = "\"";
    for (int i = 0; i < 16; i++) {
        tag += hex[digest[i] >> 4];
        tag += hex[digest[i] & 15];
    }
    return tag + "\"";
}

static ssize_t NoBody(void *, uint64_t, char *, size_t) { return MHD_CONTENT_READER_END_OF_STREAM; }

// A 304 has no body and says nothing of one's length (a Content-Length there
// must be the 200's, which is not known without rounding). libmicrohttpd
// 0.9.75 writes Content-Length for any answer of known size, and chunked
// framing (with its last chunk, which would follow the head) for one of
// unknown size, unless the answer is HTTP/1.0-compatible: then it writes
// neither and closes the connection after the head.
static MHD_Result AnswerNotModified(Request *r, MHD_Connection *connection) {
    MHD_Response *response = Mhd().create_response_from_callback(MHD_SIZE_UNKNOWN, 1024, NoBody, nullptr, nullptr);
    if (response == nullptr) return MHD_NO;
    Mhd().set_response_options(response, MHD_RF_HTTP_1_0_COMPATIBLE_STRICT, MHD_RO_END);
    AddCacheHeaders(r, response);
    return QueueAnswer(r, connection, 304, response);
}

// A failure of the service's own (its folders, its memory): the client is
// told that much, and the log the reason, which names the server's files.
static MHD_Result Fail(Request *r, MHD_Connection *connection, const std::string &reason) {
    r->error = reason;
    return QueueText(r, connection, 500, "the service failed to answer this request; its log says why");
}

// Not ok while requests would fail for want of a folder ($TMPDIR gone, not
// writable, or full): a balancer's probe then takes the instance out.
static MHD_Result AnswerHealth(Request *r, MHD_Connection *connection) {
    if (r->service->draining) return QueueText(r, connection, 503, "draining");
    std::string where;
    if (int error = ProbeRequestFolders(&where)) {
        r->error = "cannot make request folders in " + where + ": " + strerror(error);
        return QueueText(r, connection, 503, std::string("cannot make request folders in $TMPDIR: ") + strerror(error));
    }
    return QueueText(r, connection, 200, "ok");
}

static MHD_Result AnswerMetrics(Request *r, MHD_Connection *connection) {
    std::string text = r->service->metrics.Text();
    MHD_Response *response =
        Mhd().create_response_from_buffer(text.size(), const_cast<char *>(text.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    Mhd().add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; version=0.0.4");
    r->bytesOut = text.size();
    return QueueAnswer(r, connection, 200, response);
}

static MHD_Result Enqueue(Request *r, MHD_Connection *connection);

static MHD_Result RefuseUpload(Request *r, int status, const std::string &reason, const std::string &text);

// How long a body over --max-bytes is read and let go, at most, so that its
// client, which sends it all before it reads an answer, can read the 413.
static const double kDrainSeconds = 10;

// A body announced over --max-bytes. A client that waits for "100 Continue"
// has sent none of it and is answered at once. Most (Python's urllib and
// requests among them) send the body straight after the head and read the
// answer only once it is all sent: an answer queued now would close the
// connection under them with their bytes unread, which resets it, and they
// would read no answer. libmicrohttpd 0.9.75 queues no answer between a
// request's first call and the end of its body, so such a body is read and
// let go (nothing kept, no memory held) and answered at its end, when it is
// no longer than twice --max-bytes and arrives within kDrainSeconds; a longer
// one is refused at once, and its client sees the connection reset.
static MHD_Result RefuseAnnouncedBody(Request *r, MHD_Connection *connection, unsigned long long length) {
    size_t maxBytes = r->service->options.maxBytes;
    std::string text = "the body is larger than the " + std::to_string(maxBytes) + " bytes this service takes";
    const char *expect = Mhd().lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_EXPECT);
    bool waits = expect != nullptr && strcasecmp(expect, "100-continue") == 0;
    if (waits || length - maxBytes > maxBytes) return Refuse(r, connection, 413, "bytes", text);
    RefuseUpload(r, 413, "bytes", text);
    r->refusedAt = maxBytes;  // the drain's allowance counts from the limit
    return MHD_YES;
}

// Parameters, signature, and for GET the file, its kind and its tag; the
// request then receives its body.
static MHD_Result BeginRound(Request *r, MHD_Connection *connection, const std::string &relative) {
    HttpService::State *s = r->service;
    std::string error;
    r->parameters = s->options.defaults;
    if (!ApplyQuery(ParseQuery(r->rawQuery), &r->parameters, &error))
        return Refuse(r, connection, 400, "parameter", error);
    if (!s->keys.keys.empty()) {
        std::string signature;
        QueryWithoutSignature(r->rawQuery, &signature);
        if (signature.empty()) return Refuse(r, connection, 403, "signature", "the request is not signed (sig=)");
        if (!SignatureMatches(s->keys, SignedText(r->path, r->rawQuery), signature))
            return Refuse(r, connection, 403, "signature", "the request's signature (sig=) is wrong");
    }
    r->accept = Header(connection, MHD_HTTP_HEADER_ACCEPT);
    const std::string &accept = r->accept;
    r->negotiated = r->parameters.format == OUTPUT_AUTO;
    if (r->method == "POST") {
        std::string length = Header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (!length.empty() && strtoull(length.c_str(), nullptr, 10) > s->options.maxBytes)
            return RefuseAnnouncedBody(r, connection, strtoull(length.c_str(), nullptr, 10));
    } else {
        // Opened once, here: the worker reads this very file. A FIFO or a
        // device is no image file, as a folder is not.
        int err = 0;
        RootOpen opened = s->root.OpenFile(relative, &r->file, &r->filePath, &err);
        // Forbidden, not absent: the operator is to look at its permissions.
        if (opened == RootOpen::NOT_PERMITTED)
            return QueueText(r, connection, 403, "the service may not read this image");
        if (opened == RootOpen::FAILED) return Fail(r, connection, std::string("cannot open the file: ") + strerror(err));
        if (opened != RootOpen::OPENED) return QueueText(r, connection, 404, "no such image under the root");
        r->input = DescriptorPath(r->file.get());
        ImageKind kind;
        if (!ReadImageKind(r->input, &kind))
            return Refuse(r, connection, 415, "not_image", "not a PNG, JPEG, WebP, GIF, AVIF or HEIC image");
        r->answerKind = ChooseAnswerKind(r->parameters, r->input, kind, accept);
        r->etag = EntityTag(r->filePath, r);
        if (!r->etag.empty() && NoneMatchHits(Header(connection, MHD_HTTP_HEADER_IF_NONE_MATCH), r->etag))
            return AnswerNotModified(r, connection);
    }
    r->folder.reset(new RequestFolder);
    if (!r->folder->Create(r->parameters, &error)) return Fail(r, connection, error);
    if (r->method == "POST") {
        if (!r->body.Open(*r->folder, &error)) return Fail(r, connection, error);
        r->input = r->body.path();
    }
    r->phase = RECEIVING;
    // A GET has ended already: it waits for a worker now.
    return r->method == "POST" ? MHD_YES : Enqueue(r, connection);
}

static MHD_Result Begin(Request *r, MHD_Connection *connection, const char *url) {
    std::string path = url;
    const std::string &method = r->method;
    bool get = method == "GET" || method == "HEAD";
    static const char kRoundPrefix[] = "/round/";
    if (path == "/health" || path == "/metrics") {
        r->route = path.substr(1);
        if (!get) return QueueText(r, connection, 405, "use GET", MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
        return path == "/health" ? AnswerHealth(r, connection) : AnswerMetrics(r, connection);
    }
    if (path == "/round") {
        r->route = "round";
        if (method != "POST") return QueueText(r, connection, 405, "use POST", MHD_HTTP_HEADER_ALLOW, "POST");
        return BeginRound(r, connection, "");
    }
    if (path.compare(0, sizeof kRoundPrefix - 1, kRoundPrefix) == 0) {
        r->route = "round_file";
        if (!get) return QueueText(r, connection, 405, "use GET", MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
        return BeginRound(r, connection, path.substr(sizeof kRoundPrefix - 1));
    }
    return QueueText(r, connection, 404, "no such route: POST /round, GET /round/PATH, /health, /metrics");
}

// A refusal while the body arrives. libmicrohttpd 0.9.75 queues an answer
// only on the request's first call (headers read, no body yet) or once the
// body has ended: between the two MHD_queue_response returns MHD_NO, on a
// suspended connection too. So a body that passes the cap is read on and let
// go, nothing kept and no memory held, and the refusal answered at its end;
// a body that runs another --max-bytes past the refusal, or is still coming
// kDrainSeconds after it, is cut off (the connection closed, with no answer).
static MHD_Result RefuseUpload(Request *r, int status, const std::string &reason, const std::string &text) {
    r->body.Drop();
    ReleaseImageMemory(r->bodyMemory.bytes);
    r->bodyMemory.bytes = 0;
    r->refusal = {status, reason, text};
    r->refusedAt = r->bytesIn;
    r->refusedSince = Clock::now();
    r->phase = DISCARDING;
    return MHD_YES;
}

// A body must keep up with kMinBodyRate bytes a second, and may fall behind
// it by kBodyRateSlack seconds' worth at most: what arrives is credit, each
// second costs kMinBodyRate, and no more than the slack is banked, so that a
// body sent fast by half and then trickled is caught once the trickle has
// lasted the slack. One that falls further behind is cut off: the connection
// closed, counted and logged as 408 (libmicrohttpd 0.9.75 cannot answer
// before the body has ended). 1 KiB/s is a twentieth of a bad mobile
// uplink; 5 s lets a stalled link recover. It is checked as bytes arrive: a
// client that sends nothing is the idle timeout's (--connection-timeout) and
// --timeout's.
constexpr double kMinBodyRate = 1024;
constexpr double kBodyRateSlack = 5;

static void StartBodyRate(Request *r) {
    r->bodyCredit = kMinBodyRate * kBodyRateSlack;
    r->bodyCreditAt = Clock::now();
}

static bool BodyTooSlow(Request *r, size_t got) {
    Clock::time_point now = Clock::now();
    double seconds = std::chrono::duration<double>(now - r->bodyCreditAt).count();
    r->bodyCreditAt = now;
    r->bodyCredit += static_cast<double>(got) - kMinBodyRate * seconds;
    if (r->bodyCredit > kMinBodyRate * kBodyRateSlack) r->bodyCredit = kMinBodyRate * kBodyRateSlack;
    return r->bodyCredit < 0;
}

static MHD_Result CutSlowBody(Request *r) {
    r->status = 408;
    r->service->metrics.Rejected("slow");
    return MHD_NO;
}

static MHD_Result Discard(Request *r, size_t *size) {
    r->bytesIn += *size;
    if (BodyTooSlow(r, *size)) return CutSlowBody(r);
    *size = 0;
    if (Clock::now() - r->refusedSince > std::chrono::duration<double>(kDrainSeconds)) return MHD_NO;
    return r->bytesIn > r->refusedAt + r->service->options.maxBytes ? MHD_NO : MHD_YES;
}

// The body into its file in memory as it arrives: refused as soon as it
// passes --max-bytes, or when the memory budget has no room for it.
static MHD_Result Receive(Request *r, MHD_Connection *connection, const char *data, size_t *size) {
    HttpService::State *s = r->service;
    size_t got = *size;
    *size = 0;
    r->bytesIn += got;
    if (BodyTooSlow(r, got)) return CutSlowBody(r);
    if (r->bytesIn > s->options.maxBytes)
        return RefuseUpload(r, 413, "bytes",
                            "the body is larger than the " + std::to_string(s->options.maxBytes) +
                                " bytes this service takes");
    if (r->body.fd() < 0) return MHD_YES;  // a GET's body means nothing
    if (!TryReserveImageMemory(got))
        return RefuseUpload(r, 503, "memory", "busy: the memory budget is taken; try again");
    r->bodyMemory.bytes += got;
    while (got > 0) {
        ssize_t written = write(r->body.fd(), data, got);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return Fail(r, connection, "cannot keep the body in " + r->input + ": " + strerror(errno));
        data += written;
        got -= static_cast<size_t>(written);
    }
    return MHD_YES;
}

// The whole request is in: it waits for a worker, its connection suspended,
// unless --max-queue requests wait already.
static MHD_Result Enqueue(Request *r, MHD_Connection *connection) {
    HttpService::State *s = r->service;
    // The body stays in memory, and in the budget, while it waits: bodies
    // queued past what the budget holds are refused as they arrive.
    std::unique_lock<std::mutex> lock(s->queueLock);
    if (s->stopping) {
        // The workers have ended: a request on a connection kept open
        // through the drain is not left waiting for none.
        lock.unlock();
        return QueueText(r, connection, 503, "the service is shutting down");
    }
    // Waiting means no worker is free for it.
    size_t free = s->workers.size() - static_cast<size_t>(s->busy);
    if (s->queue.size() >= free + static_cast<size_t>(s->options.maxQueue)) {
        lock.unlock();
        return Refuse(r, connection, 429, "queue", "too many requests waiting; try again", "Retry-After", "1");
    }
    r->phase = QUEUED;
    r->connection = connection;
    // From here --timeout is the sweep's, which answers it.
    SetDeadline(s, connection, Clock::time_point::max());
    Mhd().suspend_connection(connection);
    s->queue.push_back(r);
    s->metrics.QueueLength(s->queue.size());
    s->queueChanged.notify_one();
    return MHD_YES;
}

// The worker's outcome. A timeout was counted as a rejection where it was
// found; 400 and 500 are no limit's.
static MHD_Result Answer(Request *r, MHD_Connection *connection) {
    // Its worker may still be at it: nothing of the outcome is read.
    if (r->timedOut) return QueueText(r, connection, 503, r->cutMessage);
    const RoundOutcome &outcome = r->outcome;
    if (outcome.status == 200) return QueueImage(r, connection);
    // A file under the root and the body are read by their descriptors'
    // names, which mean nothing to the client.
    std::string message = outcome.message;
    const char *name = r->file.get() >= 0 ? "the file" : "body";
    if (r->file.get() >= 0 || r->body.fd() >= 0)
        for (size_t at = message.find(r->input); at != std::string::npos; at = message.find(r->input, at))
            message.replace(at, r->input.size(), name);
    if (outcome.status == 415) return Refuse(r, connection, 415, "not_image", message);
    if (outcome.status == 422) return Refuse(r, connection, 422, "image", message);
    if (outcome.status == 500) return Fail(r, connection, message);
    return QueueText(r, connection, outcome.status, message);
}

static MHD_Result HandleRequestPhase(void *cls, MHD_Connection *connection, const char *url, const char *method,
                                     const char *version,
                                     const char *upload_data, size_t *upload_data_size, void **req_cls) {
    auto *r = static_cast<Request *>(*req_cls);
    if (r == nullptr) {
        r = static_cast<Request *>(RequestBegins(cls, url, connection));
        if (r == nullptr) return MHD_NO;
        *req_cls = r;
    }
    switch (r->phase) {
    case BEGUN:
        r->method = method;
        if (!r->deferred) {
            // The first call: the head is whole. Its body is due within
            // --timeout of its arrival.
            HttpService::State *s = r->service;
            SetDeadline(s, connection, r->start + std::chrono::duration_cast<Clock::duration>(
                                                      std::chrono::duration<double>(s->options.timeout)));
            StartBodyRate(r);
            r->line.http11 = version != nullptr && strcmp(version, MHD_HTTP_VERSION_1_1) == 0;
            std::string why;
            // Closed after the answer, so that nothing that follows is read
            // as a request (a drain says so already).
            if (int status = CheckRequestHead(connection, r->line, &why))
                return Refuse(r, connection, status, "http", why, s->draining ? nullptr : MHD_HTTP_HEADER_CONNECTION,
                              "close");
        }
        // An answer queued before the request has ended closes the
        // connection after it: only a POST, whose body is to be refused
        // before it is read, is answered from its headers.
        if (r->method == "POST") return Begin(r, connection, url);
        if (!r->deferred) {
            r->deferred = true;
            return MHD_YES;
        }
        if (*upload_data_size == 0) return Begin(r, connection, url);
        // A body of a GET means nothing; it is read and let go.
        r->bytesIn += *upload_data_size;
        if (BodyTooSlow(r, *upload_data_size)) return CutSlowBody(r);
        *upload_data_size = 0;
        return r->bytesIn > r->service->options.maxBytes ? MHD_NO : MHD_YES;
    case RECEIVING:
        if (*upload_data_size != 0) return Receive(r, connection, upload_data, upload_data_size);
        return Enqueue(r, connection);
    case DISCARDING:
        if (*upload_data_size != 0) return Discard(r, upload_data_size);
        return Refuse(r, connection, r->refusal.status, r->refusal.reason, r->refusal.text, "Retry-After",
                      r->refusal.status == 503 ? "1" : nullptr);
    case ROUNDED:
        return Answer(r, connection);
    case ANSWERED:
        // An answer is queued before the body was all read: the rest is let go.
        r->bytesIn += *upload_data_size;
        *upload_data_size = 0;
        return MHD_YES;
    case QUEUED:
        // A worker has it; the library calls again only once it is resumed.
        return MHD_YES;
    }
    return MHD_YES;
}

// The library's C code calls it: out of memory closes the connection instead
// of unwinding through the library.
static MHD_Result HandleRequest(void *cls, MHD_Connection *connection, const char *url, const char *method,
                                const char *version, const char *upload_data, size_t *upload_data_size,
                                void **req_cls) {
    try {
        return HandleRequestPhase(cls, connection, url, method, version, upload_data, upload_data_size, req_cls);
    } catch (const std::exception &) {
        return MHD_NO;
    }
}

// ---- the service

HttpService::HttpService(const ServeOptions &options, const SigningKeys &keys, FILE *log) : state_(new State) {
    state_->options = options;
    state_->keys = keys;
    state_->log = log;
}

HttpService::~HttpService() {
    if (state_->daemon != nullptr) Drain(0.001);
}

// HOST:PORT as --listen takes it, an IPv6 address in brackets.
static std::string AddressText(const std::string &host, int port) {
    return (host.find(':') == std::string::npos ? host : "[" + host + "]") + ":" + std::to_string(port);
}

// The listening socket, made here so that an address in use (another
// service's) or not of this machine is refused with the reason. Without
// SO_REUSEPORT: two services would share the port and split its traffic.
static bool Listen(const std::string &host, int port, OwnedFd *listening, int *family, std::string *error) {
    struct addrinfo hints = {}, *address = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
    std::string service = std::to_string(port);
    int resolved = getaddrinfo(host.c_str(), service.c_str(), &hints, &address);
    if (resolved != 0) {
        *error = "cannot listen on " + AddressText(host, port) + ": " + gai_strerror(resolved);
        return false;
    }
    *family = address->ai_family;
    OwnedFd fd(socket(address->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    // SO_REUSEADDR lets a restart bind while the last run's connections
    // linger in TIME_WAIT; on Linux it does not let a second listener in.
    bool ok = fd.get() >= 0 && setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
              bind(fd.get(), address->ai_addr, address->ai_addrlen) == 0 && listen(fd.get(), SOMAXCONN) == 0;
    int why = errno;
    freeaddrinfo(address);
    if (!ok) {
        *error = "cannot listen on " + AddressText(host, port) + ": " + strerror(why) +
                 (why == EADDRINUSE ? " (another program, or another roundcorners serve, listens there)" : "");
        return false;
    }
    *listening = std::move(fd);
    return true;
}

bool HttpService::Start(std::string *error) {
    State *s = state_.get();
    if (!LoadServiceLibraries(error) || !s->root.Open(s->options.root, error)) return false;
    OwnedFd listening;
    int family = AF_INET;
    if (!Listen(s->options.host, s->options.port, &listening, &family, error)) return false;
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ITC;
    if (family == AF_INET6) flags |= MHD_USE_IPv6;
    // The library closes the socket when it stops, and on some of its
    // failures to start: it is its from here on.
    MHD_socket socket = listening.Release();
    s->daemon = Mhd().start_daemon(
        flags, 0, nullptr, nullptr, HandleRequest, s,
        MHD_OPTION_LISTEN_SOCKET, socket,
        MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(s->options.threads),
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(s->options.maxConnections),
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(s->options.maxPerAddress),
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(s->options.connectionTimeout),
        MHD_OPTION_URI_LOG_CALLBACK, RequestBegins, s,
        MHD_OPTION_NOTIFY_COMPLETED, RequestEnds, s,
        MHD_OPTION_NOTIFY_CONNECTION, NoteConnection, s,
        // The head is read strictly by CheckHead, not by the library's
        // MHD_OPTION_STRICT_FOR_CLIENT: 0.9.75's answer to an HTTP/1.1 request
        // without Host carries its status line and headers twice, and a space in
        // the target gets no answer at all.
        MHD_OPTION_STRICT_FOR_CLIENT, 0,
        MHD_OPTION_END);
    if (s->daemon == nullptr) {
        *error = "cannot start the HTTP service on " + AddressText(s->options.host, s->options.port);
        return false;
    }
    // By default two workers a core, so that a worker waiting for the
    // plug-in's turn or for its files (on a disk $TMPDIR) leaves no core idle.
    // With the files on tmpfs, two, three and four workers on two cores gave
    // the same requests a second and p99 within the noise of a shared machine.
    int jobs = s->options.jobs > 0 ? s->options.jobs : 2 * static_cast<int>(std::thread::hardware_concurrency());
    if (jobs < 1) jobs = 1;
    s->running.assign(static_cast<size_t>(jobs), nullptr);
    for (int i = 0; i < jobs; i++) s->workers.emplace_back(WorkerLoop, s, static_cast<size_t>(i));
    s->sweeper = std::thread(Sweep, s);
    return true;
}

int HttpService::Port() const {
    const MHD_DaemonInfo *info = Mhd().get_daemon_info(state_->daemon, MHD_DAEMON_INFO_BIND_PORT);
    return info == nullptr ? 0 : info->port;
}

int HttpService::Drain(double grace) {
    State *s = state_.get();
    if (s->daemon == nullptr) return 0;
    s->draining = true;
    MHD_socket listening = Mhd().quiesce_daemon(s->daemon);
    if (listening != MHD_INVALID_SOCKET) close(listening);
    auto deadline = After(grace);
    while (s->inFlight > 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
        std::lock_guard<std::mutex> lock(s->queueLock);
        s->stopping = true;
        s->queueChanged.notify_all();
    }
    // Past the grace, those waiting and those rounding are answered 503.
    CutOverdue(s, Clock::now(), true, "the service is shutting down");
    // A worker still rounding is given a second, then abandoned with its
    // request's files: the process ends under it.
    auto rounding = Clock::now() + std::chrono::seconds(1);
    int abandoned = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(s->queueLock);
            abandoned = s->busy;
            if (abandoned == 0 || Clock::now() >= rounding) {
                for (Request *r : s->running)
                    if (r != nullptr && r->folder) r->folder->RemoveFiles();
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (std::thread &worker : s->workers) {
        if (abandoned == 0) worker.join();
        else worker.detach();
    }
    s->workers.clear();
    // Those answered 503 get their answers out.
    auto last = Clock::now() + std::chrono::seconds(1);
    while (s->inFlight > 0 && Clock::now() < last) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
        std::lock_guard<std::mutex> lock(s->sweepLock);
        s->sweepStop = true;
        s->sweepWake.notify_all();
    }
    s->sweeper.join();
    Mhd().stop_daemon(s->daemon);
    s->daemon = nullptr;
    // Every request is let go: the folders kept for them go too.
    RemoveKeptRequestFolders();
    return abandoned;
}
