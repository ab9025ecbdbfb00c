// A time expression against a random current time. The first 8 bytes choose the
// moment (any second from 1970 to 2199); the rest are the words after the options,
// separated by NUL bytes, refused as at refuses them when too many or too long.
// An accepted expression gives the row where the job begins and the date and time
// fields of an AT line: digits, points, a colon and a closing blank.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "client/timeexpr.h"
#include "tests/fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tavo2_fuzz::CapturedStdout out;
  if (size < 8)
    return -1;
  uint64_t seed;
  memcpy(&seed, data, sizeof seed);
  data += 8;
  size -= 8;
  const std::time_t now = static_cast<std::time_t>(seed % (230ull * 365 * 86400));
  struct tm lt2;
  if (gmtime_r(&now, &lt2) == nullptr)
    return -1;

  tavo2::WordTable opts;
  int words = 0;
  const char* p = reinterpret_cast<const char*>(data);
  const char* end = p + size;
  while (p < end) {
    const char* stop = static_cast<const char*>(memchr(p, '\0', end - p));
    if (stop == nullptr)
      stop = end;
    const std::size_t len = static_cast<std::size_t>(stop - p);
    if (words == tavo2::kWordRows - 1 || len >= tavo2::kWordSize || len == 0)
      return -1;
    for (std::size_t i = 0; i < len; ++i) {
      char c = p[i];
      opts[words][i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    opts[words++][len] = '\0';
    p = stop + 1;
  }
  if (words == 0)
    return -1;
  opts[words][0] = '\0';

  struct tm lt1;
  int row = -1;
  const bool ok = tavo2::parse_time(opts, lt2, &lt1, &row);
  const std::string said = out.take();
  if (!ok) {
    FUZZ_CHECK(!said.empty(), "a refusal without a reason");
    return 0;
  }
  FUZZ_CHECK(row >= 1 && row <= words, "the job's first row is outside the words");
  const std::string fields = tavo2::time_fields(lt1);
  FUZZ_CHECK(!fields.empty() && fields.back() == ' ', "the fields do not end with a blank");
  FUZZ_CHECK(fields.find_first_not_of("0123456789-.: ") == std::string::npos,
             "the fields hold other characters");
  FUZZ_CHECK(std::count(fields.begin(), fields.end(), ' ') == 2 && fields[0] != ' ',
             "the fields are not a date and a time");
  return 0;
}
