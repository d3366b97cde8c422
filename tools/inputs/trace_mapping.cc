// Which members of an event are read: the options' paths as a tree of keys,
// each read value in a slot, the constants, filters and name patterns.
#include <fnmatch.h>

#include "tools/base/quote.h"
#include "tools/inputs/number.h"
#include "tools/inputs/trace_parts.h"

namespace vemra {
namespace tools {
namespace trace {
namespace {

// The keys of a member path: joined by '.', a "\." is a dot inside a key and
// "\\" a backslash; a key of digits also names an array's element. False for
// an empty key.
bool SplitPath(const std::string &path, std::vector<std::string> *keys) {
  // Starts with one empty key that characters are added to, so an empty path ends with an empty
  // key and is refused. For example "args.a\.b" gives the keys "args" and "a.b".
  keys->assign(1, std::string());
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    // A backslash before any other character, or at the end of the path, is an ordinary character
    // of the key.
    if (c == '\\' && i + 1 < path.size() && (path[i + 1] == '.' || path[i + 1] == '\\')) {
      keys->back().push_back(path[++i]);
    } else if (c == '.') {
      // Catches a leading dot and two dots in a row; a trailing dot leaves its new key empty for
      // the final return to refuse.
      if (keys->back().empty()) return false;
      keys->emplace_back();
    } else {
      keys->back().push_back(c);
    }
  }
  return !keys->back().empty();
}

bool ValidPath(const std::string &path) {
  std::vector<std::string> keys;
  return SplitPath(path, &keys);
}

int FieldIndex(const std::string &name) {
  for (int f = 0; f < kFieldCount; ++f) {
    if (name == kFieldNames[f]) return f;
  }
  return -1;
}

// AllFilters gives each filter one bit of a uint32_t, so a 33rd filter would have no bit.
constexpr size_t kMostFilters = 32;

}  // namespace

// Walks the tree from the root key by key, adds the missing nodes, and gives the last node the
// next slot number if it has none. Equal paths therefore share a slot, and "args.loop" and
// "args.model_name" share the "args" node. The result of SplitPath is ignored, so the path must
// have passed ValidPath or be a known good one.
int Mapping::Slot(const std::string &path) {
  std::vector<std::string> keys;
  SplitPath(path, &keys);
  int node = 0;
  for (const std::string &key : keys) {
    int child = -1;
    for (const auto &entry : nodes[node].children) {
      if (entry.key == key) child = entry.node;
    }
    if (child < 0) {
      child = static_cast<int>(nodes.size());
      // Nodes refer to each other by index because emplace_back may move them; the child's index
      // is the size before it is added.
      nodes[node].Add(key, child);
      nodes.emplace_back();
    }
    node = child;
  }
  // A node can have both a slot and children, as when "args" and "args.loop" are both read.
  if (nodes[node].slot < 0) {
    nodes[node].slot = static_cast<int>(slot_paths.size());
    slot_paths.push_back(path);
  }
  return nodes[node].slot;
}

std::string Mapping::LookedFor(int field) const {
  std::string text = "looked for ";
  for (size_t i = 0; i < fields[field].size(); ++i) {
    if (i > 0) text += ", ";
    text += Quote(slot_paths[fields[field][i]]);
  }
  return text;
}

// An empty pattern matches no name, and one name can get both bits. Without flags, fnmatch lets
// '*' match a '/' too.
uint8_t Mapping::KindOfName(const std::string &name) const {
  uint8_t kind = 0;
  if (!loop_span.empty() && fnmatch(loop_span.c_str(), name.c_str(), 0) == 0) kind |= kLoopSpanName;
  if (!redirect.empty() && fnmatch(redirect.c_str(), name.c_str(), 0) == 0) kind |= kRedirectName;
  return kind;
}

bool BuildMapping(const TraceOptions &options, Mapping *mapping, std::string *why) {
  std::string paths[kFieldCount] = {"args.loop", "args.model_name", "name", "args.op_type", "ts",
                                    "ts"};
  bool mapped[kFieldCount] = {};
  for (const auto &field : options.fields) {
    const int found = FieldIndex(field.first);
    if (found < 0) {
      *why = "unknown trace field " + Quote(field.first) +
             " (fields: loop, model_name, op_name, op_type, task_start_time, task_end_time)";
      return false;
    }
    if (!ValidPath(field.second)) {
      *why = "bad member path " + Quote(field.second) + " for " + field.first +
             " (members joined by '.', such as \"args.Iteration\")";
      return false;
    }
    paths[found] = field.second;
    mapped[found] = true;
  }
  for (const auto &constant : options.constants) {
    const int found = FieldIndex(constant.first);
    if (found < 0 || found == kStart || found == kEnd) {
      *why = "--set gives a constant to loop, model_name, op_name or op_type, not " +
             Quote(constant.first);
      return false;
    }
    if (mapped[found]) {
      *why = "--field and --set both give " + constant.first;
      return false;
    }
    if (found == kLoop &&
        ParseUnsigned(constant.second, &mapping->constant_loop) != NumberStatus::kOk) {
      *why = "--set loop=" + constant.second + ": the loop is an unsigned integer";
      return false;
    }
    mapping->constant[found] = true;
    mapping->constant_text[found] = constant.second;
  }
  for (const auto &fallback : options.fallbacks) {
    const int found = FieldIndex(fallback.first);
    if (found != kModelName && found != kOpType) {
      *why = "a fallback value is given to model_name or op_type, not " + Quote(fallback.first);
      return false;
    }
    if (mapped[found] || mapping->constant[found]) continue;
    mapping->fallback[found] = true;
    mapping->fallback_text[found] = fallback.second;
  }
  mapping->loop_span = options.loopSpan;
  mapping->redirect = options.redirect;
  mapping->stamp_unit = options.stampUnit;
  // Renaming redirect tasks notes it; when those are not the kept ones, the
  // note would come from tasks that are not stored: every task is then kept.
  if (options.redirect.empty() || options.onlyOpType == kRedirectOpType) {
    mapping->only_op_type = options.onlyOpType;
  }
  if (mapping->span_mode() && (mapped[kLoop] || mapping->constant[kLoop])) {
    *why = "--loop-span gives the loops; the loop field cannot be mapped or set with it";
    return false;
  }
  mapping->ph = mapping->Slot("ph");
  mapping->dur = mapping->Slot("dur");
  mapping->pid = mapping->Slot("pid");
  mapping->tid = mapping->Slot("tid");
  for (int f = 0; f < kFieldCount; ++f) mapping->fields[f].push_back(mapping->Slot(paths[f]));
  if (!mapped[kOpType]) mapping->fields[kOpType].push_back(mapping->Slot("cat"));
  mapping->start_mapped = mapped[kStart];
  mapping->end_mapped = mapped[kEnd];
  mapping->pair_only.assign(mapping->slot_paths.size(), false);
  // Loop spans are found per pid: every event's pid is read then.
  mapping->pair_only[mapping->pid] = !mapping->span_mode();
  mapping->pair_only[mapping->tid] = true;
  for (int f = 0; f < kFieldCount; ++f) {
    for (int slot : mapping->fields[f]) mapping->pair_only[slot] = false;
  }
  for (const auto &filter : options.filters) {
    if (!ValidPath(filter.first)) {
      *why = "bad member path " + Quote(filter.first) +
             " for --where (members joined by '.', such as \"cat\" or \"args.device\")";
      return false;
    }
    const int slot = mapping->Slot(filter.first);
    if (static_cast<size_t>(slot) >= mapping->pair_only.size()) mapping->pair_only.push_back(false);
    mapping->pair_only[slot] = false;
    auto same = std::find_if(mapping->filters.begin(), mapping->filters.end(),
                             [slot](const Mapping::Filter &f) { return f.slot == slot; });
    if (same == mapping->filters.end()) {
      if (mapping->filters.size() == kMostFilters) {
        *why = "--where names more than 32 members";
        return false;
      }
      mapping->filters.push_back(Mapping::Filter{slot, {}});
      same = mapping->filters.end() - 1;
    }
    same->values.push_back(filter.second);
  }
  return true;
}

}  // namespace trace
}  // namespace tools
}  // namespace vemra
