#include "executor/coordinator/CoordinatorClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "executor/support/CVError.h"

namespace corvane {
namespace {

const std::string originMessage =
    "The coordinator requires an HTTPS origin; HTTP loopback is allowed only in explicit local development mode";
const std::string validToken = "tok_0123456789abcdef0123456789abcdef";

struct OriginCase {
  std::string origin;
  bool acceptedInDevelopment;
  bool acceptedInProduction;
};

TEST(CoordinatorClientTest, AcceptsOnlyBareHttpsOriginsAndLoopbackHttpInDevelopment) {
  const std::vector<OriginCase> cases = {
      {"https://coordinator.example.com", true, true},
      {"https://coordinator.example.com/", true, true},
      {"https://coordinator.example.com:8443", true, true},
      {"https://localhost", true, true},
      {"https://127.0.0.1:9/", true, true},
      {"http://localhost:8080", true, false},
      {"http://127.0.0.1:8080/", true, false},
      {"http://[::1]:8080", true, false},
      {"http://192.168.1.10:8080", false, false},
      {"http://10.0.0.1", false, false},
      {"http://127.1:8080", false, false},
      {"http://localhost.example.com", false, false},
      {"http://LOCALHOST:8080", false, false},
      {"https://coordinator.example.com/v1", false, false},
      {"https://coordinator.example.com//", false, false},
      {"https://coordinator.example.com?x=1", false, false},
      {"https://coordinator.example.com/?", false, false},
      {"https://coordinator.example.com#top", false, false},
      {"https://user@coordinator.example.com", false, false},
      {"https://user:secret@coordinator.example.com", false, false},
      {"https://coordinator.example.com ", false, false},
      {" https://coordinator.example.com", false, false},
      {"https://coordinator.example.com\n", false, false},
      {"https://", false, false},
      {"https://:443", false, false},
      {"https://coordinator.example.com:99999", false, false},
      {"ftp://coordinator.example.com", false, false},
      {"coordinator.example.com", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    for (bool development : {true, false}) {
      SCOPED_TRACE(c.origin + (development ? " (development)" : ""));
      bool expected = development ? c.acceptedInDevelopment : c.acceptedInProduction;
      try {
        CoordinatorClient client(c.origin, std::nullopt, development);
        EXPECT_TRUE(expected) << "accepted";
        EXPECT_FALSE(client.origin().ends_with("/"));
      } catch (const CVError& error) {
        EXPECT_FALSE(expected) << "refused";
        EXPECT_EQ(error, CVError::invalid(originMessage));
      }
    }
  }
}

TEST(CoordinatorClientTest, RefusesMalformedTokens) {
  EXPECT_NO_THROW(CoordinatorClient("https://c.example.com", validToken, false));
  EXPECT_NO_THROW(CoordinatorClient("https://c.example.com", std::string(32, '!'), false));
  for (const std::string& token :
       {std::string(31, 'a'), std::string(20, 'a') + " " + std::string(19, 'a'), std::string(32, 'a') + "\n",
        std::string(32, 'a') + "\xe2\x82\xac"}) {
    SCOPED_TRACE(token);
    try {
      CoordinatorClient("https://c.example.com", token, false);
      ADD_FAILURE() << "accepted";
    } catch (const CVError& error) {
      EXPECT_EQ(error, CVError::invalid("Invalid device token"));
    }
  }
}

TEST(CoordinatorClientTest, AllowsOnlyTheExecutorPairingAndSignInPaths) {
  for (std::string_view path :
       {"/v1/executor/pair", "/v1/executor/sync", "/v1/executor/tasks/task_1-A/claim", "/v1/executor/quota-report",
        "/v1/mac-pairings/start", "/v1/mac-pairings/poll", "/v1/mac-pairings/confirm", "/v1/auth/email/start",
        "/v1/auth/email/verify", "/v1/auth/logout"})
    EXPECT_TRUE(isCoordinatorPath(path)) << path;
  for (std::string_view path :
       {"/v1/executor/", "/v1/executor", "/v1/executor/tasks/../../admin", "/v1/executor/tasks/a.b/claim",
        "/v1/executor/sync?x=1", "/v1/executor/sync#x", "/v1/executor/sync%2F", "/v1/executor/s y",
        "/v1/mac-pairings/start/", "/v1/mac-pairings/other", "/v1/auth/email", "/v1/admin", "/v2/executor/sync",
        "v1/executor/sync", "", "//evil.example.com/v1/executor/sync"})
    EXPECT_FALSE(isCoordinatorPath(path)) << path;

  // Refused before any connection: the origin below has nothing listening.
  CoordinatorClient client("http://127.0.0.1:9", std::nullopt, true);
  try {
    client.post("/v1/admin", Json::object());
    ADD_FAILURE() << "posted";
  } catch (const CVError& error) {
    EXPECT_EQ(error, CVError::invalid("Unsupported coordinator path"));
  }
}

TEST(CoordinatorClientTest, RefusesBodiesOverTheRequestBound) {
  CoordinatorClient client("http://127.0.0.1:9", std::nullopt, true);
  // {"p":"…"} is 8 bytes around the string.
  Json atLimit = {{"p", std::string(CoordinatorClient::maximumRequestBytes - 8, 'x')}};
  Json overLimit = {{"p", std::string(CoordinatorClient::maximumRequestBytes - 7, 'x')}};
  try {
    client.post("/v1/executor/sync", overLimit);
    ADD_FAILURE() << "posted";
  } catch (const CVError& error) {
    EXPECT_EQ(error, CVError::invalid("Request too large"));
  }
  // At the bound it is sent; nothing listens on port 9, so the transport fails.
  try {
    client.post("/v1/executor/sync", atLimit);
    ADD_FAILURE() << "posted";
  } catch (const CVError& error) {
    EXPECT_EQ(error, CVError::network());
  }
  try {
    client.post("/v1/executor/sync", Json::array());
    ADD_FAILURE() << "posted";
  } catch (const CVError& error) {
    EXPECT_EQ(error, CVError::invalid("Invalid JSON"));
  }
}

}  // namespace
}  // namespace corvane
