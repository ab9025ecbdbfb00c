// UTF-8 as the daemon's outputs need it: text that another program reads as
// UTF-8 (a JSON record, a metrics label, a terminal) holds only valid sequences.
#ifndef TAVO2_DAEMON_UTF8_H_
#define TAVO2_DAEMON_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavo2 {

/// The length of the valid UTF-8 sequence that begins at `s[i]` (1 for ASCII),
/// with its code point in `*cp`; 0 when the bytes there are no such sequence (a
/// stray continuation byte, an overlong form, a surrogate, a code point past
/// U+10FFFF, or a sequence cut short).
inline std::size_t utf8_sequence(std::string_view s, std::size_t i, uint32_t* cp) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t len;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    *cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    *cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    *cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size())
    return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80)
      return 0;
    *cp = *cp << 6 | (cc & 0x3F);
  }
  const bool overlong = (len == 3 && *cp < 0x800) || (len == 4 && *cp < 0x10000);
  if (overlong || (*cp >= 0xD800 && *cp <= 0xDFFF) || *cp > 0x10FFFF)
    return 0;
  return len;
}

/// How escape_utf8() writes what its reader could not take as it stands. Valid
/// UTF-8 sequences of two bytes or more always stay as they are.
enum class Utf8Policy {
  /// The content of a JSON string: `"` and `\` after a backslash, the control
  /// characters (below U+0020, and U+007F) as \u00XX, and a byte that begins no
  /// valid sequence as the Latin-1 character of its value (two bytes of UTF-8),
  /// so that nothing is lost.
  kJson,
  /// A Prometheus label value: `"` and `\` after a backslash, a line feed as \n,
  /// every other ASCII byte as it stands, and a byte that begins no valid
  /// sequence as "?".
  kLabel,
};

/// Appends `text` to `*out`, escaped as `policy` says.
void escape_utf8(std::string_view text, Utf8Policy policy, std::string* out);

}  // namespace tavo2

#endif  // TAVO2_DAEMON_UTF8_H_
