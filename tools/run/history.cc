#include "tools/run/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "src/input_rules.h"
#include "tools/base/files.h"
#include "tools/base/process.h"
#include "tools/inputs/rank_summary.h"

namespace vemra {
namespace tools {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The journal of "<SOC>_gradient_fusion.json" is "<SOC>_gradient_fusion.history.jsonl".
constexpr const char kJournalExtension[] = ".history.jsonl";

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

// The longest line the readers take: a longer one is damaged, passed over
// without being held.
constexpr uint64_t kLongestLine = uint64_t{256} << 20;

// A line as the reader hands it over.
struct JournalLine {
  uint64_t offset = 0;
  bool torn = false;    // the file ends inside it
  std::string problem;  // set when it is too long to be read
};

// Reads an open file a line at a time, in large blocks.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buffer_(kBlock) {}

  // The next line without its line feed in *text; false at the end of the
  // file or on a read error (error()).
  bool Next(std::string *text, JournalLine *line) {
    text->clear();
    *line = JournalLine();
    line->offset = position_;
    bool any = false;
    uint64_t length = 0;
    for (;;) {
      if (begin_ == end_ && !Fill()) {
        if (error_ != 0 || !any) return false;
        line->torn = true;
        return true;
      }
      any = true;
      const char *start = buffer_.data() + begin_;
      const size_t available = end_ - begin_;
      const void *feed = std::memchr(start, '\n', available);
      const size_t take = feed ? static_cast<const char *>(feed) - start : available;
      length += take;
      if (length > kLongestLine) {
        if (line->problem.empty()) {
          line->problem = "it is longer than " + std::to_string(kLongestLine >> 20) + " MiB";
          text->clear();
          text->shrink_to_fit();
        }
      } else {
        text->append(start, take);
      }
      begin_ += take;
      position_ += take;
      if (feed != nullptr) {
        ++begin_;
        ++position_;
        return true;
      }
    }
  }
  int error() const { return error_; }

 private:
  static constexpr size_t kBlock = 1 << 20;

  bool Fill() {
    for (;;) {
      const ssize_t got = read(fd_, buffer_.data(), buffer_.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) error_ = errno;
      if (got <= 0) return false;
      begin_ = 0;
      end_ = static_cast<size_t>(got);
      return true;
    }
  }

  int fd_;
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  uint64_t position_ = 0;  // of buffer_[begin_] in the file
  int error_ = 0;
};

enum class LineKind { kRecord, kCommit, kDamaged };

// What a complete line is: a record (*record), a confirmation (*commit) or
// damaged (*problem says why).
LineKind ClassifyLine(std::string_view text, HistoryRecord *record, uint64_t *commit,
                      std::string *problem) {
  try {
    if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
      NotARecord("it holds a zero byte");
    }
    const Json line = Json::parse(text);
    if (line.is_object() && line.size() == 1 && line.contains("commit")) {
      *commit = Unsigned(line, "commit");
      return LineKind::kCommit;
    }
    *record = RecordFrom(line);
    return LineKind::kRecord;
  } catch (const std::exception &e) {
    const bool parse = dynamic_cast<const Json::exception *>(&e) != nullptr;
    *problem = parse ? std::string("it is not JSON") : std::string(e.what());
    return LineKind::kDamaged;
  }
}

// The digits at the start of `text`, or none.
std::optional<uint64_t> LeadingNumber(std::string_view text, size_t *used) {
  uint64_t value = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (__builtin_mul_overflow(value, uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<uint64_t>(text[i] - '0'), &value)) {
      return std::nullopt;
    }
  }
  if (i == 0) return std::nullopt;
  *used = i;
  return value;
}

// The id a line names at its start, as the tool writes records
// ("{"id":N,...") and confirmations ("{"commit":N}"), whether or not the
// rest of it is intact.
std::optional<uint64_t> LineId(std::string_view text, bool *commit) {
  for (const std::string_view head :
       {std::string_view("{\"id\":"), std::string_view("{\"commit\":")}) {
    if (text.substr(0, head.size()) != head) continue;
    size_t used = 0;
    const std::optional<uint64_t> id = LeadingNumber(text.substr(head.size()), &used);
    if (!id) return std::nullopt;
    *commit = head[2] == 'c';
    const std::string_view rest = text.substr(head.size() + used);
    if (*commit ? rest != "}" : rest.empty() || (rest[0] != ',' && rest[0] != '}')) {
      return std::nullopt;
    }
    return id;
  }
  return std::nullopt;
}

// What a write needs of the journal's end: the last record, and what lies
// after it.
struct Tail {
  uint64_t complete = 0;   // the length of the complete lines
  uint64_t tornBytes = 0;  // after the last line feed
  bool found = false;      // the journal has a record
  bool confirmed = false;
  uint64_t lastOffset = 0;           // where the last record's line starts
  HistoryRecord last;                // the last record; parsed when it is unconfirmed
  uint64_t highest = 0;              // the highest id the lines from the end to it name
  std::vector<DamagedLine> damaged;  // after the last record, from the end (numbers unknown)
};

// The offset just past the last line feed before `end`, or 0; *zero when a
// zero byte lies between.
int LineStartBefore(int fd, uint64_t end, uint64_t *start, bool *zero) {
  char block[64 * 1024];
  *zero = false;
  uint64_t position = end;
  while (position > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof block, position));
    const ssize_t got = pread(fd, block, want, static_cast<off_t>(position - want));
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(want)) return got < 0 ? errno : EIO;
    const void *feed = memrchr(block, '\n', want);
    const size_t from = feed ? static_cast<const char *>(feed) - block + 1 : 0;
    *zero = *zero || std::memchr(block + from, '\0', want - from) != nullptr;
    if (feed != nullptr) {
      *start = position - want + from;
      return 0;
    }
    position -= want;
  }
  *start = 0;
  return 0;
}

int ReadRange(int fd, uint64_t offset, uint64_t length, std::string *text) {
  text->resize(static_cast<size_t>(length));
  size_t done = 0;
  while (done < length) {
    const ssize_t got =
        pread(fd, &(*text)[done], text->size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) break;  // the end of the file
    done += static_cast<size_t>(got);
  }
  text->resize(done);
  return 0;
}

// Reads the journal of `size` bytes from its end back to its last record.
int ReadTail(int fd, uint64_t size, Tail *tail) {
  bool zero = false;
  uint64_t start = 0;
  if (int error = LineStartBefore(fd, size, &start, &zero)) return error;
  tail->complete = start;
  tail->tornBytes = size - start;
  // The confirmations after the line at hand, and the ids the damaged lines
  // name at their start.
  std::vector<std::pair<uint64_t, uint64_t>> commits;  // id, offset
  std::vector<uint64_t> damaged_ids;
  std::string text;
  const auto highest = [tail](uint64_t id) { tail->highest = std::max(tail->highest, id); };
  const auto confirmed = [&commits](uint64_t id) {
    return std::any_of(commits.begin(), commits.end(),
                       [id](const std::pair<uint64_t, uint64_t> &c) { return c.first == id; });
  };
  // Once the last record is known: a confirmation of none before it is damage.
  const auto settle = [&]() {
    for (const auto &[id, offset] : commits) {
      if (tail->found && id == tail->last.id) continue;
      if (std::find(damaged_ids.begin(), damaged_ids.end(), id) != damaged_ids.end()) continue;
      tail->damaged.push_back(
          {0, offset, false,
           "it confirms record " + std::to_string(id) + ", which is not the record before it"});
    }
    std::sort(tail->damaged.begin(), tail->damaged.end(),
              [](const DamagedLine &a, const DamagedLine &b) { return a.offset > b.offset; });
    return 0;
  };
  if (tail->tornBytes > 0) {
    if (int error = ReadRange(fd, start, std::min<uint64_t>(tail->tornBytes, 64), &text))
      return error;
    // A cut-off id is no id: only an id followed by its comma counts.
    bool commit = false;
    if (const std::optional<uint64_t> id = LineId(text, &commit)) highest(*id);
  }
  uint64_t end = tail->complete;
  while (end > 0) {
    const uint64_t line_end = end - 1;  // its line feed
    if (int error = LineStartBefore(fd, line_end, &start, &zero)) return error;
    end = start;
    const uint64_t length = line_end - start;
    if (int error = ReadRange(fd, start, std::min<uint64_t>(length, 64), &text)) return error;
    bool is_commit = false;
    const std::optional<uint64_t> id = LineId(text, &is_commit);
    if (id) highest(*id);
    if (id && is_commit && !zero) {
      commits.emplace_back(*id, start);
      continue;
    }
    if (id && !is_commit && !zero && confirmed(*id)) {
      // Confirmed by a line after it: it was whole when it was confirmed.
      tail->found = tail->confirmed = true;
      tail->last.id = *id;
      tail->lastOffset = start;
      return settle();
    }
    DamagedLine bad;
    bad.offset = start;
    HistoryRecord record;
    uint64_t commit = 0;
    LineKind kind = LineKind::kDamaged;
    if (length > kLongestLine) {
      bad.problem = "it is longer than " + std::to_string(kLongestLine >> 20) + " MiB";
    } else {
      if (int error = ReadRange(fd, start, length, &text)) return error;
      kind = ClassifyLine(text, &record, &commit, &bad.problem);
      text.clear();
      text.shrink_to_fit();
    }
    if (kind == LineKind::kCommit) {
      commits.emplace_back(commit, start);
      highest(commit);
    } else if (kind == LineKind::kRecord) {
      highest(record.id);
      tail->found = true;
      tail->confirmed = confirmed(record.id);
      tail->lastOffset = start;
      tail->last = std::move(record);
      return settle();
    } else {
      if (id && !is_commit) damaged_ids.push_back(*id);
      tail->damaged.push_back(std::move(bad));
    }
  }
  return settle();
}

// The id of the journal's first record, read from its start; 0 when it has
// none.
uint64_t FirstId(int fd) {
  std::string text;
  bool commit = false;
  if (ReadRange(fd, 0, 64, &text) == 0 && !text.empty()) {
    const std::optional<uint64_t> id = LineId(text, &commit);
    if (id && !commit) return *id;
  }
  if (lseek(fd, 0, SEEK_SET) != 0) return 0;
  LineReader reader(fd);
  JournalLine line;
  while (reader.Next(&text, &line)) {
    const std::optional<uint64_t> id = LineId(std::string_view(text).substr(0, 64), &commit);
    if (id && !commit) return *id;
  }
  return 0;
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

std::string DamagedLineText(const DamagedLine &line) {
  const std::string where =
      "line " + std::to_string(line.number) + " (byte " + std::to_string(line.offset) + ")";
  if (line.torn) {
    return where + " is cut short: the journal ends without its line feed, as a crash during " +
           "an append (or a cut by hand) leaves it";
  }
  return where + " is not a record: " + line.problem;
}

bool ScanJournal(const std::string &path, const std::function<void(HistoryRecord &)> &visit,
                 JournalScan *scan, std::string *error) {
  *scan = JournalScan();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) {
      scan->absent = true;
      return true;
    }
    *error = ErrorText(errno);
    return false;
  }
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    *error = ErrorText(S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
    close(fd);
    return false;
  }
  LineReader reader(fd);
  std::optional<HistoryRecord> pending;
  uint64_t last_id = 0;
  // The id a damaged line names at its start: its confirmation belongs to
  // it and is no further damage.
  bool damaged_named = false;
  uint64_t damaged_id = 0;
  const auto damaged = [scan](DamagedLine line) {
    ++scan->damagedCount;
    if (scan->damaged.size() < kDamagedLinesKept) scan->damaged.push_back(std::move(line));
  };
  std::string text;
  JournalLine line;
  while (reader.Next(&text, &line)) {
    ++scan->lines;
    DamagedLine bad{scan->lines, line.offset, line.torn, line.problem};
    if (line.torn) {
      damaged(std::move(bad));
      continue;
    }
    const auto damaged_record = [&](DamagedLine bad_line, std::string_view head) {
      bool commit = false;
      const std::optional<uint64_t> id = LineId(head.substr(0, 64), &commit);
      damaged_named = id.has_value() && !commit;
      damaged_id = id.value_or(0);
      damaged(std::move(bad_line));
    };
    HistoryRecord record;
    uint64_t commit = 0;
    if (!line.problem.empty()) {
      damaged_record(std::move(bad), text);
    } else if (ClassifyLine(text, &record, &commit, &bad.problem) == LineKind::kCommit) {
      if (pending && pending->id == commit) {
        pending->committed = true;
      } else if (!damaged_named || damaged_id != commit) {
        bad.problem =
            "it confirms record " + std::to_string(commit) + ", which is not the record before it";
        damaged(std::move(bad));
      }
    } else if (!bad.problem.empty()) {
      damaged_record(std::move(bad), text);
    } else if (scan->records > 0 && record.id <= last_id) {
      bad.problem =
          "its id " + std::to_string(record.id) + " does not follow id " + std::to_string(last_id);
      damaged_record(std::move(bad), text);
    } else {
      if (pending) visit(*pending);
      pending = std::move(record);
      last_id = pending->id;
      ++scan->records;
    }
  }
  if (pending) visit(*pending);
  close(fd);
  if (reader.error() != 0) {
    *error = ErrorText(reader.error());
    return false;
  }
  return true;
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
  const auto fail = [this](const std::string &what, int error) {
    problem_ = "the history journal " + path_ + " " + what + ": " + ErrorText(error);
    return false;
  };
  created_ = false;
  int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) {
    fd = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
    created_ = fd >= 0;
  }
  if (fd < 0) return fail("cannot be written", errno);
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    const int error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    close(fd);
    return fail("cannot be read", error);
  }
  const uint64_t size = static_cast<uint64_t>(status.st_size);
  Tail tail;
  if (const int error = ReadTail(fd, size, &tail)) {
    close(fd);
    return fail("cannot be read", error);
  }
  const std::string directory = DirectoryOf(path_);
  RemoveStaleTemporaryFiles(directory, BaseName(path_));
  uint64_t keep_length = tail.complete;
  uint64_t id = tail.highest + 1;
  std::string line;
  if (tail.found && !tail.confirmed) {
    if (tail.damaged.empty() && NeverWritten(tail.last, current)) {
      // The write it records never happened: it goes, and its id is free.
      keep_length = tail.lastOffset;
      if (tail.highest == tail.last.id) id = tail.last.id;
    } else {
      line = CommitLine(tail.last.id);
    }
  }
  first_id_ = tail.found ? FirstId(fd) : 0;
  if (first_id_ == 0 || first_id_ > id) first_id_ = id;
  record->id = id;
  line += RecordJson(*record).dump(-1, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
  int error = 0;
  // A torn last line, or a record that never took effect, is cut off
  // before the append, so that the new line starts a line.
  if (size != keep_length && ftruncate(fd, static_cast<off_t>(keep_length)) != 0) error = errno;
  if (error == 0) error = WriteFully(fd, line, static_cast<off_t>(keep_length));
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (error != 0) {
    // Back to the complete lines it held, or to no journal.
    if (created_) {
      unlink(path_.c_str());
    } else if (ftruncate(fd, static_cast<off_t>(keep_length)) == 0) {
      fsync(fd);
    }
    close(fd);
    return fail("cannot be written", error);
  }
  close(fd);
  if (created_) SyncDirectory(directory);
  if (tail.tornBytes > 0) {
    notes_.push_back("the history journal " + path_ + " ended in a line cut short (" +
                     std::to_string(tail.tornBytes) +
                     " bytes without a line feed, as a crash during an append leaves them); "
                     "that line was no record and is dropped");
  }
  if (!tail.damaged.empty()) {
    std::string where;
    for (auto it = tail.damaged.rbegin(); it != tail.damaged.rend(); ++it) {
      if (!where.empty()) where += "; ";
      where += "at byte " + std::to_string(it->offset) + ": " + it->problem;
    }
    notes_.push_back("the history journal " + path_ + " holds " +
                     std::to_string(tail.damaged.size()) +
                     (tail.damaged.size() == 1 ? " damaged line" : " damaged lines") +
                     (tail.found ? " after its last record (" : " (") + where +
                     "); they are kept as they are and this write is recorded after them as #" +
                     std::to_string(id) + "; vemra-tune --history names every damaged line");
  }
  appended_ = true;
  id_ = id;
  length_before_ = keep_length;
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
  // Ids run on by one a record: the journal holds about this many.
  const uint64_t records = id_ - first_id_ + 1;
  if (keep_ > UINT64_MAX / 2 || records < 2 * static_cast<uint64_t>(keep_)) return true;
  return Trim();
}

bool JournalWrite::Trim() {
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return true;
  // Where each record's line starts, and the damaged lines.
  std::vector<uint64_t> records;
  std::vector<uint64_t> damaged;
  uint64_t end = 0;
  {
    LineReader reader(fd);
    std::string text;
    JournalLine line;
    while (reader.Next(&text, &line)) {
      if (line.torn) break;
      end = line.offset + text.size() + 1;
      bool commit = false;
      const std::optional<uint64_t> id = line.problem.empty()
                                             ? LineId(std::string_view(text).substr(0, 64), &commit)
                                             : std::nullopt;
      if (id && !commit) {
        records.push_back(line.offset);
      } else if (!id) {
        damaged.push_back(line.offset);
      }
    }
    if (reader.error() != 0) {
      close(fd);
      return true;
    }
  }
  if (records.size() <= keep_) {
    close(fd);
    return true;
  }
  const uint64_t from = records[records.size() - keep_];
  const size_t dropped_damage =
      std::lower_bound(damaged.begin(), damaged.end(), from) - damaged.begin();
  // The records kept are copied a block at a time: the journal is never held.
  const int error = ReplaceFile(
      path_,
      [fd, from, end](int out) {
        std::string block;
        for (uint64_t at = from; at < end; at += block.size()) {
          if (const int failed = ReadRange(fd, at, std::min<uint64_t>(end - at, 1 << 20), &block)) {
            return failed;
          }
          if (block.empty()) return EIO;
          if (const int failed = WriteFully(out, block, static_cast<off_t>(at - from))) {
            return failed;
          }
        }
        return 0;
      },
      0644);
  close(fd);
  if (error != 0) {
    problem_ = "the history journal " + path_ + " keeps more than " + std::to_string(keep_) +
               " records: " + ErrorText(error);
    return false;
  }
  if (dropped_damage > 0) {
    notes_.push_back("the history journal " + path_ + " was cut to its last " +
                     std::to_string(keep_) + " records; " + std::to_string(dropped_damage) +
                     (dropped_damage == 1 ? " damaged line" : " damaged lines") +
                     " among the older records went with them");
  }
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

RevertPlan PlanRevert(const HistoryRecord &record, const std::vector<EntryReport> &current) {
  RevertPlan plan;
  std::vector<HistoryChange> changes;
  plan.undone = !record.changes.empty();
  for (const HistoryChange &change : record.changes) {
    const EntryReport *entry = EntryOf(change, current);
    plan.undone = plan.undone && entry != nullptr && ArraysOf(*entry) == change.before;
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
