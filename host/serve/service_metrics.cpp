/*
 * Gathers counts of answers, refusals, bytes and latency under one mutex and writes them as
 * Prometheus text. Answered, Rejected, InFlight and QueueLength update the counters from the
 * service's threads. Map keys are stored as finished label text, so Text writes each key unchanged
 * inside braces. Text builds each route's histogram buckets as running sums at the moment it is
 * called.
 */
#include "host/serve/service_metrics.h"

#include <cmath>
#include <cstdio>

namespace {

// The latency histogram's upper bounds, in seconds.
const double kLatencyBounds[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
// There is one bucket more than there are bounds: the thirteenth holds answers slower than 30 s
// and is written with the bound +Inf.
const size_t kLatencyBuckets = sizeof kLatencyBounds / sizeof kLatencyBounds[0] + 1;

// A label's value with the backslash, the double quote and the line feed
// escaped, as the format asks.
std::string Escaped(const std::string &value) {
    std::string escaped;
    for (char c : value) {
        // The backslash is escaped first in each branch's order, so an escape that has just been
        // added is never escaped again.
        if (c == '\\') escaped += "\\\\";
        else if (c == '"') escaped += "\\\"";
        else if (c == '\n') escaped += "\\n";
        else escaped += c;
    }
    return escaped;
}

std::string Label(const char *name, const std::string &value) {
    return std::string(name) + "=\"" + Escaped(value) + "\"";
}

// A sample's value: integers as integers, others to 16 significant digits,
// the infinities as the format spells them.
std::string Number(double value) {
    // Infinities and NaN are spelled out here because %g would print them in the C library's own
    // way.
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    if (std::isnan(value)) return "NaN";
    char text[32];
    // With %.16g, 0.025 prints as "0.025" and 30 as "30", matching the bounds as they are written.
    snprintf(text, sizeof text, "%.16g", value);
    return text;
}

void Family(std::string *text, const char *name, const char *type, const char *help) {
    *text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void Sample(std::string *text, const std::string &name, const std::string &labels, const std::string &value) {
    *text += name;
    // An empty label set writes no braces, as for the byte totals, which are stored under the
    // empty key.
    if (!labels.empty()) *text += "{" + labels + "}";
    *text += " " + value + "\n";
}

void Counters(std::string *text, const char *name, const char *help,
              const std::map<std::string, unsigned long long> &values) {
    Family(text, name, "counter", help);
    // The map is ordered, so samples come out sorted by their label text.
    for (const auto &value : values) Sample(text, name, value.first, std::to_string(value.second));
}

}  // namespace

void ServiceMetrics::Answered(const std::string &route, int status, double seconds, size_t bytesIn,
                              size_t bytesOut) {
    std::lock_guard<std::mutex> hold(lock_);
    // For route r and status 200, the key reads route="r",status="200".
    requests_[Label("route", route) + "," + Label("status", std::to_string(status))]++;
    Histogram &latency = latency_[Label("route", route)];
    // The first answer on a route sizes its histogram.
    if (latency.buckets.empty()) latency.buckets.assign(kLatencyBuckets, 0);
    size_t bucket = 0;
    while (bucket < kLatencyBuckets - 1 && !(seconds <= kLatencyBounds[bucket])) bucket++;
    latency.buckets[bucket]++;
    latency.sum += seconds;
    bytesIn_ += bytesIn;
    bytesOut_ += bytesOut;
}

void ServiceMetrics::Rejected(const std::string &reason) {
    std::lock_guard<std::mutex> hold(lock_);
    rejections_[Label("reason", reason)]++;
}

void ServiceMetrics::InFlight(int change) {
    std::lock_guard<std::mutex> hold(lock_);
    // The change may be negative, as when an answer is sent.
    inFlight_ += change;
}

void ServiceMetrics::QueueLength(size_t length) {
    std::lock_guard<std::mutex> hold(lock_);
    // This is a gauge, set to the value given rather than added to.
    queue_ = length;
}

std::string ServiceMetrics::Text() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::string text;
    Counters(&text, "roundcorners_requests_total", "Requests answered, by route and status", requests_);
    Counters(&text, "roundcorners_rejections_total", "Requests refused by a limit, by reason", rejections_);
    Counters(&text, "roundcorners_received_bytes_total", "Bytes of request bodies", {{"", bytesIn_}});
    Counters(&text, "roundcorners_sent_bytes_total", "Bytes of answer bodies", {{"", bytesOut_}});
    Family(&text, "roundcorners_requests_in_flight", "gauge", "Requests received and not yet answered");
    Sample(&text, "roundcorners_requests_in_flight", "", std::to_string(inFlight_));
    Family(&text, "roundcorners_queue_length", "gauge", "Requests waiting for a worker");
    Sample(&text, "roundcorners_queue_length", "", std::to_string(queue_));
    const char *latency = "roundcorners_request_duration_seconds";
    Family(&text, latency, "histogram", "Time from a request's arrival to its answer, by route");
    for (const auto &entry : latency_) {
        const std::string &labels = entry.first;
        const Histogram &histogram = entry.second;
        unsigned long long count = 0;
        // The running sum makes the buckets cumulative, as the format requires. The final sum is
        // the route's total, written as _count.
        for (size_t bucket = 0; bucket < kLatencyBuckets; bucket++) {
            count += histogram.buckets[bucket];
            std::string bound = bucket < kLatencyBuckets - 1 ? Number(kLatencyBounds[bucket]) : "+Inf";
            // The labels already hold route="..."; le is added after them.
            Sample(&text, std::string(latency) + "_bucket", labels + ",le=\"" + bound + "\"", std::to_string(count));
        }
        Sample(&text, std::string(latency) + "_sum", labels, Number(histogram.sum));
        Sample(&text, std::string(latency) + "_count", labels, std::to_string(count));
    }
    return text;
}
