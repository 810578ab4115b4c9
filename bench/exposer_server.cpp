// prometheus-cpp's pull exposer serving a text of about the size of
// Tavrin's (150 labelled counters, some 10 KB) on the civetweb options given
// as name-value pairs, e.g.
//   exposer_server listening_ports 127.0.0.1:9464 num_threads 8 request_timeout_ms 1000
// for bench/metrics_endpoint_beside.sh, which measures it beside Tavrin's
// own endpoint. Serves until it is signalled.
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/registry.h>
#include <unistd.h>

#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const std::vector<std::string> options(argv + 1, argv + argc);
  if (options.empty() || options.size() % 2 != 0) {
    std::cerr << "usage: exposer_server NAME VALUE [NAME VALUE]...\n";
    return 2;
  }
  auto registry = std::make_shared<prometheus::Registry>();
  auto& calls = prometheus::BuildCounter().Name("tavrin_calls_total").Help("Calls answered").Register(*registry);
  for (int i = 0; i < 150; ++i) calls.Add({{"method", "GetValues"}, {"reply", "r" + std::to_string(i)}}).Increment(i);
  try {
    prometheus::Exposer exposer(options);
    exposer.RegisterCollectable(registry);
    for (;;) ::pause();
  } catch (const std::exception& e) {
    std::cerr << "exposer_server: " << e.what() << "\n";
    return 1;
  }
}
