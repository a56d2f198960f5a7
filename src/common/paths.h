// Small path helpers shared by every layer.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kiv {

// The home folder: HOME from the process environment, else the password database; "" if none.
std::string home_dir();

// A leading "~" (alone, or followed by "/") expanded to the home folder. Other forms, and an empty
// path, are answered unchanged.
std::string expand_path(std::string_view path);

}  // namespace kiv
