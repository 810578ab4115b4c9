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
// has not ended. A head ends at its first empty line, CRLF or bare LF.
size_t requestHeadLength(std::string_view received);

// The answer to one request head. status 200 serves the exposition (gzipped
// when the client accepts gzip); anything else is an error, with `detail`
// saying what was wrong.
struct RequestVerdict {
  int status = 400;
  std::string detail;
  bool gzip = false;
};

// Judges a whole head (as measured by requestHeadLength): GET of /metrics
// (or a path below it, percent-escapes decoded, the query ignored) with
// HTTP/1.0 or 1.1 is served; another HTTP version gets 505, another
// standard method 405, another path 404, and whatever is not a request
// line with well-formed header fields 400.
RequestVerdict judgeRequestHead(std::string_view head);

// The reason phrase of the statuses judgeRequestHead gives.
const char* reasonPhrase(int status);
