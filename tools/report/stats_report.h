// How the table and the JSON report show the per-gradient statistics, the
// summary above them and the ranks of a run with several profiles.
#ifndef VEMRA_TOOLS_REPORT_STATS_REPORT_H_
#define VEMRA_TOOLS_REPORT_STATS_REPORT_H_

#include <cstddef>
#include <string>
#include <vector>

#include "tools/report/diagnosis.h"
#include "tools/report/model.h"

namespace vemra {
namespace tools {

// "ns" when the stamps were converted, else "stamp units".
std::string TimeUnitText(const RunReport &report);

// The lines above the table: loops, gradients, the total estimated backward
// time, the unsteady gradients, the largest cvs and, with several profiles,
// one line per rank and the profile that was tuned.
std::vector<std::string> SummaryLines(const RunReport &report);

// The gradient positions the table shows, in order (all, or the --top
// largest estimates).
std::vector<size_t> TablePositions(const RunReport &report);

// A time of the report for a person: with stamps converted to nanoseconds,
// three significant digits in ns, us, ms or s ("1.20 ms"); in stamp units
// the integer alone.
std::string TimeText(const RunReport &report, double value);
// A time in nanoseconds with three significant digits in ns, us, ms or s.
std::string NanosecondsText(double ns);

// What the statistics add to the table's columns (by their names in
// TableColumnNames(), "ranks" once per rank shown) and to the row of a
// position. Both are empty when the report has no statistics. `readable`
// cells carry TimeText() times and leave out the start stamp's figures
// ("-"); else every number is as the statistics hold it.
std::vector<std::string> StatsColumns(const RunReport &report);
std::vector<std::string> StatsCells(const RunReport &report, size_t position,
                                    bool readable = false);

// The "stats" object of a gradient.
Json StatsJson(const GradientStats &stats);
// The "spread" object of a gradient over the ranks; null with one profile.
Json SpreadJson(const RunReport &report, size_t position);
// The "summary" object.
Json SummaryJson(const RunReport &report);
// The "ranks" list; empty with one profile.
Json RanksJson(const RunReport &report);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_REPORT_STATS_REPORT_H_
