/*
 * Runs a scripted PackageKit daemon over D-Bus: CreateTransaction registers a new
 * StandInTransaction on the bus, and each role method on it journals its arguments, rereads the
 * script and passes that role's entry to end. end answers later from a timer with Package or
 * ErrorCode, then Finished, then Destroy, while Cancel can end the transaction at once. The shared
 * finished_ flag lets only one of the two emit Finished.
 */
#include "PackageKitStandIn.h"

#include <QDBusMessage>
#include <QTimer>

#include <fstream>
#include <random>

namespace corvane::tools {

using nlohmann::json;

namespace {

// PackageKit's enumerations (pk-enum.h).
constexpr uint infoUpdating = 11;
constexpr uint infoFinished = 18;
constexpr uint exitSuccess = 1;
constexpr uint exitFailed = 2;
constexpr uint exitCancelled = 3;
constexpr uint errorTransactionCancelled = 17;
// Bit 3 of the transaction flags; an UpdatePackages call with this bit set is looked up in the
// script under "download".
constexpr qulonglong flagOnlyDownload = 1ULL << 3;

// Eight random letters from 'a' to 'f' form the path suffix; the generator is seeded once per
// process.
QString letters() {
  static std::mt19937 random{std::random_device{}()};
  QString text;
  for (int i = 0; i < 8; ++i) text += QChar('a' + static_cast<char>(random() % 6));
  return text;
}

}  // namespace

PackageKitStandIn::PackageKitStandIn(QDBusConnection bus, std::filesystem::path script, std::filesystem::path journal)
    : bus_(std::move(bus)), script_(std::move(script)), journal_(std::move(journal)) {}

json PackageKitStandIn::script() const {
  std::ifstream input(script_);
  // Parsing without exceptions means a missing or malformed file, or a top level that is not an
  // object, gives an empty object, so every role falls back to plain success.
  json parsed = json::parse(input, nullptr, false);
  return parsed.is_object() ? parsed : json::object();
}

void PackageKitStandIn::note(json entry) const {
  // The file is opened in append mode for each entry, so the journal builds up across
  // transactions.
  std::ofstream output(journal_, std::ios::app);
  output << entry.dump() << '\n';
}

QDBusObjectPath PackageKitStandIn::CreateTransaction() {
  // next_ makes each path unique for this daemon; the first call gives "/1_" followed by eight
  // letters.
  QString path = QStringLiteral("/%1_%2").arg(next_++).arg(letters());
  note({{"method", "CreateTransaction"}, {"path", path.toStdString()}});
  // The daemon is the transaction's QObject parent, so it owns the transaction.
  auto* transaction = new StandInTransaction(*this, path);
  // Signals are exported too, so clients can subscribe to Package, ErrorCode, Finished and Destroy
  // at this path.
  bus_.registerObject(path, transaction, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals);
  return QDBusObjectPath(path);
}

StandInTransaction::StandInTransaction(PackageKitStandIn& daemon, QString path)
    : QObject(&daemon), daemon_(daemon), path_(std::move(path)) {}

bool StandInTransaction::begin(const char* method) {
  // The daemon runs one role per transaction.
  if (running_) {
    sendErrorReply(QStringLiteral("org.freedesktop.PackageKit.Transaction.RoleUnknown"),
                   QStringLiteral("the transaction already has a role"));
    return false;
  }
  // running_ is never reset, so a transaction runs at most one role.
  running_ = true;
  (void)method;
  return true;
}

void StandInTransaction::SetHints(const QStringList& hints) {
  json list = json::array();
  for (const auto& hint : hints) list.push_back(hint.toStdString());
  // SetHints does not go through begin, so hints can be set any number of times, before or after
  // the role.
  daemon_.note({{"method", "SetHints"}, {"path", path_.toStdString()}, {"hints", list}});
}

void StandInTransaction::RefreshCache(bool force) {
  if (!begin("RefreshCache")) return;
  daemon_.note({{"method", "RefreshCache"}, {"path", path_.toStdString()}, {"force", force}});
  end(daemon_.script().value("RefreshCache", json::object()), {});
}

void StandInTransaction::GetUpdates(qulonglong filter) {
  if (!begin("GetUpdates")) return;
  daemon_.note({{"method", "GetUpdates"}, {"path", path_.toStdString()}, {"filter", filter}});
  json script = daemon_.script();
  std::vector<std::pair<uint, QString>> packages;
  for (const auto& update : script.value("updates", json::array()))
    packages.emplace_back(update.value("info", 5u), QString::fromStdString(update.value("id", "")));
  end(script.value("GetUpdates", json::object()), std::move(packages));
}

void StandInTransaction::Resolve(qulonglong filter, const QStringList& names) {
  if (!begin("Resolve")) return;
  json list = json::array();
  for (const auto& name : names) list.push_back(name.toStdString());
  daemon_.note({{"method", "Resolve"}, {"path", path_.toStdString()}, {"filter", filter}, {"packages", list}});
  end(daemon_.script().value("Resolve", json::object()), {});
}

void StandInTransaction::UpdatePackages(qulonglong transactionFlags, const QStringList& packageIds) {
  if (!begin("UpdatePackages")) return;
  json list = json::array();
  std::vector<std::pair<uint, QString>> packages;
  for (const auto& id : packageIds) {
    list.push_back(id.toStdString());
    // Each id gives two Package signals, Updating then Finished, so two ids give four signals.
    packages.emplace_back(infoUpdating, id);
    packages.emplace_back(infoFinished, id);
  }
  daemon_.note(
      {{"method", "UpdatePackages"}, {"path", path_.toStdString()}, {"flags", transactionFlags}, {"ids", list}});
  const char* role = transactionFlags & flagOnlyDownload ? "download" : "UpdatePackages";
  end(daemon_.script().value(role, json::object()), std::move(packages));
}

void StandInTransaction::Cancel() {
  daemon_.note({{"method", "Cancel"}, {"path", path_.toStdString()}});
  // A Cancel that comes after the transaction has finished, or after an earlier Cancel, is only
  // journaled. Otherwise it ends the transaction at once, and any pending timer later finds
  // finished_ set and does nothing.
  if (finished_) return;
  finished_ = true;
  emit ErrorCode(errorTransactionCancelled, QStringLiteral("The task was stopped successfully"));
  emit Finished(exitCancelled, 0);
  emit Destroy();
}

// As the daemon does it: the method returns at once, the results follow as
// signals, Package… or ErrorCode, then Finished, and Destroy a little later.
void StandInTransaction::end(const json& outcome, std::vector<std::pair<uint, QString>> packages) {
  // Even with a zero delay, the outcome comes from the event loop after the method has returned.
  int delay = outcome.value("delayMs", 0);
  bool silent = outcome.value("silent", false);
  QTimer::singleShot(delay, this, [this, outcome, packages = std::move(packages), silent] {
    // In silent mode nothing is emitted, so the transaction stays open until a Cancel.
    if (finished_ || silent) return;
    finished_ = true;
    bool failed = outcome.contains("error");
    if (!failed)
      for (const auto& [info, id] : packages) emit Package(info, id, QStringLiteral("Corvane"));
    if (failed) emit ErrorCode(outcome.value("error", 0u), QString::fromStdString(outcome.value("details", "failed")));
    // Exit defaults to failed after an error and to success otherwise; a script "exit" overrides
    // both, and the runtime is always reported as 1.
    emit Finished(outcome.value("exit", failed ? exitFailed : exitSuccess), 1);
    // The daemon keeps a finished transaction a while before it drops it.
    QTimer::singleShot(200, this, [this] { emit Destroy(); });
  });
}

}  // namespace corvane::tools
