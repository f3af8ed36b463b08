#pragma once

#include <QTranslator>

#include <string>

namespace corvane::app::ui {

// Qt's own texts (the save dialog, standard buttons, context menus) in the
// language the app's texts use: Qt's translations for it, from Qt's
// translations folder, installed on the application for this object's
// lifetime. English needs none; without Qt's translations installed on the
// system the texts stay English. Create after the application object.
class QtTranslations {
 public:
  // language: as L10n::language gives it ("en", "zh-Hans").
  explicit QtTranslations(const std::string& language);
  ~QtTranslations();
  QtTranslations(const QtTranslations&) = delete;
  QtTranslations& operator=(const QtTranslations&) = delete;

  bool installed() const { return installed_; }

 private:
  QTranslator translator_;
  bool installed_ = false;
};

}  // namespace corvane::app::ui
