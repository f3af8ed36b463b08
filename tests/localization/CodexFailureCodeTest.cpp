/*
 * Checks that a CodexFailureCode, a stage paired with a category, turns into a raw string and back
 * without loss, and that parse accepts nothing but exact raw strings. It also checks that message
 * puts the stage title before the category's advice, in English and in Chinese. The raw form is
 * "codex_", then the stage's raw value, "_", then the category's: quotaRead with rateLimited gives
 * codex_quota_read_rate_limited.
 */
#include "localization/CodexFailureCode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace corvane {
namespace {

TEST(CodexFailureCodeTest, EveryCodeRoundTrips) {
  std::set<std::string> seen;
  for (auto stage : allCodexFailureStages) {
    for (auto category : allCodexFailureCategories) {
      CodexFailureCode code{stage, category};
      std::string raw = code.rawValue();
      // A false from insert would mean two pairs format to the same string, which parse could not
      // tell apart.
      EXPECT_TRUE(seen.insert(raw).second) << raw;
      EXPECT_EQ(CodexFailureCode::parse(raw), code) << raw;
    }
  }
  // Pins the number of pairs, so adding a stage or a category must update this count.
  EXPECT_EQ(seen.size(), 84u);
}

TEST(CodexFailureCodeTest, ParsesOnlyExactCodes) {
  auto code = CodexFailureCode::parse("codex_quota_read_rate_limited");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->stage, CodexFailureStage::quotaRead);
  EXPECT_EQ(code->category, CodexFailureCategory::rateLimited);
  EXPECT_EQ(code->rawValue(), "codex_quota_read_rate_limited");
  EXPECT_EQ(CodexFailureCode::parse("codex_login_wait_device_auth_disabled"),
            (CodexFailureCode{CodexFailureStage::loginWait, CodexFailureCategory::deviceAuthDisabled}));

  // Rejected: an empty tail, an extra tail, a capital C, a leading space, "quota", which is no
  // stage, an empty stage, the empty string and the bare prefix.
  for (const char* raw : {"codex_quota_read_", "codex_quota_read_rate_limited_x", "Codex_quota_read_timeout",
                          " codex_quota_read_timeout", "codex_quota_timeout", "codex__timeout", "", "codex_"})
    EXPECT_FALSE(CodexFailureCode::parse(raw)) << raw;
}

TEST(CodexFailureCodeTest, RawValuesOfStagesAndCategories) {
  EXPECT_EQ(rawValue(CodexFailureStage::loginStart), "login_start");
  EXPECT_EQ(codexFailureStage("account_read"), CodexFailureStage::accountRead);
  EXPECT_EQ(rawValue(CodexFailureCategory::serviceUnavailable), "service_unavailable");
  EXPECT_EQ(codexFailureCategory("runtime_closed"), CodexFailureCategory::runtimeClosed);
  // Lookup is case-sensitive and takes only the underscore form, so "Network" and "quota-read" are
  // not found.
  EXPECT_FALSE(codexFailureCategory("Network"));
  EXPECT_FALSE(codexFailureStage("quota-read"));
}

TEST(CodexFailureCodeTest, MessageJoinsStageTitleAndCategoryMessage) {
  CodexFailureCode code{CodexFailureStage::quotaRead, CodexFailureCategory::rateLimited};
  EXPECT_EQ(code.message(),
            "Reading quota: OpenAI is receiving too many requests. Wait a few minutes before retrying.");
}

// The stage titles head the advice, so in Chinese they read as the name of the
// step (读取额度), not as an action under way (正在读取额度).
TEST(CodexFailureCodeTest, ChineseMessageNamesTheStepBeforeTheAdvice) {
  // LANGUAGE is set before any message is built; EXPECT_EQ never leaves the test early, so the
  // unsetenv below still runs and later tests see no LANGUAGE.
  setenv("LANGUAGE", "zh_CN.UTF-8", 1);
  struct Case {
    CodexFailureCode code;
    std::string expected;
  };
  const Case cases[] = {
      {{CodexFailureStage::quotaRead, CodexFailureCategory::rateLimited},
       "读取额度：OpenAI 收到的请求过多。请等待几分钟后重试。"},
      {{CodexFailureStage::loginStart, CodexFailureCategory::authentication},
       "发起 ChatGPT 授权：ChatGPT 授权无效或已过期。请在这台电脑上重新授权。"},
      {{CodexFailureStage::logout, CodexFailureCategory::tls},
       "退出 ChatGPT 登录：与 OpenAI 的安全连接失败。请检查这台电脑的系统时间和网络证书设置。"},
      {{CodexFailureStage::accountRead, CodexFailureCategory::keychain},
       "读取 ChatGPT 账户：Codex 无法访问安全凭据。请解锁登录密钥环后重试。"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.code.message(), c.expected) << c.code.rawValue();
  unsetenv("LANGUAGE");
}

}  // namespace
}  // namespace corvane
