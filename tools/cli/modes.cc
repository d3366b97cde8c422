#include "tools/cli/modes.h"

#include <iterator>
#include <optional>
#include <vector>

namespace vemra {
namespace tools {
namespace {

// A column of the matrix: a mode, the plan, or a form of the output or of the
// comm model that other options exclude. It is chosen by its option; the
// tune by none of the other modes' options. Two modes are never chosen
// together: the matrix excludes or refuses every pair.
struct Column {
  std::optional<Mode> mode;  // none for the plan and the forms
  const char *option;        // nullptr: the tune
  // What the column says of an option it refuses; {} is the option, or with
  // names_all every option it refuses, "a, b and c".
  const char *refusal;
  bool names_all;
  // What it says of an option it needs; {} is the option, or "a or b" for a
  // group of which it needs one.
  const char *requirement;
};

constexpr Column kColumns[] = {
    {Mode::kTune, nullptr, nullptr, false, "{} is required"},
    {Mode::kDryRun, "--dry-run", nullptr, false, "{} is required"},
    {Mode::kEstimateOnly, "--estimate-only", nullptr, false, "{} is required"},
    {Mode::kHistory, "--history", "--history and --revert read no profile: drop {}", true, nullptr},
    {Mode::kRevert, "--revert", "--history and --revert read no profile: drop {}", true, nullptr},
    {Mode::kRankSummaryOut, "--rank-summary-out",
     "--rank-summary-out writes a summary and tunes nothing: drop {}", false, nullptr},
    {std::nullopt, "--plan", nullptr, false, nullptr},
    {std::nullopt, "--json", nullptr, false, nullptr},
    {std::nullopt, "--tsv", nullptr, false, nullptr},
    {std::nullopt, "--quiet", nullptr, false, nullptr},
    {std::nullopt, "--comm-table", nullptr, false, nullptr},
};
constexpr size_t kColumnCount = std::size(kColumns);

// One option's rule in each column:
//   .  free: it may be given (it may do nothing there)
//   x  it and the column's option exclude each other
//   n  it works only with the column's option
//   -  the column refuses it: it does nothing there
//   r  the column needs it
//   o  the column needs one of the options marked o
struct Row {
  const char *option;
  char rules[2 * kColumnCount];  // a cell, then a space between cells
};

// Adding an option's rules, or a rule to an option, is one row or one cell.
// The column order is also the order in which the columns' refusals are
// checked; the row order, the order in which a column names the first option
// it refuses or needs.
// clang-format off
constexpr Row kMatrix[] = {
    //                      tune
    //                      | dry run
    //                      | | estimate only
    //                      | | | history
    //                      | | | | revert
    //                      | | | | | rank summary out
    //                      | | | | | | plan
    //                      | | | | | | | json
    //                      | | | | | | | | tsv
    //                      | | | | | | | | | quiet
    //                      | | | | | | | | | | comm table
    {"--profile",          "o o o - - . . . . . ."},
    {"--rank-summary",     "o o o - - . . . . . ."},
    {"--rank-summary-out", ". . . - - . . . . . ."},
    {"--work-dir",         "r r . - - - . . . . ."},
    {"--write-summary",    ". . . . . - . . . . ."},
    {"--dry-run",          ". . x x x - . . . . ."},
    {"--estimate-only",    ". x . x x - . . . . ."},
    {"--retune",           ". . x x x - . . . . ."},
    {"--entry",            ". . x x x - . . . . ."},
    {"--history",          ". . . . x . . . . . ."},
    {"--top",              ". . . . . - . . . . ."},
    {"--html",             ". . . . . - . . . . ."},
    {"--tune-from",        ". . . . . - . . . . ."},
    {"--straggler-exit",   ". . . . . - . . . . ."},
    {"--plan",             ". . . - - - . . . . ."},
    {"--json",             ". . . . . . . . x x ."},
    {"--tsv",              ". . . . . . . . . x ."},
    {"--columns",          ". . . . . . . . . x ."},
    {"--ranks",            ". . . . . . n . . . ."},
    {"--latency",          ". . . . . . n . . . x"},
    {"--bandwidth",        ". . . . . . n . . . x"},
    {"--comm-table",       ". . . . . . n . . . ."},
    {"--bucket-cap",       ". . . . . . n . . . ."},
    {"--first-bucket",     ". . . . . . n . . . ."},
    {"--comm-from-trace",  ". . . . . . n . . . x"},
    {"--comm-channels",    ". . . . . . n . . . x"},
    {"--baseline-profile", ". . . . . . n . . . x"},
    {"--calibrate",        ". . . . . . n . . . x"},
    {"--search-first-bucket", ". . . . . . n . . . x"},
    {"--plan-trace",       ". . . . . . n . . . ."},
};
// clang-format on

char Cell(const Row &row, size_t column) { return row.rules[2 * column]; }

using Given = std::function<bool(const std::string &)>;

bool Chosen(size_t column, const Given &given) {
  if (kColumns[column].option != nullptr) return given(kColumns[column].option);
  for (const Column &other : kColumns) {
    if (other.mode && other.option != nullptr && given(other.option)) return false;
  }
  return true;
}

std::string Filled(const char *sentence, const std::string &names) {
  std::string text = sentence;
  const size_t at = text.find("{}");
  return text.replace(at, 2, names);
}

// "a", "a and b", "a, b and c".
std::string JoinedAnd(const std::vector<std::string> &names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  }
  return text;
}

std::string Refusal(size_t column, const Given &given) {
  std::vector<std::string> refused;
  bool any = false;
  for (const Row &row : kMatrix) {
    if (Cell(row, column) != '-') continue;
    refused.push_back(row.option);
    any = any || given(row.option);
    if (any && !kColumns[column].names_all) return Filled(kColumns[column].refusal, row.option);
  }
  return any ? Filled(kColumns[column].refusal, JoinedAnd(refused)) : "";
}

std::string Requirement(size_t column, const Given &given) {
  bool group_seen = false;
  for (const Row &row : kMatrix) {
    if (Cell(row, column) == 'r' && !given(row.option)) {
      return Filled(kColumns[column].requirement, row.option);
    }
    if (Cell(row, column) != 'o' || group_seen) continue;
    // The group is named where its first option stands.
    group_seen = true;
    std::string group;
    bool group_given = false;
    for (const Row &member : kMatrix) {
      if (Cell(member, column) != 'o') continue;
      group += (group.empty() ? "" : " or ") + std::string(member.option);
      group_given = group_given || given(member.option);
    }
    if (!group_given) return Filled(kColumns[column].requirement, group);
  }
  return "";
}

}  // namespace

const char *ModeName(Mode mode) {
  // In the order of Mode.
  static constexpr const char *kNames[] = {
      "tune", "dry run", "estimate only", "rank summary out", "history", "revert"};
  static_assert(std::size(kNames) == static_cast<size_t>(Mode::kRevert) + 1);
  return kNames[static_cast<size_t>(mode)];
}

Mode ModeOf(const Given &given) {
  for (const Column &column : kColumns) {
    if (column.mode && column.option != nullptr && given(column.option)) return *column.mode;
  }
  return Mode::kTune;
}

void DeclareModeRules(CLI::App &app) {
  for (const Row &row : kMatrix) {
    CLI::Option *option = app.get_option(row.option);
    for (size_t column = 0; column < kColumnCount; ++column) {
      if (kColumns[column].option == nullptr) continue;
      if (Cell(row, column) == 'x') option->excludes(app.get_option(kColumns[column].option));
      if (Cell(row, column) == 'n') option->needs(app.get_option(kColumns[column].option));
    }
  }
}

std::string CheckModeRules(const Given &given) {
  for (size_t column = 0; column < kColumnCount; ++column) {
    if (kColumns[column].refusal == nullptr || !Chosen(column, given)) continue;
    const std::string refusal = Refusal(column, given);
    if (!refusal.empty()) return refusal;
  }
  for (size_t column = 0; column < kColumnCount; ++column) {
    if (kColumns[column].requirement == nullptr || !Chosen(column, given)) continue;
    const std::string requirement = Requirement(column, given);
    if (!requirement.empty()) return requirement;
  }
  return "";
}

}  // namespace tools
}  // namespace vemra
