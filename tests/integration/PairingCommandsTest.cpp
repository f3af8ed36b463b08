// The pairing and sign-in commands of the built corvane-mac, driven as the
// app and a person drive them, against the development coordinator on
// loopback and a throwaway keyring.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dev-coordinator/testing/DevCoordinator.h"
#include "executor/state/TokenVault.h"
#include "executor/support/Json.h"
#include "support/RunResult.h"
#include "support/TemporaryDirectory.h"
#include "support/TestKeyring.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Registering the keyring environment with gtest in a namespace-scope initializer makes the
// registration happen during static initialization, so gtest sets it up before the first test of
// this binary runs.
const auto* keyring = ::testing::AddGlobalTestEnvironment(new test::KeyringEnvironment);

// The exact standard output of a successful pair on a pipe; the terminal test looks for the same
// text without the line break, because there the prompt and output share one stream.
const std::string pairedLine =
    "Paired successfully. Run agent or explicitly run install to start the background service.\n";

// Reads the whole file in binary mode so line endings stay as written; a path that cannot be
// opened leaves the stream empty and yields an empty string rather than an error.
std::string readFile(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  std::stringstream contents;
  contents << stream.rdbuf();
  return contents.str();
}

// Returns the permission bits, including setuid, setgid and sticky, of the path itself: lstat
// reports a symbolic link's own mode, not its target's. A file created 0600 gives 0600u; if lstat
// fails, the zero-initialized struct gives 0.
unsigned mode(const fs::path& path) {
  struct stat info {};
  lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Result of one pseudo-terminal run. The ECHO flag is sampled twice: just before the line is
// typed, and again after the tool has exited.
struct TerminalRun {
  // Stays -1 when openpty fails and the tool never runs. Otherwise it holds the exit code, or 128
  // plus the signal number for a child that was killed.
  int status = -1;
  std::string output;  // everything the terminal showed
  // Starts true, so if the prompt never appears and nothing is typed, the terminal test's check
  // that echo was off fails.
  bool echoWhileTyping = true;
  bool echoAfterwards = false;
};

// Runs the tool on a pseudo-terminal, types line once the prompt has shown and
// reads what the terminal displays until the tool exits.
TerminalRun runInTerminal(const std::vector<std::string>& arguments, const std::string& prompt,
                          const std::string& line) {
  TerminalRun run;
  int master = -1, slave = -1;
  // The parent keeps its own copy of the slave descriptor. That lets it read the termios flags the
  // child changes, and keeps the master from seeing end of file while the tool is still running.
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty failed";
    return run;
  }
  pid_t pid = fork();
  // In the child, login_tty makes the slave the controlling terminal and standard input, output
  // and error. The tool's prompt and echo handling therefore act on a real terminal. The
  // environment is inherited as is, unlike in tool().
  if (pid == 0) {
    close(master);
    login_tty(slave);
    std::vector<std::string> strings = {CORVANE_TOOL_PATH};
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    // execv needs a null-terminated char* array; the pointers refer to strings, which lives until
    // exec replaces the process. Exit code 127 marks an exec that did not happen.
    execv(argv[0], argv.data());
    _exit(127);
  }

  // Bounds the whole exchange to 30 seconds; the deadline is checked on every loop round.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool typed = false;
  bool exited = false;
  int status = 0;
  for (;;) {
    // The line is typed once, and only after the prompt text has appeared in what the master read.
    if (!typed && run.output.find(prompt) != std::string::npos) {
      // The prompt is written before echo goes off; give the tool a moment.
      for (int i = 0; i < 100; ++i) {
        // Samples the local flags up to 100 times, 10 ms apart, which is about one second. The
        // last sample is what gets recorded, so a tool that never turns echo off leaves the flag
        // true, and the line is typed anyway.
        termios attributes{};
        tcgetattr(slave, &attributes);
        run.echoWhileTyping = attributes.c_lflag & ECHO;
        if (!run.echoWhileTyping) break;
        usleep(10000);
      }
      // Ends the line with a carriage return, as the Enter key sends it, so the terminal's own
      // input handling produces the line end the tool reads.
      std::string typedLine = line + "\r";
      if (write(master, typedLine.data(), typedLine.size()) < 0) ADD_FAILURE() << "typing failed";
      typed = true;
    }
    pollfd entry{master, POLLIN, 0};
    // The test holds the terminal open, so the end of the tool's output is
    // its exit, not an end of file.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      while (poll(&entry, 1, 0) > 0) {
        char buffer[4096];
        ssize_t got = read(master, buffer, sizeof buffer);
        if (got <= 0) break;
        run.output.append(buffer, static_cast<size_t>(got));
      }
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // Kills the child on timeout. exited stays false, so the blocking waitpid after the loop
      // reaps it.
      kill(pid, SIGKILL);
      ADD_FAILURE() << "the tool did not finish; it showed: " << run.output;
      break;
    }
    // Waits at most 100 ms for output, so exit and the deadline are rechecked about ten times a
    // second.
    if (poll(&entry, 1, 100) <= 0) continue;
    char buffer[4096];
    ssize_t got = read(master, buffer, sizeof buffer);
    if (got <= 0) break;  // EIO once the tool has exited and closed its side
    run.output.append(buffer, static_cast<size_t>(got));
  }
  // Reaps the child when the loop ended through the deadline or a failed read, so status is filled
  // before it is decoded.
  if (!exited) waitpid(pid, &status, 0);
  // A signal death is reported as 128 plus the signal number; SIGKILL (9) after a timeout gives
  // 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  termios attributes{};
  tcgetattr(slave, &attributes);
  // Read after exit to show whether the tool put echo back on the terminal it found.
  run.echoAfterwards = attributes.c_lflag & ECHO;
  close(slave);
  close(master);
  return run;
}

// Each test gets a fresh coordinator and temporary directory. data is an Executor subdirectory
// that does not exist until a command creates it. home is the temporary directory itself, so any
// token file stays inside it.
class PairingCommandsTest : public ::testing::Test {
 protected:
  test::DevCoordinator server;
  test::TemporaryDirectory directory;
  fs::path data = directory / "Executor";

  // Global options come before the command word. The fixed name is what the coordinator is
  // expected to receive in pair and pair-start bodies.
  std::vector<std::string> arguments(const std::string& command) const {
    return {"--url", server.httpOrigin(), "--development-loopback", "--data-dir", data.string(), "--name", "Test Mac",
            command};
  }

  // extra goes in front of the other options. For example, {"--token-store", "file"} gives:
  // --token-store file --url … pair.
  test::RunResult tool(const std::string& command, const std::string& input = "",
                       std::vector<std::string> extra = {}) const {
    auto args = arguments(command);
    args.insert(args.begin(), extra.begin(), extra.end());
    test::RunOptions options;
    options.input = input;
    options.environment = {{"HOME", home.string()}};
    return test::runProgram(CORVANE_TOOL_PATH, args, options);
  }

  // The home of every run: where a token file would go.
  fs::path home = directory.path();

  // On output that is not JSON, it records a non-fatal failure showing both streams and returns a
  // null Json. The test goes on, and its field comparisons fail as well.
  static Json output(const test::RunResult& result) {
    auto json = parseJSON(result.out);
    EXPECT_TRUE(json) << result.out << result.err;
    return json.value_or(Json());
  }

  // Reads the token from the store a vault built from the data directory alone uses, the one the
  // last test names keyringVault, not the file store under home.
  std::optional<std::string> storedToken() const { return TokenVault(data).get(); }

  // Nothing of a pairing: no coordinator.json, no keyring item.
  void expectUnpaired() const {
    // symlink_status makes a dangling symbolic link named coordinator.json count as present too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "coordinator.json")));
    EXPECT_EQ(storedToken(), std::nullopt);
  }

  void expectPaired(const Json& pairing, bool withEmail = true) const {
    auto record = parseJSON(readFile(data / "coordinator.json"));
    ASSERT_TRUE(record);
    // Compares the whole record, so any extra or missing key fails. withEmail false expects an
    // empty string, for an offer whose email was null.
    EXPECT_EQ(*record, (Json{{"url", server.httpOrigin()},
                             {"deviceId", pairing["deviceId"]},
                             {"email", withEmail ? pairing["email"] : Json("")},
                             {"developmentLoopback", true}}));
    EXPECT_EQ(mode(data / "coordinator.json"), 0600u);
    EXPECT_EQ(storedToken(), pairing["token"].get<std::string>());
    // The token lives in the keyring only.
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
      if (!entry.is_regular_file()) continue;
      EXPECT_EQ(readFile(entry.path()).find(pairing["token"].get<std::string>()), std::string::npos) << entry.path();
    }
  }

  // Exit 2, nothing on standard output, and the message as the last line of
  // standard error (after the prompt of a command that read its input).
  void expectFailure(const test::RunResult& result, const std::string& message) const {
    EXPECT_EQ(result.status, 2);
    std::string line = "Corvane: " + message + "\n";
    // find returns the first "Corvane: ", which must be where the last line starts. "Enter…:
    // \nCorvane: Missing code\n" passes; two Corvane lines fail.
    EXPECT_TRUE(result.err.ends_with(line) && result.err.find("Corvane: ") == result.err.size() - line.size())
        << result.err;
    EXPECT_EQ(result.out, "");
  }

  Json pairByCode() {
    // Returns the coordinator's offer, so callers can compare its deviceId, email and token with
    // what was stored.
    Json pairing = server.createPairingCode();
    auto result = tool("pair", pairing["code"].get<std::string>() + "\n");
    EXPECT_EQ(result.status, 0) << result.err;
    return pairing;
  }
};

TEST_F(PairingCommandsTest, PairInATerminalDoesNotEchoTheCode) {
  Json pairing = server.createPairingCode();
  std::string code = pairing["code"];
  // Waits for the exact prompt, then types the code through the pseudo-terminal.
  TerminalRun run = runInTerminal(arguments("pair"), "Enter the pairing code from the iPhone app: ", code);

  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_FALSE(run.echoWhileTyping);
  EXPECT_TRUE(run.echoAfterwards);
  // The code must not appear anywhere the terminal displayed, neither echoed nor repeated in
  // output.
  EXPECT_EQ(run.output.find(code), std::string::npos) << run.output;
  EXPECT_NE(
      run.output.find("Paired successfully. Run agent or explicitly run install to start the background service."),
      std::string::npos)
      << run.output;
  expectPaired(pairing);
  // The pair request body carries exactly the typed code and the --name value.
  EXPECT_EQ(server.requests("/v1/executor/pair")[0]["json"], (Json{{"code", code}, {"name", "Test Mac"}}));
}

TEST_F(PairingCommandsTest, PairReadsThePipeTheSameWayAndTakesAnyDeviceIdentifier) {
  // pair stores the identifier the coordinator gave for the typed code as it
  // is; only pair-poll holds it to the identifier syntax.
  Json pairing = server.createPairingCode({{"deviceId", std::string(129, 'd')}, {"email", nullptr}});
  // Spaces around the code and a CRLF ending still pair, with the coordinator's offer stored
  // unchanged.
  auto result = tool("pair", "  " + pairing["code"].get<std::string>() + " \r\n");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, pairedLine);
  // Only the prompt and the line break that ends the silent read; nothing else goes to standard
  // error.
  EXPECT_EQ(result.err, "Enter the pairing code from the iPhone app: \n");
  expectPaired(pairing, false);
}

TEST_F(PairingCommandsTest, PairRefusals) {
  // Input of spaces only counts as a missing code.
  expectFailure(tool("pair", " \n"), "Missing code");
  expectUnpaired();
  // An offer whose token is 31 characters is refused as invalid, and nothing is left stored.
  Json malformed = server.createPairingCode({{"token", std::string(31, 't')}});
  expectFailure(tool("pair", malformed["code"].get<std::string>() + "\n"), "Invalid device token");
  expectUnpaired();
  // An unknown code reaches the coordinator, and its HTTP 400 is reported in the message.
  expectFailure(tool("pair", "WRONG-CODE\n"), "Coordinator request failed (HTTP 400)");
  expectUnpaired();
  // No --url, then an HTTP origin without --development-loopback: both are refused while parsing,
  // before any request.
  expectFailure(test::runProgram(CORVANE_TOOL_PATH, {"--data-dir", data.string(), "pair"}), "pair requires --url");
  expectFailure(
      test::runProgram(CORVANE_TOOL_PATH, {"--url", server.httpOrigin(), "--data-dir", data.string(), "pair"}),
      "The coordinator requires an HTTPS origin; HTTP loopback is allowed only in explicit local "
      "development mode");

  fs::create_directories(data);
  { std::ofstream(data / "state.sqlite3") << "legacy"; }
  // A leftover state.sqlite3 blocks pairing. The request count at the end leaves no room for a
  // request from this run.
  expectFailure(tool("pair", "ANY\n"), "Cannot reuse the local development directory");
  fs::remove(data / "state.sqlite3");

  Json pairing = pairByCode();
  Json another = server.createPairingCode();
  expectFailure(tool("pair", another["code"].get<std::string>() + "\n"),
                "This directory is already paired. Disable the old device in the app and pair using a new directory");
  expectPaired(pairing);
  EXPECT_EQ(server.requests("/v1/executor/pair").size(), 3u);  // the refusals and the empty code sent nothing
}

// The coordinator hands a device's credentials out once (for a typed code, a
// polled approval, or the approval a confirmation makes): a run that could not
// keep them must not ask for them.
TEST_F(PairingCommandsTest, NothingIsRequestedWithoutAWritableKeyring) {
  // A reachable keyring whose default collection is locked, for the second case below.
  test::TestKeyring lockedKeyring;
  lockedKeyring.lockDefaultCollection();
  // Without any keyring a pairing keeps its token in a file instead, unless
  // the keyring is asked for by name; a locked keyring is the user's, and is
  // never passed over for the file.
  struct Keyring {
    std::string name;
    std::map<std::string, std::optional<std::string>> environment;
    std::vector<std::string> options;
  };
  // Case one has a bus address that points nowhere, no DISPLAY and the keyring named explicitly.
  // Case two has a locked keyring and no store option. Each must refuse.
  const Keyring keyrings[] = {
      {"no Secret Service, keyring asked for",
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}, {"DISPLAY", std::nullopt}},
       {"--token-store", "keyring"}},
      {"locked keyring", {{"DBUS_SESSION_BUS_ADDRESS", lockedKeyring.busAddress()}}, {}},
  };

  // One live offer per command is prepared before any refused run: a typed code, an approved
  // request to poll, and an unconfirmed request with a signed-in session.
  std::string code = server.createPairingCode()["code"];
  Json approved = output(tool("pair-start"));
  server.approveMacPairing({{"id", approved["id"]}});
  Json unconfirmed = output(tool("pair-start"));
  std::string session = server.createSession();
  struct Command {
    std::string word;
    std::string input;
    std::string path;
  };
  const Command commands[] = {
      {"pair", code + "\n", "/v1/executor/pair"},
      {"pair-poll", approved["pollToken"].get<std::string>() + "\n", "/v1/mac-pairings/poll"},
      {"pair-confirm", Json{{"token", session}, {"id", unconfirmed["id"]}, {"code", unconfirmed["code"]}}.dump(),
       "/v1/mac-pairings/confirm"},
  };

  // Six runs, two keyrings by three commands. Each must fail without a request on its path,
  // without a pairing and without creating the token file.
  for (const auto& keyringCase : keyrings) {
    for (const auto& command : commands) {
      SCOPED_TRACE(keyringCase.name + ", " + command.word);
      test::RunOptions options;
      options.input = command.input;
      options.environment = keyringCase.environment;
      // The case's environment replaces the whole map, so HOME is added back afterwards.
      options.environment["HOME"] = home.string();
      auto args = arguments(command.word);
      args.insert(args.begin(), keyringCase.options.begin(), keyringCase.options.end());
      auto refused = test::runProgram(CORVANE_TOOL_PATH, args, options);
      expectFailure(refused, "Local secure storage is unavailable");
      // Only the person at the terminal, who did not choose a store, is
      // told the way round a keyring that will not take the token.
      bool hinted = refused.err.find("pair with --token-store file") != std::string::npos;
      EXPECT_EQ(hinted, command.word == "pair" && keyringCase.options.empty()) << refused.err;
      EXPECT_TRUE(server.requests(command.path).empty());
      expectUnpaired();
      // The same path a file-store pairing of this data directory would write.
      EXPECT_FALSE(fs::exists(home / ".config/corvane/tokens" / ("device-token-" + TokenVault(data).account())));
    }
  }

  // Nothing was spent: with the keyring back, the approval is still there to
  // collect and the typed code still pairs (in a directory of its own).
  EXPECT_EQ(output(tool("pair-poll", approved["pollToken"].get<std::string>() + "\n")), (Json{{"status", "paired"}}));
  // Built by hand because tool() always uses data, which the pair-poll just above has paired.
  test::RunOptions typed;
  typed.input = code + "\n";
  typed.environment = {{"HOME", home.string()}};
  auto other = test::runProgram(
      CORVANE_TOOL_PATH,
      {"--url", server.httpOrigin(), "--development-loopback", "--data-dir", (directory / "Other").string(), "pair"},
      typed);
  EXPECT_EQ(other.status, 0) << other.err;
  std::map<std::string, std::string> statuses;
  // The refused confirmations left the unconfirmed request pending on the coordinator.
  for (const auto& pairing : server.macPairings()) statuses[pairing["id"]] = pairing["status"];
  EXPECT_EQ(statuses[unconfirmed["id"]], "pending");
}

// Two runs at once on one directory: the second waits for the first and then
// refuses without a request of its own, so that the keyring always holds the
// token of the device coordinator.json names.
TEST_F(PairingCommandsTest, ConcurrentPairingsOnOneDirectoryPairOnce) {
  struct Case {
    std::string command;
    std::string path;
    std::string refusal;
    // Each offer carries, under "input", the line the command reads: a pairing code for pair, a
    // poll token for pair-poll.
    std::function<std::array<Json, 2>()> offers;  // what the coordinator would hand each run, with its "input"
  };
  const std::vector<Case> cases = {
      {"pair", "/v1/executor/pair",
       "This directory is already paired. Disable the old device in the app and pair using a new directory",
       [&] {
         std::array<Json, 2> offers = {server.createPairingCode(), server.createPairingCode()};
         for (auto& offer : offers) offer["input"] = offer["code"];
         return offers;
       }},
      {"pair-poll", "/v1/mac-pairings/poll",
       "This directory is already connected; finish cleaning up the old connection first",
       [&] {
         // Two separate pair-start requests, each approved, so both runs have a valid approval to
         // collect.
         std::array<Json, 2> offers;
         for (auto& offer : offers) {
           Json request = output(tool("pair-start"));
           offer = server.approveMacPairing({{"id", request["id"]}});
           offer["input"] = request["pollToken"];
         }
         return offers;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::array<Json, 2> offers = c.offers();
    // The first run's answer comes late, so the second starts while the
    // first is between its request and its stored pairing.
    server.addFault({{"path", c.path}, {"delayMs", 3000}});
    test::RunResult first;
    // first is written only on the thread and read after join, so capturing it by reference is
    // sound.
    std::thread firstRun([&] { first = tool(c.command, offers[0]["input"].get<std::string>() + "\n"); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits, up to 30 seconds, until the first run's request has reached the coordinator; only
    // then does the second run start.
    while (server.requests(c.path).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    test::RunResult second = tool(c.command, offers[1]["input"].get<std::string>() + "\n");
    firstRun.join();

    EXPECT_EQ(first.status, 0) << first.err;
    expectFailure(second, c.refusal);
    // Exactly one request on the path: the second run sent none.
    EXPECT_EQ(server.requests(c.path).size(), 1u);
    expectPaired(offers[0]);

    // Resets the coordinator, clears the keyring token through the vault and deletes data, so the
    // next case starts unpaired. Deleting the directory does not reach the keyring.
    server.reset();
    TokenVault(data).remove();
    fs::remove_all(data);
  }
}

TEST_F(PairingCommandsTest, PairStartApproveAndPoll) {
  auto started = tool("pair-start");
  ASSERT_EQ(started.status, 0) << started.err;
  Json request = output(started);
  // A started request must carry all four keys the app uses.
  for (const char* key : {"id", "code", "pollToken", "expiresAt"}) EXPECT_TRUE(request.contains(key)) << key;
  EXPECT_EQ(server.requests("/v1/mac-pairings/start")[0]["json"], (Json{{"name", "Test Mac"}}));
  std::string pollToken = request["pollToken"];

  auto waiting = tool("pair-poll", pollToken + "\n");
  // Before approval, the poll reports pending, stores nothing and writes only its prompt line to
  // standard error.
  EXPECT_EQ(waiting.status, 0) << waiting.err;
  EXPECT_EQ(output(waiting), (Json{{"status", "pending"}}));
  EXPECT_EQ(waiting.err, "Pairing request: \n");
  expectUnpaired();

  Json approved = server.approveMacPairing({{"id", request["id"]}});
  auto paired = tool("pair-poll", pollToken + "\n");
  EXPECT_EQ(paired.status, 0) << paired.err;
  EXPECT_EQ(output(paired), (Json{{"status", "paired"}}));
  expectPaired(approved);

  const std::string refusal = "This directory is already connected; finish cleaning up the old connection first";
  // Once paired, both commands are refused. The poll count of 2 shows the refused poll sent
  // nothing.
  expectFailure(tool("pair-start"), refusal);
  expectFailure(tool("pair-poll", pollToken + "\n"), refusal);
  EXPECT_EQ(server.requests("/v1/mac-pairings/poll").size(), 2u);
}

TEST_F(PairingCommandsTest, PairPollChecksWhatItWouldStore) {
  Json request = output(tool("pair-start"));
  std::string pollToken = request["pollToken"];
  // An empty poll token is refused before any request.
  expectFailure(tool("pair-poll", "\n"), "Missing pollToken");
  EXPECT_TRUE(server.requests("/v1/mac-pairings/poll").empty());

  // Unlike pair, pair-poll refuses a 129-character device identifier and stores nothing.
  server.approveMacPairing({{"id", request["id"]}, {"deviceId", std::string(129, 'd')}});
  expectFailure(tool("pair-poll", pollToken + "\n"), "Invalid device identifier");
  expectUnpaired();

  // A 200 answer with no status, or with a numeric status, is reported as waiting, not as a
  // failure.
  for (const Json& answer : {Json::object(), Json{{"status", 3}}}) {
    server.addFault({{"path", "/v1/mac-pairings/poll"}, {"status", 200}, {"body", answer}});
    auto result = tool("pair-poll", pollToken + "\n");
    EXPECT_EQ(output(result), (Json{{"status", "waiting"}}));
  }
  // A paired answer without a token is refused before anything is stored.
  server.addFault(
      {{"path", "/v1/mac-pairings/poll"}, {"status", 200}, {"body", {{"status", "paired"}, {"deviceId", "d"}}}});
  expectFailure(tool("pair-poll", pollToken + "\n"), "Missing token");
  expectUnpaired();

  fs::create_directories(data);
  { std::ofstream(data / "state.sqlite3") << "legacy"; }
  // A legacy state file blocks pair-start as well; without --url, pair-start is refused with its
  // own message.
  expectFailure(tool("pair-start"), "This directory is already connected; finish cleaning up the old connection first");
  expectFailure(test::runProgram(CORVANE_TOOL_PATH, {"--data-dir", data.string(), "pair-start"}),
                "Missing service URL");
}

TEST_F(PairingCommandsTest, HttpFailuresAreTextForPairingButAStatusForSignIn) {
  server.addFault({{"path", "/v1/mac-pairings/start"}, {"status", 429}});
  // For pairing, an HTTP 429 ends the run with exit 2 and a text message.
  expectFailure(tool("pair-start"), "Coordinator request failed (HTTP 429)");

  server.addFault({{"path", "/v1/auth/email/verify"}, {"status", 429}});
  auto limited = tool("email-verify", R"({"challengeId":"c1","code":"123456"})"
                                      "\n");
  // For email-verify, the same 429 exits 0 and reports the status as JSON; standard error holds
  // only the silent read's line break.
  EXPECT_EQ(limited.status, 0) << limited.err;
  EXPECT_EQ(limited.out, prettyJSON({{"authErrorStatus", 429}}));
  EXPECT_EQ(limited.err, "\n");
}

TEST_F(PairingCommandsTest, EmailSignInConfirmsThePairingForPairPoll) {
  auto started = tool("email-start", R"({"email":"owner@example.com"})"
                                     "\n");
  ASSERT_EQ(started.status, 0) << started.err;
  Json challenge = output(started);
  EXPECT_TRUE(challenge.contains("challengeId"));
  // The start body adds purpose "login" and language "en" to the given email.
  EXPECT_EQ(server.requests("/v1/auth/email/start")[0]["json"],
            (Json{{"email", "owner@example.com"}, {"purpose", "login"}, {"language", "en"}}));

  std::string code = server.emailCode("owner@example.com");
  std::string wrongCode = code;
  // Flips the first digit between '1' and '2', so the code always differs: "123456" becomes
  // "223456", "512345" becomes "112345".
  wrongCode[0] = code[0] == '1' ? '2' : '1';
  auto wrong = tool("email-verify", Json{{"challengeId", challenge["challengeId"]}, {"code", wrongCode}}.dump() + "\n");
  EXPECT_EQ(wrong.status, 0);
  // A wrong code is a status in the output, not a failure of the run.
  EXPECT_EQ(output(wrong), (Json{{"authErrorStatus", 400}}));

  auto verified = tool("email-verify", Json{{"challengeId", challenge["challengeId"]}, {"code", code}}.dump() + "\n");
  ASSERT_EQ(verified.status, 0) << verified.err;
  std::string session = output(verified)["token"];

  Json request = output(tool("pair-start"));
  auto confirmed =
      tool("pair-confirm", Json{{"token", session}, {"id", request["id"]}, {"code", request["code"]}}.dump());
  ASSERT_EQ(confirmed.status, 0) << confirmed.err;
  EXPECT_EQ(output(confirmed)["status"], "approved");
  // After confirming, the tool logs the session out once, with its bearer token and an empty JSON
  // object as the body.
  auto logout = server.requests("/v1/auth/logout");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0]["headers"]["authorization"], "Bearer " + session);
  EXPECT_EQ(logout[0]["body"], "{}");
  expectUnpaired();  // only pair-poll stores the credentials

  auto paired = tool("pair-poll", request["pollToken"].get<std::string>() + "\n");
  EXPECT_EQ(output(paired), (Json{{"status", "paired"}}));
  // pair-poll is what stores the credentials after the email confirmation.
  EXPECT_EQ(storedToken().has_value(), true);

  // After pairing, a new sign-in is refused. The input here has no trailing newline and is still
  // read.
  expectFailure(tool("email-start", R"({"email":"owner@example.com"})"), "Sign out before connecting another account.");
}

TEST_F(PairingCommandsTest, PairConfirmSucceedsWhenTheLogoutFails) {
  std::string session = server.createSession();
  Json request = output(tool("pair-start"));
  // A logout answered with 500 still leaves the confirmation approved and exit 0, after exactly
  // one logout attempt.
  server.addFault({{"path", "/v1/auth/logout"}, {"status", 500}});
  auto confirmed =
      tool("pair-confirm", Json{{"token", session}, {"id", request["id"]}, {"code", request["code"]}}.dump());
  EXPECT_EQ(confirmed.status, 0) << confirmed.err;
  EXPECT_EQ(output(confirmed)["status"], "approved");
  EXPECT_EQ(server.requests("/v1/auth/logout").size(), 1u);
}

TEST_F(PairingCommandsTest, SignInInputRefusals) {
  struct Case {
    std::string command;
    std::string input;
    std::string message;
  };
  // Each case must end as expectFailure defines: exit 2, no output, and the message as the only
  // Corvane line.
  const std::vector<Case> cases = {
      {"email-start", "not json", "Invalid JSON"},
      {"email-start", "[1]", "Invalid JSON object"},
      {"email-start", R"({"language":"zh-Hans"})", "Missing email"},
      {"email-start", R"({"email":""})", "Missing email"},
      {"email-verify", R"({"challengeId":"c"})", "Missing code"},
      {"pair-confirm", R"({"id":"i","code":"c"})", "Missing token"},
      {"pair-confirm", R"({"token":"short","id":"i","code":"c"})", "Invalid device token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.input);
    expectFailure(tool(c.command, c.input + "\n"), c.message);
  }
  test::RunOptions options;
  options.input = R"({"email":"owner@example.com"})";
  // Without --url, email-start fails with the storage message and sends nothing to the
  // coordinator.
  auto noUrl = test::runProgram(CORVANE_TOOL_PATH, {"--data-dir", data.string(), "email-start"}, options);
  expectFailure(noUrl, "Local secure storage is unavailable");
  EXPECT_TRUE(server.requests("/v1/auth/email/start").empty());
}

TEST_F(PairingCommandsTest, OutputThatCannotBeWrittenFailsTheRun) {
  // The status the sign-in screens read is output like any other.
  server.addFault({{"path", "/v1/auth/email/verify"}, {"status", 429}});
  test::RunOptions full;
  full.input = R"({"challengeId":"c1","code":"123456"})"
               "\n";
  // Writes to /dev/full fail, so the JSON status cannot be written and the run ends with exit 2.
  full.outputFile = "/dev/full";
  auto limited = test::runProgram(CORVANE_TOOL_PATH, arguments("email-verify"), full);
  EXPECT_EQ(limited.status, 2);
  EXPECT_TRUE(limited.err.ends_with("\nCorvane: The command's output could not be written\n")) << limited.err;

  // Started without a standard output, pair still pairs but cannot say so;
  // nothing it opened on the way (keyring connection, sockets, the lock)
  // took the free descriptor and received the text instead.
  Json pairing = server.createPairingCode();
  test::RunOptions closed;
  closed.input = pairing["code"].get<std::string>() + "\n";
  // Runs pair with its standard output closed. The pairing is still stored, and the lock file
  // stays empty, so the success line did not land in it.
  closed.closeOutput = true;
  auto result = test::runProgram(CORVANE_TOOL_PATH, arguments("pair"), closed);
  EXPECT_EQ(result.status, 2);
  EXPECT_TRUE(result.err.ends_with("\nCorvane: The command's output could not be written\n")) << result.err;
  expectPaired(pairing);
  EXPECT_EQ(readFile(data / "executor.lock"), "");
}

// A token is only ever in one store: a pairing clears what this directory
// left in the other, whichever way it went.
TEST_F(PairingCommandsTest, TheFileIsUsedWhenAskedForEvenWithAKeyringAndEitherPairingClearsTheOtherStore) {
  // A stale token already sits in the keyring store, so the file-store pairing must remove it.
  const std::string stale = "tok_STALESTALESTALESTALESTALESTALESTALE";
  TokenVault keyringVault(data);
  // A vault over the token file under home; tokenFile() gives that file's path.
  TokenVault fileVault(data, TokenStoreKind::file, home);
  keyringVault.set(stale);

  Json pairing = server.createPairingCode();
  auto result = tool("pair", pairing["code"].get<std::string>() + "\n", {"--token-store", "file"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "Enter the pairing code from the iPhone app: \n") << "asked for: no notice";
  EXPECT_EQ(fileVault.get(), pairing["token"].get<std::string>());
  EXPECT_EQ(keyringVault.get(), std::nullopt) << "the stale keyring token stayed";
  // The record names the file store, so later commands know where to read the token.
  EXPECT_EQ(parseJSON(readFile(data / "coordinator.json")).value_or(Json())["tokenStore"], "file");

  // The next pairing of the directory, with the keyring, clears the file.
  fs::remove_all(data);
  // The reverse direction: a stale token in the file, then a pairing with the default store, which
  // must remove the file entirely.
  TokenVault(data, TokenStoreKind::file, home).set(stale);
  Json again = pairByCode();
  expectPaired(again);
  EXPECT_EQ(fileVault.get(), std::nullopt);
  EXPECT_FALSE(fs::exists(fileVault.tokenFile()));
}

TEST_F(PairingCommandsTest, SignOutLeavesAMarkerForTheAgent) {
  // Before any pairing, sign-out is refused and leaves no marker.
  expectFailure(tool("sign-out"), "Local secure storage is unavailable");
  EXPECT_FALSE(fs::exists(data / "sign-out.json"));

  Json pairing = pairByCode();
  // Run twice: the second call gives the same answer and leaves the same marker.
  for (int i = 0; i < 2; ++i) {
    auto result = tool("sign-out");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(output(result), (Json{{"signOutPending", true}}));
  }
  EXPECT_EQ(parseJSON(readFile(data / "sign-out.json")), (Json{{"requested", true}}));
  // The marker is private to the owner, like coordinator.json.
  EXPECT_EQ(mode(data / "sign-out.json"), 0600u);
  expectPaired(pairing);
  // Sign-out only leaves the marker: the pairing stays, and nothing is sent to the coordinator's
  // sign-out path.
  EXPECT_TRUE(server.requests("/v1/executor/sign-out").empty());
}

}  // namespace
}  // namespace corvane
