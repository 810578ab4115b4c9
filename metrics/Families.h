// Metric families built by hand, for collectors whose figures are read or
// summed at scrape time rather than kept in prometheus-cpp's own metrics.
#pragma once

#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>
#include <prometheus/metric_type.h>

#include <string>
#include <vector>

namespace metrics {

using Labels = std::vector<prometheus::ClientMetric::Label>;

// A family with no metrics in it yet.
prometheus::MetricFamily family(const std::string& name, const std::string& help, prometheus::MetricType type);

void addCounter(prometheus::MetricFamily& family, Labels labels, double value);
void addGauge(prometheus::MetricFamily& family, Labels labels, double value);

// A family of one unlabelled counter or gauge.
prometheus::MetricFamily counter(const std::string& name, const std::string& help, double value);
prometheus::MetricFamily gauge(const std::string& name, const std::string& help, double value);

}  // namespace metrics
