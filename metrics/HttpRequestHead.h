// What a request's head asks of the metrics endpoint: where the head ends in
// the bytes received, and the answer it gets (the exposition, gzipped or
// not, or an error status with its reason).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// A request's head is refused (400) once this much has come without its end.
inline constexpr size_t kMaxRequestHeadBytes = 16 * 1024;

// The bytes of the head in `received`, its blank line included; 0 while it
// has not ended. Lines end in CRLF or a bare LF. Empty lines before the
// request line (what a client may leave after a previous request's body)
// are ignored and belong to the head; after it, the first empty line ends
// the head.
size_t requestHeadLength(std::string_view received);

// The answer to one request head. status 200 serves the exposition (gzipped
// when the client accepts gzip); anything else is an error, with `detail`
// saying what was wrong. keepAlive: the connection stays open for the
// client's next request after the answer (HTTP/1.1 without
// "Connection: close" and without a body, which the endpoint does not read).
struct RequestVerdict {
  int status = 400;
  std::string detail;
  bool gzip = false;
  bool keepAlive = false;
};

// Judges a whole head (as measured by requestHeadLength): GET of /metrics
// (or a path below it, percent-escapes decoded, the query ignored) with
// HTTP/1.0 or 1.1 is served; another HTTP version gets 505, another
// standard method 405, another path 404, and whatever is not a request
// line with well-formed header fields 400. Gzip is accepted when an
// Accept-Encoding field lists gzip (or x-gzip), or "*" with gzip unlisted,
// with a weight above 0.
RequestVerdict judgeRequestHead(std::string_view head);

// The reason phrase of the statuses judgeRequestHead gives.
const char* reasonPhrase(int status);
