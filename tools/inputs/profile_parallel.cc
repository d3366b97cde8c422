// The parallel parse of a CSV profile held whole in memory: the text is cut
// into chunks that threads parse on their own, and the chunks are joined in
// file order.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "tools/inputs/csv_parser.h"
#include "tools/inputs/page_release.h"
#include "tools/inputs/parallel.h"
#include "tools/inputs/profile_reader.h"

namespace vemra {
namespace tools {

namespace csv {

void TaskStore::MoveAllInto(
    const std::vector<std::pair<TaskStore *, const std::vector<uint32_t> *>> &stores,
    LoopList *loops, unsigned threads) {
  // The tasks of one loop within one page, in file order per loop.
  struct Piece {
    Chunk *page;
    std::atomic<size_t> *left;  // tasks of the page still to move
    size_t first;
    size_t count;
  };
  std::vector<std::vector<Piece>> pieces(loops->size());
  size_t page_count = 0;
  for (const auto &store : stores) page_count += store.first->chunks_.size();
  std::unique_ptr<std::atomic<size_t>[]> left(new std::atomic<size_t>[page_count]);
  size_t next_page = 0;
  for (const auto &store : stores) {
    TaskStore &tasks = *store.first;
    size_t page = 0;
    size_t offset = 0;
    for (const Run &run : tasks.runs_) {
      for (uint64_t rest = run.count; rest > 0;) {
        Chunk &chunk = tasks.chunks_[page];
        if (offset == 0) left[next_page + page] = chunk.fill;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(rest, chunk.fill - offset));
        pieces[(*store.second)[run.slot]].push_back(
            Piece{&chunk, &left[next_page + page], offset, take});
        offset += take;
        rest -= take;
        if (offset == chunk.fill) {
          ++page;
          offset = 0;
        }
      }
    }
    next_page += tasks.chunks_.size();
  }

  std::atomic<size_t> next_loop{0};
  const auto work = [&] {
    for (size_t l = next_loop++; l < pieces.size(); l = next_loop++) {
      std::vector<ProfilingMetric> &loop = (*loops)[l];
      for (const Piece &piece : pieces[l]) {
        ProfilingMetric *task = piece.page->tasks + piece.first;
        for (size_t i = 0; i < piece.count; ++i, ++task) {
          loop.push_back(std::move(*task));
          task->~ProfilingMetric();
        }
        if (piece.left->fetch_sub(piece.count) == piece.count) {
          munmap(piece.page->tasks, piece.page->bytes);
        }
      }
    }
  };
  RunOnThreads(std::min<size_t>(threads, pieces.size()), work);
  for (const auto &store : stores) {
    store.first->chunks_.clear();
    store.first->runs_.clear();
  }
}

}  // namespace csv

namespace {

using csv::ProfileParser;
using csv::TaskStore;

// The default chunk is at least this large, so that a small profile is read
// by one thread.
constexpr size_t kMinChunkBytes = size_t{4} << 20;
// Parses the records that start in [from, stop), from a record's start, with
// the rest of the text up to end at hand; returns where the parse stopped:
// the first record start at or after stop, or the fault.
const char *ParseRows(ProfileParser *parser, const char *from, const char *stop, const char *end,
                      bool release_pages) {
  PageReleaser pages(from, release_pages);
  const char *done = from;
  while (!parser->failed() && done < stop) {
    const char *step = release_pages && stop - done > static_cast<ptrdiff_t>(kReleaseStep)
                           ? done + kReleaseStep
                           : stop;
    const size_t used = parser->Consume(done, end, true, step);
    done += used;
    pages.Upto(done);
    if (used == 0) break;
  }
  return done;
}

// The first line start in [p, limit], or limit, for p in [body, limit].
const char *LineStart(const char *p, const char *body, const char *limit) {
  if (p == body) return p;
  const char *newline = static_cast<const char *>(std::memchr(p - 1, '\n', limit - (p - 1)));
  return newline == nullptr ? limit : newline + 1;
}

struct RowChunk {
  const char *start;  // where the chunk's rows begin at the earliest
  const char *from;   // where its parse began
  const char *to;     // where its parse stopped
  std::unique_ptr<ProfileParser> parser;
};

// A parse that keeps one op type and cannot stand for the profile gives
// kEveryTask.
enum class ParseResult { kOk, kFailed, kEveryTask };

// Each chunk is parsed from the first line start in it, a guess: a quoted
// field may hold line breaks. The guess is checked in file order against
// where the parse of the chunk before it truly stopped, and a chunk whose
// guess was wrong is parsed again from there; so every chunk is taken from a
// true record start, and the join gives exactly what one parse gives.
ParseResult ParseChunks(const char *data, size_t size, const std::string &source,
                        const CsvOptions &options, unsigned threads, size_t chunk_size,
                        bool release_pages, Profile *profile, ProfileError *error) {
  *profile = csv::StartProfile(options);
  const char *end = data + size;
  ProfileParser head(source, options, nullptr);
  const char *body = data + head.ConsumeHeader(data, end, true);
  if (head.failed()) {
    *error = head.error();
    return ParseResult::kFailed;
  }
  if (threads == 0) threads = 1;
  const size_t body_size = static_cast<size_t>(end - body);
  const bool chunks_given = chunk_size != 0;
  if (!chunks_given) chunk_size = std::max(kMinChunkBytes, body_size / (size_t{threads} * 4) + 1);
  const size_t count = body_size == 0 ? 0 : (body_size - 1) / chunk_size + 1;
  if (count <= 1 || (threads == 1 && !chunks_given)) {
    ParseRows(&head, body, end, end, release_pages);
    if (head.Finish(profile)) return ParseResult::kOk;
    if (!head.failed()) return ParseResult::kEveryTask;
    *error = head.error();
    return ParseResult::kFailed;
  }

  std::vector<RowChunk> chunks(count);
  for (size_t k = 0; k < count; ++k) chunks[k].start = body + k * chunk_size;
  const auto chunk_stop = [&](size_t k) { return k + 1 < count ? chunks[k + 1].start : end; };
  const auto parse_chunk = [&](size_t k, const char *from, Interner *interner) {
    RowChunk &chunk = chunks[k];
    chunk.from = from;
    chunk.parser = std::make_unique<ProfileParser>(source, head.dialect(), interner);
    chunk.to = ParseRows(chunk.parser.get(), from, chunk_stop(k), end, release_pages);
    chunk.parser->tasks().Trim();
  };
  const auto guess = [&](size_t k, Interner *interner) {
    // A chunk without a line start of its own has no rows to guess.
    parse_chunk(k, LineStart(chunks[k].start, body, chunk_stop(k)), interner);
  };

  const size_t workers = std::min<size_t>(threads, count);
  SharedTexts shared;
  if (workers <= 1) {
    Interner interner;
    for (size_t k = 0; k < count; ++k) guess(k, &interner);
  } else {
    std::atomic<size_t> next{0};
    RunOnThreads(workers, [&] {
      try {
        Interner interner(&shared);
        for (size_t k = next++; k < count; k = next++) guess(k, &interner);
      } catch (...) {
        next = count;  // the others stop at their next chunk
        throw;
      }
    });
  }

  // Check the guesses in file order; the first fault in the file wins.
  Interner again(workers > 1 ? &shared : nullptr);
  const char *expected = body;
  uint64_t line = head.line();
  for (size_t k = 0; k < count; ++k) {
    RowChunk &chunk = chunks[k];
    if (chunk.from != expected) parse_chunk(k, expected, &again);
    if (chunk.parser->failed()) {
      *error = chunk.parser->error();
      error->line += line - 1;
      return ParseResult::kFailed;
    }
    if (chunk.parser->abandoned()) return ParseResult::kEveryTask;
    line += chunk.parser->line() - 1;
    expected = chunk.to;
  }

  // Per loop: the tasks stored, and all its tasks. Kept tasks stand for the
  // profile when every chunk read one model and every loop kept a task.
  const bool filtering = head.filtering();
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> totals;
  const std::string *model = nullptr;
  for (RowChunk &chunk : chunks) {
    const ProfileParser &parser = *chunk.parser;
    if (filtering && !parser.loop_slots().empty()) {
      if (model == nullptr) model = &parser.model();
      if (parser.model() != *model) return ParseResult::kEveryTask;
    }
    for (const auto &loop : parser.loop_slots()) {
      totals[loop.first].first += parser.kept_sizes()[loop.second];
      totals[loop.first].second += parser.slot_sizes()[loop.second];
    }
  }
  for (const auto &loop : totals) {
    if (loop.second.first == 0) return ParseResult::kEveryTask;
  }
  profile->kept = filtering;
  std::map<uint64_t, uint32_t> index;
  LoopList &loops = profile->loops;
  loops.resize(totals.size());
  for (const auto &loop : totals) {
    const uint32_t at = static_cast<uint32_t>(index.size());
    index.emplace(loop.first, at);
    loops[at].reserve(loop.second.first);
    profile->loopNumbers.push_back(loop.first);
    if (filtering) profile->taskCounts.push_back(loop.second.second);
  }
  std::vector<std::vector<uint32_t>> positions(count);
  std::vector<std::pair<TaskStore *, const std::vector<uint32_t> *>> stores;
  for (size_t k = 0; k < count; ++k) {
    ProfileParser &parser = *chunks[k].parser;
    positions[k].resize(parser.slot_sizes().size());
    for (const auto &loop : parser.loop_slots()) positions[k][loop.second] = index[loop.first];
    stores.emplace_back(&parser.tasks(), &positions[k]);
  }
  TaskStore::MoveAllInto(stores, &loops, threads);
  return ParseResult::kOk;
}

}  // namespace

bool ParseProfileParallel(const char *data, size_t size, const std::string &source,
                          const CsvOptions &options, unsigned threads, size_t chunk_size,
                          bool release_pages, Profile *profile, ProfileError *error) {
  ParseResult result =
      ParseChunks(data, size, source, options, threads, chunk_size, release_pages, profile, error);
  if (result == ParseResult::kEveryTask) {
    result = ParseChunks(data, size, source, csv::EveryTask(options), threads, chunk_size,
                         release_pages, profile, error);
  }
  return result == ParseResult::kOk;
}

}  // namespace tools
}  // namespace vemra
