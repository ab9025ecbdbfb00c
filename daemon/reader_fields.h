// Finding a schedule line's end and its fields: the blanks and line ends of 64
// characters at a time, the fields by their number, and the words of up to four
// characters compared in one load. Inline: each line of a reading goes through
// them.
#ifndef TAVO2_DAEMON_READER_FIELDS_H_
#define TAVO2_DAEMON_READER_FIELDS_H_

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavo2::reading {

// The next blank-separated field of the text from `*p` to `end`, and `*p` moved
// behind it; empty at the end. Only the blank separates: a tab is part of its
// field. The text is not changed: a field is a view of it.
inline std::string_view next_field(const char** p, const char* end) {
  const char* q = *p;
  while (q < end && *q == ' ') ++q;
  const char* start = q;
  while (q < end && *q != ' ') ++q;
  *p = q;
  return std::string_view(start, static_cast<std::size_t>(q - start));
}

// Where the blanks and the line ends (LF, or a NUL) stand among the 64
// characters at `p`, one bit a character (bit i for p[i]); all 64 must be
// readable. Sixteen characters are compared at a time where the processor has the
// instructions for it (every x86-64 has), one at a time elsewhere.
struct LineMap {
  uint64_t blanks = 0;
  uint64_t ends = 0;
};

inline LineMap map_line(const char* p) {
  LineMap map;
#if defined(__SSE2__)
  const __m128i blank = _mm_set1_epi8(' ');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i nul = _mm_setzero_si128();
  for (int i = 0; i < 4; ++i) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const auto blanks = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, blank)));
    const auto ends = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, lf), _mm_cmpeq_epi8(chunk, nul))));
    map.blanks |= uint64_t{blanks} << (16 * i);
    map.ends |= uint64_t{ends} << (16 * i);
  }
#else
  for (int i = 0; i < 64; ++i) {
    map.blanks |= uint64_t{p[i] == ' '} << i;
    map.ends |= uint64_t{p[i] == '\n' || p[i] == '\0'} << i;
  }
#endif
  return map;
}

// The first blank-separated fields of a line, found at once: where each begins
// and how long it is; the fields behind them (a command's arguments) are taken
// as one stretch of the line. Only the blank separates: a tab is part of its
// field. A line of up to 64 characters (most are) is mapped in one pass, one bit
// a character, and each field then costs no loop over its characters; a longer
// one is walked.
class Fields {
 public:
  // The most fields a caller keeps apart: an entry's five time fields, its three
  // session words and its command.
  static constexpr std::size_t kMost = 9;

  // The fields of `line` (`len` characters), the first `keep` (at most kMost) of
  // them apart. `readable`: where the memory that may be read behind the line
  // ends. `blanks`: the line's blanks as map_line() gives them, when the caller
  // has them already; else null.
  Fields(const char* line, std::size_t len, const char* readable, const uint64_t* blanks,
         std::size_t keep)
      : line_(line), end_(line + len) {
    keep = std::min(keep, kMost);
    if (len > 64) {
      walk(line, keep);
      return;
    }
    uint64_t bits;
    if (blanks != nullptr) {
      bits = *blanks;
    } else if (readable - line >= 64) {
      bits = map_line(line).blanks;
    } else {
      char copy[64];
      memcpy(copy, line, len);
      memset(copy + len, ' ', 64 - len);
      bits = map_line(copy).blanks;
    }
    if (len < 64)
      bits |= ~uint64_t{0} << len;  // behind the line: blanks
    const uint64_t chars = ~bits;
    uint64_t starts = chars & ~(chars << 1);
    uint64_t lasts = chars & ~(chars >> 1);
    // Each field has one first and one last character: while `starts` holds a bit,
    // so does `lasts`, and neither needs the test for zero of std::countr_zero().
    for (; starts != 0 && count_ < keep; starts &= starts - 1, lasts &= lasts - 1) {
      const auto first = static_cast<uint16_t>(__builtin_ctzll(starts));
      at_[count_] = first;
      size_[count_] = static_cast<uint16_t>(__builtin_ctzll(lasts) + 1 - first);
      ++count_;
    }
    if (starts != 0) {
      // The rest runs from the next field's first character to the line's last
      // one; single blanks join its fields when no two blanks stand side by side.
      const int first = std::countr_zero(starts);
      const int last = 63 - std::countl_zero(chars);
      rest_ = line_ + first;
      rest_end_ = line_ + last + 1;
      const uint64_t inside = (~uint64_t{0} >> (63 - last)) & (~uint64_t{0} << first);
      rest_joined_ = (bits & (bits >> 1) & inside) == 0;
    }
  }

  // How many fields were kept apart: all the line's, up to `keep`.
  std::size_t count() const { return count_; }
  std::string_view operator[](std::size_t i) const { return {line_ + at_[i], size_[i]}; }
  // The fields behind those kept apart: from the first character of the first to
  // the last of the last (both the line's end when there are none), and whether
  // single blanks join them.
  const char* rest() const { return rest_; }
  const char* rest_end() const { return rest_end_; }
  bool rest_joined() const { return rest_joined_; }

 private:
  void walk(const char* p, std::size_t keep) {
    while (count_ < keep) {
      const std::string_view field = next_field(&p, end_);
      if (field.empty())
        break;
      at_[count_] = static_cast<uint16_t>(field.data() - line_);
      size_[count_] = static_cast<uint16_t>(field.size());
      ++count_;
    }
    while (p < end_ && *p == ' ') ++p;
    const char* last = end_;
    while (last > p && last[-1] == ' ') --last;
    rest_ = p;
    rest_end_ = last;
    rest_joined_ = std::string_view(p, static_cast<std::size_t>(last - p)).find("  ") ==
                   std::string_view::npos;
  }

  const char* line_;
  const char* end_;
  const char* rest_ = end_;
  const char* rest_end_ = end_;
  bool rest_joined_ = true;
  std::size_t count_ = 0;
  uint16_t at_[kMost];
  uint16_t size_[kMost];
};

// True when `a` and `b` are the same text but for the case of ASCII letters.
inline bool equal_nocase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return true;
}

// The characters of a word of up to four, one a byte, ASCII letters in lower
// case; 0 for a longer word. Words of different lengths differ, since a field
// holds no NUL.
constexpr uint32_t word_code(std::string_view word) {
  if (word.size() > 4)
    return 0;
  uint32_t code = 0;
  for (std::size_t i = 0; i < word.size(); ++i) {
    auto c = static_cast<unsigned char>(word[i]);
    if (c >= 'A' && c <= 'Z')
      c = static_cast<unsigned char>(c - 'A' + 'a');
    code |= uint32_t{c} << (8 * i);
  }
  return code;
}

// word_code() of a field of the line, read in one load where the four bytes at
// its start lie before `readable` (a field stands in a line of the text, which
// holds no NUL).
inline uint32_t field_code(std::string_view word, const char* readable) {
  if (std::endian::native != std::endian::little || word.size() > 4 || readable - word.data() < 4)
    return word_code(word);
  uint32_t x;
  memcpy(&x, word.data(), 4);
  x &= word.size() == 4 ? ~uint32_t{0} : (uint32_t{1} << (8 * word.size())) - 1;
  // Each byte from 'A' to 'Z' gets the bit that makes it lower case: a byte below
  // 0x80 is at least 'A' when adding 0x3F to it sets its high bit, and above 'Z'
  // when adding 0x25 does; bytes of 0x80 and above stay as they are.
  const uint32_t low = x & 0x7F7F7F7Fu;
  const uint32_t upper = (low + 0x3F3F3F3Fu) & ~(low + 0x25252525u) & ~x & 0x80808080u;
  return x | upper >> 2;
}

// The first `n` bytes of `x` (at most 8), the others cleared.
constexpr uint64_t low_bytes(uint64_t x, std::size_t n) {
  return n >= 8 ? x : x & ((uint64_t{1} << (8 * n)) - 1);
}

}  // namespace tavo2::reading

#endif  // TAVO2_DAEMON_READER_FIELDS_H_
