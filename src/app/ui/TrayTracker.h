#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

namespace corvane::app::ui {

// Follows whether the desktop offers a system tray. Qt reports it only when
// asked, and a tray host may start after the app (or go away), so the probe
// is asked every interval on the main thread and a change is signalled.
class TrayTracker : public QObject {
  Q_OBJECT

 public:
  TrayTracker(std::function<bool()> probe, std::chrono::milliseconds interval, QObject* parent = nullptr);

  // The probe's last answer (asked once on construction).
  bool available() const { return available_; }
  // Asks the probe now.
  void check();

 signals:
  void changed(bool available);

 private:
  std::function<bool()> probe_;
  QTimer timer_;
  bool available_;
};

}  // namespace corvane::app::ui
