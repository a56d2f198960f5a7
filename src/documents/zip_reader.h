// Reads chosen entries of a zip archive into memory, under size caps, for the document readers
// (word-processing, presentation and spreadsheet files are zip packages of XML parts).
//
// The caps make a hostile archive (a "zip bomb": a few kilobytes that inflate to gigabytes) fail
// with kTooLarge instead of exhausting memory: decompression stops as soon as an entry crosses
// `max_entry_bytes` or the entries read so far cross `max_total_bytes`.
//
// Stateless and safe to call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "common/result.h"

namespace kiv {

inline constexpr uint64_t kZipMaxEntryBytes = 64ull << 20;   // 64 MiB per part
inline constexpr uint64_t kZipMaxTotalBytes = 256ull << 20;  // 256 MiB per call

struct ZipReadLimits {
  uint64_t max_entry_bytes = kZipMaxEntryBytes;
  uint64_t max_total_bytes = kZipMaxTotalBytes;
};

// The contents of the entries of the zip file at `path` whose names are in `names`, keyed by the
// requested name. Names match without regard to ASCII letter case (package part names are
// case-insensitive) and a leading "/" on either side is ignored. Requested names that the
// archive does not hold are simply absent from the answer; the first of duplicate entries wins.
// Fails with kNotFound (no such file), kInvalidArgument (not a zip, corrupt or encrypted data),
// or kTooLarge (a cap was crossed).
[[nodiscard]] Result<std::map<std::string, std::string>> read_zip_entries(
    const std::filesystem::path& path, const std::set<std::string>& names,
    ZipReadLimits limits = {});

}  // namespace kiv
