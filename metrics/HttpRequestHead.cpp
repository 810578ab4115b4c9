/*
 * Finds where a request's head ends and turns the finished head into a verdict: serve, or refuse
 * with a status and a detail. requestHeadLength is called on the growing buffer until it gives a
 * length, and judgeRequestHead then takes just those bytes. Parsing works on string views into the
 * caller's buffer, which must stay unchanged until the verdict is returned; the verdict itself
 * owns its strings. Both functions skip leading empty lines with the same helper, so they agree on
 * where the request line starts.
 */
#include "metrics/HttpRequestHead.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace {

constexpr std::string_view kServedPath = "/metrics";

// Methods of HTTP/1.1 and WebDAV that are requests, just not ones this
// endpoint serves; any other token is no method it knows.
constexpr std::array<std::string_view, 13> kOtherMethods = {"HEAD",    "POST",  "PUT",      "DELETE", "OPTIONS",
                                                            "CONNECT", "TRACE", "PATCH",    "PROPFIND", "MKCOL",
                                                            "COPY",    "MOVE",  "PROPPATCH"};

// The bytes of the empty lines (CRLF or LF) at the start of `received`.
size_t leadingEmptyLines(std::string_view received) {
  size_t at = 0;
  for (;;) {
    if (received.compare(at, 1, "\n") == 0) {
      at += 1;
    } else if (received.compare(at, 2, "\r\n") == 0) {
      at += 2;
    } else {
      return at;
    }
  }
}

// The head's lines, each without its line end, from the request line up to
// the blank one.
std::vector<std::string_view> headLines(std::string_view head) {
  std::vector<std::string_view> lines;
  head.remove_prefix(leadingEmptyLines(head));
  while (!head.empty()) {
    const size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 1);
  }
  return lines;
}

// The words of a request line, split at runs of spaces.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> found;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && line[at] == ' ') ++at;
    const size_t start = at;
    while (at < line.size() && line[at] != ' ') ++at;
    if (at > start) found.push_back(line.substr(start, at - start));
  }
  return found;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of an origin-form target with its escapes decoded; false when an
// escape is not two hex digits.
bool decodedPath(std::string_view target, std::string* path) {
  // The query is cut off before decoding, so an escaped "%3F" stays part of the path instead of
  // starting a query.
  target = target.substr(0, target.find_first_of("?#"));
  path->clear();
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      path->push_back(target[i]);
      continue;
    }
    // Both digits must lie inside the target: "%2" at its end is refused, while "%2F" gives 2 * 16
    // + 15 = 47, a slash.
    if (i + 2 >= target.size()) return false;
    const int high = hexValue(target[i + 1]), low = hexValue(target[i + 2]);
    if (high < 0 || low < 0) return false;
    path->push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The cast matters because isalnum is undefined for negative values, which a plain char above 127
// can have. Spaces are no token characters, which refuses "Name : value" and folded lines that
// begin with a blank.
bool isTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trimmed(std::string_view text) {
  const size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  // For "  gzip " the start is 2 and the last character 5, so 4 characters are kept.
  return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

// The members of a comma-separated field value, trimmed, empty ones left out.
std::vector<std::string_view> listMembers(std::string_view value) {
  std::vector<std::string_view> members;
  while (!value.empty()) {
    const size_t comma = value.find(',');
    const std::string_view member = trimmed(value.substr(0, comma));
    if (!member.empty()) members.push_back(member);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return members;
}

// Whether a member of Accept-Encoding ("gzip;q=0.5") gives its coding a
// weight above 0; a weight that is not a number counts as none given.
bool weighedAboveZero(std::string_view member) {
  // Goes through the parameters after the coding, and the first one named q decides. After the
  // last semicolon find gives npos, and the count computed from it still reaches past the end,
  // where substr stops.
  for (size_t semicolon = member.find(';'); semicolon != std::string_view::npos;
       semicolon = member.find(';', semicolon + 1)) {
    const std::string_view parameter = trimmed(member.substr(semicolon + 1, member.find(';', semicolon + 1) -
                                                                                  semicolon - 1));
    const size_t equals = parameter.find('=');
    if (equals == std::string_view::npos || !equalsIgnoringCase(trimmed(parameter.substr(0, equals)), "q")) continue;
    const std::string_view weight = trimmed(parameter.substr(equals + 1));
    // A weight is 0 or 1 with up to three decimals: 0, 0.0 and 0.000 are 0.
    return weight.empty() || weight[0] != '0' || weight.find_first_not_of("0.") != std::string_view::npos;
  }
  // No q parameter means full weight.
  return true;
}

// What the Accept-Encoding fields say of gzip: listed with its weight, or
// taken in by "*", or not at all.
class GzipAcceptance {
 public:
  void read(std::string_view value) {
    for (const std::string_view member : listMembers(value)) {
      const std::string_view coding = trimmed(member.substr(0, member.find(';')));
      if (equalsIgnoringCase(coding, "gzip") || equalsIgnoringCase(coding, "x-gzip")) {
        listed_ = true;
        listedAccepted_ = listedAccepted_ || weighedAboveZero(member);
      } else if (coding == "*") {
        anyAccepted_ = weighedAboveZero(member);
      }
    }
  }
  bool accepted() const { return listed_ ? listedAccepted_ : anyAccepted_; }

 private:
  bool listed_ = false;
  bool listedAccepted_ = false;
  bool anyAccepted_ = false;
};

// Whether a list-valued field holds `token`, in any case.
bool listsToken(std::string_view value, std::string_view token) {
  const std::vector<std::string_view> members = listMembers(value);
  return std::any_of(members.begin(), members.end(),
                     [token](std::string_view member) { return equalsIgnoringCase(member, token); });
}

RequestVerdict refused(int status, std::string detail) { return RequestVerdict{status, std::move(detail), false, false}; }

}  // namespace

// Looks for a line feed followed at once by another line end. "GET /metrics HTTP/1.1\r\n\r\n" has
// its first LF at index 22, so the length is 25. Bytes that are only empty lines give 0, since the
// request line has yet to come.
size_t requestHeadLength(std::string_view received) {
  const size_t start = leadingEmptyLines(received);
  for (size_t at = received.find('\n', start); at != std::string_view::npos; at = received.find('\n', at + 1)) {
    if (at + 1 < received.size() && received[at + 1] == '\n') return at + 2;
    if (at + 2 < received.size() && received[at + 1] == '\r' && received[at + 2] == '\n') return at + 3;
  }
  return 0;
}

// The checks run in a fixed order: request line, version, header fields, method, path. A malformed
// field therefore gets 400 even when the method or path would have got 405 or 404.
RequestVerdict judgeRequestHead(std::string_view head) {
  const std::vector<std::string_view> lines = headLines(head);
  if (lines.empty()) return refused(400, "Bad request");
  const std::vector<std::string_view> request = words(lines[0]);
  if (request.size() != 3) return refused(400, "Bad request");
  const std::string_view method = request[0], target = request[1], version = request[2];
  // "HTTP/2.0" passes this check and gets 505 with "[2.0]"; a third word that does not start with
  // "HTTP/" gets 400.
  if (version.rfind("HTTP/", 0) != 0) return refused(400, "Bad request");
  if (version != "HTTP/1.0" && version != "HTTP/1.1") {
    return refused(505, "Bad HTTP version: [" + std::string(version.substr(5)) + "]");
  }
  GzipAcceptance gzip;
  // The version sets the default, and the fields can only turn it off: a "keep-alive" from an
  // HTTP/1.0 client does not keep the connection open.
  bool keepAlive = version == "HTTP/1.1";
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    const std::string_view name = lines[i].substr(0, colon);
    if (colon == std::string_view::npos || name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) {
      return refused(400, "Bad request");
    }
    const std::string_view value = trimmed(lines[i].substr(colon + 1));
    if (equalsIgnoringCase(name, "Accept-Encoding")) gzip.read(value);
    if (equalsIgnoringCase(name, "Connection") && listsToken(value, "close")) keepAlive = false;
    // An unread body would be taken for the next request if the connection stayed open. Only the
    // exact value "0" counts as no body.
    const bool body = (equalsIgnoringCase(name, "Content-Length") && value != "0") ||
                      equalsIgnoringCase(name, "Transfer-Encoding");
    if (body) keepAlive = false;
  }
  if (method != "GET") {
    // Methods are compared with their case, so "get" is unknown and gets 400, not 405.
    if (std::find(kOtherMethods.begin(), kOtherMethods.end(), method) == kOtherMethods.end()) {
      return refused(400, "Bad request");
    }
    return refused(405, std::string(method) + " method not allowed");
  }
  std::string path;
  // Only a target starting with a slash is taken; "*" or a full URL gets 400.
  if (target.empty() || target[0] != '/' || !decodedPath(target, &path)) return refused(400, "Invalid URI");
  // The prefix must end at the path's end or at a slash: "/metrics" and "/metrics/a" are served,
  // "/metricsx" gets 404.
  const bool served = path.compare(0, kServedPath.size(), kServedPath) == 0 &&
                      (path.size() == kServedPath.size() || path[kServedPath.size()] == '/');
  if (!served) return refused(404, "Not Found");
  return RequestVerdict{200, "", gzip.accepted(), keepAlive};
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 505: return "HTTP Version not supported";
    default: return "Error";
  }
}
