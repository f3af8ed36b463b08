/*
 * Builds the BundleInfo the model reads: the home folder, the computer's name and the system name
 * come from the platform layer every time, then the string entries of the bundle's
 * Contents/Info.plist are read through libplist. Each check on the way (regular file, size, parse,
 * dictionary root) returns early with the platform values filled and the bundle values unset.
 */
#include "app/ui/BundleReader.h"

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "platform/SystemInfo.h"

namespace corvane::app::ui {
namespace {

// Info.plist is a small file; anything larger is not ours.
constexpr std::uintmax_t maximumInfoSize = 1 << 20;

// Gives nullopt when the key is missing, not a string or yields no text; libplist hands back a
// malloc'd copy, freed once it is copied into the std::string.
std::optional<std::string> stringValue(plist_t dictionary, const char* key) {
  plist_t node = plist_dict_get_item(dictionary, key);
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* text = nullptr;
  plist_get_string_val(node, &text);
  if (!text) return std::nullopt;
  std::string value = text;
  free(text);
  return value;
}

}  // namespace

BundleInfo readBundleInfo(const std::filesystem::path& bundle) {
  BundleInfo info;
  info.bundle = bundle;
  info.home = platform::homeDirectory();
  info.hostName = platform::localizedHostName();
  info.systemName = platform::operatingSystemName();

  std::filesystem::path file = bundle / "Contents/Info.plist";
  std::error_code error;
  // symlink_status does not follow links, so a symbolic link at Info.plist is refused like a
  // missing file.
  auto status = std::filesystem::symlink_status(file, error);
  if (error || !std::filesystem::is_regular_file(status)) return info;
  auto size = std::filesystem::file_size(file, error);
  // The size is checked before the whole file is read into memory.
  if (error || size > maximumInfoSize) return info;
  std::ifstream input(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
  plist_t root = nullptr;
  // libplist tells XML from binary itself; on a parse failure root stays null and the check below
  // returns early. owner frees the parsed tree on every return that follows.
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  std::unique_ptr<void, decltype(&plist_free)> owner(root, plist_free);
  if (!root || plist_get_node_type(root) != PLIST_DICT) return info;

  info.bundleIdentifier = stringValue(root, "CFBundleIdentifier");
  info.coordinatorURL = stringValue(root, "CorvaneCoordinatorURL");
  info.buildChannel = stringValue(root, "CorvaneBuildChannel");
  info.publicEDKey = stringValue(root, "SUPublicEDKey");
  // A build without a repository writes the key empty.
  info.updateKeyring = stringValue(root, "CorvaneUpdateKeyring");
  if (info.updateKeyring && info.updateKeyring->empty()) info.updateKeyring.reset();
  info.shortVersion = stringValue(root, "CFBundleShortVersionString");
  info.buildVersion = stringValue(root, "CFBundleVersion");
  return info;
}

}  // namespace corvane::app::ui
