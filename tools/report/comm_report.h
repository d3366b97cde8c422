// The communication model learned from the run's trace in the text and JSON
// reports: the fits with their residuals, the run's own layout predicted
// beside what it measured, DDP's caps, and the recommendation in DDP's knob.
#ifndef VEMRA_TOOLS_REPORT_COMM_REPORT_H_
#define VEMRA_TOOLS_REPORT_COMM_REPORT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tools/plan/comm_model.h"
#include "tools/report/diagnosis.h"

namespace vemra {
namespace tools {

// "set bucket_cap_mb=5 (...)" or "keep the default (...)": the
// recommendation's one line.
std::string RecommendationText(const LearnedCommReport &learned);

// The setting the recommendation advises: the default when the saving is
// within the model's error, else the best found.
const KnobSetting &Advised(const Recommendation &rec);

// A size in MiB as DDP's bucket_cap_mb takes it: whole when it is whole.
std::string MiB(uint64_t bytes);

// The learned model's sentences, as the text report and the page word them
// (without indent or full stop): "2 all-reduces in flight, as the trace
// shows"; the other ranks set beside the tuned one; each fitted line with
// its residuals; the backward pass's slowdown; a profile's own layout
// predicted beside what it measured.
std::string ChannelsText(const LearnedCommReport &learned);
std::string PeersText(const LearnedCommReport &learned);
std::string OverlapFitText(const CommCostModel &model);
std::string AfterFitText(const CommCostModel &model);
std::string SlowdownText(const SlowdownFit &slow);
std::string ReproductionText(const Reproduction &r);

// The text report's lines; the table of layouts within `width` (0: whole).
std::vector<std::string> LearnedCommLines(const LearnedCommReport &learned, size_t width = 0);

// The report's "recommendation" object: bucket_cap_mb and first_bucket_mb
// (what to set: the default when the saving is within the error),
// predicted_exposed and default_exposed (ns), predicted_step_saving (ns, of
// the best setting found), within_error, error (ns) and the best setting.
Json RecommendationJson(const LearnedCommReport &learned);

// The "comm_from_trace" object: the fits, the reproductions and the layouts.
Json LearnedCommJson(const LearnedCommReport &learned);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_REPORT_COMM_REPORT_H_
