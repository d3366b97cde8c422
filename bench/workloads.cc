#include "bench/workloads.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <set>
#include <stdexcept>

#include "src/input_rules.h"

namespace vemra_bench {

const char kModelName[] = "bert_large_graph_042";
const char kOtherModelName[] = "bert_large_graph_043";
const char kSocVersion[] = "Qorv910B";

namespace {

// A copy-on-write string's header (length, capacity, reference count) and
// its terminating zero.
constexpr size_t kCowStringOverhead = 3 * sizeof(size_t) + 1;
constexpr size_t kMinNameLength = 30;
constexpr size_t kMaxNameLength = 50;
constexpr size_t kLayers = 24;

// A ProfileSource keeps pointers to these strings and to the elements of kOpTypes, not copies, so
// they must outlive every source.
const std::string kRedirectType = "TensorRedirect";
const std::string kOpTypes[] = {
    "MatMulV2",    "BatchMatMul",   "Add",        "Mul",         "SoftmaxV2",
    "LayerNorm",   "LayerNormGrad", "GeluGrad",   "Gelu",        "Cast",
    "TransData",   "DropOutDoMask", "TensorMove", "BiasAddGrad", "ConfusionTransposeD",
    "MatMulV2Grad"};

const char *const kScopes[] = {"bert/encoder/layer_%02zu/attention/self/query/kernel/MatMulGrad",
                               "bert/encoder/layer_%02zu/attention/output/dense/bias/BiasAddGrad",
                               "bert/encoder/layer_%02zu/intermediate/dense/kernel/MatMulV2Grad",
                               "bert/encoder/layer_%02zu/output/LayerNorm/gamma/LayerNormGradOp"};
const char *const kRedirectScopes[] = {
    "gradients/bert/encoder/layer_%02zu/attention/self/query/kernel",
    "gradients/bert/encoder/layer_%02zu/output/LayerNorm/beta/redirect",
    "gradients/bert/encoder/layer_%02zu/intermediate/dense/bias/redirect"};

// A SplitMix64 step: distinct inputs give distinct outputs, and the result depends on the input
// alone. Overflow wraps, as unsigned arithmetic defines.
uint64_t Mix(uint64_t value) {
  value += 0x9e3779b97f4a7c15ull;
  value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ull;
  value = (value ^ (value >> 27)) * 0x94d049bb133111ebull;
  return value ^ (value >> 31);
}

// A name of 30 to 50 bytes, unique by its position suffix.
std::string MakeName(const char *scope_format, size_t layer, size_t position) {
  char scope[128];
  std::snprintf(scope, sizeof scope, scope_format, layer);
  const std::string suffix = "_" + std::to_string(position);
  // The modulus is 21, so both 30 and 50 can occur.
  const size_t length =
      kMinNameLength + Mix(position * 7 + 1) % (kMaxNameLength - kMinNameLength + 1);
  // Cuts the scope to leave room for the suffix: with length 30 and position 123, the suffix takes
  // 4 bytes and the scope 26. This constructor copies that many bytes without stopping at a zero,
  // so a formatted scope needs at least 48; the shortest here has 59.
  std::string name(scope, length - suffix.size());
  return name + suffix;
}

// Appends text to a buffer that goes to a file in large writes.
class DumpWriter {
 public:
  explicit DumpWriter(const std::string &path) : path_(path) {
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) throw std::runtime_error("cannot write " + path);
    // EndLine checks the size only after a whole line, so the buffer may pass kFlushSize by one
    // line; the extra 4096 bytes usually spare it a reallocation.
    buffer_.reserve(kFlushSize + 4096);
  }
  // Closes the file when an exception skipped Finish. Text still in buffer_ is dropped then.
  ~DumpWriter() {
    if (file_ != nullptr) std::fclose(file_);
  }

  void Text(const std::string &text) { buffer_.append(text); }
  void Text(const char *text) { buffer_.append(text); }
  void Char(char c) { buffer_.push_back(c); }
  void Number(uint64_t value) {
    char digits[24];
    // A uint64_t has at most 20 digits, so the conversion cannot run out of room. No terminating
    // zero is written, hence the append up to result.ptr.
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    buffer_.append(digits, result.ptr);
  }
  void EndLine() {
    buffer_.push_back('\n');
    if (buffer_.size() >= kFlushSize) Flush();
  }

  size_t Finish() {
    Flush();
    const int closed = std::fclose(file_);
    // Cleared before the throw below, so that the destructor does not close the file a second
    // time.
    file_ = nullptr;
    if (closed != 0 || failed_) throw std::runtime_error("cannot write " + path_);
    return written_;
  }

 private:
  static constexpr size_t kFlushSize = size_t{4} << 20;

  void Flush() {
    // After one failure no further write is tried. written_ keeps growing, but Finish then throws
    // instead of returning it.
    failed_ = failed_ || std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size();
    written_ += buffer_.size();
    buffer_.clear();
  }

  std::string path_;
  FILE *file_ = nullptr;
  std::string buffer_;
  size_t written_ = 0;
  bool failed_ = false;
};

}  // namespace

ProfileSource::ProfileSource(const ProfileShape &shape) : shape_(shape) {
  op_types_.reserve(shape.tasks);
  op_names_.reserve(shape.tasks);
  gaps_.reserve(shape.tasks);
  durations_.reserve(shape.tasks);
  for (size_t m = 0; m < shape.tasks; ++m) {
    const uint64_t hash = Mix(m);
    // Spreads the positions evenly over layers 0 to 23: with 1000 tasks, position 500 falls in
    // layer 12.
    const size_t layer = m * kLayers / shape.tasks;
    if (IsRedirect(m)) {
      op_types_.push_back(&kRedirectType);
      op_names_.push_back(MakeName(kRedirectScopes[hash % 3], layer, m));
      redirect_names_.push_back(op_names_.back());
    } else {
      // 16 types and 4 scopes share the hash's low bits, so the type fixes the scope: a hash of 6
      // modulo 16 gives LayerNormGrad and scope 2.
      op_types_.push_back(&kOpTypes[hash % (sizeof kOpTypes / sizeof kOpTypes[0])]);
      op_names_.push_back(MakeName(kScopes[hash % 4], layer, m));
    }
    gaps_.push_back(static_cast<uint32_t>(200 + (hash >> 8) % 1800));
    // Gaps run from 200 to 1999 and durations from 1000 to 40999. With a jitter of 2 a task spans
    // at most 43000 ns, so 23255 tasks surely fit in the loop spacing of 1000000000.
    durations_.push_back(static_cast<uint32_t>(1000 + (hash >> 24) % 40000));
  }
}

// Returns 0, 1 or 2. The factor gives each loop its own range of hash inputs as long as positions
// stay below 1000003.
uint64_t ProfileSource::Jitter(size_t loop, size_t position) {
  return Mix(loop * 1000003 + position) % 3;
}

size_t ProfileSource::DistinctTextBytes() const {
  // The set counts a text once however many tasks carry it. The 20-byte model name, for example,
  // adds 45 bytes where size_t has 8.
  std::set<std::string> texts(op_names_.begin(), op_names_.end());
  for (const std::string *type : op_types_) texts.insert(*type);
  texts.insert(kModelName);
  size_t bytes = 0;
  for (const std::string &text : texts) bytes += text.size() + kCowStringOverhead;
  return bytes;
}

LoopList BuildLoops(const ProfileSource &source) {
  LoopList loops(source.shape().loops);
  for (std::vector<ProfilingMetric> &loop : loops) loop.reserve(source.shape().tasks);
  const size_t model_length = sizeof kModelName - 1;
  source.ForEachTask([&](size_t l, size_t, const std::string &op_type, const std::string &op_name,
                         uint64_t start, uint64_t end) {
    // Building from pointer and length forces a new buffer. Copying the std::string could share
    // one under a copy-on-write library.
    loops[l].push_back(ProfilingMetric{std::string(kModelName, model_length),
                                       std::string(op_name.data(), op_name.size()),
                                       std::string(op_type.data(), op_type.size()), start, end});
  });
  return loops;
}

size_t WriteProfileDump(const ProfileSource &source, const std::string &path) {
  DumpWriter out(path);
  out.Text("loop,model_name,op_type,op_name,task_start_time,task_end_time");
  out.EndLine();
  source.ForEachTask([&](size_t l, size_t, const std::string &op_type, const std::string &op_name,
                         uint64_t start, uint64_t end) {
    out.Number(l);
    out.Char(',');
    out.Text(kModelName);
    out.Char(',');
    out.Text(op_type);
    out.Char(',');
    out.Text(op_name);
    out.Char(',');
    out.Number(start);
    out.Char(',');
    out.Number(end);
    out.EndLine();
  });
  return out.Finish();
}

namespace {

void SummaryHeader(DumpWriter &out) {
  out.Text("op_index,trace_node_name,group_name,data_type,gradient_size(byte),shape,graph_id");
  out.EndLine();
}

void SummaryRow(DumpWriter &out, size_t index, const std::string &name, const char *graph) {
  const uint64_t hash = Mix(index);
  out.Number(index);
  out.Char(',');
  out.Text(name);
  out.Text(hash % 2 == 0 ? ",hcom_group_0," : ",hcom_group_1,");
  out.Text(hash % 3 == 0 ? "float32," : "float16,");
  out.Number(1024 * (1 + (hash >> 8) % 4096));
  // The shape separates its dimensions with a semicolon, since a comma would start another cell.
  out.Text(hash % 5 == 0 ? ",[1024;4096]," : ",[4096],");
  out.Text(graph);
  out.EndLine();
}

}  // namespace

void WriteSummaryFor(const ProfileSource &source, const std::string &path) {
  DumpWriter out(path);
  SummaryHeader(out);
  const std::vector<std::string> &names = source.RedirectNames();
  for (size_t i = 0; i < names.size(); ++i) {
    // Both rows carry the same node name, the other graph's first, so only graph_id tells them
    // apart. Name 3 gets rows 6 and 7.
    SummaryRow(out, 2 * i, names[i], kOtherModelName);
    SummaryRow(out, 2 * i + 1, names[i], kModelName);
  }
  out.Finish();
}

TuningDirectories MakeTuningDirectories(const std::string &root, const ProfileSource &source) {
  TuningDirectories dirs;
  dirs.work = root + "/work";
  dirs.bank = root + "/bank";
  if (mkdir(dirs.work.c_str(), 0755) != 0 || mkdir(dirs.bank.c_str(), 0755) != 0) {
    throw std::runtime_error("cannot make the directories of a tuning in " + root);
  }
  WriteSummaryFor(source, dirs.work + "/" + vemra::rules::kSummaryFileName);
  dirs.fusion_file = dirs.bank + "/" + kSocVersion + vemra::rules::kFusionFileSuffix;
  return dirs;
}

size_t WriteLargeSummary(size_t rows, size_t ours_every, const std::string &path) {
  DumpWriter out(path);
  SummaryHeader(out);
  for (size_t i = 0; i < rows; ++i) {
    const std::string name = MakeName(kScopes[Mix(i) % 4], i * kLayers / rows, i);
    // Row 0 is of kModelName: 10 rows with ours_every 4 give it rows 0, 4 and 8. ours_every must
    // not be zero.
    SummaryRow(out, i, name, i % ours_every == 0 ? kModelName : kOtherModelName);
  }
  return out.Finish();
}

std::string FusionLibraryText(size_t entries, size_t waiting_every, size_t gradients) {
  std::string text = "[";
  // Appends one array of multiples of scale, from scale to 5000 times scale; zero gradients give
  // an empty array.
  const auto array = [&](uint64_t seed, uint64_t scale) {
    text += '[';
    for (size_t k = 0; k < gradients; ++k) {
      if (k > 0) text += ',';
      text += std::to_string(scale * (1 + Mix(seed + k) % 5000));
    }
    text += ']';
  };
  for (size_t i = 0; i < entries; ++i) {
    if (i > 0) text += ',';
    char model[64];
    // Names repeat after 1000 entries, so entries 42 and 1042 both carry kModelName.
    std::snprintf(model, sizeof model, "bert_large_graph_%03zu", i % 1000);
    text += "{\"modelname\":\"";
    text += model;
    text += "\",\"modelvalue\":{\"fusionStrategy\":\"size\",\"gradientSize\":";
    // Entry 0 is a waiting one whatever the interval, which must not be zero.
    if (i % waiting_every == 0) {
      text += "[0,0,0,0,0],\"gradientTime\":[0,0,0,0,0]";
    } else {
      array(i * 31, 1024);
      text += ",\"gradientTime\":";
      array(i * 37, 1);
    }
    text += ",\"segmentIndex\":[23,47]},\"version\":\"1.0.2\"}";
  }
  text += "]";
  return text;
}

}  // namespace vemra_bench
