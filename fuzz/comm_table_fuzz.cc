// The --comm-table reader on arbitrary text. Beyond not crashing: a refused
// table leaves no samples and names its place; an accepted one holds at
// least two rows; reading the same bytes from a file gives exactly what
// parsing them in memory gives; and the line fitted to the rows is a cost
// that never falls (a and b finite and at least 0), with which the optimal
// plan of a few gradients keeps the channel busy no longer than the others.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tools/inputs/comm_table.h"
#include "tools/plan/plan.h"

namespace {

using vemra::tools::CommSample;

bool SameSamples(const std::vector<CommSample> &a, const std::vector<CommSample> &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].bytes != b[i].bytes || a[i].nanoseconds != b[i].nanoseconds) return false;
  }
  return true;
}

void CheckFit(const std::vector<CommSample> &samples) {
  vemra::tools::CommFit fit;
  std::string error;
  if (!vemra::tools::FitCommModel(samples, &fit, &error)) {
    if (error.empty()) vemra_fuzz::Fail("a fit refused without a reason");
    return;
  }
  const long double a = fit.model.a, b = fit.model.b;
  if (!std::isfinite(a) || !std::isfinite(b) || a < 0 || b < 0) {
    vemra_fuzz::Fail("the fitted cost %Lg + %Lg * bytes is not finite or falls", a, b);
  }
  if (!(fit.r2 <= 1.0 + 1e-9)) vemra_fuzz::Fail("R^2 %g above 1", fit.r2);
  const std::vector<uint64_t> estimates = {1000, 3000, 10, 70000, 500};
  const std::vector<uint64_t> sizes = {4096, 1u << 20, 64, 25u << 20, 1};
  const vemra::tools::PlanReport report =
      vemra::tools::MakePlans(estimates, sizes, fit.model, {1u << 20});
  for (const vemra::tools::Plan &plan : report.plans) {
    if (!(report.optimal().commEnd <= plan.commEnd * (1 + 1e-12L) + 1e-6L)) {
      vemra_fuzz::Fail("the optimal plan ends after %s", plan.name.c_str());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const vemra_fuzz::ScratchFile file("comm.csv");
  const std::string text(reinterpret_cast<const char *>(data), size);

  std::vector<CommSample> parsed = {{1, 1}};
  std::string parse_error;
  const bool parsed_ok = vemra::tools::ParseCommTable(text, file.path(), &parsed, &parse_error);
  if (parsed_ok) {
    if (parsed.size() < vemra::tools::kCommTableMinRows) vemra_fuzz::Fail("a table of one row");
  } else {
    if (!parsed.empty()) vemra_fuzz::Fail("samples left behind by a refused table");
    if (parse_error.compare(0, file.path().size(), file.path()) != 0) {
      vemra_fuzz::Fail("the error does not name the table: %s", parse_error.c_str());
    }
  }

  file.Write(data, size);
  std::vector<CommSample> read;
  std::string read_error;
  const bool read_ok = vemra::tools::ReadCommTable(file.path(), &read, &read_error);
  if (read_ok != parsed_ok || !SameSamples(read, parsed) ||
      (!read_ok && read_error != parse_error)) {
    vemra_fuzz::Fail("file and memory disagree: \"%s\" against \"%s\"", read_error.c_str(),
                     parse_error.c_str());
  }
  if (parsed_ok) CheckFit(parsed);
  return 0;
}
