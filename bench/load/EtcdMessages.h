// The few messages of etcd's v3 KV service (etcdserverpb.KV) that the load
// tool sends and reads, encoded and decoded by hand in the protobuf wire
// format, so that the tool needs no copy of etcd's schema:
//   RangeRequest       { bytes key = 1; }
//   PutRequest         { bytes key = 1; bytes value = 2; }
//   DeleteRangeRequest { bytes key = 1; }
//   RangeResponse      { ResponseHeader header = 1; repeated KeyValue kvs = 2; ... }
//   KeyValue           { bytes key = 1; ...; bytes value = 5; ... }
//   DeleteRangeResponse{ ResponseHeader header = 1; int64 deleted = 2; ... }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace etcd {

inline const std::string kRange = "/etcdserverpb.KV/Range";
inline const std::string kPut = "/etcdserverpb.KV/Put";
inline const std::string kDeleteRange = "/etcdserverpb.KV/DeleteRange";

inline void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// A length-delimited field (wire type 2).
inline void putBytes(std::string& out, int field, std::string_view bytes) {
  putVarint(out, static_cast<uint64_t>(field) << 3 | 2);
  putVarint(out, bytes.size());
  out.append(bytes.data(), bytes.size());
}

inline std::string keyRequest(std::string_view key) {
  std::string out;
  putBytes(out, 1, key);
  return out;
}

inline std::string putRequest(std::string_view key, std::string_view value) {
  std::string out = keyRequest(key);
  putBytes(out, 2, value);
  return out;
}

// Walks the fields of one message; false on malformed input.
class Fields {
 public:
  explicit Fields(std::string_view message) : rest_(message) {}
  // The next field: its number, wire type, and its bytes (wire type 2) or
  // varint value (wire type 0).
  bool next(int& field, int& wire, std::string_view& bytes, uint64_t& number) {
    if (rest_.empty()) return false;
    uint64_t tag = 0;
    if (!varint(tag)) return fail();
    field = static_cast<int>(tag >> 3);
    wire = static_cast<int>(tag & 7);
    switch (wire) {
      case 0:
        return varint(number) || fail();
      case 1:
        return skip(8);
      case 2: {
        uint64_t size = 0;
        if (!varint(size) || size > rest_.size()) return fail();
        bytes = rest_.substr(0, size);
        rest_.remove_prefix(size);
        return true;
      }
      case 5:
        return skip(4);
      default:
        return fail();
    }
  }
  bool malformed() const { return malformed_; }

 private:
  bool varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && !rest_.empty(); shift += 7) {
      const auto byte = static_cast<uint8_t>(rest_.front());
      rest_.remove_prefix(1);
      v |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }
  bool skip(size_t n) {
    if (rest_.size() < n) return fail();
    rest_.remove_prefix(n);
    return true;
  }
  bool fail() {
    malformed_ = true;
    rest_ = {};
    return false;
  }
  std::string_view rest_;
  bool malformed_ = false;
};

// The value of the first key-value pair of a RangeResponse; nullopt when it
// holds none (the key is missing) or is malformed (then *malformed is set).
inline std::optional<std::string> rangeValue(std::string_view response, bool* malformed) {
  Fields fields(response);
  int field = 0, wire = 0;
  std::string_view bytes;
  uint64_t number = 0;
  while (fields.next(field, wire, bytes, number)) {
    if (field != 2 || wire != 2) continue;
    Fields kv(bytes);
    std::string value;  // a missing value field is the empty value
    while (kv.next(field, wire, bytes, number)) {
      if (field == 5 && wire == 2) value.assign(bytes.data(), bytes.size());
    }
    *malformed = kv.malformed();
    return value;
  }
  *malformed = fields.malformed();
  return std::nullopt;
}

// How many keys a DeleteRangeResponse says were deleted.
inline uint64_t deletedCount(std::string_view response) {
  Fields fields(response);
  int field = 0, wire = 0;
  std::string_view bytes;
  uint64_t number = 0;
  uint64_t deleted = 0;
  while (fields.next(field, wire, bytes, number)) {
    if (field == 2 && wire == 0) deleted = number;
  }
  return deleted;
}

}  // namespace etcd
