/*
 * Collects metric families from the endpoint's own registry and from the collectors it was given,
 * serializes them as Prometheus text and wraps that in an HTTP answer, compressed on request. An
 * answer is built before its scrape is recorded, so the figures in it cover earlier scrapes and
 * not the one it serves. Error answers are built apart from this, from a status and a detail
 * alone.
 */
#include "metrics/Exposition.h"

#include <prometheus/text_serializer.h>
#include <zlib.h>

#include "metrics/HttpRequestHead.h"

namespace {

// `text` in gzip's format; empty when zlib fails, and the text goes plain.
std::string gzipped(const std::string& text) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own;
  // MAX_WBITS keeps the largest window.
  constexpr int kGzipWindowBits = 16 + MAX_WBITS;
  constexpr int kMemoryLevel = 9;
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return {};
  }
  // deflateBound needs the initialized stream and gives the most the output can take, so one
  // deflate call with Z_FINISH can complete without a loop.
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  const size_t length = stream.total_out;
  deflateEnd(&stream);
  // Even an empty text yields gzip's header and trailer, so an empty result can only mean failure.
  if (status != Z_STREAM_END) return {};
  out.resize(length);
  return out;
}

}  // namespace

// own_ is declared before the references, so the registry exists when the metrics are added to it.
Exposition::Exposition(std::vector<std::shared_ptr<prometheus::Collectable>> collectors)
    : own_(std::make_shared<prometheus::Registry>()),
      bytesTransferred_(prometheus::BuildCounter()
                            .Name("exposer_transferred_bytes_total")
                            .Help("Transferred bytes to metrics services")
                            .Register(*own_)
                            .Add({})),
      scrapes_(prometheus::BuildCounter()
                   .Name("exposer_scrapes_total")
                   .Help("Number of times metrics were scraped")
                   .Register(*own_)
                   .Add({})),
      latencies_(prometheus::BuildSummary()
                     .Name("exposer_request_latencies")
                     .Help("Latencies of serving scrape requests, in microseconds")
                     .Register(*own_)
                     .Add({}, prometheus::Summary::Quantiles{{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}})),
      collectors_(std::move(collectors)) {}

std::string Exposition::text() const {
  std::vector<prometheus::MetricFamily> families = own_->Collect();
  for (const auto& collector : collectors_) {
    std::vector<prometheus::MetricFamily> more = collector->Collect();
    families.insert(families.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return prometheus::TextSerializer().Serialize(families);
}

std::string Exposition::answer(bool gzip, bool close, size_t* bodyBytes) const {
  // The length is taken after the possible swap to the packed body, so Content-Length and
  // *bodyBytes both count the bytes sent, headers excluded.
  std::string body = text();
  std::string encoding;
  if (gzip) {
    if (std::string packed = gzipped(body); !packed.empty()) {
      body = std::move(packed);
      encoding = "Content-Encoding: gzip\r\n";
    }
  }
  *bodyBytes = body.size();
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n" + encoding +
         "Content-Length: " + std::to_string(body.size()) + "\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n" +
         body;
}

void Exposition::recordScrape(size_t bodyBytes, std::chrono::microseconds took) {
  bytesTransferred_.Increment(static_cast<double>(bodyBytes));
  scrapes_.Increment();
  latencies_.Observe(static_cast<double>(took.count()));
}

// A refused POST gives the body "Error 405: Method Not Allowed", then the detail on a second line;
// 405 also names the one method served.
std::string errorAnswer(int status, const std::string& detail) {
  const std::string phrase = reasonPhrase(status);
  const std::string body = "Error " + std::to_string(status) + ": " + phrase + "\n" + detail;
  return "HTTP/1.1 " + std::to_string(status) + " " + phrase +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n" + (status == 405 ? "Allow: GET\r\n" : "") +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}
