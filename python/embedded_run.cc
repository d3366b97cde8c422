#include "python/embedded_run.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "src/input_rules.h"
#include "tools/base/process.h"
#include "tools/cli/command_line.h"
#include "tools/cli/options.h"
#include "tools/report/json.h"

namespace vemra {
namespace python {
namespace {

using tools::Json;

// The options a run in another process has no use for.
bool LeftOut(const std::string &name) {
  for (const char *skipped : {"help", "version", "json", "tsv", "quiet", "color", "columns"}) {
    if (name == skipped) return true;
  }
  return false;
}

// The variables a run sets from its options, put back as they were.
class ScopedEnvironment {
 public:
  ScopedEnvironment() {
    for (size_t i = 0; i < kCount; ++i) {
      const char *value = std::getenv(kNames[i]);
      if (value != nullptr) saved_[i] = std::string(value);
    }
  }
  ~ScopedEnvironment() {
    for (size_t i = 0; i < kCount; ++i) {
      if (saved_[i]) {
        setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
  }
  ScopedEnvironment(const ScopedEnvironment &) = delete;
  ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;

 private:
  static constexpr size_t kCount = 3;
  static constexpr const char *kNames[kCount] = {"VEMRA_SOC_VERSION", rules::kTuneBankPathVariable,
                                                 "VEMRA_LOG_LEVEL"};
  std::optional<std::string> saved_[kCount];
};

std::mutex g_run_mutex;

}  // namespace

std::vector<ToolOption> ToolOptions() {
  std::vector<ToolOption> table;
  for (const tools::OptionInfo &option : tools::OptionTable()) {
    ToolOption entry;
    entry.name = option.name.substr(2);
    if (LeftOut(entry.name)) continue;
    entry.takes_value = option.takesValue;
    entry.repeatable = option.repeatable;
    entry.kind = option.valueName;
    entry.help = option.help;
    table.push_back(entry);
  }
  return table;
}

int RunEmbedded(const std::vector<std::string> &args, std::string *document) {
  std::lock_guard<std::mutex> lock(g_run_mutex);
  document->clear();
  const tools::JsonSink sink = [document](const Json &json) {
    *document = json.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  ScopedEnvironment environment;
  tools::ScopedSignalCleanup signals;
  tools::CommandLine line = tools::ParseCommandLine(args);
  if (line.outcome == tools::CommandLine::Outcome::kUsageError) {
    tools::PrintDiagnosis(line.diagnosis);
    tools::PrintJsonDiagnosis(line.diagnosis, sink);
    return line.diagnosis.status;
  }
  if (line.outcome != tools::CommandLine::Outcome::kRun) {
    line.json = false;
    return tools::FinishCommandLine(line);
  }
  tools::RunOptions &options = line.options;
  options.json = true;
  options.json_sink = sink;
  tools::ApplyEnvironment(options);
  try {
    return tools::ExecuteRun(options);
  } catch (const std::exception &e) {
    const bool memory = dynamic_cast<const std::bad_alloc *>(&e) != nullptr;
    const tools::Diagnosis diagnosis = tools::MakeDiagnosis(
        tools::kExitMissing, memory ? "out_of_memory" : "internal_error", "",
        memory ? std::string("the run needs more memory than this process may use.\n") +
                     tools::kMemoryAdvice
               : std::string("unexpected failure: ") + e.what() +
                     ".\nPlease report it with the call that gave it.");
    tools::PrintDiagnosis(diagnosis);
    tools::PrintJsonDiagnosis(diagnosis, sink);
    return diagnosis.status;
  }
}

}  // namespace python
}  // namespace vemra
