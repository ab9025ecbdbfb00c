/*
 * Appends text to `*out` one byte at a time. Quote and backslash take a backslash first, and the
 * chosen policy escapes control characters or the line feed. utf8_sequence() copies valid
 * multibyte sequences whole. Each other byte becomes its Latin-1 character in two UTF-8 bytes
 * (JSON) or "?".
 */
#include "daemon/utf8.h"

namespace tavo2 {

void escape_utf8(std::string_view text, Utf8Policy policy, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  const bool json = policy == Utf8Policy::kJson;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      *out += '\\';
      *out += static_cast<char>(c);
    } else if (json && (c < 0x20 || c == 0x7F)) {
      *out += "\\u00";
      *out += kHex[c >> 4];
      *out += kHex[c & 15];
    } else if (!json && c == '\n') {
      *out += "\\n";
    } else if (c < 0x80) {
      *out += static_cast<char>(c);
    } else if (uint32_t cp; const std::size_t len = utf8_sequence(text, i, &cp)) {
      out->append(text.substr(i, len));
      // This steps over the rest of the sequence; the loop's ++i then moves past its last byte.
      i += len - 1;
    } else if (json) {
      *out += static_cast<char>(0xC0 | c >> 6);
      *out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *out += '?';
    }
  }
}

}  // namespace tavo2
