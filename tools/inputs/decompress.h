// Gzip-compressed profiles: detected by their magic bytes and inflated with
// zlib, every member of the file in turn; and small documents compressed.
#ifndef VEMRA_TOOLS_INPUTS_DECOMPRESS_H_
#define VEMRA_TOOLS_INPUTS_DECOMPRESS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/inputs/profile_reader.h"

namespace vemra {
namespace tools {

// A block of memory from the system that grows without copying, for a whole
// profile held in memory.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer();
  ByteBuffer(const ByteBuffer &) = delete;
  ByteBuffer &operator=(const ByteBuffer &) = delete;

  const char *data() const { return data_; }
  size_t size() const { return size_; }
  // Room for at least `more` bytes after size(); throws std::bad_alloc.
  char *Reserve(size_t more);
  void Commit(size_t bytes) { size_ += bytes; }

 private:
  char *data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// False in a build without zlib, which cannot inflate.
bool GzipSupported();

// True when the text starts with the gzip magic bytes.
bool IsGzip(const char *data, size_t size);

// The bytes of `compressed` inflated; an error says what is wrong with the
// compressed data ("cannot decompress: ...").
ByteReader GunzipReader(ByteReader compressed);

// `text` as one gzip member in *out. False in a build without zlib.
bool GzipText(const std::string &text, std::string *out, std::string *error);

// Inflates a whole gzip file held in memory into *out.
bool Gunzip(const char *data, size_t size, ByteBuffer *out, std::string *error, uint64_t limit = 0);

// Reads `in` to its end into *out. With a limit (0: none), more bytes than
// it hold are refused: false with *error empty.
bool ReadAll(const ByteReader &in, ByteBuffer *out, std::string *error, uint64_t limit = 0);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_INPUTS_DECOMPRESS_H_
