#include "host/serve/service_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

using namespace prometheus;

ServiceMetrics::ServiceMetrics() : registry_(std::make_shared<Registry>()) {
    requests_ = &BuildCounter()
                     .Name("roundcorners_requests_total")
                     .Help("Requests answered, by route and status")
                     .Register(*registry_);
    rejections_ = &BuildCounter()
                       .Name("roundcorners_rejections_total")
                       .Help("Requests refused by a limit, by reason")
                       .Register(*registry_);
    latency_ = &BuildHistogram()
                    .Name("roundcorners_request_duration_seconds")
                    .Help("Time from a request's arrival to its answer, by route")
                    .Register(*registry_);
    bytesIn_ = &BuildCounter()
                    .Name("roundcorners_received_bytes_total")
                    .Help("Bytes of request bodies")
                    .Register(*registry_)
                    .Add({});
    bytesOut_ = &BuildCounter()
                     .Name("roundcorners_sent_bytes_total")
                     .Help("Bytes of answer bodies")
                     .Register(*registry_)
                     .Add({});
    inFlight_ = &BuildGauge()
                     .Name("roundcorners_requests_in_flight")
                     .Help("Requests received and not yet answered")
                     .Register(*registry_)
                     .Add({});
    queue_ = &BuildGauge()
                  .Name("roundcorners_queue_length")
                  .Help("Requests waiting for a worker")
                  .Register(*registry_)
                  .Add({});
}

ServiceMetrics::~ServiceMetrics() = default;

void ServiceMetrics::Answered(const std::string &route, int status, double seconds, size_t bytesIn,
                              size_t bytesOut) {
    requests_->Add({{"route", route}, {"status", std::to_string(status)}}).Increment();
    static const Histogram::BucketBoundaries buckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
    latency_->Add({{"route", route}}, buckets).Observe(seconds);
    bytesIn_->Increment(static_cast<double>(bytesIn));
    bytesOut_->Increment(static_cast<double>(bytesOut));
}

void ServiceMetrics::Rejected(const std::string &reason) { rejections_->Add({{"reason", reason}}).Increment(); }

void ServiceMetrics::InFlight(int change) { inFlight_->Increment(change); }

void ServiceMetrics::QueueLength(size_t length) { queue_->Set(static_cast<double>(length)); }

std::string ServiceMetrics::Text() const { return TextSerializer().Serialize(registry_->Collect()); }
