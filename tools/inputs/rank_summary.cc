#include "tools/inputs/rank_summary.h"

// simdjson's library is built with the new string ABI and this tree with the
// old one: only its string_view and char-pointer calls are used here.
#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "src/input_rules.h"
#include "tools/base/quote.h"
#include "tools/inputs/decompress.h"
#include "tools/inputs/input_file.h"
#include "tools/inputs/profile_input.h"
#include "tools/inputs/pytorch_trace.h"
#include "tools/inputs/sha256.h"

namespace vemra {
namespace tools {
namespace {

namespace dom = simdjson::dom;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The first integer of the document (outside strings) that does not fit in
// 64 bits, for the message of a number simdjson could not parse.
std::string NumberBeyond64Bits(const char *data, size_t size, size_t *offset) {
  bool in_string = false;
  for (size_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (in_string) {
      // The character after a backslash is stepped over, so the escaped quote in "a\"1" does not
      // end the string and the digit after it is not taken for a number.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    size_t end = i + 1;
    while (end < size && data[end] >= '0' && data[end] <= '9') ++end;
    const std::string_view digits(data + i, end - i);
    // 18446744073709551615 is the largest; a longer run of digits, or one of
    // the same length above it, does not fit.
    constexpr std::string_view kMax = "18446744073709551615";
    // With equal lengths the text order of the digits is their numeric order: 18446744073709551616
    // has 20 digits like kMax and differs only in its last one, 6 against 5, so it is reported. A
    // number with a minus sign is passed over.
    if (c != '-' &&
        (digits.size() > kMax.size() || (digits.size() == kMax.size() && digits > kMax))) {
      *offset = i;
      return std::string(digits);
    }
    i = end;
    // The fraction and the exponent are stepped over as part of the same number; otherwise the
    // long tail of 0.123456789012345678901 would be taken for an integer of its own.
    while (i < size && (data[i] == '.' || data[i] == 'e' || data[i] == 'E' || data[i] == '+' ||
                        data[i] == '-' || (data[i] >= '0' && data[i] <= '9'))) {
      ++i;
    }
  }
  return "";
}

class Reader {
 public:
  explicit Reader(std::string *error) : error_(error) {}

  bool Fail(const std::string &what) {
    *error_ = what;
    return false;
  }

  bool Member(dom::object object, std::string_view key, dom::element *value) {
    if (object[key].get(*value) == simdjson::SUCCESS) return true;
    return Fail("the member \"" + std::string(key) + "\" is missing");
  }

  bool Number(dom::element value, const std::string &where, uint64_t *number) {
    if (value.get_uint64().get(*number) == simdjson::SUCCESS) return true;
    // get_uint64 accepts each non-negative integer that fits, so what is still an int64 here must
    // be below zero: 5 is read, -5 is negative, and 5.0 falls through to the message below.
    if (value.is_int64()) return Fail(where + " is negative");
    return Fail(where + " is not an unsigned integer of at most 64 bits");
  }

  bool Text(dom::element value, const std::string &where, std::string *text, bool nullable) {
    if (nullable && value.is_null()) {
      text->clear();
      return true;
    }
    std::string_view view;
    if (value.get_string().get(view) != simdjson::SUCCESS) {
      return Fail(where + (nullable ? " is neither a string nor null" : " is not a string"));
    }
    // view points into the parser's own memory, which is gone when ParseRankSummary returns, so
    // the characters are copied.
    text->assign(view.data(), view.size());
    return true;
  }

  bool Array(dom::element value, const std::string &where, dom::array *array) {
    if (value.get_array().get(*array) == simdjson::SUCCESS) return true;
    return Fail(where + " is not an array");
  }

  bool Numbers(dom::element value, const std::string &where, std::vector<uint64_t> *numbers) {
    dom::array array;
    if (!Array(value, where, &array)) return false;
    numbers->clear();
    numbers->reserve(array.size());
    size_t i = 0;
    for (dom::element item : array) {
      uint64_t number;
      if (!Number(item, where + "[" + std::to_string(i) + "]", &number)) return false;
      numbers->push_back(number);
      ++i;
    }
    return true;
  }

  // Reads the two forms RankSummaryText writes: a digest of the whole dump in sha256, or null
  // there with sha256_pieces and piece_bytes beside it. Either digest ends up in source->sha256,
  // and pieceBytes tells which it is.
  bool Source(dom::element value, SummarySource *source) {
    dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) {
      return Fail("\"source\" is not an object");
    }
    dom::element item;
    if (!Member(object, "name", &item) ||
        !Text(item, "\"source\".\"name\"", &source->name, false)) {
      return false;
    }
    if (!Member(object, "size", &item)) return false;
    source->size.reset();
    if (!item.is_null()) {
      uint64_t size;
      if (!Number(item, "\"source\".\"size\"", &size)) return false;
      source->size = size;
    }
    if (!Member(object, "sha256", &item) ||
        !Text(item, "\"source\".\"sha256\"", &source->sha256, true)) {
      return false;
    }
    // A dump longer than one piece is named by the digest of its pieces.
    source->pieceBytes = 0;
    if (object["sha256_pieces"].get(item) == simdjson::SUCCESS) {
      if (!source->sha256.empty()) {
        return Fail("\"source\" holds both \"sha256\" and \"sha256_pieces\"");
      }
      if (!Text(item, "\"source\".\"sha256_pieces\"", &source->sha256, false) ||
          !Member(object, "piece_bytes", &item) ||
          !Number(item, "\"source\".\"piece_bytes\"", &source->pieceBytes)) {
        return false;
      }
    }
    return true;
  }

  bool Summary(dom::element root, RankSummary *summary) {
    dom::object object;
    std::string_view format;
    if (root.get_object().get(object) != simdjson::SUCCESS ||
        object["format"].get_string().get(format) != simdjson::SUCCESS ||
        format != kRankSummaryFormat) {
      return Fail(
          std::string("not a rank summary: a summary is a JSON object with \"format\": \"") +
          kRankSummaryFormat + "\" (a profiling dump goes to --profile)");
    }
    dom::element item;
    uint64_t schema;
    std::string time_unit;
    if (!Member(object, "schema_version", &item) || !Number(item, "\"schema_version\"", &schema)) {
      return false;
    }
    if (schema != kRankSummarySchema) {
      return Fail("the summary has schema version " + std::to_string(schema) +
                  "; this vemra-tune reads version " + std::to_string(kRankSummarySchema) +
                  ": write the summaries and merge them with the same version of the tool");
    }
    if (!Member(object, "tool_version", &item) ||
        !Text(item, "\"tool_version\"", &summary->toolVersion, false) ||
        !Member(object, "source", &item) || !Source(item, &summary->source) ||
        !Member(object, "label", &item) || !Text(item, "\"label\"", &summary->label, true) ||
        !Member(object, "time_unit", &item) || !Text(item, "\"time_unit\"", &time_unit, true) ||
        !Member(object, "model_name", &item) ||
        !Text(item, "\"model_name\"", &summary->modelName, false) ||
        !Member(object, "loop_numbers", &item) ||
        !Numbers(item, "\"loop_numbers\"", &summary->loopNumbers) ||
        !Member(object, "task_counts", &item) ||
        !Numbers(item, "\"task_counts\"", &summary->taskCounts) ||
        !Member(object, "skipped_events", &item) ||
        !Number(item, "\"skipped_events\"", &summary->skippedEvents)) {
      return false;
    }
    if (!time_unit.empty() && time_unit != TimeUnitName(TimeUnit::kNanosecond)) {
      return Fail("\"time_unit\" is " + Quote(time_unit) +
                  "; a summary holds nanoseconds (\"ns\") or stamp units (null)");
    }
    if (!time_unit.empty()) summary->timeUnit = TimeUnit::kNanosecond;
    if (!OpNames(object, summary) || !Gaps(object, summary)) return false;
    dom::element pytorch;
    if (object["pytorch"].get(pytorch) != simdjson::SUCCESS || pytorch.is_null()) return true;
    summary->pytorch = std::make_shared<PytorchRun>();
    return Pytorch(pytorch, summary->opNames.size(), summary->pytorch.get());
  }

  bool Flag(dom::object object, std::string_view key, bool *flag) {
    dom::element item;
    if (!Member(object, key, &item)) return false;
    if (item.get_bool().get(*flag) == simdjson::SUCCESS) return true;
    return Fail("\"pytorch\".\"" + std::string(key) + "\" is not true or false");
  }

  bool OptionalNumber(dom::element value, const std::string &where,
                      std::optional<uint64_t> *number) {
    number->reset();
    if (value.is_null()) return true;
    uint64_t n = 0;
    if (!Number(value, where, &n)) return false;
    *number = n;
    return true;
  }

  // An array of exactly `count` values.
  bool Tuple(dom::element value, const std::string &where, size_t count,
             std::vector<dom::element> *items) {
    dom::array array;
    if (!Array(value, where, &array)) return false;
    items->clear();
    for (dom::element item : array) items->push_back(item);
    if (items->size() == count) return true;
    return Fail(where + " has " + std::to_string(items->size()) + " values, not " +
                std::to_string(count));
  }

  // The "pytorch" member (see rank_summary.h) of a summary of `positions`
  // gradients.
  bool Pytorch(dom::element value, size_t positions, PytorchRun *run) {
    dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) {
      return Fail("\"pytorch\" is not an object");
    }
    dom::element item;
    dom::array array;
    if (!Member(object, "loop_span", &item) ||
        !Text(item, "\"pytorch\".\"loop_span\"", &run->loopSpan, false) ||
        !Member(object, "ready_events", &item) ||
        !Text(item, "\"pytorch\".\"ready_events\"", &run->redirect, false) ||
        !Member(object, "defaults", &item) || !Array(item, "\"pytorch\".\"defaults\"", &array) ||
        !Flag(object, "markers", &run->markers) || !Flag(object, "shapes", &run->shapes)) {
      return false;
    }
    for (dom::element option : array) {
      run->defaults.emplace_back();
      if (!Text(option, "\"pytorch\".\"defaults\"", &run->defaults.back(), false)) return false;
    }
    if (!Member(object, "communication_note", &item) ||
        !Text(item, "\"pytorch\".\"communication_note\"", &run->commNote, true) ||
        !Member(object, "gradients", &item) || !Array(item, "\"pytorch\".\"gradients\"", &array)) {
      return false;
    }
    std::vector<dom::element> fields;
    for (dom::element gradient : array) {
      const std::string where =
          "\"pytorch\".\"gradients\"[" + std::to_string(run->gradients.size()) + "]";
      PytorchGradient parsed;
      std::optional<uint64_t> bytes;
      if (!Tuple(gradient, where, 3, &fields) || !Text(fields[0], where, &parsed.name, false) ||
          !Text(fields[1], where, &parsed.dataType, true) ||
          !OptionalNumber(fields[2], where, &bytes)) {
        return false;
      }
      parsed.sized = bytes.has_value();
      parsed.bytes = bytes.value_or(0);
      run->gradients.push_back(std::move(parsed));
    }
    if (!run->gradients.empty() && run->gradients.size() != positions) {
      return Fail("\"pytorch\".\"gradients\" has " + std::to_string(run->gradients.size()) +
                  " gradients for " + std::to_string(positions) + " op names");
    }
    if (!Member(object, "ready_loops", &item) ||
        !Numbers(item, "\"pytorch\".\"ready_loops\"", &run->readyLoops) ||
        !Member(object, "ready_ends", &item) ||
        !Array(item, "\"pytorch\".\"ready_ends\"", &array)) {
      return false;
    }
    for (dom::element row : array) {
      run->readyEnds.emplace_back();
      if (!Numbers(row, "\"pytorch\".\"ready_ends\"", &run->readyEnds.back())) return false;
    }
    if (run->readyEnds.size() != run->readyLoops.size()) {
      return Fail("\"pytorch\".\"ready_ends\" has " + std::to_string(run->readyEnds.size()) +
                  " rows for " + std::to_string(run->readyLoops.size()) + " ready loops");
    }
    MeasuredComm &comm = run->comm;
    uint64_t channels = 0;
    if (!Member(object, "all_reduce_event", &item) ||
        !Text(item, "\"pytorch\".\"all_reduce_event\"", &comm.allReduceEvent, true) ||
        !Member(object, "launch_event", &item) ||
        !Text(item, "\"pytorch\".\"launch_event\"", &comm.launchEvent, true) ||
        !Member(object, "channels", &item) ||
        !Number(item, "\"pytorch\".\"channels\"", &channels) || !Member(object, "loops", &item) ||
        !Array(item, "\"pytorch\".\"loops\"", &array)) {
      return false;
    }
    comm.channels = static_cast<uint32_t>(std::min<uint64_t>(channels, UINT32_MAX));
    for (dom::element loop_item : array) {
      const std::string where = "\"pytorch\".\"loops\"[" + std::to_string(comm.loops.size()) + "]";
      dom::object loop_object;
      if (loop_item.get_object().get(loop_object) != simdjson::SUCCESS) {
        return Fail(where + " is not an object");
      }
      MeasuredLoop loop;
      dom::array all_reduces;
      if (!Member(loop_object, "loop", &item) || !Number(item, where, &loop.loop) ||
          !Member(loop_object, "backward_start", &item) ||
          !Number(item, where, &loop.backwardStart) ||
          !Member(loop_object, "backward_end", &item) || !Number(item, where, &loop.backwardEnd) ||
          !Member(loop_object, "all_reduces", &item) || !Array(item, where, &all_reduces)) {
        return false;
      }
      // The step span's length; a summary written before it was kept has none.
      if (loop_object["step"].get(item) == simdjson::SUCCESS && !Number(item, where, &loop.step)) {
        return false;
      }
      for (dom::element entry : all_reduces) {
        MeasuredAllReduce all_reduce;
        uint64_t channel_index = 0;
        std::vector<uint64_t> listed;
        if (!Tuple(entry, where, 7, &fields) || !Number(fields[0], where, &all_reduce.start) ||
            !Number(fields[1], where, &all_reduce.end) ||
            !Text(fields[2], where, &all_reduce.channel, false) ||
            !Number(fields[3], where, &channel_index) ||
            !OptionalNumber(fields[4], where, &all_reduce.bytes) ||
            !OptionalNumber(fields[5], where, &all_reduce.launch) ||
            !Numbers(fields[6], where, &listed)) {
          return false;
        }
        all_reduce.channelIndex =
            static_cast<uint32_t>(std::min<uint64_t>(channel_index, UINT32_MAX));
        for (const uint64_t p : listed) {
          if (p >= positions) {
            return Fail(where + " names position " + std::to_string(p) + " of " +
                        std::to_string(positions) + " gradients");
          }
          all_reduce.positions.push_back(static_cast<size_t>(p));
        }
        loop.allReduces.push_back(std::move(all_reduce));
      }
      FinishLoop(&loop);
      comm.loops.push_back(std::move(loop));
    }
    return true;
  }

  bool OpNames(dom::object object, RankSummary *summary) {
    dom::element item;
    dom::array array;
    if (!Member(object, "op_names", &item) || !Array(item, "\"op_names\"", &array)) return false;
    summary->opNames.clear();
    summary->opNames.reserve(array.size());
    for (dom::element name : array) {
      summary->opNames.emplace_back();
      const std::string where = "\"op_names\"[" + std::to_string(summary->opNames.size() - 1) + "]";
      if (!Text(name, where, &summary->opNames.back(), false)) return false;
    }
    return true;
  }

  // Checks the loops, the names and the counts against each other before it reads the matrix row
  // by row. After success there is one row per loop and one value per op name, so gaps[l][j]
  // exists for every loop l and name j.
  bool Gaps(dom::object object, RankSummary *summary) {
    const std::vector<uint64_t> &loops = summary->loopNumbers;
    if (loops.empty()) return Fail("\"loop_numbers\" is empty: a summary holds at least one loop");
    for (size_t l = 1; l < loops.size(); ++l) {
      if (loops[l] > loops[l - 1]) continue;
      return Fail("\"loop_numbers\" are not in increasing order: " + std::to_string(loops[l]) +
                  " follows " + std::to_string(loops[l - 1]));
    }
    const size_t positions = summary->opNames.size();
    if (positions == 0) return Fail("\"op_names\" is empty: a summary holds at least one gradient");
    dom::element item;
    dom::array rows;
    if (!Member(object, "gaps", &item) || !Array(item, "\"gaps\"", &rows)) return false;
    const std::string shape =
        std::to_string(loops.size()) + " loops x " + std::to_string(positions) + " gradients";
    if (rows.size() != loops.size()) {
      return Fail("the gap matrix has " + std::to_string(rows.size()) + " rows for " +
                  std::to_string(loops.size()) + " loop numbers; it must be " + shape);
    }
    if (summary->taskCounts.size() != loops.size()) {
      return Fail("\"task_counts\" has " + std::to_string(summary->taskCounts.size()) +
                  " values for " + std::to_string(loops.size()) + " loop numbers");
    }
    for (size_t i = 0; i < loops.size(); ++i) {
      // A loop's count covers all its tasks, redirect or not, so it may exceed the number of op
      // names but not fall below it: with 3 names, 3 and 10 pass and 2 fails.
      if (summary->taskCounts[i] >= positions) continue;
      return Fail("\"task_counts\"[" + std::to_string(i) + "] is " +
                  std::to_string(summary->taskCounts[i]) + ", fewer than the loop's " +
                  std::to_string(positions) + " redirect tasks");
    }
    summary->gaps.assign(loops.size(), {});
    size_t l = 0;
    for (dom::element row : rows) {
      const std::string where = "\"gaps\"[" + std::to_string(l) + "]";
      std::vector<uint64_t> &values = summary->gaps[l];
      if (!Numbers(row, where, &values)) return false;
      if (values.size() != positions) {
        return Fail("the gap matrix's row " + std::to_string(l) + " (loop " +
                    std::to_string(loops[l]) + ") has " + std::to_string(values.size()) +
                    " values for " + std::to_string(positions) + " op names; it must be " + shape);
      }
      // The loop's redirect stamps are the running sum of its row: it must
      // stay within 64 bits, as the stamps of the dump did.
      unsigned __int128 sum = 0;
      // A row of 100, 5, 7 stands for the stamps 100, 105 and 112. The sum is kept in 128 bits
      // because a 64-bit one would wrap and hide the overflow that the test looks for.
      for (const uint64_t value : values) sum += value;
      if (sum > UINT64_MAX) {
        return Fail("the gaps of loop " + std::to_string(loops[l]) +
                    " add up to a stamp beyond 64 bits");
      }
      ++l;
    }
    return true;
  }

 private:
  std::string *error_;
};

}  // namespace

bool DescribeSource(const std::string &path, unsigned threads, SummarySource *source,
                    std::string *error) {
  source->size.reset();
  source->sha256.clear();
  source->pieceBytes = 0;
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  // A pipe or a device was read once; only a file can be read again.
  if (!S_ISREG(status.st_mode)) return true;
  // The result is gathered in a local, and the fields of source are set only after success, so
  // size and digest are known together or not at all.
  FileDigest digest;
  if (!DigestFile(path, ThreadsFor(threads), &digest, error)) return false;
  source->size = digest.size;
  source->sha256 = std::move(digest.hex);
  source->pieceBytes = digest.pieceBytes;
  return true;
}

bool ParseRankSummary(const char *data, size_t size, RankSummary *summary, std::string *error) {
  *summary = RankSummary();
  // Declared outside the if because data points into it until the text has been parsed below.
  ByteBuffer inflated;
  if (IsGzip(data, size)) {
    std::string why;
    if (!Gunzip(data, size, &inflated, &why)) {
      *error = why.find("ends early") != std::string::npos ? "truncated: " + why : why;
      return false;
    }
    data = inflated.data();
    size = inflated.size();
  }
  size_t first = 0;
  while (first < size && IsBlank(data[first])) ++first;
  // The blanks are trimmed only to find the first and last real character; the parser still gets
  // the whole text, so byte offsets count from its start, after decompression.
  size_t last = size;
  while (last > first && IsBlank(data[last - 1])) --last;
  if (first == last) {
    *error = "empty: a rank summary is a JSON document";
    return false;
  }
  if (data[first] != '{') {
    *error = std::string("not a rank summary: it does not start with a JSON object") +
             " (a profiling dump goes to --profile)";
    return false;
  }
  // simdjson may read some bytes past the end of its input, so the text is copied into a buffer
  // with that padding.
  const simdjson::padded_string padded(data, size);
  // The parser owns the tree that root points into, so it must live until Summary has copied the
  // values.
  dom::parser parser;
  dom::element root;
  const simdjson::error_code code = parser.parse(padded).get(root);
  if (code != simdjson::SUCCESS) {
    // Picks the most telling message: a number beyond 64 bits by its digits and place, then a text
    // without a closing brace at its end as truncated, and else simdjson's own words.
    size_t offset = 0;
    const std::string big =
        code == simdjson::NUMBER_ERROR ? NumberBeyond64Bits(data, size, &offset) : "";
    if (!big.empty()) {
      *error = "the number " + big + " at byte " + std::to_string(offset) + " is beyond 64 bits";
    } else if (data[last - 1] != '}') {
      *error = "truncated: the document ends at byte " + std::to_string(size) +
               " before its closing brace";
    } else {
      *error = std::string("invalid JSON: ") + simdjson::error_message(code);
    }
    return false;
  }
  return Reader(error).Summary(root, summary);
}

bool ReadRankSummary(const std::string &path, RankSummary *summary, std::string *error) {
  if (path == "-") {
    ByteBuffer bytes;
    return ReadAll(FdReader(STDIN_FILENO), &bytes, error) &&
           ParseRankSummary(bytes.data(), bytes.size(), summary, error);
  }
  InputFile file;
  std::string bytes;
  // A descriptor below 0 afterwards means that the open failed, which selects the wording of the
  // message.
  if (!file.Open(path, InputFile::Kind::kStream) || !file.ReadAll(&bytes)) {
    *error = std::string(file.fd() < 0 ? "cannot open: " : "cannot read: ") +
             std::strerror(file.error());
    return false;
  }
  return ParseRankSummary(bytes.data(), bytes.size(), summary, error);
}

void ProfileOfSummary(const RankSummary &summary, Profile *profile) {
  *profile = Profile();
  profile->loopNumbers = summary.loopNumbers;
  if (summary.timeUnit) profile->writtenIn = TimeUnit::kNanosecond;
  profile->skipped.inRankSummary = summary.skippedEvents;
  // Only the redirect tasks, with each loop's task count in the dump: the
  // core takes them as it takes a dump read for its redirect tasks.
  profile->kept = true;
  profile->taskCounts = summary.taskCounts;
  profile->pytorch = summary.pytorch;
  // Copies of one string share its characters: every task of the profile
  // points at the same model name and at its position's op name.
  const std::string model = summary.modelName;
  const std::string redirect = rules::kRedirectOpType;
  profile->loops.resize(summary.gaps.size());
  for (size_t l = 0; l < summary.gaps.size(); ++l) {
    const std::vector<uint64_t> &row = summary.gaps[l];
    std::vector<ProfilingMetric> &loop = profile->loops[l];
    loop.reserve(row.size());
    // The reader keeps every running sum of a row within 64 bits.
    uint64_t stamp = 0;
    for (size_t j = 0; j < row.size(); ++j) {
      stamp += row[j];
      loop.push_back({model, summary.opNames[j], redirect, stamp, stamp});
    }
  }
}

}  // namespace tools
}  // namespace vemra
