// gRPC's own log lines in the server's log, bounded: refused TLS handshakes
// counted and written at most once a tick, other lines at most
// kLinesPerTick a tick, what was held back summed up at the next tick.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "metrics/GrpcLogLines.h"

namespace {

using Severity = GrpcLogLines::Severity;
using Level = GrpcLogLines::Level;

constexpr const char* kTlsFile = "src/core/tsi/ssl_transport_security.cc";
const std::string kNoCertificate =
    "Handshake failed with fatal error SSL_ERROR_SSL: error:0A0000C7:SSL routines::peer did not return a certificate.";
const std::string kPlaintext =
    "Handshake failed with fatal error SSL_ERROR_SSL: error:0A00010B:SSL routines::wrong version number.";

std::optional<GrpcLogLines::Line> refuse(GrpcLogLines& lines, const std::string& why) {
  return lines.take(Severity::Error, kTlsFile, 1501, why);
}

// Each line as "<level> <message>".
std::vector<std::string> texts(const std::vector<GrpcLogLines::Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    out.push_back(std::string(l.level == Level::Warn ? "WARN " : l.level == Level::Error ? "ERROR " : "INFO ") +
                  l.message);
  }
  return out;
}

TEST(GrpcLogLines, RefusedHandshakesAreAllCountedAndWrittenAtMostOnceATick) {
  GrpcLogLines lines;
  // The first of a quiet tick goes out at once.
  const auto first = refuse(lines, kNoCertificate);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(texts({*first}), std::vector<std::string>{"WARN TLS handshake refused: " + kNoCertificate});
  // The rest of the tick is held back, and counted.
  for (int i = 0; i < 998; ++i) EXPECT_FALSE(refuse(lines, kNoCertificate).has_value()) << "refusal " << i + 2;
  EXPECT_FALSE(refuse(lines, kPlaintext).has_value());
  EXPECT_EQ(lines.handshakesRefused(), 1000u);
  EXPECT_EQ(texts(lines.tick()),
            std::vector<std::string>{"WARN 999 more TLS handshakes refused in the last 10 s, the latest: " +
                                     kPlaintext});
  // That line was the next tick's one: a refusal in it waits for its end.
  EXPECT_FALSE(refuse(lines, kNoCertificate).has_value());
  EXPECT_EQ(texts(lines.tick()),
            std::vector<std::string>{"WARN 1 more TLS handshakes refused in the last 10 s, the latest: " +
                                     kNoCertificate});
  // A quiet tick, then the first refusal is written at once again.
  EXPECT_TRUE(lines.tick().empty());
  EXPECT_TRUE(lines.tick().empty());
  EXPECT_TRUE(refuse(lines, kPlaintext).has_value());
  EXPECT_EQ(lines.handshakesRefused(), 1002u);
  EXPECT_EQ(lines.linesHeldBack(), 0u) << "refusals are not other lines";
}

TEST(GrpcLogLines, OtherLinesGoOutAsTheyAreUpToTheTicksMostAndTheRestAreCounted) {
  GrpcLogLines lines;
  struct Case {
    Severity severity;
    const char* file;
    std::string written;
  };
  for (const Case& c : {Case{Severity::Error, "src/core/lib/iomgr/tcp_posix.cc", "ERROR gRPC: boom (tcp_posix.cc:7)"},
                        Case{Severity::Info, "chttp2_server.cc", "INFO gRPC: boom (chttp2_server.cc:7)"},
                        Case{Severity::Debug, "", "INFO gRPC: boom (:7)"}}) {
    const auto line = lines.take(c.severity, c.file, 7, "boom");
    ASSERT_TRUE(line.has_value()) << c.file;
    EXPECT_EQ(texts({*line}), std::vector<std::string>{c.written}) << c.file;
  }
  for (size_t i = 3; i < GrpcLogLines::kLinesPerTick; ++i) {
    EXPECT_TRUE(lines.take(Severity::Error, "a.cc", 1, "more").has_value()) << "line " << i + 1;
  }
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(lines.take(Severity::Error, "a.cc", 1, "more").has_value());
  // A refused handshake is still written: it has a bound of its own.
  EXPECT_TRUE(refuse(lines, kNoCertificate).has_value());
  EXPECT_EQ(lines.linesHeldBack(), 50u);
  EXPECT_EQ(texts(lines.tick()),
            std::vector<std::string>{"WARN 50 more lines of gRPC's not shown in the last 10 s (at most 20 are shown)"});
  EXPECT_TRUE(lines.take(Severity::Error, "a.cc", 1, "again").has_value()) << "a new tick, a new allowance";
  EXPECT_TRUE(lines.tick().empty());
}

TEST(GrpcLogLines, TheCountsAreMetrics) {
  GrpcLogLines lines;
  for (int i = 0; i < 3; ++i) refuse(lines, kPlaintext);
  for (size_t i = 0; i < GrpcLogLines::kLinesPerTick + 2; ++i) lines.take(Severity::Info, "a.cc", 1, "x");
  std::vector<std::pair<std::string, double>> got;
  for (const auto& family : lines.Collect()) {
    ASSERT_EQ(family.metric.size(), 1u) << family.name;
    got.emplace_back(family.name, family.metric[0].counter.value);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, double>>{{"tavrin_tls_handshakes_refused_total", 3},
                                                              {"tavrin_grpc_log_lines_held_back_total", 2}}));
}

}  // namespace
