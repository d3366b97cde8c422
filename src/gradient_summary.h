// Header step of the gradient summary reader. Internal.
#ifndef VEMRA_SRC_GRADIENT_SUMMARY_H_
#define VEMRA_SRC_GRADIENT_SUMMARY_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "src/input_rules.h"

namespace vemra {

// Positions of the columns the reader uses. A column that the header does not
// name keeps position 0, so its field comes from the first cell of a row.
struct SummaryColumns {
  int32_t traceNodeNameIndex = 0;
  int32_t groupNameIndex = 0;
  int32_t dataTypeIndex = 0;
  int32_t gradientSizeIndex = 0;
  int32_t graphIdIndex = 0;
};

// Sets the index of every column whose name is a whole header cell; when a
// name occurs more than once, its last cell counts. Indexes of names that no
// cell carries are left as they are. Writes one info line with the indexes.
void GetIndexInfo(const std::vector<std::string> &headerCells, SummaryColumns &columns);

// The header step without its line: found[c] becomes the position of the
// last cell that names column c (rules::SummaryColumn), or -1.
void FindSummaryColumns(const std::vector<std::string> &headerCells,
                        int32_t found[rules::kSummaryColumnCount]);

// The cell that starts at p, or false when the text has no further cell:
// every comma ends a cell, there is no quoting and no trimming, and a text
// that ends with a comma has no empty cell after it. Moves p past the cell
// and its comma.
inline bool NextSummaryCell(const char *&p, const char *end, std::string_view *cell) {
  if (p >= end) return false;
  const char *comma = static_cast<const char *>(std::memchr(p, ',', end - p));
  const char *cell_end = comma != nullptr ? comma : end;
  *cell = std::string_view(p, static_cast<size_t>(cell_end - p));
  p = comma != nullptr ? comma + 1 : end;
  return true;
}

// The cells of one line (without its line feed) as the reader takes them:
// the line's text ends at its first zero byte.
std::vector<std::string> SummaryCells(std::string_view line);

}  // namespace vemra

#endif  // VEMRA_SRC_GRADIENT_SUMMARY_H_
