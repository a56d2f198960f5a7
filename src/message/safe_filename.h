// The rule every channel applies to a sender-supplied file name before it writes an attachment.
#pragma once

#include <string>
#include <string_view>

namespace kiv {

// One safe path component made from `name`, or "" when nothing usable is left (callers then use
// a name of their own). Keeps only what follows the last "/" or "\", turns every run of
// characters other than Unicode word characters, ".", "-" and space into one "_", strips spaces
// and dots from both ends and keeps the first 180 characters (code points). The result never
// contains a separator and is never "." or "..". Ill-formed UTF-8 is repaired first.
// An absent name counts as "" (pass name.value_or("")).
std::string safe_filename(std::string_view name);

}  // namespace kiv
