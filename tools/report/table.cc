#include "tools/report/table.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tools/report/changes.h"
#include "tools/report/plan_report.h"
#include "tools/report/pytorch_report.h"
#include "tools/report/stats_report.h"

namespace vemra {
namespace tools {
namespace {

// An op name keeps at least this many columns when the table is shortened.
constexpr size_t kMinOpNameWidth = 16;
// ... and at least this many on a terminal too narrow for the rest.
constexpr size_t kLeastOpNameWidth = 8;
constexpr size_t kGap = 2;

// The table's columns in their order: the name --columns takes, the title
// the table shows ("ranks" stands for a column per rank, "rank N"), and the
// place in the order in which a table too wide for the terminal leaves
// columns out (0: the column always stays).
struct Column {
  const char *name;
  const char *title;
  int dropped;
};
constexpr Column kColumns[] = {
    {"index", "index", 0},
    {"op", "op name", 0},
    {"group", "group", 3},
    {"type", "data type", 6},
    {"time", "time", 0},
    {"size", "size", 0},
    {"min", "min", 10},
    {"median", "median", 9},
    {"max", "max", 12},
    {"sd", "sd", 5},
    {"cv", "cv", 13},
    {"unsteady", "unsteady", 0},
    {"kept", "kept", 2},
    {"dropped", "dropped (value@loop)", 1},
    {"ranks", "rank ", 4},
    {"rank-min", "rank min", 7},
    {"rank-max", "rank max", 8},
    {"slowest", "slowest rank", 11},
};
constexpr size_t kGradientColumns = 6;  // index to size: every report has them

const Column &ColumnNamed(const std::string &name) {
  for (const Column &column : kColumns) {
    if (name == column.name) return column;
  }
  return kColumns[0];
}

// Where the lines of the report go: standard output, fitted to the width;
// with --tsv standard error, as they are.
class Sink {
 public:
  // The terminal describes standard output, so its width and colour are not used for standard
  // error. Width 0 makes FitLine hand lines back unbroken.
  explicit Sink(const TableOptions &options)
      : width_(options.tsv ? 0 : options.terminal.width),
        out_(options.tsv ? stderr : stdout),
        color_(options.terminal.color && !options.tsv) {}

  void Line(const std::string &text, size_t indent = 2) const {
    for (const std::string &line : FitLine(text, width_, indent)) {
      std::fprintf(out_, "%s\n", line.c_str());
    }
  }
  bool color() const { return color_; }
  size_t width() const { return width_; }

 private:
  size_t width_;
  std::FILE *out_;
  bool color_;
};

// names[c] belongs to cell c of each row and unsteady[r] to rows[r], so a change to one has to be
// made to the other. The titles have an entry in `unsteady` too, which is false and keeps them
// unpainted.
struct Table {
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> rows;  // rows[0]: the titles
  std::vector<bool> unsteady;                  // per row
};

Table BuildTable(const RunReport &report, bool readable) {
  Table table;
  for (size_t c = 0; c < kGradientColumns; ++c) table.names.push_back(kColumns[c].name);
  for (const std::string &name : StatsColumns(report)) table.names.push_back(name);
  table.rows.emplace_back();
  size_t rank = 0;
  for (const std::string &name : table.names) {
    const std::string title = ColumnNamed(name).title;
    table.rows[0].push_back(name == "ranks" ? title + std::to_string(rank++) : title);
  }
  table.unsteady.push_back(false);
  for (const size_t position : TablePositions(report)) {
    const GradientInfo &info = report.outcome.gradients[position];
    const bool start = position < report.stats.size() && report.stats[position].isStart;
    std::string time =
        readable ? TimeText(report, static_cast<double>(info.time)) : std::to_string(info.time);
    if (readable && start) time = "start";
    table.rows.push_back({std::to_string(info.index), info.opName, info.groupName, info.dataType,
                          time, report.joinSkipped ? "-" : std::to_string(info.gradientSize)});
    for (std::string &cell : StatsCells(report, position, readable)) {
      table.rows.back().push_back(std::move(cell));
    }
    table.unsteady.push_back(position < report.stats.size() && report.stats[position].unsteady);
  }
  return table;
}

// Keeps the columns in `keep` (by name).
void KeepColumns(Table *table, const std::vector<bool> &keep) {
  const auto filter = [&](auto *cells) {
    size_t out = 0;
    for (size_t c = 0; c < cells->size(); ++c) {
      if (c < keep.size() && keep[c]) (*cells)[out++] = std::move((*cells)[c]);
    }
    cells->resize(out);
  };
  filter(&table->names);
  for (auto &row : table->rows) filter(&row);
}

// Measures in display columns, not bytes. The titles count as a row, so a column is never narrower
// than its title.
std::vector<size_t> Widths(const Table &table) {
  std::vector<size_t> widths(table.names.size(), 0);
  for (const auto &row : table.rows) {
    for (size_t c = 0; c < row.size() && c < widths.size(); ++c) {
      widths[c] = std::max(widths[c], DisplayWidth(row[c]));
    }
  }
  return widths;
}

// Widths 5, 7 and 4 give 16 plus two gaps of 2, so 20. An empty table is set apart because size()
// - 1 would wrap around.
size_t TotalWidth(const std::vector<size_t> &widths) {
  size_t total = 0;
  for (const size_t w : widths) total += w;
  return total + (widths.empty() ? 0 : kGap * (widths.size() - 1));
}

// Shortens the op names in the middle, down to `least` columns, until the
// table fits `width`.
void ShortenOpNames(Table *table, size_t width, size_t least) {
  const std::vector<size_t> widths = Widths(*table);
  const size_t total = TotalWidth(widths);
  const auto op = std::find(table->names.begin(), table->names.end(), "op");
  if (total <= width || op == table->names.end()) return;
  const size_t c = static_cast<size_t>(op - table->names.begin());
  const size_t over = total - width;
  // With 110 columns for a width of 100, names up to 30 wide get a target of 20. If the excess is
  // as large as the names or larger, the difference is taken as 0 instead of wrapping, and `least`
  // decides.
  const size_t target = std::max(least, widths[c] > over ? widths[c] - over : 0);
  // Starts after the titles: "op name" takes 7 columns, fewer than either limit the callers pass,
  // so it never holds the column wide.
  for (size_t r = 1; r < table->rows.size(); ++r) {
    table->rows[r][c] = ShortenMiddle(table->rows[r][c], target);
  }
}

// Leaves columns out in the drop order until the table fits `width`.
void DropColumns(Table *table, size_t width) {
  for (const std::string &name : TableDropOrder()) {
    if (TotalWidth(Widths(*table)) <= width) break;
    std::vector<bool> keep(table->names.size(), true);
    for (size_t c = 0; c < keep.size(); ++c) keep[c] = table->names[c] != name;
    KeepColumns(table, keep);
  }
}

void PrintRows(const Table &table, const Sink &sink) {
  const std::vector<size_t> widths = Widths(table);
  for (size_t r = 0; r < table.rows.size(); ++r) {
    const auto &row = table.rows[r];
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      // An unsteady gradient's name and its "yes".
      const std::string &name = table.names[c];
      const bool marked = table.unsteady[r] && (name == "op" || name == "unsteady");
      line += marked ? Paint(row[c], name == "op" ? Tint::kWarning : Tint::kAlarm, sink.color())
                     : row[c];
      if (c + 1 < row.size()) {
        const size_t pad = widths[c] - DisplayWidth(row[c]) + kGap;
        line.append(pad, ' ');
      }
    }
    std::printf("%s\n", line.c_str());
  }
}

// A terminal narrower than the narrowest table: one gradient a line as
// "name: value" pairs, whole numbers and op names that wrap.
void PrintPairs(const Table &table, const Sink &sink) {
  const auto unsteady = std::find(table.names.begin(), table.names.end(), "unsteady");
  for (size_t r = 1; r < table.rows.size(); ++r) {
    std::vector<std::string> cells = table.rows[r];
    if (table.unsteady[r] && unsteady != table.names.end()) {
      std::string &cell = cells[static_cast<size_t>(unsteady - table.names.begin())];
      cell = Paint(cell, Tint::kAlarm, sink.color());
    }
    sink.Line(PairsLine(table.names, cells));
  }
}

void PrintTsv(const Table &table) {
  for (const auto &row : table.rows) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      if (c > 0) line += '\t';
      // A tab or a line end inside a cell would break the row.
      for (const char ch : row[c]) line += ch == '\t' || ch == '\n' || ch == '\r' ? ' ' : ch;
    }
    std::printf("%s\n", line.c_str());
  }
}

// The line that takes position 0's start stamp out of the table.
std::string StartLine(const RunReport &report) {
  if (report.stats.empty() || !report.stats[0].isStart || report.outcome.gradients.empty()) {
    return "";
  }
  const GradientInfo &first = report.outcome.gradients[0];
  return "start stamp of position 0 (" + first.opName + "): " + std::to_string(first.time) + " " +
         TimeUnitText(report) + "; the table shows \"start\" for it";
}

void PrintGradients(const RunReport &report, const TableOptions &options, const Sink &sink) {
  for (std::string line : SummaryLines(report)) {
    // A rank's line ("  rank 3  file  total ...  straggler") shows its mark
    // in colour.
    const size_t mark = line.rfind("  straggler");
    if (sink.color() && line.rfind("  rank ", 0) == 0 && mark != std::string::npos) {
      line.replace(mark + 2, 9, Paint("straggler", Tint::kAlarm, true));
    }
    sink.Line(line);
  }
  Table table = BuildTable(report, !options.tsv);
  if (!options.columns.empty()) {
    std::vector<bool> keep(table.names.size(), false);
    for (size_t c = 0; c < keep.size(); ++c) {
      keep[c] = std::find(options.columns.begin(), options.columns.end(), table.names[c]) !=
                options.columns.end();
    }
    KeepColumns(&table, keep);
  }
  if (options.tsv) {
    PrintTsv(table);
    return;
  }
  const std::vector<size_t> shown = TablePositions(report);
  const std::string start = StartLine(report);
  if (!start.empty() && std::find(shown.begin(), shown.end(), 0) != shown.end()) sink.Line(start);
  if (sink.width() > 0) {
    // Chosen columns stay; only the op names give way, and below the
    // narrowest table the rows become lines of pairs.
    if (options.columns.empty()) DropColumns(&table, sink.width());
    Table narrowed = table;
    if (options.columns.empty()) ShortenOpNames(&narrowed, sink.width(), kMinOpNameWidth);
    ShortenOpNames(&narrowed, sink.width(), kLeastOpNameWidth);
    if (TotalWidth(Widths(narrowed)) > sink.width()) {
      PrintPairs(table, sink);
      return;
    }
    table = std::move(narrowed);
  }
  PrintRows(table, sink);
}

std::string EntryTitle(const EntryReport &entry) {
  std::string title = "entry " + std::to_string(entry.position);
  if (!entry.modelName.empty()) title += " (" + entry.modelName + ")";
  return title;
}

void PrintChanges(const RunReport &report, const Sink &sink) {
  const Changes changes = DescribeChanges(report);
  const bool dry_run = report.mode == RunMode::kDryRun;
  const size_t n = changes.patched.size();
  const std::string file = "fusion library " + report.outcome.fusionPath + ":";
  if (!report.bankError.empty()) {
    sink.Line(file + " " +
              Paint("not written (" + report.bankError + ")", Tint::kAlarm, sink.color()) +
              "; it holds its previous content. " + std::to_string(n) +
              (n == 1 ? " entry was" : " entries were") + " to be patched:");
  } else if (n == 0) {
    sink.Line(file + " no entry " + (dry_run ? "would be patched (dry run)" : "patched") + ": " +
              NoChangeSummary(changes, report));
  } else {
    sink.Line(file + " " +
              Paint(std::to_string(n) + (n == 1 ? " entry " : " entries ") +
                        (dry_run ? "would be patched (dry run)" : "patched"),
                    Tint::kChange, sink.color()));
  }
  for (const EntryChange &change : changes.patched) {
    const EntryReport &entry = *change.entry;
    sink.Line("  " + Paint(EntryTitle(entry), Tint::kChange, sink.color()) +
                  (change.note.empty() ? "" : ": ") + change.note,
              4);
    for (const std::string &line : ArrayChangeLines(entry, changes)) sink.Line("    " + line, 4);
  }
  for (const EntryChange &change : changes.unchanged) {
    sink.Line("  " + EntryTitle(*change.entry) + " left as it is: " + change.note, 4);
  }
  if (dry_run) return;
  if (!report.bankError.empty()) return;
  if (!report.outcome.update.written) {
    sink.Line("nothing was written: no entry's arrays change, the file keeps its bytes", 2);
  } else if (report.historyRecord != 0) {
    const std::string id = std::to_string(report.historyRecord);
    sink.Line("history: recorded as #" + id + " in " + report.journal + " (" +
                  report.revertCommand + " puts it back)",
              2);
  }
}

// "skipped trace events: 5 (no loop 2, no duration 3)"
void PrintSkipped(const SkippedEvents &skipped, const Sink &sink) {
  if (skipped.Total() == 0) return;
  std::string reasons;
  for (const SkippedEvents::Reason &reason : skipped.Reasons()) {
    if (reason.count == 0) continue;
    // The separator depends on the text so far, not on the position in the loop, since reasons
    // with a count of 0 are passed over.
    reasons += (reasons.empty() ? "" : ", ") + std::string(reason.words) + " " +
               std::to_string(reason.count);
  }
  sink.Line("skipped trace events: " + std::to_string(skipped.Total()) + " (" + reasons + ")");
}

}  // namespace

const std::vector<std::string> &TableColumnNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (const Column &column : kColumns) all.push_back(column.name);
    return all;
  }();
  return names;
}

const std::vector<std::string> &TableDropOrder() {
  static const std::vector<std::string> order = [] {
    std::vector<const Column *> dropped;
    for (const Column &column : kColumns) {
      if (column.dropped > 0) dropped.push_back(&column);
    }
    std::sort(dropped.begin(), dropped.end(),
              [](const Column *a, const Column *b) { return a->dropped < b->dropped; });
    std::vector<std::string> names;
    for (const Column *column : dropped) names.push_back(column->name);
    return names;
  }();
  return order;
}

void PrintTable(const RunReport &report, const TableOptions &options) {
  const Sink sink(options);
  PrintGradients(report, options, sink);
  PrintSkipped(report.skippedEvents, sink);
  for (const std::string &line : PytorchLines(report)) sink.Line(line, 4);
  if (report.joinSkipped) {
    sink.Line(
        "estimate only: no work directory given, so the join with the gradient summary was "
        "skipped (no sizes); no fusion library file was read or written");
  } else if (report.mode == RunMode::kEstimateOnly) {
    sink.Line("estimate only: no fusion library file was read or written");
  } else {
    PrintChanges(report, sink);
  }
  for (const std::string &line : PlanLines(report, sink.width())) sink.Line(line, 4);
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace tools
}  // namespace vemra
