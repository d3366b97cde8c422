// The tuning entry point with the choices and findings that a tool needs.
// Internal.
#ifndef VEMRA_SRC_TUNING_DRIVER_H_
#define VEMRA_SRC_TUNING_DRIVER_H_

#include <string>
#include <vector>

#include "src/fusion_update.h"
#include "src/profiling_analysis.h"
#include "vemra/gradient_split_tune.h"

namespace vemra {

// Everything one tuning found, filled as far as the run got.
struct TuneOutcome {
  std::vector<GradientInfo> gradients;  // the joined records, in gradient order
  AnalysisDetail analysis;              // what the analysis measured
  std::string fusionPath;               // as the path search returned it
  UpdateReport update;                  // what the update found in each entry
};

// The steps of VemraGradientFusionTune() up to the gradient records, with
// its lines: the start line, the dump of the tasks, g_modelName set from the
// first task, and GetGradientNode(). Neither the path search nor the fusion
// library file is reached. Returns TUNE_OK, or TUNE_ERR_INVALID after the
// entry point's error line; `outcome` (may be null) holds the records and
// what the analysis measured, as far as the run got.
int EstimateGradients(const ProfileTasks &tasks, const std::string &workPath, TuneOutcome *outcome);

// VemraGradientFusionTune() for the entries that `request` chooses, with the
// same lines and result codes. `outcome` may be null. Redirect lists carry no
// other task for the profiling dump: they are for runs whose debug lines are
// off, where the dump writes nothing.
int VemraGradientFusionTune(const ProfileTasks &tasks, const std::string &workPath,
                            const UpdateRequest &request, TuneOutcome *outcome);

}  // namespace vemra

#endif  // VEMRA_SRC_TUNING_DRIVER_H_
