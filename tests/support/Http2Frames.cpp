/*
 * Builds HTTP/2 frames byte by byte, big-endian, without checking that the fields agree, so a
 * caller can send malformed ones.
 */
#include "Http2Frames.h"

namespace kvtest {

const std::string kHttp2Preface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);

std::string frame(uint32_t length, uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string f;
  f += static_cast<char>((length >> 16) & 0xff);
  f += static_cast<char>((length >> 8) & 0xff);
  f += static_cast<char>(length & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  // The top bit is reserved in HTTP/2, so only 31 bits of the stream are sent.
  f += static_cast<char>((stream >> 24) & 0x7f);
  f += static_cast<char>((stream >> 16) & 0xff);
  f += static_cast<char>((stream >> 8) & 0xff);
  f += static_cast<char>(stream & 0xff);
  return f + payload;
}

}  // namespace kvtest
