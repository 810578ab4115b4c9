// What the metrics endpoint makes of a request's head: where it ends, and
// the status each kind of request gets.
#include "metrics/HttpRequestHead.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Calls requestHeadLength on bytes as they might have arrived so far. The length counts from the
// first byte received, through the empty line, so it covers any empty lines ahead of the request
// line and leaves out whatever follows the head.
TEST(RequestHead, EndsAtItsFirstEmptyLine) {
  struct Case {
    std::string received;
    size_t length;  // 0: not ended yet
  };
  // A line may end in CRLF or a bare LF, even mixed within one head. "GET / HTTP/1.1" is 14 bytes,
  // so with "\r\n" and "\n" the head is 17 long and the "x" after it is not counted; with "\r\n"
  // ahead and "\r\n\r\n" behind it is 2 + 14 + 4 = 20. A trailing "\r" without its "\n" does not
  // end the head yet.
  for (const Case& c : {Case{"", 0}, Case{"GET /metrics HTTP/1.1\r\n", 0}, Case{"GET /metrics HTTP/1.1\r\nHost: x\r\n", 0},
                        Case{"GET /metrics HTTP/1.1\r\n\r\n", 25}, Case{"GET /metrics HTTP/1.1\n\n", 23},
                        Case{"GET / HTTP/1.1\r\nA: b\r\n\r\nmore", 24}, Case{"GET / HTTP/1.1\r\n\nx", 17},
                        Case{"GET / HTTP/1.1\r\n\r", 0},
                        // Empty lines before the request line are no head of their own.
                        Case{"\r\n", 0}, Case{"\n", 0}, Case{"\r\n\n", 0}, Case{"\r\nGET / HTTP/1.1\r\n\r\n", 20},
                        Case{"\n\r\nGET / HTTP/1.1\n\n", 19}, Case{"\r\nGET / HTTP/1.1\r\n", 0}}) {
    // PrintToString escapes the control characters, so a failure shows which line ends were
    // received.
    EXPECT_EQ(requestHeadLength(c.received), c.length) << "received: " << ::testing::PrintToString(c.received);
  }
}

// Passes whole heads to judgeRequestHead and checks the status together with the gzip choice,
// which is false in every row that is not a 200.
TEST(RequestHead, EachKindOfRequestGetsItsStatus) {
  struct Case {
    std::string head;
    int status;
    bool gzip;
  };
  // The path is compared after percent-decoding and without its query: "%6d" is "m", so
  // "/%6detrics" matches. A known method other than GET gets 405, but an unknown or lowercase one
  // gets 400; a version other than 1.0 or 1.1 gets 505, but another protocol name gets 400. For
  // gzip, a weight of zero refuses it however it is written, and a refusal by name outweighs "*".
  // The row starting with a NUL gives its length, 7, because a plain literal would stop at the
  // NUL.
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200, false},
      {"GET /metrics HTTP/1.0\r\n\r\n", 200, false},
      {"GET /metrics?x=1 HTTP/1.1\r\n\r\n", 200, false},
      {"GET /metrics/ HTTP/1.1\r\n\r\n", 200, false},
      {"GET /%6detrics HTTP/1.1\r\n\r\n", 200, false},
      {"GET  /metrics  HTTP/1.1\r\n\r\n", 200, false},
      {"GET /metrics HTTP/1.1\nHost: x\n\n", 200, false},
      {"GET /metrics HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n", 200, true},
      {"GET /metrics HTTP/1.1\r\naccept-encoding: deflate, gzip\r\n\r\n", 200, true},
      {"GET /metrics HTTP/1.1\r\nAccept-Encoding: identity\r\n\r\n", 200, false},
      {"GET /metrics HTTP/1.1\r\nAccept-Encoding: gzip;q=0\r\n\r\n", 200, false},
      {"GET /metrics HTTP/1.1\r\nAccept-Encoding: deflate, gzip ; Q=0.000\r\n\r\n", 200, false},
      {"GET /metrics HTTP/1.1\r\nAccept-Encoding: gzip;q=0.5\r\n\r\n", 200, true},
      {"GET /metrics HTTP/1.1\r\nAccept-Encoding: GZIP\r\n\r\n", 200, true},
      {"GET /metrics HTTP/1.1\r\nAccept-Encoding: x-gzip\r\n\r\n", 200, true},
      {"GET /metrics HTTP/1.1\r\nAccept-Encoding: gzipped, xgzip\r\n\r\n", 200, false},
      {"GET /metrics HTTP/1.1\r\nAccept-Encoding: *\r\n\r\n", 200, true},
      {"GET /metrics HTTP/1.1\r\nAccept-Encoding: *;q=0\r\n\r\n", 200, false},
      {"GET /metrics HTTP/1.1\r\nAccept-Encoding: gzip;q=0, *\r\n\r\n", 200, false},
      {"GET /metrics HTTP/1.1\r\nAccept-Encoding: deflate\r\nAccept-Encoding: gzip\r\n\r\n", 200, true},
      {"\r\nGET /metrics HTTP/1.1\r\n\r\n", 200, false},
      {"\n\r\nGET /metrics HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n", 200, true},
      {"GET /metricsx HTTP/1.1\r\n\r\n", 404, false},
      {"GET / HTTP/1.1\r\n\r\n", 404, false},
      {"GET /other HTTP/1.1\r\n\r\n", 404, false},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", 405, false},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405, false},
      {"DELETE /metrics HTTP/1.1\r\n\r\n", 405, false},
      {"GET /metrics HTTP/2.0\r\n\r\n", 505, false},
      {"GET /metrics HTTP/1.x\r\n\r\n", 505, false},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505, false},
      {"GET /metrics\r\n\r\n", 400, false},
      {"GET /metrics HTTP/1.1 extra\r\n\r\n", 400, false},
      {"GET /metrics FTP/1.1\r\n\r\n", 400, false},
      {"FOO /metrics HTTP/1.1\r\n\r\n", 400, false},
      {"get /metrics HTTP/1.1\r\n\r\n", 400, false},
      {"GET metrics HTTP/1.1\r\n\r\n", 400, false},
      {"GET http://x/metrics HTTP/1.1\r\n\r\n", 400, false},
      {"GET /%zzmetrics HTTP/1.1\r\n\r\n", 400, false},
      {"GET /metrics% HTTP/1.1\r\n\r\n", 400, false},
      {"GET /metrics HTTP/1.1\r\nNoColon\r\n\r\n", 400, false},
      {"GET /metrics HTTP/1.1\r\n: no name\r\n\r\n", 400, false},
      {"GET /metrics HTTP/1.1\r\nBad Name: x\r\n\r\n", 400, false},
      {std::string("\x00\x01\x02\r\n\r\n", 7), 400, false},
      {"\r\n", 400, false},
  };
  for (const Case& c : cases) {
    const RequestVerdict verdict = judgeRequestHead(c.head);
    // The verdict's detail goes into the message, so a wrong status also shows the reason given
    // for it.
    EXPECT_EQ(verdict.status, c.status) << "head: " << ::testing::PrintToString(c.head) << " (" << verdict.detail << ")";
    EXPECT_EQ(verdict.gzip, c.gzip) << "head: " << ::testing::PrintToString(c.head);
  }
}

// Keeping the connection needs HTTP/1.1, no "close" among the Connection options in any letter
// case, and no body announced. An HTTP/1.0 request is closed even when it asks for keep-alive.
TEST(RequestHead, AScrapeKeepsItsConnectionForTheNextRequestUnlessItAsksOtherwise) {
  struct Case {
    std::string head;
    bool keepAlive;
  };
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\n\r\n", true},
      {"GET /metrics HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", true},
      {"GET /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true},
      {"GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"GET /metrics HTTP/1.1\r\nconnection: Keep-Alive, CLOSE\r\n\r\n", false},
      {"GET /metrics HTTP/1.0\r\n\r\n", false},
      {"GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
      // A body that the endpoint does not read would be taken for the next request.
      {"GET /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\n", false},
      {"GET /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    const RequestVerdict verdict = judgeRequestHead(c.head);
    // Every head here is a good scrape, so a false keepAlive comes from the version or the headers
    // and not from a refused request.
    EXPECT_EQ(verdict.status, 200) << "head: " << ::testing::PrintToString(c.head) << " (" << verdict.detail << ")";
    EXPECT_EQ(verdict.keepAlive, c.keepAlive) << "head: " << ::testing::PrintToString(c.head);
  }
}

}  // namespace
