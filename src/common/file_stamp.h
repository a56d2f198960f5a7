// Telling whether a file changed without reading it, and keeping the texts of small files that
// are read again and again (the workspace files of the system prompt) until they change.
//
// A file's stamp is what stat(2) tells of it: device, inode, size and modification time to the
// nanosecond. File systems take modification times from a coarse clock (a few milliseconds, up
// to seconds on some), so two edits of the same size within one tick can leave the same stamp: a
// stamp only vouches for the text once the modification time is well in the past (settled).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>

#include "common/result.h"

namespace kiv {

// One state of a file. A file that does not exist has the default stamp.
struct FileStamp {
  bool exists = false;
  bool regular = false;  // a regular file (links followed)
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;

  bool operator==(const FileStamp&) const = default;
};

// The stamp of `file` (links followed); the default stamp when it or a folder on its way is
// missing; nothing when its state cannot be told (any other failure).
std::optional<FileStamp> stamp_file(const std::filesystem::path& file);

// Whether any later change of the file is sure to show in its stamp: it does not exist, or it was
// last modified more than two seconds ago.
bool stamp_settled(const FileStamp& stamp);

// The text of a file as `reader` reads it, kept with the file's stamp and read again only when the
// stamp changed. Only a text whose stamp was settled and unchanged across the read is kept; a
// failed read is never kept, so its error shows on every call. Safe for concurrent use.
class StampedTextCache {
 public:
  using Reader = Result<std::string> (*)(const std::filesystem::path&);
  struct Text {
    std::shared_ptr<const std::string> text;
    bool utf8 = false;  // the text is valid UTF-8
  };

  explicit StampedTextCache(Reader reader) : reader_(reader) {}

  // The text of `file`, whose stamp the caller has just taken (an existing file's).
  [[nodiscard]] Result<Text> read(const std::filesystem::path& file, const FileStamp& stamp);

 private:
  struct Entry {
    FileStamp stamp;
    Text text;
  };
  static constexpr size_t kMaxEntries = 512;  // past that, start over (workspace files are few)

  const Reader reader_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// std::filesystem::weakly_canonical of an absolute path, kept while the path still leads to the
// same file. Resolving asks the file system about every component (a failing readlink for each
// one that is no link); a kept resolution costs one stat. Only paths that exist are kept, keyed by
// their spelling: a link on the way that was pointed elsewhere reaches another file and resolves
// afresh, and a path that does not exist yet resolves again until it does. Safe for concurrent
// use.
std::filesystem::path weakly_canonical_kept(const std::filesystem::path& absolute,
                                            std::error_code& ec);
// Forgets every kept resolution.
void forget_kept_canonical_paths();

}  // namespace kiv
