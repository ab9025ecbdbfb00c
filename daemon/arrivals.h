// Lines that reach the schedule file over the channel, followed until the job lists
// hold them; and among them the late arrivals: lines for a minute whose AT entries
// the scheduler had already matched when they came (`at now` a few seconds after
// the minute's tick, the usual case). A late arrival starts at the next matching
// (at once: the scheduler matches the minute under way again for it), once; a line written into the file by hand starts only in its own minute.
//
// Not safe for two threads by itself: the store keeps it under its lock.
#ifndef TAVO2_DAEMON_ARRIVALS_H_
#define TAVO2_DAEMON_ARRIVALS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace tavo2 {

/// A minute of the local calendar as one number: minutes since 1970-01-01 00:00
/// (minute_number() in nextmatch.h), so that minutes order and subtract.
using MinuteKey = int64_t;

/// The key of the minute of a clock reading.
MinuteKey minute_key(const platform::DATETIME& dt);

/// The key of the minute named by an AT entry's `date` and `time` fields, when
/// they are in exactly the form the daemon compares with its clock
/// ("%02d.%02d.%02d" of month, day, years since 1900; "%02d:%02d" of hour and
/// minute) and name a real moment (a day its month has, an hour 0 to 23, a minute
/// 0 to 59). False for anything else: such an entry can never start.
/// `*form_ok` (when given) tells whether at least the form was right.
bool at_minute_key(std::string_view date, std::string_view time, MinuteKey* key,
                   bool* form_ok = nullptr);

/// As at_minute_key() for the date and time fields that open the AT line `line`
/// (blank-separated, as the reader takes them).
bool line_minute_key(std::string_view line, MinuteKey* key);

/// The date and time of `key` in the AT form: "MM.DD.YYY HH:MM".
std::string minute_key_text(MinuteKey key);

class Arrivals {
 public:
  /// Lines for a minute before `key` are late from now on (the minute of the
  /// daemon's first tick: the minutes before it are never matched).
  void first_minute(MinuteKey key) { matched_ = key - 1; }

  /// The minute of the last matching (see first_minute()).
  MinuteKey matched() const { return matched_; }

  /// `line` has been appended to the schedule file. True when it is late already.
  bool appended(std::string line);

  /// The schedule file's text is being read: it holds every line appended so far.
  /// The result is the mark to pass to lists_taken().
  uint64_t text_read() const { return last_; }

  /// The job lists made of the text read at `mark` have taken over.
  void lists_taken(uint64_t mark);

  /// Lines appended but not yet in the job lists, oldest first.
  std::vector<std::string> unread() const;

  /// The scheduler matches the AT entries of minute `key`: from now on a line for
  /// this minute or an earlier one is late. Returns the late lines that the job
  /// lists hold, oldest first, each to start once at this matching. They stay
  /// owed until started() or matching_done(). Late lines that the lists do not
  /// hold yet wait for the next matching.
  std::vector<std::string> match(MinuteKey key);

  /// A line that match() returned has been recorded as started.
  void started(std::string_view line);

  /// The matching is over: the lines it returned are forgotten, whether they
  /// started or not (a job removed meanwhile), so nothing starts them again.
  void matching_done();

  /// The late lines not started yet, oldest first: what a restart owes.
  std::vector<std::string> owed() const;

 private:
  struct Arrival {
    uint64_t number;  // in the order of appending, from 1
    std::string line;
    bool late;
    bool matched;  // returned by match(), not started yet
  };
  bool is_late(const std::string& line) const;

  std::vector<Arrival> arrivals_;  // not in the lists yet, or late and not started yet
  uint64_t last_ = 0;              // number of the last line appended
  uint64_t in_lists_ = 0;          // the lists hold every line up to this number
  MinuteKey matched_ = INT64_MIN;  // the minute of the last matching
};

}  // namespace tavo2

#endif  // TAVO2_DAEMON_ARRIVALS_H_
