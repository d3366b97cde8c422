// vemra-tune: one gradient fusion tuning from a profiling dump.
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "tools/base/process.h"
#include "tools/cli/command_line.h"
#include "tools/report/diagnosis.h"
#include "tools/report/json.h"
#include "tools/run/run.h"

int main(int argc, char **argv) {
  using namespace vemra::tools;
  InstallSignalCleanup();
  const CommandLine line = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  const int finished = FinishCommandLine(line);
  if (finished >= 0) return finished;
  ApplyEnvironment(line.options);
  try {
    return ExecuteRun(line.options);
  } catch (const std::exception &e) {
    // A fault no check foresaw ends with a message, not an abort; the run's
    // temporary copy is gone with the run.
    const bool memory = dynamic_cast<const std::bad_alloc *>(&e) != nullptr;
    const Diagnosis diagnosis = MakeDiagnosis(
        kExitMissing, memory ? "out_of_memory" : "internal_error", "",
        memory
            ? std::string("the run needs more memory than this process may use.\n") + kMemoryAdvice
            : std::string("unexpected failure: ") + e.what() +
                  ".\nPlease report it with the command line that gave it.");
    PrintDiagnosis(diagnosis);
    if (line.options.json) PrintJsonDiagnosis(diagnosis);
    return diagnosis.status;
  }
}
