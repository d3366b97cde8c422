#include "tools/checks/summary_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "tools/checks/checks.h"
#include "tools/checks/closest.h"

namespace vemra {
namespace tools {
namespace {

constexpr const char *kSummaryName = "gradient_summary.csv";
// The reader's line buffer holds 1023 bytes and a terminating zero.
constexpr size_t kMaxLine = 1023;
constexpr const char *kByteOrderMark = "\xEF\xBB\xBF";

const char *const kColumns[] = {"trace_node_name", "group_name", "data_type", "gradient_size(byte)",
                                "graph_id"};
enum Column { kTraceNodeName, kGroupName, kDataType, kGradientSize, kGraphId, kColumnCount };

// Cells as the reader splits them: every comma ends a cell, a trailing
// comma opens none, an empty line has none. The text ends at a zero byte.
std::vector<std::string> Cells(std::string line) {
  line = line.substr(0, line.find('\0'));
  std::vector<std::string> cells;
  size_t start = 0;
  while (start < line.size()) {
    const size_t comma = line.find(',', start);
    if (comma == std::string::npos) {
      cells.push_back(line.substr(start));
      break;
    }
    cells.push_back(line.substr(start, comma - start));
    start = comma + 1;
  }
  return cells;
}

bool IsWholeNumber(const std::string &cell) {
  return !cell.empty() &&
         std::all_of(cell.begin(), cell.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The library reads a size as strtol() does, which caps a larger one at
// this value without a word.
constexpr char kLargestSize[] = "9223372036854775807";

bool IsBeyondLargestSize(const std::string &digits) {
  const size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return false;
  const size_t count = digits.size() - first;
  const size_t most = sizeof kLargestSize - 1;
  return count > most || (count == most && digits.compare(first, most, kLargestSize) > 0);
}

struct Row {
  size_t line = 0;  // from 1
  std::vector<std::string> cells;
};

}  // namespace

bool CheckSummary(const std::string &workDir, const std::string &modelName,
                  const std::vector<std::string> &gradients, TempFile *copy, SummaryInput *input,
                  Diagnosis *diagnosis) {
  struct stat status;
  if (stat(workDir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    const bool exists = stat(workDir.c_str(), &status) == 0;
    *diagnosis = MakeDiagnosis(
        kExitMissing, "work_dir_missing", workDir,
        "the work directory " + workDir + (exists ? " is not a directory" : " does not exist") +
            ".\nPass --work-dir with the run's directory that holds " + kSummaryName + ".");
    return false;
  }
  const std::string path = workDir + "/" + kSummaryName;
  std::string content;
  int error = 0;
  if (!ReadWholeFile(path, &content, &error)) {
    *diagnosis = MakeDiagnosis(
        kExitMissing, error == ENOENT ? "summary_missing" : "summary_unreadable", path,
        path + (error == ENOENT ? " does not exist" : " cannot be read") + ": " +
            std::strerror(error) + ".\nThe work directory must hold the run's " + kSummaryName +
            ".");
    return false;
  }
  input->workPath = workDir;
  input->notes.clear();

  // What the library would misread, mended in a copy handed to it in place
  // of the file: a byte order mark glued to the first header cell, and
  // carriage returns that the reader keeps in the last cell of each line.
  std::vector<std::string> notes;
  if (content.compare(0, std::strlen(kByteOrderMark), kByteOrderMark) == 0) {
    content.erase(0, std::strlen(kByteOrderMark));
    notes.push_back(path + " starts with a UTF-8 byte order mark: read without it");
  }
  if (content.find("\r\n") != std::string::npos) {
    std::string normalised;
    normalised.reserve(content.size());
    for (size_t i = 0; i < content.size(); ++i) {
      const bool line_end = i + 1 == content.size() || content[i + 1] == '\n';
      if (content[i] == '\r' && line_end) continue;
      normalised += content[i];
    }
    content.swap(normalised);
    notes.push_back(path + " has CRLF line ends: read as if they were LF");
  }

  std::vector<Row> rows;
  std::vector<std::string> header;
  bool have_header = false;
  for (size_t start = 0, line = 1; start < content.size(); ++line) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    if (end - start > kMaxLine) {
      *diagnosis = MakeDiagnosis(
          kExitMismatch, "summary_line_too_long", path,
          path + ":" + std::to_string(line) + ": the line is " + std::to_string(end - start) +
              " bytes long; the summary reader takes at most 1023 bytes a line "
              "and reads nothing after a longer one.\nShorten the line (drop "
              "columns the tuning does not use).");
      diagnosis->details["line"] = line;
      diagnosis->details["length"] = end - start;
      return false;
    }
    std::vector<std::string> cells = Cells(content.substr(start, end - start));
    if (!have_header) {
      header = std::move(cells);
      have_header = true;
    } else {
      rows.push_back({line, std::move(cells)});
    }
    start = end + 1;
  }

  // The last cell of a header cell's name counts, as in the reader.
  long index[kColumnCount];
  for (long &i : index) i = -1;
  for (size_t c = 0; c < header.size(); ++c) {
    for (int k = 0; k < kColumnCount; ++k) {
      if (header[c] == kColumns[k]) index[k] = static_cast<long>(c);
    }
  }
  for (int k = 0; k < kColumnCount; ++k) {
    if (index[k] >= 0) continue;
    std::vector<std::string> others;
    for (const std::string &cell : header) {
      if (std::find(std::begin(kColumns), std::end(kColumns), cell) == std::end(kColumns)) {
        others.push_back(cell);
      }
    }
    const std::string closest = Closest(kColumns[k], others);
    std::string text =
        content.empty()
            ? path + " is empty: it has no header line with the column " + Quoted(kColumns[k]) + "."
            : path + ":1: the header has no column " + Quoted(kColumns[k]) + "; its cells are " +
                  (header.empty() ? std::string("none") : ListText(QuotedAll(header))) + ".";
    text += closest.empty()
                ? "\nThe summary needs the columns trace_node_name, group_name, data_type, "
                  "gradient_size(byte) and graph_id (exact names)."
                : "\nThe closest cell is " + Quoted(closest) + ": did you mean " +
                      Quoted(kColumns[k]) + "? Rename that header cell (the names are exact).";
    *diagnosis = MakeDiagnosis(kExitMismatch, "summary_column_missing", path, text);
    diagnosis->details["missing_column"] = kColumns[k];
    diagnosis->details["header"] = header;
    diagnosis->details["closest"] = closest.empty() ? Json(nullptr) : Json(closest);
    return false;
  }
  const size_t largest = static_cast<size_t>(*std::max_element(std::begin(index), std::end(index)));

  // The rows the reader keeps, and the graph ids the file holds.
  std::vector<const Row *> kept;
  std::vector<std::string> graph_ids;
  std::unordered_set<std::string> seen_ids;
  for (const Row &row : rows) {
    if (row.cells.size() <= largest) continue;
    const std::string &graph_id = row.cells[static_cast<size_t>(index[kGraphId])];
    if (seen_ids.insert(graph_id).second) graph_ids.push_back(graph_id);
    if (graph_id == modelName) kept.push_back(&row);
  }
  if (kept.empty()) {
    *diagnosis = MakeDiagnosis(
        kExitMismatch, "model_not_in_summary", path,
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

  // The join: the first row of a trace_node_name counts.
  std::unordered_map<std::string, const Row *> by_name;
  std::vector<std::string> names;
  for (const Row *row : kept) {
    const std::string &name = row->cells[static_cast<size_t>(index[kTraceNodeName])];
    if (by_name.emplace(name, row).second) names.push_back(name);
  }
  std::vector<std::string> missing;
  Json missing_details = Json::array();
  for (const std::string &gradient : gradients) {
    if (by_name.count(gradient) != 0) continue;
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
  if (kept.size() != gradients.size()) {
    std::unordered_set<std::string> wanted(gradients.begin(), gradients.end());
    std::unordered_set<std::string> used;
    std::vector<std::string> extra;
    Json extra_details = Json::array();
    for (const Row *row : kept) {
      const std::string &name = row->cells[static_cast<size_t>(index[kTraceNodeName])];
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
  for (const std::string &gradient : gradients) {
    const Row &row = *by_name[gradient];
    const std::string &size = row.cells[static_cast<size_t>(index[kGradientSize])];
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

  if (!notes.empty()) {
    std::string why;
    const std::string directory = copy->Create(kSummaryName, content, &why);
    if (directory.empty()) {
      *diagnosis =
          MakeDiagnosis(kExitMissing, "temporary_copy_failed", path,
                        notes[0] + ", but the copy read in its place cannot be written: " + why +
                            ".\nSet TMPDIR to a writable directory.");
      return false;
    }
    input->workPath = directory;
    input->notes = notes;
  }
  return true;
}

}  // namespace tools
}  // namespace vemra
