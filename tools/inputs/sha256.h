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

// The digest (hex) and size of the file at `path`, read front to back.
// False with *error (the system's reason) when it cannot be opened or read.
bool Sha256File(const std::string &path, std::string *hex, uint64_t *size, std::string *error);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_INPUTS_SHA256_H_
