#include "executor/support/TerminalText.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

const std::string bad = "\xEF\xBF\xBD";

TEST(TerminalTextTest, KeepsPrintableTextAndReplacesWhatATerminalWouldActOn) {
  struct Case {
    const char* why;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"plain", "me@example.com", "me@example.com"},
      {"Chinese and an emoji", "你好 \xF0\x9F\x98\x80", "你好 \xF0\x9F\x98\x80"},
      {"an escape sequence", "\x1b]0;owned\x07\x1b[2J", bad + "]0;owned" + bad + bad + "[2J"},
      {"line breaks and tabs", "a\nb\rc\td", "a" + bad + "b" + bad + "c" + bad + "d"},
      {"DEL and a C1 control (CSI)",
       "a\x7f"
       "b\xC2\x9B"
       "c",
       "a" + bad + "b" + bad + "c"},
      {"a right-to-left override and an isolate",
       "a\xE2\x80\xAE"
       "b\xE2\x81\xA6"
       "c",
       "a" + bad + "b" + bad + "c"},
      {"the line separator",
       "a\xE2\x80\xA8"
       "b",
       "a" + bad + "b"},
      {"a stray byte",
       "a\xFF"
       "b",
       "a" + bad + "b"},
      {"an overlong slash", "\xC0\xAF", bad + bad},
      {"an overlong three-byte form", "\xE0\x80\xAF", bad + bad + bad},
      {"a surrogate", "\xED\xA0\x80", bad + bad + bad},
      {"a sequence cut at the end", "ok\xE4\xB8", "ok" + bad + bad},
      {"past U+10FFFF", "\xF4\x90\x80\x80", bad + bad + bad + bad},
  };
  for (const Case& c : cases) EXPECT_EQ(terminalText(c.text, 100), c.shown) << c.why;
}

TEST(TerminalTextTest, CutsAtTheLimitInCharactersNotBytes) {
  EXPECT_EQ(terminalText("abcd", 4), "abcd");
  EXPECT_EQ(terminalText("abcde", 4), "abcd…");
  EXPECT_EQ(terminalText("你好世界啊", 4), "你好世界…") << "never inside a character";
  EXPECT_EQ(terminalText("\x1b\x1b\x1b", 2), bad + bad + "…");
  EXPECT_EQ(terminalText(std::string(10'000'000, 'x'), 200).size(), 200 + std::string("…").size());
  EXPECT_EQ(terminalText("", 0), "");
  EXPECT_EQ(terminalText("a", 0), "…");
}

}  // namespace
}  // namespace corvane
