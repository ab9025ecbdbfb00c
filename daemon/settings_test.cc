/*
 * Tests how schedule settings are parsed, applied and carried by entries. Durations go through
 * parse_duration and duration_text. Each setting is given to apply_setting with a local zone
 * lookup, and the test checks the refusal text and the settings_text that results. A whole
 * schedule is then read with process_file, and the test compares the captured output, the problem
 * count, each periodic entry's settings, the shared settings objects and the zones with what the
 * settings lines above each entry should give.
 */
#include "daemon/settings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/log.h"
#include "daemon/reader.h"
#include "tests/test_util.h"

namespace tavo2 {
namespace {

TEST(Settings, Durations) {
  // A bare number counts as minutes ("45" gives 2700 s), and units combine, as in "1h30m" = 3600 +
  // 1800 = 5400; seven days is the upper bound, so "7d" passes and "8d" is refused.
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
    // The sentinel is compared only when parsing succeeds, so what a refused text leaves in it is
    // not checked.
    uint32_t s = 12345;
    EXPECT_EQ(parse_duration(c.text, &s), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(s, c.seconds) << c.text;
    }
  }
  // duration_text writes the units apart with spaces: 5400 s is 1 h plus 1800 s, shown "1 h 30
  // min"; 90000 s is 86400 + 3600, shown "1 day 1 h".
  EXPECT_EQ(duration_text(1800), "30 min");
  EXPECT_EQ(duration_text(5400), "1 h 30 min");
  EXPECT_EQ(duration_text(45), "45 s");
  EXPECT_EQ(duration_text(90000), "1 day 1 h");
}

TEST(Settings, ValuesTakenAndRefused) {
  // A fixed zone one hour east of UTC with id 1; zone_of resolves only this name, so any other
  // CRON_TZ value is an unknown zone.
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
  // Each case starts from fresh defaults, so the expected text shows only what that one value
  // changed: "Allow" equals the default and leaves the text empty, "YES" is stored as yes, and 90m
  // is shown as 1h30m.
  for (const auto& c : cases) {
    EntrySettings s;
    EXPECT_EQ(apply_setting(c.name, c.value, &s, zone_of), c.why) << c.name << "=" << c.value;
    EXPECT_EQ(settings_text(s), c.settings) << c.name << "=" << c.value;
  }
  // An empty value gives each back its default.
  EntrySettings s;
  // With all five set at once, settings_text lists them in a fixed order, separated by single
  // spaces.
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
  // Names are matched case-sensitively, and TZ is not one of them.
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
  // Standard output is captured because each refused setting is printed there with its line and
  // its line number in TAVO2.DAT.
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
  // The three refused lines are also kept as problems in the result.
  EXPECT_EQ(result.problems.size(), 3u);
  std::vector<std::string> seen;
  std::vector<const EntrySettings*> objects;
  // procHead holds the periodic entries in file order; setting lines make no entry, and FOO is an
  // environment line rather than a setting.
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
  // Two zones although New York is set twice, because the zone already loaded in this reading is
  // reused; it is the first one, with id 1.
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
