#include "tools/report/stats_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <utility>

#include "src/input_rules.h"
#include "tools/base/units.h"
#include "tools/report/stats.h"
#include "tools/report/words.h"

namespace vemra {
namespace tools {
namespace {

// Up to this many ranks, the table has a column of estimates per rank.
constexpr size_t kMaxRankColumns = 8;
// Below this many kept values per gradient the report asks for more loops.
constexpr size_t kFewestSteadyKeptValues = 5;

// A position beyond the gradients gives an empty name instead of a read past the end.
std::string OpName(const RunReport &report, size_t position) {
  const std::vector<GradientInfo> &gradients = report.outcome.gradients;
  return position < gradients.size() ? gradients[position].opName : std::string();
}

// Statistics count only when there is one entry per gradient, because both lists are addressed by
// the same position.
bool HasStats(const RunReport &report) {
  return !report.stats.empty() && report.stats.size() == report.outcome.gradients.size();
}

// One spread per statistics entry is required, so a position that is valid in stats is also valid
// in spreads.
bool HasRanks(const RunReport &report) {
  return !report.ranks.empty() && report.spreads.size() == report.stats.size();
}

// How far a rank's total lies above the median total, in percent; none when
// the median is 0.
Json PercentAboveMedian(const RunReport &report, const RankReport &rank) {
  if (report.medianTotal == 0) return nullptr;
  // Both totals become doubles before the subtraction, so a total below the median gives a
  // negative figure: 90 against 100 gives -10, and 120 gives 20.
  const double above = static_cast<double>(rank.total) - static_cast<double>(report.medianTotal);
  return above * 100.0 / static_cast<double>(report.medianTotal);
}

void AppendRankLines(const RunReport &report, std::vector<std::string> *lines) {
  const std::string unit = TimeUnitText(report);
  lines->push_back(std::to_string(report.ranks.size()) + " ranks: median total " +
                   std::to_string(report.medianTotal) + " " + unit +
                   "; a straggler's total exceeds it by more than " +
                   Fixed(report.stragglerThresholdPercent, 1) + " %");
  std::vector<std::vector<std::string>> rows;
  for (size_t r = 0; r < report.ranks.size(); ++r) {
    const RankReport &rank = report.ranks[r];
    const Json above = PercentAboveMedian(report, rank);
    std::vector<std::string> row = {"rank " + std::to_string(r), RankName(rank.label, rank.file),
                                    "total " + std::to_string(rank.total) + " " + unit,
                                    above.is_null() ? ""
                                                    : (above.get<double>() >= 0 ? "+" : "") +
                                                          Fixed(above.get<double>(), 1) + " %"};
    std::string marks = rank.straggler ? "straggler" : "";
    if (r == report.slowestRank) marks += marks.empty() ? "slowest" : ", slowest";
    if (r == report.tunedRank && r != report.slowestRank)
      marks += marks.empty() ? "tuned" : ", tuned";
    row.push_back(marks);
    rows.push_back(std::move(row));
  }
  std::vector<size_t> widths(5, 0);
  for (const auto &row : rows) {
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  for (const auto &row : rows) {
    std::string line = " ";
    for (size_t c = 0; c < row.size(); ++c) {
      line += " " + row[c];
      if (c + 1 < row.size()) line.append(widths[c] - row[c].size() + 1, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines->push_back(line);
  }
  const RankReport &tuned = report.ranks[report.tunedRank];
  lines->push_back(std::string(WordsOf(report.mode).tunedWith) + " " +
                   RankName(tuned.label, tuned.file) + " (rank " +
                   std::to_string(report.tunedRank) + ", " + WordsOf(report.tuneRule).line + ")");
}

// How the stamps were read, when they were converted: " (stamps read in
// ms, as --time-unit says)".
std::string StampUnitText(const RunReport &report) {
  if (!report.stampUnit || !report.timeUnit) return "";
  return std::string(" (stamps read in ") + TimeUnitName(*report.stampUnit) +
         (report.stampUnitGiven ? ", as --time-unit says)"
                                : ", the trace format's unit; --time-unit names another)");
}

}  // namespace

std::string TimeUnitText(const RunReport &report) { return UnitText(report.timeUnit); }

std::vector<std::string> SummaryLines(const RunReport &report) {
  std::vector<std::string> lines;
  if (!HasStats(report)) return lines;
  const StatsSummary &summary = report.summary;
  const std::string unit = TimeUnitText(report);
  const size_t gaps = summary.gradients > 0 ? summary.gradients - 1 : 0;
  lines.push_back(std::to_string(summary.loops) + " loops, " + std::to_string(summary.gradients) +
                  " gradients; times in " + unit + StampUnitText(report));
  lines.push_back("total estimated backward time: " + std::to_string(summary.totalTime) + " " +
                  unit + " (the sum of the " + std::to_string(gaps) +
                  " gaps; position 0 is the first redirect task's start stamp)");
  char threshold[32];
  std::snprintf(threshold, sizeof threshold, "%g", report.unsteadyCv);
  lines.push_back("unsteady gradients: " + std::to_string(summary.unsteady) + " of " +
                  std::to_string(gaps) + " (cv over the kept loop values above " + threshold + ")");
  // A cv of two or three values says little about a gradient.
  const size_t kept =
      summary.loops > rules::kDroppedLargestLoops ? summary.loops - rules::kDroppedLargestLoops : 0;
  if (kept > 0 && kept < kFewestSteadyKeptValues) {
    const size_t loops = kFewestSteadyKeptValues + rules::kDroppedLargestLoops;
    lines.push_back("each estimate is made of " + std::to_string(kept) + " kept loop value" +
                    (kept == 1 ? "" : "s") + " (" + std::to_string(summary.loops) +
                    " loops less the " + std::to_string(rules::kDroppedLargestLoops) +
                    " largest), too few for a steady cv: profile at least " +
                    std::to_string(loops) + " loops for " +
                    std::to_string(kFewestSteadyKeptValues));
  }
  // The library's own check is absolute and over every loop; its warnings on
  // standard error name gradients this report may call steady.
  std::vector<size_t> flagged;
  for (const GradientStats &s : report.stats) {
    if (!s.isStart && s.libraryUnsteady) flagged.push_back(s.position);
  }
  if (!flagged.empty()) {
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g", rules::kDeviationWarnLimit);
    std::string line = "the library's stability warning (a deviation above " + std::string(limit) +
                       " " + unit + " over every loop) names " + std::to_string(flagged.size()) +
                       ":";
    for (size_t k = 0; k < flagged.size() && k < kLargestCvCount; ++k) {
      line += (k == 0 ? " " : ", ") + OpName(report, flagged[k]) + " (" +
              std::to_string(flagged[k]) + ")";
    }
    if (flagged.size() > kLargestCvCount) {
      line += " and " + std::to_string(flagged.size() - kLargestCvCount) + " more";
    }
    lines.push_back(line);
  }
  if (!summary.largestCv.empty()) {
    std::string line = "largest cv:";
    for (size_t k = 0; k < summary.largestCv.size(); ++k) {
      const GradientStats &s = report.stats[summary.largestCv[k]];
      line += (k == 0 ? " " : ", ") + OpName(report, s.position) + " (" +
              std::to_string(s.position) + ") " + Fixed(*s.cv, 3);
    }
    lines.push_back(line);
  }
  if (HasRanks(report)) AppendRankLines(report, &lines);
  const std::vector<size_t> shown = TablePositions(report);
  if (shown.size() < report.stats.size()) {
    lines.push_back("showing the " + std::to_string(shown.size()) +
                    " gradients with the largest estimates, largest first (--top); the JSON "
                    "report holds all " +
                    std::to_string(report.stats.size()));
  }
  return lines;
}

std::vector<size_t> TablePositions(const RunReport &report) {
  // Without statistics there are no estimates to rank by, so every gradient is shown in order and
  // --top has no effect.
  if (!HasStats(report)) {
    std::vector<size_t> all(report.outcome.gradients.size());
    for (size_t j = 0; j < all.size(); ++j) all[j] = j;
    return all;
  }
  return LargestEstimates(report.stats, report.top);
}

std::vector<std::string> StatsColumns(const RunReport &report) {
  if (!HasStats(report)) return {};
  std::vector<std::string> columns = {"min", "median",   "max",  "sd",
                                      "cv",  "unsteady", "kept", "dropped"};
  if (HasRanks(report)) {
    if (report.ranks.size() <= kMaxRankColumns)
      columns.insert(columns.end(), report.ranks.size(), "ranks");
    columns.insert(columns.end(), {"rank-min", "rank-max", "slowest"});
  }
  return columns;
}

std::string TimeText(const RunReport &report, double value) {
  if (report.timeUnit != TimeUnit::kNanosecond) {
    return value == static_cast<double>(static_cast<uint64_t>(value))
               ? std::to_string(static_cast<uint64_t>(value))
               : Fixed(value, 2);
  }
  return NanosecondsText(value);
}

std::string NanosecondsText(double value) {
  // The next larger unit once the value would round to 1000 of this one.
  size_t unit = 0;
  while (unit + 1 < std::size(kTimeUnits)) {
    const double step = static_cast<double>(NanosecondsPer(kTimeUnits[unit + 1]) /
                                            NanosecondsPer(kTimeUnits[unit]));
    if (std::fabs(value) < step - 0.5) break;
    value /= step;
    ++unit;
  }
  const char *name = TimeUnitName(kTimeUnits[unit]);
  if (unit == 0 && value == static_cast<double>(static_cast<uint64_t>(value))) {
    return std::to_string(static_cast<uint64_t>(value)) + " " + name;
  }
  const int decimals = std::fabs(value) < 9.995 ? 2 : std::fabs(value) < 99.95 ? 1 : 0;
  return Fixed(value, decimals) + " " + name;
}

std::vector<std::string> StatsCells(const RunReport &report, size_t position, bool readable) {
  if (!HasStats(report) || position >= report.stats.size()) return {};
  const GradientStats &s = report.stats[position];
  // A start stamp read as a time says nothing: the readable row leaves it out.
  const bool hide = readable && s.isStart;
  const auto time = [&](uint64_t value) {
    if (hide) return std::string("-");
    return readable ? TimeText(report, static_cast<double>(value)) : std::to_string(value);
  };
  std::string dropped;
  for (const DroppedValue &d : s.dropped) {
    if (!dropped.empty()) dropped += ' ';
    dropped += time(d.value) + "@" + std::to_string(d.loop);
  }
  if (hide) dropped = "-";
  std::vector<std::string> cells = {time(s.min), time(s.median), time(s.max)};
  if (s.isStart) {
    cells.insert(cells.end(), {hide ? "-" : "(start stamp)", "-", hide ? "start" : "-"});
  } else {
    cells.push_back(readable && report.timeUnit == TimeUnit::kNanosecond
                        ? TimeText(report, s.keptSd)
                        : Fixed(s.keptSd, 2));
    cells.push_back(s.cv ? Fixed(*s.cv, 3) : "-");
    cells.push_back(s.unsteady ? "yes" : "no");
  }
  cells.push_back(std::to_string(s.kept) + "/" + std::to_string(s.loops));
  cells.push_back(dropped);
  if (HasRanks(report)) {
    if (report.ranks.size() <= kMaxRankColumns) {
      for (const RankReport &rank : report.ranks) {
        cells.push_back(position < rank.estimates.size() ? time(rank.estimates[position]) : "-");
      }
    }
    const GradientSpread &spread = report.spreads[position];
    cells.insert(cells.end(),
                 {time(spread.min), time(spread.max), std::to_string(spread.slowestRank)});
  }
  return cells;
}

Json StatsJson(const GradientStats &s) {
  // Members are appended in their order: a report holds one such object per
  // gradient, and looking each key up before inserting it would cost more
  // than the statistics themselves.
  Json dropped = Json::array();
  for (const DroppedValue &d : s.dropped) {
    Json value = Json::object();
    // The reference points into value, so it has to be filled before value is moved into the list.
    Json::object_t &members = value.get_ref<Json::object_t &>();
    members.reserve(2);
    members.emplace_back("value", d.value);
    members.emplace_back("loop", d.loop);
    dropped.push_back(std::move(value));
  }
  Json stats = Json::object();
  Json::object_t &members = stats.get_ref<Json::object_t &>();
  // Room for the 13 members below; adjust it when one is added. Appending does not look for an
  // existing key, so each key may be appended only once.
  members.reserve(13);
  members.emplace_back("kind", s.isStart ? "start" : "gap");
  members.emplace_back("loops", s.loops);
  members.emplace_back("kept", s.kept);
  members.emplace_back("min", s.min);
  members.emplace_back("median", s.median);
  members.emplace_back("max", s.max);
  members.emplace_back("estimate", s.estimate);
  // The figures that ComputeStats does not work out for the start stamp are written as null, so
  // that a reader does not take an initial value for a result.
  members.emplace_back("sd", s.isStart ? Json(nullptr) : Json(s.sd));
  members.emplace_back("cv", s.cv ? Json(*s.cv) : Json(nullptr));
  members.emplace_back("unsteady", s.isStart ? Json(nullptr) : Json(s.unsteady));
  members.emplace_back("kept_sd", s.isStart ? Json(nullptr) : Json(s.keptSd));
  members.emplace_back("library_unsteady", s.isStart ? Json(nullptr) : Json(s.libraryUnsteady));
  members.emplace_back("dropped", std::move(dropped));
  return stats;
}

Json SpreadJson(const RunReport &report, size_t position) {
  // The null also covers a position out of range.
  if (!HasRanks(report) || position >= report.spreads.size()) return nullptr;
  const GradientSpread &spread = report.spreads[position];
  return {{"min", spread.min}, {"max", spread.max}, {"slowest_rank", spread.slowestRank}};
}

Json SummaryJson(const RunReport &report) {
  const StatsSummary &summary = report.summary;
  Json largest = Json::array();
  // Reads cv through the position, so the summary must have been made from these same stats.
  for (const size_t position : summary.largestCv) {
    largest.push_back({{"index", position},
                       {"op_name", OpName(report, position)},
                       {"cv", *report.stats[position].cv}});
  }
  Json json;
  json["loops"] = summary.loops;
  json["gradients"] = summary.gradients;
  json["total_time"] = summary.totalTime;
  json["unsteady_gradients"] = summary.unsteady;
  json["largest_cv"] = std::move(largest);
  return json;
}

Json RanksJson(const RunReport &report) {
  Json ranks = Json::array();
  // A rank's number is its index in this list; tunedRank and slowestRank use the same numbering.
  for (size_t r = 0; r < report.ranks.size(); ++r) {
    const RankReport &rank = report.ranks[r];
    ranks.push_back({{"rank", r},
                     {"file", rank.file},
                     {"label", rank.label.empty() ? Json(nullptr) : Json(rank.label)},
                     {"total", rank.total},
                     {"percent_above_median", PercentAboveMedian(report, rank)},
                     {"straggler", rank.straggler},
                     {"tuned", r == report.tunedRank},
                     {"slowest", r == report.slowestRank},
                     {"estimates", rank.estimates}});
  }
  return ranks;
}

}  // namespace tools
}  // namespace vemra
