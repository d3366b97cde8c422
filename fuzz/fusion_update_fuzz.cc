// The fusion library update on arbitrary file content, with fixed arrays.
// The update either rejects the file (3) and leaves its bytes as they were,
// or succeeds (0) and leaves one compact JSON document in which exactly the
// waiting entries carry the new arrays and every other entry is unchanged.
// A file with a zero byte or nested deeper than the bound must be rejected.
// No temporary file may be left beside it either way.
//
// Built twice: fusion_update_fuzz calls the update itself, tuning_entry_fuzz
// (VEMRA_FUZZ_ENTRY_POINT) the library's entry point on a fixed profile and
// work directory, with the file as the tune bank's fusion library.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "src/fusion_update.h"
#include "vemra/gradient_split_tune.h"

namespace {

using nlohmann::json;

#ifdef VEMRA_FUZZ_ENTRY_POINT
// What the entry point measures in the profile of Run().
const std::vector<uint64_t> kTime = {120, 45, 30};
const std::vector<uint64_t> kSize = {4096, 1024, 512};
#else
const std::vector<uint64_t> kTime = {120, 45, std::numeric_limits<uint64_t>::max()};
const std::vector<uint64_t> kSize = {4096, 0, 512};
#endif

bool IsPlaceholder(const json &value) {
  static const json placeholder = json(std::vector<uint64_t>(5, 0));
  return value == placeholder;
}

const json *Member(const json &object, const char *name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

bool IsWaiting(const json &entry) {
  const json *model = Member(entry, "modelvalue");
  if (model == nullptr) return false;
  const json *time = Member(*model, "gradientTime");
  const json *size = Member(*model, "gradientSize");
  return (time != nullptr && IsPlaceholder(*time)) || (size != nullptr && IsPlaceholder(*size));
}

// A document the update must accept: null, an empty object, or an array of
// entries that are objects or null, whose "modelvalue" is an object or null.
bool IsFusionLibrary(const json &document) {
  if (document.is_null() || (document.is_object() && document.empty())) return true;
  if (!document.is_array()) return false;
  for (const json &entry : document) {
    if (entry.is_null()) continue;
    if (!entry.is_object()) return false;
    const json *model = Member(entry, "modelvalue");
    if (model != nullptr && !model->is_object() && !model->is_null()) return false;
  }
  return true;
}

// The whole text as one JSON value, or a discarded value when it is not.
json ParseWhole(const std::string &text) { return json::parse(text, nullptr, false); }

// The deepest nesting of arrays and objects outside strings, counted on the
// bytes, so that a deep input never reaches the recursive parts of the JSON
// library here either.
int Nesting(const std::string &text) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

#ifdef VEMRA_FUZZ_ENTRY_POINT
// Runs the entry point with the scratch file as the fusion library of SoC
// "SOC" in the tune bank, on four loops of three gradients whose estimated
// times are kTime and whose summary rows give kSize.
int Run(const vemra_fuzz::ScratchFile &file) {
  static const std::vector<std::vector<ProfilingMetric>> loops(
      4, std::vector<ProfilingMetric>{{"m1", "g0", "TensorRedirect", 120, 200},
                                      {"m1", "g1", "TensorRedirect", 245, 300},
                                      {"m1", "g2", "TensorRedirect", 330, 400}});
  static const vemra_fuzz::ScratchFile summary("gradient_summary.csv");
  static const bool ready = [&file] {
    const std::string rows =
        "graph_id,trace_node_name,group_name,data_type,gradient_size(byte)\n"
        "m1,g0,grp,float32,4096\nm1,g1,grp,float16,1024\nm1,g2,grp,float16,512\n";
    summary.Write(reinterpret_cast<const uint8_t *>(rows.data()), rows.size());
    setenv("VEMRA_SOC_VERSION", "SOC", 1);
    setenv("TUNE_BANK_PATH", file.dir().c_str(), 1);
    return true;
  }();
  static_cast<void>(ready);
  const int result = VemraGradientFusionTune(loops, summary.dir());
  if (result != TUNE_OK && result != TUNE_ERR_FILE) {
    vemra_fuzz::Fail("VemraGradientFusionTune returned %d", result);
  }
  return result;
}
#else
int Run(const vemra_fuzz::ScratchFile &file) {
  return vemra::UpdateFusionLibrary(file.path(), kTime, kSize);
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const vemra_fuzz::ScratchFile file("SOC_gradient_fusion.json");
  file.Write(data, size);
  const std::string before(reinterpret_cast<const char *>(data), size);

  const int result = Run(file);
  const std::string after = file.Read();
  const std::vector<std::string> strays = file.Strays();
  if (!strays.empty()) vemra_fuzz::Fail("left %s beside the file", strays.front().c_str());

  // The JSON library reads a zero byte as the end of its input: such a file
  // is never one whole value.
  const bool refusable =
      before.find('\0') != std::string::npos || Nesting(before) > vemra::kMaxNesting;
  const json old_document = refusable ? json(json::value_t::discarded) : ParseWhole(before);
  const bool acceptable = !old_document.is_discarded() && IsFusionLibrary(old_document);
  if (result == TUNE_ERR_FILE) {
    if (after != before) vemra_fuzz::Fail("the file changed although the update returned 3");
    if (acceptable) vemra_fuzz::Fail("a valid fusion library was rejected");
    return 0;
  }
  if (result != TUNE_OK) vemra_fuzz::Fail("UpdateFusionLibrary returned %d", result);
  if (!acceptable) vemra_fuzz::Fail("a file that is no fusion library was accepted");

  const json new_document = ParseWhole(after);
  if (new_document.is_discarded()) vemra_fuzz::Fail("the rewritten file does not parse");
  if (after != new_document.dump()) vemra_fuzz::Fail("the rewritten file is not compact JSON");

  json expected = old_document;
  if (expected.is_array()) {
    for (json &entry : expected) {
      if (!IsWaiting(entry)) continue;
      entry["modelvalue"]["gradientTime"] = kTime;
      entry["modelvalue"]["gradientSize"] = kSize;
    }
  }
  if (new_document != expected) {
    vemra_fuzz::Fail("the rewrite changed more than the waiting entries");
  }
  return 0;
}
