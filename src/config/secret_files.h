// The service's secret files, and the one test of whether a path reaches one.
//
// Secret are:
//  - everything in the secret folder ~/.kiv (secrets_dir() of common/state_dir.h): the
//    credentials file ".env", the console's server secret "console_secret.key", the MCP sign-in
//    token store, the browser profile;
//  - the data root's "config.json" (model keys, channel secrets, `web_password`) and the per-user
//    data file "user_datas" (keys people gave for themselves);
//  - the credentials file ".env" of every agent's workspace and of the shared root;
//  - the personal-WeChat login files (get_weixin_credentials_path, every instance's);
//  - the process-environment views "/proc/<pid|self|thread-self>/environ" (and a thread's
//    "/proc/<pid>/task/<tid>/environ"), which show the credentials once they are loaded.
//
// A path reaches a guarded place (GuardedFiles) when, as written (lexically folded), fully
// resolved, or resolved the way the system opens it (a ".." after a link applies to the link's
// target), it is one of the guarded files or lies in a guarded folder; or when it opens a regular
// file with more than one name (a hard link) that is one of the guarded files by device and inode,
// or that may have another name in a guarded folder which could not be checked (the folder could
// not be walked whole). A process-environment view is always covered. A copy elsewhere is a file
// of its own and is not caught.
//
// Every tool that shows, copies, sends or changes file contents and every console route that
// serves files asks is_secret_file (or a GuardedFiles of secret_places()), so one rule holds on
// every road. The same guard serves sendable_files.h for the service's state.
//
// Reads the file system, HOME, the data root, the live configuration and the agent directory;
// safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/paths.h"

namespace kiv {

// Places a guard keeps.
struct GuardedPlaces {
  // Folders, with everything below them (any form; a leading "~" is expanded, links followed).
  std::vector<std::string> folders;
  // Single files (absolute).
  std::vector<std::string> files;
  // Files that have per-instance siblings: "<dir>/<stem><ext>" and "<dir>/<stem>.<id><ext>" for
  // an id of letters, digits, "-" and "_".
  std::vector<std::string> file_families;
  // Folders with more entries than this are not walked whole: a file with more than one name on
  // their devices then counts as guarded.
  size_t folder_entry_limit = 200000;
};

// One judgement over a set of places. The places are resolved when the object is made; the
// identities of the guarded files (and the walk of the guarded folders) are gathered once, when a
// file with more than one name is first judged, so one object serves a whole search. Copies share
// that state; safe for concurrent use.
class GuardedFiles {
 public:
  explicit GuardedFiles(GuardedPlaces places);
  // The same, resolving the places through `lookups` (see LinkLookups in common/paths.h), so that
  // a check made at once (covers with the same lookups) asks about the folders they share once.
  GuardedFiles(GuardedPlaces places, LinkLookups& lookups);

  // Whether `path` (absolute, or taken against the process working directory) reaches a guarded
  // place, by its path or by the identity of the file it opens.
  bool covers(std::string_view path) const;
  // The same, resolving `path` through `lookups`: only for a judgement made at once with the
  // construction or other checks, never across a later change of the file system.
  bool covers(std::string_view path, LinkLookups& lookups) const;
  // Whether an entry of that final name, met in a walk that does not follow links and never
  // enters a guarded folder, may be guarded by its path: the name of a guarded folder or file (as
  // written or resolved), of a family member, or "environ". A walker runs covers() only for such
  // names and for links; any other entry can still be guarded only by identity
  // (covers_identity).
  bool name_may_be_guarded(std::string_view name) const;
  // Whether an open regular file, given by its device, inode and link count (fstat), is guarded by
  // identity: only a file with more than one name can be; paths are not judged here.
  bool covers_identity(uint64_t device, uint64_t inode, uint64_t links) const;

 private:
  struct Forms;       // the places as written and resolved, fixed at construction
  struct Identities;  // gathered on first need
  const Identities& identities() const;

  std::shared_ptr<const Forms> forms_;
  std::shared_ptr<Identities> identities_;
};

// Where the secrets lie at this moment (the list above; the environment views are judged apart).
GuardedPlaces secret_places();
// A guard over secret_places().
GuardedFiles secret_files();

// secret_files().covers(path).
bool is_secret_file(std::string_view path);

// Whether `path` (absolute, "/" separators) is exactly "/proc/<digits|self|thread-self>/environ"
// or "/proc/<digits|self|thread-self>/task/<digits>/environ".
bool is_environment_view(std::string_view path);

}  // namespace kiv
