// The gradient summary reader on arbitrary file content. Beyond not crashing:
// the call succeeds, what the vector held stays in front, and every node
// comes from a row whose "graph_id" cell is the model name, so its graphId
// is that name's number.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "src/globals.h"
#include "vemra/gradient_split_tune.h"

namespace {

constexpr uint32_t kModelGraphId = 7;

// A cell ends at a comma, its line at a line feed, the line's text at a zero.
bool IsCellText(const std::string &text) {
  return text.find_first_of(std::string(",\n\0", 3)) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const vemra_fuzz::ScratchFile file("gradient_summary.csv");
  file.Write(data, size);
  g_modelName = std::to_string(kModelGraphId);

  const GradientNode earlier{"earlier", "group", "DT_FLOAT", 1, 2};
  std::vector<GradientNode> nodes{earlier};
  const int result = FileStreamRead(file.path(), nodes);
  if (result != TUNE_OK) vemra_fuzz::Fail("FileStreamRead returned %d", result);

  const GradientNode &front = nodes.front();
  if (front.traceNodeName != earlier.traceNodeName || front.groupName != earlier.groupName ||
      front.dataType != earlier.dataType || front.gradientSize != earlier.gradientSize ||
      front.graphId != earlier.graphId) {
    vemra_fuzz::Fail("the node already in the vector changed");
  }

  size_t lines = 0;
  for (size_t i = 0; i < size; ++i) lines += data[i] == '\n';
  if (size > 0 && data[size - 1] != '\n') ++lines;
  const size_t rows = lines > 0 ? lines - 1 : 0;
  if (nodes.size() - 1 > rows) {
    vemra_fuzz::Fail("%zu nodes from %zu data rows", nodes.size() - 1, rows);
  }
  for (size_t i = 1; i < nodes.size(); ++i) {
    const GradientNode &node = nodes[i];
    if (node.graphId != kModelGraphId) vemra_fuzz::Fail("node %zu has graphId %u", i, node.graphId);
    if (!IsCellText(node.traceNodeName) || !IsCellText(node.groupName) ||
        !IsCellText(node.dataType)) {
      vemra_fuzz::Fail("node %zu holds a text that is no single cell", i);
    }
  }
  return 0;
}
