// Why a run stopped, in the user's terms: the file concerned, what is wrong
// with it, what to do, and the facts behind it for a program to read.
#ifndef VEMRA_TOOLS_REPORT_DIAGNOSIS_H_
#define VEMRA_TOOLS_REPORT_DIAGNOSIS_H_

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace vemra {
namespace tools {

// Exit statuses of the tool.
constexpr int kExitOk = 0;
constexpr int kExitMismatch = 1;   // inputs that do not fit together
constexpr int kExitUsage = 2;      // bad options, or a profile that cannot be read
constexpr int kExitMissing = 3;    // a file or setting is missing or unreadable
constexpr int kExitStraggler = 4;  // --straggler-exit: a rank is a straggler

using Json = nlohmann::ordered_json;

// Where a run's JSON documents go; an empty sink prints them on standard
// output.
using JsonSink = std::function<void(const Json &)>;

struct Diagnosis {
  int status = kExitMismatch;
  std::string error;  // a stable snake_case kind, such as "summary_column_missing"
  std::string file;   // the user's file or directory concerned; empty for a setting
  // The first line says what is wrong; later lines give the facts and what
  // to do. No line ends with a line feed of its own but the separators.
  std::string message;
  Json details = Json::object();
};

// What to do when the run needs more memory than it may use.
extern const char kMemoryAdvice[];

Diagnosis MakeDiagnosis(int status, const std::string &error, const std::string &file,
                        const std::string &message);

// Wrong options: exit 2, with the pointer to --help.
Diagnosis UsageDiagnosis(const std::string &what);

// The diagnosis as the person sees it, on standard error.
void PrintDiagnosis(const Diagnosis &diagnosis);

// The diagnosis as one JSON document, to the sink.
void PrintJsonDiagnosis(const Diagnosis &diagnosis, const JsonSink &sink = {});

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_REPORT_DIAGNOSIS_H_
