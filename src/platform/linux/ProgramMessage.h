#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Shared by the Linux files that run control programs; not part of the
// platform interface.
namespace corvane::platform::detail {

// What a control program (systemctl, loginctl) wrote to standard error, as
// one line of at most limit bytes for a message the user sees: line breaks
// and other control characters become spaces, runs of blanks one space, and
// no blank at either end.
std::string programMessage(std::string_view text, std::size_t limit = 600);

}  // namespace corvane::platform::detail
