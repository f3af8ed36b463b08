/*
 * Loads Qt's simplified Chinese base translation only for that app language, and removes it on
 * destruction only if it was installed.
 */
#include "app/ui/QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>

#include "localization/L10n.h"

namespace corvane::app::ui {

QtTranslations::QtTranslations(const std::string& language) {
  if (language != L10n::simplifiedChinese) return;
  if (!translator_.load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) return;
  installed_ = QCoreApplication::installTranslator(&translator_);
}

QtTranslations::~QtTranslations() {
  if (installed_) QCoreApplication::removeTranslator(&translator_);
}

}  // namespace corvane::app::ui
