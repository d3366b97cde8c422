/*
 * Computes SHA-256 digests of bytes in memory and of files. A Sha256 object picks its block
 * function when it is built, the x86 SHA instructions or portable code, and both advance the same
 * eight-word state. Update hashes whole 64-byte blocks and keeps the rest; Finish pads the message
 * through Update, so it comes last and once per object. DigestFile hashes a file of up to
 * piece_bytes in one go; a longer one is hashed in pieces on several threads, and its digest is
 * that of the list of piece digests.
 */
#include "tools/inputs/sha256.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "tools/inputs/parallel.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace vemra {
namespace tools {
namespace {

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr size_t kFileChunk = 1 << 20;

uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void BlocksPortable(uint32_t *state, const unsigned char *data, size_t count) {
  for (; count > 0; --count, data += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      w[i] = uint32_t{data[4 * i]} << 24 | uint32_t{data[4 * i + 1]} << 16 |
             uint32_t{data[4 * i + 2]} << 8 | uint32_t{data[4 * i + 3]};
    }
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      // Each later word mixes four earlier ones, w[16] taking w[0], w[1], w[9] and w[14]. Sums
      // wrap modulo 2^32 here and in the rounds, as SHA-256 requires.
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t t1 =
          h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
      const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The variables move down by one place, last first, so each is read before it is
      // overwritten; e has to take d before d takes c.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#if defined(__x86_64__)
#define VEMRA_SHA_NI __attribute__((target("sha,sse4.1")))

// Rounds 4G..4G+3 on the SHA instructions. `abef` and `cdgh` hold the working
// variables in the order the instructions take them; m[G % 4] holds the
// message words of these rounds, and the other three are moved on towards the
// words of the rounds to come.
template <int G>
VEMRA_SHA_NI inline void ShaNiRounds(__m128i &abef, __m128i &cdgh, __m128i *m) {
  __m128i words =
      _mm_add_epi32(m[G % 4], _mm_loadu_si128(reinterpret_cast<const __m128i *>(&kRound[4 * G])));
  // Two rounds per instruction: the result is the new abef, while the old abef serves as the next
  // cdgh. So the names are swapped after this call and right again after the second one, which
  // takes the upper two words moved down by the shuffle.
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, words);
  if constexpr (G >= 3 && G <= 14) {
    // Completes the words of group G + 1 in the slot of group G - 3, on which msg1 already ran two
    // steps earlier. For G = 3 this makes words 16 to 19, and the alignr picks words 9 to 12.
    __m128i &next = m[(G + 1) % 4];
    next = _mm_add_epi32(next, _mm_alignr_epi8(m[G % 4], m[(G + 3) % 4], 4));
    next = _mm_sha256msg2_epu32(next, m[G % 4]);
  }
  words = _mm_shuffle_epi32(words, 0x0e);
  abef = _mm_sha256rnds2_epu32(abef, cdgh, words);
  // This has to follow the alignr above, which still needs the slot's unchanged words.
  if constexpr (G >= 1 && G <= 12) m[(G + 3) % 4] = _mm_sha256msg1_epu32(m[(G + 3) % 4], m[G % 4]);
}

VEMRA_SHA_NI void BlocksShaNi(uint32_t *state, const unsigned char *data, size_t count) {
  // Big-endian message words into lanes.
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  const __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<__m128i *>(state)), 0xb1);
  const __m128i hgfe =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<__m128i *>(state + 4)), 0x1b);
  // The state is stored as a to h; the shuffles above and these two lines regroup it into the
  // pairs that the instructions take, and the end of the function undoes that.
  __m128i abef = _mm_alignr_epi8(dcba, hgfe, 8);
  __m128i cdgh = _mm_blend_epi16(hgfe, dcba, 0xf0);
  for (; count > 0; --count, data += 64) {
    const __m128i abef_in = abef;
    const __m128i cdgh_in = cdgh;
    __m128i m[4];
    for (int i = 0; i < 4; ++i) {
      m[i] =
          _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * i)), swap);
    }
    ShaNiRounds<0>(abef, cdgh, m);
    ShaNiRounds<1>(abef, cdgh, m);
    ShaNiRounds<2>(abef, cdgh, m);
    ShaNiRounds<3>(abef, cdgh, m);
    ShaNiRounds<4>(abef, cdgh, m);
    ShaNiRounds<5>(abef, cdgh, m);
    ShaNiRounds<6>(abef, cdgh, m);
    ShaNiRounds<7>(abef, cdgh, m);
    ShaNiRounds<8>(abef, cdgh, m);
    ShaNiRounds<9>(abef, cdgh, m);
    ShaNiRounds<10>(abef, cdgh, m);
    ShaNiRounds<11>(abef, cdgh, m);
    ShaNiRounds<12>(abef, cdgh, m);
    ShaNiRounds<13>(abef, cdgh, m);
    ShaNiRounds<14>(abef, cdgh, m);
    ShaNiRounds<15>(abef, cdgh, m);
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
  }
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_blend_epi16(feba, dchg, 0xf0));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

#undef VEMRA_SHA_NI

// Asked of cpuid itself: clang 14's __builtin_cpu_supports has no "sha".
bool CpuHasShaNi() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_SSE4_1)) return false;
  return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & bit_SHA);
}
#else
bool CpuHasShaNi() { return false; }
#endif

}  // namespace

Sha256::Sha256() : Sha256(Supported(Engine::kShaNi) ? Engine::kShaNi : Engine::kPortable) {}

Sha256::Sha256(Engine engine) : blocks_(BlocksPortable) {
#if defined(__x86_64__)
  // The processor is not asked here: kShaNi without the instructions would fail at the first
  // block, so Supported has to be asked first, as the default constructor does.
  if (engine == Engine::kShaNi) blocks_ = BlocksShaNi;
#else
  (void)engine;
#endif
  std::memcpy(state_, kInitial, sizeof state_);
}

bool Sha256::Supported(Engine engine) {
  // C++ initialises a local static once even when several threads arrive together, as they may
  // from DigestFile.
  static const bool has_sha_ni = CpuHasShaNi();
  return engine == Engine::kPortable || has_sha_ni;
}

// Between calls fewer than 64 bytes wait in pending_. 100 bytes on a fresh object hash one block
// and leave 36; 30 more fill that up with 28, hash it and leave 2.
void Sha256::Update(std::string_view bytes) {
  const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
  size_t n = bytes.size();
  length_ += n;
  if (pending_size_ > 0) {
    const size_t take = std::min(n, sizeof pending_ - pending_size_);
    std::memcpy(pending_ + pending_size_, p, take);
    pending_size_ += take;
    p += take;
    n -= take;
    // Without this return the copy at the end would set pending_size_ to 0 and drop the bytes
    // gathered so far.
    if (pending_size_ < sizeof pending_) return;
    blocks_(state_, pending_, 1);
    pending_size_ = 0;
  }
  if (n >= 64) {
    blocks_(state_, p, n / 64);
    p += n / 64 * 64;
    n %= 64;
  }
  std::memcpy(pending_, p, n);
  pending_size_ = n;
}

Sha256::Digest Sha256::Finish() {
  // Taken before the padding goes through Update, which adds to length_ as well.
  const uint64_t bits = length_ * 8;
  unsigned char tail[72] = {0x80};
  // Padding up to 56 bytes past a block boundary, then the length.
  const size_t pad = (pending_size_ < 56 ? 56 : 120) - pending_size_;
  for (int i = 0; i < 8; ++i) tail[pad + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  Update(std::string_view(reinterpret_cast<const char *>(tail), pad + 8));
  Digest digest;
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j)
      digest[4 * i + j] = static_cast<unsigned char>(state_[i] >> (24 - 8 * j));
  }
  return digest;
}

Sha256::Digest Sha256::Of(std::string_view bytes) {
  Sha256 hash;
  hash.Update(bytes);
  return hash.Finish();
}

std::string Sha256::Hex(const Digest &digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char byte : digest) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

namespace {

// Feeds `length` bytes of fd from `offset` into hash, through buffer; false
// with *error when they cannot be read or the file ends first.
bool HashRange(int fd, uint64_t offset, uint64_t length, std::vector<char> *buffer, Sha256 *hash,
               std::string *error) {
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length, buffer->size()));
    // pread takes its own offset and leaves the descriptor's position alone, so several threads
    // can share fd. It may return less than asked, and the loop goes on from there.
    const ssize_t got = pread(fd, buffer->data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = std::strerror(errno);
      return false;
    }
    if (got == 0) {
      *error = "the file grew shorter while it was read";
      return false;
    }
    hash->Update(std::string_view(buffer->data(), static_cast<size_t>(got)));
    offset += static_cast<uint64_t>(got);
    length -= static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace

bool DigestFile(const std::string &path, unsigned threads, FileDigest *digest, std::string *error,
                uint64_t piece_bytes) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0) {
    *error = std::strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(status.st_size);
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  bool ok = true;
  FileDigest result;
  result.size = size;
  if (size <= piece_bytes) {
    std::vector<char> buffer(kFileChunk);
    Sha256 hash;
    ok = HashRange(fd, 0, size, &buffer, &hash, error);
    result.hex = Sha256::Hex(hash.Finish());
  } else {
    // Rounded up: 10 bytes in pieces of 4 give 3 pieces, of 4, 4 and 2 bytes. The digest depends
    // on piece_bytes but not on the number of threads.
    const uint64_t count = (size + piece_bytes - 1) / piece_bytes;
    std::vector<std::string> pieces(count);
    std::atomic<uint64_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    RunOnThreads(std::min<uint64_t>(std::max(threads, 1u), count), [&] {
      std::vector<char> buffer(kFileChunk);
      for (uint64_t i; !failed && (i = next++) < count;) {
        const uint64_t offset = i * piece_bytes;
        Sha256 hash;
        std::string why;
        if (!HashRange(fd, offset, std::min(piece_bytes, size - offset), &buffer, &hash, &why)) {
          std::lock_guard<std::mutex> lock(mutex);
          // Only the first failure writes *error; the lock and the exchange keep later ones from
          // replacing it.
          if (!failed.exchange(true)) *error = why;
          return;
        }
        pieces[i] = Sha256::Hex(hash.Finish());
      }
    });
    ok = !failed;
    Sha256 list;
    for (const std::string &piece : pieces) {
      // The list is hashed in file order, each piece as its hexadecimal digits and a line feed.
      list.Update(piece);
      list.Update("\n");
    }
    result.hex = Sha256::Hex(list.Finish());
    result.pieceBytes = piece_bytes;
  }
  close(fd);
  // On failure *digest keeps its old value.
  if (ok) *digest = std::move(result);
  return ok;
}

}  // namespace tools
}  // namespace vemra
