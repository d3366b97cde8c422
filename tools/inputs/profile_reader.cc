#include "tools/inputs/profile_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <memory>
#include <string_view>
#include <utility>

#include "tools/base/edit_distance.h"
#include "tools/base/quote.h"
#include "tools/inputs/csv_parser.h"
#include "tools/inputs/input_file.h"
#include "tools/inputs/intern.h"
#include "tools/inputs/number.h"

namespace vemra {
namespace tools {
namespace {

using csv::Role;

// Read size of one block; a record longer than the buffer grows it.
constexpr size_t kBlockSize = size_t{4} << 20;
// A line longer than kStreamLineLimit.
constexpr char kNoLineEnd[] = "no line end within 16 MiB: this is not a CSV profile";

// Ties a role to the name that serves both as its default header cell and as the field name
// accepted in a column mapping.
struct Column {
  const char *name;
  Role role;
};

// ParseHeader keeps its wanted names and its list of missing columns by index into this table, so
// the order here is also the order in which missing columns are reported.
constexpr Column kColumns[] = {
    {"loop", Role::kLoop},
    {"model_name", Role::kModelName},
    {"op_name", Role::kOpName},
    {"op_type", Role::kOpType},
    {"task_start_time", Role::kStartTime},
    {"task_end_time", Role::kEndTime},
};

// Gives an empty string for a role outside the table, such as kSkip.
const char *ColumnName(Role role) {
  for (const Column &column : kColumns) {
    if (column.role == role) return column.name;
  }
  return "";
}

// Finds the first separator or '\n' in [p, end), or end. Eight bytes at a time:
// a byte equal to the target turns into zero after the xor, and the
// (x - 0x01..) & ~x test flags the lowest zero byte exactly (false flags only
// appear above a true one), so the lowest flag of either test is the answer.
inline const char *FindDelimiter(const char *p, const char *end, char separator) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const uint64_t kCommas = kOnes * static_cast<unsigned char>(separator);
  constexpr uint64_t kNewlines = kOnes * '\n';
  // Whole words are loaded only while eight bytes remain, so nothing past end is read; the byte
  // loop below handles the rest.
  while (end - p >= 8) {
    uint64_t word;
    // memcpy allows the load from an address that is not aligned for a 64-bit integer.
    std::memcpy(&word, p, sizeof word);
    const uint64_t commas = word ^ kCommas;
    const uint64_t newlines = word ^ kNewlines;
    const uint64_t found =
        (((commas - kOnes) & ~commas) | ((newlines - kOnes) & ~newlines)) & kHigh;
    // A flag is the top bit of its byte, so dividing its position by 8 gives the byte index: a
    // separator in the third byte sets bit 23, and 23 >> 3 is 2. This needs the first byte in the
    // lowest bits, hence the little-endian guard.
    if (found != 0) return p + (__builtin_ctzll(found) >> 3);
    p += 8;
  }
#endif
  while (p < end && *p != separator && *p != '\n') ++p;
  return p;
}

// A plain row is at most this long and has at most kPlainFields fields.
constexpr size_t kPlainRowLimit = 1024;
// Also the size of the array of field ends in TakePlainRow, so a header with more columns than
// this sends its rows through the careful parse.
constexpr size_t kPlainFields = 32;

// The bit of each of the 16 bytes at p that is the separator, a line feed or
// a quote.
inline uint32_t StructuralMask16(const char *p, char separator) {
#if defined(__SSE2__)
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  const __m128i found = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(separator)),
                                                  _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))),
                                     _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')));
  // Each comparison fills a matching byte with ones, and movemask gathers the top bit of byte i
  // into bit i: for text starting with "ab,c" and a comma separator, bit 2 is set.
  return static_cast<uint32_t>(_mm_movemask_epi8(found));
#else
  uint32_t mask = 0;
  for (int i = 0; i < 16; ++i) {
    mask |= static_cast<uint32_t>(p[i] == separator || p[i] == '\n' || p[i] == '"') << i;
  }
  return mask;
#endif
}

// Where the fields of a plain row end: a row without quotes that ends with a
// line feed within kPlainRowLimit bytes and has at most kPlainFields fields.
// Returns the number of fields, each ended by ends[i] (the last by the line
// feed), or 0 when the row is not plain.
inline size_t PlainRowFields(const char *p, const char *end, char separator, const char **ends) {
  // The scan looks at no more than kPlainRowLimit bytes, and at fewer when the text ends sooner.
  const char *limit = end - p > static_cast<ptrdiff_t>(kPlainRowLimit) ? p + kPlainRowLimit : end;
  size_t count = 0;
  for (const char *block = p; block < limit; block += 16) {
    uint32_t mask;
    // The 16-byte load is used only when the whole block lies before limit. A shorter tail is
    // tested byte by byte and builds the same kind of mask.
    if (limit - block >= 16) {
      mask = StructuralMask16(block, separator);
    } else {
      mask = 0;
      for (const char *q = block; q < limit; ++q) {
        mask |= static_cast<uint32_t>(*q == separator || *q == '\n' || *q == '"') << (q - block);
      }
    }
    // Clearing the lowest set bit each time visits the hits in text order: a mask of binary 10100
    // gives offset 2, then offset 4.
    for (; mask != 0; mask &= mask - 1) {
      const char *at = block + __builtin_ctz(mask);
      // The count is tested before the store, so ends is never written past its kPlainFields
      // entries.
      if (*at == '"' || count == kPlainFields) return 0;
      ends[count++] = at;
      if (*at == '\n') return count;
    }
  }
  // No line feed was found: the row is too long, is cut off by the end of the block, or is a last
  // row without a line end. The careful parse tells these apart.
  return 0;
}

// Blanks are trimmed around numbers only; text fields and header cells keep theirs.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The header cell most like `wanted` among those no field reads: the same
// name in another case, else the nearest within a third of its length.
const std::string *Closest(const std::string &wanted, const std::vector<std::string> &cells,
                           const std::vector<Role> &roles) {
  const std::string *best = nullptr;
  size_t best_distance = std::max<size_t>(1, wanted.size() / 3) + 1;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (roles[i] != Role::kSkip) continue;
    if (SameIgnoringCase(cells[i], wanted)) return &cells[i];
    const size_t distance = EditDistance(cells[i], wanted);
    if (distance < best_distance) {
      best_distance = distance;
      best = &cells[i];
    }
  }
  return best;
}

}  // namespace

namespace csv {

ProfileParser::Status ProfileParser::Fail(uint64_t line, uint64_t column, std::string what) {
  failed_ = true;
  error_.line = line;
  error_.column = column;
  error_.what = std::move(what);
  return Status::kError;
}

// Expects cursor->p on the opening quote. The cursor's line and line_start may already have moved
// when this returns kNeedMore; that does no harm, because the callers drop their cursor unless a
// whole record was parsed.
ProfileParser::Status ProfileParser::ScanQuoted(Cursor *cursor, const char *end, bool at_eof,
                                                Field *field) {
  const char *open = cursor->p;
  const uint64_t open_line = cursor->line;
  const uint64_t open_column = static_cast<uint64_t>(open - cursor->line_start) + 1;
  const char *p = open + 1;
  bool escaped = false;
  scratch_.clear();
  for (;;) {
    const char *quote = static_cast<const char *>(std::memchr(p, '"', end - p));
    if (quote == nullptr) {
      if (!at_eof) return Status::kNeedMore;
      return Fail(open_line, open_column, "quoted field is not closed");
    }
    // Line feeds inside the quotes belong to the field but still count as lines, so that later
    // errors name the right line and column.
    for (const char *q = static_cast<const char *>(std::memchr(p, '\n', quote - p)); q != nullptr;
         q = static_cast<const char *>(std::memchr(q + 1, '\n', quote - q - 1))) {
      ++cursor->line;
      cursor->line_start = q + 1;
    }
    // A quote as the last byte at hand could be the closing one or the first half of a doubled
    // one; only more text can tell.
    if (quote + 1 == end && !at_eof) return Status::kNeedMore;
    if (quote + 1 < end && quote[1] == '"') {
      // Copies up to and including the first quote of the pair and then skips the second. For
      // "a""b" this appends a" here, and b is added at the closing quote.
      scratch_.append(p, quote + 1 - p);
      escaped = true;
      p = quote + 2;
      continue;
    }
    // Without doubled quotes the field points straight into the input. Otherwise it points into
    // scratch_, which the next quoted field clears.
    if (escaped) {
      scratch_.append(p, quote - p);
      field->begin = scratch_.data();
      field->end = scratch_.data() + scratch_.size();
    } else {
      field->begin = open + 1;
      field->end = quote;
    }
    // Kept apart from field->end, which may point into scratch_; an error column can only be
    // worked out from a pointer into the input.
    field->stop = quote + 1;
    const char *after = quote + 1;
    if (after == end) {
      field->last = true;
      cursor->p = end;
      return Status::kRecord;
    }
    // A carriage return at the end of the block may be the first half of a line end, so the byte
    // after it is needed first.
    if (*after == '\r' && after + 1 == end && !at_eof) return Status::kNeedMore;
    // Steps over a carriage return that belongs to the line end. Any other one is left in place
    // and fails as unexpected text below.
    if (*after == '\r' && (after + 1 == end || after[1] == '\n')) ++after;
    if (after == end || *after == dialect_.separator || *after == '\n') {
      field->last = after == end || *after == '\n';
      cursor->p = after == end ? end : after + 1;
      return Status::kRecord;
    }
    return Fail(cursor->line, static_cast<uint64_t>(after - cursor->line_start) + 1,
                "unexpected text after the closing quote of a field");
  }
}

// Only the first byte decides whether a field is quoted; a quote further in is ordinary text.
// After a separator at the very end of the input this yields one more field, empty and marked
// last, so "a,b," has three fields.
inline ProfileParser::Status ProfileParser::ScanField(Cursor *cursor, const char *end, bool at_eof,
                                                      Field *field) {
  const char *p = cursor->p;
  if (p < end && *p == '"') return ScanQuoted(cursor, end, at_eof, field);
  const char *stop = FindDelimiter(p, end, dialect_.separator);
  // The field might go on in the next block, so reaching end completes it only at the end of the
  // input.
  if (stop == end && !at_eof) return Status::kNeedMore;
  field->begin = p;
  field->last = stop == end || *stop == '\n';
  field->end = stop;
  // A carriage return is dropped only before a line end or the end of the input, not in front of a
  // separator.
  if (field->last && stop > p && stop[-1] == '\r') --field->end;
  field->stop = field->end;
  cursor->p = stop == end ? end : stop + 1;
  return Status::kRecord;
}

ProfileParser::Status ProfileParser::ParseHeader(Cursor *cursor, const char *end, bool at_eof) {
  static const char kByteOrderMark[] = "\xEF\xBB\xBF";
  const size_t available = static_cast<size_t>(end - cursor->p);
  // With fewer than three bytes that match the start of the byte order mark so far, its presence
  // cannot be decided yet. No bytes at all count as a match too.
  if (available < 3 && !at_eof && std::memcmp(cursor->p, kByteOrderMark, available) == 0) {
    return Status::kNeedMore;
  }
  if (available >= 3 && std::memcmp(cursor->p, kByteOrderMark, 3) == 0) cursor->p += 3;
  if (cursor->p == end) {
    if (!at_eof) return Status::kNeedMore;
    return Fail(1, 1, "the profile is empty: no header line");
  }
  if (options_.delimiter != 0) {
    dialect_.separator = options_.delimiter;
  } else {
    // The separator that the header line has most of; a tie goes to the
    // first of comma, tab and semicolon.
    static const char kSeparators[] = {',', '\t', ';'};
    size_t counts[3] = {0, 0, 0};
    // Separators inside quotes are part of a name and do not count. A doubled quote flips this
    // twice and so changes nothing.
    bool quoted = false;
    const char *p = cursor->p;
    for (; p < end; ++p) {
      if (*p == '"') {
        quoted = !quoted;
      } else if (!quoted) {
        if (*p == '\n') break;
        for (int i = 0; i < 3; ++i) counts[i] += *p == kSeparators[i];
      }
    }
    // Counting over part of the header could choose another separator than the whole line would.
    if (p == end && !at_eof) return Status::kNeedMore;
    int best = 0;
    for (int i = 1; i < 3; ++i) {
      if (counts[i] > counts[best]) best = i;
    }
    dialect_.separator = kSeparators[best];
  }
  std::vector<std::string> names;
  for (;;) {
    Field field;
    const Status status = ScanField(cursor, end, at_eof, &field);
    if (status != Status::kRecord) return status;
    names.emplace_back(field.begin, field.end);
    if (field.last) break;
  }

  // Starts from the default names and lets the mappings replace them; when two mappings name the
  // same field, the later one holds.
  std::string wanted[std::size(kColumns)];
  for (size_t i = 0; i < std::size(kColumns); ++i) wanted[i] = kColumns[i].name;
  for (const auto &mapping : options_.columns) {
    size_t i = 0;
    while (i < std::size(kColumns) && mapping.first != kColumns[i].name) ++i;
    if (i == std::size(kColumns)) {
      return Fail(0, 0,
                  "unknown field " + Quote(mapping.first) +
                      " in a column mapping: the fields are loop, model_name, op_name, op_type, "
                      "task_start_time and task_end_time");
    }
    wanted[i] = mapping.second;
  }
  std::vector<Role> &roles = dialect_.roles;
  roles.assign(names.size(), Role::kSkip);
  std::vector<size_t> missing;
  for (size_t i = 0; i < std::size(kColumns); ++i) {
    const auto found = std::find(names.begin(), names.end(), wanted[i]);
    // Looks for a second cell of the same name. Repeated names matter only for columns that are
    // wanted, so other duplicates in the header pass.
    const auto again = found == names.end() ? found : std::find(found + 1, names.end(), *found);
    if (found == names.end()) {
      missing.push_back(i);
    } else if (again != names.end()) {
      // Either could be meant: neither is taken.
      return Fail(1, 1,
                  "the header names the column " + Quote(*found) + " twice (cells " +
                      std::to_string(found - names.begin() + 1) + " and " +
                      std::to_string(again - names.begin() + 1) + "); rename one");
    } else if (roles[found - names.begin()] != Role::kSkip) {
      // Reached when mappings send two fields to one cell, as a cell can hold a single role.
      return Fail(1, 1,
                  "fields " + Quote(ColumnName(roles[found - names.begin()])) + " and " +
                      Quote(kColumns[i].name) + " both read the column " + Quote(*found));
    } else {
      roles[found - names.begin()] = kColumns[i].role;
    }
  }
  // Missing columns are gathered first so that one message names them all, each with its closest
  // cell that is still free.
  if (!missing.empty()) {
    std::string what = "missing column ";
    for (size_t i : missing) {
      if (i != missing.front()) what += ", ";
      what += Quote(wanted[i]);
      const std::string *closest = Closest(wanted[i], names, roles);
      if (closest != nullptr) what += " (closest: " + Quote(*closest) + ")";
    }
    constexpr size_t kListedCells = 32;
    what += "; the header has ";
    for (size_t i = 0; i < names.size() && i < kListedCells; ++i) {
      if (i > 0) what += ", ";
      what += Quote(names[i]);
    }
    if (names.size() > kListedCells) what += ", ...";
    const std::string *closest = Closest(wanted[missing.front()], names, roles);
    error_.hint = "When another column holds the field, name it: --column " +
                  std::string(kColumns[missing.front()].name) + "=" +
                  (closest != nullptr ? *closest : std::string("HEADER")) + ".";
    return Fail(1, 1, what);
  }
  // Six fields have each found a cell of their own by now, so this is at least 6. ParseRecord
  // measures short rows against it.
  dialect_.columns = names.size();
  return Status::kRecord;
}

// Numbers the loops in order of first appearance: loops 7, 7, 3 get slots 0, 0, 1. The last answer
// is remembered, since neighbouring rows with the same loop then need no lookup; UINT32_MAX in
// last_slot_ marks that memory as empty.
uint32_t ProfileParser::LoopSlot(uint64_t loop) {
  if (loop == last_loop_ && last_slot_ != UINT32_MAX) return last_slot_;
  const auto inserted = loop_slots_.emplace(loop, static_cast<uint32_t>(slot_sizes_.size()));
  if (inserted.second) {
    slot_sizes_.push_back(0);
    // Kept in step with slot_sizes_, so that one slot number indexes both.
    if (filtering()) kept_sizes_.push_back(0);
  }
  last_loop_ = loop;
  last_slot_ = inserted.first->second;
  return last_slot_;
}

inline const std::string &ProfileParser::Text(Role role, const char *begin, const char *end) {
  // The index is the distance from kModelName, so the three text roles must stay consecutive in
  // Role. StoreRow's texts are laid out by the same rule.
  Interner::Entry **last = &last_text_[static_cast<int>(role) - static_cast<int>(Role::kModelName)];
  Interner::Entry *found = interner_->InternAfter(last, begin, static_cast<size_t>(end - begin));
  if (found->shared && ++found->uses == kPrivateCopyAfter) {
    // Built from pointer and size so that the characters are copied rather than the string object.
    // Clearing the mark afterwards ends the counting for this entry.
    found->text = std::string(found->text.data(), found->text.size());
    found->shared = 0;
  }
  return found->text;
}

// The loop or a stamp of a row, white space around it ignored: an unsigned
// integer, or a decimal number in the given unit. Null, or why the cell is
// no number.
inline const char *ProfileParser::NumberOf(Role role, const char *begin, const char *end,
                                           uint64_t *value) const {
  while (begin < end && IsBlank(*begin)) ++begin;
  while (end > begin && IsBlank(end[-1])) --end;
  if (role == Role::kLoop || !dialect_.unit) {
    const NumberStatus parsed = ParseUnsigned(begin, end, value);
    return parsed == NumberStatus::kOk ? nullptr : NumberStatusText(parsed);
  }
  const StampError parsed = ParseStamp(begin, end, *dialect_.unit, value);
  return parsed == StampError::kNone ? nullptr : StampErrorText(parsed);
}

inline bool ProfileParser::TakePlainRow(Cursor *cursor, const char *end) {
  const char *ends[kPlainFields];
  const char *begin = cursor->p;
  const size_t count = PlainRowFields(begin, end, dialect_.separator, ends);
  const size_t columns = dialect_.columns;
  if (count < columns || count == 0) return false;
  uint64_t numbers[3] = {0, 0, 0};
  TextView texts[3] = {};
  for (size_t index = 0; index < columns; ++index) {
    const char *field_begin = index == 0 ? begin : ends[index - 1] + 1;
    const char *field_end = ends[index];
    if (index + 1 == count && field_end > field_begin && field_end[-1] == '\r') --field_end;
    const Role role = dialect_.roles[index];
    switch (role) {
      case Role::kSkip:
        break;
      case Role::kModelName:
      case Role::kOpName:
      case Role::kOpType:
        texts[static_cast<int>(role) - static_cast<int>(Role::kModelName)] = {field_begin,
                                                                              field_end};
        break;
      case Role::kLoop:
      case Role::kStartTime:
      case Role::kEndTime:
        if (NumberOf(role, field_begin, field_end,
                     &numbers[role == Role::kLoop        ? 0
                              : role == Role::kStartTime ? 1
                                                         : 2]) != nullptr) {
          return false;
        }
        break;
    }
  }
  cursor->p = ends[count - 1] + 1;
  StoreRow(numbers, texts);
  return true;
}

// The views are read during this call and not kept, so they may point into the input block or into
// buffers that the next row reuses.
inline void ProfileParser::StoreRow(const uint64_t numbers[3], const TextView texts[3]) {
  const TextView &model = texts[0];
  const TextView &name = texts[1];
  const TextView &type = texts[2];
  bool kept = true;
  if (filtering()) {
    // Compared, not stored: only the kept rows become tasks.
    const size_t model_size = static_cast<size_t>(model.end - model.begin);
    // An empty loop_slots_ marks the first row. Testing model_ alone would not do: if the first
    // model name is empty, model_ stays empty, and a later row with a name must still count as a
    // different model.
    if (model_.empty() && loop_slots_.empty()) {
      model_.assign(model.begin, model.end);
    } else if (!Interner::Equal(model_, model.begin, model_size)) {
      // With the filter on, the profile holds one model name for all its rows, so a second one
      // ends this run and Finish returns false.
      abandoned_ = true;
      return;
    }
    kept = Interner::Equal(kept_type_, type.begin, static_cast<size_t>(type.end - type.begin));
  }
  const uint32_t slot = LoopSlot(numbers[0]);
  // Counts the rows of the loop whether kept or not; Finish passes these totals on as taskCounts.
  ++slot_sizes_[slot];
  if (!filtering()) {
    tasks_.Add(slot, Text(Role::kModelName, model.begin, model.end),
               Text(Role::kOpName, name.begin, name.end), Text(Role::kOpType, type.begin, type.end),
               numbers[1], numbers[2]);
  } else if (kept) {
    ++kept_sizes_[slot];
    tasks_.Add(slot, model_, Text(Role::kOpName, name.begin, name.end), kept_type_, numbers[1],
               numbers[2]);
  }
}

ProfileParser::Status ProfileParser::ParseRecord(Cursor *cursor, const char *end, bool at_eof) {
  if (cursor->p == end) return at_eof ? Status::kEnd : Status::kNeedMore;
  if (TakePlainRow(cursor, end)) return abandoned_ ? Status::kEnd : Status::kRecord;
  // A row with quotes, a fault, or one that the text does not hold whole.
  uint64_t numbers[3] = {0, 0, 0};  // loop, start, end
  TextView texts[3] = {};
  size_t index = 0;
  const char *stop = nullptr;
  std::string bad_number;
  uint64_t bad_line = 0;
  uint64_t bad_column = 0;
  bool decimal_stamp = false;
  const size_t columns = dialect_.columns;
  for (;; ++index) {
    const char *start = cursor->p;
    const uint64_t line = cursor->line;
    const char *line_start = cursor->line_start;
    Field field;
    const Status status = ScanField(cursor, end, at_eof, &field);
    if (status != Status::kRecord) return status;
    const Role role = index < columns ? dialect_.roles[index] : Role::kSkip;
    switch (role) {
      case Role::kSkip:
        break;
      case Role::kModelName:
      case Role::kOpName:
      case Role::kOpType: {
        const int k = static_cast<int>(role) - static_cast<int>(Role::kModelName);
        texts[k] = {field.begin, field.end};
        if (field.begin == static_cast<const std::string &>(scratch_).data()) {
          // The unescaped text, which the next quoted field overwrites.
          unescaped_[k].assign(field.begin, field.end);
          texts[k] = {unescaped_[k].data(), unescaped_[k].data() + unescaped_[k].size()};
        }
        break;
      }
      case Role::kLoop:
      case Role::kStartTime:
      case Role::kEndTime: {
        const int slot = role == Role::kLoop ? 0 : role == Role::kStartTime ? 1 : 2;
        const char *reason = NumberOf(role, field.begin, field.end, &numbers[slot]);
        if (reason != nullptr && bad_number.empty()) {
          // Reported once the row is known to be whole: a short row is the
          // plainer fault.
          bad_number =
              std::string(ColumnName(role)) + " " +
              Quote(std::string_view(field.begin, static_cast<size_t>(field.end - field.begin))) +
              " " + reason;
          bad_line = line;
          bad_column = static_cast<uint64_t>(start - line_start) + 1;
          decimal_stamp = role != Role::kLoop && !dialect_.unit &&
                          std::find(field.begin, field.end, '.') != field.end;
        }
        break;
      }
    }
    stop = field.stop;
    if (field.last) break;
  }
  if (index + 1 < columns) {
    return Fail(cursor->line, static_cast<uint64_t>(stop - cursor->line_start) + 1,
                "short row: only " + std::to_string(index + 1) + " of the header's " +
                    std::to_string(columns) + " fields");
  }
  if (!bad_number.empty()) {
    if (decimal_stamp)
      error_.hint =
          "Stamps with decimals need their unit: --time-unit " + UnitList(Measure::kTime) + ".";
    return Fail(bad_line, bad_column, std::move(bad_number));
  }
  StoreRow(numbers, texts);
  return abandoned_ ? Status::kEnd : Status::kRecord;
}

template <ProfileParser::Status (ProfileParser::*Parse)(ProfileParser::Cursor *, const char *,
                                                        bool)>
ProfileParser::Status ProfileParser::ParseLine(Cursor *cursor, const char *end, bool at_eof) {
  // Hands the parse at most kStreamLineLimit bytes. The cut must not pass for the end of the
  // input, or a truncated field would be accepted; that is why at_eof is withheld. If the parse
  // still wants more within that window, the line is too long.
  const bool bounded = static_cast<size_t>(end - cursor->p) > kStreamLineLimit;
  const Status status =
      (this->*Parse)(cursor, bounded ? cursor->p + kStreamLineLimit : end, at_eof && !bounded);
  return status == Status::kNeedMore && bounded ? Fail(line_, 1, kNoLineEnd) : status;
}

// Returns the bytes used, or 0 when the header was read before, has failed or is not whole yet.
size_t ProfileParser::ConsumeHeader(const char *begin, const char *end, bool at_eof) {
  if (header_read_ || failed_) return 0;
  Cursor cursor{begin, line_, begin};
  if (ParseLine<&ProfileParser::ParseHeader>(&cursor, end, at_eof) != Status::kRecord) return 0;
  header_read_ = true;
  // cursor.line has counted the line feeds inside quoted cells; the one added here is for the line
  // end of the header itself.
  line_ = cursor.line + 1;
  return static_cast<size_t>(cursor.p - begin);
}

// Returns how many bytes were used up. The caller must present the rest again, at the front of the
// next text. A row that starts before stop_at is parsed whole even when it ends beyond it.
size_t ProfileParser::Consume(const char *begin, const char *end, bool at_eof,
                              const char *stop_at) {
  const char *done = begin + ConsumeHeader(begin, end, at_eof);
  if (!header_read_) return 0;
  while (!failed_ && !abandoned_ && (stop_at == nullptr || done < stop_at)) {
    Cursor cursor{done, line_, done};
    if (ParseLine<&ProfileParser::ParseRecord>(&cursor, end, at_eof) != Status::kRecord) break;
    // Committed only after a whole record; on any other status the row's start and line number
    // stay as they were.
    done = cursor.p;
    line_ = cursor.line + 1;
  }
  return static_cast<size_t>(done - begin);
}

bool ProfileParser::Finish(Profile *profile) {
  LoopList &loops = profile->loops;
  loops.clear();
  profile->loopNumbers.clear();
  profile->taskCounts.clear();
  // Besides a failure, a filtered run is refused when some loop kept no task at all. The caller
  // tells the two apart by failed().
  if (failed_ || abandoned_ ||
      (filtering() && std::find(kept_sizes_.begin(), kept_sizes_.end(), 0) != kept_sizes_.end())) {
    tasks_.Clear();
    return false;
  }
  profile->kept = filtering();
  // Maps a slot to the loop's place in the result, which follows the order of loop_slots_. If loop
  // 7 has slot 0, loop 3 has slot 1 and the walk meets 3 first, position becomes {1, 0}.
  std::vector<uint32_t> position(slot_sizes_.size());
  loops.resize(loop_slots_.size());
  size_t next = 0;
  for (const auto &loop : loop_slots_) {
    position[loop.second] = static_cast<uint32_t>(next);
    loops[next].reserve(kept_sizes()[loop.second]);
    profile->loopNumbers.push_back(loop.first);
    if (filtering()) profile->taskCounts.push_back(slot_sizes_[loop.second]);
    ++next;
  }
  tasks_.MoveInto(position, &loops);
  return true;
}

// A copy of the options without the filter on op type, for runs that must be able to stand for any
// profile.
CsvOptions EveryTask(const CsvOptions &options) {
  CsvOptions every = options;
  every.onlyOpType.clear();
  return every;
}

}  // namespace csv

using csv::ProfileParser;

bool ParseProfile(const char *data, size_t size, const std::string &source,
                  const CsvOptions &options, Profile *profile, ProfileError *error) {
  *profile = csv::StartProfile(options);
  ProfileParser parser(source, options, nullptr);
  parser.Consume(data, data + size, true);
  if (parser.Finish(profile)) return true;
  if (parser.failed()) {
    *error = parser.error();
    return false;
  }
  return ParseProfile(data, size, source, csv::EveryTask(options), profile, error);
}

bool ParseProfile(const char *data, size_t size, const std::string &source, LoopList *loops,
                  ProfileError *error) {
  Profile profile;
  const bool ok = ParseProfile(data, size, source, CsvOptions(), &profile, error);
  *loops = std::move(profile.loops);
  return ok;
}

bool ReadProfileStream(const ByteReader &read, const std::string &source, const CsvOptions &options,
                       Profile *profile, ProfileError *error) {
  *profile = csv::StartProfile(options);
  // Read once: a stream cannot be read again when the kept tasks cannot
  // stand for the profile.
  ProfileParser parser(source, csv::EveryTask(options), nullptr);
  size_t capacity = kBlockSize;
  std::unique_ptr<char[]> buffer(new char[capacity]);
  size_t fill = 0;
  bool at_eof = false;
  while (!at_eof) {
    std::string why;
    const long got = read(buffer.get() + fill, capacity - fill, &why);
    if (got < 0) {
      *error = ProfileError{source, 0, 0, why};
      return false;
    }
    at_eof = got == 0;
    fill += static_cast<size_t>(got);
    if (!at_eof && fill < capacity) continue;  // fill the block before parsing
    const size_t used = parser.Consume(buffer.get(), buffer.get() + fill, at_eof);
    if (parser.failed()) break;
    std::memmove(buffer.get(), buffer.get() + used, fill - used);
    fill -= used;
    if (fill == capacity) {  // one record longer than the buffer
      if (capacity >= kStreamLineLimit) {
        *error = ProfileError{source, parser.line(), 1, kNoLineEnd};
        return false;
      }
      std::unique_ptr<char[]> larger(new char[capacity * 2]);
      std::memcpy(larger.get(), buffer.get(), fill);
      buffer = std::move(larger);
      capacity *= 2;
    }
  }
  buffer.reset();
  if (!parser.Finish(profile)) {
    *error = parser.error();
    return false;
  }
  return true;
}

bool ReadProfileFd(int fd, const std::string &source, LoopList *loops, ProfileError *error) {
  return ReadProfileFd(fd, source, loops, nullptr, error);
}

bool ReadProfileFd(int fd, const std::string &source, LoopList *loops,
                   std::vector<uint64_t> *loop_numbers, ProfileError *error) {
  Profile profile;
  const bool ok = ReadProfileStream(FdReader(fd), source, CsvOptions(), &profile, error);
  *loops = std::move(profile.loops);
  // A null loop_numbers means that the caller does not want them.
  if (loop_numbers != nullptr) *loop_numbers = std::move(profile.loopNumbers);
  return ok;
}

bool ReadProfile(const std::string &path, LoopList *loops, ProfileError *error) {
  return ReadProfile(path, loops, nullptr, error);
}

bool ReadProfile(const std::string &path, Profile *profile, ProfileError *error) {
  *profile = Profile();
  // Goes through the overload below and so reads with default options; apart from the loops and
  // their numbers, the profile keeps its initial values.
  return ReadProfile(path, &profile->loops, &profile->loopNumbers, error);
}

bool ReadProfile(const std::string &path, LoopList *loops, std::vector<uint64_t> *loop_numbers,
                 ProfileError *error) {
  // The path "-" stands for standard input, shown as <stdin> in messages.
  if (path == "-") return ReadProfileFd(STDIN_FILENO, "<stdin>", loops, loop_numbers, error);
  InputFile file;
  if (!file.Open(path, InputFile::Kind::kStream)) {
    loops->clear();
    *error = ProfileError{path, 0, 0, std::string("cannot open: ") + std::strerror(file.error())};
    return false;
  }
  // Only a hint to the kernel to read ahead. Its result is ignored, as reading works the same
  // without it.
  posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return ReadProfileFd(file.fd(), path, loops, loop_numbers, error);
}

}  // namespace tools
}  // namespace vemra
