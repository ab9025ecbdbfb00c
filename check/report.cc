#include "check/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "calendar/calendar.h"
#include "check/status.h"
#include "daemon/launch.h"
#include "daemon/utf8.h"

namespace tavo2::check {
namespace {

// The picture's layout, in CSS pixels.
constexpr int kLabelWidth = 300;  // the rows' names
constexpr int kPlotWidth = 1400;  // the span
constexpr int kTop = 50;          // the changes of the clock and the days, above the rows
constexpr int kRowHeight = 24;
constexpr int kLegendHeight = 44;
constexpr int kWidth = kLabelWidth + kPlotWidth + 20;
constexpr std::size_t kLabelChars = 40;
// A run shorter than this is drawn this wide, so that it can be seen and pointed at.
constexpr double kMinBar = 2;
// Starts that did not happen within this many pixels of each other are drawn as one.
constexpr double kSkipJoin = 4;
// The table of runs that did not end well stops after this many.
constexpr std::size_t kMaxProblemRows = 500;

// How a run ended, as the page draws it: each but "ok" has a colour and a mark
// of its own.
enum class RunClass { kOk, kFail, kKilled, kNoStart, kOpen };

const char* class_name(RunClass c) {
  switch (c) {
    case RunClass::kOk:
      return "ok";
    case RunClass::kFail:
      return "fail";
    case RunClass::kKilled:
      return "killed";
    case RunClass::kNoStart:
      return "nostart";
    default:
      return "open";
  }
}

// One run: a start record and its end record (null when none was written).
struct Run {
  const RunRecord* start = nullptr;
  const RunRecord* end = nullptr;
  double begin = 0, finish = 0;  // seconds since the epoch, drawn from and to
  RunClass cls = RunClass::kOk;
  bool late = false;  // started a minute or more after it was due
};

// Planned starts that did not happen, close together on the picture.
struct Skip {
  int64_t first = 0, last = 0;  // instants of the first and the last
  int count = 0;
};

// One row of the picture.
struct Row {
  std::string label;             // as drawn (cut short)
  std::string title;             // in full, for the hover title
  std::string anchor;            // the table row it links to, or empty
  const Entry* entry = nullptr;  // null for the one-shot and the earlier lines' rows
  bool one_shot = false;         // the one-shot row, whose runs name their job
  std::vector<int64_t> planned;  // instants, in order
  std::vector<Start> made_up;    // starts made up after a change of the clock
  std::vector<Run> runs;
  std::vector<Skip> skips;
};

// The entry a record belongs to: the one with the same line text on the same
// line, or the only one with that text now (the schedule was edited above it), as
// --status has it.
class Owners {
 public:
  explicit Owners(const Schedule& schedule) {
    for (const Entry& e : schedule.entries) by_text_[e.proc->origline].push_back(&e);
  }
  const Entry* of(const RunRecord& r) const {
    auto it = by_text_.find(r.entry);
    if (it == by_text_.end())
      return nullptr;
    for (const Entry* e : it->second) {
      if (e->at == r.at && (e->line == r.line || it->second.size() == 1))
        return e;
    }
    return nullptr;
  }

 private:
  std::unordered_map<std::string, std::vector<const Entry*>> by_text_;
};

// The end record of every start record (by index; null when none): the first end
// of the same pid and line text after it, before the next start of the daemon.
std::vector<const RunRecord*> pair_ends(const std::vector<RunRecord>& records) {
  std::vector<const RunRecord*> ends(records.size(), nullptr);
  std::map<std::pair<uint32_t, std::string_view>, std::size_t> open;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const RunRecord& r = records[i];
    if (r.event == "up") {
      // A new daemon never tells of an older one's jobs; a start written just
      // before it may still be told.
      std::optional<std::pair<std::pair<uint32_t, std::string_view>, std::size_t>> keep;
      if (i > 0 && records[i - 1].event == "start") {
        auto it = open.find({records[i - 1].pid, records[i - 1].entry});
        if (it != open.end() && it->second == i - 1)
          keep = *it;
      }
      open.clear();
      if (keep)
        open.insert(*keep);
    } else if (r.event == "start" && r.pid != 0) {
      open.emplace(std::make_pair(r.pid, std::string_view(r.entry)), i);
    } else if (r.event == "end") {
      auto it = open.find({r.pid, r.entry});
      if (it != open.end()) {
        ends[it->second] = &r;
        open.erase(it);
      }
    }
  }
  return ends;
}

// For each record, the first record after it that tells the daemon stopped or
// started again, or null.
std::vector<const RunRecord*> next_lives(const std::vector<RunRecord>& records) {
  std::vector<const RunRecord*> next(records.size(), nullptr);
  const RunRecord* life = nullptr;
  for (std::size_t i = records.size(); i-- > 0;) {
    next[i] = life;
    if (records[i].event == "up" || records[i].event == "down")
      life = &records[i];
  }
  return next;
}

std::string offset_text(int32_t offset) {
  char text[16];
  const int32_t a = offset < 0 ? -offset : offset;
  snprintf(text, sizeof text, "UTC%c%02d:%02d", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  return text;
}

std::string hh_mm(const CivilMinute& m) {
  char text[8];
  snprintf(text, sizeof text, "%02d:%02d", m.hour, m.minute);
  return text;
}

// The first `max` characters of `text` (whole UTF-8 sequences), with "…" when cut.
std::string cut(const std::string& text, std::size_t max) {
  std::size_t i = 0, chars = 0;
  while (i < text.size() && chars < max) {
    uint32_t cp;
    const std::size_t len = utf8_sequence(text, i, &cp);
    i += len == 0 ? 1 : len;
    ++chars;
  }
  return i < text.size() ? text.substr(0, i) + "\xe2\x80\xa6" : text;
}

// The entry's name on the page: its comment, or its command.
std::string entry_name(const Entry& e) {
  std::string comment = e.proc->comment();
  while (!comment.empty() && static_cast<unsigned char>(comment.back()) <= ' ') comment.pop_back();
  return comment.empty() ? e.command : comment;
}

// Everything the page shows, gathered before it is written.
class Model {
 public:
  Model(const Schedule& schedule, Zone& zone, const std::vector<RunRecord>& records,
        const ReportRequest& request)
      : schedule_(schedule), zone_(zone), records_(records), request_(request), owners_(schedule) {
    make_rows();
    place_planned();
    place_runs();
    if (request.have_runs)
      find_skips();
  }

  const std::vector<Row>& rows() const { return rows_; }
  const std::map<int64_t, int>& starts_per_minute() const { return per_minute_; }
  std::size_t planned_count() const { return planned_; }
  std::size_t run_count() const { return runs_; }
  const std::vector<const RunRecord*>& ends() const { return ends_; }
  const Owners& owners() const { return owners_; }

 private:
  void make_rows() {
    std::vector<const Entry*> periodic;
    for (const Entry& e : schedule_.entries) {
      if (!e.at)
        periodic.push_back(&e);
    }
    std::sort(periodic.begin(), periodic.end(),
              [](const Entry* a, const Entry* b) { return a->line < b->line; });
    for (const Entry* e : periodic) {
      Row row;
      row.entry = e;
      row.label = std::to_string(e->line) + "  " + cut(entry_name(*e), kLabelChars);
      row.title = "line " + std::to_string(e->line) + ": " + e->proc->origline;
      row.anchor = "line-" + std::to_string(e->line);
      row_of_line_[e->line] = rows_.size();
      rows_.push_back(std::move(row));
    }
    Row one_shot;
    one_shot.one_shot = true;
    one_shot.label = "one-shot jobs";
    one_shot.title = "the one-shot jobs of the AT section, waiting and started";
    one_shot_row_ = rows_.size();
    rows_.push_back(std::move(one_shot));
  }

  // The row of the periodic runs of lines that the schedule no longer holds,
  // made when the first of them is found.
  std::size_t earlier_row() {
    if (earlier_row_ == SIZE_MAX) {
      Row row;
      row.one_shot = true;  // its runs name their line as well
      row.label = "lines no longer in the schedule";
      row.title = "runs of periodic entries whose lines the schedule no longer holds";
      earlier_row_ = rows_.size();
      rows_.push_back(std::move(row));
    }
    return earlier_row_;
  }

  std::size_t row_of(const Entry& e) const {
    return e.at ? one_shot_row_ : row_of_line_.at(e.line);
  }

  void place_planned() {
    PreviewRequest span;
    span.from = request_.from;
    span.until = request_.until - 1;
    preview_each(schedule_, zone_, span, [&](const Start& s) {
      Row& row = rows_[row_of(*s.entry)];
      if (s.late) {
        row.made_up.push_back(s);
      } else {
        row.planned.push_back(s.instant);
      }
      ++per_minute_[s.instant];
      ++planned_;
      return true;
    });
  }

  void place_runs() {
    ends_ = pair_ends(records_);
    const std::vector<const RunRecord*> lives = next_lives(records_);
    for (std::size_t i = 0; i < records_.size(); ++i) {
      const RunRecord& r = records_[i];
      if (r.event != "start")
        continue;
      Run run;
      run.start = &r;
      run.end = ends_[i];
      run.begin = static_cast<double>(r.time.utc_ms) / 1000;
      run.late = r.late_s >= 60;
      if (r.pid == 0) {
        run.cls = RunClass::kNoStart;
        run.finish = run.begin;
      } else if (run.end == nullptr) {
        // Still running, or the daemon ended without telling: drawn up to the
        // daemon's next stop or start, or up to now.
        run.cls = RunClass::kOpen;
        const RunRecord* life = lives[i];
        run.finish = life != nullptr ? static_cast<double>(life->time.utc_ms) / 1000
                                     : static_cast<double>(request_.now);
      } else {
        run.finish = static_cast<double>(run.end->time.utc_ms) / 1000;
        run.cls = !run.end->signal.empty() || run.end->timed_out_s > 0 ? RunClass::kKilled
                  : run.end->exit && *run.end->exit != 0               ? RunClass::kFail
                                                                       : RunClass::kOk;
      }
      if (run.finish < request_.from || run.begin >= request_.until)
        continue;
      const Entry* e = owners_.of(r);
      rows_[e != nullptr ? row_of(*e) : r.at ? one_shot_row_ : earlier_row()].runs.push_back(run);
      ++runs_;
    }
  }

  // Planned starts before now that no start record tells of, from the first
  // record on (before it nothing is known).
  void find_skips() {
    if (records_.empty())
      return;
    const int64_t known_from = floor_div(records_.front().time.utc_ms, 1000);
    // The start records of each entry by the local minute they were due in.
    std::map<std::pair<const Entry*, int64_t>, int> started;
    for (const RunRecord& r : records_) {
      if (r.event == "start") {
        if (const Entry* e = owners_.of(r))
          ++started[{e, minute_number(r.due.local)}];
      }
    }
    PreviewRequest span;
    span.from = std::max(request_.from, known_from - known_from % 60 + 60);
    span.until = std::min(request_.until, request_.now - 60) - 1;
    if (span.until < span.from)
      return;
    const double scale = kPlotWidth / static_cast<double>(request_.until - request_.from);
    preview_each(schedule_, zone_, span, [&](const Start& s) {
      auto it = started.find({s.entry, minute_number(s.due)});
      if (it != started.end() && it->second > 0) {
        --it->second;
        return true;
      }
      std::vector<Skip>& skips = rows_[row_of(*s.entry)].skips;
      if (!skips.empty() && (s.instant - skips.back().last) * scale <= kSkipJoin) {
        skips.back().last = s.instant;
        ++skips.back().count;
      } else {
        skips.push_back({s.instant, s.instant, 1});
      }
      return true;
    });
  }

  const Schedule& schedule_;
  Zone& zone_;
  const std::vector<RunRecord>& records_;
  const ReportRequest& request_;
  Owners owners_;
  std::vector<Row> rows_;
  std::map<int, std::size_t> row_of_line_;
  std::size_t one_shot_row_ = 0;
  std::size_t earlier_row_ = SIZE_MAX;
  std::map<int64_t, int> per_minute_;
  std::size_t planned_ = 0, runs_ = 0;
  std::vector<const RunRecord*> ends_;
};

const char kStyle[] =
    "body{font:14px/1.4 system-ui,sans-serif;margin:16px;color:#1b1b1b;background:#fff}"
    "h1{font-size:20px;margin:0 0 4px}h2{font-size:16px;margin:20px 0 6px}"
    ".note{color:#8a4b00}#tl{overflow-x:auto;border:1px solid #ccc}"
    "svg text{font:12px system-ui,sans-serif;fill:#1b1b1b}"
    ".band{fill:#f4f6f8}.grid{stroke:#b0b7bf;stroke-width:1}.hours{stroke:#e3e6ea;stroke-width:1}"
    ".ticks{stroke:#3558a8;stroke-width:1;fill:#3558a8}"
    ".ok{fill:#2e7d32}.fail .bar{fill:url(#hatch);stroke:#b00020}.fail use{fill:#b00020}"
    ".killed .bar{fill:#e65100}.killed use{stroke:#e65100;stroke-width:2;fill:none}"
    ".nostart .bar{fill:#6a1b9a}.nostart use{fill:#6a1b9a}"
    ".open .bar{fill:#cfd8dc;stroke:#546e7a;stroke-dasharray:3 2}"
    ".skip use{fill:#fff;stroke:#c77700;stroke-width:1.5}.skip path{stroke:#c77700;"
    "stroke-dasharray:2 2}.late-mark{fill:#1b1b1b}.made-up{fill:#3558a8}"
    ".clock-change line{stroke:#7b1fa2;stroke-width:2;stroke-dasharray:6 3}"
    ".clock-change text{fill:#7b1fa2;font-weight:600}"
    ".now line{stroke:#d32f2f;stroke-width:1.5}.now text{fill:#d32f2f;font-weight:600}"
    "table{border-collapse:collapse;margin-top:4px}th,td{border:1px solid #ccc;padding:3px 6px;"
    "text-align:left;vertical-align:top}th{background:#eef1f4}td.line{font-family:monospace;"
    "white-space:pre-wrap}tr.failed td{background:#fdecee}";

// The picture's marks, drawn with <use>: fill and stroke come from the run's class.
const char kDefs[] =
    "<defs><pattern id=\"hatch\" width=\"4\" height=\"4\" patternUnits=\"userSpaceOnUse\" "
    "patternTransform=\"rotate(45)\"><rect width=\"4\" height=\"4\" fill=\"#f8c4cb\"/>"
    "<rect width=\"2\" height=\"4\" fill=\"#b00020\"/></pattern>"
    "<path id=\"m-fail\" d=\"M0-5L5 0 0 5-5 0Z\"/>"
    "<path id=\"m-killed\" d=\"M-4-4L4 4M-4 4L4-4\"/>"
    "<path id=\"m-nostart\" d=\"M-4-4h8v8h-8Z\"/>"
    "<circle id=\"m-skip\" r=\"4\"/>"
    "<path id=\"m-late\" d=\"M-4-5h8L0 0Z\"/></defs>";

// Writes the page.
class Writer {
 public:
  Writer(const Model& model, Zone& zone, const std::vector<RunRecord>& records,
         const Schedule& schedule, const ReportRequest& request)
      : model_(model), zone_(zone), records_(records), schedule_(schedule), request_(request) {
    scale_ = kPlotWidth / static_cast<double>(request.until - request.from);
    out_.reserve(256 * 1024 + model.run_count() * 160);
  }

  std::string page() {
    head();
    busiest_minutes();
    picture();
    entry_table();
    problem_table();
    out_ +=
        "<script>const n=document.querySelector('.now line'),t=document.getElementById('tl');"
        "if(n&&t)t.scrollLeft=Math.max(0,n.x1.baseVal.value-t.clientWidth/2);</script>"
        "</body></html>\n";
    return std::move(out_);
  }

 private:
  void text(std::string_view t) { append_escaped(&out_, t); }
  void raw(std::string_view t) { out_ += t; }
  void num(double v) {
    char buf[32];
    int n = snprintf(buf, sizeof buf, "%.1f", v);
    if (n > 2 && buf[n - 2] == '.' && buf[n - 1] == '0')
      n -= 2;
    out_.append(buf, static_cast<std::size_t>(n));
  }
  void num(int64_t v) { out_ += std::to_string(v); }
  double x_of(double t) const { return kLabelWidth + (t - request_.from) * scale_; }
  std::string local_text(int64_t t) { return minute_text(zone_.local(t)); }

  void head() {
    // The page loads nothing: its policy forbids every request, so that no text
    // from the schedule can make a browser fetch anything.
    raw("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
        "style-src 'unsafe-inline'; script-src 'unsafe-inline'\">"
        "<meta name=\"viewport\" content=\"width=device-width\"><title>tavo2: ");
    text(request_.name);
    raw("</title><style>");
    raw(kStyle);
    raw("</style></head><body><h1>tavo2 schedule ");
    text(request_.name);
    raw("</h1><p>");
    text(local_text(request_.from) + " to " + local_text(request_.until) + ", made " +
         local_text(request_.now) + ": " + std::to_string(model_.planned_count()) +
         " planned starts, " + std::to_string(model_.run_count()) + " runs.");
    raw("</p>");
    if (!request_.runs_note.empty()) {
      raw("<p class=\"note\">");
      text(request_.runs_note);
      raw("</p>");
    }
  }

  // The local times of day with the most planned starts in one minute: each with
  // that count and the days on which it is reached.
  void busiest_minutes() {
    struct Busy {
      int most = 0;
      std::vector<int64_t> days;  // instants of the minutes with `most`
    };
    std::map<int, Busy> by_time;  // minute of the day
    for (const auto& [instant, count] : model_.starts_per_minute()) {
      const CivilMinute m = zone_.local(instant);
      Busy& b = by_time[m.hour * 60 + m.minute];
      if (count > b.most) {
        b.most = count;
        b.days.clear();
      }
      if (count == b.most)
        b.days.push_back(instant);
    }
    std::vector<std::pair<int, const Busy*>> order;
    for (const auto& [minute, busy] : by_time) {
      if (busy.most >= 2)
        order.emplace_back(minute, &busy);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.second->most > b.second->most; });
    raw("<h2>The busiest minutes</h2>");
    if (order.empty()) {
      raw("<p>No minute has more than one planned start.</p>");
      return;
    }
    raw("<ul id=\"busiest\">");
    for (std::size_t i = 0; i < order.size() && i < 5; ++i) {
      const Busy& b = *order[i].second;
      char head[64];
      snprintf(head, sizeof head, "%02d:%02d: %d starts", order[i].first / 60, order[i].first % 60,
               b.most);
      raw("<li>");
      raw(head);
      raw(" (");
      for (std::size_t k = 0; k < b.days.size() && k < 3; ++k) {
        raw(k > 0 ? ", " : "");
        text(minute_text(zone_.local(b.days[k])).substr(0, 14));
      }
      if (b.days.size() > 3)
        raw(" and " + std::to_string(b.days.size() - 3) + " more days");
      raw(")</li>");
    }
    raw("</ul>");
  }

  void picture() {
    const int rows = static_cast<int>(model_.rows().size());
    const int height = kTop + rows * kRowHeight + kLegendHeight;
    raw("<h2>Timeline</h2><div id=\"tl\"><svg id=\"timeline\" width=\"" + std::to_string(kWidth) +
        "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(kWidth) +
        " " + std::to_string(height) + "\" role=\"img\" aria-labelledby=\"tl-title\" data-from=\"");
    num(request_.from);
    raw("\" data-until=\"");
    num(request_.until);
    raw("\" data-x=\"" + std::to_string(kLabelWidth) + "\" data-width=\"" +
        std::to_string(kPlotWidth) + "\"><title id=\"tl-title\">Planned starts and runs, ");
    text(local_text(request_.from) + " to " + local_text(request_.until));
    raw("</title>");
    raw(kDefs);
    const int bottom = kTop + rows * kRowHeight;
    for (int i = 0; i < rows; i += 2) {
      raw("<rect class=\"band\" x=\"0\" y=\"" + std::to_string(kTop + i * kRowHeight) +
          "\" width=\"" + std::to_string(kWidth) + "\" height=\"" + std::to_string(kRowHeight) +
          "\"/>");
    }
    days(bottom);
    for (std::size_t i = 0; i < model_.rows().size(); ++i)
      row(model_.rows()[i], kTop + static_cast<int>(i) * kRowHeight);
    clock_changes(bottom);
    now_line(bottom);
    legend(bottom + 14);
    raw("</svg></div>");
  }

  // A line at each local midnight with the day's name, and fainter ones every six
  // hours when there is room.
  void days(int bottom) {
    CivilMinute day = zone_.local(request_.from);
    day.hour = day.minute = 0;
    int64_t d = days_from_civil(day.year, day.month, day.day);
    const double day_px = 86400 * scale_;
    const int every = std::max(1, static_cast<int>(std::ceil(110 / day_px)));
    std::string lines, hours;
    for (int k = 0;; ++d, ++k) {
      const CivilMinute m = minute_at(d * 1440);
      const int64_t t = zone_.first_instant(m);
      if (t >= request_.until)
        break;
      if (day_px >= 100) {
        for (int h = 6; h < 24; h += 6) {
          const int64_t th = zone_.first_instant({m.year, m.month, m.day, h, 0});
          if (th > request_.from && th < request_.until)
            add_vertical(&hours, x_of(th), kTop - 4, bottom);
        }
      }
      if (t < request_.from)
        continue;
      add_vertical(&lines, x_of(t), kTop - 16, bottom);
      if (k % every == 0) {
        raw("<text x=\"");
        num(x_of(t) + 3);
        raw("\" y=\"" + std::to_string(kTop - 6) + "\">");
        text(minute_text(m).substr(0, 14));
        raw("</text>");
      }
    }
    raw("<path class=\"hours\" d=\"" + hours + "\"/><path class=\"grid\" d=\"" + lines + "\"/>");
  }

  static void add_vertical(std::string* d, double x, int y0, int y1) {
    char buf[64];
    snprintf(buf, sizeof buf, "M%.1f %dV%d", x, y0, y1);
    *d += buf;
  }

  void row(const Row& r, int y) {
    raw("<g class=\"row\" data-row=\"");
    text(r.entry != nullptr ? std::to_string(r.entry->line) : r.label);
    raw("\">");
    if (!r.anchor.empty())
      raw("<a href=\"#" + r.anchor + "\">");
    raw("<text x=\"6\" y=\"" + std::to_string(y + 16) + "\"><title>");
    text(r.title);
    raw("</title>");
    text(r.label);
    raw("</text>");
    if (!r.anchor.empty())
      raw("</a>");
    ticks(r, y);
    for (const Start& s : r.made_up) made_up(s, y);
    for (const Skip& s : r.skips) skip(s, y);
    for (const Run& run : r.runs) bar(r, run, y);
    raw("</g>");
  }

  // The planned starts as ticks in the row's upper half, in whole pixels (moved
  // half a pixel, so that a line of one pixel is sharp); starts closer than a pixel
  // apart become one band. Each tick moves from where the last one ended: a short
  // relative move, for rows with a start every few minutes.
  void ticks(const Row& r, int y) {
    if (r.planned.empty())
      return;
    std::string d;
    char buf[128];
    long first = -1, last = -1;
    long cx = 0, cy = 0;  // the pen, after the last tick
    auto flush = [&] {
      if (first < 0)
        return;
      if (d.empty()) {
        snprintf(buf, sizeof buf, "M%ld %d", first, y + 3);
      } else {
        snprintf(buf, sizeof buf, "m%ld %ld", first - cx, y + 3 - cy);
      }
      d += buf;
      if (first == last) {
        d += "v8";
        cx = first;
        cy = y + 11;
      } else {
        snprintf(buf, sizeof buf, "h%ldv8h-%ldz", last - first, last - first);
        d += buf;
        cx = first;
        cy = y + 3;
      }
    };
    for (int64_t t : r.planned) {
      const long col = static_cast<long>(std::floor(x_of(static_cast<double>(t))));
      if (first >= 0 && (col == last || col == last + 1)) {
        last = col;
        continue;
      }
      flush();
      first = last = col;
    }
    flush();
    raw("<path class=\"ticks\" transform=\"translate(.5 0)\" d=\"" + d + "\"><title>");
    text(std::to_string(r.planned.size()) + " planned starts from " +
         local_text(r.planned.front()) + " to " + local_text(r.planned.back()));
    raw("</title></path>");
  }

  // A start made up right after a change of the clock skipped its minute.
  void made_up(const Start& s, int y) {
    raw("<use class=\"made-up\" href=\"#m-late\" x=\"");
    num(x_of(static_cast<double>(s.instant)));
    raw("\" y=\"" + std::to_string(y + 8) + "\"><title>");
    text("made up at " + local_text(s.instant) + " for " + hh_mm(s.due) +
         ", which the change of the clock skipped");
    raw("</title></use>");
  }

  void skip(const Skip& s, int y) {
    raw("<g class=\"skip\"><title>");
    if (s.count == 1) {
      text("due " + local_text(s.first) + ": no start recorded");
    } else {
      text(std::to_string(s.count) + " starts due from " + local_text(s.first) + " to " +
           local_text(s.last) + ": none recorded");
    }
    raw("</title>");
    const double x0 = x_of(static_cast<double>(s.first)), x1 = x_of(static_cast<double>(s.last));
    if (x1 - x0 >= 1) {
      raw("<path d=\"M");
      num(x0);
      raw(" " + std::to_string(y + 16) + "H");
      num(x1);
      raw("\"/>");
    }
    raw("<use href=\"#m-skip\" x=\"");
    num(x0);
    raw("\" y=\"" + std::to_string(y + 16) + "\"/></g>");
  }

  // A run as a bar (a path: shorter than a rect's four attributes, which counts at
  // ten thousand runs) from its start to its end, at least kMinBar wide; a run
  // that did not end well, or started late, in a group with its mark.
  void bar(const Row& r, const Run& run, int y) {
    const double x0 = x_of(std::max(run.begin, static_cast<double>(request_.from)));
    const double x1 = x_of(std::min(run.finish, static_cast<double>(request_.until)));
    const double w = std::max(kMinBar, x1 - x0);
    const bool plain = run.cls == RunClass::kOk && !run.late;
    if (!plain) {
      raw(std::string("<g class=\"run ") + class_name(run.cls) + (run.late ? " late" : "") + "\">");
      title(r, run);
    }
    raw(plain ? "<path class=\"run ok\" d=\"M" : "<path class=\"bar\" d=\"M");
    num(x0);
    raw(" " + std::to_string(y + 12) + "h");
    num(w);
    raw("v9h-");
    num(w);
    raw("z\"");
    if (plain) {
      raw(">");
      title(r, run);
      raw("</path>");
      return;
    }
    raw("/>");
    if (run.cls != RunClass::kOk && run.cls != RunClass::kOpen) {
      raw(std::string("<use href=\"#m-") + class_name(run.cls) + "\" x=\"");
      num(x0 + w);
      raw("\" y=\"" + std::to_string(y + 16) + "\"/>");
    }
    if (run.late) {
      raw("<use class=\"late-mark\" href=\"#m-late\" x=\"");
      num(x0);
      raw("\" y=\"" + std::to_string(y + 11) + "\"/>");
    }
    raw("</g>");
  }

  // The hover title of a run: when, pid, result, run time, output.
  void title(const Row& r, const Run& run) {
    const RunRecord& s = *run.start;
    std::string t;
    if (r.one_shot)
      t +=
          (s.id.empty() ? "line " + std::to_string(s.line) : "job " + s.id) + ": " + s.entry + "\n";
    t += time_text(s.time);
    // The due minute is written in the entry's zone (CRON_TZ): compared, and
    // named, in it.
    RecordTime in_zone = s.time;
    std::string zone_name;
    if (r.entry != nullptr) {
      entry_time_text(*r.entry, s.time, &in_zone);
      zone_name = zone_suffix(*r.entry);
    }
    if (s.due.local != in_zone.local)
      t += " (due " + hh_mm(s.due.local) + zone_name + ")";
    if (run.late)
      t += ", " + std::to_string(static_cast<long>(s.late_s / 60)) + " min late";
    t += "\n";
    if (s.pid == 0) {
      t += "start failed: " + s.error;
    } else {
      t += "pid " + std::to_string(s.pid) + ", ";
      if (run.end == nullptr) {
        t += "no end recorded";
      } else {
        const RunRecord& e = *run.end;
        t += !e.signal.empty() ? "signal " + e.signal
             : e.exit          ? "exit " + std::to_string(*e.exit)
                               : "ended";
        t += ", ran " + run_time(e.duration_s) + ", output ";
        t += e.output_bytes ? std::to_string(*e.output_bytes) + " bytes" : "not captured";
      }
    }
    raw("<title>");
    text(t);
    raw("</title>");
  }

  // Each change of the clock in the span: a line at its instant, with the local
  // times before and after it.
  void clock_changes(int bottom) {
    for (int64_t c = zone_.change_after(request_.from - 1); c < request_.until;
         c = zone_.change_after(c)) {
      const int32_t before = zone_.offset(c - 1), after = zone_.offset(c);
      const CivilMinute old_clock = minute_at(floor_div(c + before, 60));
      const CivilMinute new_clock = zone_.local(c);
      const std::string what = hh_mm(old_clock) + " \xe2\x86\x92 " + hh_mm(new_clock);
      raw("<g class=\"clock-change\" data-utc=\"");
      num(c);
      raw("\" data-local=\"");
      text(minute_text(new_clock));
      raw("\"><title>");
      text(minute_text(old_clock).substr(0, 14) + ": the clock goes " +
           (after > before ? "forward" : "back") + " from " + what + " (" + offset_text(before) +
           " to " + offset_text(after) + ")");
      raw("</title><line x1=\"");
      num(x_of(static_cast<double>(c)));
      raw("\" x2=\"");
      num(x_of(static_cast<double>(c)));
      raw("\" y1=\"2\" y2=\"" + std::to_string(bottom) + "\"/><text x=\"");
      num(x_of(static_cast<double>(c)) + 4);
      raw("\" y=\"13\">");
      text(what);
      raw("</text></g>");
    }
  }

  void now_line(int bottom) {
    if (request_.now < request_.from || request_.now >= request_.until)
      return;
    const double x = x_of(static_cast<double>(request_.now));
    raw("<g class=\"now\"><line x1=\"");
    num(x);
    raw("\" x2=\"");
    num(x);
    raw("\" y1=\"" + std::to_string(kTop - 16) + "\" y2=\"" + std::to_string(bottom) +
        "\"/><text x=\"");
    num(x - 30);
    raw("\" y=\"" + std::to_string(kTop - 18) + "\">now</text></g>");
  }

  void legend(int y) {
    struct Item {
      const char* shape;
      const char* text;
    };
    const std::string yb = std::to_string(y - 5), ym = std::to_string(y - 1);
    const Item items[] = {
        {"<path class=\"ticks\" d=\"M4.5 Y0v8\"/>", "planned start"},
        {"<rect class=\"ok\" x=\"0\" y=\"YB\" width=\"14\" height=\"9\"/>", "ran, exit 0"},
        {"<g class=\"fail\"><rect class=\"bar\" x=\"0\" y=\"YB\" width=\"10\" height=\"9\"/><use "
         "href=\"#m-fail\" x=\"10\" y=\"YM\"/></g>",
         "exit status not 0"},
        {"<g class=\"killed\"><rect class=\"bar\" x=\"0\" y=\"YB\" width=\"10\" height=\"9\"/><use "
         "href=\"#m-killed\" x=\"10\" y=\"YM\"/></g>",
         "ended by a signal"},
        {"<g class=\"nostart\"><rect class=\"bar\" x=\"0\" y=\"YB\" width=\"2\" height=\"9\"/><use "
         "href=\"#m-nostart\" x=\"2\" y=\"YM\"/></g>",
         "start failed"},
        {"<g class=\"open\"><rect class=\"bar\" x=\"0\" y=\"YB\" width=\"14\" height=\"9\"/></g>",
         "no end recorded"},
        {"<g class=\"skip\"><use href=\"#m-skip\" x=\"5\" y=\"YM\"/></g>", "due, no start"},
        {"<use class=\"late-mark\" href=\"#m-late\" x=\"5\" y=\"YM\"/>", "started late"},
        {"<use class=\"made-up\" href=\"#m-late\" x=\"5\" y=\"YM\"/>", "made up after a change"},
    };
    double x = 8;
    for (const Item& item : items) {
      std::string shape = item.shape;
      for (auto [from, to] : {std::pair<std::string, std::string>{"YB", yb},
                              {"YM", ym},
                              {"Y0", std::to_string(y - 5)}}) {
        for (std::size_t p; (p = shape.find(from)) != std::string::npos;)
          shape.replace(p, from.size(), to);
      }
      raw("<g transform=\"translate(");
      num(x);
      raw(" 0)\">" + shape + "<text x=\"20\" y=\"" + std::to_string(y + 3) + "\">");
      raw(item.text);
      raw("</text></g>");
      x += 20 + 7.2 * static_cast<double>(std::string_view(item.text).size()) + 18;
    }
  }

  // Every entry by line: its next start, its last start and result as --status
  // gives them, its runs on the page, and its line.
  void entry_table() {
    raw("<h2>Entries</h2><table id=\"entries\"><thead><tr><th>Line</th><th>Name</th>"
        "<th>Next start</th><th>Last start</th><th>Last result</th><th>Runs shown</th>"
        "<th>The line</th></tr></thead><tbody>");
    std::vector<const Entry*> entries;
    for (const Entry& e : schedule_.entries) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(),
              [](const Entry* a, const Entry* b) { return a->line < b->line; });
    // The last start record of each entry.
    std::unordered_map<const Entry*, std::size_t> last;
    for (std::size_t i = 0; i < records_.size(); ++i) {
      if (records_[i].event == "start") {
        if (const Entry* e = model_.owners().of(records_[i]))
          last[e] = i;
      }
    }
    const int64_t from = request_.now - request_.now % 60 + 60;
    for (const Entry* e : entries) {
      const auto it = last.find(e);
      const RunRecord* start = it != last.end() ? &records_[it->second] : nullptr;
      const RunRecord* end = start != nullptr ? model_.ends()[it->second] : nullptr;
      const bool bad = start != nullptr && failed(*start, end);
      const std::optional<Start> next = next_start(schedule_, zone_, e->line, from);
      raw(std::string("<tr id=\"line-") + std::to_string(e->line) + "\"" +
          (bad ? " class=\"failed\"" : "") + "><td>" + std::to_string(e->line) +
          (e->at ? " AT" : "") + "</td><td>");
      text(entry_name(*e));
      raw("</td><td>");
      text(next ? minute_text(zone_.local(next->instant)) : "-");
      raw("</td><td>");
      text(start != nullptr ? time_text(start->time) : "-");
      raw("</td><td>");
      text(start != nullptr ? (bad ? "! " : "") + result_text(*start, end) : "-");
      raw("</td><td>");
      raw(runs_shown(e));
      raw("</td><td class=\"line\">");
      text(e->proc->origline);
      raw("</td></tr>");
    }
    raw("</tbody></table>");
  }

  // "12, 2 failed, 1 without an end, 3 due without a start": the runs of the
  // entry's row on the page, and the planned starts before now that none answers.
  std::string runs_shown(const Entry* e) const {
    if (e->at)
      return "";
    for (const Row& r : model_.rows()) {
      if (r.entry != e)
        continue;
      std::size_t bad = 0, open = 0;
      for (const Run& run : r.runs) {
        bad += run.cls == RunClass::kOk || run.cls == RunClass::kOpen ? 0 : 1;
        open += run.cls == RunClass::kOpen ? 1 : 0;
      }
      int missed = 0;
      for (const Skip& k : r.skips) missed += k.count;
      std::string s = std::to_string(r.runs.size());
      if (bad > 0)
        s += ", " + std::to_string(bad) + " failed";
      if (open > 0)
        s += ", " + std::to_string(open) + " without an end";
      if (missed > 0)
        s += ", " + std::to_string(missed) + " due without a start";
      return s;
    }
    return "";
  }

  // The runs on the page that did not end well, and the starts that did not
  // happen, in order of time.
  void problem_table() {
    struct Problem {
      int64_t when;
      const Row* row;
      const Run* run;    // or
      const Skip* skip;  // this
    };
    std::vector<Problem> problems;
    for (const Row& r : model_.rows()) {
      for (const Run& run : r.runs) {
        if (run.cls != RunClass::kOk)
          problems.push_back({run.start->time.utc_ms / 1000, &r, &run, nullptr});
      }
      for (const Skip& s : r.skips) problems.push_back({s.first, &r, nullptr, &s});
    }
    std::stable_sort(problems.begin(), problems.end(),
                     [](const Problem& a, const Problem& b) { return a.when < b.when; });
    raw("<h2>Runs that did not end well, and starts that did not happen</h2>");
    if (problems.empty()) {
      raw("<p>None on this page.</p>");
      return;
    }
    raw("<table id=\"problems\"><thead><tr><th>When</th><th>Row</th><th>What</th></tr></thead>"
        "<tbody>");
    for (std::size_t i = 0; i < problems.size() && i < kMaxProblemRows; ++i) {
      const Problem& p = problems[i];
      raw("<tr><td>");
      text(local_text(p.when));
      raw("</td><td>");
      text(p.row->label);
      raw("</td><td>");
      if (p.run != nullptr) {
        const RunRecord& s = *p.run->start;
        text((p.row->one_shot ? s.entry + ": " : std::string()) + result_text(s, p.run->end));
      } else {
        text(p.skip->count == 1 ? "due, no start recorded"
                                : std::to_string(p.skip->count) + " starts due until " +
                                      local_text(p.skip->last) + ", none recorded");
      }
      raw("</td></tr>");
    }
    raw("</tbody></table>");
    if (problems.size() > kMaxProblemRows)
      raw("<p>and " + std::to_string(problems.size() - kMaxProblemRows) + " more.</p>");
  }

  const Model& model_;
  Zone& zone_;
  const std::vector<RunRecord>& records_;
  const Schedule& schedule_;
  const ReportRequest& request_;
  double scale_ = 1;
  std::string out_;
};

}  // namespace

void append_escaped(std::string* out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    uint32_t cp;
    const std::size_t len = utf8_sequence(text, i, &cp);
    if (len == 0 || (cp < 0x20 && c != '\t' && c != '\n') || cp == 0x7f) {
      out->append("\xef\xbf\xbd");
      i += len == 0 ? 1 : len;
      continue;
    }
    switch (c) {
      case '&':
        out->append("&amp;");
        break;
      case '<':
        out->append("&lt;");
        break;
      case '>':
        out->append("&gt;");
        break;
      case '"':
        out->append("&quot;");
        break;
      case '\'':
        out->append("&#39;");
        break;
      default:
        out->append(text.substr(i, len));
    }
    i += len;
  }
}

void set_report_span(Zone& zone, int64_t now, const CivilMinute* from, int days,
                     ReportRequest* request) {
  CivilMinute first;
  if (from != nullptr) {
    first = *from;
  } else {
    first = zone.local(now);
    first = minute_at(
        (days_from_civil(first.year, first.month, first.day) - std::min(3, days - 1)) * 1440);
  }
  const CivilMinute last = minute_at(minute_number(first) + int64_t{days} * 1440);
  request->from = zone.first_instant(first);
  request->until = zone.first_instant(last);
  request->now = now;
}

std::string report_page(const Schedule& schedule, Zone& zone, const std::vector<RunRecord>& records,
                        const ReportRequest& request) {
  const Model model(schedule, zone, records, request);
  return Writer(model, zone, records, schedule, request).page();
}

}  // namespace tavo2::check
