#include "daemon/settings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calendar/calendar.h"
#include "daemon/log.h"
#include "daemon/match.h"
#include "daemon/reader.h"
#include "daemon/tickplan.h"
#include "platform/clock.h"
#include "tests/test_util.h"

namespace tavo2 {
namespace {

TEST(Settings, Durations) {
  const struct {
    const char* text;
    bool ok;
    uint32_t seconds;
  } cases[] = {
      {"30s", true, 30},     {"30m", true, 1800}, {"30min", true, 1800},     {"2h", true, 7200},
      {"1h30m", true, 5400}, {"1d", true, 86400}, {"7d", true, 604800},      {"45", true, 2700},
      {"2H", true, 7200},    {"0", true, 0},      {"8d", false, 0},          {"soon", false, 0},
      {"", false, 0},        {"-1m", false, 0},   {"1.5h", false, 0},        {"1h30", false, 0},
      {"30 m", false, 0},    {"m", false, 0},     {"9999999999s", false, 0},
  };
  for (const auto& c : cases) {
    uint32_t s = 12345;
    EXPECT_EQ(parse_duration(c.text, &s), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(s, c.seconds) << c.text;
    }
  }
  EXPECT_EQ(duration_text(1800), "30 min");
  EXPECT_EQ(duration_text(5400), "1 h 30 min");
  EXPECT_EQ(duration_text(45), "45 s");
  EXPECT_EQ(duration_text(90000), "1 day 1 h");
}

TEST(Settings, ValuesTakenAndRefused) {
  NamedZone berlin{"Europe/Berlin", ZoneRules::fixed(3600), 1};
  auto zone_of = [&](std::string_view name) -> const NamedZone* {
    return name == "Europe/Berlin" ? &berlin : nullptr;
  };
  const struct {
    const char* name;
    const char* value;
    const char* why;       // empty: taken
    const char* settings;  // settings_text() after it, from the defaults
  } cases[] = {
      {"CRON_TZ", "Europe/Berlin", "", "CRON_TZ=Europe/Berlin"},
      {"CRON_TZ", "Nowhere/Else", "Unknown time zone Nowhere/Else", ""},
      {"TAVO2_OVERLAP", "skip", "", "TAVO2_OVERLAP=skip"},
      {"TAVO2_OVERLAP", "Allow", "", ""},
      {"TAVO2_OVERLAP", "never", "TAVO2_OVERLAP takes allow or skip, not never", ""},
      {"TAVO2_TIMEOUT", "90m", "", "TAVO2_TIMEOUT=1h30m"},
      {"TAVO2_TIMEOUT", "soon",
       "TAVO2_TIMEOUT takes a duration such as 90s, 30m or 2h (at most 7d), not soon", ""},
      {"RANDOM_DELAY", "15", "", "RANDOM_DELAY=15"},
      {"RANDOM_DELAY", "-1", "RANDOM_DELAY takes whole minutes from 0 to 1440, not -1", ""},
      {"RANDOM_DELAY", "1441", "RANDOM_DELAY takes whole minutes from 0 to 1440, not 1441", ""},
      {"RANDOM_DELAY", "5m", "RANDOM_DELAY takes whole minutes from 0 to 1440, not 5m", ""},
      {"TAVO2_CATCH_UP", "YES", "", "TAVO2_CATCH_UP=yes"},
      {"TAVO2_CATCH_UP", "maybe", "TAVO2_CATCH_UP takes yes or no, not maybe", ""},
  };
  for (const auto& c : cases) {
    EntrySettings s;
    EXPECT_EQ(apply_setting(c.name, c.value, &s, zone_of), c.why) << c.name << "=" << c.value;
    EXPECT_EQ(settings_text(s), c.settings) << c.name << "=" << c.value;
  }
  // An empty value gives each back its default.
  EntrySettings s;
  for (const char* line : {"CRON_TZ=Europe/Berlin", "TAVO2_OVERLAP=skip", "TAVO2_TIMEOUT=1m",
                           "RANDOM_DELAY=3", "TAVO2_CATCH_UP=yes"}) {
    const std::string text = line;
    const std::size_t eq = text.find('=');
    ASSERT_TRUE(is_setting_name(text.substr(0, eq)));
    EXPECT_EQ(apply_setting(text.substr(0, eq), text.substr(eq + 1), &s, zone_of), "");
  }
  EXPECT_EQ(settings_text(s),
            "CRON_TZ=Europe/Berlin TAVO2_OVERLAP=skip TAVO2_TIMEOUT=1m RANDOM_DELAY=3 "
            "TAVO2_CATCH_UP=yes");
  for (const char* name :
       {"CRON_TZ", "TAVO2_OVERLAP", "TAVO2_TIMEOUT", "RANDOM_DELAY", "TAVO2_CATCH_UP"}) {
    EXPECT_EQ(apply_setting(name, "", &s, zone_of), "");
  }
  EXPECT_TRUE(s.is_default());
  EXPECT_FALSE(is_setting_name("cron_tz"));
  EXPECT_FALSE(is_setting_name("TZ"));
}

// Settings hold for every periodic line below them, in either form, until set
// again; an empty value restores the default; they never reach a job's
// environment; a bad value is refused with its line and changes nothing; the
// entries after the same settings share them.
TEST(Settings, ReadFromTheSchedule) {
  tavo2_test::ScratchDir dir;
  Log log(dir.path() + "/log");
  std::string out;
  ReadResult result;
  out = tavo2_test::capture_stdout([&] {
    result = process_file(
        "0 1 * * * OS2 BG WIND before\n"  // 1
        "CRON_TZ=America/New_York\n"      // 2
        "TAVO2_TIMEOUT = 30m\n"           // 3
        "FOO=bar\n"                       // 4
        "0 2 * * * OS2 BG WIND first\n"   // 5
        "0 3 * * * cron-form\n"           // 6
        "@daily shortcut\n"               // 7
        "CRON_TZ=Nowhere/Else\n"          // 8: refused: New York stays
        "TAVO2_TIMEOUT=soon\n"            // 9: refused
        "RANDOM_DELAY=-1\n"               // 10: refused
        "0 2 * * * OS2 BG WIND first\n"   // 11: same command as line 5
        "CRON_TZ=\n"                      // 12: back to local time
        "CRON_TZ = 'Europe/Berlin'\n"     // 13
        "TAVO2_CATCH_UP=yes\n"            // 14
        "0 4 * * * OS2 BG WIND first\n"   // 15
        "CRON_TZ=America/New_York\n"      // 16: the same zone once per reading
        "TAVO2_TIMEOUT=\n"                // 17
        "TAVO2_CATCH_UP=\n"               // 18
        "0 5 * * * OS2 BG WIND last\n"    // 19
        "@\n"
        "12.31.199 10:00 OS2 BG WIND at\n",
        &log);
  });
  EXPECT_EQ(out,
            "ERROR: Unknown time zone Nowhere/Else (CRON_TZ=Nowhere/Else) on line 8 of "
            "TAVO2.DAT\n"
            "ERROR: TAVO2_TIMEOUT takes a duration such as 90s, 30m or 2h (at most 7d), not soon "
            "(TAVO2_TIMEOUT=soon) on line 9 of TAVO2.DAT\n"
            "ERROR: RANDOM_DELAY takes whole minutes from 0 to 1440, not -1 (RANDOM_DELAY=-1) on "
            "line 10 of TAVO2.DAT\n");
  EXPECT_EQ(result.problems.size(), 3u);
  std::vector<std::string> seen;
  std::vector<const EntrySettings*> objects;
  for (const PROCESS* p = result.lists.procHead; p != nullptr; p = p->next) {
    seen.push_back(std::to_string(p->line) + " " + settings_text(settings_of(*p)));
    objects.push_back(p->texts->settings);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "1 ",
                      "5 CRON_TZ=America/New_York TAVO2_TIMEOUT=30m",
                      "6 CRON_TZ=America/New_York TAVO2_TIMEOUT=30m",
                      "7 CRON_TZ=America/New_York TAVO2_TIMEOUT=30m",
                      "11 CRON_TZ=America/New_York TAVO2_TIMEOUT=30m",
                      "15 CRON_TZ=Europe/Berlin TAVO2_TIMEOUT=30m TAVO2_CATCH_UP=yes",
                      "19 CRON_TZ=America/New_York",
                  }));
  EXPECT_EQ(objects[0], nullptr);
  EXPECT_EQ(objects[1], objects[4]);  // one object for the run of lines 5 to 11
  ASSERT_EQ(result.lists.zones.size(), 2u);
  EXPECT_EQ(settings_of(*result.lists.procHead->next).zone, result.lists.zones[0].get());
  EXPECT_EQ(settings_of(*result.lists.procHead->next).zone_id(), 1);
  EXPECT_EQ(result.lists.zones[1]->name, "Europe/Berlin");
  // The line in cron's form gets FOO and none of the settings.
  const PROCESS* cron = result.lists.procHead->next->next;
  ASSERT_NE(cron->texts->env, nullptr);
  EXPECT_STREQ(cron->texts->env[0], "FOO=bar");
  EXPECT_EQ(cron->texts->env[1], nullptr);
  // An AT entry has none.
  ASSERT_NE(result.lists.atHead, nullptr);
  EXPECT_TRUE(settings_of(*result.lists.atHead).is_default());
}

}  // namespace
}  // namespace tavo2

namespace tavo2 {
namespace {

ZoneRules berlin_rules() {
  std::string tzif;
  EXPECT_TRUE(platform::read_zone_file("Europe/Berlin", &tzif));
  return *ZoneRules::parse(tzif);
}

// The daemon's tick of a UTC minute as Berlin sees it, around both of its
// changes of the clock, after a clock set back, and after one set forward.
TEST(Settings, ZoneTicksAroundChangesOfTheClock) {
  const ZoneRules berlin = berlin_rules();
  auto tick_at = [](int64_t utc_minute) {
    Tick t;
    t.run_minute = utc_minute;
    t.local = local_date_time(utc_minute * 60, 0);
    return t;
  };
  auto minute = [](int y, int mo, int d, int h, int mi) {
    return tavo2_test::utc_seconds(y, mo, d, h, mi) / 60;
  };
  auto local_key = [](int y, int mo, int d, int h, int mi) {
    return minute_number({y, mo, d, h, mi});
  };
  const struct {
    const char* what;
    int64_t utc;
    int hour, minute;
    int64_t skipped_first, skipped_last;
    bool repeated;
  } cases[] = {
      {"before summer time", minute(2026, 3, 29, 0, 59), 1, 59, -1, -1, false},
      {"first minute of summer time", minute(2026, 3, 29, 1, 0), 3, 0, local_key(2026, 3, 29, 2, 0),
       local_key(2026, 3, 29, 2, 59), false},
      {"second minute of summer time", minute(2026, 3, 29, 1, 1), 3, 1, -1, -1, false},
      {"02:30 the first time", minute(2026, 10, 25, 0, 30), 2, 30, -1, -1, false},
      {"02:00 again", minute(2026, 10, 25, 1, 0), 2, 0, -1, -1, true},
      {"02:59 again", minute(2026, 10, 25, 1, 59), 2, 59, -1, -1, true},
      {"03:00 after it", minute(2026, 10, 25, 2, 0), 3, 0, -1, -1, false},
  };
  for (const auto& c : cases) {
    const Tick z = zone_tick(tick_at(c.utc), berlin);
    EXPECT_EQ(z.run_minute, c.utc) << c.what;
    EXPECT_EQ(z.local.hours, c.hour) << c.what;
    EXPECT_EQ(z.local.minutes, c.minute) << c.what;
    EXPECT_EQ(z.skipped_first, c.skipped_first) << c.what;
    EXPECT_EQ(z.skipped_last, c.skipped_last) << c.what;
    EXPECT_EQ(z.repeated, c.repeated) << c.what;
  }
  // A clock set back repeats time in every zone.
  Tick back = tick_at(minute(2026, 6, 1, 12, 0));
  back.repeated = back.set_back = true;
  EXPECT_TRUE(zone_tick(back, berlin).repeated);
  // The span a clock set forward skipped, in Berlin's time (summer: UTC + 2).
  Tick forward = tick_at(minute(2026, 6, 1, 12, 0));
  forward.stepped_utc_first = minute(2026, 6, 1, 11, 0);
  forward.stepped_first = local_key(2026, 6, 1, 11, 0);
  forward.stepped_last = local_key(2026, 6, 1, 11, 59);
  forward.stepped_fixed = true;
  const Tick z = zone_tick(forward, berlin);
  EXPECT_EQ(z.stepped_first, local_key(2026, 6, 1, 13, 0));
  EXPECT_EQ(z.stepped_last, local_key(2026, 6, 1, 13, 59));
  EXPECT_TRUE(z.stepped_fixed);
}

// Entries of two zones and of the daemon's own, found through the index in one
// pass, each by its zone's local time, in file order.
TEST(Settings, DueEntriesAreMatchedInTheirZones) {
  ReadResult read = process_file(
      "0 12 * * * OS2 BG WIND utc\n"
      "CRON_TZ=Europe/Berlin\n"
      "0 14 * * * OS2 BG WIND berlin\n"
      "0 12 * * * OS2 BG WIND notberlin\n"
      "* 14 * * * OS2 BG WIND berlinhour\n"
      "CRON_TZ=Asia/Tokyo\n"
      "0 21 * * * OS2 BG WIND tokyo\n"
      "CRON_TZ=\n"
      "0 12 * * * OS2 BG WIND utcagain\n",
      nullptr);
  ASSERT_EQ(read.lists.zones.size(), 2u);
  Tick tick;
  tick.run_minute = tavo2_test::utc_seconds(2026, 6, 1, 12, 0) / 60;
  tick.local = local_date_time(tick.run_minute * 60, 0);
  std::vector<Tick> zones;
  for (const auto& z : read.lists.zones) zones.push_back(zone_tick(tick, z->rules));
  std::vector<uint32_t> scratch;
  std::vector<std::string> due;
  for (const DueEntry& d : due_entries(read.lists, tick, &scratch, &zones))
    due.push_back(d.proc->exec());
  EXPECT_EQ(due, (std::vector<std::string>{"utc", "berlin", "berlinhour", "tokyo", "utcagain"}));
  // Without the zones' ticks every entry goes by the tick's own time.
  due.clear();
  for (const DueEntry& d : due_entries(read.lists, tick, &scratch)) due.push_back(d.proc->exec());
  EXPECT_EQ(due, (std::vector<std::string>{"utc", "notberlin", "utcagain"}));
}

}  // namespace
}  // namespace tavo2

namespace tavo2 {
namespace {

// The notice variables and the settings above an entry of tavo2's form both
// reach it, in either order, and a comment keeps them.
TEST(Settings, GoWithTheNoticeVariables) {
  ReadResult read = process_file(
      "MAILTO=ops@example.org\n"
      "CRON_TZ=Europe/Berlin\n"
      "0 2 * * * OS2 BG WIND first\n"
      "TAVO2_TIMEOUT=5m\n"
      "MAILTO=\n"
      "#$ the second\n"
      "0 3 * * * OS2 BG WIND first\n",
      nullptr);
  const PROCESS* a = read.lists.procHead;
  ASSERT_NE(a, nullptr);
  const PROCESS* b = a->next;
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(settings_text(settings_of(*a)), "CRON_TZ=Europe/Berlin");
  ASSERT_NE(a->texts->env, nullptr);
  EXPECT_STREQ(a->texts->env[0], "MAILTO=ops@example.org");
  EXPECT_EQ(settings_text(settings_of(*b)), "CRON_TZ=Europe/Berlin TAVO2_TIMEOUT=5m");
  ASSERT_NE(b->texts->env, nullptr);
  EXPECT_STREQ(b->texts->env[0], "MAILTO=");
  EXPECT_STREQ(b->comment(), "the second\n");
}

}  // namespace
}  // namespace tavo2
