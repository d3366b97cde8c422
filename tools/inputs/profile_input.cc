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

ProfileFormat Detect(const char *data, size_t size) {
  const char *first = FirstNonBlank(data, data + size);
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

TraceOptions TraceOf(const InputOptions &options) {
  TraceOptions trace;
  trace.fields = options.fields;
  trace.threads = options.threads == 0 ? UsableCores() : options.threads;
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
    while (!at_eof_ && (want > 0 ? prefix_.size() < want
                                 : !HasNonBlank() && prefix_.size() < kStreamLineLimit)) {
      const long got = in_(block, sizeof block, error);
      if (got < 0) return false;
      at_eof_ = got == 0;
      prefix_.append(block, static_cast<size_t>(got));
    }
    return true;
  }
  const std::string &prefix() const { return prefix_; }

  // A reader of the prefix and then the rest.
  static ByteReader Join(std::shared_ptr<PeekedReader> peeked) {
    return [peeked](char *buffer, size_t capacity, std::string *error) -> long {
      PeekedReader &p = *peeked;
      if (p.served_ < p.prefix_.size()) {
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
  return false;
}

// Standard input, a pipe or another stream: read once, front to back.
bool ReadStream(int fd, const std::string &source, const InputOptions &options, Profile *profile,
                ProfileError *error) {
  std::string why;
  auto raw = std::make_shared<PeekedReader>(FdReader(fd));
  if (!raw->Peek(2, &why)) return Failed(source, why, error);
  ByteReader bytes = PeekedReader::Join(raw);
  if (IsGzip(raw->prefix().data(), raw->prefix().size())) bytes = GunzipReader(std::move(bytes));
  auto text = std::make_shared<PeekedReader>(std::move(bytes));
  ProfileFormat format = options.format;
  if (format == ProfileFormat::kAuto) {
    if (!text->Peek(0, &why)) return Failed(source, why, error);
    format = Detect(text->prefix().data(), text->prefix().size());
  }
  const ByteReader all = PeekedReader::Join(text);
  if (format == ProfileFormat::kCsv) {
    return ReadProfileStream(all, source, CsvOf(options), profile, error);
  }
  ByteBuffer whole;
  if (!ReadAll(all, &whole, &why)) return Failed(source, why, error);
  return ParseTrace(whole.data(), whole.size(), source, TraceOf(options), profile, error);
}

// A whole text in memory.
bool ParseText(const char *data, size_t size, bool mapped, const std::string &source,
               const InputOptions &options, Profile *profile, ProfileError *error) {
  ProfileFormat format = options.format;
  if (format == ProfileFormat::kAuto) format = Detect(data, size);
  if (format == ProfileFormat::kTrace) {
    return ParseTrace(data, size, source, TraceOf(options), profile, error);
  }
  const unsigned threads = options.threads == 0 ? UsableCores() : options.threads;
  return ParseProfileParallel(data, size, source, CsvOf(options), threads, options.chunkSize,
                              mapped, profile, error);
}

bool ReadFile(int fd, const struct stat &status, const std::string &source,
              const InputOptions &options, Profile *profile, ProfileError *error) {
  const size_t size = static_cast<size_t>(status.st_size);
  if (size == 0) return ParseText("", 0, false, source, options, profile, error);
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
    ok = Gunzip(data, size, &text, &why);
    munmap(map, size);
    if (!ok) return Failed(source, why, error);
    return ParseText(text.data(), text.size(), false, source, options, profile, error);
  }
  ok = ParseText(data, size, true, source, options, profile, error);
  munmap(map, size);
  return ok;
}

}  // namespace

unsigned UsableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? cores : 1;
}

bool ReadProfileInput(const std::string &path, const InputOptions &options, Profile *profile,
                      ProfileError *error) {
  *profile = Profile();
  if (path == "-") return ReadStream(STDIN_FILENO, "<stdin>", options, profile, error);
  InputFile file;
  if (!file.Open(path, InputFile::Kind::kStream)) {
    return Failed(path, std::string("cannot open: ") + std::strerror(file.error()), error);
  }
  if (file.regular()) return ReadFile(file.fd(), file.status(), path, options, profile, error);
  return ReadStream(file.fd(), path, options, profile, error);
}

}  // namespace tools
}  // namespace vemra
