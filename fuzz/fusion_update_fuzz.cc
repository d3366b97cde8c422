// The fusion library update on arbitrary file content, with fixed arrays.
// The update either rejects the file (3) and leaves its bytes as they were,
// or succeeds (0) and leaves one compact JSON document in which exactly the
// waiting entries carry the new arrays and every other entry is unchanged.
// No temporary file may be left beside it either way.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fusion_update.h"
#include "fuzz_support.h"
#include "vemra/gradient_split_tune.h"

namespace {

using nlohmann::json;

const std::vector<uint64_t> kTime = {120, 45, std::numeric_limits<uint64_t>::max()};
const std::vector<uint64_t> kSize = {4096, 0, 512};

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const vemra_fuzz::ScratchFile file("SOC_gradient_fusion.json");
  file.Write(data, size);
  const std::string before(reinterpret_cast<const char *>(data), size);

  const int result = vemra::UpdateFusionLibrary(file.path(), kTime, kSize);
  const std::string after = file.Read();
  const std::vector<std::string> strays = file.Strays();
  if (!strays.empty()) vemra_fuzz::Fail("left %s beside the file", strays.front().c_str());

  const json old_document = ParseWhole(before);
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
