#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// text made safe to print on a person's terminal, for text that comes from
// files or other programs: whatever a terminal or a screen reader could take
// for something other than plain characters becomes U+FFFD. That is every
// control character (C0, DEL and C1, line breaks and escape sequences
// included), the marks that reorder text on screen (bidirectional embeddings,
// overrides and isolates), the line and paragraph separators, and any byte
// that is not part of valid UTF-8. At most limit characters are kept; longer
// text is cut there and ends in "…". Only the kept part is examined, so an
// oversized value costs no more than a short one.
std::string terminalText(std::string_view text, size_t limit);

}  // namespace corvane
