// The readers' text tables: one string per distinct text of a profile. The
// tasks copy it, which with the reference-counted string shares its buffer.
#ifndef VEMRA_TOOLS_INPUTS_INTERN_H_
#define VEMRA_TOOLS_INPUTS_INTERN_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tools/inputs/text_hash.h"

namespace vemra {
namespace tools {

class SharedTexts;

class Interner {
 public:
  struct Entry {
    std::string text;
    // The text that followed this one in its column the last time: the tasks
    // of every loop repeat the same op names in the same order, so this
    // usually finds the next text without a table lookup.
    Entry *next = nullptr;
    // For the reader's own use (the CSV reader counts the uses of a shared
    // text to copy it at last).
    uint32_t uses : 31;
    // text shares the buffer of the table that all threads of a parse use.
    uint32_t shared : 1;
    uint32_t hash;  // the low bits of the text's hash
  };

  // With `shared`, a new text is first looked up there, so that the threads
  // of one parse hold one buffer per text.
  explicit Interner(SharedTexts *shared = nullptr, size_t slots = 1024)
      : shared_(shared), slots_(slots, nullptr) {}

  Entry *Intern(const char *data, size_t size) { return Intern(data, size, HashBytes(data, size)); }
  inline Entry *Intern(const char *data, size_t size, uint64_t hash);

  // Intern with a guess: `*last` is the entry this column gave the time
  // before, and the text that followed it then is tried first. `*last`
  // becomes the entry returned.
  Entry *InternAfter(Entry **last, const char *data, size_t size) {
    Entry *previous = *last;
    if (previous != nullptr && Equal(previous->text, data, size)) return previous;
    Entry *found = previous != nullptr ? previous->next : nullptr;
    if (found == nullptr || !Equal(found->text, data, size)) {
      found = Intern(data, size);
      if (previous != nullptr) previous->next = found;
    }
    *last = found;
    return found;
  }
  Entry *InternAfter(Entry **last, std::string_view text) {
    return InternAfter(last, text.data(), text.size());
  }

  static bool Equal(const std::string &text, const char *data, size_t size) {
    return text.size() == size && std::memcmp(text.data(), data, size) == 0;
  }

 private:
  void Grow() {
    std::vector<Entry *> slots(slots_.size() * 2, nullptr);
    const size_t mask = slots.size() - 1;
    for (Entry *entry : slots_) {
      if (entry == nullptr) continue;
      size_t i = entry->hash & mask;
      while (slots[i] != nullptr) i = (i + 1) & mask;
      slots[i] = entry;
    }
    slots_.swap(slots);
  }

  SharedTexts *shared_;
  std::deque<Entry> entries_;   // stable addresses
  std::vector<Entry *> slots_;  // open addressing, size a power of two
  size_t used_ = 0;
};

// The texts of all threads of one parse, in shards with a lock each.
class SharedTexts {
 public:
  const std::string &Intern(const char *data, size_t size, uint64_t hash) {
    Shard &shard = shards_[(hash >> 58) % kShards];
    std::lock_guard<std::mutex> lock(shard.mutex);
    return shard.texts.Intern(data, size, hash)->text;
  }

 private:
  static constexpr size_t kShards = 64;
  struct Shard {
    std::mutex mutex;
    Interner texts{nullptr, 64};
  };
  Shard shards_[kShards];
};

inline Interner::Entry *Interner::Intern(const char *data, size_t size, uint64_t hash) {
  const uint32_t low = static_cast<uint32_t>(hash);
  const size_t mask = slots_.size() - 1;
  for (size_t i = low & mask;; i = (i + 1) & mask) {
    Entry *&slot = slots_[i];
    if (slot == nullptr) {
      const bool shared = shared_ != nullptr;
      entries_.push_back(Entry{shared ? shared_->Intern(data, size, hash) : std::string(data, size),
                               nullptr, 0, shared, low});
      Entry *entry = &entries_.back();
      slot = entry;
      if (++used_ * 2 > slots_.size()) Grow();
      return entry;
    }
    if (slot->hash == low && Equal(slot->text, data, size)) return slot;
  }
}

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_INPUTS_INTERN_H_
