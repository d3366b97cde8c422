#include "tools/report/html_text.h"

#include <cmath>
#include <cstdio>

#include "tools/report/html.h"

namespace vemra {
namespace tools {
namespace html {
namespace {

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

}  // namespace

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

// A coordinate with one decimal, without a trailing ".0".
std::string F(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  std::string text(buffer);
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  if (text == "-0") text = "0";
  return text;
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

}  // namespace html

std::string HtmlEscape(std::string_view bytes) { return html::EscapeClean(html::CleanText(bytes)); }

}  // namespace tools
}  // namespace vemra
