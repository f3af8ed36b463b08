#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvane::fakecodex {

// The whole file, or nothing when it is absent or not a regular file; a
// symbolic link is never followed.
std::optional<std::string> readHomeFile(const std::filesystem::path& path);

// Replaces the file through a temporary file of mode 0600 (exclusive create,
// no link followed) and a rename. std::runtime_error when it cannot.
void writeHomeFile(const std::filesystem::path& path, const std::string& content);

}  // namespace corvane::fakecodex
