/*
 * Polls the given probe on a repeating timer started in the constructor and emits changed only
 * when its answer differs from the stored one, first taken during construction.
 */
#include "app/ui/TrayTracker.h"

namespace corvane::app::ui {

TrayTracker::TrayTracker(std::function<bool()> probe, std::chrono::milliseconds interval, QObject* parent)
    : QObject(parent), probe_(std::move(probe)), available_(probe_()) {
  timer_.setInterval(interval);
  connect(&timer_, &QTimer::timeout, this, &TrayTracker::check);
  timer_.start();
}

void TrayTracker::check() {
  bool now = probe_();
  if (now == available_) return;
  available_ = now;
  emit changed(now);
}

}  // namespace corvane::app::ui
