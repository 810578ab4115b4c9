// A plain HTTP/1.0 GET to a port on 127.0.0.1, for the metrics endpoint and
// the Prometheus server's API.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kvtest {

struct HttpReply {
  int status = 0;    // the status line's code
  std::string body;  // everything after the header
};

// GETs `target` ("/metrics", "/api/v1/query?query=...") from 127.0.0.1:<port>
// within `limit`; nothing when the connection, the request or the reply
// fails or takes longer.
std::optional<HttpReply> httpGet(int port, const std::string& target, std::chrono::milliseconds limit);

// Sends `request` as it is to 127.0.0.1:<port> and reads the reply, to the
// end of the body its Content-Length announces or else until the server
// closes, within `limit`; nothing as for httpGet.
std::optional<HttpReply> httpExchange(int port, const std::string& request, std::chrono::milliseconds limit);

// `text` with every byte but letters, digits and "-._~" percent-encoded, for
// a query string.
std::string urlEncode(const std::string& text);

}  // namespace kvtest
