// Byte strings through JSON: UTF-8 text as it is, anything else as base64,
// and every one of them back unchanged.
#include <gtest/gtest.h>

#include <string>

#include "JsonBytes.h"

namespace {

using storetool::fromBase64;
using storetool::getBytes;
using storetool::isUtf8;
using storetool::putBytes;
using storetool::toBase64;

struct Utf8Case {
  std::string bytes;
  bool utf8;
};

TEST(JsonBytes, TellsUtf8FromOtherBytes) {
  const Utf8Case cases[] = {
      {"", true},
      {"plain ascii: and\nline feeds", true},
      {"\xC3\xA9t\xC3\xA9", true},          // é t é
      {"\xE2\x82\xAC", true},               // €
      {"\xF0\x9F\x98\x80", true},           // an emoji, four bytes
      {"\xF4\x8F\xBF\xBF", true},           // U+10FFFF, the last code point
      {"\xC3", false},                      // cut short
      {"\xA9", false},                      // a continuation byte alone
      {"\xC0\xAF", false},                  // overlong "/"
      {"\xE0\x80\xAF", false},              // overlong, three bytes
      {"\xED\xA0\x80", false},              // a surrogate
      {"\xF4\x90\x80\x80", false},          // above U+10FFFF
      {"\xFF", false},
      {"ok\xC3\xA9\xC3", false},            // good text, torn at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isUtf8(c.bytes), c.utf8) << "bytes: " << toBase64(c.bytes);
  }
}

struct Base64Case {
  std::string bytes;
  std::string text;
};

TEST(JsonBytes, Base64BothWays) {
  const Base64Case cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xFF\x00\x80", 3), "/wCA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toBase64(c.bytes), c.text) << "bytes of " << c.text;
    EXPECT_EQ(fromBase64(c.text), c.bytes) << "text: " << c.text;
  }
}

TEST(JsonBytes, RefusesTextThatIsNotCanonicalBase64) {
  for (const char* text : {"Zg=", "Zg", "Z===", "Zh==", "Zm9=", "Zm9v!A==", "=Zm9", "Zg==Zg==", "Zm 9v"}) {
    EXPECT_FALSE(fromBase64(text).has_value()) << "text: " << text;
  }
}

TEST(JsonBytes, EveryByteStringSurvivesAJsonRoundTrip) {
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  for (const std::string& bytes : {std::string(), std::string("a:b\nc d"), std::string("\xC3\xA9"), std::string("\xC3"),
                                  all, std::string(255, '\x80')}) {
    nlohmann::json object = nlohmann::json::object();
    putBytes(object, "value", bytes);
    // dump must not throw: whatever went in is valid JSON text.
    nlohmann::json back = nlohmann::json::parse(object.dump());
    std::string why;
    EXPECT_EQ(getBytes(back, "value", why), bytes) << object.dump() << " " << why;
  }
}

struct FieldCase {
  std::string json;
  std::string why;  // empty: the field reads as "v"
};

TEST(JsonBytes, SaysWhyAFieldCannotBeRead) {
  const FieldCase cases[] = {
      {R"({"value":"v"})", ""},
      {R"({"value_base64":"dg=="})", ""},
      {R"({})", "no \"value\""},
      {R"({"value":"v","value_base64":"dg=="})", "both \"value\" and \"value_base64\""},
      {R"({"value":1})", "\"value\" is not a string"},
      {R"({"value_base64":"dg="})", "\"value_base64\" is not base64"},
  };
  for (const auto& c : cases) {
    std::string why;
    auto bytes = getBytes(nlohmann::json::parse(c.json), "value", why);
    if (c.why.empty()) {
      EXPECT_EQ(bytes, std::string("v")) << c.json;
    } else {
      EXPECT_FALSE(bytes.has_value()) << c.json;
      EXPECT_EQ(why, c.why) << c.json;
    }
  }
}

}  // namespace
