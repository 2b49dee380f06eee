// The service's Prometheus metrics: requests by route and status, a latency
// histogram, bytes in and out, requests in flight, the queue's length and
// rejections by reason.
#pragma once

#include <memory>
#include <string>

namespace prometheus {
class Registry;
class Counter;
class Gauge;
template <typename T> class Family;
class Histogram;
}  // namespace prometheus

class ServiceMetrics {
  public:
    ServiceMetrics();
    ~ServiceMetrics();
    ServiceMetrics(const ServiceMetrics &) = delete;
    ServiceMetrics &operator=(const ServiceMetrics &) = delete;

    void Answered(const std::string &route, int status, double seconds, size_t bytesIn, size_t bytesOut);
    void Rejected(const std::string &reason);
    void InFlight(int change);
    void QueueLength(size_t length);
    // The text exposition format.
    std::string Text() const;

  private:
    std::shared_ptr<prometheus::Registry> registry_;
    prometheus::Family<prometheus::Counter> *requests_, *rejections_;
    prometheus::Family<prometheus::Histogram> *latency_;
    prometheus::Counter *bytesIn_, *bytesOut_;
    prometheus::Gauge *inFlight_, *queue_;
};
