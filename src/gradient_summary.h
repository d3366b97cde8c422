// Header step of the gradient summary reader. Internal.
#ifndef VEMRA_SRC_GRADIENT_SUMMARY_H_
#define VEMRA_SRC_GRADIENT_SUMMARY_H_

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace vemra

#endif  // VEMRA_SRC_GRADIENT_SUMMARY_H_
