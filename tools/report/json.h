// The report as one JSON document, on standard output. Every key is
// snake_case; "schema" numbers the layout and grows when a key changes
// meaning or goes away (new keys do not change it).
#ifndef VEMRA_TOOLS_REPORT_JSON_H_
#define VEMRA_TOOLS_REPORT_JSON_H_

#include <nlohmann/json.hpp>

#include "tools/report/diagnosis.h"
#include "tools/report/model.h"

namespace vemra {
namespace tools {

constexpr int kReportSchema = 1;

// The document of a run that succeeded ("ok": true).
nlohmann::ordered_json JsonReport(const RunReport &report);

void PrintJson(const RunReport &report, const JsonSink &sink = {});

// Hands the document to the sink; without one, prints it with two-space
// indentation and a final line feed. Texts are bytes without an encoding:
// invalid UTF-8 is replaced.
void PrintJsonDocument(const nlohmann::ordered_json &document, const JsonSink &sink = {});

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_REPORT_JSON_H_
