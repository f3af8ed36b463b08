#include "app/model/UpdateFramework.h"

#include <QDBusConnection>

#include "app/model/PackageKitUpdateFramework.h"

namespace corvane::app {

namespace {

// What the bus starts PackageKit from: present when PackageKit is installed.
constexpr const char* packageKitActivation = "/usr/share/dbus-1/system-services/org.freedesktop.PackageKit.service";

}  // namespace

UpdateFrameworkFactory platformUpdateFramework(const BundleInfo& bundle, QSettings& settings) {
  // The two channels are two packages that replace each other.
  std::string package = bundle.buildChannel == "production" ? "corvane" : "corvane-staging";
  std::filesystem::path executable = bundle.bundle / "Contents/MacOS/CorvaneMenuBar";
  return [package, executable, &settings](UpdateFrameworkDelegate& delegate) -> std::unique_ptr<UpdateFramework> {
    // Only an installed package can be updated by the package manager, and
    // only one that brings its update source; whether PackageKit answers is
    // learnt when the framework starts, without waiting here.
    std::error_code error;
    if (!std::filesystem::exists(packageKitActivation, error)) return nullptr;
    if (!PackageKitUpdateFramework::installedWithUpdateSource(package, executable)) return nullptr;
    PackageKitUpdateFramework::Options options;
    options.package = package;
    options.settings = &settings;
    options.relaunch = PackageKitUpdateFramework::relaunchInto(executable);
    return std::make_unique<PackageKitUpdateFramework>(delegate, QDBusConnection::systemBus(), std::move(options));
  };
}

}  // namespace corvane::app
