// A message on the channel, through the daemon's pipe thread into the schedule
// file, then through the clean-up. The daemon answers "stored" exactly when the
// file has one more line: the text (up to the first NUL), with blanks at its end
// when an identical job is pending, which the next reading takes as an AT entry
// for a real minute. Once that entry is marked started the clean-up must give
// back the file as it was before. Anything else must leave the file unchanged
// and be answered with its reason.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "daemon/filesystem.h"
#include "daemon/jobs.h"
#include "daemon/log.h"
#include "daemon/store.h"
#include "daemon/tavoat.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

// A periodic section with a CR LF line and a comment, and an AT section with a
// pending entry: everything the clean-up must keep byte for byte.
constexpr char kBase[] =
    "# periodic\n"
    "0 4 * * * OS2 BG WIND job\r\n"
    "@\n"
    "# pending\n"
    "12.31.199 23:59 os2 bg wind later \n";

// The daemon's side: a store on a scratch schedule file and its pipe thread, made
// once and never destroyed (the thread runs to the end of the process). It keeps a
// log, so that a failed check can show its last lines. A dialogue has no time limit
// here: a machine that stalled the harness for that long between its open and its
// message would fail a check that is about content, not time.
struct Daemon {
  Daemon()
      : logname(tavo2_fuzz::scratch_dir() + "/TAVO2.LOG"),
        log(logname, fopen("/dev/null", "w")),
        dat(tavo2_fuzz::scratch_dir() + "/TAVO2.DAT"),
        store(fs, log, dat, tavo2_fuzz::scratch_dir() + "/TAVO2.BAK"),
        pipe(store, log, /*close_wait_ms=*/0, /*time_limit_ms=*/0) {
    setenv("TAVO2_PIPE_DIR", (tavo2_fuzz::scratch_dir() + "/pipe").c_str(), 1);
    platform::start_thread(tavo2::tavo2at, &pipe, 16384);
  }

  // The end of the log, for a failure report.
  std::string last_lines() const {
    if (access(logname.c_str(), F_OK) != 0)
      return "(none)";
    const std::string text = tavo2_fuzz::read_whole(logname);
    return text.substr(text.size() > 2048 ? text.size() - 2048 : 0);
  }

  const std::string logname;
  tavo2::Log log;
  tavo2::RealFileSystem fs;
  const std::string dat;
  tavo2::Store store;
  tavo2::AtPipe pipe;
};

// Opens the channel, waiting for the pipe thread to create it at first.
void open_client(platform::PipeClient* client) {
  for (int i = 0; client->open() != 0; ++i) {
    FUZZ_CHECK(i < 1000, "the channel did not open");
    usleep(5000);
  }
}

// The text the daemon takes from a message: up to its first NUL.
std::string received_text(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const char* nul = static_cast<const char*>(memchr(text, '\0', size));
  return std::string(text, nul != nullptr ? nul - text : size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Daemon& d = *new Daemon;
  // A longer message ends the channel (a failed read); the unit tests cover that.
  if (size == 0 || size > static_cast<size_t>(tavo2::kRequestSize))
    return -1;
  tavo2_fuzz::write_whole(d.dat, kBase);
  FUZZ_CHECK(d.store.read_schedule() == 0, "the schedule was not read");

  const std::string text = received_text(data, size);
  std::string answer;
  {
    platform::PipeClient client;
    open_client(&client);
    FUZZ_CHECK(client.write(data, size) == 0, "the message was not sent");
    // A request of the newer kind that waits for its argument gets none.
    const bool waits = size >= 2 && data[0] == '\0' &&
                       (data[1] == tavo2::kVerbSubmit || data[1] == tavo2::kVerbRemove ||
                        data[1] == tavo2::kVerbShow || data[1] == tavo2::kVerbScript ||
                        data[1] == tavo2::kVerbSubmitMail || data[1] == tavo2::kVerbScriptMail);
    // Everything else is answered (or ended) once the daemon is done with it.
    char buf[tavo2::kReplySize];
    std::size_t count = 0;
    for (bool first = true; !waits && client.read(buf, sizeof buf, &count) == 0; first = false) {
      if (first)
        answer = std::string(buf, strnlen(buf, count));
    }
  }

  const std::string after = tavo2_fuzz::read_whole(d.dat);
  // Every check below fails with the answer and the daemon's last lines beside it.
  const auto check = [&](bool ok, const char* what) {
    if (!ok) {
      fprintf(stderr, "check failed: %s\nanswer: \"%s\"\nthe daemon's last lines:\n%s\n", what,
              answer.c_str(), d.last_lines().c_str());
      abort();
    }
  };
  if (answer != tavo2::kAnswerStored || text == "-l") {
    check(after == kBase, "a message that was not stored changed the file");
    check(text.empty() || text == "-l" || answer.rfind("refused: ", 0) == 0,
          "a line that was not stored got no reason");
    return 0;
  }
  // One more line: the text, and the blanks that set it apart from a twin.
  check(after.size() > strlen(kBase) && after.compare(0, strlen(kBase), kBase) == 0 &&
            after.back() == '\n',
        "the file did not grow by a line");
  const std::string stored = after.substr(strlen(kBase), after.size() - strlen(kBase) - 1);
  check(stored.compare(0, text.size(), text) == 0 &&
            stored.find_first_not_of(' ', text.size()) == std::string::npos,
        "the line was not appended exactly");

  // The next reading takes it as an AT entry; started, the clean-up removes it.
  check(d.store.read_schedule() == 0, "the schedule was not read again");
  bool marked = false;
  for (tavo2::PROCESS* p = d.store.jobs().atHead; p != nullptr; p = p->next) {
    if (stored == p->origline) {
      tavo2::at_entry(*p).remove = 1;
      marked = true;
    }
  }
  check(marked, "a stored line is no AT entry at the next reading");
  check(d.store.clean_AT() == 0, "the clean-up ended the daemon");
  check(tavo2_fuzz::read_whole(d.dat) == kBase,
        "the clean-up did not give back the file as it was");
  return 0;
}
