#include "python/embedded_run.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "tools/base/process.h"

// The tool's option table and its parse are those of the command line.
#define main VemraTuneCommandLineMain
#include "tools/main.cc"
#undef main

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
  tools::RunOptions options;
  CLI::App app(tools::kDescription, "vemra-tune");
  tools::AddRunOptions(app, &options);
  tools::AddTuningOptions(app, &options);
  tools::AddReportOptions(app, &options);
  tools::AddInputOptions(app, &options.input);
  tools::AddPlanOptions(app, &options.plan);
  std::vector<ToolOption> table;
  for (const CLI::Option *option : app.get_options()) {
    if (option->get_lnames().empty()) continue;
    ToolOption entry;
    entry.name = option->get_lnames().front();
    if (LeftOut(entry.name)) continue;
    entry.takes_value = option->get_expected_max() != 0;
    entry.repeatable = option->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll ||
                       option->get_items_expected_max() > 1;
    if (entry.takes_value) entry.kind = option->get_type_name();
    entry.help = option->get_description();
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
  std::vector<std::string> words = {"vemra-tune"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);

  ScopedEnvironment environment;
  tools::ScopedSignalCleanup signals;
  tools::RunOptions options;
  const int parsed = tools::ParseOptions(static_cast<int>(words.size()), argv.data(), &options);
  if (parsed >= 0) {
    tools::PrintJsonDiagnosis(
        tools::UsageDiagnosis("the options were refused (the reason is on standard error)"), sink);
    return parsed;
  }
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
