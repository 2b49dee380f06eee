// roundcorners serve over libmicrohttpd: the routes, the limits kept as a
// request arrives, the workers that round the images, and the drain.
//
// A request's life: the library parses it on an event thread; the body goes
// into the request's private folder as it arrives (counted against --max-bytes
// and the memory budget); the request then waits in a queue of at most
// --max-queue for one of --jobs workers, its connection suspended, so that no
// event thread ever waits for an image; the worker rounds it with the command
// line's road and resumes the connection, which streams the result from its
// file. Nothing is kept between requests.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "host/serve/serve_options.h"
#include "host/serve/url_signing.h"

class HttpService {
  public:
    HttpService(const ServeOptions &options, const SigningKeys &keys, FILE *log);
    ~HttpService();
    HttpService(const HttpService &) = delete;
    HttpService &operator=(const HttpService &) = delete;

    // Starts listening and the workers; false with *error when it cannot.
    bool Start(std::string *error);
    // The port listened on (the one chosen when --listen gave port 0).
    int Port() const;
    // Stops accepting, answers /health with 503, lets the requests in flight
    // finish for up to grace seconds, answers those still waiting or
    // rounding 503 and stops. Returns how many workers were still rounding a
    // second later, and were left to it (their files removed): the process
    // must end at once, without unwinding, when there are any.
    int Drain(double grace);

    struct State;

  private:
    std::unique_ptr<State> state_;
};

