/*
 * Builds prometheus-cpp metric families by value: a family is made with its name, help and type,
 * and samples are then appended to it. The one-value helpers do both steps with an empty label
 * set.
 */
#include "metrics/Families.h"

#include <utility>

namespace metrics {

prometheus::MetricFamily family(const std::string& name, const std::string& help, prometheus::MetricType type) {
  prometheus::MetricFamily family;
  family.name = name;
  family.help = help;
  family.type = type;
  return family;
}

// Sets the sample's counter field, so `family` should have been made with type Counter. Each call
// appends one more sample, as for one per label value.
void addCounter(prometheus::MetricFamily& family, Labels labels, double value) {
  prometheus::ClientMetric metric;
  metric.label = std::move(labels);
  metric.counter.value = value;
  family.metric.push_back(std::move(metric));
}

void addGauge(prometheus::MetricFamily& family, Labels labels, double value) {
  prometheus::ClientMetric metric;
  metric.label = std::move(labels);
  metric.gauge.value = value;
  family.metric.push_back(std::move(metric));
}

prometheus::MetricFamily counter(const std::string& name, const std::string& help, double value) {
  auto result = family(name, help, prometheus::MetricType::Counter);
  addCounter(result, {}, value);
  return result;
}

prometheus::MetricFamily gauge(const std::string& name, const std::string& help, double value) {
  auto result = family(name, help, prometheus::MetricType::Gauge);
  addGauge(result, {}, value);
  return result;
}

}  // namespace metrics
