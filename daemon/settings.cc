/*
 * Reads and writes the setting lines that change how periodic entries run. apply_setting() picks a
 * setting by its exact name and checks its value, writing into the EntrySettings only when the
 * value is accepted. Durations go through parse_duration() and plain minutes through
 * whole_number(). settings_text() writes back only the settings that differ from the defaults,
 * using compact_duration() so that a timeout reads back to the same seconds. duration_text() gives
 * the spaced form used in messages.
 */
#include "daemon/settings.h"

#include <cctype>
#include <string>

namespace tavo2 {
namespace {

constexpr std::string_view kZone = "CRON_TZ";
constexpr std::string_view kOverlap = "TAVO2_OVERLAP";
constexpr std::string_view kTimeout = "TAVO2_TIMEOUT";
constexpr std::string_view kRandomDelay = "RANDOM_DELAY";
constexpr std::string_view kCatchUp = "TAVO2_CATCH_UP";

// Compares after tolower on unsigned char, so "SKIP" and "skip" match; texts of different lengths
// never do.
bool same_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// A whole number of at most nine digits.
bool whole_number(std::string_view text, uint32_t* out) {
  // Nine digits at most keeps the value below 10^9, so v cannot overflow a uint32_t; empty text is
  // refused.
  if (text.empty() || text.size() > 9)
    return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  *out = v;
  return true;
}

// "1h30m", "45s", "2d": the shortest form that parse_duration() reads back.
std::string compact_duration(uint32_t seconds) {
  // Units go from largest to smallest, each written only when the rest reaches it: 5400 gives
  // "1h", leaving 1800, then "30m"; 86460 gives "1d1m".
  if (seconds == 0)
    return "0";
  std::string out;
  const struct {
    uint32_t size;
    const char* unit;
  } kUnits[] = {{86400, "d"}, {3600, "h"}, {60, "m"}, {1, "s"}};
  for (const auto& u : kUnits) {
    if (seconds >= u.size) {
      out += std::to_string(seconds / u.size) + u.unit;
      seconds %= u.size;
    }
  }
  return out;
}

}  // namespace

bool is_setting_name(std::string_view name) {
  return name == kZone || name == kOverlap || name == kTimeout || name == kRandomDelay ||
         name == kCatchUp;
}

bool parse_duration(std::string_view text, uint32_t* seconds) {
  uint64_t total = 0;
  std::size_t p = 0;
  bool any = false;
  // Each pass reads one number and its unit: "1h30m" is 1 x 3600 plus 30 x 60, 5400 s.
  while (p < text.size()) {
    const std::size_t from = p;
    while (p < text.size() && isdigit(static_cast<unsigned char>(text[p]))) ++p;
    uint32_t n = 0;
    // An empty run of digits, such as a leading letter or a blank, or more than nine digits
    // refuses the whole text.
    if (!whole_number(text.substr(from, p - from), &n))
      return false;
    const std::size_t unit_from = p;
    while (p < text.size() && isalpha(static_cast<unsigned char>(text[p]))) ++p;
    const std::string_view unit = text.substr(unit_from, p - unit_from);
    uint64_t size = 0;
    if (unit.empty()) {
      // A bare number is minutes, and only alone.
      if (any || p != text.size())
        return false;
      size = 60;
    } else if (same_nocase(unit, "s")) {
      size = 1;
    } else if (same_nocase(unit, "m") || same_nocase(unit, "min")) {
      size = 60;
    } else if (same_nocase(unit, "h")) {
      size = 3600;
    } else if (same_nocase(unit, "d")) {
      size = 86400;
    } else {
      return false;
    }
    // n is below 10^9 and size at most 86400, multiplied in 64 bits, so the product cannot
    // overflow before the bound check.
    total += n * size;
    // The total is checked after each part, so "8d" and "7d1s" are refused as longer than a week.
    if (total > kMaxTimeoutSec)
      return false;
    any = true;
  }
  // Empty text never enters the loop and is refused here.
  if (!any)
    return false;
  *seconds = static_cast<uint32_t>(total);
  return true;
}

std::string duration_text(uint32_t seconds) {
  if (seconds == 0)
    return "0 s";
  std::string out;
  const struct {
    uint32_t size;
    const char* one;
    const char* many;
  } kUnits[] = {{86400, "day", "days"}, {3600, "h", "h"}, {60, "min", "min"}, {1, "s", "s"}};
  for (const auto& u : kUnits) {
    // Only units the rest reaches are written, and only "day" has a plural: 93600 gives "1 day",
    // leaving 7200, then "2 h".
    if (seconds >= u.size) {
      const uint32_t n = seconds / u.size;
      if (!out.empty())
        out += ' ';
      out += std::to_string(n) + ' ' + (n == 1 ? u.one : u.many);
      seconds %= u.size;
    }
  }
  return out;
}

std::string apply_setting(std::string_view name, std::string_view value, EntrySettings* settings,
                          const std::function<const NamedZone*(std::string_view)>& zone_of) {
  const std::string shown(value);
  // An empty CRON_TZ returns to the daemon's local time. Otherwise only a known zone is stored,
  // and zone_name points into that zone's own name.
  if (name == kZone) {
    if (value.empty()) {
      settings->zone = nullptr;
      settings->zone_name = "";
      return "";
    }
    const NamedZone* zone = zone_of(value);
    if (zone == nullptr)
      return "Unknown time zone " + shown;
    settings->zone = zone;
    settings->zone_name = zone->name.c_str();
    return "";
  }
  if (name == kOverlap) {
    if (value.empty() || same_nocase(value, "allow")) {
      settings->overlap = Overlap::kAllow;
    } else if (same_nocase(value, "skip")) {
      settings->overlap = Overlap::kSkip;
    } else {
      return "TAVO2_OVERLAP takes allow or skip, not " + shown;
    }
    return "";
  }
  if (name == kTimeout) {
    uint32_t seconds = 0;
    // An empty value leaves seconds at 0, meaning no timeout.
    if (!value.empty() && !parse_duration(value, &seconds))
      return "TAVO2_TIMEOUT takes a duration such as 90s, 30m or 2h (at most 7d), not " + shown;
    settings->timeout_s = seconds;
    return "";
  }
  if (name == kRandomDelay) {
    uint32_t minutes = 0;
    // Whole minutes with no unit, from 0 to kMaxRandomDelayMin; an empty value gives 0, no delay.
    if (!value.empty() && (!whole_number(value, &minutes) || minutes > kMaxRandomDelayMin))
      return "RANDOM_DELAY takes whole minutes from 0 to 1440, not " + shown;
    settings->random_delay_min = minutes;
    return "";
  }
  if (name == kCatchUp) {
    if (value.empty() || same_nocase(value, "no")) {
      settings->catch_up = false;
    } else if (same_nocase(value, "yes")) {
      settings->catch_up = true;
    } else {
      return "TAVO2_CATCH_UP takes yes or no, not " + shown;
    }
    return "";
  }
  // Any name not matched exactly above is refused, and the message names it.
  return "Unknown setting " + std::string(name);
}

std::string settings_text(const EntrySettings& s) {
  std::string out;
  auto add = [&](std::string_view name, const std::string& value) {
    if (!out.empty())
      out += ' ';
    out.append(name).append("=").append(value);
  };
  // Settings appear in a fixed order and only when they differ from the default; a timeout of 5400
  // s is written TAVO2_TIMEOUT=1h30m.
  if (s.zone != nullptr)
    add(kZone, s.zone_name);
  if (s.overlap == Overlap::kSkip)
    add(kOverlap, "skip");
  if (s.timeout_s != 0)
    add(kTimeout, compact_duration(s.timeout_s));
  if (s.random_delay_min != 0)
    add(kRandomDelay, std::to_string(s.random_delay_min));
  if (s.catch_up)
    add(kCatchUp, "yes");
  return out;
}

}  // namespace tavo2
