/*
 * Carries byte strings through JSON objects: putBytes() picks the plain or the base64 field by
 * isUtf8(), and getBytes() accepts exactly one of the two. Encoder and decoder share kAlphabet,
 * and the decoder takes only text the encoder would produce.
 */
#include "JsonBytes.h"

#include <array>
#include <cstdint>

namespace storetool {

namespace {

constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Length of the UTF-8 sequence that starts at bytes[i], 0 when it is not a
// well-formed one.
size_t sequenceLength(const std::string& bytes, size_t i) {
  // Unsigned, because a plain char may be negative and would then pass as below 0x80.
  const auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = at(i);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 are left out, as they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // Must precede the reads below: a sequence cut off by the end of the string is malformed. E2 82
  // alone needs 3 bytes, has 2, and gives 0.
  if (i + length > bytes.size()) return 0;
  // Only the second byte's range depends on the lead: E0 80 80 is refused here since 0x80 is below
  // 0xA0.
  if (at(i + 1) < low || at(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

bool isUtf8(const std::string& bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t length = sequenceLength(bytes, i);
    if (length == 0) return false;
    // At least 1 here, so the loop advances. An empty string counts as UTF-8.
    i += length;
  }
  return true;
}

std::string toBase64(const std::string& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes fill 24 bits from the top and are read back as four 6-bit indexes. "M" alone
    // gives 0x4D0000, indexes 19 and 16, hence "TQ==".
    uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return out;
}

std::optional<std::string> fromBase64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::array<int, 256> value;
  value.fill(-1);
  for (int k = 0; k < 64; ++k) value[static_cast<unsigned char>(kAlphabet[k])] = k;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding is recognised only in the last four characters; a '=' anywhere else maps to -1 and
    // is refused below.
    const size_t padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
    uint32_t group = 0;
    for (size_t k = 0; k < 4 - padding; ++k) {
      int v = value[static_cast<unsigned char>(text[i + k])];
      if (v < 0) return std::nullopt;
      // The four characters land at shifts 18, 12, 6 and 0. "TQ==" gives 0x4D0000, the byte "M";
      // "TR==" gives 0x4D1000, whose low 16 bits are not zero, and is refused.
      group |= static_cast<uint32_t>(v) << (18 - 6 * k);
    }
    // Bits below the last whole byte must be zero, or two texts would give
    // the same bytes.
    if ((padding == 1 && (group & 0xFF)) || (padding == 2 && (group & 0xFFFF))) return std::nullopt;
    out += static_cast<char>(group >> 16);
    if (padding < 2) out += static_cast<char>((group >> 8) & 0xFF);
    if (padding < 1) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

// Sets one field and does not remove the other. The object should hold neither beforehand, since
// getBytes() refuses an object with both.
void putBytes(nlohmann::json& object, const std::string& name, const std::string& bytes) {
  if (isUtf8(bytes)) {
    object[name] = bytes;
  } else {
    object[name + "_base64"] = toBase64(bytes);
  }
}

std::optional<std::string> getBytes(const nlohmann::json& object, const std::string& name, std::string& why) {
  const std::string encoded = name + "_base64";
  const bool plain = object.contains(name), base64 = object.contains(encoded);
  // Equal flags mean both fields or neither, and `plain` then tells which.
  if (plain == base64) {
    why = plain ? "both \"" + name + "\" and \"" + encoded + "\"" : "no \"" + name + "\"";
    return std::nullopt;
  }
  const nlohmann::json& field = object.at(plain ? name : encoded);
  if (!field.is_string()) {
    why = "\"" + (plain ? name : encoded) + "\" is not a string";
    return std::nullopt;
  }
  if (plain) return field.get<std::string>();
  auto bytes = fromBase64(field.get<std::string>());
  if (!bytes) why = "\"" + encoded + "\" is not base64";
  return bytes;
}

}  // namespace storetool
