#include "tools/run/history.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "src/input_rules.h"
#include "tools/inputs/rank_summary.h"
#include "tools/base/process.h"

namespace vemra {
namespace tools {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The journal of "<SOC>_gradient_fusion.json" is "<SOC>_gradient_fusion.history.jsonl".
constexpr const char kJournalExtension[] = ".history.jsonl";

std::string DirectoryOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ErrorText(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

void SyncDirectory(const std::string &directory) {
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

bool ReadWhole(const std::string &path, std::string *content, int *error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    *error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    close(fd);
    return false;
  }
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = errno;
      close(fd);
      return false;
    }
    if (got == 0) break;
    content->append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return true;
}

// The arrays as the line holds them: a member per present array.
OrderedJson ArraysJson(const EntryArrays &arrays) {
  OrderedJson value = OrderedJson::object();
  if (!arrays.time.empty()) value["gradientTime"] = OrderedJson::parse(arrays.time);
  if (!arrays.size.empty()) value["gradientSize"] = OrderedJson::parse(arrays.size);
  return value;
}

// The compact text the update reports for a value of the file.
std::string CompactText(const Json &value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Raises a message for the reader when the line is not a record.
[[noreturn]] void NotARecord(const std::string &what) { throw std::runtime_error(what); }

const Json &Member(const Json &object, const char *key) {
  const auto found = object.find(key);
  if (found == object.end()) NotARecord(std::string("it has no \"") + key + "\"");
  return *found;
}

uint64_t Unsigned(const Json &object, const char *key) {
  const Json &value = Member(object, key);
  if (!value.is_number_unsigned()) NotARecord(std::string("its \"") + key + "\" is not a count");
  return value.get<uint64_t>();
}

std::string Text(const Json &object, const char *key) {
  const Json &value = Member(object, key);
  if (!value.is_string()) NotARecord(std::string("its \"") + key + "\" is not a string");
  return value.get<std::string>();
}

const Json &Array(const Json &object, const char *key) {
  const Json &value = Member(object, key);
  if (!value.is_array()) NotARecord(std::string("its \"") + key + "\" is not an array");
  return value;
}

EntryArrays ArraysFrom(const Json &object, const char *key) {
  const Json &value = Member(object, key);
  if (!value.is_object()) NotARecord(std::string("an entry's \"") + key + "\" is not an object");
  EntryArrays arrays;
  const auto time = value.find("gradientTime");
  if (time != value.end()) arrays.time = CompactText(*time);
  const auto size = value.find("gradientSize");
  if (size != value.end()) arrays.size = CompactText(*size);
  return arrays;
}

HistoryRecord RecordFrom(const Json &line) {
  if (!line.is_object()) NotARecord("it is not a JSON object");
  HistoryRecord record;
  record.id = Unsigned(line, "id");
  record.time = Text(line, "time");
  record.toolVersion = Text(line, "tool_version");
  record.action = Text(line, "action");
  if (record.action == "revert") {
    record.reverts = Unsigned(line, "reverts");
  } else if (record.action != "tune") {
    NotARecord("its action \"" + record.action + "\" is neither \"tune\" nor \"revert\"");
  }
  for (const Json &input : Array(line, "inputs")) {
    if (!input.is_object()) NotARecord("an input is not an object");
    HistoryInput read;
    read.role = Text(input, "role");
    read.path = Text(input, "path");
    const auto size = input.find("size");
    if (size != input.end() && size->is_number_unsigned()) read.size = size->get<uint64_t>();
    const auto sha = input.find("sha256");
    if (sha != input.end() && sha->is_string()) read.sha256 = sha->get<std::string>();
    const auto pieces = input.find("sha256_pieces");
    const auto piece_bytes = input.find("piece_bytes");
    if (pieces != input.end() && pieces->is_string() && piece_bytes != input.end() &&
        piece_bytes->is_number_unsigned()) {
      read.sha256 = pieces->get<std::string>();
      read.pieceBytes = piece_bytes->get<uint64_t>();
    }
    record.inputs.push_back(std::move(read));
  }
  for (const Json &loop : Array(line, "loops")) {
    if (!loop.is_number_unsigned()) NotARecord("a loop number is not a count");
    record.loops.push_back(loop.get<uint64_t>());
  }
  const Json &rank = Member(line, "tuned_rank");
  if (rank.is_object()) {
    record.tunedRank = Unsigned(rank, "index");
    record.tunedRankLabel = Text(rank, "label");
  } else if (!rank.is_null()) {
    NotARecord("its \"tuned_rank\" is neither an object nor null");
  }
  for (const Json &entry : Array(line, "entries")) {
    if (!entry.is_object()) NotARecord("an entry is not an object");
    HistoryChange change;
    change.position = Unsigned(entry, "position");
    change.modelName = Text(entry, "modelname");
    change.before = ArraysFrom(entry, "before");
    change.after = ArraysFrom(entry, "after");
    record.changes.push_back(std::move(change));
  }
  return record;
}

// The current arrays of the entry a change names, or null when the file
// has no entry at that position with that name.
const EntryReport *EntryOf(const HistoryChange &change, const std::vector<EntryReport> &current) {
  if (change.position >= current.size()) return nullptr;
  const EntryReport &entry = current[change.position];
  return entry.modelName == change.modelName ? &entry : nullptr;
}

EntryArrays ArraysOf(const EntryReport &entry) { return {entry.timeBefore, entry.sizeBefore}; }

// Every entry of the record holds its before arrays: the write it records
// never reached the file.
bool NeverWritten(const HistoryRecord &record, const std::vector<EntryReport> &current) {
  if (record.changes.empty()) return false;
  for (const HistoryChange &change : record.changes) {
    const EntryReport *entry = EntryOf(change, current);
    if (entry == nullptr || ArraysOf(*entry) != change.before) return false;
  }
  return true;
}

std::string CommitLine(uint64_t id) { return "{\"commit\":" + std::to_string(id) + "}\n"; }

// A temporary file in `directory` for rewriting the journal named `name`,
// in the pattern of the update's own temporary files.
int MakeTemporary(const std::string &directory, const std::string &name, std::string *path) {
  *path = directory + (directory == "/" ? "" : "/") + "." + name + ".tmp-XXXXXX";
  return mkostemp(&(*path)[0], O_CLOEXEC);
}

// Removes the temporary files of a rewrite that a killed process left.
void RemoveStaleTemporaryFiles(const std::string &directory, const std::string &name) {
  DIR *dir = opendir(directory.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent *entry = readdir(dir)) {
    if (IsTemporaryName(name, entry->d_name)) stale.push_back(entry->d_name);
  }
  closedir(dir);
  for (const std::string &file : stale) unlink((directory + "/" + file).c_str());
}

}  // namespace

std::string JournalPath(const std::string &given) {
  char resolved[PATH_MAX];
  const std::string bankPath = realpath(given.c_str(), resolved) != nullptr ? resolved : given;
  constexpr char kJson[] = ".json";
  const size_t suffix = sizeof rules::kFusionFileSuffix - 1;
  if (bankPath.size() > suffix &&
      bankPath.compare(bankPath.size() - suffix, suffix, rules::kFusionFileSuffix) == 0) {
    return bankPath.substr(0, bankPath.size() - (sizeof kJson - 1)) + kJournalExtension;
  }
  return bankPath + kJournalExtension;
}

HistoryInput DescribeInput(const std::string &role, const std::string &path, unsigned threads) {
  HistoryInput input;
  input.role = role;
  input.path = path;
  if (path == "-") return input;
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) != nullptr) input.path = resolved;
  SummarySource source;
  std::string error;
  if (DescribeSource(input.path, threads, &source, &error)) {
    input.size = source.size;
    input.sha256 = source.sha256;
    input.pieceBytes = source.pieceBytes;
  }
  return input;
}

std::string HistoryTime() {
  const std::time_t now = std::time(nullptr);
  std::tm parts;
  gmtime_r(&now, &parts);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buffer;
}

nlohmann::ordered_json RecordJson(const HistoryRecord &record) {
  OrderedJson line;
  line["id"] = record.id;
  line["time"] = record.time;
  line["tool_version"] = record.toolVersion;
  line["action"] = record.action;
  if (record.action == "revert") line["reverts"] = record.reverts;
  line["inputs"] = OrderedJson::array();
  for (const HistoryInput &input : record.inputs) {
    OrderedJson item;
    item["role"] = input.role;
    item["path"] = input.path;
    item["size"] = input.size ? OrderedJson(*input.size) : OrderedJson();
    const bool whole = input.pieceBytes == 0 && !input.sha256.empty();
    item["sha256"] = whole ? OrderedJson(input.sha256) : OrderedJson();
    if (input.pieceBytes != 0) {
      item["sha256_pieces"] = input.sha256;
      item["piece_bytes"] = input.pieceBytes;
    }
    line["inputs"].push_back(std::move(item));
  }
  line["loops"] = record.loops;
  if (record.tunedRank) {
    line["tuned_rank"] = {{"index", *record.tunedRank}, {"label", record.tunedRankLabel}};
  } else {
    line["tuned_rank"] = nullptr;
  }
  line["entries"] = OrderedJson::array();
  for (const HistoryChange &change : record.changes) {
    OrderedJson entry;
    entry["position"] = change.position;
    entry["modelname"] = change.modelName;
    entry["before"] = ArraysJson(change.before);
    entry["after"] = ArraysJson(change.after);
    line["entries"].push_back(std::move(entry));
  }
  return line;
}

Journal ReadJournal(const std::string &path) {
  Journal journal;
  std::string content;
  int error = 0;
  if (!ReadWhole(path, &content, &error)) {
    if (error == ENOENT) return journal;
    journal.state = Journal::State::kUnreadable;
    journal.problem = "cannot be read: " + ErrorText(error);
    return journal;
  }
  journal.state = Journal::State::kRead;
  size_t start = 0;
  size_t number = 0;
  for (size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
    ++number;
    const std::string_view text(content.data() + start, end - start);
    try {
      if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
        NotARecord("it holds a zero byte");
      }
      const Json line = Json::parse(text);
      if (line.is_object() && line.size() == 1 && line.contains("commit")) {
        const uint64_t id = Unsigned(line, "commit");
        for (HistoryRecord &record : journal.records) record.committed |= record.id == id;
        continue;
      }
      HistoryRecord record = RecordFrom(line);
      if (!journal.records.empty() && record.id <= journal.records.back().id) {
        NotARecord("its id " + std::to_string(record.id) + " does not follow id " +
                   std::to_string(journal.records.back().id));
      }
      journal.records.push_back(std::move(record));
      journal.offsets.push_back(start);
    } catch (const std::exception &e) {
      journal.state = Journal::State::kUnreadable;
      journal.records.clear();
      journal.offsets.clear();
      const bool parse = dynamic_cast<const Json::exception *>(&e) != nullptr;
      journal.problem = "line " + std::to_string(number) + " is not a record: " +
                        (parse ? std::string("it is not JSON") : std::string(e.what()));
      return journal;
    }
  }
  // What follows the last line feed is an append that was cut off.
  journal.end = start;
  return journal;
}

std::vector<HistoryChange> ChangesOf(const UpdateReport &update, const std::vector<uint64_t> &time,
                                     const std::vector<uint64_t> &size) {
  const EntryArrays written = {CompactText(Json(time)), CompactText(Json(size))};
  std::vector<HistoryChange> changes;
  for (const EntryReport &entry : update.entries) {
    if (entry.changed)
      changes.push_back({entry.position, entry.modelName, ArraysOf(entry), written});
  }
  return changes;
}

bool JournalWrite::Append(HistoryRecord *record, const std::vector<EntryReport> &current) {
  const Journal journal = ReadJournal(path_);
  if (journal.state == Journal::State::kUnreadable) {
    problem_ = "the history journal " + path_ + " " + journal.problem;
    return false;
  }
  const std::string directory = DirectoryOf(path_);
  RemoveStaleTemporaryFiles(directory, BaseName(path_));
  uint64_t keep_length = journal.end;
  size_t records = journal.records.size();
  std::string line;
  if (records > 0 && !journal.records.back().committed) {
    if (NeverWritten(journal.records.back(), current)) {
      keep_length = journal.offsets.back();
      --records;
    } else {
      line = CommitLine(journal.records.back().id);
    }
  }
  record->id = records == 0 ? 1 : journal.records[records - 1].id + 1;
  line += RecordJson(*record).dump(-1, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
  const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) {
    problem_ = "the history journal " + path_ + " cannot be written: " + ErrorText(errno);
    return false;
  }
  int error = 0;
  struct stat status;
  if (fstat(fd, &status) != 0) error = errno;
  // Cuts off a cut line or a record that never took effect before the
  // append, so that the new line starts a line.
  if (error == 0 && static_cast<uint64_t>(status.st_size) != keep_length &&
      ftruncate(fd, static_cast<off_t>(keep_length)) != 0) {
    error = errno;
  }
  if (error == 0) error = WriteFully(fd, line, static_cast<off_t>(keep_length));
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (error != 0) {
    // Back to the complete lines it held, or to no journal.
    if (journal.state == Journal::State::kAbsent) {
      unlink(path_.c_str());
    } else if (ftruncate(fd, static_cast<off_t>(keep_length)) == 0) {
      fsync(fd);
    }
    close(fd);
    problem_ = "the history journal " + path_ + " cannot be written: " + ErrorText(error);
    return false;
  }
  close(fd);
  if (journal.state == Journal::State::kAbsent) SyncDirectory(directory);
  appended_ = true;
  created_ = journal.state == Journal::State::kAbsent;
  id_ = record->id;
  length_before_ = keep_length;
  records_ = records + 1;
  return true;
}

bool JournalWrite::Finish(bool written) {
  if (!appended_) return true;
  appended_ = false;
  if (!written) {
    // A journal this write began goes with it.
    if (created_ && unlink(path_.c_str()) == 0) return true;
    if (truncate(path_.c_str(), static_cast<off_t>(length_before_)) != 0) {
      problem_ = "the history journal " + path_ +
                 " keeps a record of a write that did not happen: " + ErrorText(errno);
      return false;
    }
    return true;
  }
  {
    const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    struct stat status;
    int error = fd < 0 || fstat(fd, &status) != 0 ? errno : 0;
    if (error == 0) error = WriteFully(fd, CommitLine(id_), status.st_size);
    if (error == 0 && fsync(fd) != 0) error = errno;
    if (fd >= 0) close(fd);
    if (error != 0) {
      problem_ = "the history journal " + path_ + " cannot confirm record " + std::to_string(id_) +
                 ": " + ErrorText(error);
      return false;
    }
  }
  if (records_ <= keep_) return true;
  const Journal journal = ReadJournal(path_);
  if (journal.state != Journal::State::kRead || journal.records.size() <= keep_) return true;
  std::string content;
  {
    std::string whole;
    int error = 0;
    if (!ReadWhole(path_, &whole, &error)) return true;
    const uint64_t from = journal.offsets[journal.records.size() - keep_];
    content = whole.substr(from, journal.end - from);
  }
  const std::string directory = DirectoryOf(path_);
  std::string temp;
  const int fd = MakeTemporary(directory, BaseName(path_), &temp);
  int error = fd < 0 ? errno : 0;
  if (error == 0) error = WriteFully(fd, content, 0);
  if (error == 0 && fchmod(fd, 0644) != 0) error = errno;
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (fd >= 0 && close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && rename(temp.c_str(), path_.c_str()) != 0) error = errno;
  if (error != 0) {
    if (fd >= 0) unlink(temp.c_str());
    problem_ = "the history journal " + path_ + " keeps more than " + std::to_string(keep_) +
               " records: " + ErrorText(error);
    return false;
  }
  SyncDirectory(directory);
  return true;
}

WriteRecorder::WriteRecorder(const std::string &bankPath, size_t keep, RecordMaker record)
    : write_(JournalPath(bankPath), keep), make_record_(std::move(record)) {}

void WriteRecorder::Attach(UpdateRequest *request, ChangeList changes) {
  changes_ = std::move(changes);
  request->beforeWrite = [this](const UpdateReport &report) {
    std::optional<std::vector<HistoryChange>> changes = changes_(report);
    if (!changes) return false;
    record_ = make_record_();
    record_.changes = std::move(*changes);
    record_.time = HistoryTime();
    // A signal waits for the append's end: no line is left cut.
    const SignalDelay delay;
    if (write_.Append(&record_, report.entries)) {
      id_ = record_.id;
    } else {
      problem_ = write_.problem();
    }
    return true;
  };
  request->afterWrite = [this](bool written) {
    const SignalDelay delay;
    if (!write_.Finish(written)) problem_ = write_.problem();
    if (!written) id_ = 0;
  };
}

RevertPlan PlanRevert(const std::vector<HistoryRecord> &records, uint64_t id,
                      const std::vector<EntryReport> &current) {
  RevertPlan plan;
  const HistoryRecord *record = nullptr;
  for (const HistoryRecord &candidate : records) {
    if (candidate.id == id) record = &candidate;
  }
  if (record == nullptr) return plan;
  plan.found = true;
  std::vector<HistoryChange> changes;
  for (const HistoryChange &change : record->changes) {
    const EntryReport *entry = EntryOf(change, current);
    if (entry == nullptr || ArraysOf(*entry) != change.after) {
      plan.changedSince.push_back(EntryLabel(change.position, change.modelName));
      continue;
    }
    changes.push_back({change.position, change.modelName, change.after, change.before});
  }
  if (plan.changedSince.empty()) plan.changes = std::move(changes);
  return plan;
}

std::string EntryLabel(size_t position, const std::string &modelName) {
  const std::string entry = "entry " + std::to_string(position);
  return modelName.empty() ? entry : "\"" + modelName + "\" (" + entry + ")";
}

}  // namespace tools
}  // namespace vemra
