// A message on the channel, through the daemon's pipe thread into the schedule
// file, then through the clean-up. A clean line (the text up to the first NUL, at
// most 80 characters, without control characters, neither empty nor "-l") must
// stand at the end of the file exactly, and once its entry is marked started the
// clean-up must give back the file as it was before. Anything else must leave the
// file unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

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
constexpr char kPending[] = "12.31.199 23:59 os2 bg wind later ";

// The daemon's side: a store on a scratch schedule file and its pipe thread, made
// once and never destroyed (the thread runs to the end of the process).
struct Daemon {
  Daemon()
      : log(std::string(), fopen("/dev/null", "w")),
        dat(tavo2_fuzz::scratch_dir() + "/TAVO2.DAT"),
        store(fs, log, dat, tavo2_fuzz::scratch_dir() + "/TAVO2.BAK"),
        pipe(store, log, 0) {
    setenv("TAVO2_PIPE_DIR", (tavo2_fuzz::scratch_dir() + "/pipe").c_str(), 1);
    platform::start_thread(tavo2::tavo2at, &pipe, 16384);
  }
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

// The text the daemon takes from a message: up to its first NUL, at most 80 bytes.
std::string received_text(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const char* nul = static_cast<const char*>(memchr(text, '\0', size));
  std::string taken(text, nul != nullptr ? nul - text : size);
  if (taken.size() > static_cast<size_t>(tavo2::kMessageSize - 1))
    taken.resize(tavo2::kMessageSize - 1);
  return taken;
}

bool clean(const std::string& text) {
  if (text.empty() || text == "-l")
    return false;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Daemon& d = *new Daemon;
  // A longer message ends the channel (a failed read); the unit tests cover that.
  if (size == 0 || size > static_cast<size_t>(tavo2::kMessageSize))
    return -1;
  tavo2_fuzz::write_whole(d.dat, kBase);
  FUZZ_CHECK(d.store.read_schedule() == 0, "the schedule was not read");

  {
    platform::PipeClient client;
    open_client(&client);
    FUZZ_CHECK(client.write(data, size) == 0, "the message was not sent");
  }
  {
    // The thread takes this connection only once it is done with the last one.
    platform::PipeClient sync;
    open_client(&sync);
  }

  const std::string text = received_text(data, size);
  const std::string after = tavo2_fuzz::read_whole(d.dat);
  if (!clean(text)) {
    FUZZ_CHECK(after == kBase, "a refused message changed the file");
    return 0;
  }
  FUZZ_CHECK(after == std::string(kBase) + text + "\n", "the line was not appended exactly");

  // Start every entry read from the appended line, and remove it again.
  FUZZ_CHECK(d.store.read_schedule() == 0, "the schedule was not read again");
  bool marked = false;
  for (tavo2::PROCESS* p = d.store.jobs().atHead; p != nullptr; p = p->next) {
    if (text == p->origline) {
      p->remove = 1;
      marked = true;
    }
  }
  FUZZ_CHECK(d.store.clean_AT() == 0, "the clean-up ended the daemon");
  const std::string cleaned = tavo2_fuzz::read_whole(d.dat);
  std::string expected = marked ? kBase : after;
  if (marked && text == kPending)  // the pending line is the same entry: it goes too
    expected.erase(expected.find(kPending), text.size() + 1);
  FUZZ_CHECK(cleaned == expected, marked ? "the clean-up did not give back the file as it was"
                                         : "the clean-up changed a file with nothing started");
  return 0;
}
