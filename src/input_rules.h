// The library's rules for its inputs: the names of the files it reads, the
// columns of the gradient summary, the limits of the analysis, the
// placeholder of a waiting entry and the default place of the tune bank.
// Internal: the library's stages take them from here, and so do the tool's
// checks and its help, so that both describe one set of rules.
#ifndef VEMRA_SRC_INPUT_RULES_H_
#define VEMRA_SRC_INPUT_RULES_H_

#include <cstddef>
#include <cstdint>

namespace vemra {
namespace rules {

// --- Profiling data ----------------------------------------------------------

// The op type of the tasks that delimit the gradients (g_tensorRedirect).
constexpr char kRedirectOpType[] = "TensorRedirect";
// A gradient's estimate leaves out this many of its largest loop values, so
// a profile needs one loop more.
constexpr uint32_t kDroppedLargestLoops = 3;
constexpr uint32_t kMinLoops = kDroppedLargestLoops + 1;
// A gradient whose gap deviates more than this from its estimate is unsteady.
constexpr double kDeviationWarnLimit = 3.0;

// --- Work directory and gradient summary -------------------------------------

// realpath() fills a buffer of this size; a longer work path is refused.
constexpr size_t kPathBufferSize = 4096;
constexpr char kSummaryFileName[] = "gradient_summary.csv";

// The summary's columns that the reader takes, by whole header cell.
enum SummaryColumn {
  kTraceNodeNameColumn,
  kGroupNameColumn,
  kDataTypeColumn,
  kGradientSizeColumn,
  kGraphIdColumn,
  kSummaryColumnCount
};
constexpr const char *kSummaryHeaders[kSummaryColumnCount] = {
    "trace_node_name", "group_name", "data_type", "gradient_size(byte)", "graph_id"};
// A gradient size is read as strtol() reads it, which holds at most this.
constexpr char kLargestGradientSizeText[] = "9223372036854775807";

// --- Tune bank ---------------------------------------------------------------

constexpr char kFusionFileSuffix[] = "_gradient_fusion.json";
// The environment settings that choose the tune bank, in that order.
constexpr char kTuneBankPathVariable[] = "TUNE_BANK_PATH";
constexpr char kHomeVariable[] = "HOME";
// Below HOME; the SoC version follows as one more directory.
constexpr char kDefaultBankBelowHome[] = "/Talvon/latest/data/zuq/custom/graph/";
// An entry waits while its "gradientTime" or "gradientSize" holds this many
// zeros.
constexpr size_t kPlaceholderLength = 5;

}  // namespace rules
}  // namespace vemra

#endif  // VEMRA_SRC_INPUT_RULES_H_
