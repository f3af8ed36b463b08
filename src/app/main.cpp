// The tray app: one instance per user session, the model on the main thread,
// the tray item with its menu and the connection window.

#include <QApplication>
#include <QPainter>
#include <QSettings>
#include <QSystemTrayIcon>

#include <filesystem>
#include <iostream>

#include "app/model/AppModel.h"
#include "app/model/HelperClient.h"
#include "app/model/MacUpdater.h"
#include "app/model/PackageKitUpdateFramework.h"
#include "app/ui/BrandAssets.h"
#include "app/ui/BundleReader.h"
#include "app/ui/CorvaneMenuBar.h"
#include "app/ui/DesktopServices.h"
#include "app/ui/QtTranslations.h"
#include "app/ui/SingleInstance.h"
#include "app/ui/TrayTracker.h"
#include "localization/L10n.h"
#include "platform/LoginItem.h"
#include "platform/SystemInfo.h"

using namespace corvane;
using namespace corvane::app;

namespace {

// The app's icon (the bundle's corvane.svg: the white mark on a blue
// rounded square), drawn so that every window and dialog carries it
// without an SVG image plugin.
QIcon applicationIcon() {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x1d, 0x6f, 0xd8));
    painter.drawRoundedRect(QRectF(0, 0, size, size), size * 0.22, size * 0.22);
    int inset = size / 6;
    painter.drawPixmap(inset, inset, ui::BrandAssets::mark(size - 2 * inset, Qt::white));
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName(QStringLiteral("Corvane"));
  QApplication::setDesktopFileName(QStringLiteral("corvane"));
  QApplication::setWindowIcon(applicationIcon());
  ui::QtTranslations qtTexts(L10n::language(platform::preferredLanguages()));

  // Contents/MacOS/CorvaneMenuBar inside the .app folder.
  auto executable = platform::runningExecutable();
  if (!executable) {
    std::cerr << "Corvane: the program's own path is unknown\n";
    return 2;
  }
  std::filesystem::path bundle = executable->parent_path().parent_path().parent_path();
  BundleInfo info = ui::readBundleInfo(bundle);
  ui::BrandAssets::addBundleIconTheme(bundle);
  std::string identifier = serviceIdentifier(info);

  ui::SingleInstance instance(ui::SingleInstance::nameFor(QString::fromStdString(identifier)));
  if (instance.askRunningInstance(qEnvironmentVariable("XDG_ACTIVATION_TOKEN"))) return 0;
  instance.listen();

  QSettings defaults(QStringLiteral("Corvane"), QString::fromStdString(identifier));
  platform::LoginItem loginItem(platform::LoginItem::unitTemplate(bundle, identifier));
  LoginItemService service(loginItem);
  ui::DesktopServices desktop;
  auto clock = [] { return std::chrono::time_point_cast<WallTime::duration>(std::chrono::system_clock::now()); };
  AppModel model(info, HelperClient::forBundle(bundle), service, desktop, clock, MacUpdater::forApp(info, defaults));

  ui::InterfaceServices services;
  services.desktop = &desktop;
  services.clock = clock;
  services.openBackgroundSettings = [loginItem] { loginItem.openSettings(); };
  services.revealApplication = [&desktop, bundle] { desktop.revealFile(bundle); };
  services.quit = [] { QApplication::quit(); };
  // A newer build installed over this one (apt, unattended-upgrades) is
  // restarted into the way the updater does it.
  std::unique_ptr<AppExecutableWatch> executableWatch = AppExecutableWatch::forRunningProcess();
  services.executable = executableWatch.get();
  services.relaunch = PackageKitUpdateFramework::relaunchInto(*executable);

  // A tray host may start after the app (the desktop's session still
  // starting) or stop; the tray item and the window follow it.
  ui::TrayTracker tray([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, std::chrono::seconds(3));
  ui::CorvaneMenuBar menuBar(model, services, tray.available());
  QObject::connect(&tray, &ui::TrayTracker::changed, &menuBar, &ui::CorvaneMenuBar::setTrayAvailable);
  QObject::connect(&instance, &ui::SingleInstance::openRequested, &menuBar, [&menuBar](const QString& token) {
    // On Wayland a window comes to the front only with the launcher's
    // token; Qt's Wayland plugin takes it from here when it activates.
    if (!token.isEmpty() && QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
      qputenv("XDG_ACTIVATION_TOKEN", token.toLatin1());
    menuBar.openConnectionWindow();
  });
  model.startRefreshing();
  if (model.updates()) model.updates()->startOnce();
  if (executableWatch) executableWatch->start();
  return application.exec();
}
