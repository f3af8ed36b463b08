#include "executor/coordinator/CoordinatorClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dev-coordinator/testing/DevCoordinator.h"
#include "executor/state/TokenVault.h"
#include "executor/support/CVError.h"
#include "executor/support/PrivateFiles.h"
#include "support/ErrorOf.h"
#include "support/TemporaryDirectory.h"
#include "support/TestKeyring.h"

namespace corvane {
namespace {

const auto* keyring = ::testing::AddGlobalTestEnvironment(new test::KeyringEnvironment);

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
  for (const std::string& token : {std::string(31, 'a'), std::string(20, 'a') + " " + std::string(19, 'a'),
                                   std::string(32, 'a') + "\n", std::string(32, 'a') + "\xe2\x82\xac"}) {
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

// What a failed post threw; fails the test when it did not throw.
CVError postFailure(const CoordinatorClient& client, std::string_view path, const Json& body = Json::object()) {
  try {
    client.post(path, body);
  } catch (const CVError& error) {
    return error;
  }
  ADD_FAILURE() << "the post succeeded";
  return CVError::runtime("no failure");
}

class CoordinatorClientServerTest : public ::testing::Test {
 protected:
  test::DevCoordinator server;
  CoordinatorClient anonymous{server.httpOrigin(), std::nullopt, true};
  CoordinatorClient device{server.httpOrigin(), validToken, true};

  void answer(const Json& fault) { server.addFault(fault); }
};

TEST_F(CoordinatorClientServerTest, SendsCompactJsonWithTheHeadersAndWithoutLocalDiagnostics) {
  answer({{"path", "/v1/executor/quota-report"}, {"status", 200}, {"body", {{"ok", true}}}});
  Json body = {{"data", {{"_resetDiagnostic", {{"x", 1}}}, {"kept", "a/b"}}},
               {"recoveryReport", {{"data", {{"_resetDiagnostic", 1}, {"k", 2}}}}},
               {"_resetDiagnostic", "top level is not local data"}};
  EXPECT_EQ(device.post("/v1/executor/quota-report", body), (Json{{"ok", true}}));

  Json sent = server.requests("/v1/executor/quota-report");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "POST");
  EXPECT_EQ(
      sent[0]["body"],
      R"({"_resetDiagnostic":"top level is not local data","data":{"kept":"a/b"},"recoveryReport":{"data":{"k":2}}})");
  EXPECT_EQ(sent[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(sent[0]["headers"]["accept"], "application/json");
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer " + validToken);
  EXPECT_FALSE(sent[0]["headers"].contains("cookie"));

  answer({{"path", "/v1/mac-pairings/start"}, {"status", 200}, {"body", Json::object()}});
  EXPECT_EQ(anonymous.post("/v1/mac-pairings/start", Json::object()), Json::object());
  EXPECT_FALSE(server.requests("/v1/mac-pairings/start")[0]["headers"].contains("authorization"));
}

TEST_F(CoordinatorClientServerTest, MapsEveryAnswerToOneOutcome) {
  struct Case {
    std::string name;
    Json fault;
    std::optional<CVError> error;  // nothing: succeeds
  };
  const size_t limit = CoordinatorClient::maximumResponseBytes;
  const std::vector<Case> cases = {
      {"bad request", {{"status", 400}}, CVError::network(400)},
      {"unauthorized", {{"status", 401}}, CVError::network(401)},
      {"too many", {{"status", 429}}, CVError::network(429)},
      {"server error", {{"status", 500}, {"body", {{"error", "x"}}}}, CVError::network(500)},
      {"created", {{"status", 201}, {"body", {{"a", 1}}}}, std::nullopt},
      {"no content object", {{"status", 200}, {"body", Json::object()}}, std::nullopt},
      {"not JSON", {{"status", 200}, {"rawBody", "<html>hi</html>"}}, CVError::invalid("Invalid JSON")},
      {"empty body", {{"status", 200}, {"rawBody", ""}}, CVError::invalid("Invalid JSON")},
      {"array", {{"status", 200}, {"body", Json::array({1})}}, CVError::invalid("Invalid JSON object")},
      {"at the bound", {{"status", 200}, {"oversizedBytes", limit}}, std::nullopt},
      {"over the bound", {{"status", 200}, {"oversizedBytes", limit + 1}}, CVError::invalid("Response too large")},
      {"far over the bound", {{"status", 200}, {"oversizedBytes", 8 * limit}}, CVError::invalid("Response too large")},
      {"oversized failure", {{"status", 503}, {"oversizedBytes", 2 * limit}}, CVError::network(503)},
      {"dropped", {{"close", true}}, CVError::network()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json fault = c.fault;
    fault["path"] = "/v1/executor/sync";
    answer(fault);
    if (c.error)
      EXPECT_EQ(postFailure(device, "/v1/executor/sync"), *c.error);
    else
      EXPECT_NO_THROW(device.post("/v1/executor/sync", Json::object()));
  }
}

// A refusal's reason reaches the caller only as a short snake_case code; any
// other shape of answer leaves it without one.
TEST_F(CoordinatorClientServerTest, ARefusalCarriesTheCoordinatorsCodeOnlyWhenItIsOne) {
  struct Case {
    std::string name;
    Json fault;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {"a code", {{"status", 409}, {"body", {{"error", "already_completed"}, {"message", "…"}}}}, "already_completed"},
      {"64 characters", {{"status", 409}, {"body", {{"error", std::string(64, 'a')}}}}, std::string(64, 'a')},
      {"65 characters", {{"status", 409}, {"body", {{"error", std::string(65, 'a')}}}}, std::nullopt},
      {"prose", {{"status", 409}, {"body", {{"error", "Already completed"}}}}, std::nullopt},
      {"empty", {{"status", 409}, {"body", {{"error", ""}}}}, std::nullopt},
      {"an object", {{"status", 409}, {"body", {{"error", {{"code", "already_completed"}}}}}}, std::nullopt},
      {"only a message", {{"status", 409}, {"body", {{"message", "already_completed"}}}}, std::nullopt},
      {"not JSON", {{"status", 409}, {"rawBody", "already_completed"}}, std::nullopt},
      {"too large", {{"status", 409}, {"oversizedBytes", 2 * CoordinatorClient::maximumResponseBytes}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json fault = c.fault;
    fault["path"] = "/v1/executor/sync";
    answer(fault);
    CVError error = postFailure(device, "/v1/executor/sync");
    EXPECT_EQ(error, CVError::network(409));
    EXPECT_EQ(error.coordinatorCode(), c.code);
  }
}

TEST_F(CoordinatorClientServerTest, NeverFollowsARedirect) {
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    answer({{"path", "/v1/mac-pairings/poll"},
            {"status", status},
            {"redirect", server.httpOrigin() + "/v1/executor/pair"}});
    EXPECT_EQ(postFailure(anonymous, "/v1/mac-pairings/poll"), CVError::network(status));
  }
  EXPECT_EQ(server.requests("/v1/mac-pairings/poll").size(), 5u);
  EXPECT_TRUE(server.requests("/v1/executor/pair").empty());
}

TEST_F(CoordinatorClientServerTest, IgnoresProxiesFromTheEnvironment) {
  // Nothing listens on port 9: a client that used these would fail.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    setenv(name, "http://127.0.0.1:9", 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  answer({{"path", "/v1/executor/sync"}, {"status", 200}, {"body", {{"direct", true}}}});
  EXPECT_EQ(device.post("/v1/executor/sync", Json::object()), (Json{{"direct", true}}));
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    unsetenv(name);
}

TEST_F(CoordinatorClientServerTest, TrustsOnlyTheCertificateAuthorityATestHandsIn) {
  answer({{"path", "/v1/executor/sync"}, {"times", 0}, {"status", 200}, {"body", {{"tls", true}}}});
  CoordinatorClient trusting(server.httpsOrigin(), validToken, false, CoordinatorTestingConfiguration{server.caFile()});
  EXPECT_EQ(trusting.post("/v1/executor/sync", Json::object()), (Json{{"tls", true}}));
  EXPECT_EQ(server.requests("/v1/executor/sync")[0]["scheme"], "https");

  // The environment cannot make a production client trust the test authority.
  setenv("SSL_CERT_FILE", server.caFile().c_str(), 1);
  setenv("CURL_CA_BUNDLE", server.caFile().c_str(), 1);
  CoordinatorClient production(server.httpsOrigin(), validToken, false);
  EXPECT_EQ(postFailure(production, "/v1/executor/sync"), CVError::network());
  unsetenv("SSL_CERT_FILE");
  unsetenv("CURL_CA_BUNDLE");
  EXPECT_EQ(server.requests("/v1/executor/sync").size(), 1u);
}

// The connection numbers the coordinator logged for path, one per request.
std::vector<uint64_t> connectionsOf(const test::DevCoordinator& server, std::string_view path) {
  std::vector<uint64_t> connections;
  for (const auto& entry : server.requests(path)) connections.push_back(entry["connection"].get<uint64_t>());
  return connections;
}

TEST_F(CoordinatorClientServerTest, ConsecutivePostsReuseOneConnection) {
  answer({{"path", "/v1/executor/sync"}, {"times", 0}, {"status", 200}, {"body", Json::object()}});
  for (int i = 0; i < 3; ++i) device.post("/v1/executor/sync", {{"i", i}});
  anonymous.post("/v1/executor/sync", Json::object());
  // Over TLS too, where a new connection would cost a handshake each time.
  CoordinatorClient secure(server.httpsOrigin(), validToken, false, CoordinatorTestingConfiguration{server.caFile()});
  for (int i = 0; i < 2; ++i) secure.post("/v1/executor/sync", {{"i", i}});

  std::vector<uint64_t> connections = connectionsOf(server, "/v1/executor/sync");
  ASSERT_EQ(connections.size(), 6u);
  EXPECT_EQ(connections[1], connections[0]);
  EXPECT_EQ(connections[2], connections[0]);
  // Another client keeps connections of its own.
  EXPECT_NE(connections[3], connections[0]);
  EXPECT_EQ(connections[5], connections[4]);
  EXPECT_NE(connections[4], connections[0]);
  EXPECT_NE(connections[4], connections[3]);
}

TEST_F(CoordinatorClientServerTest, PostsFromSeveralThreadsAtOnce) {
  answer({{"path", "/v1/executor/tasks/*"}, {"times", 0}, {"status", 200}, {"delayMs", 20}, {"body", {{"ok", 1}}}});
  std::vector<std::thread> threads;
  std::atomic<int> answered = 0;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        try {
          device.post("/v1/executor/tasks/task-" + std::to_string(t) + "/claim", {{"i", i}});
          ++answered;
        } catch (const CVError& error) {
          ADD_FAILURE() << error.what();
        }
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered, 40);
  EXPECT_EQ(server.requests("/v1/executor/tasks/task-3/claim").size(), 5u);
  // A post opens a connection only when every one it has is busy: at most one
  // per thread (the cache keeps up to 16, so none was evicted either).
  std::set<uint64_t> connections;
  for (const auto& entry : server.requests())
    if (entry["path"].get<std::string>().starts_with("/v1/executor/tasks/"))
      connections.insert(entry["connection"].get<uint64_t>());
  EXPECT_LE(connections.size(), 8u);
}

TEST_F(CoordinatorClientServerTest, GivesUpOnAServerThatNeverAnswers) {
  // The caller's wait is the client's own (11 seconds unless it is built with
  // another), so the test chooses a short one. A wait of zero must still be a
  // bound, not the transport's "no limit".
  answer({{"path", "/v1/executor/sync"}, {"times", 0}, {"hold", true}});
  for (auto wait : {std::chrono::milliseconds(200), std::chrono::milliseconds(0)}) {
    SCOPED_TRACE(wait.count());
    CoordinatorClient impatient(server.httpOrigin(), validToken, true, std::nullopt, platform::systemClock(), wait);
    EXPECT_EQ(postFailure(impatient, "/v1/executor/sync"), CVError::timeout());
  }
}

// A loopback port nobody can connect to: its listener never accepts and its
// queue is full, so the kernel drops every further connection attempt.
class UnreachablePort {
 public:
  UnreachablePort() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 0) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("no listener");
    port_ = ntohs(address.sin_port);
    // Connect until one attempt hangs: from then on the queue is full.
    for (int i = 0; i < 8; ++i) {
      int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      held_.push_back(held);
      connect(held, reinterpret_cast<sockaddr*>(&address), length);
      pollfd entry{held, POLLOUT, 0};
      if (poll(&entry, 1, 500) == 0) return;
    }
    throw std::runtime_error("the queue never filled");
  }
  ~UnreachablePort() {
    for (int held : held_) close(held);
    close(listener_);
  }
  UnreachablePort(const UnreachablePort&) = delete;
  UnreachablePort& operator=(const UnreachablePort&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> held_;
};

// A connection that is never made is no answer at all, a network failure,
// not a slow coordinator; the caller's own wait still ends in a timeout.
TEST(CoordinatorClientTest, AConnectionNeverMadeIsANetworkFailure) {
  UnreachablePort port;
  CoordinatorClient patient(port.origin(), validToken, true);
  EXPECT_EQ(postFailure(patient, "/v1/executor/sync"), CVError::network());
  CoordinatorClient impatient(port.origin(), validToken, true, std::nullopt, platform::systemClock(),
                              std::chrono::milliseconds(200));
  EXPECT_EQ(postFailure(impatient, "/v1/executor/sync"), CVError::timeout());
}

class PairedClientTest : public ::testing::Test {
 protected:
  test::TemporaryDirectory directory;
  std::filesystem::path file = directory / "coordinator.json";
};

TEST_F(PairedClientTest, BuildsTheClientFromCoordinatorJsonAndTheKeyring) {
  test::DevCoordinator server;
  atomicPrivateJSON({{"url", server.httpOrigin()}, {"deviceId", "d1"}, {"email", ""}, {"developmentLoopback", true}},
                    file);
  try {
    coordinator(directory.path());
    ADD_FAILURE() << "built without a token";
  } catch (const CVError& error) {
    EXPECT_EQ(error, CVError::invalid("Pairing credentials are missing from the keyring"));
  }

  TokenVault(directory.path()).set(validToken);
  CoordinatorClient client = coordinator(directory.path());
  EXPECT_EQ(client.origin(), server.httpOrigin());
  server.addFault({{"path", "/v1/executor/heartbeat"}, {"status", 200}, {"body", {{"revoked", false}}}});
  client.post("/v1/executor/heartbeat", Json::object());
  EXPECT_EQ(server.requests("/v1/executor/heartbeat")[0]["headers"]["authorization"], "Bearer " + validToken);
}

// The record names the store; the token is looked for there and nowhere else.
TEST_F(PairedClientTest, ReadsTheTokenFromTheStoreTheRecordNames) {
  test::TemporaryDirectory home;
  const char* savedHome = std::getenv("HOME");
  std::string saved = savedHome ? savedHome : "";
  setenv("HOME", home.path().c_str(), 1);

  test::DevCoordinator server;
  atomicPrivateJSON({{"url", server.httpOrigin()},
                     {"deviceId", "d1"},
                     {"email", ""},
                     {"developmentLoopback", true},
                     {"tokenStore", "file"}},
                    file);
  TokenVault(directory.path()).set(validToken);  // in the keyring, which the record does not name
  EXPECT_EQ(test::errorOf([&] { (void)coordinator(directory.path()); }),
            CVError::invalid("Pairing credentials are missing from the device token file"));

  const std::string fileToken = "tok_FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
  TokenVault(directory.path(), TokenStoreKind::file, home.path()).set(fileToken);
  CoordinatorClient client = coordinator(directory.path());
  server.addFault({{"path", "/v1/executor/heartbeat"}, {"status", 200}, {"body", {{"revoked", false}}}});
  client.post("/v1/executor/heartbeat", Json::object());
  EXPECT_EQ(server.requests("/v1/executor/heartbeat")[0]["headers"]["authorization"], "Bearer " + fileToken);

  atomicPrivateJSON({{"url", server.httpOrigin()}, {"deviceId", "d1"}, {"tokenStore", "vault"}}, file);
  EXPECT_EQ(test::errorOf([&] { (void)coordinator(directory.path()); }), CVError::storage());

  TokenVault(directory.path()).remove();
  if (savedHome)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");
}

TEST_F(PairedClientTest, RefusesWhatIsNotAPairing) {
  TokenVault(directory.path()).set(validToken);
  struct Case {
    std::string name;
    std::optional<std::string> contents;  // nothing: no file
    CVError error;
  };
  const std::string origin = CoordinatorClient("http://127.0.0.1:9", std::nullopt, true).origin();
  const std::vector<Case> cases = {
      {"missing", std::nullopt, CVError::invalid("Pair with the iPhone app first")},
      {"not JSON", "{", CVError::invalid("Pair with the iPhone app first")},
      {"not an object", "[]", CVError::invalid("Pair with the iPhone app first")},
      {"no url", R"({"deviceId":"d"})", CVError::invalid("Missing url")},
      {"empty url", R"({"url":""})", CVError::invalid("Missing url")},
      {"http without the development flag", R"({"url":"http://127.0.0.1:9"})", CVError::invalid(originMessage)},
      {"development flag not a boolean", R"({"url":"http://127.0.0.1:9","developmentLoopback":"yes"})",
       CVError::invalid(originMessage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    if (c.contents) atomicPrivateFile(*c.contents, file);
    try {
      coordinator(directory.path());
      ADD_FAILURE() << "built";
    } catch (const CVError& error) {
      EXPECT_EQ(error, c.error);
    }
  }

  test::TemporaryDirectory elsewhere;
  atomicPrivateJSON({{"url", origin}, {"developmentLoopback", true}}, elsewhere / "coordinator.json");
  std::filesystem::remove(file);
  std::filesystem::create_symlink(elsewhere / "coordinator.json", file);
  try {
    coordinator(directory.path());
    ADD_FAILURE() << "followed the link";
  } catch (const CVError& error) {
    EXPECT_EQ(error, CVError::storage());
  }
}

}  // namespace
}  // namespace corvane
