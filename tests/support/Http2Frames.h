// Raw HTTP/2 for peers that misbehave: the client preface and frames.
#pragma once

#include <cstdint>
#include <string>

namespace kvtest {

// The 24 bytes a client sends first.
extern const std::string kHttp2Preface;

// HTTP/2 frame types used by the tests.
enum : uint8_t { kDataFrame = 0, kHeadersFrame = 1, kRstStreamFrame = 3, kSettingsFrame = 4, kGoAwayFrame = 7 };

// One frame: its 9-byte header (the length as given, not as measured) and
// `payload`.
std::string frame(uint32_t length, uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload);

}  // namespace kvtest
