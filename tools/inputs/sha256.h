// SHA-256 of byte strings and of files, fed in pieces so that a file of any
// size is hashed in a fixed amount of memory.
#ifndef VEMRA_TOOLS_INPUTS_SHA256_H_
#define VEMRA_TOOLS_INPUTS_SHA256_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vemra {
namespace tools {

class Sha256 {
 public:
  using Digest = std::array<unsigned char, 32>;
  // The block functions: the portable one, and one on the x86 SHA
  // instructions, used wherever the CPU has them.
  enum class Engine { kPortable, kShaNi };

  // Hashes with the fastest engine this CPU runs.
  Sha256();
  // Hashes with `engine`, which must be Supported (tests compare the engines).
  explicit Sha256(Engine engine);
  static bool Supported(Engine engine);

  void Update(std::string_view bytes);
  // The digest of everything fed so far; the object is spent afterwards.
  Digest Finish();

  static Digest Of(std::string_view bytes);
  // 64 lower-case hexadecimal digits.
  static std::string Hex(const Digest &digest);

 private:
  // Runs `count` 64-byte blocks starting at `data` into `state`.
  using Blocks = void (*)(uint32_t *state, const unsigned char *data, size_t count);

  Blocks blocks_;
  uint32_t state_[8];
  unsigned char pending_[64];
  size_t pending_size_ = 0;
  uint64_t length_ = 0;  // bytes fed
};

// A file longer than this is hashed piece by piece, the pieces on several
// threads: one SHA-256 of 2 GB takes seconds, far longer than reading it.
constexpr uint64_t kDigestPieceBytes = uint64_t{32} << 20;

// How a file is named in the records the tool keeps. A file of at most
// `pieceBytes` bytes: the SHA-256 of its bytes. A longer one: the SHA-256 of
// the text that lists the SHA-256 of each of its consecutive pieces of
// pieceBytes bytes (the last one shorter), in file order, each as 64
// lower-case hexadecimal digits and a line feed; for 32 MiB pieces that is
//   split -b 32M --filter='sha256sum | cut -c1-64' FILE | sha256sum
struct FileDigest {
  uint64_t size = 0;
  std::string hex;          // 64 lower-case hexadecimal digits
  uint64_t pieceBytes = 0;  // 0: hex is the SHA-256 of the whole file
};

// The digest and size of the file at `path`, read on up to `threads`
// threads. False with *error (the system's reason) when it cannot be
// opened or read, or when it grows shorter while it is read.
bool DigestFile(const std::string &path, unsigned threads, FileDigest *digest, std::string *error,
                uint64_t piece_bytes = kDigestPieceBytes);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_INPUTS_SHA256_H_
