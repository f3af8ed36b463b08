#include "app/ui/ControlAvailability.h"

#include <QLineEdit>
#include <QVariant>

namespace corvane::app::ui {
namespace {

constexpr const char* unavailableProperty = "corvaneUnavailable";

bool holdsFocus(const QWidget* control) {
  const QWidget* window = control->window();
  return window && window->focusWidget() == control && control->isVisible() && control->isEnabled();
}

}  // namespace

void setAvailable(QWidget* control, bool available) {
  bool kept = !available && holdsFocus(control);
  control->setProperty(unavailableProperty, !available);
  // A field the user is on keeps the focus but takes no typing.
  if (auto* field = qobject_cast<QLineEdit*>(control)) field->setReadOnly(!available);
  control->setEnabled(available || kept);
}

bool isAvailable(const QWidget* control) { return !control->property(unavailableProperty).toBool(); }

}  // namespace corvane::app::ui
