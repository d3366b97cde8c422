#include "tools/inputs/profile_input.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "tools/inputs/decompress.h"
#include "tools/inputs/trace_reader.h"

namespace vemra {
namespace tools {
namespace {

bool IsBlankByte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

const char *SkipBlanks(const char *p, const char *end) {
  while (p < end && IsBlankByte(*p)) ++p;
  return p;
}

// Where the first byte that is not white space (nor a byte order mark)
// stands, or end.
const char *FirstNonBlank(const char *p, const char *end) {
  if (end - p >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
  return SkipBlanks(p, end);
}

// The name of a UTF-16 or UTF-32 text, by its byte order mark or by the
// zero bytes around its first ASCII character; null for any other text.
const char *WideEncoding(const char *data, size_t size) {
  // An index past the end gives 0x100, a value no byte has, so a short text fails the comparisons
  // below instead of being read out of bounds.
  const auto at = [&](size_t i) { return i < size ? static_cast<unsigned char>(data[i]) : 0x100u; };
  // The UTF-32 marks are tested before the UTF-16 ones, because FF FE 00 00 also starts with the
  // little-endian UTF-16 mark FF FE.
  if (at(0) == 0xFF && at(1) == 0xFE && at(2) == 0 && at(3) == 0) return "UTF-32 (little-endian)";
  if (at(0) == 0 && at(1) == 0 && at(2) == 0xFE && at(3) == 0xFF) return "UTF-32 (big-endian)";
  if (at(0) == 0xFF && at(1) == 0xFE) return "UTF-16 (little-endian)";
  if (at(0) == 0xFE && at(1) == 0xFF) return "UTF-16 (big-endian)";
  const auto ascii = [&](size_t i) { return at(i) >= 0x09 && at(i) < 0x80; };
  if (size < 4) return nullptr;
  // Without a mark the zero bytes decide: a '{' is 7B 00 00 00 in little-endian UTF-32, while '{'
  // and a quote are 7B 00 22 00 in little-endian UTF-16.
  if (ascii(0) && at(1) == 0 && at(2) == 0 && at(3) == 0) return "UTF-32 (little-endian)";
  if (at(0) == 0 && at(1) == 0 && at(2) == 0 && ascii(3)) return "UTF-32 (big-endian)";
  if (ascii(0) && at(1) == 0 && ascii(2) && at(3) == 0) return "UTF-16 (little-endian)";
  if (at(0) == 0 && ascii(1) && at(2) == 0 && ascii(3)) return "UTF-16 (big-endian)";
  return nullptr;
}

bool RefuseWide(const char *data, size_t size, const std::string &source, ProfileError *error) {
  const char *encoding = WideEncoding(data, size);
  if (encoding == nullptr) return true;
  *error = ProfileError{source, 0, 0,
                        std::string("the profile is ") + encoding +
                            " text; vemra-tune reads UTF-8 (convert it first, such as with "
                            "iconv -t UTF-8)"};
  return false;
}

ProfileFormat Detect(const char *data, size_t size) {
  const char *first = FirstNonBlank(data, data + size);
  // The bounds test comes first because first may equal the end: an empty or blank text is not
  // dereferenced and counts as CSV.
  return first < data + size && (*first == '{' || *first == '[') ? ProfileFormat::kTrace
                                                                 : ProfileFormat::kCsv;
}

CsvOptions CsvOf(const InputOptions &options) {
  CsvOptions csv;
  csv.delimiter = options.delimiter;
  csv.columns = options.columns;
  csv.timeUnit = options.timeUnit;
  csv.onlyOpType = options.onlyOpType;
  return csv;
}

// The options of one format given for a profile of the other: a usage
// error, never silently ignored.
bool OptionsFit(ProfileFormat format, const InputOptions &options, const std::string &source,
                ProfileError *error) {
  std::string given;
  const auto name = [&given](bool set, const char *option) {
    // Gathers every misplaced option into one list, such as "--field, --where", so that a single
    // message names them all.
    if (set) given += (given.empty() ? "" : ", ") + std::string(option);
  };
  if (format == ProfileFormat::kCsv) {
    name(!options.fields.empty(), "--field");
    name(!options.constants.empty(), "--set");
    name(!options.filters.empty(), "--where");
    name(!options.loopSpan.empty(), "--loop-span");
    name(!options.redirect.empty(), "--redirect");
  } else {
    name(!options.columns.empty(), "--column");
  }
  if (given.empty()) return true;
  *error = ProfileError{source, 0, 0,
                        format == ProfileFormat::kCsv
                            ? given + " read traces, and " + source +
                                  " is a CSV profile (its columns are named by --column)"
                            : given + " reads CSV profiles, and " + source +
                                  " is a trace (its members are named by --field)"};
  error->kind = ProfileError::Kind::kUsage;
  return false;
}

TraceOptions TraceOf(const InputOptions &options) {
  TraceOptions trace;
  trace.fields = options.fields;
  trace.constants = options.constants;
  trace.filters = options.filters;
  trace.loopSpan = options.loopSpan;
  trace.redirect = options.redirect;
  // A trace's stamps are microseconds unless the user says otherwise.
  trace.stampUnit = options.timeUnit.value_or(TimeUnit::kMicrosecond);
  trace.onlyOpType = options.onlyOpType;
  trace.threads = ThreadsFor(options.threads);
  trace.pieceSize = options.chunkSize;
  return trace;
}

// The bytes already taken from `in` (the prefix), then the rest of `in`.
class PeekedReader {
 public:
  explicit PeekedReader(ByteReader in) : in_(std::move(in)) {}

  // Reads on until the prefix holds `want` bytes, or one that is not blank
  // when want is 0, or `in` ends; at most kStreamLineLimit bytes of blanks.
  bool Peek(size_t want, std::string *error) {
    char block[4096];
    // With want at 0 the loop reads on through leading blanks until a byte appears that can tell
    // the format; the cap keeps a stream of nothing but blanks from growing the prefix without
    // end.
    while (!at_eof_ && (want > 0 ? prefix_.size() < want
                                 : !HasNonBlank() && prefix_.size() < kStreamLineLimit)) {
      const long got = in_(block, sizeof block, error);
      if (got < 0) return false;
      // The end is remembered, so that neither a later Peek nor the joined reader asks in_ again
      // after it has reported it.
      at_eof_ = got == 0;
      prefix_.append(block, static_cast<size_t>(got));
    }
    return true;
  }
  const std::string &prefix() const { return prefix_; }

  // A reader of the prefix and then the rest.
  static ByteReader Join(std::shared_ptr<PeekedReader> peeked) {
    // The lambda shares ownership of the PeekedReader, so the reader outlives the caller's own
    // pointer. It looks at the prefix at each call, so a Peek made after Join still counts,
    // provided that reading has not yet gone past the prefix into in_; otherwise the bytes would
    // come out of order.
    return [peeked](char *buffer, size_t capacity, std::string *error) -> long {
      PeekedReader &p = *peeked;
      if (p.served_ < p.prefix_.size()) {
        // One call serves either prefix bytes or bytes of the rest, not both, so a caller may get
        // fewer than capacity before the end.
        const size_t n = std::min(capacity, p.prefix_.size() - p.served_);
        std::memcpy(buffer, p.prefix_.data() + p.served_, n);
        p.served_ += n;
        return static_cast<long>(n);
      }
      if (p.at_eof_) return 0;
      return p.in_(buffer, capacity, error);
    };
  }

 private:
  // Scans only the bytes not scanned before: the blanks before them are
  // known.
  bool HasNonBlank() {
    const char *begin = prefix_.data();
    const char *end = begin + prefix_.size();
    // Only a scan from the very front allows for a byte order mark; a later one resumes behind the
    // known blanks, which keeps repeated peeks from rescanning a long blank prefix.
    const char *first = blanks_ == 0 ? FirstNonBlank(begin, end) : SkipBlanks(begin + blanks_, end);
    if (first < end) return true;
    if (prefix_.size() >= 3) blanks_ = prefix_.size();  // a byte order mark is decided
    return false;
  }

  ByteReader in_;
  std::string prefix_;
  size_t blanks_ = 0;  // the prefix's first bytes known to be blank (or a byte order mark)
  size_t served_ = 0;
  bool at_eof_ = false;
};

bool Failed(const std::string &source, const std::string &what, ProfileError *error) {
  *error = ProfileError{source, 0, 0, what};
  // The constant false lets a caller record the error and leave in one return statement.
  return false;
}

bool TooLarge(const std::string &source, uint64_t limit, ProfileError *error) {
  Failed(source,
         "more than " + SizeText(limit) +
             " to hold in memory, the most --max-input allows (a trace from a pipe and a "
             "compressed profile are held whole); give it as an uncompressed file, or a "
             "larger --max-input",
         error);
  // Failed replaces the whole error, so the kind has to be set after it.
  error->kind = ProfileError::Kind::kTooLarge;
  return false;
}

// Standard input, a pipe or another stream: read once, front to back.
bool ReadStream(int fd, const std::string &source, const InputOptions &options, Profile *profile,
                ProfileError *error) {
  std::string why;
  auto raw = std::make_shared<PeekedReader>(FdReader(fd));
  if (!raw->Peek(2, &why)) return Failed(source, why, error);
  ByteReader bytes = PeekedReader::Join(raw);
  // The joined reader gives the peeked bytes back first, so the inflater sees the stream from its
  // beginning.
  if (IsGzip(raw->prefix().data(), raw->prefix().size())) bytes = GunzipReader(std::move(bytes));
  auto text = std::make_shared<PeekedReader>(std::move(bytes));
  // Four bytes are what WideEncoding looks at. This check comes before the format is detected,
  // since a zero byte is not blank and would make a wide text pass for CSV.
  if (!text->Peek(4, &why)) return Failed(source, why, error);
  if (!RefuseWide(text->prefix().data(), text->prefix().size(), source, error)) return false;
  if (!text->Peek(0, &why)) return Failed(source, why, error);
  ProfileFormat format = options.format;
  if (format == ProfileFormat::kAuto) format = Detect(text->prefix().data(), text->prefix().size());
  if (!OptionsFit(format, options, source, error)) return false;
  const ByteReader all = PeekedReader::Join(text);
  if (format == ProfileFormat::kCsv) {
    return ReadProfileStream(all, source, CsvOf(options), profile, error);
  }
  // A trace is held whole: its first bytes must begin one, and it may not
  // pass the limit.
  if (!text->Peek(text->prefix().size() + 64, &why)) return Failed(source, why, error);
  // The 64 further bytes are peeked, not consumed, so the reader made above still delivers them to
  // ReadAll. Checking them first refuses a text that is no trace before the whole stream is read
  // into memory.
  if (!CheckTraceStart(text->prefix().data(), text->prefix().size(), source, error)) return false;
  ByteBuffer whole;
  if (!ReadAll(all, &whole, &why, options.maxInput)) {
    // A failure without a reason means that the limit was passed; any other failure brings its own
    // text.
    if (why.empty()) return TooLarge(source, options.maxInput, error);
    return Failed(source, why, error);
  }
  return ParseTrace(whole.data(), whole.size(), source, TraceOf(options), profile, error);
}

// A whole text in memory.
bool ParseText(const char *data, size_t size, bool mapped, const std::string &source,
               const InputOptions &options, Profile *profile, ProfileError *error) {
  if (!RefuseWide(data, size, source, error)) return false;
  ProfileFormat format = options.format;
  if (format == ProfileFormat::kAuto) format = Detect(data, size);
  if (!OptionsFit(format, options, source, error)) return false;
  if (format == ProfileFormat::kTrace) {
    TraceOptions trace = TraceOf(options);
    // Pages may be dropped only from a file mapping, where a later read faults them in again from
    // the file. An inflated text lives in a buffer with no file behind it and would lose its
    // contents.
    trace.releasePages = mapped;
    return ParseTrace(data, size, source, trace, profile, error);
  }
  const unsigned threads = ThreadsFor(options.threads);
  return ParseProfileParallel(data, size, source, CsvOf(options), threads, options.chunkSize,
                              mapped, profile, error);
}

bool ReadFile(int fd, const struct stat &status, const std::string &source,
              const InputOptions &options, Profile *profile, ProfileError *error) {
  const size_t size = static_cast<size_t>(status.st_size);
  // mmap refuses a length of zero, so an empty file is parsed as an empty text without a mapping.
  if (size == 0) return ParseText("", 0, false, source, options, profile, error);
  // Mapping does not move the descriptor's offset, so the fallback to ReadStream still starts at
  // the first byte.
  void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // Without room for the whole file in the address space (ulimit -v), it is
  // read front to back as a stream is.
  if (map == MAP_FAILED && errno == ENOMEM) return ReadStream(fd, source, options, profile, error);
  if (map == MAP_FAILED) {
    return Failed(source, std::string("cannot map: ") + std::strerror(errno), error);
  }
  const char *data = static_cast<const char *>(map);
  bool ok;
  if (IsGzip(data, size)) {
    ByteBuffer text;
    std::string why;
    ok = Gunzip(data, size, &text, &why, options.maxInput);
    // The inflated copy no longer needs the mapping; unmapping before the results are checked
    // covers the failure returns too, and frees the address space before the parse.
    munmap(map, size);
    if (!ok && why.empty()) return TooLarge(source, options.maxInput, error);
    if (!ok) return Failed(source, why, error);
    return ParseText(text.data(), text.size(), false, source, options, profile, error);
  }
  ok = ParseText(data, size, true, source, options, profile, error);
  // The parser reads straight from the mapping, so it is released only once the parse has ended,
  // whether that succeeded or not.
  munmap(map, size);
  return ok;
}

}  // namespace

unsigned UsableCores() {
  cpu_set_t set;
  // The affinity mask can hold fewer cores than the machine has, as under taskset, so it is
  // preferred to the hardware count. When the call fails, the hardware count stands in.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the number is unknown; the result is at least 1, so
  // that ThreadsFor does not turn a request of 0 into no threads.
  return cores > 0 ? cores : 1;
}

bool ReadProfileInput(const std::string &path, const InputOptions &options, Profile *profile,
                      ProfileError *error) {
  *profile = Profile();
  // A lone dash stands for standard input, so a file of that name has to be given as ./-.
  if (path == "-") {
    if (!ReadStream(STDIN_FILENO, "<stdin>", options, profile, error)) return false;
    KeepLoops(options.loops, profile);
    return true;
  }
  InputFile file;
  if (!file.Open(path, InputFile::Kind::kStream)) {
    return Failed(path, std::string("cannot open: ") + std::strerror(file.error()), error);
  }
  // Only a regular file has a size to map by; a pipe or a device given by path is read as a
  // stream.
  const bool ok = file.regular() ? ReadFile(file.fd(), file.status(), path, options, profile, error)
                                 : ReadStream(file.fd(), path, options, profile, error);
  if (ok) KeepLoops(options.loops, profile);
  return ok;
}

}  // namespace tools
}  // namespace vemra
