// Parsed text of a read-only file mapping handed back to the system behind
// the parse, so that reading a large file holds little of it at a time.
#ifndef VEMRA_TOOLS_INPUTS_PAGE_RELEASE_H_
#define VEMRA_TOOLS_INPUTS_PAGE_RELEASE_H_

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace vemra {
namespace tools {

// Parsed text is handed back in steps of at least this size: each release
// costs the other threads of the process a flush of their address caches.
constexpr size_t kReleaseStep = size_t{1} << 20;

// Drops the pages of a read-only file mapping behind the parse; a page read
// again later is faulted in from the file.
class PageReleaser {
 public:
  PageReleaser(const char *from, bool enabled) : enabled_(enabled) {
    if (enabled_) released_ = AlignDown(from);
  }
  // Releases the whole pages before p.
  void Upto(const char *p) {
    if (!enabled_) return;
    const char *to = AlignDown(p);
    if (to <= released_) return;
    madvise(const_cast<char *>(released_), static_cast<size_t>(to - released_), MADV_DONTNEED);
    released_ = to;
  }
  // The same once kReleaseStep bytes or more wait.
  void Step(const char *p) {
    if (enabled_ && p - released_ >= static_cast<ptrdiff_t>(kReleaseStep)) Upto(p);
  }

 private:
  static const char *AlignDown(const char *p) {
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    return reinterpret_cast<const char *>(reinterpret_cast<uintptr_t>(p) & ~(page - 1));
  }
  bool enabled_;
  const char *released_ = nullptr;
};

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_INPUTS_PAGE_RELEASE_H_
