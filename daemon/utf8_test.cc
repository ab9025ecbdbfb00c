// The escaper's two policies side by side, on the same texts.
#include "daemon/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace tavo2 {
namespace {

TEST(EscapeUtf8, BothPoliciesOnTheSameTexts) {
  struct Case {
    std::string text, json, label;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"say \"hi\" \\ bye", "say \\\"hi\\\" \\\\ bye", "say \\\"hi\\\" \\\\ bye"},
      // Control characters: all of them escaped in JSON, the line feed alone in a label.
      {std::string("a\nb\tc\0d\x7f", 8), "a\\u000ab\\u0009c\\u0000d\\u007f",
       std::string("a\\nb\tc\0d\x7f", 9)},
      // Valid sequences of two, three and four bytes stay.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      // Latin-1 bytes, a stray continuation byte, an overlong form, a surrogate, a
      // code point past U+10FFFF, a sequence cut short: each byte on its own.
      {"r\x82sum\xe9", "r\xc2\x82sum\xc3\xa9", "r?sum?"},
      {"\xc0\xaf", "\xc3\x80\xc2\xaf", "??"},
      {"\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80", "???"},
      {"\xf4\x90\x80\x80", "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80", "????"},
      {"\xe2\x82", "\xc3\xa2\xc2\x82", "??"},
  };
  for (const Case& c : cases) {
    std::string json = "<", label = "<";  // appended to what is there
    escape_utf8(c.text, Utf8Policy::kJson, &json);
    escape_utf8(c.text, Utf8Policy::kLabel, &label);
    EXPECT_EQ(json, "<" + c.json) << c.text;
    EXPECT_EQ(label, "<" + c.label) << c.text;
  }
}

}  // namespace
}  // namespace tavo2
