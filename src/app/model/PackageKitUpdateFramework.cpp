#include "app/model/PackageKitUpdateFramework.h"

#include <qcoro/qcorosignal.h>

#include <QCoreApplication>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDateTime>
#include <QPointer>
#include <QProcess>

#include <fstream>
#include <memory>

namespace corvane::app {

namespace fs = std::filesystem;

namespace {

constexpr const char* service = "org.freedesktop.PackageKit";
constexpr const char* rootPath = "/org/freedesktop/PackageKit";
constexpr const char* transactionInterface = "org.freedesktop.PackageKit.Transaction";

// PackageKit's enumerations (pk-enum.h), as numbers on the bus.
constexpr unsigned infoInstalled = 1;
constexpr unsigned infoBlocked = 9;
constexpr unsigned exitSuccess = 1;
constexpr qulonglong filterNone = 1ULL << 1;
constexpr qulonglong flagOnlyTrusted = 1ULL << 1;
constexpr qulonglong flagOnlyDownload = 1ULL << 3;

// A package id is "name;version;arch;data"; anything longer is not a package.
constexpr qsizetype maximumPackageId = 1024;
constexpr int maximumPackages = 100000;
// dpkg's file list of one package: the bundle's files and a few more.
constexpr std::uintmax_t maximumFileList = 16 << 20;

std::optional<std::string> versionOf(const std::string& packageId, const std::string& package) {
  auto first = packageId.find(';');
  if (first == std::string::npos || packageId.substr(0, first) != package) return std::nullopt;
  auto second = packageId.find(';', first + 1);
  if (second == std::string::npos || second == first + 1) return std::nullopt;
  return packageId.substr(first + 1, second - first - 1);
}

QList<QVariant> updateArguments(qulonglong flags, const std::string& packageId) {
  return {QVariant::fromValue(flags), QStringList{QString::fromStdString(packageId)}};
}

}  // namespace

// Collects what PackageKit says about one transaction. Only the daemon that
// created it is listened to: anyone on the bus may send signals.
class PackageKitUpdateFramework::Transaction : public QObject, protected QDBusContext {
  Q_OBJECT

  // The transaction's signals the updater reads, and the slot each goes to.
  static constexpr std::pair<const char*, const char*> signalSlots[] = {
      {"Package", SLOT(onPackage(uint, QString, QString))},
      {"ErrorCode", SLOT(onErrorCode(uint, QString))},
      {"Finished", SLOT(onFinished(uint, uint))},
      {"Destroy", SLOT(onDestroy())},
  };

 public:
  Transaction(QDBusConnection bus, QString owner, QString path)
      : bus_(std::move(bus)), owner_(std::move(owner)), path_(std::move(path)) {
    for (const auto& [name, slot] : signalSlots) bus_.connect(QString(), path_, transactionInterface, name, this, slot);
  }
  ~Transaction() override {
    for (const auto& [name, slot] : signalSlots)
      bus_.disconnect(QString(), path_, transactionInterface, name, this, slot);
  }

  std::vector<std::pair<unsigned, std::string>> packages;
  std::optional<unsigned> error;
  std::optional<unsigned> exit;

 signals:
  void ended(bool finished);

 public slots:
  void onPackage(uint info, const QString& packageId, const QString&) {
    if (!ours() || packageId.size() > maximumPackageId || packages.size() >= maximumPackages) return;
    packages.emplace_back(info, packageId.toStdString());
  }
  void onErrorCode(uint code, const QString&) {
    if (ours() && !error) error = code;
  }
  void onFinished(uint code, uint) {
    if (!ours() || exit) return;
    exit = code;
    emit ended(true);
  }
  // The daemon dropped the transaction without finishing it.
  void onDestroy() {
    if (ours() && !exit) emit ended(false);
  }

 private:
  bool ours() const { return calledFromDBus() && message().service() == owner_; }

  QDBusConnection bus_;
  QString owner_;
  QString path_;
};

PackageKitUpdateFramework::PackageKitUpdateFramework(UpdateFrameworkDelegate& delegate, QDBusConnection bus,
                                                     Options options, QObject* parent)
    : QObject(parent), delegate_(delegate), bus_(std::move(bus)), options_(std::move(options)) {
  checkTimer_.setSingleShot(true);
  connect(&checkTimer_, &QTimer::timeout, this, [this] {
    if (busy_ || !automaticallyChecksForUpdates()) {
      scheduleCheck();
      return;
    }
    check(false);
  });
}

PackageKitUpdateFramework::~PackageKitUpdateFramework() = default;

bool PackageKitUpdateFramework::installedWithUpdateSource(const std::string& package, const fs::path& executable,
                                                          const fs::path& dpkgInfo) {
  if (package.empty() || package.find('/') != std::string::npos) return false;
  fs::path list = dpkgInfo / (package + ".list");
  std::error_code error;
  auto status = fs::symlink_status(list, error);
  if (error || !fs::is_regular_file(status)) return false;
  auto size = fs::file_size(list, error);
  if (error || size > maximumFileList) return false;
  std::ifstream input(list);
  std::string wanted = executable.lexically_normal().string();
  bool hasExecutable = false;
  bool hasSource = false;
  for (std::string line; std::getline(input, line);) {
    if (line == wanted) hasExecutable = true;
    // The package's own apt source: present only in builds made with a repository.
    if (line.starts_with("/etc/apt/sources.list.d/") && line.ends_with(".sources")) hasSource = true;
  }
  return hasExecutable && hasSource;
}

std::function<bool()> PackageKitUpdateFramework::relaunchInto(fs::path executable) {
  return [executable = std::move(executable)] {
    // Only one instance runs per session, and a new one started while this
    // one is still up would hand over to it and exit. So a shell waits for
    // this process to end (at most half a minute) and then starts the build,
    // unless a link has taken its place meanwhile (never followed).
    const QString script = QStringLiteral(
        "i=0; while kill -0 \"$1\" 2>/dev/null && [ $i -lt 150 ]; do sleep 0.2; i=$((i+1)); done; "
        "[ -L \"$2\" ] && exit 1; exec \"$2\"");
    QStringList arguments{"-c", script, "sh", QString::number(QCoreApplication::applicationPid()),
                          QString::fromStdString(executable.string())};
    if (!QProcess::startDetached("/bin/sh", arguments)) return false;
    QCoreApplication::quit();
    return true;
  };
}

void PackageKitUpdateFramework::observe(std::function<void()> canCheckChanged,
                                        std::function<void()> automaticChecksChanged,
                                        std::function<void()> automaticDownloadsChanged) {
  canCheckChanged_ = std::move(canCheckChanged);
  automaticChecksChanged_ = std::move(automaticChecksChanged);
  automaticDownloadsChanged_ = std::move(automaticDownloadsChanged);
}

bool PackageKitUpdateFramework::automaticallyChecksForUpdates() const {
  // Checking is harmless (it installs nothing), so it is on until turned off.
  return !options_.settings || options_.settings->value(automaticChecksKey, true).toBool();
}

void PackageKitUpdateFramework::setAutomaticallyChecksForUpdates(bool value) {
  if (!options_.settings || automaticallyChecksForUpdates() == value) return;
  options_.settings->setValue(automaticChecksKey, value);
  options_.settings->sync();
  scheduleCheck();
  if (automaticChecksChanged_) automaticChecksChanged_();
}

bool PackageKitUpdateFramework::automaticallyDownloadsUpdates() const {
  return options_.settings && options_.settings->value(automaticInstallsKey, false).toBool();
}

void PackageKitUpdateFramework::setAutomaticallyDownloadsUpdates(bool value) {
  if (!options_.settings || automaticallyDownloadsUpdates() == value) return;
  options_.settings->setValue(automaticInstallsKey, value);
  options_.settings->sync();
  if (automaticDownloadsChanged_) automaticDownloadsChanged_();
}

void PackageKitUpdateFramework::notifyCanCheck() {
  if (canCheckChanged_) canCheckChanged_();
}

void PackageKitUpdateFramework::setBusy(bool value) {
  busy_ = value;
  notifyCanCheck();
}

void PackageKitUpdateFramework::start() {
  if (started_) return;
  started_ = true;
  // Not from within start(): the delegate hears of a failure after its own start.
  QPointer<PackageKitUpdateFramework> self(this);
  QTimer::singleShot(0, this, [self] {
    if (self) self->ping();
  });
}

// The next automatic check: an interval after the last one, whenever the app
// ran then; at once when the last one is older or unknown.
void PackageKitUpdateFramework::scheduleCheck() {
  checkTimer_.stop();
  if (!started_ || !reachable_ || !automaticallyChecksForUpdates()) return;
  auto interval = options_.checkInterval;
  std::chrono::milliseconds wait(0);
  if (options_.settings) {
    QDateTime last = options_.settings->value(lastCheckKey).toDateTime();
    if (last.isValid()) {
      auto since = std::chrono::milliseconds(last.msecsTo(QDateTime::currentDateTimeUtc()));
      // A clock set back makes the last check look like the future: check again in an interval.
      if (since.count() >= 0 && since < interval) wait = interval - since;
      if (since.count() < 0) wait = interval;
    }
  }
  checkTimer_.start(wait);
}

QCoro::Task<QDBusMessage> PackageKitUpdateFramework::call(QDBusMessage message) {
  QDBusPendingCallWatcher watcher(bus_.asyncCall(message, static_cast<int>(options_.callTimeout.count())));
  if (!watcher.isFinished()) co_await qCoro(&watcher, &QDBusPendingCallWatcher::finished);
  co_return watcher.reply();
}

// Whether PackageKit answers: its version, asked once at start. The bus
// starts the daemon on demand, which may take a moment.
QCoro::Task<> PackageKitUpdateFramework::ping() {
  QPointer<PackageKitUpdateFramework> self(this);
  auto message = QDBusMessage::createMethodCall(service, rootPath, "org.freedesktop.DBus.Properties", "Get");
  message << QString(service) << QString("VersionMajor");
  QDBusMessage reply = co_await call(message);
  if (!self) co_return;
  reachable_ = reply.type() == QDBusMessage::ReplyMessage;
  notifyCanCheck();
  if (!reachable_) {
    // Said once a session; asked again later, since the system bus or the
    // daemon may only be starting.
    if (!unreachableReported_) delegate_.didAbort({reply.errorName().toStdString(), 0});
    unreachableReported_ = true;
    QTimer::singleShot(options_.pingRetry, this, [self] {
      if (self) self->ping();
    });
    co_return;
  }
  scheduleCheck();
}

void PackageKitUpdateFramework::checkForUpdates() {
  if (!canCheckForUpdates()) return;
  check(true);
}

QCoro::Task<std::vector<std::pair<unsigned, std::string>>> PackageKitUpdateFramework::run(
    QString method, QList<QVariant> arguments, std::chrono::milliseconds deadline, bool interactive) {
  QPointer<PackageKitUpdateFramework> self(this);
  QDBusMessage created = co_await call(QDBusMessage::createMethodCall(service, rootPath, service, "CreateTransaction"));
  if (!self) throw Failure{{"Cancelled", 0}};
  if (created.type() != QDBusMessage::ReplyMessage || created.arguments().size() != 1 ||
      !created.arguments().front().canConvert<QDBusObjectPath>())
    throw Failure{{created.errorName().isEmpty() ? "org.freedesktop.DBus.Error.InvalidSignature"
                                                 : created.errorName().toStdString(),
                   0}};
  QString path = created.arguments().front().value<QDBusObjectPath>().path();
  Transaction transaction(bus_, created.service(), path);

  // Hints tell PackageKit whether a person waits (polkit may then ask them)
  // and which language its messages should be in.
  auto hints = QDBusMessage::createMethodCall(service, path, transactionInterface, "SetHints");
  hints << QStringList{QString("interactive=%1").arg(interactive ? "true" : "false"),
                       QString("background=%1").arg(interactive ? "false" : "true")};
  QDBusMessage hinted = co_await call(hints);
  if (!self) throw Failure{{"Cancelled", 0}};
  if (hinted.type() != QDBusMessage::ReplyMessage) throw Failure{{hinted.errorName().toStdString(), 0}};

  auto request = QDBusMessage::createMethodCall(service, path, transactionInterface, method);
  request.setArguments(arguments);
  QDBusMessage accepted = co_await call(request);
  if (!self) throw Failure{{"Cancelled", 0}};
  if (accepted.type() != QDBusMessage::ReplyMessage) throw Failure{{accepted.errorName().toStdString(), 0}};

  if (!transaction.exit) {
    auto ended = co_await qCoro(&transaction, &Transaction::ended, deadline);
    if (!self) throw Failure{{"Cancelled", 0}};
    if (!ended) {
      // Given up on: ask PackageKit to stop it, without waiting for the answer.
      bus_.asyncCall(QDBusMessage::createMethodCall(service, path, transactionInterface, "Cancel"));
      throw Failure{{"org.freedesktop.PackageKit.TimedOut", 0}};
    }
  }
  if (transaction.error) throw Failure{{service, static_cast<long long>(*transaction.error)}};
  if (!transaction.exit) throw Failure{{"org.freedesktop.PackageKit.Destroyed", 0}};
  if (*transaction.exit != exitSuccess)
    throw Failure{{"org.freedesktop.PackageKit.Exit", static_cast<long long>(*transaction.exit)}};
  co_return std::move(transaction.packages);
}

QCoro::Task<> PackageKitUpdateFramework::check(bool userInitiated) {
  QPointer<PackageKitUpdateFramework> self(this);
  setBusy(true);
  if (options_.settings) {
    options_.settings->setValue(lastCheckKey, QDateTime::currentDateTimeUtc());
    options_.settings->sync();
  }
  std::optional<UpdateErrorIdentity> failure;
  std::optional<std::pair<UpdateItem, std::string>> found;
  try {
    // Arguments are built apart: GCC 12 cannot keep a braced list alive across co_await.
    const QList<QVariant> refresh{false};
    try {
      co_await run(QStringLiteral("RefreshCache"), refresh, options_.refreshTimeout, userInitiated);
    } catch (const Failure&) {
      // Offline, or not allowed to refresh (polkit lets only users in a
      // session do that): the lists the system fetched last still tell.
    }
    if (!self) co_return;
    const QList<QVariant> query{QVariant::fromValue(filterNone)};
    auto updates = co_await run(QStringLiteral("GetUpdates"), query, options_.queryTimeout, userInitiated);
    if (!self) co_return;
    for (const auto& [info, packageId] : updates) {
      if (info == infoInstalled || info == infoBlocked) continue;
      if (auto version = versionOf(packageId, options_.package)) found.emplace(UpdateItem{*version}, packageId);
    }
    // Downloaded ahead when it is to install without asking, so that the
    // executor is stopped only for the installation itself.
    if (found && !userInitiated && automaticallyDownloadsUpdates()) {
      const QList<QVariant> download = updateArguments(flagOnlyTrusted | flagOnlyDownload, found->second);
      co_await run(QStringLiteral("UpdatePackages"), download, options_.installTimeout, false);
      if (!self) co_return;
    }
  } catch (const Failure& error) {
    if (!self) co_return;
    failure = error.identity;
  }
  setBusy(false);
  scheduleCheck();
  if (failure) {
    delegate_.didAbort(*failure);
    co_return;
  }
  if (!found) co_return;
  delegate_.didFindValidUpdate(found->first);
  auto installStep = [self, packageId = found->second] {
    if (self) self->install(packageId);
  };
  if (userInitiated) {
    // The person asked for it: install now, once the executor is drained.
    delegate_.willInstallUpdate(found->first);
    delegate_.shouldPostponeRelaunch(found->first, installStep);
  } else if (automaticallyDownloadsUpdates()) {
    delegate_.willInstallUpdateOnQuit(found->first, installStep);
  }
}

QCoro::Task<> PackageKitUpdateFramework::install(std::string packageId) {
  QPointer<PackageKitUpdateFramework> self(this);
  if (busy_) {
    delegate_.didAbort({"org.freedesktop.PackageKit.Busy", 0});
    co_return;
  }
  setBusy(true);
  std::optional<UpdateErrorIdentity> failure;
  try {
    const QList<QVariant> update = updateArguments(flagOnlyTrusted, packageId);
    co_await run(QStringLiteral("UpdatePackages"), update, options_.installTimeout, true);
  } catch (const Failure& error) {
    failure = error.identity;
  }
  if (!self) co_return;
  setBusy(false);
  if (!failure && !(options_.relaunch && options_.relaunch())) failure = UpdateErrorIdentity{"Relaunch", 0};
  // The new build restores the executor when it starts; a failure restores it here.
  if (failure) delegate_.didAbort(*failure);
}

}  // namespace corvane::app

#include "PackageKitUpdateFramework.moc"
