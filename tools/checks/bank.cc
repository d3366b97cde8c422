#include "tools/checks/bank.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "src/input_rules.h"
#include "tools/base/closest.h"
#include "tools/base/files.h"
#include "tools/checks/checks.h"
#include "tools/report/words.h"
#include "vemra/gradient_split_tune.h"

namespace vemra {
namespace tools {

namespace {

constexpr const char *kFileSuffix = rules::kFusionFileSuffix;

// LocateBank stores the name of the HOME variable when neither the option nor the bank variable
// was given, and that case is worded as a default. Another setting is named as it is, for example
// "chosen by --tune-bank".
std::string SettingText(const BankLocation &location) {
  if (location.setting != rules::kHomeVariable) return "chosen by " + location.setting;
  return std::string("the default below HOME (") + DefaultBankText() +
         "), as neither --tune-bank nor TUNE_BANK_PATH is set";
}

// The fusion library files of other SoCs in a directory, sorted.
std::vector<std::string> OtherBankFiles(const std::string &directory) {
  std::vector<std::string> names;
  // A directory that cannot be opened gives an empty list, the same as one without a match.
  DIR *dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent *entry = readdir(dir)) {
    const std::string name = entry->d_name;
    const size_t suffix = std::strlen(kFileSuffix);
    // Asking for a name longer than the suffix leaves out a file that carries no SoC name, and
    // keeps name.size() - suffix from wrapping around.
    if (name.size() > suffix && name.compare(name.size() - suffix, suffix, kFileSuffix) == 0) {
      names.push_back(name);
    }
  }
  closedir(dir);
  // readdir promises no order, so sorting keeps the message and the details the same from run to
  // run.
  std::sort(names.begin(), names.end());
  return names;
}

// Line and column, from 1, of the byte at `offset` (from 0).
void Place(const std::string &text, size_t offset, size_t *line, size_t *column) {
  // An offset past the end counts as the end of the text, which keeps the range for the count
  // valid.
  offset = std::min(offset, text.size());
  *line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
  const size_t line_start = text.rfind('\n', offset == 0 ? 0 : offset - 1);
  *column = line_start == std::string::npos || offset == 0 ? offset + 1 : offset - line_start;
}

// The JSON library's reason without its prefix ("[json.exception...] ")
// and place.
std::string ParseReason(const char *what) {
  std::string text = what;
  const size_t place = text.find("column ");
  const size_t colon = text.find(": ", place == std::string::npos ? 0 : place);
  if (colon != std::string::npos) return text.substr(colon + 2);
  const size_t label = text.find("] ");
  return label == std::string::npos ? text : text.substr(label + 2);
}

// Where the JSON library stops reading a document, for the faults it
// reports without a place (a number beyond a double's range): a reader that
// builds nothing and keeps the position of the first fault.
class FaultPlace : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Returning true tells the parser to go on, so values are passed over until parse_error is
  // called.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t &) override { return true; }
  bool string(string_t &) override { return true; }
  bool binary(binary_t &) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t &) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // In "[1e400]" the number ends after 6 bytes and its token has 5, so the offset is 6 - 5 = 1,
  // where the number starts. Returning false stops the parser at this first fault.
  bool parse_error(std::size_t position, const std::string &token,
                   const nlohmann::detail::exception &) override {
    // The position is one past the token's last byte.
    offset = position > token.size() ? position - token.size() : 0;
    return false;
  }

  size_t offset = 0;
};

const char *TypeName(const nlohmann::json &value) { return value.type_name(); }

// Empty when the document is a list of entries the update can patch, else
// what is wrong with it.
std::string ShapeFault(const nlohmann::json &document) {
  // null and {} count as a library without entries; CheckBank then finds no names in them.
  if (document.is_null() || (document.is_object() && document.empty())) return "";
  if (!document.is_array()) {
    return std::string("its top level is ") + (document.is_object() ? "an " : "a ") +
           TypeName(document) + ", not an array of entries";
  }
  for (size_t i = 0; i < document.size(); ++i) {
    const nlohmann::json &entry = document[i];
    // The JSON library turns null into an object when it is indexed by a key, so a null entry can
    // still be patched. The same goes for a missing or null modelvalue below, while another type
    // would throw.
    if (entry.is_null()) continue;
    if (!entry.is_object()) {
      return "entry " + std::to_string(i) + " is a " + TypeName(entry) + ", not an object";
    }
    const auto value = entry.find("modelvalue");
    if (value != entry.end() && !value->is_null() && !value->is_object()) {
      return "the modelvalue of entry " + std::to_string(i) + " is a " + TypeName(*value) +
             ", not an object";
    }
  }
  return "";
}

}  // namespace

// An empty version counts as missing even when the call returns 0, since it would leave nothing to
// name the file after.
bool CheckSocVersion(std::string *socVersion, Diagnosis *diagnosis) {
  if (GetSocVersion(*socVersion) == 0 && !socVersion->empty()) return true;
  *diagnosis = MakeDiagnosis(kExitMissing, "soc_version_missing", "",
                             "no SoC version: the fusion library file is named after it (" +
                                 FusionFileNameText() +
                                 ").\nPass --soc-version SOC, or set "
                                 "VEMRA_SOC_VERSION in the environment; --estimate-only needs "
                                 "none.");
  return false;
}

bool LocateBank(bool tuneBankGiven, BankLocation *location, Diagnosis *diagnosis) {
  // Asked as the library asks: the platform's environment service first.
  const bool bank_set =
      platform::GetEnv(platform::kEnvTuneBankPath, rules::kTuneBankPathVariable) != nullptr;
  location->setting = tuneBankGiven ? "--tune-bank"
                      : bank_set    ? rules::kTuneBankPathVariable
                                    : rules::kHomeVariable;
  const int ret = GetTuneFusionPath(location->path);
  if (ret == TUNE_OK) {
    struct stat status;
    if (stat(location->path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) return true;
  }
  if (ret == TUNE_ERR_FILE) {
    *diagnosis =
        MakeDiagnosis(kExitMissing, "bank_missing", "",
                      "no tune bank: neither --tune-bank, TUNE_BANK_PATH nor HOME is set.\nPass "
                      "--tune-bank DIR, or set TUNE_BANK_PATH; --estimate-only needs none.");
    diagnosis->details["missing"] = "setting";
    return false;
  }
  const std::string &path = location->path;
  const std::string directory = DirectoryOf(path);
  const std::string name = BaseName(path);
  struct stat status;
  const bool exists = stat(directory.c_str(), &status) == 0;
  const bool has_directory = exists && S_ISDIR(status.st_mode);
  Diagnosis made;
  if (!has_directory) {
    made = MakeDiagnosis(
        kExitMissing, "bank_missing", directory,
        "the tune bank directory " + directory +
            (exists ? " is not a directory (" : " does not exist (") + SettingText(*location) +
            ").\nPass --tune-bank with the directory that holds " + name + ", or create it.");
    made.details["missing"] = "directory";
  } else {
    const std::vector<std::string> others = OtherBankFiles(directory);
    std::string text = "the fusion library file " + path + " does not exist (tune bank " +
                       directory + ", " + SettingText(*location) + ")";
    if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      text = path + " is a directory, not a fusion library file (" + SettingText(*location) + ")";
    }
    text += others.empty() ? "; the tune bank holds no fusion library file of another SoC either."
                           : "; the tune bank holds " + ListText(others) + ".";
    text += "\nCheck the SoC version (--soc-version) and the tune bank (--tune-bank).";
    made = MakeDiagnosis(kExitMissing, "bank_missing", path, text);
    made.details["missing"] = "file";
    made.details["other_files"] = others;
  }
  made.details["path"] = path;
  made.details["setting"] = location->setting;
  *diagnosis = made;
  return false;
}

// Each step relies on the one before: the content is read, then parsed, then tested for its shape,
// and the entry names are compared last. With an empty entryNames a file of the right shape
// passes.
bool CheckBank(const BankLocation &location, const std::vector<std::string> &entryNames,
               Diagnosis *diagnosis) {
  const std::string &path = location.path;
  std::string content;
  int error = 0;
  // The library's update refuses it at once, and the entry point then fails
  // with 3.
  const NotRegularFile refusal{
      kExitMissing, "bank_not_regular_file", "the library's update",
      "load file[" + path + "] to json fail",
      "Put the SoC's fusion library file there as a regular file; it is left as it is."};
  if (!ReadLibraryInput(path, refusal, &content, &error, diagnosis)) {
    // With error 0 the diagnosis is taken as filled in by ReadLibraryInput; any other value is an
    // errno code that is put into words here.
    if (error == 0) return false;
    *diagnosis = MakeDiagnosis(kExitMissing, "bank_unreadable", path,
                               path + " cannot be read: " + std::strerror(error) + ".");
    return false;
  }
  nlohmann::json document;
  // Shared by both handlers below, which pass its false on as the result of CheckBank.
  const auto not_json = [&](size_t offset, const std::string &reason) {
    size_t line = 0;
    size_t column = 0;
    Place(content, offset, &line, &column);
    *diagnosis = MakeDiagnosis(kExitMissing, "bank_not_json", path,
                               path + ":" + std::to_string(line) + ":" + std::to_string(column) +
                                   ": the fusion library file is not JSON: " + reason +
                                   ".\nRepair the file (it is left as it is).");
    diagnosis->details["line"] = line;
    diagnosis->details["column"] = column;
    diagnosis->details["reason"] = reason;
    return false;
  };
  try {
    document = nlohmann::json::parse(content);
  } catch (const nlohmann::json::parse_error &e) {
    // The JSON library counts bytes from 1 and Place counts from 0. A byte of 0 is kept, as
    // subtracting from it would wrap around to a huge offset.
    return not_json(e.byte == 0 ? 0 : e.byte - 1, ParseReason(e.what()));
  } catch (const nlohmann::json::exception &e) {
    // Valid syntax the library cannot hold, such as 1e400.
    FaultPlace place;
    // The exception gives no position, so the content is read a second time just to find it; place
    // holds the answer, not the return value.
    nlohmann::json::sax_parse(content, &place);
    return not_json(place.offset, ParseReason(e.what()));
  }
  const std::string fault = ShapeFault(document);
  if (!fault.empty()) {
    *diagnosis =
        MakeDiagnosis(kExitMissing, "bank_not_fusion_library", path,
                      path + " is not a gradient fusion library: " + fault +
                          ".\nA fusion library file is an array of entries, each an object "
                          "with \"modelname\" and \"modelvalue\".");
    diagnosis->details["reason"] = fault;
    return false;
  }
  std::vector<std::string> names;
  if (document.is_array()) {
    for (const nlohmann::json &entry : document) {
      // ShapeFault lets null entries through, so they are skipped here. A modelname that is not a
      // string is passed over too, as get would throw on it.
      if (!entry.is_object()) continue;
      const auto name = entry.find("modelname");
      if (name != entry.end() && name->is_string()) names.push_back(name->get<std::string>());
    }
  }
  std::vector<std::string> unknown;
  // Names must match exactly, case included, and a name asked for twice is reported twice.
  for (const std::string &wanted : entryNames) {
    if (std::find(names.begin(), names.end(), wanted) == names.end()) unknown.push_back(wanted);
  }
  if (unknown.empty()) return true;
  std::string text =
      path + " has no entry with modelname " + ListText(QuotedAll(unknown)) + " (--entry)";
  // The suggestion is for the first unknown name alone, while the message and "entry_names" list
  // them all.
  const std::string closest = Closest(unknown[0], names);
  if (!closest.empty()) text += "; did you mean " + Quoted(closest) + "?";
  text += names.empty() ? "\nThe file has no entry with a modelname."
                        : "\nIts entries are " + ListText(QuotedAll(names)) + ".";
  *diagnosis = MakeDiagnosis(kExitMismatch, "entry_not_found", path, text);
  diagnosis->details["entry_names"] = unknown;
  diagnosis->details["model_names"] = names;
  if (!closest.empty()) diagnosis->details["closest"] = closest;
  return false;
}

}  // namespace tools
}  // namespace vemra
