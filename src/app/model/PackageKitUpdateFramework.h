#pragma once

#include <qcoro/qcorotask.h>

#include <QDBusConnection>
#include <QObject>
#include <QSettings>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/model/UpdateFramework.h"

namespace corvane::app {

// Updates the installed package through PackageKit (org.freedesktop.PackageKit,
// the system service the desktop's software centres use; it asks polkit
// whether the user may install). A check refreshes the package lists (going
// on with the last ones when that fails) and asks for an update of our package; an update found by "Check for Updates…"
// is installed at once, one found by an automatic check is downloaded and installed at once or at quit, as the
// automatic-install setting says. Either way the delegate drains the executor before it calls the install step, which
// updates the package and then relaunches the app into the new build.
//
// Lives on the main thread; every D-Bus call is asynchronous and bounded by a
// timeout, and every transaction by a deadline. Signals are only taken from
// the PackageKit connection that created the transaction. At most one check
// or installation runs at a time (canCheckForUpdates is false meanwhile).
class PackageKitUpdateFramework : public QObject, public UpdateFramework {
  Q_OBJECT

 public:
  // Where the automatic settings and the time of the last check persist.
  static constexpr const char* automaticChecksKey = "UpdatesCheckAutomatically";
  static constexpr const char* automaticInstallsKey = "UpdatesInstallAutomatically";
  static constexpr const char* lastCheckKey = "UpdatesLastCheck";

  struct Options {
    std::string package;            // the Debian package to update
    QSettings* settings = nullptr;  // the app's settings; must outlive the framework
    std::chrono::milliseconds callTimeout = std::chrono::seconds(25);
    std::chrono::milliseconds refreshTimeout = std::chrono::minutes(10);
    std::chrono::milliseconds queryTimeout = std::chrono::minutes(2);
    std::chrono::milliseconds installTimeout = std::chrono::minutes(60);
    std::chrono::milliseconds checkInterval = std::chrono::hours(24);
    // How long after PackageKit did not answer it is asked again.
    std::chrono::milliseconds pingRetry = std::chrono::hours(1);
    // Starts the new build and quits this one; false when it could not start.
    std::function<bool()> relaunch;
  };

  PackageKitUpdateFramework(UpdateFrameworkDelegate& delegate, QDBusConnection bus, Options options,
                            QObject* parent = nullptr);
  ~PackageKitUpdateFramework() override;

  // Whether this app runs from the installed package and that package brings
  // its own update source: dpkg's file list of the package (under dpkgInfo)
  // names the executable and an apt source entry. A cheap file read, no D-Bus.
  static bool installedWithUpdateSource(const std::string& package, const std::filesystem::path& executable,
                                        const std::filesystem::path& dpkgInfo = "/var/lib/dpkg/info");

  // The relaunch the app uses: starts executable detached, then quits.
  static std::function<bool()> relaunchInto(std::filesystem::path executable);

  void start() override;
  void checkForUpdates() override;
  bool canCheckForUpdates() const override { return started_ && reachable_ && !busy_; }
  bool automaticallyChecksForUpdates() const override;
  void setAutomaticallyChecksForUpdates(bool value) override;
  bool automaticallyDownloadsUpdates() const override;
  void setAutomaticallyDownloadsUpdates(bool value) override;
  void observe(std::function<void()> canCheckChanged, std::function<void()> automaticChecksChanged,
               std::function<void()> automaticDownloadsChanged) override;

 private:
  class Transaction;
  struct Failure {
    UpdateErrorIdentity identity;
  };

  QCoro::Task<> ping();
  QCoro::Task<> check(bool userInitiated);
  QCoro::Task<> install(std::string packageId);
  // Runs one transaction: creates it, calls method on it with arguments,
  // and waits for Finished. Throws Failure.
  QCoro::Task<std::vector<std::pair<unsigned, std::string>>> run(QString method, QList<QVariant> arguments,
                                                                 std::chrono::milliseconds deadline, bool interactive);
  QCoro::Task<QDBusMessage> call(QDBusMessage message);
  void setBusy(bool value);
  void scheduleCheck();
  void notifyCanCheck();

  UpdateFrameworkDelegate& delegate_;
  QDBusConnection bus_;
  Options options_;
  QTimer checkTimer_;
  bool started_ = false;
  bool reachable_ = false;
  bool unreachableReported_ = false;
  bool busy_ = false;
  std::function<void()> canCheckChanged_;
  std::function<void()> automaticChecksChanged_;
  std::function<void()> automaticDownloadsChanged_;
};

}  // namespace corvane::app
