#include "tools/checks/summary_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "src/gradient_summary.h"
#include "src/input_rules.h"
#include "tools/base/closest.h"
#include "tools/base/files.h"
#include "tools/checks/checks.h"

// The summary is split into lines, cells and columns by the library's own
// reader functions. Where the library reads a summary without a word but
// would tune wrong numbers from it, the tool has a policy of its own:
// - a header without one of the five columns is refused (the library takes
//   the first cell of every row in its place);
// - a gradient size that is not decimal digits up to 9223372036854775807 is
//   refused (the library reads "12 kB" as 12, "-1" as 2^64 - 1, letters as
//   0, and a larger number as that largest value);
// - a byte order mark and CRLF line ends are mended in a copy handed to the
//   library (it would glue the mark to the first header cell and keep the
//   carriage return in the last cell of every line).

namespace vemra {
namespace tools {
namespace {

using rules::kSummaryFileName;
using rules::kSummaryHeaders;
constexpr int kColumnCount = rules::kSummaryColumnCount;
constexpr const char *kByteOrderMark = "\xEF\xBB\xBF";

// The empty cell needs its own test, because std::all_of is true for an empty range. A sign, a
// space, a decimal point or a unit makes the cell fail: "12" passes, while "-1", "1.5" and "12 kB"
// do not.
bool IsWholeNumber(const std::string &cell) {
  return !cell.empty() &&
         std::all_of(cell.begin(), cell.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr const char *kLargestSize = rules::kLargestGradientSizeText;

// "trace_node_name, group_name, ... and graph_id".
std::string ColumnsText() {
  std::string text;
  // The separator goes in front of each name: nothing before the first, " and " before the last, a
  // comma before the others.
  for (int k = 0; k < kColumnCount; ++k) {
    text += (k == 0                  ? ""
             : k + 1 == kColumnCount ? " and "
                                     : ", ") +
            std::string(kSummaryHeaders[k]);
  }
  return text;
}

// Expects decimal digits only, so call it after IsWholeNumber. It compares text because the value
// may not fit an integer type: without leading zeros, the longer number is larger, and at equal
// length the order of the characters is the order of the values. Against 9223372036854775807,
// "9223372036854775808" has the same 19 digits and compares greater, so it is beyond; "0009" has
// one digit that counts and is not.
bool IsBeyondLargestSize(const std::string &digits) {
  const size_t first = digits.find_first_not_of('0');
  // A cell of zeros has no first significant digit. Going on with npos would wrap the subtraction
  // to size() + 1, and a long run of zeros would then look too large.
  if (first == std::string::npos) return false;
  const size_t count = digits.size() - first;
  const size_t most = std::strlen(kLargestSize);
  return count > most || (count == most && digits.compare(first, most, kLargestSize) > 0);
}

// A line after the header, split into cells. Its line number is kept because short rows and rows
// of other models are dropped later, and messages must still point at the right place in the file.
struct Row {
  size_t line = 0;  // from 1
  std::vector<std::string> cells;
};

// The summary's bytes, or a diagnosis when the work directory or the file
// is missing, unreadable or no regular file.
bool ReadSummary(const std::string &workDir, const std::string &path, std::string *content,
                 Diagnosis *diagnosis) {
  struct stat status;
  if (stat(workDir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    const bool exists = stat(workDir.c_str(), &status) == 0;
    *diagnosis = MakeDiagnosis(
        kExitMissing, "work_dir_missing", workDir,
        "the work directory " + workDir + (exists ? " is not a directory" : " does not exist") +
            ".\nPass --work-dir with the run's directory that holds " + kSummaryFileName + ".");
    return false;
  }
  int error = 0;
  // The library's reader refuses it at once, and the entry point then fails
  // with 1.
  const NotRegularFile refusal{kExitMismatch, "summary_not_regular_file",
                               "the library's summary reader", "open file:" + path + " failed",
                               std::string("The work directory must hold the run's ") +
                                   kSummaryFileName + " as a regular file."};
  if (ReadLibraryInput(path, refusal, content, &error, diagnosis)) return true;
  if (error == 0) return false;
  *diagnosis = MakeDiagnosis(
      kExitMissing, error == ENOENT ? "summary_missing" : "summary_unreadable", path,
      path + (error == ENOENT ? " does not exist" : " cannot be read") + ": " + ErrorText(error) +
          ".\nThe work directory must hold the run's " + kSummaryFileName + ".");
  return false;
}

// What the library would misread, mended in `content`: a byte order mark
// glued to the first header cell, and carriage returns that the reader keeps
// in the last cell of each line. One note per mend.
std::vector<std::string> MendSummary(const std::string &path, std::string *content) {
  std::vector<std::string> notes;
  if (content->compare(0, std::strlen(kByteOrderMark), kByteOrderMark) == 0) {
    content->erase(0, std::strlen(kByteOrderMark));
    notes.push_back(path + " starts with a UTF-8 byte order mark: read without it");
  }
  if (content->find("\r\n") != std::string::npos) {
    std::string normalised;
    normalised.reserve(content->size());
    for (size_t i = 0; i < content->size(); ++i) {
      const bool line_end = i + 1 == content->size() || (*content)[i + 1] == '\n';
      if ((*content)[i] == '\r' && line_end) continue;
      normalised += (*content)[i];
    }
    content->swap(normalised);
    notes.push_back(path + " has CRLF line ends: read as if they were LF");
  }
  return notes;
}

// The summary split as the reader splits it: the header's cells, and the
// rows after it.
struct SummaryTable {
  std::vector<std::string> header;
  std::vector<Row> rows;
};

SummaryTable SplitSummary(const std::string &content) {
  SummaryTable table;
  bool have_header = false;
  for (size_t start = 0, line = 1; start < content.size(); ++line) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::vector<std::string> cells =
        SummaryCells(std::string_view(content).substr(start, end - start));
    if (!have_header) {
      table.header = std::move(cells);
      have_header = true;
    } else {
      table.rows.push_back({line, std::move(cells)});
    }
    start = end + 1;
  }
  return table;
}

// The column of each of the five headers (the last cell of a header cell's
// name counts, as in the reader); a diagnosis when one is missing.
bool FindColumns(const std::string &path, const std::string &content,
                 const std::vector<std::string> &header, int32_t (&index)[kColumnCount],
                 Diagnosis *diagnosis) {
  FindSummaryColumns(header, index);
  for (int k = 0; k < kColumnCount; ++k) {
    if (index[k] >= 0) continue;
    std::vector<std::string> others;
    for (const std::string &cell : header) {
      if (std::find(std::begin(kSummaryHeaders), std::end(kSummaryHeaders), cell) ==
          std::end(kSummaryHeaders)) {
        others.push_back(cell);
      }
    }
    const std::string closest = Closest(kSummaryHeaders[k], others);
    std::string text =
        content.empty()
            ? path + " is empty: it has no header line with the column " +
                  Quoted(kSummaryHeaders[k]) + "."
            : path + ":1: the header has no column " + Quoted(kSummaryHeaders[k]) +
                  "; its cells are " +
                  (header.empty() ? std::string("none") : ListText(QuotedAll(header))) + ".";
    text += closest.empty() ? "\nThe summary needs the columns " + ColumnsText() + " (exact names)."
                            : "\nThe closest cell is " + Quoted(closest) + ": did you mean " +
                                  Quoted(kSummaryHeaders[k]) +
                                  "? Rename that header cell (the names are exact).";
    *diagnosis = MakeDiagnosis(kExitMismatch, "summary_column_missing", path, text);
    diagnosis->details["missing_column"] = kSummaryHeaders[k];
    diagnosis->details["header"] = header;
    diagnosis->details["closest"] = closest.empty() ? Json(nullptr) : Json(closest);
    return false;
  }
  return true;
}

// The rows the reader keeps for the model (graph_id = its name); a
// diagnosis naming the graph ids the file holds when there are none.
bool RowsOfModel(const std::string &path, const std::string &modelName,
                 const std::vector<Row> &rows, const int32_t (&index)[kColumnCount],
                 std::vector<const Row *> *kept, Diagnosis *diagnosis) {
  const size_t largest = static_cast<size_t>(*std::max_element(std::begin(index), std::end(index)));
  std::vector<std::string> graph_ids;
  std::unordered_set<std::string> seen_ids;
  for (const Row &row : rows) {
    if (row.cells.size() <= largest) continue;
    const std::string &graph_id = row.cells[static_cast<size_t>(index[rules::kGraphIdColumn])];
    if (seen_ids.insert(graph_id).second) graph_ids.push_back(graph_id);
    if (graph_id == modelName) kept->push_back(&row);
  }
  if (!kept->empty()) return true;
  *diagnosis =
      MakeDiagnosis(kExitMismatch, "model_not_in_summary", path,
                    path +
                        " has no row for the profile's model: rows are chosen by graph_id = the "
                        "profile's model_name, " +
                        Quoted(modelName) +
                        ", and the summary's graph_id "
                        "values are " +
                        (graph_ids.empty() ? std::string("none") : ListText(QuotedAll(graph_ids))) +
                        ".\nCheck that the profile and the summary come from the same run.");
  diagnosis->details["model_name"] = modelName;
  diagnosis->details["graph_ids"] = graph_ids;
  return false;
}

// The join: every gradient has a row (the first row of a trace_node_name
// counts), and the model has no other rows.
bool JoinRows(const std::string &path, const std::string &modelName,
              const std::vector<std::string> &gradients, const std::vector<const Row *> &kept,
              const int32_t (&index)[kColumnCount],
              std::unordered_map<std::string, const Row *> *by_name, Diagnosis *diagnosis) {
  std::vector<std::string> names;
  for (const Row *row : kept) {
    const std::string &name = row->cells[static_cast<size_t>(index[rules::kTraceNodeNameColumn])];
    if (by_name->emplace(name, row).second) names.push_back(name);
  }
  std::vector<std::string> missing;
  Json missing_details = Json::array();
  for (const std::string &gradient : gradients) {
    if (by_name->count(gradient) != 0) continue;
    const std::string closest = Closest(gradient, names);
    missing.push_back(Quoted(gradient) +
                      (closest.empty() ? "" : " (closest: " + Quoted(closest) + ")"));
    missing_details.push_back(
        {{"op_name", gradient}, {"closest", closest.empty() ? Json(nullptr) : Json(closest)}});
  }
  if (!missing.empty()) {
    *diagnosis =
        MakeDiagnosis(kExitMismatch, "gradient_not_in_summary", path,
                      path + " has no row of graph_id " + Quoted(modelName) + " for " +
                          std::to_string(missing.size()) + " of the profile's " +
                          std::to_string(gradients.size()) + " gradients: " + ListText(missing) +
                          ".\nThe trace_node_name of a row must equal the op_name of its "
                          "TensorRedirect task, byte for byte.");
    diagnosis->details["model_name"] = modelName;
    diagnosis->details["gradient_count"] = gradients.size();
    diagnosis->details["missing_count"] = missing.size();
    diagnosis->details["missing"] = missing_details;
    return false;
  }
  if (kept.size() == gradients.size()) return true;
  std::unordered_set<std::string> wanted(gradients.begin(), gradients.end());
  std::unordered_set<std::string> used;
  std::vector<std::string> extra;
  Json extra_details = Json::array();
  for (const Row *row : kept) {
    const std::string &name = row->cells[static_cast<size_t>(index[rules::kTraceNodeNameColumn])];
    const bool repeated = !used.insert(name).second;
    if (wanted.count(name) != 0 && !repeated) continue;
    extra.push_back("line " + std::to_string(row->line) + " " + Quoted(name) +
                    (repeated ? " (repeated)" : ""));
    extra_details.push_back(
        {{"line", row->line}, {"trace_node_name", name}, {"repeated", repeated}});
  }
  *diagnosis = MakeDiagnosis(
      kExitMismatch, "summary_rows_mismatch", path,
      path + " holds " + std::to_string(kept.size()) + " rows of graph_id " + Quoted(modelName) +
          " but the profile has " + std::to_string(gradients.size()) +
          " gradients; the rows without a gradient of the profile are " + ListText(extra) +
          ".\nThe library takes one row per gradient: remove the other rows "
          "of this graph_id.");
  diagnosis->details["model_name"] = modelName;
  diagnosis->details["row_count"] = kept.size();
  diagnosis->details["gradient_count"] = gradients.size();
  diagnosis->details["extra_rows"] = extra_details;
  return false;
}

// Every joined row's gradient size is a whole number the library holds.
bool CheckSizes(const std::string &path, const std::vector<std::string> &gradients,
                const std::unordered_map<std::string, const Row *> &by_name,
                const int32_t (&index)[kColumnCount], Diagnosis *diagnosis) {
  for (const std::string &gradient : gradients) {
    const Row &row = *by_name.at(gradient);
    const std::string &size = row.cells[static_cast<size_t>(index[rules::kGradientSizeColumn])];
    const bool number = IsWholeNumber(size);
    if (number && !IsBeyondLargestSize(size)) continue;
    *diagnosis = MakeDiagnosis(
        kExitMismatch, "gradient_size_not_number", path,
        path + ":" + std::to_string(row.line) + ": the gradient_size(byte) of " + Quoted(gradient) +
            " is " + Quoted(size) +
            (number ? std::string(", more than the ") + kLargestSize +
                          " bytes the library can hold.\nCheck the size: the tuning would "
                          "write that largest value in its place."
                    : ", not a whole number of bytes.\nWrite the size as decimal digits "
                      "only."));
    diagnosis->details["line"] = row.line;
    diagnosis->details["op_name"] = gradient;
    diagnosis->details["gradient_size"] = size;
    return false;
  }
  return true;
}

}  // namespace

bool CheckSummary(const std::string &workDir, const std::string &modelName,
                  const std::vector<std::string> &gradients, SummaryInput *input,
                  Diagnosis *diagnosis) {
  const std::string path = workDir + "/" + kSummaryFileName;
  std::string content;
  if (!ReadSummary(workDir, path, &content, diagnosis)) return false;
  *input = SummaryInput();
  input->path = path;
  std::vector<std::string> notes = MendSummary(path, &content);
  const SummaryTable table = SplitSummary(content);
  int32_t index[kColumnCount];
  std::vector<const Row *> kept;
  std::unordered_map<std::string, const Row *> by_name;
  if (!FindColumns(path, content, table.header, index, diagnosis) ||
      !RowsOfModel(path, modelName, table.rows, index, &kept, diagnosis) ||
      !JoinRows(path, modelName, gradients, kept, index, &by_name, diagnosis) ||
      !CheckSizes(path, gradients, by_name, index, diagnosis)) {
    return false;
  }
  if (!notes.empty()) {
    input->mended = std::move(content);
    input->notes = std::move(notes);
  }
  return true;
}

}  // namespace tools
}  // namespace vemra
