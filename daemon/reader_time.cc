// A periodic entry's time fields.
//
//   field    = "*" ["/" step] | single | list
//   single   = "+" number                    a field without ",", "-" and "/"
//   list     = element {"," element}
//   element  = value ["-" value] ["/" step]  a-b: every value from a up to b;
//                                            a-b/n: a, a+n, a+2n ... up to b;
//                                            a/n: the same up to the field's end
//                                            (a weekday's: 7, Sunday)
//   value    = number | name                 names: jan ... dec in the month field,
//                                            sun ... sat in the weekday field, in
//                                            any case
//   step     = number                        1 up to as many values as the field has
//   number   = digit {digit}
//
// Every value lies in the field's range (a weekday may be written 7 for Sunday)
// and a range runs upwards; a field holds at most as many values as its range (a
// value counts each time it is written). Anything else (an unknown name, an empty
// number, text after the star or a number, a "*" inside a list) is refused rather
// than read as something other than the field says. A field that begins with "*"
// is marked as such (`*star`), stepped or not: cron's rules for a field written
// "*" (its day rule, its daylight saving rule) hold for it too.
#include "daemon/reader_time.h"

#include <strings.h>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace tavo2::reading {
namespace {

// Reads the decimal number at `*p` (before `end`) into `*value` (capped far above
// every field's range) and `*text` (its digits as written), and moves `*p` behind
// it. Returns false when no digit stands there.
[[gnu::always_inline]] inline bool number_at(const char** p, const char* end, int* value,
                                             std::string_view* text) {
  const char* start = *p;
  long v = 0;
  while (*p < end && **p >= '0' && **p <= '9') {
    v = std::min(v * 10 + (**p - '0'), 1000000L);
    ++*p;
  }
  *value = static_cast<int>(v);
  *text = std::string_view(start, static_cast<std::size_t>(*p - start));
  return *p != start;
}

// Reads the name at `*p` (before `end`), one of the field's names in any case,
// into `*value` and `*text`, and moves `*p` behind it. False, `*p` unmoved, when
// no name of the field stands there.
bool name_at(const char** p, const char* end, const TimeField& tf, int* value,
             std::string_view* text) {
  if (tf.names == nullptr || end - *p < 3)
    return false;
  if (*p + 3 < end && isalpha(static_cast<unsigned char>((*p)[3])))
    return false;
  // Compared as codes of three letters in lower case (word_code()), one load each.
  const uint32_t code = word_code(std::string_view(*p, 3));
  for (int i = 0; tf.names[i] != nullptr; ++i) {
    if (code == word_code(std::string_view(tf.names[i], 3))) {
      *value = tf.min + i;
      *text = std::string_view(*p, 3);
      *p += 3;
      return true;
    }
  }
  return false;
}

// A step from its "/" to the end of its list element (before `end`).
std::string step_at(const char* p, const char* end) {
  const char* q = p;
  while (q < end && *q != ',') ++q;
  return std::string(p, static_cast<std::size_t>(q - p));
}

// Names a character that has no place in a time field.
std::string character_name(char c) {
  char buf[8];
  if (isgraph(static_cast<unsigned char>(c))) {
    snprintf(buf, sizeof buf, "%c", c);
  } else {
    snprintf(buf, sizeof buf, "0x%02X", static_cast<unsigned char>(c));
  }
  return buf;
}

// Why no number stands at `p` (before `end`), where the field needs one.
TimeFault no_number_at(const char* p, const char* end) {
  if (p == end || *p == ',' || *p == '-')
    return {kMissingNumber, ""};
  if (isalpha(static_cast<unsigned char>(*p))) {
    const char* q = p;
    while (q < end && isalpha(static_cast<unsigned char>(*q))) ++q;
    return {kName, std::string(p, static_cast<std::size_t>(q - p))};
  }
  return {kBadCharacter, character_name(*p)};
}

// The forms of time field kIndex that most fields are written in: a number of
// one or two digits, or "*". The field's range is known when this is compiled,
// so a "*" costs no work; anything else is time_list()'s.
template <int kIndex>
inline bool fast_field(std::string_view field, uint64_t* bits, bool* star) {
  constexpr TimeField tf = kTimeFields[kIndex];
  if (field.size() > 2)
    return false;
  const char* const p = field.data();
  const char* const end = p + field.size();
  // Which of the forms it is varies from line to line: read with few branches.
  const unsigned first = static_cast<unsigned char>(p[0]) - unsigned{'0'};
  const unsigned last = static_cast<unsigned char>(end[-1]) - unsigned{'0'};
  if (first <= 9 && last <= 9) {
    // One digit or two, without a branch (a line's fields mix both at random):
    // for one, `last` is `first` and `wide` is 0.
    const unsigned wide = static_cast<unsigned>(field.size()) - 1;
    const unsigned value = first + wide * (first * 9 + last);
    if (value < static_cast<unsigned>(tf.min) || value > static_cast<unsigned>(tf.max))
      return false;
    *bits = uint64_t{1} << value;
    *star = false;
    return true;
  }
  if (field.size() == 1 && *p == '*') {
    *bits = span(tf.min, tf.max);
    *star = true;
    return true;
  }
  return false;
}

// time_list() for a field that fast_field() leaves to it, its fault reported:
// kept out of line, where the common forms do not pay for it.
[[gnu::noinline]] bool careful_time_field(std::string_view field, int index, uint64_t* bits,
                                          bool* star, Reader& reader, int ln) {
  TimeFault fault;
  if (time_list(field, index, bits, star, &fault))
    return true;
  report(reader, fault.problem, std::string(field).c_str(), ln, &fault);
  return false;
}

// Reads time field kIndex (0 minute, 1 hour, 2 day, 3 month, 4 weekday) of
// `proc`'s line into its bit set, and marks it in `any` when it is "*". False
// once the field's fault is reported.
template <int kIndex>
inline bool time_field(PROCESS* proc, std::string_view field, Reader& reader, int ln) {
  uint64_t bits;
  bool star;
  if (!fast_field<kIndex>(field, &bits, &star) &&
      !careful_time_field(field, kIndex, &bits, &star, reader, ln))
    return false;
  static constexpr uint8_t kAny[] = {kAnyMinute, kAnyHour, kAnyDay, kAnyMonth, kAnyDow};
  if (star)
    proc->any |= kAny[kIndex];
  if constexpr (kIndex == 0) {
    proc->minutes = bits;
  } else if constexpr (kIndex == 1) {
    proc->hours = static_cast<uint32_t>(bits);
  } else if constexpr (kIndex == 2) {
    proc->days = static_cast<uint32_t>(bits);
  } else if constexpr (kIndex == 3) {
    proc->months = static_cast<uint16_t>(bits);
  } else {
    proc->dow = static_cast<uint8_t>(bits);
  }
  return true;
}

// The time fields of a periodic entry in turn, as many as the line has (a
// shorter line is refused as incomplete later): false at the first fault.
template <std::size_t... kIndex>
inline bool each_time_field(PROCESS* proc, const Fields& fields, Reader& reader, int ln,
                            std::index_sequence<kIndex...>) {
  // Most entries run on every day: their day, month and weekday fields are "* * *",
  // taken at once (the three fields, each a "*" alone, as one stretch of the line).
  if (fields.count() >= 5 && fields[4].size() == 1 && memcmp(fields[2].data(), "* * *", 5) == 0) {
    if (!time_field<0>(proc, fields[0], reader, ln) || !time_field<1>(proc, fields[1], reader, ln))
      return false;
    constexpr auto every = [](int i) { return span(kTimeFields[i].min, kTimeFields[i].max); };
    proc->days = static_cast<uint32_t>(every(2));
    proc->months = static_cast<uint16_t>(every(3));
    proc->dow = static_cast<uint8_t>(every(4));
    proc->any |= kAnyDay | kAnyMonth | kAnyDow;
    return true;
  }
  return ((kIndex >= fields.count() ||
           time_field<static_cast<int>(kIndex)>(proc, fields[kIndex], reader, ln)) &&
          ...);
}

}  // namespace

bool time_list(std::string_view field, int index, uint64_t* bits, bool* star, TimeFault* fault) {
  const TimeField& tf = kTimeFields[index];
  *bits = 0;
  *star = false;
  auto fail = [&](TimeFault f) {
    *fault = std::move(f);
    fault->field = index;
    return false;
  };
  const char* p = field.data();
  const char* const end = p + field.size();
  // A value: a number or a name, within the values the field may be written with.
  auto value_at = [&](int* value, std::string_view* text) __attribute__((always_inline))->bool {
    const char* start = p;
    if (!number_at(&p, end, value, text) && !name_at(&p, end, tf, value, text))
      return fail(no_number_at(p, end));
    if (*value >= tf.min && *value <= tf.top)
      return true;
    p = start;
    return fail({kOutOfRange, std::string(*text) + " out of range " + std::to_string(tf.min) + "-" +
                                  std::to_string(tf.top)});
  };
  // A step: "/" and a number, from 1 to as many values as the field has.
  auto step_at_p = [&](int* step) -> bool {
    const char* slash = p++;
    std::string_view text;
    if (!number_at(&p, end, step, &text))
      return fail(no_number_at(p, end));
    if (*step >= 1 && *step <= tf.size)
      return true;
    return fail({kStep, step_at(slash, end) + " out of range 1-" + std::to_string(tf.size)});
  };
  int k = 0;  // the values written so far, each as often as it is written
  // Adds the values from `first` to `last`, every `step`th.
  auto add = [&](int first, int last, int step) __attribute__((always_inline))->bool {
    if (step == 1) {
      *bits |= span(first, last);
      k += last - first + 1;
    } else {
      for (int v = first; v <= last; v += step) {
        *bits |= uint64_t{1} << v;
        ++k;
      }
    }
    return k <= tf.top - tf.min + 1 || fail({kTooManyValues, ""});
  };
  auto finish = [&] {
    // A weekday written 7 is Sunday.
    if (tf.top > tf.max && (*bits >> tf.top & 1) != 0)
      *bits = (*bits & ~(uint64_t{1} << tf.top)) | uint64_t{1} << tf.min;
    return true;
  };
  if (*p == '*') {
    *star = true;
    ++p;
    int step = 1;
    if (p < end && *p == '/') {
      if (!step_at_p(&step))
        return false;
      if (p != end)
        return fail({kBadCharacter, character_name(*p)});
    }
    if (p != end)
      return fail({kAfterStar, ""});
    return add(tf.min, tf.max, step) && finish();
  }
  if (*p == '+' && field.find_first_of(",-/") == std::string_view::npos)
    ++p;
  for (;;) {
    int first, last;
    std::string_view first_text, last_text;
    if (!value_at(&first, &first_text))
      return false;
    last = first;
    bool range = false;
    if (p < end && *p == '-') {
      ++p;
      range = true;
      if (!value_at(&last, &last_text))
        return false;
      if (first > last)
        return fail({kBackwards, std::string(first_text) + "-" + std::string(last_text)});
    }
    int step = 1;
    if (p < end && *p == '/') {
      if (!step_at_p(&step))
        return false;
      if (!range)
        last = tf.top;  // a/n: from a to the field's end, a weekday's 7 (Sunday) included
    }
    if (!add(first, last, step))
      return false;
    if (p == end)
      return finish();
    if (*p != ',')
      return fail({kBadCharacter, character_name(*p)});
    ++p;
  }
}

bool fast_time_list(std::string_view field, int index, uint64_t* bits, bool* star) {
  switch (index) {
    case 0:
      return fast_field<0>(field, bits, star);
    case 1:
      return fast_field<1>(field, bits, star);
    case 2:
      return fast_field<2>(field, bits, star);
    case 3:
      return fast_field<3>(field, bits, star);
    default:
      return fast_field<4>(field, bits, star);
  }
}

bool read_time_field(PROCESS* proc, std::string_view field, int index, Reader& reader, int ln) {
  switch (index) {
    case 0:
      return time_field<0>(proc, field, reader, ln);
    case 1:
      return time_field<1>(proc, field, reader, ln);
    case 2:
      return time_field<2>(proc, field, reader, ln);
    case 3:
      return time_field<3>(proc, field, reader, ln);
    default:
      return time_field<4>(proc, field, reader, ln);
  }
}

bool read_time_fields(PROCESS* proc, const Fields& fields, Reader& reader, int ln) {
  return each_time_field(proc, fields, reader, ln, std::make_index_sequence<5>());
}

}  // namespace tavo2::reading
