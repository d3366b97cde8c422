// The page's tables: the statistics per gradient and the tune bank's change.
#include <algorithm>
#include <string>
#include <vector>

#include "tools/report/html_page.h"
#include "tools/report/html_text.h"

namespace vemra {
namespace tools {
namespace html {

// Appends two HTML sections to out_: a table of loop statistics with one row per gradient
// position, and a table of the arrays of each patched bank entry before and after. Both write
// markup piece by piece, so the order of the statements is the order of the page, and a method
// that returns early must first close the section it opened. Names, paths and array text pass
// through Esc, numbers through U or Fixed. For the bank table, Array turns numbers into array
// text, CountValues counts the elements of such text, and ArrayCell uses a count to decide whether
// the cell folds.
void Page::StatsTable() {
  out_ += "<section>\n<h2>Statistics</h2>\n";
  out_ += "<p class=\"note\">Per gradient position over " + U(loops_) + " loops, in " + Esc(unit_) +
          ". Position 0 holds the first gradient's start stamp, not a gap. The estimate is "
          "the mean of the loop values without the three largest (dropped).</p>\n";
  // The same flag opens the details element here and closes it after the table, so the two tags
  // stay paired. Exactly kOpenTableRows rows still show unfolded.
  const bool fold = positions_ > kOpenTableRows;
  if (fold) {
    out_ += "<details id=\"stats-box\"><summary>The statistics of all " + U(positions_) +
            " gradients</summary>\n";
  }
  out_ +=
      "<table class=\"sortable\" id=\"stats\">\n<thead><tr><th class=\"n\">#</th><th>op "
      "name</th><th>group</th><th>data type</th><th class=\"n\">size (bytes)</th><th "
      "class=\"n\">estimate</th><th class=\"n\">min</th><th class=\"n\">median</th><th "
      "class=\"n\">max</th><th class=\"n\">sd</th><th class=\"n\">cv</th><th>unsteady</th>"
      "<th>dropped (loop: value)</th></tr></thead>\n<tbody>\n";
  for (size_t m = 0; m < positions_; ++m) {
    const GradientInfo *g = Gradient(m);
    const GradientStats *s = Stats(m);
    const bool start = IsStart(m);
    out_ += Unsteady(m) ? "<tr class=\"unsteady\">" : "<tr>";
    // Without a record the position stands in for the index, and group, type and size stay blank.
    // When the join was skipped the record has no real size, so a dash is shown instead of a
    // misleading number.
    out_ += "<td class=\"n\">" + U(g ? g->index : m) + "</td><td>" + Esc(OpName(m)) + "</td><td>" +
            (g ? Esc(g->groupName) : std::string()) + "</td><td>" +
            (g ? Esc(g->dataType) : std::string()) + "</td><td class=\"n\">" +
            (!g                    ? std::string()
             : report_.joinSkipped ? "&ndash;"
                                   : U(g->gradientSize)) +
            "</td><td class=\"n\">" + U(Estimate(m)) + "</td>";
    if (s) {
      out_ += "<td class=\"n\">" + U(s->min) + "</td><td class=\"n\">" + U(s->median) +
              "</td><td class=\"n\">" + U(s->max) + "</td>";
      // The start stamp has no spread, so both cells are dashes. At other positions only cv can be
      // missing, which happens when the estimate is 0.
      out_ += start ? std::string("<td class=\"n\">&ndash;</td><td class=\"n\">&ndash;</td>")
                    : "<td class=\"n\">" + Fixed(s->keptSd, 2) + "</td><td class=\"n\">" +
                          (s->cv ? Fixed(*s->cv, 3) : std::string("&ndash;")) + "</td>";
      out_ += std::string("<td>") +
              (start         ? "start"
               : s->unsteady ? "<span class=\"tag\">yes</span>"
                             : "no") +
              "</td><td>";
      // Dropped values at loops 7 and 2 of 90 and 85 come out as "7: 90, 2: 85".
      for (size_t i = 0; i < s->dropped.size(); ++i) {
        out_ += (i ? ", <span class=\"nw\">" : "<span class=\"nw\">") + U(s->dropped[i].loop) +
                ": " + U(s->dropped[i].value) + "</span>";
      }
      out_ += "</td>";
    } else {
      // Seven blanks stand for min through dropped; with the six cells above they keep the row at
      // the header's thirteen columns.
      out_ += "<td></td><td></td><td></td><td></td><td></td><td></td><td></td>";
    }
    out_ += "</tr>\n";
  }
  out_ += "</tbody>\n</table>\n";
  if (fold) out_ += "</details>\n";
  out_ += "</section>\n";
}

// Values 5, 0 and 12 give "[5,0,12]"; an empty vector gives "[]".
std::string Page::Array(const std::vector<uint64_t> &values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) text += ",";
    text += U(values[i]);
  }
  return text + "]";
}

// The count comes from the caller and is not checked against the text, so both must describe the
// same array.
std::string Page::ArrayCell(const std::string &json, size_t count) {
  if (count <= kFoldValues) return "<code class=\"arr\">" + Esc(json) + "</code>";
  return "<details><summary>" + U(count) + " values</summary><code class=\"arr\">" + Esc(json) +
         "</code></details>";
}

// Counts commas plus one, so "[3,4,5]" gives 2 + 1 = 3. This holds for flat arrays whose elements
// contain no commas.
size_t Page::CountValues(const std::string &json) {
  if (json.empty() || json == "[]") return 0;
  return static_cast<size_t>(std::count(json.begin(), json.end(), ',')) + 1;
}

void Page::BankChange() {
  out_ += "<section>\n<h2>The tune bank's change</h2>\n";
  if (report_.mode == RunMode::kEstimateOnly) {
    out_ +=
        "<p class=\"note\">Estimate only: the fusion library file was not read.</p>\n"
        "</section>\n";
    return;
  }
  const std::vector<EntryReport> &entries = report_.outcome.update.entries;
  const size_t patched = PatchedEntries();
  const bool dry = report_.mode == RunMode::kDryRun;
  // The noun follows the total, not the patched count: "0 of 1 entry", "1 of 2 entries".
  out_ += "<p class=\"note\">" + U(patched) + " of " + U(entries.size()) +
          (entries.size() == 1 ? " entry " : " entries ") +
          (dry ? "would be patched (dry run: the file is unchanged)" : "patched") +
          (report_.outcome.fusionPath.empty()
               ? std::string()
               : " in <code>" + Esc(report_.outcome.fusionPath) + "</code>") +
          ". A placeholder is the array of five zeros that marks a waiting entry.</p>\n";
  if (patched == 0) {
    out_ += "</section>\n";
    return;
  }
  // Each patched entry shows the same new arrays, so they are built once, before the loop. Both
  // are filled in one pass, which keeps element i of each on the same gradient.
  std::vector<uint64_t> times, sizes;
  for (const GradientInfo &g : report_.outcome.gradients) {
    times.push_back(g.time);
    sizes.push_back(g.gradientSize);
  }
  const std::string time_after = Array(times), size_after = Array(sizes);
  out_ +=
      "<table id=\"bank\">\n<thead><tr><th class=\"n\">entry</th><th>model name</th>"
      "<th>array</th><th>before</th><th>after</th></tr></thead>\n<tbody>\n";
  for (const EntryReport &entry : entries) {
    if (!entry.patched) continue;
    // The first row of a pair writes the position and model name cells with a rowspan of 2, so the
    // second row must follow directly and leave them out.
    const auto row = [&](const char *name, const std::string &before, bool placeholder,
                         const std::string &after, size_t after_count, bool first) {
      out_ += "<tr>";
      if (first) {
        out_ += "<td class=\"n\" rowspan=\"2\">" + U(entry.position) + "</td><td rowspan=\"2\">" +
                Esc(entry.modelName) + "</td>";
      }
      // An empty text means the entry had no such array, which differs from "[]", shown as an
      // array of no values. The leading std::string is needed because two character pointers
      // cannot be added.
      out_ += std::string("<td><code>") + name + "</code></td><td>" +
              (before.empty() ? std::string("(absent)") : ArrayCell(before, CountValues(before))) +
              (placeholder ? " placeholder" : "") + "</td><td>" + ArrayCell(after, after_count) +
              "</td></tr>\n";
    };
    row("gradientTime", entry.timeBefore, entry.timeWasPlaceholder, time_after, times.size(), true);
    row("gradientSize", entry.sizeBefore, entry.sizeWasPlaceholder, size_after, sizes.size(),
        false);
  }
  out_ += "</tbody>\n</table>\n</section>\n";
}

}  // namespace html
}  // namespace tools
}  // namespace vemra
