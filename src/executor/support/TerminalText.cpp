#include "executor/support/TerminalText.h"

namespace corvane {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view ellipsis = "\xE2\x80\xA6";     // U+2026

// The code point of the UTF-8 sequence at the start of text and its length;
// a point of -1 for a byte that does not start a valid, shortest-form
// sequence (the length is then 1, so decoding resumes at the next byte).
struct Decoded {
  long point;
  size_t length;
};

Decoded decode(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                  : lead >= 0xE0 && lead <= 0xEF ? 3
                  : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                 : 0;
  if (length == 0 || text.size() < length) return {-1, 1};
  long point = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {-1, 1};
    point = (point << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms, surrogates and points past U+10FFFF are not UTF-8.
  bool overlong = (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
  if (overlong || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) return {-1, 1};
  return {point, length};
}

bool unsafe(long point) {
  return point < 0x20 || (point >= 0x7F && point <= 0x9F) || point == 0x200E || point == 0x200F ||
         (point >= 0x2028 && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
}

}  // namespace

std::string terminalText(std::string_view text, size_t limit) {
  std::string out;
  size_t kept = 0;
  while (!text.empty()) {
    if (kept == limit) {
      out += ellipsis;
      break;
    }
    Decoded next = decode(text);
    if (next.point < 0 || unsafe(next.point))
      out += replacement;
    else
      out += text.substr(0, next.length);
    text.remove_prefix(next.length);
    ++kept;
  }
  return out;
}

}  // namespace corvane
