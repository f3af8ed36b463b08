#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusObjectPath>
#include <QObject>
#include <QStringList>

#include <filesystem>
#include <nlohmann/json.hpp>

namespace corvane::tools {

// org.freedesktop.PackageKit as its interface files describe it, for the few
// methods the app's updater uses. Every transaction reads the script anew, so
// a test may change it between steps:
//   {"updates": [{"info": 5, "id": "corvane;2.0-1;amd64;repo"}, ...],
//    "RefreshCache" | "GetUpdates" | "UpdatePackages" | "download":
//        {"error": 48, "details": "...", "exit": 2, "delayMs": 100, "silent": true}}
// (packagekitd 1.2.6 refuses an unauthorised call that way: ErrorCode(48,
// "Failed to obtain authentication.") then Finished(2, 0).)
// A method's entry, when present, says how its transaction ends: ErrorCode
// (when "error"), then Finished with "exit" (success when absent, failed
// after an error); "silent" never finishes it. "download" is UpdatePackages
// with the only-download flag. Each call is appended to the journal as one
// JSON line: {"method", "path", and its arguments}.
class PackageKitStandIn : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.PackageKit")
  Q_PROPERTY(uint VersionMajor READ versionMajor)
  Q_PROPERTY(uint VersionMinor READ versionMinor)
  Q_PROPERTY(uint VersionMicro READ versionMicro)
  Q_PROPERTY(QString BackendName READ backendName)

 public:
  PackageKitStandIn(QDBusConnection bus, std::filesystem::path script, std::filesystem::path journal);

  uint versionMajor() const { return 1; }
  uint versionMinor() const { return 2; }
  uint versionMicro() const { return 6; }
  QString backendName() const { return QStringLiteral("standin"); }

  nlohmann::json script() const;
  void note(nlohmann::json entry) const;
  QDBusConnection& bus() { return bus_; }

 public slots:
  QDBusObjectPath CreateTransaction();

 private:
  QDBusConnection bus_;
  std::filesystem::path script_;
  std::filesystem::path journal_;
  unsigned next_ = 1;
};

// One transaction object, at "/<number>_<letters>" as the daemon names them.
class StandInTransaction : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.PackageKit.Transaction")

 public:
  StandInTransaction(PackageKitStandIn& daemon, QString path);

 public slots:
  void SetHints(const QStringList& hints);
  void RefreshCache(bool force);
  void GetUpdates(qulonglong filter);
  void Resolve(qulonglong filter, const QStringList& packages);
  void UpdatePackages(qulonglong transactionFlags, const QStringList& packageIds);
  void Cancel();

 signals:
  void Package(uint info, const QString& packageId, const QString& summary);
  void ErrorCode(uint code, const QString& details);
  void Finished(uint exit, uint runtime);
  void Destroy();

 private:
  bool begin(const char* method);
  void end(const nlohmann::json& outcome, std::vector<std::pair<uint, QString>> packages);

  PackageKitStandIn& daemon_;
  QString path_;
  bool running_ = false;
  bool finished_ = false;
};

}  // namespace corvane::tools
