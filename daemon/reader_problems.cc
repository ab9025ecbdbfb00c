// The reader's messages.
#include "daemon/reader_problems.h"

#include <cstdio>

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
    {"Command longer than 255 characters", kPlain, true},
    {"Directory longer than 99 characters", kPlain, true},
    {"Arguments longer than 99 characters", kPlain, true},
    {"Too many values in %s field", kFieldName, true},
    {"Incomplete entry, no command", kPlain, false},
    {"Line longer than 297 characters", kPlain, false},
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
  const char* name = fault != nullptr ? kTimeFields[fault->field].name : "";
  char text[384];
  switch (p.fill) {
    case kPlain:
      copy_bounded(text, sizeof text, p.text);
      break;
    case kFieldName:
      snprintf(text, sizeof text, p.text, name);
      break;
    case kDetail:
      copy_bounded(text, sizeof text, fault != nullptr ? fault->detail.c_str() : "");
      break;
    case kDetailAndField:
      snprintf(text, sizeof text, p.text, fault != nullptr ? fault->detail.c_str() : "", name);
      break;
  }
  const char* section = reader.inAT ? " (AT section)" : "";
  char message[1024];
  if (!reader.located) {
    if (p.shows_field) {
      snprintf(message, sizeof message, "%s (%s)", text, field);
    } else {
      copy_bounded(message, sizeof message, text);
    }
  } else if (p.shows_field) {
    snprintf(message, sizeof message, "ERROR: %s (%s) on line %d of %s%s\n", text, field, ln,
             reader.file, section);
  } else {
    snprintf(message, sizeof message, "ERROR: %s on line %d of %s%s\n", text, ln, reader.file,
             section);
  }
  if (reader.out != nullptr)
    reader.out->both("%s", message);
  reader.problems.emplace_back(message);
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
