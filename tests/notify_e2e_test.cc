// The real daemon tells of its jobs' ends: mail through a fake sendmail that
// keeps what it gets, and a failure hook that keeps its environment and input.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_util.h"
#include "tests/test_util.h"

namespace tavo2_test {
namespace {

class NotifyE2E : public testing::Test {
 protected:
  NotifyE2E() {
    char* real = realpath(scratch_.path().c_str(), nullptr);
    dir_ = real;
    free(real);
    // The fake mailer keeps its arguments and its standard input in a file named
    // after the job its subject names ("mail.fail.sh.txt"), written whole.
    script("sendmail",
           "m=$(cat)\n"
           "job=$(printf '%s\\n' \"$m\" | sed -n 's|^Subject: .*/||p')\n"
           "f=" +
               dir_ +
               "/mail.$job\n"
               "{ echo \"ARGS: $*\"; printf '%s\\n' \"$m\"; } > $f.part\n"
               "mv $f.part $f.txt\n");
    // The hook keeps its facts and the output file's text, and fails.
    script("hook", "f=" + dir_ +
                       "/hook.$TAVO2_JOB_NAME\n"
                       "{ env | grep '^TAVO2_JOB_' | sort; echo OUTPUT:; "
                       "cat \"$TAVO2_JOB_OUTPUT_FILE\"; } > $f.part\n"
                       "mv $f.part $f.txt\n"
                       "exit 5\n");
    script("fail.sh", "echo boom\nexit 3\n");
    script("talk.sh", "echo hello\necho world\n");
    script("quiet.sh", "exit 0\n");
    script("killed.sh", "kill -KILL $$\n");
    script("next.sh", "echo next\n");
    script("cron.sh", "echo from cron\nexit 4\n");
    write_file(file("plain.exe"), "#!/bin/sh\n");  // not executable: it cannot start
  }

  std::string file(const std::string& name) const { return dir_ + "/" + name; }

  void script(const std::string& name, const std::string& body) const {
    write_file(file(name), "#!/bin/sh\n" + body);
    ASSERT_EQ(chmod(file(name).c_str(), 0700), 0) << name;
  }

  // A schedule of `jobs` at 10:08 and next.sh at 10:09.
  void schedule(const std::vector<std::string>& jobs) const {
    std::string text;
    for (const std::string& job : jobs) text += "8 10 * * * OS2 BG WIND " + file(job) + "\n";
    write_file(file("TAVO2.DAT"), text + "9 10 * * * OS2 BG WIND " + file("next.sh") + "\n");
  }

  RunOptions options(const std::map<std::string, std::string>& env) const {
    return {.dir = dir_, .start = "2026-03-13 10:07:50", .speed = 10, .env = env};
  }

  ScratchDir scratch_;
  std::string dir_;
};

TEST_F(NotifyE2E, OutputAndFailuresAreMailedAndHooked) {
  schedule({"fail.sh", "talk.sh", "quiet.sh", "killed.sh", "plain.exe"});
  Process daemon(kTavo2Binary, options({{"MAILTO", "ops@example.org"},
                                        {"MAILFROM", "tavo@example.org"},
                                        {"SENDMAIL", file("sendmail")},
                                        {"TAVO2_ON_FAILURE", file("hook")}}));
  // next.sh's mail comes a minute after the others were sent.
  ASSERT_TRUE(Process::wait_for_file(file("mail.next.sh.txt"), "next\n")) << daemon.output();
  for (const char* job : {"fail.sh", "killed.sh", "plain.exe"}) {
    ASSERT_TRUE(Process::wait_for_file(file("hook.") + job + ".txt", "OUTPUT:")) << job;
    ASSERT_TRUE(daemon.wait_for_output(std::string("ERROR: Failure hook of job ") + job))
        << daemon.output();
  }
  daemon.signal(SIGTERM);
  daemon.wait();
  const std::string out = daemon.output();

  const std::string fail = read_file(file("mail.fail.sh.txt"));
  for (const std::string& part : std::vector<std::string>{
           "ARGS: -i -t\n",
           "From: tavo@example.org (Tavo2 Daemon)\n",
           "To: ops@example.org\n",
           "Subject: Tavo2 <",
           "X-Tavo2-Line: 1\n",
           "X-Tavo2-Status: exit status 3\n",
           "\n\nboom\n\n-- \nLine 1: 8 10 * * * OS2 BG WIND " + file("fail.sh") +
               "\nEnded with exit status 3 after ",
       }) {
    EXPECT_NE(fail.find(part), std::string::npos) << part << "\n" << fail;
  }
  EXPECT_NE(
      read_file(file("mail.talk.sh.txt")).find("X-Tavo2-Status: exit status 0\n\nhello\nworld\n"),
      std::string::npos);
  EXPECT_NE(read_file(file("mail.killed.sh.txt")).find("X-Tavo2-Status: signal 9 (SIGKILL)\n"),
            std::string::npos);
  // A job that ended well and wrote nothing is not mailed.
  EXPECT_FALSE(file_exists(file("mail.quiet.sh.txt")));

  // The hook ran for the failed runs alone, with their facts and output.
  const std::string hook = read_file(file("hook.fail.sh.txt"));
  for (const char* part : {"TAVO2_JOB_EXIT=3\n", "TAVO2_JOB_LINE=1\n", "TAVO2_JOB_NAME=fail.sh\n",
                           "TAVO2_JOB_SIGNAL=\n", "TAVO2_JOB_DURATION=", "OUTPUT:\nboom\n"}) {
    EXPECT_NE(hook.find(part), std::string::npos) << part << "\n" << hook;
  }
  const std::string killed = read_file(file("hook.killed.sh.txt"));
  EXPECT_NE(killed.find("TAVO2_JOB_EXIT=\n"), std::string::npos) << killed;
  EXPECT_NE(killed.find("TAVO2_JOB_SIGNAL=KILL\n"), std::string::npos) << killed;
  // A job that could not start is told as well, with its error.
  EXPECT_NE(
      read_file(file("mail.plain.exe.txt"))
          .find(
              "X-Tavo2-Status: could not start: DosStartSession failed: 13 (Permission denied)\n"),
      std::string::npos);
  EXPECT_NE(
      read_file(file("hook.plain.exe.txt"))
          .find(
              "TAVO2_JOB_ERROR=DosStartSession failed: 13 (Permission denied)\nTAVO2_JOB_EXIT=\n"),
      std::string::npos)
      << read_file(file("hook.plain.exe.txt"));
  EXPECT_FALSE(file_exists(file("hook.talk.sh.txt")));
  EXPECT_FALSE(file_exists(file("hook.next.sh.txt")));
  // The hook's failure is logged; the output file went once the hook ended.
  EXPECT_NE(out.find("failed: exit status 5\n"), std::string::npos) << out;
  const std::size_t at = hook.find("TAVO2_JOB_OUTPUT_FILE=");
  ASSERT_NE(at, std::string::npos) << hook;
  const std::string output_file = hook.substr(at + 22, hook.find('\n', at) - at - 22);
  EXPECT_FALSE(output_file.empty());
  EXPECT_FALSE(file_exists(output_file)) << output_file;
}

TEST_F(NotifyE2E, EmptyMailtoMailsNothingAndAFailedMailIsAnError) {
  // With MAILTO empty the failing job's hook runs, and no mail is tried: the
  // mailer, which cannot start, would have left its ERROR before the hook began.
  schedule({"fail.sh"});
  {
    Process daemon(kTavo2Binary, options({{"MAILTO", ""},
                                          {"SENDMAIL", file("missing")},
                                          {"TAVO2_ON_FAILURE", file("hook")}}));
    ASSERT_TRUE(Process::wait_for_file(file("hook.fail.sh.txt"), "OUTPUT:"));
    daemon.signal(SIGTERM);
    daemon.wait();
    EXPECT_EQ(daemon.output().find("Mail of"), std::string::npos) << daemon.output();
  }
  // A mailer that cannot start, and one that fails: each is an ERROR, and the
  // next minute's job starts all the same.
  for (const std::string& mailer : std::vector<std::string>{file("missing"), file("refuse")}) {
    script("refuse", "cat >/dev/null\necho no relay\nexit 75\n");
    Process daemon(kTavo2Binary, options({{"MAILTO", "ops@example.org"}, {"SENDMAIL", mailer}}));
    ASSERT_TRUE(daemon.wait_for_output("next.sh[")) << daemon.output();
    ASSERT_TRUE(daemon.wait_for_output("ERROR: Mail of job next.sh")) << daemon.output();
    daemon.signal(SIGTERM);
    daemon.wait();
    const std::string out = daemon.output();
    const std::string error =
        mailer == file("missing")
            ? "to ops@example.org failed: " + mailer + " could not start: error 2\n"
            : "to ops@example.org failed: exit status 75\n";
    EXPECT_NE(out.find("ERROR: Mail of job fail.sh (pid "), std::string::npos) << out;
    EXPECT_NE(out.find(error), std::string::npos) << error << "\n" << out;
  }
}

TEST_F(NotifyE2E, EnvironmentLinesNameWhomAnEntrysEndsAreMailedAndAtDashMMailsEveryEnd) {
  // The lines below an environment line of MAILTO or MAILFROM, in either form,
  // are mailed as it says; MAILTO="" silences the daemon's own.
  write_file(file("TAVO2.DAT"), "MAILTO=ops@example.org\n8 10 * * * OS2 BG WIND " +
                                    file("fail.sh") + "\nMAILTO=\"\"\n8 10 * * * OS2 BG WIND " +
                                    file("talk.sh") +
                                    "\nMAILTO=dev@example.org\nMAILFROM=cron@example.org\n"
                                    "9 10 * * * OS2 BG WIND " +
                                    file("next.sh") + "\n9 10 * * * " + file("cron.sh") + "\n@\n");
  const std::string pipe = file("pipe");
  RunOptions run = options(
      {{"MAILTO", "daemon@example.org"}, {"SENDMAIL", file("sendmail")}, {"TAVO2_PIPE_DIR", pipe}});
  run.args = {"-l"};
  Process daemon(kTavo2Binary, run);
  ASSERT_TRUE(daemon.wait_for_output("\r")) << daemon.output();
  // With -m, a job that writes nothing and ends well is mailed all the same: a
  // command and a job from standard input. Their lines are those without -m.
  for (const bool from_input : {false, true}) {
    std::string out;
    RunOptions at = {.dir = dir_,
                     .args = {"-m", "10:09", "os2", "bg", "wind"},
                     .start = "2026-03-13 10:08:00",
                     .env = {{"TAVO2_PIPE_DIR", pipe}}};
    if (from_input) {
      at.input = "exit 0\n";
    } else {
      at.args.push_back(file("quiet.sh"));
    }
    ASSERT_EQ(exit_code(run_to_end(kAtBinary, at, &out, 20)), 0) << out;
    EXPECT_NE(out.find(from_input ? "submitting \"03.13.126 10:09 os2 bg wind \" with a script"
                                  : "submitting \"03.13.126 10:09 os2 bg wind " + file("quiet.sh") +
                                        " \"...complete!"),
              std::string::npos)
        << out;
  }
  ASSERT_TRUE(Process::wait_for_file(file("mail.quiet.sh.txt"), "Ended with exit status 0"))
      << daemon.output();
  ASSERT_TRUE(Process::wait_for_file(file("mail.next.sh.txt"), "next\n")) << daemon.output();
  ASSERT_TRUE(Process::wait_for_file(file("mail.cron.sh.txt"), "from cron\n")) << daemon.output();
  ASSERT_TRUE(Process::wait_for_file(file("mail.fail.sh.txt"), "boom\n")) << daemon.output();
  // The job from standard input runs its script, which names its mail.
  std::string script_mail;
  for (int i = 0; i < 2000 && script_mail.empty(); ++i) {
    DIR* d = opendir(dir_.c_str());
    for (dirent* e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.starts_with("mail.") && name.ends_with(".txt") &&
          name.find(".sh.") == std::string::npos)
        script_mail = name;
    }
    if (d != nullptr)
      closedir(d);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(script_mail.empty()) << daemon.output();
  // The started lines leave the schedule, and their marks with them.
  for (int i = 0; i < 2000 && read_file(file("TAVO2.DAT")).find("10:09") != std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  daemon.signal(SIGTERM);
  daemon.wait();

  const std::string fail = read_file(file("mail.fail.sh.txt"));
  EXPECT_NE(fail.find("To: ops@example.org\n"), std::string::npos) << fail;
  EXPECT_FALSE(file_exists(file("mail.talk.sh.txt")));
  const std::string next = read_file(file("mail.next.sh.txt"));
  EXPECT_NE(next.find("From: cron@example.org (Tavo2 Daemon)\nTo: dev@example.org\n"),
            std::string::npos)
      << next;
  // A line in cron's form: its mail shows the variables its job got, cron's, where
  // one of tavo2's form shows the daemon's.
  const std::string cron = read_file(file("mail.cron.sh.txt"));
  EXPECT_NE(cron.find("To: dev@example.org\n"), std::string::npos) << cron;
  EXPECT_NE(cron.find("X-Tavo2-Env: <SHELL=/bin/sh>\n"), std::string::npos) << cron;
  EXPECT_NE(cron.find("X-Tavo2-Env: <PATH=/usr/bin:/bin>\n"), std::string::npos) << cron;
  EXPECT_EQ(cron.find("<PATH="), cron.rfind("<PATH=")) << cron;
  EXPECT_NE(cron.find("X-Tavo2-Status: exit status 4\n\nfrom cron\n"), std::string::npos) << cron;
  if (const char* path = getenv("PATH"); path != nullptr) {
    EXPECT_NE(next.find(std::string("X-Tavo2-Env: <PATH=") + path + ">\n"), std::string::npos)
        << next;
  }
  // The one-shot jobs stand below the last MAILTO line.
  for (const std::string& name : {std::string("mail.quiet.sh.txt"), script_mail}) {
    const std::string mail = read_file(file(name));
    EXPECT_NE(mail.find("To: dev@example.org\n"), std::string::npos) << mail;
    EXPECT_NE(mail.find("X-Tavo2-Job-Id: "), std::string::npos) << mail;
    EXPECT_NE(mail.find("X-Tavo2-Status: exit status 0\n"), std::string::npos) << mail;
  }
  EXPECT_EQ(read_file(file("TAVO2.DAT")).find("10:09"), std::string::npos);
  DIR* jobs = opendir(file("TAVO2.JOBS").c_str());
  ASSERT_NE(jobs, nullptr);
  for (dirent* e = readdir(jobs); e != nullptr; e = readdir(jobs))
    EXPECT_FALSE(std::string(e->d_name).starts_with("mail.")) << e->d_name;
  closedir(jobs);
}

}  // namespace
}  // namespace tavo2_test
