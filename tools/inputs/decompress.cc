/*
 * Turns gzip data into plain bytes and plain text into gzip, and holds the result in memory that
 * can grow. Data is pulled: ReadAll asks a reader for bytes, the gunzip reader asks its Inflater,
 * and that asks the compressed reader beneath it whenever its input block runs dry. Gunzip builds
 * this chain over a block in memory. Without VEMRA_HAVE_ZLIB the same functions exist, but those
 * that compress or inflate fail with a message.
 */
#include "tools/inputs/decompress.h"

#include <sys/mman.h>
#ifdef VEMRA_HAVE_ZLIB
#include <zlib.h>
#endif

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace vemra {
namespace tools {
namespace {

constexpr size_t kFirstCapacity = size_t{1} << 20;

#ifdef VEMRA_HAVE_ZLIB
constexpr size_t kInputBlock = size_t{1} << 20;
// zlib counts in unsigned int: one call inflates at most this much.
constexpr size_t kMaxStep = size_t{1} << 30;

// Keeps the position in the compressed data between calls of Read, so one object serves one input
// from front to back. It must stay at one address, because zlib's state points back to the stream.
struct Inflater {
  explicit Inflater(ByteReader compressed)
      : in(std::move(compressed)), buffer(new char[kInputBlock]) {
    std::memset(&stream, 0, sizeof stream);
    // 16 + MAX_WBITS: gzip framing only.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
  }
  ~Inflater() { inflateEnd(&stream); }

  long Read(char *out, size_t capacity, std::string *error) {
    for (;;) {
      // Refill only when zlib has used up the block, since the new bytes overwrite it from its
      // start.
      if (stream.avail_in == 0 && !in_eof) {
        const long got = in(buffer.get(), kInputBlock, error);
        if (got < 0) return -1;
        in_eof = got == 0;
        stream.next_in = reinterpret_cast<Bytef *>(buffer.get());
        stream.avail_in = static_cast<uInt>(got);
      }
      // Only more input tells the end of the file from a further member. Running dry here is the
      // normal end; running dry inside a member is the error below.
      if (member_ended) {
        if (stream.avail_in == 0) {
          if (in_eof) return 0;
          continue;
        }
        // Another member follows, as `cat a.gz b.gz` makes.
        inflateReset(&stream);
        member_ended = false;
      }
      stream.next_out = reinterpret_cast<Bytef *>(out);
      stream.avail_out = static_cast<uInt>(std::min(capacity, kMaxStep));
      const uInt before = stream.avail_out;
      // Z_BUF_ERROR only says that no progress was possible, so the loop goes on to refill or to
      // find the early end.
      const int ret = inflate(&stream, Z_NO_FLUSH);
      const size_t produced = before - stream.avail_out;
      if (ret == Z_STREAM_END) {
        member_ended = true;
      } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
        *error = std::string("cannot decompress: ") +
                 (stream.msg != nullptr ? stream.msg : "bad compressed data");
        return -1;
      }
      // A call can produce nothing, as for an empty member. Returning 0 then would read as the end
      // of the data.
      if (produced > 0) return static_cast<long>(produced);
      if (!member_ended && stream.avail_in == 0 && in_eof) {
        *error = "cannot decompress: the compressed data ends early";
        return -1;
      }
    }
  }

  ByteReader in;
  std::unique_ptr<char[]> buffer;
  z_stream stream;
  bool in_eof = false;
  bool member_ended = false;
};
#endif

}  // namespace

ByteBuffer::~ByteBuffer() {
  if (data_ != nullptr) munmap(data_, capacity_);
}

char *ByteBuffer::Reserve(size_t more) {
  if (capacity_ - size_ >= more) return data_ + size_;
  // At least doubling keeps remaps few: when ReadAll fills each 4 MiB step, the capacity goes 4,
  // 8, 16 MiB.
  const size_t capacity = std::max({capacity_ * 2, size_ + more, kFirstCapacity});
  void *memory = data_ == nullptr ? mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                  : mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
  // A failed mremap leaves the old block mapped and the fields still describe it. After a success
  // the block may have moved, so earlier pointers into it are stale.
  if (memory == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char *>(memory);
  capacity_ = capacity;
  return data_ + size_;
}

// The casts matter where char is signed: 0x8b would be negative and never match.
bool IsGzip(const char *data, size_t size) {
  return size >= 2 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b;
}

#ifdef VEMRA_HAVE_ZLIB
bool GzipSupported() { return true; }

bool GzipText(const std::string &text, std::string *out, std::string *error) {
  z_stream stream;
  std::memset(&stream, 0, sizeof stream);
  // 16 + MAX_WBITS: gzip framing.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete.
  out->assign(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef *>(out->data());
  stream.avail_out = static_cast<uInt>(out->size());
  // Text above 1 GiB skips deflate and takes the failure path, leaving *out empty.
  const int ret = text.size() > kMaxStep ? Z_BUF_ERROR : deflate(&stream, Z_FINISH);
  out->resize(stream.total_out);
  deflateEnd(&stream);
  if (ret == Z_STREAM_END) return true;
  *error = "cannot compress: " + std::string(stream.msg != nullptr ? stream.msg : "zlib failed");
  return false;
}

ByteReader GunzipReader(ByteReader compressed) {
  // std::function needs a copyable callable and Inflater is not one. Copies of the reader
  // therefore share one position.
  auto inflater = std::make_shared<Inflater>(std::move(compressed));
  return [inflater](char *out, size_t capacity, std::string *error) {
    return inflater->Read(out, capacity, error);
  };
}
#else
bool GzipSupported() { return false; }

bool GzipText(const std::string &, std::string *, std::string *error) {
  *error = "cannot compress: this vemra-tune was built without zlib";
  return false;
}

ByteReader GunzipReader(ByteReader) {
  return [](char *, size_t, std::string *error) -> long {
    *error = "cannot decompress: this vemra-tune was built without zlib";
    return -1;
  };
}
#endif

bool ReadAll(const ByteReader &in, ByteBuffer *out, std::string *error, uint64_t limit) {
  constexpr size_t kStep = size_t{4} << 20;
  for (;;) {
    char *room = out->Reserve(kStep);
    const long got = in(room, kStep, error);
    if (got < 0) return false;
    if (got == 0) return true;
    out->Commit(static_cast<size_t>(got));
    // Checked after the commit, so *out can end up to one step above the limit. Exactly limit
    // bytes pass.
    if (limit != 0 && out->size() > limit) {
      error->clear();
      return false;
    }
  }
}

bool Gunzip(const char *data, size_t size, ByteBuffer *out, std::string *error, uint64_t limit) {
  size_t offset = 0;
  // offset is held by reference, which works because ReadAll finishes before this function
  // returns.
  const ByteReader whole = [data, size, &offset](char *buffer, size_t capacity, std::string *) {
    const size_t n = std::min(capacity, size - offset);
    std::memcpy(buffer, data + offset, n);
    offset += n;
    return static_cast<long>(n);
  };
  return ReadAll(GunzipReader(whole), out, error, limit);
}

}  // namespace tools
}  // namespace vemra
