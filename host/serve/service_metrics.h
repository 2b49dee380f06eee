// The service's Prometheus metrics: requests by route and status, a latency
// histogram, bytes in and out, requests in flight, the queue's length and
// rejections by reason. Kept here and written in the text exposition format
// (version 0.0.4) by this class alone: a metrics library would be one more
// C++ shared library for every run of the command to load at start.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class ServiceMetrics {
  public:
    ServiceMetrics() = default;
    ServiceMetrics(const ServiceMetrics &) = delete;
    ServiceMetrics &operator=(const ServiceMetrics &) = delete;

    void Answered(const std::string &route, int status, double seconds, size_t bytesIn, size_t bytesOut);
    void Rejected(const std::string &reason);
    void InFlight(int change);
    void QueueLength(size_t length);
    // The text exposition format.
    std::string Text() const;

  private:
    // One label set's histogram: a count per bucket (not cumulative; the
    // last is above every bound), and the sum of what was observed.
    struct Histogram {
        std::vector<unsigned long long> buckets;
        double sum = 0;
    };
    // A label set as written between the braces: route="round",status="200".
    using Labels = std::string;

    mutable std::mutex lock_;
    std::map<Labels, unsigned long long> requests_, rejections_;
    std::map<Labels, Histogram> latency_;
    unsigned long long bytesIn_ = 0, bytesOut_ = 0;
    long long inFlight_ = 0;
    size_t queue_ = 0;
};
