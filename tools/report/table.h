// The report as a table for a person, on standard output: fitted to the
// terminal's width, or whole into a pipe, or tab-separated for other tools.
#ifndef VEMRA_TOOLS_REPORT_TABLE_H_
#define VEMRA_TOOLS_REPORT_TABLE_H_

#include <string>
#include <vector>

#include "tools/report/model.h"
#include "tools/report/terminal.h"

namespace vemra {
namespace tools {

struct TableOptions {
  Terminal terminal;
  // The columns to show (names of TableColumnNames()); empty: every column,
  // as many as fit.
  std::vector<std::string> columns;
  // The table alone, tab-separated and whole, on standard output; the lines
  // around it go to standard error.
  bool tsv = false;
};

// The names of the table's columns, in the table's order. "ranks" stands
// for the columns of every rank's estimate.
const std::vector<std::string> &TableColumnNames();

// The order in which a table too wide for the terminal leaves columns out;
// the columns not named here always stay.
const std::vector<std::string> &TableDropOrder();

void PrintTable(const RunReport &report, const TableOptions &options);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_REPORT_TABLE_H_
