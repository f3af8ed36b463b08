#include "executor/support/SignInAddress.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

TEST(SignInAddressTest, OnlyHttpsOnTheSignInHostsWithoutAUser) {
  struct Case {
    std::string address;
    bool allowed;
  };
  const Case cases[] = {
      {"https://auth.openai.com/codex/device", true},
      {"https://chatgpt.com/device?code=1#top", true},
      {"https://AUTH.OpenAI.com/codex/device", true},
      {"https://auth.openai.com:443/codex/device", true},
      {"https://auth.openai.com", true},
      {"http://auth.openai.com/codex/device", false},
      {"HTTPS://auth.openai.com/", false},
      {"https://evil.example/codex/device", false},
      {"https://auth.openai.com.evil.example/", false},
      {"https://evil.example/?auth.openai.com", false},
      {"https://user@auth.openai.com/", false},
      {"https://user:secret@auth.openai.com/", false},
      {"https://evil.example@auth.openai.com/", false},
      {"https://auth.openai.com:/x", false},
      {"https://auth.openai.com:99999/x", false},
      {"https://auth.openai.com:4a3/x", false},
      {"https://auth.openai.com./x", false},
      {"https://auth.openai.com\\@evil.example/", false},
      {"https://auth.openai.com/a b", false},
      {std::string("https://auth.openai.com/\0x", 25), false},
      {"https://chatgpt.com/\xc3\xa9", false},
      {"https://", false},
      {"", false},
      {"https://chatgpt.com/" + std::string(2100, 'a'), false},
  };
  for (const Case& test : cases) EXPECT_EQ(isSignInAddress(test.address), test.allowed) << test.address;
}

}  // namespace
}  // namespace corvane
