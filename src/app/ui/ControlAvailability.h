#pragma once

#include <QWidget>

namespace corvane::app::ui {

// Makes a control usable or not, as a redraw decides, without taking the
// keyboard focus from under the user. Disabling the focused widget would
// move the focus to the next one (and a refresh runs every few seconds), so
// the control that holds its window's focus stays enabled while it is
// unavailable: a text field turns read-only, and a button's action must
// check the same condition (the model's operations do) and do nothing.
// Every other control is enabled or disabled as asked.
void setAvailable(QWidget* control, bool available);

// Whether setAvailable last made control available; false for a control
// kept enabled only because it held the focus.
bool isAvailable(const QWidget* control);

}  // namespace corvane::app::ui
