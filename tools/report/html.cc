#include "tools/report/html.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tools/report/stats.h"

namespace vemra {
namespace tools {
namespace {

// --- Text -------------------------------------------------------------------

constexpr const char *kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t Utf8SequenceLength(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;   // overlong
    if (b0 == 0xED) high = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;   // overlong
    if (b0 == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

// `bytes` as valid UTF-8 without control characters (tab and line ends stay).
std::string CleanText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const size_t length = Utf8SequenceLength(bytes.substr(i));
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    const unsigned char b0 = static_cast<unsigned char>(bytes[i]);
    const bool control = (b0 < 0x20 && b0 != '\t' && b0 != '\n' && b0 != '\r') || b0 == 0x7F;
    // C1 controls, U+0080 to U+009F: C2 80 to C2 9F.
    const bool c1 = length == 2 && b0 == 0xC2 && static_cast<unsigned char>(bytes[i + 1]) < 0xA0;
    if (control || c1) {
      out += kReplacement;
    } else {
      out.append(bytes.data() + i, length);
    }
    i += length;
  }
  return out;
}

std::string EscapeClean(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The last `limit` characters of `bytes`, an ellipsis marking a cut (names
// of one model share their beginnings); escaped.
std::string EscapeTail(std::string_view bytes, size_t limit) {
  const std::string clean = CleanText(bytes);
  size_t characters = 0;
  for (size_t i = clean.size(); i > 0; --i) {
    if ((static_cast<unsigned char>(clean[i - 1]) & 0xC0) == 0x80) continue;
    if (++characters == limit && i > 1) {
      return "\xE2\x80\xA6" + EscapeClean(std::string_view(clean).substr(i - 1));
    }
  }
  return EscapeClean(clean);
}

std::string U(uint64_t value) { return std::to_string(value); }

// A coordinate with one decimal, without a trailing ".0".
std::string F(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  std::string text(buffer);
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  if (text == "-0") text = "0";
  return text;
}

std::string Fixed(double value, int decimals) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

// A tick label: short, with k, M, G for large values.
std::string Short(double value) {
  const double magnitude = std::fabs(value);
  const char *suffix = "";
  double scaled = value;
  if (magnitude >= 1e9) {
    scaled = value / 1e9;
    suffix = "G";
  } else if (magnitude >= 1e6) {
    scaled = value / 1e6;
    suffix = "M";
  } else if (magnitude >= 1e4) {
    scaled = value / 1e3;
    suffix = "k";
  }
  char buffer[48];
  if (scaled == std::floor(scaled)) {
    std::snprintf(buffer, sizeof buffer, "%.0f%s", scaled, suffix);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.3g%s", scaled, suffix);
  }
  return buffer;
}

// --- Digest for the content security policy ----------------------------------

std::string Sha256Base64(std::string_view data) {
  static const uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
      0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
      0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
      0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
      0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
      0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
      0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
      0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
      0xc67178f2};
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string message(data);
  const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  message += static_cast<char>(0x80);
  while (message.size() % 64 != 56) message += '\0';
  for (int i = 7; i >= 0; --i) message += static_cast<char>((bits >> (8 * i)) & 0xFF);
  const auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (size_t block = 0; block < message.size(); block += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      w[i] = 0;
      for (int j = 0; j < 4; ++j) {
        w[i] = (w[i] << 8) | static_cast<unsigned char>(message[block + 4 * i + j]);
      }
    }
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t t1 =
          hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
  }
  unsigned char digest[32];
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = (h[i] >> (24 - 8 * j)) & 0xFF;
  }
  static const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < 32; i += 3) {
    const uint32_t n = (digest[i] << 16) | ((i + 1 < 32 ? digest[i + 1] : 0) << 8) |
                       (i + 2 < 32 ? digest[i + 2] : 0);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < 32 ? alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < 32 ? alphabet[n & 63] : '=';
  }
  return out;
}

// --- The page's fixed parts ----------------------------------------------------

// Colours from the Okabe-Ito palette, which stays apart for the common
// colour vision deficiencies; the heat map runs blue to vermillion.
constexpr const char *kStyle = R"(
@page{size:A4;margin:14mm 12mm}
:root{--blue:#0072B2;--verm:#D55E00;--sky:#56B4E9;--orange:#E69F00;--grey:#999}
body{font:14px/1.45 system-ui,"DejaVu Sans",sans-serif;color:#111;margin:0 auto;padding:16px 24px;max-width:1180px}
h1{font-size:22px;margin:0 0 8px}h2{font-size:17px;margin:28px 0 6px;border-bottom:1px solid #ccc}
dl.facts{display:grid;grid-template-columns:max-content 1fr;gap:2px 16px;margin:8px 0}
dl.facts dt{font-weight:600}dl.facts dd{margin:0;overflow-wrap:anywhere}
.mode{display:inline-block;padding:1px 8px;border:1px solid #111;border-radius:3px;font-weight:600}
figure{margin:8px 0 16px}figcaption{font-weight:600;margin-bottom:4px}
.scroll{overflow-x:auto}
.note{color:#444;font-size:13px;margin:4px 0}
svg text{font:11px system-ui,"DejaVu Sans",sans-serif;fill:#111}
svg .lbl{font-size:12px}
.axis{stroke:#111;stroke-width:1;fill:none}.grid{stroke:#ddd;stroke-width:1}
.bar{fill:var(--blue);fill-opacity:.55;stroke:var(--blue)}
.bar.unsteady{fill:var(--verm);fill-opacity:.7;stroke:var(--verm)}
.bar.start{fill:var(--grey);fill-opacity:.45;stroke:#666}
.brk{stroke:#fff;stroke-width:3;fill:none}
.wh{stroke:#111;stroke-width:1.2;fill:none}
.dot{fill:#111}.dot.dropped{fill:#fff;stroke:#111;stroke-width:1.2}
.dots{fill:none;stroke:#111;stroke-width:3.6;stroke-linecap:round}
.hollow{fill:#fff;stroke:#111;stroke-width:1}
.curve{fill:none;stroke:var(--blue);stroke-width:1.5}
.pt{fill:var(--blue)}.pt.unsteady{fill:var(--verm)}
.h0{fill:#0072B2}.h1{fill:#56B4E9}.h2{fill:#BFE1F5}.h3{fill:#F0F0F0}.h4{fill:#F7D59B}.h5{fill:#E69F00}.h6{fill:#D55E00}.hna{fill:#ccc}
.strag{fill:none;stroke:#111;stroke-width:2.5}
.legend{display:flex;flex-wrap:wrap;gap:4px 18px;margin:4px 0;font-size:13px;align-items:center}
.legend svg{vertical-align:middle}
table{border-collapse:collapse;font-size:12.5px;margin:6px 0}caption{text-align:left}
th,td{border:1px solid #ccc;padding:2px 6px;text-align:left;vertical-align:top}
td.n,th.n{text-align:right;font-variant-numeric:tabular-nums}
th{background:#f2f2f2}
th button{font:inherit;font-weight:600;background:none;border:0;padding:0;cursor:pointer;color:inherit}
th[aria-sort=ascending] button::after{content:" \25B2"}th[aria-sort=descending] button::after{content:" \25BC"}
tr.unsteady td{background:#fbe3d3}
.arr{font:12px ui-monospace,"DejaVu Sans Mono",monospace;overflow-wrap:anywhere;word-break:break-all}
.tag{font-weight:600;color:var(--verm)}.nw{white-space:nowrap}
#tip{position:fixed;pointer-events:none;background:#111;color:#fff;padding:3px 7px;border-radius:3px;font-size:12px;max-width:480px;overflow-wrap:anywhere;z-index:9}
@media print{body{max-width:none;padding:0;font-size:10pt}.scroll{overflow:visible}
figure svg.chart{max-width:100%;height:auto}#tip{display:none}figure,.legend{break-inside:avoid}
table{font-size:7pt;width:100%}th,td{padding:1px 3px}.nw{white-space:normal}.arr{font-size:7pt}
thead{display:table-header-group}tr{break-inside:avoid}h2{break-after:avoid}}
)";

// Tooltips for the charts' marks, sorting of the tables by a column, and
// folded parts opened for print; everything on the page is there without it.
constexpr const char *kScript = R"(
(function(){
var d=document;d.documentElement.setAttribute('data-script','ready');
var tip=d.getElementById('tip'),unit=d.body.getAttribute('data-unit')||'';
function text(e){if(!e.getAttribute)return null;
if(e.hasAttribute('data-index'))return '#'+e.getAttribute('data-index')+' '+e.getAttribute('data-op-name')+': '+e.getAttribute('data-time')+' '+unit;
var t=e.querySelector(':scope>title');return t?t.textContent:null;}
d.addEventListener('mouseover',function(ev){var e=ev.target,s=null;
while(e&&e!==d.body&&!(e.tagName&&e.tagName.toLowerCase()==='svg')&&!(s=text(e)))e=e.parentNode;
if(s){tip.textContent=s;tip.hidden=false;}else{tip.hidden=true;}});
d.addEventListener('mousemove',function(ev){tip.style.left=(ev.clientX+14)+'px';tip.style.top=(ev.clientY+14)+'px';});
d.addEventListener('mouseout',function(ev){if(!ev.relatedTarget)tip.hidden=true;});
Array.prototype.forEach.call(d.querySelectorAll('table.sortable'),function(table){
var heads=table.tHead.rows[0].cells;
Array.prototype.forEach.call(heads,function(th,column){
var b=d.createElement('button');b.type='button';b.textContent=th.textContent;th.textContent='';th.appendChild(b);
b.addEventListener('click',function(){
var up=th.getAttribute('aria-sort')!=='ascending',num=th.classList.contains('n'),body=table.tBodies[0];
var rows=Array.prototype.slice.call(body.rows);
function key(r){var c=r.cells[column],v=c.hasAttribute('data-sort')?c.getAttribute('data-sort'):c.textContent;
if(!num)return v;var x=parseFloat(v);return isNaN(x)?-Infinity:x;}
rows.sort(function(a,b){var x=key(a),y=key(b),o=num?x-y:(x<y?-1:x>y?1:0);return up?o:-o;});
var f=d.createDocumentFragment();rows.forEach(function(r){f.appendChild(r);});body.appendChild(f);
Array.prototype.forEach.call(heads,function(h){h.removeAttribute('aria-sort');});
th.setAttribute('aria-sort',up?'ascending':'descending');});});});
addEventListener('beforeprint',function(){Array.prototype.forEach.call(d.querySelectorAll('details'),function(e){e.open=true;});});
})();
)";

// --- What the page shows --------------------------------------------------------

// A name on the position axis shows at most this many characters.
constexpr size_t kLabelCharacters = 36;
// Up to this many positions every mark carries its own tooltip text.
constexpr size_t kDetailPositions = 400;
// Up to this many loop values the dots are elements of their own.
constexpr size_t kDetailDots = 4000;
// At most this many loop values are drawn; above it only the unsteady
// positions show their dots.
constexpr size_t kMaxDots = 40000;
// Above this many rows the statistics table starts folded: laying out a
// table of that size holds the page's first view for seconds.
constexpr size_t kOpenTableRows = 1000;
// Above this many values an array of the bank's change folds.
constexpr size_t kFoldValues = 64;

struct Axis {
  double step = 1;
  double top = 1;
};

Axis MakeAxis(double max) {
  Axis axis;
  if (!(max > 0)) return axis;
  const double raw = max / 5;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  const double fraction = raw / power;
  axis.step = (fraction <= 1 ? 1 : fraction <= 2 ? 2 : fraction <= 5 ? 5 : 10) * power;
  axis.top = std::ceil(max / axis.step - 1e-9) * axis.step;
  if (axis.top <= 0) axis.top = axis.step;
  return axis;
}

class Page {
 public:
  explicit Page(const RunReport &report) : report_(report) {
    stats_ = report.stats.empty() ? ComputeStats(report.outcome, report.loopNumbers) : report.stats;
    positions_ = std::max(report.outcome.gradients.size(), stats_.size());
    loops_ = report.outcome.analysis.gaps.size();
    unit_ = report.timeUnit.empty() ? "stamp units" : report.timeUnit;
    pitch_ = std::clamp(880.0 / static_cast<double>(std::max<size_t>(positions_, 1)), 2.0, 64.0);
    detail_ = positions_ <= kDetailPositions;
  }

  std::string Render() {
    out_.reserve(1024 * 64 + positions_ * 900);
    const std::string style(kStyle);
    const std::string script(kScript);
    out_ += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    out_ +=
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
        "'sha256-";
    out_ += Sha256Base64(style);
    out_ += "'; script-src 'sha256-";
    out_ += Sha256Base64(script);
    out_ +=
        "'; img-src 'none'; font-src 'none'; connect-src 'none'; base-uri 'none'; form-action "
        "'none'\">\n";
    out_ += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    out_ += "<meta name=\"referrer\" content=\"no-referrer\">\n";
    out_ += "<title>vemra-tune report: " + Esc(report_.modelName) + "</title>\n";
    out_ += "<style>" + style + "</style>\n</head>\n";
    out_ += "<body data-unit=\"" + Esc(unit_) + "\">\n";
    Header();
    GradientChart();
    Timeline();
    Ranks();
    StatsTable();
    BankChange();
    out_ += "<div id=\"tip\" role=\"tooltip\" hidden></div>\n";
    out_ += "<script>" + script + "</script>\n</body>\n</html>\n";
    return std::move(out_);
  }

 private:
  static std::string Esc(std::string_view text) { return HtmlEscape(text); }

  const GradientInfo *Gradient(size_t m) const {
    return m < report_.outcome.gradients.size() ? &report_.outcome.gradients[m] : nullptr;
  }
  const GradientStats *Stats(size_t m) const { return m < stats_.size() ? &stats_[m] : nullptr; }
  std::string OpName(size_t m) const { return Gradient(m) ? Gradient(m)->opName : std::string(); }
  uint64_t Estimate(size_t m) const {
    if (Gradient(m)) return Gradient(m)->time;
    return Stats(m) ? Stats(m)->estimate : 0;
  }
  bool Unsteady(size_t m) const { return Stats(m) && Stats(m)->unsteady; }
  bool IsStart(size_t m) const { return Stats(m) ? Stats(m)->isStart : m == 0; }
  size_t PatchedEntries() const {
    size_t n = 0;
    for (const EntryReport &entry : report_.outcome.update.entries) n += entry.patched ? 1 : 0;
    return n;
  }

  void Fact(const char *name, const std::string &html) {
    out_ += "<dt>";
    out_ += name;
    out_ += "</dt><dd>" + html + "</dd>\n";
  }

  void Header() {
    out_ += "<header>\n<h1>Gradient fusion tuning of " +
            (report_.modelName.empty() ? std::string("an unnamed model")
                                       : "<q>" + Esc(report_.modelName) + "</q>") +
            "</h1>\n<dl class=\"facts\">\n";
    const size_t patched = PatchedEntries();
    std::string mode;
    switch (report_.mode) {
      case RunMode::kTuned:
        mode = U(patched) + (patched == 1 ? " entry" : " entries") + " patched";
        break;
      case RunMode::kDryRun:
        mode = "<span class=\"mode\">dry run</span> " + U(patched) +
               (patched == 1 ? " entry" : " entries") + " would be patched; the file is unchanged";
        break;
      case RunMode::kEstimateOnly:
        mode = "<span class=\"mode\">estimate only</span> the tune bank was not touched";
        break;
    }
    Fact("Model", report_.modelName.empty() ? "&ndash;" : Esc(report_.modelName));
    Fact("SoC version", report_.socVersion.empty() ? "&ndash;" : Esc(report_.socVersion));
    Fact("Fusion library file", report_.outcome.fusionPath.empty()
                                    ? "&ndash;"
                                    : "<code>" + Esc(report_.outcome.fusionPath) + "</code>");
    std::string loops = U(loops_);
    if (!report_.loopNumbers.empty()) {
      loops += " (loop " + U(report_.loopNumbers.front());
      if (report_.loopNumbers.size() > 1) loops += " to " + U(report_.loopNumbers.back());
      loops += ")";
    }
    Fact("Loops", loops);
    Fact("Gradients", U(positions_));
    Fact("Patched entries", mode);
    if (!report_.ranks.empty()) {
      std::string ranks = U(report_.ranks.size()) + " profiles";
      if (report_.tunedRank < report_.ranks.size()) {
        ranks += "; the bank was tuned from <code>" + Esc(report_.ranks[report_.tunedRank].file) +
                 "</code>";
      }
      Fact("Ranks", ranks);
    }
    Fact("Time unit", Esc(unit_));
    if (report_.skippedEvents > 0) Fact("Skipped trace events", U(report_.skippedEvents));
    std::string asked = report_.retune ? "retune measured entries" : "";
    for (size_t i = 0; i < report_.entryNames.size(); ++i) {
      if (i == 0) asked += asked.empty() ? "entries " : "; entries ";
      asked += (i ? ", <code>" : "<code>") + Esc(report_.entryNames[i]) + "</code>";
    }
    if (!asked.empty()) Fact("Asked", asked);
    for (const std::string &note : report_.notes) Fact("Note", Esc(note));
    Fact("Tool", "vemra-tune " + Esc(report_.toolVersion));
    out_ += "</dl>\n</header>\n";
  }

  // The opening of a chart: figure, caption, scroll box, svg with its title
  // and description.
  void OpenChart(const std::string &id, const std::string &title, const std::string &desc,
                 double width, double height) {
    out_ += "<figure id=\"" + id + "\" aria-labelledby=\"" + id + "-cap\">\n<figcaption id=\"" +
            id + "-cap\">" + title + "</figcaption>\n<div class=\"scroll\">\n";
    out_ += "<svg class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" width=\"" +
            F(width) + "\" height=\"" + F(height) + "\" viewBox=\"0 0 " + F(width) + " " +
            F(height) + "\" aria-labelledby=\"" + id + "-t " + id + "-d\">\n";
    out_ += "<title id=\"" + id + "-t\">" + title + "</title>\n<desc id=\"" + id + "-d\">" + desc +
            "</desc>\n";
  }
  void CloseChart() { out_ += "</svg>\n</div>\n"; }

  // A vertical axis with grid lines from `bottom` (value 0) to `top_y`.
  void YAxis(const Axis &axis, double left, double right, double top_y, double bottom,
             const std::string &label, const std::string &unit_scale_suffix = "") {
    const double height = bottom - top_y;
    for (double v = 0; v <= axis.top + axis.step * 1e-6; v += axis.step) {
      const double y = bottom - v / axis.top * height;
      out_ += "<line class=\"grid\" x1=\"" + F(left) + "\" x2=\"" + F(right) + "\" y1=\"" + F(y) +
              "\" y2=\"" + F(y) + "\"/><text x=\"" + F(left - 6) + "\" y=\"" + F(y + 4) +
              "\" text-anchor=\"end\">" + Short(v) + unit_scale_suffix + "</text>\n";
    }
    out_ += "<path class=\"axis\" d=\"M" + F(left) + " " + F(top_y) + "V" + F(bottom) + "H" +
            F(right) + "\"/>\n";
    out_ += "<text class=\"lbl\" transform=\"translate(14 " + F((top_y + bottom) / 2) +
            ") rotate(-90)\" text-anchor=\"middle\">" + label + "</text>\n";
  }

  void GradientChart() {
    out_ += "<section>\n<h2>Per-gradient estimates</h2>\n";
    if (positions_ == 0) {
      out_ += "<p class=\"note\">The analysis found no gradient.</p>\n</section>\n";
      return;
    }
    const AnalysisDetail &analysis = report_.outcome.analysis;
    const bool named = positions_ <= 40;
    // Names stand at 60 degrees: a name of kLabelCharacters reaches about
    // half its length to the left and 0.87 of it down.
    const double label_length = kLabelCharacters * 6.3;
    const double left = named ? std::max(72.0, label_length / 2 + 8 - pitch_ / 2) : 72.0;
    const double top = 30, plot_h = 260;
    const double plot_w = pitch_ * static_cast<double>(positions_);
    const double bottom = top + plot_h;
    const double width = left + plot_w + 16;
    const double height = bottom + (named ? label_length * 0.87 + 40 : 48);

    // The scale follows the gaps; the start stamp of position 0 is far
    // larger and its bar is cut at the top.
    double max = 0;
    bool any_gap = false;
    for (size_t m = 0; m < positions_; ++m) {
      if (IsStart(m)) continue;
      any_gap = true;
      max = std::max(max, static_cast<double>(Estimate(m)));
      if (Stats(m)) max = std::max(max, static_cast<double>(Stats(m)->max));
    }
    if (!any_gap) {
      for (size_t m = 0; m < positions_; ++m) {
        max = std::max(max, static_cast<double>(Estimate(m)));
        if (Stats(m)) max = std::max(max, static_cast<double>(Stats(m)->max));
      }
    }
    const Axis axis = MakeAxis(max);
    const auto y_of = [&](double v) { return bottom - std::min(v, axis.top) / axis.top * plot_h; };

    // Which positions show their loop values.
    std::vector<bool> show_dots(positions_, false);
    const size_t all_dots = positions_ * loops_;
    std::string dots_note;
    if (all_dots <= kMaxDots) {
      std::fill(show_dots.begin(), show_dots.end(), true);
    } else {
      size_t budget = kMaxDots, shown = 0;
      for (size_t m = 0; m < positions_ && budget >= loops_; ++m) {
        if (!Unsteady(m)) continue;
        show_dots[m] = true;
        budget -= loops_;
        ++shown;
      }
      dots_note = "The loop values are drawn for " + U(shown) + " unsteady " +
                  (shown == 1 ? "position" : "positions") + " only: " + U(positions_) +
                  " positions of " + U(loops_) +
                  " loops are too many to draw; the whiskers show every position's range and "
                  "the table below lists every value. ";
    }

    std::vector<size_t> unsteady;
    for (size_t m = 0; m < positions_; ++m) {
      if (Unsteady(m)) unsteady.push_back(m);
    }
    std::string desc = "Bar chart of " + U(positions_) +
                       " gradient positions in backward order: each bar is the estimated "
                       "backward-pass time in " +
                       Esc(unit_) +
                       ", its whisker the range over the loops, its dots the loop values "
                       "(hollow: the three largest, left out of the estimate). ";
    desc += U(unsteady.size()) + (unsteady.size() == 1 ? " position is" : " positions are") +
            " unsteady";
    for (size_t i = 0; i < unsteady.size() && i < 20; ++i) {
      desc += (i == 0 ? ": " : ", ") + Esc(OpName(unsteady[i]));
    }
    if (unsteady.size() > 20) desc += " and " + U(unsteady.size() - 20) + " more";
    desc += ". " + dots_note + "The statistics table lists every value.";

    out_ +=
        "<div class=\"legend\" aria-hidden=\"true\">" + Swatch("bar") + " estimate " +
        Swatch("bar unsteady") + " estimate of an unsteady gradient " + Swatch("bar start") +
        " start stamp of the first gradient (cut) " +
        "<svg width=\"14\" height=\"14\"><path class=\"wh\" d=\"M4 2H10M7 2V12M4 12H10\"/></svg>"
        " min to max " +
        "<svg width=\"12\" height=\"12\"><circle class=\"dot\" cx=\"6\" cy=\"6\" r=\"3\"/></svg>"
        " loop value " +
        "<svg width=\"12\" height=\"12\"><circle class=\"dot dropped\" cx=\"6\" cy=\"6\" "
        "r=\"3\"/></svg> dropped loop value</div>\n";
    if (!unsteady.empty()) {
      out_ += "<p class=\"legend\"><span class=\"tag\">Unsteady</span> ";
      for (size_t i = 0; i < unsteady.size() && i < 20; ++i) {
        out_ += (i == 0 ? "" : ", ") + std::string("<code>") + Esc(OpName(unsteady[i])) +
                "</code> (#" + U(unsteady[i]) + ")";
      }
      if (unsteady.size() > 20) out_ += " and " + U(unsteady.size() - 20) + " more";
      out_ += "</p>\n";
    }
    if (!dots_note.empty()) out_ += "<p class=\"note\">" + dots_note + "</p>\n";

    OpenChart("estimates", "Estimated backward-pass time per gradient", desc, width, height);
    YAxis(axis, left, left + plot_w, top, bottom, "estimated time (" + Esc(unit_) + ")");

    // Bars.
    out_ += "<g>\n";
    const double bar_w = std::max(1.0, pitch_ * 0.7);
    for (size_t m = 0; m < positions_; ++m) {
      const double x = left + pitch_ * static_cast<double>(m) + (pitch_ - bar_w) / 2;
      const uint64_t estimate = Estimate(m);
      const bool cut = static_cast<double>(estimate) > axis.top;
      const double y = y_of(static_cast<double>(estimate));
      std::string cls = "bar";
      if (IsStart(m)) cls += " start";
      if (Unsteady(m)) cls += " unsteady";
      const GradientInfo *g = Gradient(m);
      out_ += "<rect class=\"" + cls + "\" data-index=\"" + U(g ? g->index : m) +
              "\" data-op-name=\"" + Esc(OpName(m)) + "\" data-time=\"" + U(estimate) + "\" x=\"" +
              F(x) + "\" y=\"" + F(y) + "\" width=\"" + F(bar_w) + "\" height=\"" + F(bottom - y) +
              "\"";
      if (detail_) {
        out_ += "><title>#" + U(g ? g->index : m) + " " + Esc(OpName(m)) + ": " +
                (IsStart(m) ? "start stamp " : "estimate ") + U(estimate) + " " + Esc(unit_) +
                (Unsteady(m) ? " (unsteady)" : "") + "</title></rect>\n";
      } else {
        out_ += "/>\n";
      }
      if (cut) {
        out_ += "<path class=\"brk\" d=\"M" + F(x - 1) + " " + F(top + 10) + "l" + F(bar_w + 2) +
                " -6m0 12l" + F(-(bar_w + 2)) + " -6\"/>\n";
        if (named) {
          out_ += "<text x=\"" + F(x + bar_w / 2) + "\" y=\"" + F(top - 6) +
                  "\" text-anchor=\"middle\">" + Short(static_cast<double>(estimate)) + "</text>\n";
        }
      }
    }
    out_ += "</g>\n";

    // Whiskers, one path.
    std::string whiskers;
    const double cap = pitch_ >= 8 ? std::min(bar_w / 2, 6.0) : 0;
    for (size_t m = 0; m < positions_; ++m) {
      const GradientStats *s = Stats(m);
      if (!s || s->loops == 0 || static_cast<double>(s->max) > axis.top) continue;
      const double cx = left + pitch_ * (static_cast<double>(m) + 0.5);
      const double y1 = y_of(static_cast<double>(s->min));
      const double y2 = y_of(static_cast<double>(s->max));
      whiskers += "M" + F(cx) + " " + F(y1) + "V" + F(y2);
      if (cap > 0) {
        whiskers += "M" + F(cx - cap) + " " + F(y1) + "h" + F(2 * cap) + "M" + F(cx - cap) + " " +
                    F(y2) + "h" + F(2 * cap);
      }
    }
    if (!whiskers.empty()) out_ += "<path class=\"wh\" d=\"" + whiskers + "\"/>\n";

    // Dots: elements with tooltips while few, else two paths.
    const bool dot_elements = all_dots <= kDetailDots;
    std::string filled, hollow;
    out_ += "<g>\n";
    for (size_t m = 0; m < positions_; ++m) {
      if (!show_dots[m]) continue;
      const GradientStats *s = Stats(m);
      std::vector<uint64_t> dropped_loops;
      if (s) {
        for (const DroppedValue &d : s->dropped) dropped_loops.push_back(d.loop);
      }
      const double cx = left + pitch_ * (static_cast<double>(m) + 0.5);
      const double spread = pitch_ >= 8 ? pitch_ * 0.5 : 0;
      for (size_t l = 0; l < loops_; ++l) {
        if (m >= analysis.gaps[l].size()) continue;
        const uint64_t value = analysis.gaps[l][m];
        if (static_cast<double>(value) > axis.top) continue;
        const uint64_t loop = l < report_.loopNumbers.size() ? report_.loopNumbers[l] : l;
        auto found = std::find(dropped_loops.begin(), dropped_loops.end(), loop);
        const bool dropped = found != dropped_loops.end();
        if (dropped) dropped_loops.erase(found);
        const double x = loops_ > 1
                             ? cx - spread / 2 +
                                   spread * static_cast<double>(l) / static_cast<double>(loops_ - 1)
                             : cx;
        const double y = y_of(static_cast<double>(value));
        if (dot_elements) {
          out_ += "<circle class=\"dot" + std::string(dropped ? " dropped" : "") + "\" cx=\"" +
                  F(x) + "\" cy=\"" + F(y) + "\" r=\"2.6\"><title>" + Esc(OpName(m)) + ", loop " +
                  U(loop) + ": " + U(value) + " " + Esc(unit_) + (dropped ? " (dropped)" : "") +
                  "</title></circle>\n";
        } else if (dropped) {
          hollow += "M" + F(x - 2) + " " + F(y) + "a2 2 0 1 0 4 0a2 2 0 1 0 -4 0";
        } else {
          filled += "M" + F(x) + " " + F(y) + "h0";
        }
      }
    }
    if (!filled.empty()) out_ += "<path class=\"dots\" d=\"" + filled + "\"/>\n";
    if (!hollow.empty()) out_ += "<path class=\"hollow\" d=\"" + hollow + "\"/>\n";
    out_ += "</g>\n";

    // The position axis: names while they fit, else every k-th index.
    if (named) {
      for (size_t m = 0; m < positions_; ++m) {
        const double cx = left + pitch_ * (static_cast<double>(m) + 0.5);
        out_ += "<text transform=\"translate(" + F(cx + 4) + " " + F(bottom + 8) +
                ") rotate(-60)\" text-anchor=\"end\">" + EscapeTail(OpName(m), kLabelCharacters) +
                "</text>\n";
      }
    } else {
      const Axis ticks = MakeAxis(static_cast<double>(positions_));
      for (double v = 0; v < static_cast<double>(positions_); v += ticks.step) {
        const double cx = left + pitch_ * (v + 0.5);
        out_ += "<text x=\"" + F(cx) + "\" y=\"" + F(bottom + 16) + "\" text-anchor=\"middle\">" +
                Short(v) + "</text>\n";
      }
    }
    out_ += "<text class=\"lbl\" x=\"" + F(left + plot_w / 2) + "\" y=\"" + F(height - 6) +
            "\" text-anchor=\"middle\">gradient position in backward order</text>\n";
    CloseChart();
    out_ += "</figure>\n</section>\n";
  }

  static std::string Swatch(const std::string &cls) {
    return "<svg width=\"14\" height=\"14\"><rect class=\"" + cls +
           "\" x=\"1\" y=\"1\" width=\"12\" height=\"12\"/></svg>";
  }

  void Timeline() {
    out_ += "<section>\n<h2>Backward timeline</h2>\n";
    if (report_.outcome.gradients.empty()) {
      out_ +=
          "<p class=\"note\">No gradient sizes: the timeline needs the work directory's "
          "gradient summary.</p>\n</section>\n";
      return;
    }
    const std::vector<GradientInfo> &gradients = report_.outcome.gradients;
    const size_t n = gradients.size();
    std::vector<double> bytes(n), time(n);
    double total_bytes = 0, total_time = 0;
    for (size_t m = 0; m < n; ++m) {
      total_bytes += static_cast<double>(gradients[m].gradientSize);
      if (!IsStart(m)) total_time += static_cast<double>(gradients[m].time);
      bytes[m] = total_bytes;
      time[m] = total_time;
    }
    // Bytes in the binary unit that keeps the axis's numbers short.
    const char *byte_unit = "bytes";
    double scale = 1;
    if (total_bytes >= 1024.0 * 1024 * 1024 * 4) {
      byte_unit = "GiB";
      scale = 1024.0 * 1024 * 1024;
    } else if (total_bytes >= 1024.0 * 1024 * 4) {
      byte_unit = "MiB";
      scale = 1024.0 * 1024;
    } else if (total_bytes >= 1024.0 * 4) {
      byte_unit = "KiB";
      scale = 1024.0;
    }
    const double left = 72, top = 20, plot_w = 640, plot_h = 300;
    const double bottom = top + plot_h, width = left + plot_w + 24, height = bottom + 48;
    const Axis x_axis = MakeAxis(total_bytes / scale);
    const Axis y_axis = MakeAxis(total_time);
    const auto x_of = [&](double b) { return left + b / scale / x_axis.top * plot_w; };
    const auto y_of = [&](double t) { return bottom - t / y_axis.top * plot_h; };

    const std::string desc =
        "Line chart: for each of " + U(n) +
        " gradients in backward order, the estimated time from the first gradient's start "
        "to the end of this gradient's gap (" +
        Esc(unit_) + ") against the gradient bytes produced up to it. In total " +
        U(static_cast<uint64_t>(total_time)) + " " + Esc(unit_) + " and " +
        U(static_cast<uint64_t>(total_bytes)) +
        " bytes. A fusion policy splits the gradients into groups along this curve.";
    OpenChart("timeline", "Cumulative estimated time against cumulative gradient bytes", desc,
              width, height);
    YAxis(y_axis, left, left + plot_w, top, bottom,
          "cumulative estimated time (" + Esc(unit_) + ")");
    for (double v = 0; v <= x_axis.top + x_axis.step * 1e-6; v += x_axis.step) {
      const double x = left + v / x_axis.top * plot_w;
      out_ += "<line class=\"grid\" x1=\"" + F(x) + "\" x2=\"" + F(x) + "\" y1=\"" + F(top) +
              "\" y2=\"" + F(bottom) + "\"/><text x=\"" + F(x) + "\" y=\"" + F(bottom + 16) +
              "\" text-anchor=\"middle\">" + Short(v) + "</text>\n";
    }
    out_ += "<text class=\"lbl\" x=\"" + F(left + plot_w / 2) + "\" y=\"" + F(height - 6) +
            "\" text-anchor=\"middle\">cumulative gradient size (" + std::string(byte_unit) +
            ")</text>\n";
    std::string points = F(x_of(0)) + "," + F(y_of(0));
    for (size_t m = 0; m < n; ++m) points += " " + F(x_of(bytes[m])) + "," + F(y_of(time[m]));
    out_ += "<polyline class=\"curve\" points=\"" + points + "\"/>\n<g>\n";
    const std::string r = n <= kDetailPositions ? "3.5" : "1.6";
    for (size_t m = 0; m < n; ++m) {
      out_ += "<circle class=\"pt" + std::string(Unsteady(m) ? " unsteady" : "") + "\" cx=\"" +
              F(x_of(bytes[m])) + "\" cy=\"" + F(y_of(time[m])) + "\" r=\"" + r + "\"><title>#" +
              U(gradients[m].index) + " " + Esc(gradients[m].opName) + ": " +
              U(static_cast<uint64_t>(time[m])) + " " + Esc(unit_) + ", " +
              U(static_cast<uint64_t>(bytes[m])) + " bytes</title></circle>\n";
    }
    out_ += "</g>\n";
    CloseChart();
    out_ += "</figure>\n</section>\n";
  }

  void Ranks() {
    if (report_.ranks.empty()) return;
    const std::vector<RankReport> &ranks = report_.ranks;
    out_ += "<section>\n<h2>Ranks</h2>\n";
    static const double kBounds[] = {0.8, 0.9, 0.97, 1.03, 1.1, 1.25};
    static const char *kLabels[] = {"below 0.80",   "0.80 to 0.90", "0.90 to 0.97",  "0.97 to 1.03",
                                    "1.03 to 1.10", "1.10 to 1.25", "1.25 and above"};
    const auto bucket = [](double ratio) {
      int b = 0;
      while (b < 6 && ratio >= kBounds[b]) ++b;
      return b;
    };
    // The median rank's value: of an even count the lower middle, as the
    // straggler check takes it.
    const auto median_of = [](std::vector<double> values) {
      std::sort(values.begin(), values.end());
      return values[(values.size() - 1) / 2];
    };

    // Per position, the median of the ranks' estimates.
    std::vector<double> median(positions_, 0);
    std::vector<bool> has_median(positions_, false);
    for (size_t m = 0; m < positions_; ++m) {
      std::vector<double> values;
      for (const RankReport &rank : ranks) {
        if (m < rank.estimates.size()) values.push_back(static_cast<double>(rank.estimates[m]));
      }
      if (values.empty() || IsStart(m)) continue;
      median[m] = median_of(values);
      has_median[m] = median[m] > 0;
    }

    const double left = 210, top = 10, cell_h = 24;
    const double plot_w = pitch_ * static_cast<double>(positions_);
    const double bottom = top + cell_h * static_cast<double>(ranks.size());
    const double width = left + plot_w + 16, height = bottom + 40;
    size_t stragglers = 0;
    for (const RankReport &rank : ranks) stragglers += rank.straggler ? 1 : 0;
    const std::string desc =
        "Heat map of " + U(positions_) + " gradient positions by " + U(ranks.size()) +
        " ranks: each cell is the rank's estimate divided by the median over the ranks at that "
        "position, blue below and orange above the median. " +
        U(stragglers) + (stragglers == 1 ? " rank is" : " ranks are") +
        " marked as stragglers (outlined). The ranks table lists every rank's total.";

    out_ += "<div class=\"legend\" aria-hidden=\"true\">rank estimate / median: ";
    for (int b = 0; b < 7; ++b) {
      out_ += Swatch("h" + std::to_string(b)) + " " + kLabels[b] + " ";
    }
    out_ += Swatch("hna") +
            " not compared <svg width=\"14\" height=\"14\"><rect class=\"strag\" x=\"2\" "
            "y=\"2\" width=\"10\" height=\"10\"/></svg> straggler</div>\n";
    OpenChart("ranks", "Rank estimates relative to the median rank", desc, width, height);
    for (size_t r = 0; r < ranks.size(); ++r) {
      const RankReport &rank = ranks[r];
      const double y = top + cell_h * static_cast<double>(r);
      out_ += "<text x=\"" + F(left - 8) + "\" y=\"" + F(y + cell_h / 2 + 4) +
              "\" text-anchor=\"end\"><title>" + Esc(rank.file) + "</title>" +
              (rank.straggler ? "&#9650; " : "") + EscapeTail(rank.file, 26) + "</text>\n";
      std::string paths[8];
      for (size_t m = 0; m < positions_; ++m) {
        const double x = left + pitch_ * static_cast<double>(m);
        int b = 7;  // not compared
        double ratio = 0;
        if (has_median[m] && m < rank.estimates.size()) {
          ratio = static_cast<double>(rank.estimates[m]) / median[m];
          b = bucket(ratio);
        }
        const std::string cls = b == 7 ? "hna" : "h" + std::to_string(b);
        if (detail_) {
          out_ += "<rect class=\"" + cls + "\" x=\"" + F(x) + "\" y=\"" + F(y) + "\" width=\"" +
                  F(pitch_) + "\" height=\"" + F(cell_h) + "\"><title>" + Esc(rank.file) + ", #" +
                  U(m) + " " + Esc(OpName(m)) + ": " +
                  (m < rank.estimates.size() ? U(rank.estimates[m]) : std::string("none")) + " " +
                  Esc(unit_) + (b == 7 ? "" : ", " + Fixed(ratio, 2) + " of the median") +
                  "</title></rect>\n";
        } else {
          paths[b] +=
              "M" + F(x) + " " + F(y) + "h" + F(pitch_) + "v" + F(cell_h) + "h" + F(-pitch_) + "z";
        }
      }
      for (int b = 0; b < 8; ++b) {
        if (paths[b].empty()) continue;
        out_ += "<path class=\"" + std::string(b == 7 ? "hna" : "h" + std::to_string(b)) +
                "\" d=\"" + paths[b] + "\"/>\n";
      }
      if (rank.straggler) {
        out_ += "<rect class=\"strag\" x=\"" + F(left) + "\" y=\"" + F(y + 1.25) + "\" width=\"" +
                F(plot_w) + "\" height=\"" + F(cell_h - 2.5) + "\"/>\n";
      }
    }
    out_ += "<text class=\"lbl\" x=\"" + F(left + plot_w / 2) + "\" y=\"" + F(height - 8) +
            "\" text-anchor=\"middle\">gradient position in backward order</text>\n";
    CloseChart();
    out_ += "</figure>\n";

    double median_total = static_cast<double>(report_.medianTotal);
    if (median_total == 0) {
      std::vector<double> totals;
      for (const RankReport &rank : ranks) totals.push_back(static_cast<double>(rank.total));
      median_total = median_of(totals);
    }
    out_ +=
        "<table class=\"sortable\">\n<caption class=\"note\">Every rank's total of its gap "
        "estimates; a straggler's total lies more than " +
        Fixed(report_.stragglerThresholdPercent, 1) +
        "% above the median rank's.</caption>\n<thead><tr><th class=\"n\">rank</th>"
        "<th>profile</th><th class=\"n\">total (" +
        Esc(unit_) +
        ")</th><th class=\"n\">of the median</th><th>straggler</th><th>tuned the "
        "bank</th></tr></thead>\n<tbody>\n";
    for (size_t r = 0; r < ranks.size(); ++r) {
      const RankReport &rank = ranks[r];
      out_ += "<tr" + std::string(rank.straggler ? " class=\"unsteady\"" : "") +
              "><td class=\"n\">" + U(r) + "</td><td><code>" + Esc(rank.file) +
              "</code></td><td class=\"n\">" + U(rank.total) + "</td><td class=\"n\">" +
              (median_total > 0 ? Fixed(static_cast<double>(rank.total) / median_total, 3)
                                : std::string("&ndash;")) +
              "</td><td>" + (rank.straggler ? "<span class=\"tag\">straggler</span>" : "") +
              "</td><td>" + (r == report_.tunedRank ? "yes" : "") + "</td></tr>\n";
    }
    out_ += "</tbody>\n</table>\n</section>\n";
  }

  void StatsTable() {
    out_ += "<section>\n<h2>Statistics</h2>\n";
    out_ += "<p class=\"note\">Per gradient position over " + U(loops_) + " loops, in " +
            Esc(unit_) +
            ". Position 0 holds the first gradient's start stamp, not a gap. The estimate is "
            "the mean of the loop values without the three largest (dropped).</p>\n";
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
      out_ += "<td class=\"n\">" + U(g ? g->index : m) + "</td><td>" + Esc(OpName(m)) +
              "</td><td>" + (g ? Esc(g->groupName) : std::string()) + "</td><td>" +
              (g ? Esc(g->dataType) : std::string()) + "</td><td class=\"n\">" +
              (g ? U(g->gradientSize) : std::string()) + "</td><td class=\"n\">" + U(Estimate(m)) +
              "</td>";
      if (s) {
        out_ += "<td class=\"n\">" + U(s->min) + "</td><td class=\"n\">" + U(s->median) +
                "</td><td class=\"n\">" + U(s->max) + "</td>";
        out_ += start ? std::string("<td class=\"n\">&ndash;</td><td class=\"n\">&ndash;</td>")
                      : "<td class=\"n\">" + Fixed(s->sd, 2) + "</td><td class=\"n\">" +
                            (s->cv ? Fixed(*s->cv, 3) : std::string("&ndash;")) + "</td>";
        out_ += std::string("<td>") +
                (start         ? "start"
                 : s->unsteady ? "<span class=\"tag\">yes</span>"
                               : "no") +
                "</td><td>";
        for (size_t i = 0; i < s->dropped.size(); ++i) {
          out_ += (i ? ", <span class=\"nw\">" : "<span class=\"nw\">") + U(s->dropped[i].loop) +
                  ": " + U(s->dropped[i].value) + "</span>";
        }
        out_ += "</td>";
      } else {
        out_ += "<td></td><td></td><td></td><td></td><td></td><td></td><td></td>";
      }
      out_ += "</tr>\n";
    }
    out_ += "</tbody>\n</table>\n";
    if (fold) out_ += "</details>\n";
    out_ += "</section>\n";
  }

  static std::string Array(const std::vector<uint64_t> &values) {
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) text += ",";
      text += U(values[i]);
    }
    return text + "]";
  }

  static std::string ArrayCell(const std::string &json, size_t count) {
    if (count <= kFoldValues) return "<code class=\"arr\">" + Esc(json) + "</code>";
    return "<details><summary>" + U(count) + " values</summary><code class=\"arr\">" + Esc(json) +
           "</code></details>";
  }

  static size_t CountValues(const std::string &json) {
    if (json.empty() || json == "[]") return 0;
    return static_cast<size_t>(std::count(json.begin(), json.end(), ',')) + 1;
  }

  void BankChange() {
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
      const auto row = [&](const char *name, const std::string &before, bool placeholder,
                           const std::string &after, size_t after_count, bool first) {
        out_ += "<tr>";
        if (first) {
          out_ += "<td class=\"n\" rowspan=\"2\">" + U(entry.position) + "</td><td rowspan=\"2\">" +
                  Esc(entry.modelName) + "</td>";
        }
        out_ +=
            std::string("<td><code>") + name + "</code></td><td>" +
            (before.empty() ? std::string("(absent)") : ArrayCell(before, CountValues(before))) +
            (placeholder ? " placeholder" : "") + "</td><td>" + ArrayCell(after, after_count) +
            "</td></tr>\n";
      };
      row("gradientTime", entry.timeBefore, entry.timeWasPlaceholder, time_after, times.size(),
          true);
      row("gradientSize", entry.sizeBefore, entry.sizeWasPlaceholder, size_after, sizes.size(),
          false);
    }
    out_ += "</tbody>\n</table>\n</section>\n";
  }

  const RunReport &report_;
  std::vector<GradientStats> stats_;
  size_t positions_ = 0;
  size_t loops_ = 0;
  std::string unit_;
  double pitch_ = 1;
  bool detail_ = true;
  std::string out_;
};

std::string ErrnoText(int error_number) { return std::strerror(error_number); }

// The directory part of `path` ("." when it has none) and the base name.
void SplitPath(const std::string &path, std::string *directory, std::string *base) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *directory = ".";
    *base = path;
  } else {
    *directory = slash == 0 ? "/" : path.substr(0, slash);
    *base = path.substr(slash + 1);
  }
}

bool WriteAll(int fd, const std::string &text, int *error_number) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error_number = errno;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string HtmlEscape(std::string_view bytes) { return EscapeClean(CleanText(bytes)); }

std::string RenderHtmlReport(const RunReport &report) { return Page(report).Render(); }

bool WriteHtmlReport(const RunReport &report, const std::string &path, std::string *error) {
  const auto fail = [&](int error_number) {
    if (error) *error = "cannot write the report page " + path + ": " + ErrnoText(error_number);
    return false;
  };
  if (path.empty()) {
    if (error) *error = "no file name for the report page";
    return false;
  }
  // A link stays a link: the page replaces the file it points to.
  std::string target = path;
  struct stat status;
  if (::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
    char *resolved = ::realpath(path.c_str(), nullptr);
    if (resolved) {
      target = resolved;
      std::free(resolved);
    }
  }
  const bool exists = ::stat(target.c_str(), &status) == 0;
  if (exists && S_ISDIR(status.st_mode)) return fail(EISDIR);
  const std::string page = RenderHtmlReport(report);
  // A pipe or a device (/dev/stdout, /dev/null) takes the page as it is
  // written; it is never replaced by a regular file.
  if (exists && !S_ISREG(status.st_mode)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    int error_number = 0;
    bool ok = WriteAll(fd, page, &error_number);
    if (::close(fd) != 0 && ok) {
      ok = false;
      error_number = errno;
    }
    return ok || fail(error_number);
  }
  std::string directory, base;
  SplitPath(target, &directory, &base);
  if (base.empty()) return fail(EISDIR);

  std::string temporary = directory + "/." + base + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return fail(errno);
  // mkstemp creates the file for its owner alone; a page is for every reader
  // the umask lets through.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  int error_number = 0;
  bool ok = ::fchmod(fd, 0666 & ~mask) == 0 || (error_number = errno, false);
  ok = ok && WriteAll(fd, page, &error_number);
  ok = ok && (::fsync(fd) == 0 || (error_number = errno, false));
  if (::close(fd) != 0 && ok) {
    ok = false;
    error_number = errno;
  }
  ok = ok && (::rename(temporary.c_str(), target.c_str()) == 0 || (error_number = errno, false));
  if (!ok) {
    ::unlink(temporary.c_str());
    return fail(error_number);
  }
  // The rename is durable once the directory is synced.
  const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return true;
}

}  // namespace tools
}  // namespace vemra
