// What a mail and a failure hook are told of a run: the settings, the kept
// output, the message's headers and body, the hook's environment.
#include "daemon/notify.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavo2 {
namespace {

NoticeSettings settings_of(const std::map<std::string, std::string>& env) {
  return notice_settings([&](const char* name) -> const char* {
    auto it = env.find(name);
    return it != env.end() ? it->second.c_str() : nullptr;
  });
}

platform::SessionEnd exited(int code, double seconds = 1.25) {
  platform::SessionEnd end;
  end.pid = 42;
  end.code = code;
  end.seconds = seconds;
  return end;
}

platform::SessionEnd killed() {
  platform::SessionEnd end = exited(9);
  end.signaled = true;
  end.signal_name = "KILL";
  return end;
}

RunFacts facts(const platform::SessionEnd& end, const std::string& output) {
  RunFacts f;
  f.command = "backup.sh /home";
  f.name = "backup.sh";
  f.entry = "0 3 * * * OS2 BG WIND backup.sh /home";
  f.line = 12;
  f.end = end;
  f.output = output;
  return f;
}

TEST(NoticeSettings, FromTheEnvironmentAndAnEntrysOwn) {
  const NoticeSettings none = settings_of({});
  EXPECT_FALSE(none.mails());
  EXPECT_FALSE(none.hooks());
  EXPECT_EQ(none.sendmail, kDefaultSendmail);

  const NoticeSettings daemon = settings_of({{"MAILTO", "ops@example.org"},
                                             {"SENDMAIL", "/opt/mail"},
                                             {"TAVO2_ON_FAILURE", "alert"},
                                             {"PATH", "/bin"},
                                             {"SECRET", "x"}});
  EXPECT_TRUE(daemon.mails());
  EXPECT_TRUE(daemon.hooks());
  EXPECT_EQ(daemon.sendmail, "/opt/mail");
  // Only the variables a job's command runs with are shown in the headers.
  EXPECT_EQ(daemon.env, std::vector<std::string>{"PATH=/bin"});

  // An entry's empty MAILTO silences the daemon's; an entry that sets nothing
  // keeps it.
  NoticeSettings entry;
  entry.mailto = "";
  EXPECT_FALSE(with_entry(daemon, &entry).mails());
  EXPECT_TRUE(with_entry(daemon, &entry).hooks());
  EXPECT_TRUE(with_entry(daemon, nullptr).mails());
  EXPECT_TRUE(with_entry(daemon, &none).mails());
  EXPECT_FALSE(settings_of({{"MAILTO", ""}}).mails());

  // An entry's environment lines: only whom its ends are told counts.
  const char* const env[] = {"PATH=/bin", "MAILTO=dev@example.org", "MAILFROM=cron@example.org",
                             nullptr};
  const std::optional<NoticeSettings> own = entry_notice_settings(env);
  ASSERT_TRUE(own.has_value());
  const NoticeSettings merged = with_entry(daemon, &*own);
  EXPECT_EQ(merged.mailto, "dev@example.org");
  EXPECT_EQ(merged.mailfrom, "cron@example.org");
  EXPECT_EQ(merged.on_failure, "alert");
  EXPECT_EQ(merged.sendmail, "/opt/mail");
  // A line in cron's form brings the variables its job gets: they take the
  // place of the daemon's in the mail's headers.
  NoticeSettings cron_job;
  cron_job.env = {"SHELL=/bin/sh", "PATH=/usr/bin:/bin"};
  EXPECT_EQ(with_entry(daemon, &cron_job).env,
            (std::vector<std::string>{"PATH=/usr/bin:/bin", "SHELL=/bin/sh"}));
  EXPECT_EQ(with_entry(daemon, &*own).env, daemon.env);
  const char* const unrelated[] = {"PATH=/bin", "MAILTOX=x", nullptr};
  EXPECT_FALSE(entry_notice_settings(unrelated).has_value());
  EXPECT_FALSE(entry_notice_settings(nullptr).has_value());

  // A job submitted with -m: every end is mailed, to MAILTO when it names
  // someone, else to the submitter, also where MAILTO is empty.
  NoticeSettings every;
  every.always = true;
  EXPECT_EQ(with_entry(daemon, &every, "me").mailto, "ops@example.org");
  for (const NoticeSettings& nobody : {none, settings_of({{"MAILTO", ""}})}) {
    const NoticeSettings to_me = with_entry(nobody, &every, "me");
    EXPECT_TRUE(to_me.always);
    EXPECT_EQ(to_me.mailto, "me");
  }
  EXPECT_TRUE(mail_wanted(with_entry(none, &every, "me"), facts(exited(0), "")));
  EXPECT_FALSE(mail_wanted(daemon, facts(exited(0), "")));
}

TEST(KeptOutput, BoundedAtWholeLinesWithTheNote) {
  struct Case {
    std::vector<std::string> pieces;
    std::size_t kept;
    std::string text;
  } cases[] = {
      {{}, 16, ""},
      {{"one\n", "two"}, 16, "one\ntwo\n"},
      {{"0123456789\n", "abcdefghij\n"}, 16, "0123456789\n... 11 bytes more output not kept\n"},
      // A first line longer than the bound is cut at the bound.
      {{"0123456789abcdefghij"}, 16, "0123456789abcdef\n... 4 bytes more output not kept\n"},
      {{"0123456789abcde\n"}, 16, "0123456789abcde\n"},
  };
  for (const Case& c : cases) {
    KeptOutput kept(c.kept);
    for (const std::string& p : c.pieces) kept.take(p);
    EXPECT_EQ(kept.text(), c.text) << testing::PrintToString(c.pieces);
  }
}

TEST(MailMessage, HeadersSubjectAndBody) {
  NoticeSettings s = settings_of({{"MAILTO", "ops@example.org"}, {"SHELL", "/bin/sh"}});
  struct Case {
    std::string mailfrom;
    platform::SessionEnd end;
    std::string output;
    std::vector<std::string> has;
  } cases[] = {
      {"",
       exited(0),
       "saved 3 files\n",
       {"From: daemonuser (Tavo2 Daemon)\n", "To: ops@example.org\n",
        "Subject: Tavo2 <daemonuser@box> backup.sh /home\n",
        "Content-Type: text/plain; charset=UTF-8\n", "X-Tavo2-Env: <SHELL=/bin/sh>\n",
        "X-Tavo2-Line: 12\n", "X-Tavo2-Status: exit status 0\n",
        "\n\nsaved 3 files\n\n-- \nLine 12: 0 3 * * * OS2 BG WIND backup.sh /home\n"
        "Ended with exit status 0 after 1.2 s\n"}},
      {"cron@example.org",
       exited(127),
       "",
       {"From: cron@example.org (Tavo2 Daemon)\n",
        "X-Tavo2-Status: exit status 127 (command not found)\n", "\n\n-- \nLine 12: "}},
      {"", killed(), "", {"X-Tavo2-Status: signal 9 (SIGKILL)\n", "Ended with signal 9 (SIGKILL)"}},
      // A job that could not start: its error in place of its end.
      {"",
       exited(0, 0),
       "could not start",
       {"X-Tavo2-Status: could not start: DosChdir failed: 2 (path: \\x)\n",
        "\n-- \nLine 12: 0 3 * * * OS2 BG WIND backup.sh /home\n"
        "Could not start: DosChdir failed: 2 (path: \\x)\n"}},
      // A stray byte is "?" in the UTF-8 body.
      {"", exited(1), "caf\xe9\n", {"\n\ncaf?\n\n-- \n"}},
  };
  for (const Case& c : cases) {
    s.mailfrom = c.mailfrom;
    RunFacts f = facts(c.end, c.output == "could not start" ? "" : c.output);
    if (c.output == "could not start")
      f.start_error = "DosChdir failed: 2 (path: \\x)";
    const std::string m = mail_message(s, f, "daemonuser", "box");
    for (const std::string& part : c.has) EXPECT_NE(m.find(part), std::string::npos) << part << m;
    // The headers end at the first empty line, before anything of the run's.
    EXPECT_LT(m.find("X-Tavo2-Status"), m.find("\n\n")) << m;
  }
}

TEST(MailMessage, NoValueAddsAHeader) {
  NoticeSettings s = settings_of({{"MAILTO", "a@b\nBcc: victim@example.org"}});
  RunFacts f = facts(exited(1), "");
  f.command = "job\r\nBcc: other@example.org";
  const std::string m = mail_message(s, f, "u", "h");
  const std::string headers = m.substr(0, m.find("\n\n") + 1);
  EXPECT_EQ(headers.find("\nBcc:"), std::string::npos) << headers;
  EXPECT_NE(headers.find("To: a@b Bcc: victim@example.org\n"), std::string::npos) << headers;
}

TEST(MailWanted, OutputOrFailureToSomeone) {
  const NoticeSettings to = settings_of({{"MAILTO", "ops"}});
  const NoticeSettings silent = settings_of({{"MAILTO", ""}});
  struct Case {
    const NoticeSettings* settings;
    platform::SessionEnd end;
    std::string output;
    bool mailed;
  } cases[] = {
      {&to, exited(0), "", false}, {&to, exited(0), "x\n", true},      {&to, exited(3), "", true},
      {&to, killed(), "", true},   {&silent, exited(3), "x\n", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mail_wanted(*c.settings, facts(c.end, c.output)), c.mailed)
        << c.end.code << " " << c.output;
  }
}

TEST(HookEnvironment, TheFactsOfTheRun) {
  RunFacts f = facts(exited(3, 61.04), "");
  f.id = "7f3a";
  EXPECT_EQ(hook_environment(f, "/tmp/x/output"),
            (std::vector<std::string>{
                "TAVO2_JOB_NAME=backup.sh", "TAVO2_JOB_LINE=12",
                "TAVO2_JOB_ENTRY=0 3 * * * OS2 BG WIND backup.sh /home",
                "TAVO2_JOB_COMMAND=backup.sh /home", "TAVO2_JOB_ID=7f3a", "TAVO2_JOB_EXIT=3",
                "TAVO2_JOB_SIGNAL=", "TAVO2_JOB_ERROR=", "TAVO2_JOB_DURATION=61.0",
                "TAVO2_JOB_OUTPUT_FILE=/tmp/x/output"}));
  struct Case {
    RunFacts facts;
    std::vector<std::string> has;
  } cases[] = {
      {facts(killed(), ""), {"TAVO2_JOB_EXIT=", "TAVO2_JOB_SIGNAL=KILL", "TAVO2_JOB_ERROR="}},
      {facts(exited(0, 0), ""),
       {"TAVO2_JOB_EXIT=", "TAVO2_JOB_SIGNAL=", "TAVO2_JOB_ERROR=DosStartSession failed: 2"}},
  };
  cases[1].facts.start_error = "DosStartSession failed: 2";
  for (const Case& c : cases) {
    const std::vector<std::string> env = hook_environment(c.facts, "");
    for (const std::string& var : c.has)
      EXPECT_NE(std::find(env.begin(), env.end(), var), env.end()) << var;
  }
}

// A run ended for its time limit failed, even when it exited with 0 after
// SIGTERM: the mail, the hook and their texts say that it timed out.
TEST(TimedOutRun, FailedAndSaidSo) {
  const NoticeSettings to = settings_of({{"MAILTO", "ops"}});
  const struct {
    platform::SessionEnd end;
    std::string status;
    std::string exit, signal;
  } cases[] = {
      {exited(0, 1800.3), "timed out after 30 min, exit status 0", "TAVO2_JOB_EXIT=0",
       "TAVO2_JOB_SIGNAL="},
      {killed(), "timed out after 30 min, signal 9 (SIGKILL)",
       "TAVO2_JOB_EXIT=", "TAVO2_JOB_SIGNAL=KILL"},
  };
  for (const auto& c : cases) {
    RunFacts f = facts(c.end, "");
    if (!c.end.signaled) {
      EXPECT_FALSE(run_failed(f));  // status 0 alone is no failure
    }
    f.timed_out_s = 1800;
    EXPECT_TRUE(run_failed(f));
    EXPECT_TRUE(mail_wanted(to, f));
    EXPECT_EQ(run_status(f), c.status);
    const std::string m = mail_message(to, f, "u", "h");
    EXPECT_NE(m.find("X-Tavo2-Status: " + c.status + "\n"), std::string::npos) << m;
    EXPECT_NE(m.find("\nEnded with " + c.status + " after "), std::string::npos) << m;
    const std::vector<std::string> env = hook_environment(f, "");
    for (const std::string& var :
         {std::string("TAVO2_JOB_ERROR=timed out after 30 min"), c.exit, c.signal}) {
      EXPECT_NE(std::find(env.begin(), env.end(), var), env.end()) << var;
    }
  }
}

}  // namespace
}  // namespace tavo2
