// Keys and values are byte strings; JSON strings are Unicode text. A byte
// string that is valid UTF-8 travels as a JSON string under its field's name,
// any other as base64 under the name followed by "_base64", so every byte
// string the store can hold survives a round trip unchanged.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace storetool {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool isUtf8(const std::string& bytes);

std::string toBase64(const std::string& bytes);
// nullopt when `text` is not canonical padded base64.
std::optional<std::string> fromBase64(const std::string& text);

// Sets `name` (UTF-8) or `name`_base64 (anything else) in `object`.
void putBytes(nlohmann::json& object, const std::string& name, const std::string& bytes);

// The byte string that `object` holds under `name` or `name`_base64; nullopt
// with `why` when it holds neither, both, a non-string or bad base64.
std::optional<std::string> getBytes(const nlohmann::json& object, const std::string& name, std::string& why);

}  // namespace storetool
