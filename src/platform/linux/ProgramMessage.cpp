/*
 * Makes a control program's error text fit for display in one pass, with no separate trimming step
 * before the loop ends.
 */
#include "platform/linux/ProgramMessage.h"

namespace corvane::platform::detail {

std::string programMessage(std::string_view text, std::size_t limit) {
  std::string out;
  for (unsigned char c : text) {
    bool blank = c < 0x20 || c == 0x7f || c == ' ';
    if (blank) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += static_cast<char>(c);
    }
    // Checked after each byte, so for any limit of one or more the line never exceeds limit bytes;
    // a space left at the cut is trimmed below.
    if (out.size() >= limit) break;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace corvane::platform::detail
