// The daemon against another local user and a full disk: the real tavo2 as root,
// with names planted by user 65534 in a schedule directory that others may add to.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e_util.h"
#include "tests/test_util.h"

namespace tavo2_test {
namespace {

const char* const kCheckBinary = CHECK_BINARY;
constexpr char kStarted[] = "03.13.126 10:07 os2 bg wind /bin/true ";
constexpr char kPeriodic[] = "0 4 * * * OS2 BG WIND job\n";
constexpr char kAhead[] = "03.13.126 10:09 os2 bg wind /bin/true ";

#define REQUIRE_ROOT()                                           \
  if (geteuid() != 0) {                                          \
    GTEST_SKIP() << "needs root (and a second user, uid 65534)"; \
  }

// Runs `fn` in a child process as user and group 65534; true when it succeeded.
bool as_other_user(const std::function<bool()>& fn) {
  pid_t child = fork();
  if (child == 0) {
    bool ok =
        setgroups(0, nullptr) == 0 && setgid(kOtherUser) == 0 && setuid(kOtherUser) == 0 && fn();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Waits until `path` no longer holds `text`.
bool wait_until_gone(const std::string& path, const std::string& text, double seconds = 30) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (read_file(path).find(text) != std::string::npos) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A file only root may read and write, somewhere the other user cannot reach.
struct Victim {
  Victim() {
    write_file(path, "root's own\n");
    chmod(path.c_str(), 0600);
    before = status_of(path);
  }
  void expect_untouched(const std::string& what) const {
    EXPECT_EQ(read_file(path), "root's own\n") << what;
    const struct stat now = status_of(path);
    EXPECT_EQ(now.st_mode, before.st_mode) << what;
    EXPECT_EQ(now.st_uid, before.st_uid) << what;
    EXPECT_EQ(now.st_size, before.st_size) << what;
  }
  ScratchDir dir;
  std::string path = dir.file("victim");
  struct stat before;
};

TEST(Hardening, PlantedBackupAndLogLeaveVictimsAndScheduleAlone) {
  REQUIRE_ROOT();
  struct Plant {
    const char* what;
    std::function<bool(const std::string& backup, const std::string& victim)> make;
  } plants[] = {
      {"a backup file of the other user",
       [](auto& backup, auto&) {
         int fd = open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
         return fd >= 0 && fchmod(fd, 0666) == 0 && close(fd) == 0;
       }},
      {"a backup link to root's file",
       [](auto& backup, auto& victim) { return symlink(victim.c_str(), backup.c_str()) == 0; }},
  };
  for (const Plant& plant : plants) {
    ScratchDir dir;  // root's, and others may add names to it, as to /tmp
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    const std::string schedule = std::string(kPeriodic) + "@\n" + kStarted + "\n";
    write_file(dir.file("TAVO2.DAT"), schedule);
    ASSERT_EQ(chmod(dir.file("TAVO2.DAT").c_str(), 0640), 0);
    Victim backup_victim, log_victim;
    ASSERT_TRUE(as_other_user([&] {
      return plant.make(dir.file("TAVO2.BAK"), backup_victim.path) &&
             symlink(log_victim.path.c_str(), dir.file("TAVO2.LOG").c_str()) == 0;
    })) << plant.what;

    Process daemon(kTavo2Binary, {.dir = dir.path(),
                                  .args = {"-l"},
                                  .speed = 1,  // see APlantedOneShotRecord... below
                                  .env = {{"TAVO2_PIPE_DIR", dir.file("pipe")}}});
    ASSERT_TRUE(daemon.wait_for_output("Launching AT command /bin/true (job ")) << daemon.output();
    ASSERT_TRUE(wait_until_gone(dir.file("TAVO2.DAT"), kStarted)) << daemon.output();
    daemon.signal(SIGTERM);
    daemon.wait();

    EXPECT_EQ(read_file(dir.file("TAVO2.DAT")), std::string(kPeriodic) + "@\n") << plant.what;
    const struct stat st = status_of(dir.file("TAVO2.DAT"));
    EXPECT_TRUE(S_ISREG(st.st_mode)) << plant.what;
    EXPECT_EQ(st.st_uid, 0u) << plant.what;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << plant.what;
    // The planted name was not in the way, and is left as it was.
    EXPECT_EQ(status_of(dir.file("TAVO2.BAK")).st_uid, kOtherUser) << plant.what;
    backup_victim.expect_untouched(plant.what);
    log_victim.expect_untouched(plant.what);
    EXPECT_TRUE(S_ISLNK(status_of(dir.file("TAVO2.LOG")).st_mode));
    EXPECT_EQ(daemon.output().find("Cannot rewrite"), std::string::npos) << daemon.output();
  }
}

// Runs `script` with sh as user and group 65534 (no clock of its own), in `dir`.
std::unique_ptr<Process> other_user_shell(const std::string& dir, const std::string& script) {
  return std::make_unique<Process>("/usr/bin/setpriv",
                                   RunOptions{.dir = dir,
                                              .args = {"--reuid", "65534", "--regid", "65534",
                                                       "--clear-groups", "sh", "-c", script},
                                              .start = ""});
}

// A kernel setting under /proc/sys, set for one test and put back afterwards.
class KernelSetting {
 public:
  KernelSetting(const std::string& name, const std::string& value)
      : path_("/proc/sys/" + name), saved_(read_file(path_)) {
    int fd = open(path_.c_str(), O_WRONLY);
    set_ = fd >= 0 && write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    if (fd >= 0)
      close(fd);
  }
  ~KernelSetting() {
    if (set_)
      write_file(path_, saved_);
  }
  bool set() const { return set_; }

 private:
  std::string path_, saved_;
  bool set_ = false;
};

// A lock file that an earlier version left readable for others, in a directory
// others may read: another user holds a read lock on it, which used to make the
// daemon exit as if a second daemon served the schedule. The daemon now replaces
// it by an owner-only file, which still keeps a second daemon out.
TEST(Hardening, AnotherUserCannotKeepTheDaemonFromStarting) {
  REQUIRE_ROOT();
  for (mode_t dir_mode : {0755, 01777}) {
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), dir_mode), 0);
    write_file(dir.file("TAVO2.DAT"), kPeriodic);
    write_file(dir.file("TAVO2.LCK"), "1234\n");
    ASSERT_EQ(chmod(dir.file("TAVO2.LCK").c_str(), 0644), 0);
    std::unique_ptr<Process> reader = other_user_shell(
        dir.path(),
        "exec perl -MFcntl -e '$| = 1; open(my $f, \"<\", \"TAVO2.LCK\") or die; "
        "fcntl($f, F_SETLK, pack(\"s!s!x![q]qqi!x![q]\", F_RDLCK, SEEK_SET, 0, 0, 0)) or die $!; "
        "print \"locked\\n\"; sleep 600'");
    ASSERT_TRUE(reader->wait_for_output("locked\n")) << reader->output();

    Process daemon(kTavo2Binary,
                   {.dir = dir.path(), .env = {{"TAVO2_PIPE_DIR", dir.file("pipe")}}});
    ASSERT_TRUE(daemon.wait_for_output("10:07\r")) << daemon.output();
    EXPECT_EQ(daemon.output().find("FATAL"), std::string::npos) << daemon.output();
    const struct stat lock = status_of(dir.file("TAVO2.LCK"));
    EXPECT_EQ(lock.st_mode & 07777, 0600u);
    EXPECT_EQ(lock.st_uid, 0u);
    EXPECT_EQ(read_file(dir.file("TAVO2.LCK")), std::to_string(daemon.pid()) + "\n");
    // The other user can no longer open it; a second daemon is still kept out.
    std::unique_ptr<Process> opener =
        other_user_shell(dir.path(), "cat TAVO2.LCK && echo opened || echo refused");
    ASSERT_TRUE(opener->wait_for_output("refused\n")) << opener->output();
    std::string out;
    int status = run_to_end(
        kTavo2Binary, {.dir = dir.path(), .env = {{"TAVO2_PIPE_DIR", dir.file("pipe2")}}}, &out);
    EXPECT_EQ(exit_code(status), 1) << out;
    EXPECT_NE(out.find("FATAL: TAVO2.DAT is already served by another TAVO/2 (process id " +
                       std::to_string(daemon.pid()) + ")\n"),
              std::string::npos)
        << out;
  }
}

// Another user's file under the log's name is not written, whether or not the
// kernel keeps root from opening it for creation; the console says why once. A log
// the daemon creates is its own user's alone.
TEST(Hardening, ALogOfAnotherUserIsNotWrittenAndOneCreatedIsOwnerOnly) {
  REQUIRE_ROOT();
  for (const char* protected_regular : {"0", "1"}) {
    KernelSetting setting("fs/protected_regular", protected_regular);
    if (!setting.set())
      continue;      // the kernel's setting cannot be changed here: the other one shows it
    ScratchDir dir;  // root's, and others may add names to it, as to /tmp
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    write_file(dir.file("TAVO2.DAT"), std::string(kPeriodic) + "@\n" + kStarted + "\n");
    std::unique_ptr<Process> plant =
        other_user_shell(dir.path(), "umask 0 && : > TAVO2.LOG && echo planted");
    ASSERT_TRUE(plant->wait_for_output("planted\n")) << plant->output();

    Process daemon(
        kTavo2Binary,
        {.dir = dir.path(), .args = {"-l"}, .env = {{"TAVO2_PIPE_DIR", dir.file("pipe")}}});
    ASSERT_TRUE(daemon.wait_for_output("Launching AT command /bin/true (job ")) << daemon.output();
    ASSERT_TRUE(daemon.wait_for_output("10:09\r")) << daemon.output();
    daemon.signal(SIGTERM);
    daemon.wait();
    EXPECT_EQ(read_file(dir.file("TAVO2.LOG")), "") << protected_regular;
    EXPECT_EQ(count(daemon.output(), "WARNING: Cannot write the log " + dir.file("TAVO2.LOG") +
                                         ": it belongs to another user (owner uid 65534, mode "
                                         "0666); remove " +
                                         dir.file("TAVO2.LOG") +
                                         ", which belongs to uid 65534; its messages wait until "
                                         "it can be written\n"),
              1)
        << protected_regular << "\n"
        << daemon.output();
  }
  ScratchDir dir;
  write_file(dir.file("TAVO2.DAT"), kPeriodic);
  Process daemon(
      kTavo2Binary,
      {.dir = dir.path(), .args = {"-l"}, .env = {{"TAVO2_PIPE_DIR", dir.file("pipe")}}});
  ASSERT_TRUE(daemon.wait_for_output("10:07\r")) << daemon.output();
  EXPECT_EQ(status_of(dir.file("TAVO2.LOG")).st_mode & 07777, 0600u);
  EXPECT_NE(read_file(dir.file("TAVO2.LOG")).find("TAVO/2 STARTED"), std::string::npos);
}

// Another user who keeps planting the plain backup name in a sticky directory
// while the daemon removes started one-shot lines makes no clean-up fail: the
// new version is written under a name nobody can predict.
// After a crash in the minute of 10:07, with a second hard link to the record
// (another user's, where protected_hardlinks is off): the record is still the
// daemon's own and is read, so the two jobs it started do not start again, the
// third of the minute starts, and the job it owed starts late. It is then
// replaced by a file of one name.
TEST(Hardening, ACrashRecordWithASecondLinkIsStillRead) {
  REQUIRE_ROOT();
  ScratchDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
  const std::string one = "03.13.126 10:07 os2 bg wind /bin/true ";
  const std::string two = "03.13.126 10:07 os2 bg wind /bin/false ";
  const std::string three = "03.13.126 10:07 os2 bg wind /bin/echo ";
  const std::string owed = "03.13.126 10:05 os2 bg wind /bin/sleep 0 ";
  write_file(dir.file("TAVO2.DAT"),
             std::string(kPeriodic) + "@\n" + owed + "\n" + one + "\n" + two + "\n" + three + "\n");
  write_file(dir.file("TAVO2.STA"), "handled 03.13.126 10:07\nstarted " + one + "\nstarted " + two +
                                        "\nowed " + owed + "\n");
  ASSERT_EQ(chmod(dir.file("TAVO2.STA").c_str(), 0600), 0);
  ASSERT_EQ(link(dir.file("TAVO2.STA").c_str(), dir.file("theirs").c_str()), 0);
  ASSERT_EQ(lchown(dir.file("theirs").c_str(), 0, 0), 0);
  // The clock at its own pace: the first tick matches 10:07 however long a
  // loaded machine takes to start the daemon.
  Process daemon(kTavo2Binary,
                 {.dir = dir.path(), .speed = 1, .env = {{"TAVO2_PIPE_DIR", dir.file("pipe")}}});
  ASSERT_TRUE(daemon.wait_for_output("Launching AT command /bin/echo ")) << daemon.output();
  ASSERT_TRUE(daemon.wait_for_output("Launching AT command /bin/sleep ")) << daemon.output();
  daemon.signal(SIGTERM);
  daemon.wait();
  const std::string out = daemon.output();
  EXPECT_EQ(count(out, "Launching AT command /bin/true "), 0) << out;
  EXPECT_EQ(count(out, "Launching AT command /bin/false "), 0) << out;
  EXPECT_EQ(count(out, "Launching AT command /bin/echo "), 1) << out;
  EXPECT_EQ(count(out, "Launching AT command /bin/sleep "), 1) << out;
  EXPECT_EQ(count(out, "WARNING: TAVO2.STA (" + dir.file("TAVO2.STA") +
                           ") has 2 hard links; it is read, and replaced by a file of its own\n"),
            1)
      << out;
  const struct stat st = status_of(dir.file("TAVO2.STA"));
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A record that is refused (a link to root's file, another user's record, a
// FIFO, a directory) is not taken as no record: what it said is unknown, so the
// one-shot job due at the start does not start, with an ERROR that names it,
// and later ones start. Nothing is written through the planted name, and the
// daemon's own record takes its place where it can.
TEST(Hardening, ARefusedRecordStartsNoJobWhoseStateIsUnknown) {
  REQUIRE_ROOT();
  struct Plant {
    const char* what;
    std::function<bool(const std::string& record, const std::string& victim)> make;
    std::string why;  // after "is not used: "
    bool replaced;    // the daemon's record stands there afterwards
  } plants[] = {
      {"a link to root's file",
       [](auto& record, auto& victim) { return symlink(victim.c_str(), record.c_str()) == 0; },
       "it is a symbolic link; remove <sta>, which belongs to uid 65534", true},
      {"a record of the other user's that skips a job",
       [](auto& record, auto&) {
         write_file(record, std::string("handled 03.13.126 10:06\nremoved ") + kStarted + "\n");
         return chmod(record.c_str(), 0644) == 0;
       },
       "it belongs to another user (owner uid 65534, mode 0644); remove <sta>, which belongs to "
       "uid 65534",
       true},
      {"a FIFO", [](auto& record, auto&) { return mkfifo(record.c_str(), 0666) == 0; },
       "it is a FIFO; remove <sta>, which belongs to uid 65534", true},
      {"a directory", [](auto& record, auto&) { return mkdir(record.c_str(), 0777) == 0; },
       "it is a directory; remove <sta>, which belongs to uid 65534", false},
  };
  const std::string later = "03.13.126 10:09 os2 bg wind /bin/echo ";
  for (const Plant& plant : plants) {
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    write_file(dir.file("TAVO2.DAT"),
               std::string(kPeriodic) + "@\n" + kStarted + "\n" + later + "\n");
    Victim victim;
    ASSERT_TRUE(as_other_user([&] { return plant.make(dir.file("TAVO2.STA"), victim.path); }))
        << plant.what;
    // At 60 times the pace: the entry of 10:07 is named and never starts whenever
    // the first reading comes; the later one has two minutes' margin.
    Process daemon(kTavo2Binary,
                   {.dir = dir.path(), .env = {{"TAVO2_PIPE_DIR", dir.file("pipe")}}});
    ASSERT_TRUE(daemon.wait_for_output("Launching AT command /bin/echo (job ")) << daemon.output();
    daemon.signal(SIGTERM);
    daemon.wait();
    const std::string out = daemon.output();
    std::string why = plant.why;
    why.replace(why.find("<sta>"), 5, dir.file("TAVO2.STA"));
    EXPECT_EQ(count(out, "ERROR: TAVO2.STA (" + dir.file("TAVO2.STA") + ") is not used: " + why +
                             "; the one-shot jobs due up to this start do not start"),
              1)
        << plant.what << "\n"
        << out;
    EXPECT_EQ(count(out, "ERROR: AT command /bin/true (job "), 1) << plant.what << "\n" << out;
    EXPECT_EQ(count(out, "Launching AT command /bin/true "), 0) << plant.what << "\n" << out;
    victim.expect_untouched(plant.what);
    const struct stat st = status_of(dir.file("TAVO2.STA"));
    EXPECT_EQ(S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0600, plant.replaced)
        << plant.what;
    if (!plant.replaced) {
      EXPECT_EQ(count(out, "ERROR: Cannot write TAVO2.STA"), 1) << plant.what << "\n" << out;
    }
  }
}

// What another user can plant under a name in a sticky start directory.
struct Plant {
  const char* what;
  // Makes the name `path` (as root where the other user cannot: a hard link to
  // root's `victim` is possible for them only with protected_hardlinks off).
  std::function<bool(const std::string& path, const std::string& victim)> make;
};
const Plant kPlants[] = {
    {"a regular file of the other user",
     [](auto& path, auto&) {
       return as_other_user([&] {
         write_file(path, "theirs\n");
         return chmod(path.c_str(), 0666) == 0;
       });
     }},
    {"a symbolic link to root's file",
     [](auto& path, auto& victim) {
       return as_other_user([&] { return symlink(victim.c_str(), path.c_str()) == 0; });
     }},
    {"a hard link to root's file",
     [](auto& path, auto& victim) { return link(victim.c_str(), path.c_str()) == 0; }},
    {"a FIFO",
     [](auto& path, auto&) {
       return as_other_user([&] { return mkfifo(path.c_str(), 0666) == 0; });
     }},
    {"a directory",
     [](auto& path, auto&) {
       return as_other_user([&] { return mkdir(path.c_str(), 0777) == 0; });
     }},
};

// A name planted for the older run records, in a start directory others may add
// names to, is not read and hides none of the daemon's own newer records from
// --status, --why and --report.
TEST(Hardening, APlantedOlderRunRecordHidesNoneOfTheDaemonsOwn) {
  REQUIRE_ROOT();
  const std::string entry = "0 4 * * * OS2 BG WIND /bin/true";
  const std::string own =
      "{\"event\":\"start\",\"line\":1,\"entry\":\"" + entry +
      "\",\"kind\":\"periodic\",\"id\":\"\",\"due\":\"2026-03-13T04:00:00+00:00\","
      "\"time\":\"2026-03-13T04:00:00.500+00:00\",\"late_s\":0.5,\"pid\":4242}\n"
      "{\"event\":\"end\",\"line\":1,\"entry\":\"" +
      entry +
      "\",\"kind\":\"periodic\",\"id\":\"\",\"due\":\"2026-03-13T04:00:00+00:00\","
      "\"time\":\"2026-03-13T04:00:02.500+00:00\",\"late_s\":0.5,\"pid\":4242,\"exit\":7,"
      "\"signal\":null,\"duration_s\":2.0,\"output_bytes\":0}\n";
  for (const Plant& plant : kPlants) {
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    write_file(dir.file("TAVO2.DAT"), entry + "\n");
    write_file(dir.file("TAVO2.RUNS"), own);
    ASSERT_EQ(chmod(dir.file("TAVO2.RUNS").c_str(), 0600), 0);
    Victim victim;
    ASSERT_TRUE(plant.make(dir.file("TAVO2.RUNS.1"), victim.path)) << plant.what;
    const std::string warning =
        "WARNING: The older run records are not read: " + dir.file("TAVO2.RUNS.1") + ": ";
    std::string out;
    run_to_end(kCheckBinary, {.dir = dir.path(), .args = {"--status"}}, &out);
    EXPECT_NE(out.find(warning), std::string::npos) << plant.what << "\n" << out;
    EXPECT_NE(out.find("Fri 2026-03-13 04:00:00  exit 7 after 2.0 s"), std::string::npos)
        << plant.what << "\n"
        << out;
    EXPECT_EQ(out.find("no run records"), std::string::npos) << plant.what << "\n" << out;
    run_to_end(kCheckBinary,
               {.dir = dir.path(), .args = {"--why", "1", "--at", "2026-03-13 04:00"}}, &out);
    EXPECT_NE(out.find(warning), std::string::npos) << plant.what << "\n" << out;
    EXPECT_NE(out.find("Line 1 started on Fri 2026-03-13 04:00:00: exit 7 after 2.0 s."),
              std::string::npos)
        << plant.what << "\n"
        << out;
    victim.expect_untouched(plant.what);
  }
}

// Every file the daemon keeps beside its schedule, with each kind of name
// planted under it, through a start, a minute with a one-shot start, its
// rewrite and the metrics: nothing is written through the name, the job starts
// once, and the name is either refused with a message that names the file or
// replaced by the daemon's own file.
TEST(Hardening, PlantedNamesAreNeverWrittenThroughNorTaken) {
  REQUIRE_ROOT();
  struct Name {
    const char* name;
    bool replaced;        // the daemon puts its own file there (else: refused)
    unsigned mode;        // of the daemon's file, when replaced
    const char* message;  // of a refusal, before the file's path; "" when silent
  } names[] = {
      {"TAVO2.LOG", false, 0, "WARNING: Cannot write the log "},
      {"TAVO2.RUNS", false, 0, "WARNING: Cannot write the run records "},
      {"tavo2.prom", true, 0640, "ERROR: Cannot write the metrics file "},
      {"TAVO2.LCK", true, 0600, ""},
      {"TAVO2.WLK", false, 0, "WARNING: The writers' lock "},  // it stops no writer
      {"TAVO2.BAK", false, 0, ""},  // never used: the new version has a fresh name
  };
  for (const Name& n : names) {
    for (const Plant& plant : kPlants) {
      const std::string what = std::string(n.name) + ", " + plant.what;
      ScratchDir dir;
      ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
      // Two minutes ahead (at 60 times the pace): not passed before the first
      // reading of a daemon that a loaded machine starts late.
      write_file(dir.file("TAVO2.DAT"), std::string(kPeriodic) + "@\n" + kAhead + "\n");
      Victim victim;
      const std::string path = dir.file(n.name);
      ASSERT_TRUE(plant.make(path, victim.path)) << what;
      struct stat planted = status_of(path);
      Process daemon(kTavo2Binary, {.dir = dir.path(),
                                    .args = {"-l"},
                                    .env = {{"TAVO2_PIPE_DIR", dir.file("pipe")},
                                            {"TAVO2_METRICS_FILE", "tavo2.prom"}}});
      ASSERT_TRUE(daemon.wait_for_output("Launching AT command /bin/true (job ")) << what;
      ASSERT_TRUE(wait_until_gone(dir.file("TAVO2.DAT"), kAhead)) << what << daemon.output();
      ASSERT_TRUE(daemon.wait_for_output("10:10\r")) << what << daemon.output();
      daemon.signal(SIGTERM);
      daemon.wait();
      const std::string out = daemon.output();
      victim.expect_untouched(what);
      EXPECT_EQ(count(out, "Launching AT command /bin/true (job "), 1) << what << "\n" << out;
      EXPECT_EQ(read_file(dir.file("TAVO2.DAT")), std::string(kPeriodic) + "@\n") << what;
      EXPECT_EQ(out.find("FATAL"), std::string::npos) << what << "\n" << out;
      const struct stat now = status_of(path);
      const bool own = S_ISREG(now.st_mode) && now.st_uid == 0 && now.st_nlink == 1;
      if (n.replaced && !(S_ISDIR(planted.st_mode) && n.mode == 0640)) {
        EXPECT_TRUE(own) << what;
        EXPECT_EQ(now.st_mode & 07777, n.mode) << what;
      } else {
        // Refused, or never used: what was planted stays as it was.
        EXPECT_EQ(now.st_ino, planted.st_ino) << what;
        EXPECT_EQ(now.st_mode, planted.st_mode) << what;
        if (n.message[0] != '\0') {
          EXPECT_GE(count(out, n.message + path + ": "), 1) << what << "\n" << out;
        }
      }
    }
  }
}

// Two daemons on one schedule with a FIFO planted as its lock: the first
// replaces it, the second is kept out, and each periodic job starts once a
// minute.
TEST(Hardening, APlantedFifoLockKeepsNoSecondDaemonOut) {
  REQUIRE_ROOT();
  ScratchDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
  write_file(dir.file("TAVO2.DAT"), "* * * * * OS2 BG WIND /bin/true\n");
  ASSERT_TRUE(as_other_user([&] { return mkfifo(dir.file("TAVO2.LCK").c_str(), 0666) == 0; }));
  Process first(kTavo2Binary, {.dir = dir.path(), .env = {{"TAVO2_PIPE_DIR", dir.file("pipe")}}});
  ASSERT_TRUE(first.wait_for_output("10:07\r")) << first.output();
  std::string out;
  const int status = run_to_end(
      kTavo2Binary, {.dir = dir.path(), .env = {{"TAVO2_PIPE_DIR", dir.file("pipe2")}}}, &out);
  EXPECT_EQ(exit_code(status), 1) << out;
  EXPECT_EQ(count(out, "FATAL: TAVO2.DAT is already served by another TAVO/2 (process id " +
                           std::to_string(first.pid()) + ")\n"),
            1)
      << out;
  EXPECT_EQ(out.find("Launching"), std::string::npos) << out;
  const struct stat lock = status_of(dir.file("TAVO2.LCK"));
  EXPECT_TRUE(S_ISREG(lock.st_mode));
  EXPECT_EQ(lock.st_mode & 07777, 0600u);
  first.signal(SIGTERM);
  first.wait();
}

// tavo2-check against the names another user planted: --edit's lock, the run
// records of --status, --export's directory. Nothing is written through them,
// and each refusal tells root what to remove.
TEST(Hardening, TheToolsRefusePlantedNamesAndSayWhatToDo) {
  REQUIRE_ROOT();
  auto run_check = [](const std::string& dir, const std::vector<std::string>& args,
                      std::string* out) {
    return exit_code(run_to_end(
        kCheckBinary, {.dir = dir, .args = args, .speed = 1, .env = {{"EDITOR", "true"}}}, out));
  };
  for (const Plant& plant : kPlants) {
    // A hard link to root's file is root's file under a second name (the other
    // user can make it where protected_hardlinks is off; root makes the same
    // here): refused for its links, and named as root's.
    const bool hard_link = std::string(plant.what).find("hard link") != std::string::npos;
    const std::string owner = hard_link ? "0" : "65534";
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    const std::string schedule = std::string(kPeriodic) + "@\n" + kStarted + "\n";
    write_file(dir.file("TAVO2.DAT"), schedule);
    Victim victim;
    for (const char* name : {"TAVO2.WLK", "TAVO2.RUNS"})
      ASSERT_TRUE(plant.make(dir.file(name), victim.path)) << plant.what;
    const std::string remove_wlk =
        "remove " + dir.file("TAVO2.WLK") + ", which belongs to uid " + owner + "\n";
    const std::string remove_runs =
        "remove " + dir.file("TAVO2.RUNS") + ", which belongs to uid " + owner;
    std::string out;
    EXPECT_EQ(run_check(dir.path(), {"--edit"}, &out), 1) << plant.what << "\n" << out;
    EXPECT_EQ(out.rfind("tavo2-check: cannot lock " + dir.file("TAVO2.WLK") + ": ", 0), 0u)
        << plant.what << "\n"
        << out;
    EXPECT_NE(out.find(remove_wlk), std::string::npos) << plant.what << "\n" << out;
    if (hard_link) {
      EXPECT_NE(out.find("it has 3 hard links"), std::string::npos) << out;
    }
    run_check(dir.path(), {"--status"}, &out);
    EXPECT_NE(out.find("tavo2-check: no run records: " + dir.file("TAVO2.RUNS") + ": "),
              std::string::npos)
        << plant.what << "\n"
        << out;
    EXPECT_NE(out.find(remove_runs), std::string::npos) << plant.what << "\n" << out;
    EXPECT_EQ(read_file(dir.file("TAVO2.DAT")), schedule) << plant.what;
    victim.expect_untouched(plant.what);
  }
  // --export into a directory name the other user planted: a link is not
  // followed; their own directory is used with a warning (they can change the
  // units before root installs them).
  ScratchDir dir, target;
  ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
  write_file(dir.file("TAVO2.DAT"), "0 4 * * * OS2 BG WIND /bin/true\n");
  ASSERT_TRUE(as_other_user([&] {
    return symlink(target.path().c_str(), dir.file("linked").c_str()) == 0 &&
           mkdir(dir.file("theirs").c_str(), 0755) == 0;
  }));
  std::string out;
  EXPECT_NE(run_check(dir.path(), {"--export", "systemd", dir.file("linked")}, &out), 0) << out;
  EXPECT_NE(out.find("tavo2-check: cannot use the directory " + dir.file("linked") +
                     ": it is a symbolic link; remove " + dir.file("linked") +
                     ", which belongs to uid 65534\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(std::filesystem::is_empty(target.path()));
  run_check(dir.path(), {"--export", "systemd", dir.file("theirs")}, &out);
  EXPECT_NE(out.find("WARNING: " + dir.file("theirs") +
                     " belongs to another user (uid 65534), who can change the files before "
                     "they are installed\n"),
            std::string::npos)
      << out;
}

TEST(Hardening, RacingTheBackupNameMakesNoCleanUpFail) {
  REQUIRE_ROOT();
  ScratchDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
  std::string at_lines;
  for (int m = 8; m <= 17; ++m) {
    char line[64];
    snprintf(line, sizeof line, "03.13.126 10:%02d os2 bg wind /bin/true \n", m);
    at_lines += line;
  }
  write_file(dir.file("TAVO2.DAT"), std::string(kPeriodic) + "@\n" + at_lines);
  // Four processes put the plain name back the moment it is gone.
  std::unique_ptr<Process> racer =
      other_user_shell(dir.path(),
                       "exec perl -e '$| = 1; fork; fork; print \"racing\\n\"; "
                       "while (1) { symlink(\"/etc/passwd\", \"TAVO2.BAK\") }'");
  struct EndRacers {
    pid_t group;
    ~EndRacers() { kill(-group, SIGKILL); }
  } end_racers{racer->pid()};
  for (int i = 0; i < 1000 && count(racer->output(), "racing\n") < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(count(racer->output(), "racing\n"), 4);
  Process daemon(kTavo2Binary,
                 {.dir = dir.path(), .speed = 120, .env = {{"TAVO2_PIPE_DIR", dir.file("pipe")}}});
  ASSERT_TRUE(wait_until_gone(dir.file("TAVO2.DAT"), "10:17")) << daemon.output();
  daemon.signal(SIGTERM);
  daemon.wait();
  racer.reset();
  EXPECT_EQ(count(daemon.output(), "Launching AT command /bin/true (job "), 10) << daemon.output();
  EXPECT_EQ(daemon.output().find("Cannot rewrite"), std::string::npos) << daemon.output();
  EXPECT_EQ(read_file(dir.file("TAVO2.DAT")), std::string(kPeriodic) + "@\n");
  EXPECT_EQ(status_of(dir.file("TAVO2.DAT")).st_uid, 0u);
}

TEST(Hardening, PlacesOtherUsersCanChangeAreRefused) {
  struct Case {
    const char* what;
    mode_t dir_mode;
    mode_t file_mode;
    bool foreign_file;    // the schedule belongs to the other user (needs root)
    std::string message;  // after "FATAL: "; "<dir>" stands for the directory
  } cases[] = {
      {"a world-writable directory", 0777, 0644, false,
       "Other users may write to the directory <dir> (owner uid <uid>, mode 0777); "
       "TAVO2.DAT is not read from it\n"},
      {"a group-writable directory", 0775, 0644, false,
       "Other users may write to the directory <dir> (owner uid <uid>, mode 0775); "
       "TAVO2.DAT is not read from it\n"},
      {"a schedule others may write", 0755, 0666, false,
       "<dir>/TAVO2.DAT: other users may write to it (owner uid <uid>, mode 0666); it is not "
       "read\n"},
      {"another user's schedule in a sticky directory", 01777, 0644, true,
       "<dir>/TAVO2.DAT: it belongs to another user (owner uid 65534, mode 0644); remove "
       "<dir>/TAVO2.DAT, which belongs to uid 65534; it is not read\n"},
  };
  for (const Case& c : cases) {
    if (c.foreign_file && geteuid() != 0)
      continue;
    ScratchDir dir;
    write_file(dir.file("TAVO2.DAT"), std::string(kPeriodic) + "@\n" + kStarted + "\n");
    ASSERT_EQ(chmod(dir.file("TAVO2.DAT").c_str(), c.file_mode), 0);
    if (c.foreign_file) {
      ASSERT_EQ(chown(dir.file("TAVO2.DAT").c_str(), kOtherUser, kOtherUser), 0);
    }
    ASSERT_EQ(chmod(dir.path().c_str(), c.dir_mode), 0);
    std::string out;
    int status = run_to_end(kTavo2Binary, {.dir = dir.path(), .args = {"-l"}}, &out);
    EXPECT_EQ(exit_code(status), 1) << c.what << "\n" << out;
    std::string expected = "FATAL: " + c.message;
    for (std::size_t at; (at = expected.find("<dir>")) != std::string::npos;)
      expected.replace(at, 5, dir.path());
    for (std::size_t at; (at = expected.find("<uid>")) != std::string::npos;)
      expected.replace(at, 5, std::to_string(geteuid()));
    EXPECT_EQ(count(out, expected), 1) << c.what << "\n" << out;
    EXPECT_EQ(out.find("Launching"), std::string::npos) << c.what;
    EXPECT_EQ(out.find("Cannot rewrite"), std::string::npos) << c.what;
  }
}

TEST(Hardening, ASymlinkedScheduleStaysALink) {
  ScratchDir dir, elsewhere;
  const std::string target = elsewhere.file("schedule.dat");
  write_file(target, std::string(kPeriodic) + "@\n" + kStarted + "\n");
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  ASSERT_EQ(symlink(target.c_str(), dir.file("TAVO2.DAT").c_str()), 0);
  Process daemon(kTavo2Binary, {.dir = dir.path(), .env = {{"TAVO2_PIPE_DIR", dir.file("pipe")}}});
  ASSERT_TRUE(daemon.wait_for_output("Launching AT command /bin/true (job ")) << daemon.output();
  ASSERT_TRUE(wait_until_gone(target, kStarted)) << daemon.output();
  daemon.signal(SIGTERM);
  daemon.wait();
  EXPECT_TRUE(S_ISLNK(status_of(dir.file("TAVO2.DAT")).st_mode));
  EXPECT_EQ(read_file(target), std::string(kPeriodic) + "@\n");
  EXPECT_EQ(status_of(target).st_mode & 07777, 0600u);
  EXPECT_FALSE(file_exists(elsewhere.file("TAVO2.BAK")));
  EXPECT_FALSE(file_exists(dir.file("TAVO2.BAK")));
}

TEST(Hardening, AShutdownWithoutAtStartsLeavesTheFileAlone) {
  ScratchDir dir;
  // An empty line in the AT section would go at a rewrite: there is none.
  const std::string schedule = std::string(kPeriodic) + "@\n\n03.13.126 10:09 os2 bg wind x \n";
  write_file(dir.file("TAVO2.DAT"), schedule);
  ASSERT_EQ(link(dir.file("TAVO2.DAT").c_str(), dir.file("hard link").c_str()), 0);
  const struct stat before = status_of(dir.file("TAVO2.DAT"));
  Process daemon(kTavo2Binary, {.dir = dir.path(), .env = {{"TAVO2_PIPE_DIR", dir.file("pipe")}}});
  ASSERT_TRUE(daemon.wait_for_output("10:07\r"));
  daemon.signal(SIGTERM);
  daemon.wait();
  ASSERT_TRUE(daemon.wait_for_output("Shutdown performed on"));
  const struct stat after = status_of(dir.file("TAVO2.DAT"));
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(read_file(dir.file("TAVO2.DAT")), schedule);
}

TEST(Hardening, AFatalReadingIsReportedOnceAndRewritesNothing) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dat)> make;
    std::string once;  // the fatal message
    std::vector<std::string> also_once;
    bool channel = true;  // false: the pipe directory is a file, so no channel opens
  } cases[] = {
      {"a directory in the schedule's place",
       [](auto& dat) { mkdir(dat.c_str(), 0755); },
       "TAVO2.DAT: it is a directory; remove ",
       {}},
      {"a schedule without entries, and no channel",
       [](auto& dat) { write_file(dat, std::string("0 4 * * * XYZ BG WIND a\n@\n\n")); },
       "FATAL: Nothing to do! No processes configured in TAVO2.DAT!\n\n",
       {"ERROR: Invalid process type (XYZ) on line 1 of TAVO2.DAT\n"},
       false},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    c.make(dir.file("TAVO2.DAT"));
    if (!c.channel)
      write_file(dir.file("pipe"), "");
    const std::string before = read_file(dir.file("TAVO2.DAT"));
    std::string out;
    int status = run_to_end(
        kTavo2Binary, {.dir = dir.path(), .env = {{"TAVO2_PIPE_DIR", dir.file("pipe")}}}, &out);
    EXPECT_NE(exit_code(status), 0) << c.what;
    EXPECT_EQ(count(out, c.once), 1) << c.what << "\n" << out;
    for (const std::string& message : c.also_once) {
      EXPECT_EQ(count(out, message), 1) << c.what << "\n" << out;
    }
    EXPECT_EQ(out.find("Cannot rewrite"), std::string::npos) << c.what << "\n" << out;
    EXPECT_NE(out.find("Cleaning up TAVO/2...done!\n"), std::string::npos) << c.what << "\n" << out;
    EXPECT_EQ(read_file(dir.file("TAVO2.DAT")), before) << c.what;
  }
}

// A tmpfs of a few pages, mounted for one test and filled up to its last byte.
class FullDisk : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_ROOT();
    mnt_ = dir_.file("mnt");
    ASSERT_EQ(mkdir(mnt_.c_str(), 0755), 0);
    if (mount("tavo2-test", mnt_.c_str(), "tmpfs", 0, "size=16k,mode=0755") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_)
      umount2(mnt_.c_str(), MNT_DETACH);
  }
  // Fills the file system: afterwards not one more byte fits in a new page.
  void fill() {
    int fd = open((mnt_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    char block[512] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
    close(fd);
  }
  ScratchDir dir_;
  std::string mnt_;
  bool mounted_ = false;
};

TEST_F(FullDisk, AFailedAppendLeavesTheFileByteIdentical) {
  // The schedule lies on the small file system (the start directory holds a link
  // to it) and ends 6 bytes before a page boundary: the line crosses into a page
  // that cannot be had, so the kernel writes only its first 6 bytes.
  std::string schedule = std::string(kPeriodic) + "@\n#";
  schedule += std::string(4096 - 6 - schedule.size() - 1, 'x') + "\n";
  ASSERT_EQ(schedule.size(), 4090u);
  const std::string dat = mnt_ + "/TAVO2.DAT";
  write_file(dat, schedule);
  ASSERT_EQ(symlink(dat.c_str(), dir_.file("TAVO2.DAT").c_str()), 0);
  fill();

  Process daemon(kTavo2Binary,
                 {.dir = dir_.path(), .env = {{"TAVO2_PIPE_DIR", dir_.file("pipe")}}});
  ASSERT_TRUE(daemon.wait_for_output("10:07\r"));
  for (int i = 0; i < 500 && !file_exists(dir_.file("pipe/TAVO2AT")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string out;
  run_to_end(kAtBinary,
             {.dir = dir_.path(),
              .args = {"10:30", "os2", "bg", "wind", "/bin/sh", "job.sh", "--dry-run"},
              .env = {{"TAVO2_PIPE_DIR", dir_.file("pipe")}}},
             &out, 60);
  ASSERT_TRUE(
      daemon.wait_for_output("ERROR: Cannot append to TAVO2.DAT; entry lost:\n"
                             "           \"03.13.126 10:30 os2 bg wind /bin/sh job.sh "
                             "--dry-run \"\n"))
      << daemon.output() << out;
  EXPECT_EQ(read_file(dat), schedule);
}

}  // namespace
}  // namespace tavo2_test
