// The reader's messages.
#include "daemon/reader_problems.h"

#include <string>
#include <utility>

#include "daemon/log.h"
#include "daemon/reader_time.h"

namespace tavo2::reading {
namespace {

// How a problem's text is filled in.
enum Fill {
  kPlain,           // the text as it stands
  kFieldName,       // "%s": a time field's name
  kDetailAndField,  // "%s ... %s": the part at fault, then the time field's name
  kDetail,          // "%s": the fault's detail alone
};

struct ProblemText {
  const char* text;
  Fill fill;
  bool shows_field;  // the offending field follows in parentheses
};

constexpr ProblemText kProblems[] = {
    {"Invalid process type", kPlain, true},
    {"Invalid process priority", kPlain, true},
    {"Invalid process visual", kPlain, true},
    {"Date longer than 9 characters", kPlain, true},
    {"Time longer than 6 characters", kPlain, true},
    {"Too many values in %s field", kFieldName, true},
    {"Incomplete entry, no command", kPlain, false},
    {"Line longer than 4095 characters", kPlain, false},
    {"NUL character", kPlain, false},
    {"Environment line without a name", kPlain, false},
    {"%s", kDetail, true},
    {"Step %s in %s field", kDetailAndField, true},
    {"Unknown name %s in %s field", kDetailAndField, true},
    {"Value %s in %s field", kDetailAndField, true},
    {"Backwards range %s in %s field", kDetailAndField, true},
    {"Missing number in %s field", kFieldName, true},
    {"Text after * in %s field", kFieldName, true},
    {"Unexpected character %s in %s field", kDetailAndField, true},
};

}  // namespace

void report(Reader& reader, Problem problem, const char* field, int ln, const TimeFault* fault) {
  const ProblemText& p = kProblems[problem];
  const std::string name = fault != nullptr ? kTimeFields[fault->field].name : "";
  const std::string detail = fault != nullptr ? fault->detail : "";
  // The texts hold at most two "%s"; what they stand for is as long as the line.
  std::string text = p.text;
  if (p.fill != kPlain) {
    const std::size_t first = text.find("%s");
    text.replace(first, 2, p.fill == kFieldName ? name : detail);
    if (p.fill == kDetailAndField) {
      const std::size_t second =
          text.find("%s", first + (p.fill == kFieldName ? name : detail).size());
      text.replace(second, 2, name);
    }
  }
  const std::string section = reader.inAT ? " (AT section)" : "";
  const std::string shown = p.shows_field ? " (" + std::string(field) + ")" : "";
  std::string message;
  if (!reader.located) {
    message = text + shown;
  } else {
    message = "ERROR: " + text + shown + " on line " + std::to_string(ln) + " of " + reader.file +
              section + "\n";
  }
  if (reader.out != nullptr)
    reader.out->both("%s", message.c_str());
  reader.problems.push_back(std::move(message));
}

void warn(Reader& reader, const std::string& what, const std::string& shown, int ln) {
  const std::string message = "WARNING: " + what + " (" + shown + ") on line " +
                              std::to_string(ln) + " of " + reader.file +
                              (reader.inAT ? " (AT section)" : "") + "\n";
  if (reader.out != nullptr)
    reader.out->both("%s", message.c_str());
  reader.warnings.push_back(message);
}

void report_field(Reader& reader, Problem problem, std::string_view field, int ln) {
  report(reader, problem, std::string(field).c_str(), ln);
}

}  // namespace tavo2::reading
