/*
 * Tests PackageKitUpdateFramework as driven by MacUpdater. Each fixture starts a private
 * dbus-daemon from a generated config and a scripted PackageKit daemon on that bus, which logs
 * each call it gets as a JSON line in a journal. It then builds an updater whose lifecycle talks
 * to a scripted helper tool and a recorded background service. Tests write the daemon's answers to
 * script.json, start sessions and wait on the event loop. They then compare the journal's methods,
 * the tool's commands, the service's calls and the events in logs/updates.jsonl. The last two
 * tests need no private bus: one runs only when an environment variable names a package, and the
 * other checks installedWithUpdateSource against list files.
 */
#include "app/model/PackageKitUpdateFramework.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDateTime>
#include <QProcess>

#include <cstdlib>
#include <fstream>
#include <iostream>

#include "app/model/MacUpdater.h"
#include "app/model/ModelStandIns.h"
#include "app/model/ModelTesting.h"

namespace corvane::test {
namespace {

using namespace app;
using nlohmann::json;

// Gives one JSON value per line. A missing file gives an empty vector, because the first getline
// fails at once; a line that is not JSON throws from json::parse.
std::vector<json> lines(const std::filesystem::path& file) {
  std::vector<json> found;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) found.push_back(json::parse(line));
  return found;
}

// The updater against the PackageKit stand-in on a bus of its own, with the
// executor's drain through the stand-in tool and a recorded relaunch.
class PackageKitUpdateFrameworkTest : public testing::Test {
 protected:
  // The one id that must reach UpdatePackages. Its version field "2.0-1" is what the logged events
  // carry as targetBuild.
  static constexpr const char* ourUpdate = "corvane;2.0-1;amd64;corvane-production";

  // Order matters here: the bus must print its address before the daemon can be handed it, and
  // script.json must exist before the daemon starts, since its path is the daemon's first
  // argument.
  PackageKitUpdateFrameworkTest()
      : defaults(QString::fromStdString((directory / "defaults.ini").string()), QSettings::IniFormat) {
    ensureApplication();
    bundle.buildChannel = "production";
    bundle.publicEDKey = "key";
    // Any client may own any name and send to or receive from anyone, so the daemon can claim its
    // name and a second connection can later send signals. The socket lives in the temporary
    // directory.
    std::ofstream(directory / "bus.conf")
        << "<busconfig><type>session</type><listen>unix:dir=" << directory.path().string()
        << "</listen><policy context=\"default\"><allow send_destination=\"*\"/><allow own=\"*\"/>"
           "<allow receive_sender=\"*\"/></policy></busconfig>";
    // --nofork keeps dbus-daemon as the child that the destructor kills; --print-address=1 writes
    // the address to stdout, where readLine picks it up.
    bus.setProgram("dbus-daemon");
    bus.setArguments({"--nofork", "--print-address=1",
                      QString::fromStdString("--config-file=" + (directory / "bus.conf").string())});
    bus.start();
    // These are EXPECTs, not ASSERTs, because the code is in a constructor. If the bus died,
    // readLine gives nothing and address stays empty.
    EXPECT_TRUE(waitUntil([this] { return bus.canReadLine() || bus.state() == QProcess::NotRunning; }));
    address = QString::fromUtf8(bus.readLine()).trimmed();
    // An empty script, so the file the daemon is given already exists.
    script({});
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The daemon finds the private bus through the system-bus variable, so it never registers on
    // the machine's real system bus.
    environment.insert("DBUS_SYSTEM_BUS_ADDRESS", address);
    daemon.setProcessEnvironment(environment);
    daemon.setProgram(PACKAGEKIT_STANDIN_PATH);
    daemon.setArguments(
        {QString::fromStdString((directory / "script.json").string()), QString::fromStdString(journal.string())});
    daemon.start();
    EXPECT_TRUE(waitUntil([this] { return daemon.canReadLine() || daemon.state() == QProcess::NotRunning; }));
    // The daemon prints "ready" once it is set up; connecting before that could reach a bus where
    // it has no name yet.
    EXPECT_EQ(daemon.readLine().trimmed(), "ready");
    // The connection is named so that the destructor can remove it by that name.
    connection = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, "packagekit-test"));
    // The service reports itself enabled, so the lifecycle treats the executor as running and
    // drains it before an install.
    service->current = LoginItemStatus::enabled;
  }

  // The updater goes first, because its framework holds a reference to *connection. The connection
  // is closed before both processes are killed.
  ~PackageKitUpdateFrameworkTest() override {
    updater.reset();
    connection.reset();
    QDBusConnection::disconnectFromBus("packagekit-test");
    for (QProcess* process : {&daemon, &bus}) {
      process->kill();
      process->waitForFinished();
    }
  }

  // Each call replaces the whole script; tests rewrite it between sessions to change PackageKit's
  // answers.
  void script(const json& value) { std::ofstream(directory / "script.json") << value.dump(); }

  // The executor drains at once for the preparation it is asked for.
  void executorDrains() {
    // The status names the same preparation id that prepare-update returns, with updateReady true,
    // so the first app-status after prepare-update ends the drain. cancel-update answers empty, so
    // a restore succeeds.
    json status = {
        {"paired", true},
        {"codexAvailable", true},
        {"health", {{"state", "online"}, {"updatedAt", "x"}, {"updatePreparationID", "u1"}, {"updateReady", true}}}};
    tool.script({{"prepare-update", {{"stdout", json({{"id", "u1"}}).dump()}}},
                 {"app-status", {{"stdout", status.dump()}}},
                 {"cancel-update", {{"stdout", ""}}}});
  }

  // The factory runs when MacUpdater asks for the framework, so it reads installTimeout and
  // pingRetry then; a test changes them before startSession.
  std::unique_ptr<MacUpdater> makeUpdater() {
    UpdateFrameworkFactory factory = [this](UpdateFrameworkDelegate& delegate) {
      PackageKitUpdateFramework::Options options;
      options.package = "corvane";
      options.settings = &defaults;
      options.installTimeout = installTimeout;
      options.pingRetry = pingRetry;
      // relaunchWorks is read at relaunch time. When it is false, the install counts as failed
      // with the "Relaunch" domain, as the failure test expects.
      options.relaunch = [this] {
        ++relaunches;
        return relaunchWorks;
      };
      return std::unique_ptr<UpdateFramework>(
          std::make_unique<PackageKitUpdateFramework>(delegate, *connection, std::move(options)));
    };
    // UpdateDiagnostics writes logs/updates.jsonl, which events() and the failure test read back.
    auto lifecycle = UpdateServiceLifecycle::live(defaults, HelperClient(tool.executable()), service);
    return std::make_unique<MacUpdater>(true, bundle, std::move(lifecycle), factory, UpdateDiagnostics(logs, "7"));
  }

  // A new app session, started until the framework asked PackageKit once.
  void startSession() {
    // The new updater is built before the assignment destroys the old one. Sessions share
    // defaults, the journal and the log, which is how state carries from one session to the next.
    updater = makeUpdater();
    finish(updater->start());
  }

  // CreateTransaction and SetHints are dropped, so the list holds only the calls that say what was
  // asked of PackageKit.
  std::vector<std::string> methods() {
    std::vector<std::string> found;
    for (const auto& line : lines(journal))
      if (line["method"] != "CreateTransaction" && line["method"] != "SetHints") found.push_back(line["method"]);
    return found;
  }

  // Each event gets a space and its targetBuild when one is logged;
  // {"event":"update_found","targetBuild":"2.0-1"} gives "update_found 2.0-1".
  std::vector<std::string> events() {
    std::vector<std::string> found;
    for (const auto& line : lines(logs / "updates.jsonl"))
      found.push_back(line["event"].get<std::string>() +
                      (line.contains("targetBuild") ? " " + line["targetBuild"].get<std::string>() : ""));
    return found;
  }

  // directory is declared first because journal, logs and the constructor's defaults path are all
  // built from it.
  TemporaryDirectory directory;
  std::filesystem::path journal = directory / "journal.jsonl";
  std::filesystem::path logs = directory / "logs";
  QSettings defaults;
  BundleInfo bundle;
  QProcess bus;
  QProcess daemon;
  QString address;
  std::unique_ptr<QDBusConnection> connection;
  StandInTool tool;
  std::shared_ptr<BackgroundServiceStandIn> service = std::make_shared<BackgroundServiceStandIn>();
  std::unique_ptr<MacUpdater> updater;
  int relaunches = 0;
  bool relaunchWorks = true;
  // These are long enough that no test meets them unless it shortens them, as the failure and ping
  // tests do.
  std::chrono::milliseconds installTimeout = std::chrono::minutes(60);
  std::chrono::milliseconds pingRetry = std::chrono::hours(1);
};

TEST_F(PackageKitUpdateFrameworkTest, AFoundUpdateInstallsOnlyAfterTheDrainAndRelaunches) {
  defaults.setValue(PackageKitUpdateFramework::automaticChecksKey, false);
  // Only ourUpdate may be installed: the installed entry and the other package's update must both
  // stay out of the ids.
  script({{"updates",
           {{{"info", 1}, {"id", "corvane;1.0-1;amd64;installed"}},
            {{"info", 5}, {"id", "other;3;amd64;debian"}},
            {{"info", 5}, {"id", ourUpdate}}}}});
  executorDrains();
  startSession();
  // With automatic checks off, the session's start leaves only transaction setup in the journal.
  ASSERT_TRUE(waitUntil([this] { return updater->canCheck(); }));
  EXPECT_TRUE(methods().empty());  // no automatic check

  updater->checkForUpdates();
  // The relaunch is the last step, so waiting for it covers the drain and the installation.
  ASSERT_TRUE(waitUntil([this] { return relaunches == 1; }));
  EXPECT_EQ(methods(), (std::vector<std::string>{"RefreshCache", "GetUpdates", "UpdatePackages"}));
  json install = lines(journal).back();
  EXPECT_EQ(install["flags"], 2);  // only trusted
  EXPECT_EQ(install["ids"], json::array({ourUpdate}));
  // The executor was drained and stopped before the installation.
  EXPECT_EQ(tool.commands(), (std::vector<std::string>{"cancel-update", "prepare-update", "app-status"}));
  EXPECT_EQ(service->calls, std::vector<std::string>{"unregister"});
  EXPECT_FALSE(updater->error());
  EXPECT_EQ(events(), (std::vector<std::string>{"executor_restored", "updater_started", "manual_check",
                                                "update_found 2.0-1", "installation_requested 2.0-1",
                                                "executor_drain_started", "executor_stopped_for_update"}));

  // The new build starts the service again.
  startSession();
  // The drain set the resume flag, so the new session's restore registers the service again and
  // then clears the flag.
  EXPECT_EQ(service->calls, (std::vector<std::string>{"unregister", "register"}));
  EXPECT_FALSE(defaults.value(UpdateServiceLifecycle::resumeKey, false).toBool());
  EXPECT_EQ(events().back(), "updater_started");
}

TEST_F(PackageKitUpdateFrameworkTest, AFailedInstallationRestoresTheExecutorAndSaysSo) {
  defaults.setValue(PackageKitUpdateFramework::automaticChecksKey, false);
  // Half a second bounds the wait in the "never finishes" case.
  installTimeout = std::chrono::milliseconds(500);
  executorDrains();
  struct Case {
    const char* name;
    json outcome;
    bool relaunches;
    std::string domain;
    long long code;
  } cases[] = {
      // polkit said no (or the person cancelled its dialog).
      {"refused",
       {{"error", 48}, {"details", "Failed to obtain authentication."}},
       true,
       "org.freedesktop.PackageKit",
       48},
      {"aborted", {{"exit", 3}}, true, "org.freedesktop.PackageKit.Exit", 3},
      {"broken", {{"error", 13}, {"details", "dependencies"}}, true, "org.freedesktop.PackageKit", 13},
      {"never finishes", {{"silent", true}}, true, "org.freedesktop.PackageKit.TimedOut", 0},
      {"installed, but the new build does not start", json::object(), false, "Relaunch", 0},
  };
  // The cases share one fixture: each resets the counters and the log, then starts a new session,
  // which replaces the previous updater.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service->calls.clear();
    relaunches = 0;
    relaunchWorks = c.relaunches;
    std::filesystem::remove(logs / "updates.jsonl");
    // For the relaunch case the empty outcome lets the installation succeed, so only the relaunch
    // can fail.
    script({{"updates", {{{"info", 5}, {"id", ourUpdate}}}}, {"UpdatePackages", c.outcome}});
    startSession();
    ASSERT_TRUE(waitUntil([this] { return updater->canCheck(); }));
    updater->checkForUpdates();
    // A register following the drain's unregister shows that the executor was restored after the
    // failure.
    ASSERT_TRUE(waitUntil([this] { return service->calls.size() == 2; }));
    EXPECT_EQ(service->calls, (std::vector<std::string>{"unregister", "register"}));
    EXPECT_EQ(tool.commands().back(), "cancel-update");
    EXPECT_TRUE(updater->error());
    EXPECT_FALSE(updater->installationPending());
    // A relaunch is tried only when the installation succeeded, which happens just in the last
    // case.
    EXPECT_EQ(relaunches, c.relaunches ? 0 : 1);
    std::vector<json> logged = lines(logs / "updates.jsonl");
    auto aborted =
        std::find_if(logged.begin(), logged.end(), [](const json& line) { return line["event"] == "update_aborted"; });
    ASSERT_NE(aborted, logged.end());
    EXPECT_EQ((*aborted)["errorDomain"], c.domain);
    EXPECT_EQ((*aborted)["errorCode"], c.code);
    // After a failure, a check is allowed again within the same session.
    ASSERT_TRUE(waitUntil([this] { return updater->canCheck(); }));  // free to try again
  }
  // The transaction given up on was cancelled in PackageKit too.
  auto asked = methods();
  // Only the silent case leaves a transaction running when the updater gives up, so exactly one
  // Cancel is expected across all cases.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "Cancel"), 1);
}

// Anyone on the bus may send signals with a transaction's path; only the
// daemon's count.
TEST_F(PackageKitUpdateFrameworkTest, SignalsFromOthersOnTheBusAreIgnored) {
  defaults.setValue(PackageKitUpdateFramework::automaticChecksKey, false);
  executorDrains();
  // delayMs keeps the transaction open for a second, so the forged signal arrives first; error 48
  // then ends it as a failure.
  script({{"updates", {{{"info", 5}, {"id", ourUpdate}}}}, {"UpdatePackages", {{"delayMs", 1000}, {"error", 48}}}});
  startSession();
  ASSERT_TRUE(waitUntil([this] { return updater->canCheck(); }));
  updater->checkForUpdates();
  ASSERT_TRUE(waitUntil([this] { return !methods().empty() && methods().back() == "UpdatePackages"; }));
  // The last journal line is the UpdatePackages call, and its path is the transaction's object
  // path that the forged signal reuses.
  std::string path = lines(journal).back()["path"];
  // This second connection gets its own unique name, so its signals do not come from the daemon's
  // name owner.
  QDBusConnection other = QDBusConnection::connectToBus(address, "packagekit-impostor");
  auto finished =
      QDBusMessage::createSignal(QString::fromStdString(path), "org.freedesktop.PackageKit.Transaction", "Finished");
  finished << 1u << 0u;
  EXPECT_TRUE(other.send(finished));
  // Either a restore after failure or a relaunch ends the wait. No relaunch and an error mean the
  // forged Finished was ignored and the real error decided the outcome.
  ASSERT_TRUE(waitUntil([this] { return service->calls.size() == 2 || relaunches > 0; }));
  EXPECT_EQ(relaunches, 0);
  EXPECT_TRUE(updater->error());
  QDBusConnection::disconnectFromBus("packagekit-impostor");
}

TEST_F(PackageKitUpdateFrameworkTest, AutomaticChecksFollowTheSettings) {
  executorDrains();

  // Checks on, installs off: the update is only reported, even when the
  // lists could not be refreshed.
  script({{"updates", {{{"info", 8}, {"id", ourUpdate}}}}, {"RefreshCache", {{"error", 48}}}});
  startSession();
  ASSERT_TRUE(waitUntil([this] { return methods().size() == 2; }));
  ASSERT_TRUE(waitUntil([this] { return updater->canCheck(); }));
  EXPECT_TRUE(updater->automaticallyChecks());
  EXPECT_FALSE(updater->automaticallyInstalls());
  EXPECT_EQ(events().back(), "update_found 2.0-1");
  // The last check is recorded even though the refresh failed, which is what keeps the next
  // session from checking again.
  EXPECT_TRUE(defaults.value(PackageKitUpdateFramework::lastCheckKey).toDateTime().isValid());

  // The next session within the interval does not check again.
  script({{"updates", {{{"info", 8}, {"id", ourUpdate}}}}});
  startSession();
  ASSERT_TRUE(waitUntil([this] { return updater->canCheck(); }));
  // Processing pending events lets any queued check start before the journal is counted.
  QCoreApplication::processEvents();
  EXPECT_EQ(methods().size(), 2u);

  // Installs on, and the last check long ago: downloaded, drained, installed, relaunched.
  updater->setAutomaticallyInstalls(true);
  // Backdating the last check by two days puts it outside the interval, so this session checks at
  // once.
  defaults.setValue(PackageKitUpdateFramework::lastCheckKey, QDateTime::currentDateTimeUtc().addDays(-2));
  startSession();
  ASSERT_TRUE(waitUntil([this] { return relaunches == 1; }));
  std::vector<json> all = lines(journal);
  EXPECT_EQ(methods(), (std::vector<std::string>{"RefreshCache", "GetUpdates", "RefreshCache", "GetUpdates",
                                                 "UpdatePackages", "UpdatePackages"}));
  // The last UpdatePackages is preceded by its own CreateTransaction and SetHints lines, so four
  // lines from the end is the download-ahead call.
  EXPECT_EQ(all[all.size() - 4]["flags"], 2 | 8);  // downloaded ahead, only trusted
  EXPECT_EQ(all.back()["flags"], 2);
  // The earlier sessions never touched the service, so the drain's unregister is its only call.
  EXPECT_EQ(service->calls, std::vector<std::string>{"unregister"});
  auto logged = events();
  EXPECT_NE(std::find(logged.begin(), logged.end(), "download_verified 2.0-1"), logged.end());
  EXPECT_EQ(logged.back(), "executor_stopped_for_update");

  // Checks off: nothing is asked of PackageKit.
  updater->setAutomaticallyChecks(false);
  // With the last check removed, only the checks-off setting can hold this session back.
  defaults.remove(PackageKitUpdateFramework::lastCheckKey);
  auto before = methods().size();
  startSession();
  ASSERT_TRUE(waitUntil([this] { return updater->canCheck(); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(methods().size(), before);
}

TEST_F(PackageKitUpdateFrameworkTest, UntilPackageKitAnswersNothingCanBeChecked) {
  // The daemon is killed before any session, so the framework's first ping finds no PackageKit
  // name on the bus.
  daemon.kill();
  daemon.waitForFinished();
  // A failed ping is retried every 200 ms, so the test sees a retry succeed soon after the
  // restart.
  pingRetry = std::chrono::milliseconds(200);
  executorDrains();
  startSession();
  // Three events allow for the session's start events before the abort.
  ASSERT_TRUE(waitUntil([this] { return events().size() >= 3; }));
  EXPECT_FALSE(updater->canCheck());
  auto aborted = lines(logs / "updates.jsonl").back();
  EXPECT_EQ(aborted["event"], "update_aborted");
  EXPECT_EQ(aborted["errorDomain"], "org.freedesktop.DBus.Error.ServiceUnknown");

  // PackageKit comes up later: asked again, it answers; the failure was logged once.
  daemon.start();
  // The restarted daemon keeps its program, arguments and environment; its "ready" line makes it
  // readable.
  ASSERT_TRUE(daemon.waitForReadyRead());
  ASSERT_TRUE(waitUntil([this] { return updater->canCheck(); }));
  auto logged = events();
  // The retries that failed before the restart did not log a second abort.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "update_aborted"), 1);
}

// By hand, against the real packagekitd on the system bus, never in CI:
// CORVANE_REAL_PACKAGEKIT=<an installed package with an update waiting>.
// An automatic check finds its update; a "Check for Updates…" then asks to
// install it, which polkit refuses to a user outside a session (run as one),
// and the executor is restored. Run as root, that installs the update.
TEST(RealPackageKit, FindsAnUpdateAndIsRefusedItsInstallation) {
  const char* package = std::getenv("CORVANE_REAL_PACKAGEKIT");
  if (!package) GTEST_SKIP() << "set CORVANE_REAL_PACKAGEKIT to try the real packagekitd";
  ensureApplication();
  TemporaryDirectory directory;
  QSettings defaults(QString::fromStdString((directory / "defaults.ini").string()), QSettings::IniFormat);
  StandInTool tool;
  // The same answers as executorDrains, so a drain succeeds at once.
  tool.script(
      {{"cancel-update", {{"stdout", ""}}},
       {"prepare-update", {{"stdout", json({{"id", "u1"}}).dump()}}},
       {"app-status",
        {{"stdout",
          json({{"paired", true},
                {"codexAvailable", true},
                {"health",
                 {{"state", "online"}, {"updatedAt", "x"}, {"updatePreparationID", "u1"}, {"updateReady", true}}}})
              .dump()}}}});
  auto service = std::make_shared<BackgroundServiceStandIn>();
  service->current = LoginItemStatus::enabled;
  BundleInfo bundle;
  bundle.buildChannel = "production";
  bundle.publicEDKey = "key";
  int relaunches = 0;
  UpdateFrameworkFactory factory = [&](UpdateFrameworkDelegate& delegate) {
    PackageKitUpdateFramework::Options options;
    options.package = package;
    options.settings = &defaults;
    // The relaunch always reports success; it is counted so the wait below can tell an
    // installation from a refusal.
    options.relaunch = [&] { return ++relaunches > 0; };
    return std::unique_ptr<UpdateFramework>(
        std::make_unique<PackageKitUpdateFramework>(delegate, QDBusConnection::systemBus(), std::move(options)));
  };
  std::filesystem::path logs = directory / "logs";
  MacUpdater updater(true, bundle, UpdateServiceLifecycle::live(defaults, HelperClient(tool.executable()), service),
                     factory, UpdateDiagnostics(logs, "7"));
  finish(updater.start());
  auto logged = [&] {
    std::vector<std::string> found;
    for (const auto& line : lines(logs / "updates.jsonl")) {
      found.push_back(line.dump());
      std::cout << line.dump() << '\n';
    }
    return found;
  };
  // The first three log lines and a permitted check mark the automatic check as done.
  ASSERT_TRUE(waitUntil([&] { return lines(logs / "updates.jsonl").size() >= 3 && updater.canCheck(); }));
  logged();
  updater.checkForUpdates();
  // As root a relaunch ends the wait; a refusal ends it with the restore's register. The results
  // are printed, not asserted.
  ASSERT_TRUE(waitUntil([&] { return relaunches > 0 || service->calls.size() == 2; }));
  logged();
  std::cout << "relaunches " << relaunches << ", service " << testing::PrintToString(service->calls) << ", error "
            << updater.error().value_or("none") << '\n';
}

TEST(PackageKitInstallation, OnlyTheInstalledPackageWithItsSourceIsUpdated) {
  TemporaryDirectory info;
  // The list must contain this exact path for the package to count as this app's install.
  std::filesystem::path executable = "/opt/corvane/Corvane.app/Contents/MacOS/CorvaneMenuBar";
  struct Case {
    const char* name;
    std::string list;
    bool updated;
  } cases[] = {
      {"package with source",
       "/opt/corvane/Corvane.app/Contents/MacOS/CorvaneMenuBar\n"
       "/etc/apt/sources.list.d/corvane-production.sources\n",
       true},
      {"no source", "/opt/corvane/Corvane.app/Contents/MacOS/CorvaneMenuBar\n", false},
      {"another executable", "/opt/other/CorvaneMenuBar\n/etc/apt/sources.list.d/corvane-production.sources\n", false},
      {"not installed", "", false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(info / "corvane.list");
    // The "not installed" case leaves no list file at all.
    if (!c.list.empty()) std::ofstream(info / "corvane.list") << c.list;
    EXPECT_EQ(PackageKitUpdateFramework::installedWithUpdateSource("corvane", executable, info.path()), c.updated)
        << c.name;
  }
  // A planted link is not dpkg's list.
  std::ofstream(info / "real.list") << cases[0].list;
  std::filesystem::remove(info / "corvane.list");
  std::filesystem::create_symlink(info / "real.list", info / "corvane.list");
  EXPECT_FALSE(PackageKitUpdateFramework::installedWithUpdateSource("corvane", executable, info.path()));
  // A package name that climbs out of the info folder must also give false.
  EXPECT_FALSE(PackageKitUpdateFramework::installedWithUpdateSource("../real", executable, info.path()));
}

}  // namespace
}  // namespace corvane::test
