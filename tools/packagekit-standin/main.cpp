// Stands in for PackageKit on whatever bus DBUS_SYSTEM_BUS_ADDRESS names
// (a private one in tests): packagekit-standin SCRIPT JOURNAL. Prints
// "ready" once it owns the name.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include <iostream>

#include "PackageKitStandIn.h"

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  if (argc != 3) {
    std::cerr << "usage: packagekit-standin SCRIPT JOURNAL\n";
    return 2;
  }
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) {
    std::cerr << "packagekit-standin: no bus at DBUS_SYSTEM_BUS_ADDRESS\n";
    return 1;
  }
  corvane::tools::PackageKitStandIn daemon(bus, argv[1], argv[2]);
  if (!bus.registerObject(QStringLiteral("/org/freedesktop/PackageKit"), &daemon,
                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties) ||
      !bus.registerService(QStringLiteral("org.freedesktop.PackageKit"))) {
    std::cerr << "packagekit-standin: could not take org.freedesktop.PackageKit\n";
    return 1;
  }
  std::cout << "ready" << std::endl;
  return application.exec();
}
