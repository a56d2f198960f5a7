/*
 * Decides whether a path reaches a guarded place. secret_places gathers folders, single files and
 * file families. GuardedFiles turns each into its written and follow_links forms once, at
 * construction, and holds them in a shared Forms. covers compares a path's lexical, resolved and
 * as-opened forms with those forms. Only when nothing matches and the path opens a regular file
 * does it fall back to covers_identity. That fallback reads Identities, which a once_flag fills on
 * first need by statting the files, listing family members and walking the folders. Copies share
 * both structures through shared_ptr.
 */
#include "config/secret_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "common/agent_directory.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/state_dir.h"
#include "config/config.h"

namespace kiv {

// A guarded file with per-instance siblings (the personal-WeChat login files).
struct GuardedFileFamily {
  // The family's folder as written and, when it differs, as follow_links answers. A member must
  // sit directly in one of them.
  std::vector<std::string> dirs;  // the folder's forms
  std::string base;               // "<stem><ext>"
  std::string stem;
  // ".json" when the base name has none, so "creds" admits "creds" itself and "creds.<id>.json".
  std::string ext;
};

namespace {

namespace fs = std::filesystem;

// The absolute lexical form: "." and ".." folded, no trailing separator.
std::string lexical_absolute_form(std::string_view path) {
  // Relative paths are taken against the working directory, or "/" when it cannot be read. Under
  // "/w", "a/./b/../c/" becomes "/w/a/c". Only the root keeps its trailing "/".
  fs::path p{std::string(path)};
  if (p.is_relative()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    p = (ec ? fs::path("/") : cwd) / p;
  }
  std::string text = p.lexically_normal().generic_string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool all_decimal_digits(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits on "/" and checks each component, the last included. "a/.." matches; "a..b" and "..." do
// not.
bool has_dot_dot_component(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(start, slash - start) == "..") return true;
    start = slash + 1;
  }
  return false;
}

// The written and the resolved form of a place, distinct.
std::vector<std::string> place_forms(std::string_view place, LinkLookups& lookups) {
  // The written form comes first and a differing resolved form last, so back() is the most
  // resolved form available. An empty place gives no forms.
  std::vector<std::string> forms;
  if (place.empty()) return forms;
  forms.push_back(lexical_absolute_form(expand_path(place)));
  if (auto real = follow_links(forms.front(), lookups); real && *real != forms.front())
    forms.push_back(std::move(*real));
  return forms;
}

// "~/x/creds.json" gives base "creds.json", stem "creds", ext ".json", and dirs holding the
// expanded "~/x" plus its resolved form if different.
GuardedFileFamily family_of(std::string_view base_path, LinkLookups& lookups) {
  GuardedFileFamily family;
  const fs::path p = lexical_absolute_form(expand_path(base_path));
  family.dirs = place_forms(p.parent_path().string(), lookups);
  family.base = p.filename().string();
  family.ext = p.extension().string();
  family.stem = p.stem().string();
  if (family.ext.empty()) family.ext = ".json";  // the instance files' own default
  return family;
}

bool is_instance_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// With stem "creds" and ext ".json": "creds.json" and "creds.a-1.json" match. "creds..json" fails
// the length check, and "creds.a.b.json" fails because "." is not an id character.
bool family_name_matches(const GuardedFileFamily& family, std::string_view name) {
  if (family.base.empty()) return false;
  if (name == family.base) return true;
  const std::string prefix = family.stem + ".";
  if (!name.starts_with(prefix) || !name.ends_with(family.ext)) return false;
  if (name.size() <= prefix.size() + family.ext.size()) return false;
  const std::string_view id =
      name.substr(prefix.size(), name.size() - prefix.size() - family.ext.size());
  return std::all_of(id.begin(), id.end(), is_instance_id_char);
}

// "/etc" splits to {"/", "etc"}; a name without a slash gives an empty parent.
std::pair<std::string, std::string> split_parent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {"", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

using FileId = std::pair<uint64_t, uint64_t>;  // device, inode

// Uses stat, so a link is judged by its target. A missing path or a non-regular file gives
// nullopt.
std::optional<FileId> file_id_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

struct GuardedFiles::Forms {
  GuardedPlaces places;
  std::vector<std::vector<std::string>> folders;  // each folder, written and resolved
  std::vector<std::vector<std::string>> files;    // each file, written and resolved
  std::vector<GuardedFileFamily> families;
};

// What is known of the guarded files by identity, gathered once.
struct GuardedFiles::Identities {
  std::once_flag once;
  std::set<FileId> ids;        // named files, family members, multi-name files of the folders
  // Filled only when some walk stayed incomplete, because only then does a device count on its
  // own.
  std::set<uint64_t> devices;  // devices seen in folder walks that did not finish
  bool folders_complete = true;
};

namespace {

// Adds every regular file with more than one name below `folder` (links not followed) to `ids`,
// and the devices met to `devices`. Answers false when the walk could not see everything (a
// folder it could not open, more than `entry_limit` entries).
bool walk_guarded_folder(const std::string& folder, size_t entry_limit, std::set<FileId>& ids,
                         std::set<uint64_t>& devices) {
  // A missing folder has nothing to miss and counts as complete; other stat failures count as
  // incomplete.
  struct stat top {};
  if (::stat(folder.c_str(), &top) != 0) return errno == ENOENT || errno == ENOTDIR;
  if (!S_ISDIR(top.st_mode)) return true;
  devices.insert(static_cast<uint64_t>(top.st_dev));
  std::vector<std::string> pending{folder};
  size_t seen = 0;
  bool complete = true;
  while (!pending.empty()) {
    const std::string dir_path = std::move(pending.back());
    pending.pop_back();
    DIR* dir = ::opendir(dir_path.c_str());
    if (!dir) {
      complete = false;
      continue;
    }
    const int dir_fd = ::dirfd(dir);
    while (struct dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // The limit counts entries over the whole walk, not per folder. Past it the walk stops at
      // once, and what was collected so far is kept.
      if (++seen > entry_limit) {
        ::closedir(dir);
        return false;
      }
      struct stat st {};
      // AT_SYMLINK_NOFOLLOW means a link to a folder is not entered and a link to a file is not
      // recorded.
      if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        complete = false;
        continue;
      }
      devices.insert(static_cast<uint64_t>(st.st_dev));
      if (S_ISDIR(st.st_mode)) {
        pending.push_back(dir_path + "/" + std::string(name));
      } else if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
        ids.insert({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
      }
    }
    ::closedir(dir);
  }
  return complete;
}

// Lists every form of the family's folder. A folder that cannot be opened is skipped without
// marking anything incomplete.
void add_family_members(const GuardedFileFamily& family, std::set<FileId>& ids) {
  for (const std::string& dir_path : family.dirs) {
    DIR* dir = ::opendir(dir_path.c_str());
    if (!dir) continue;
    while (struct dirent* entry = ::readdir(dir)) {
      if (!family_name_matches(family, entry->d_name)) continue;
      if (auto id = file_id_of(dir_path + "/" + entry->d_name)) ids.insert(*id);
    }
    ::closedir(dir);
  }
}

}  // namespace

bool is_environment_view(std::string_view path) {
  constexpr std::string_view kProc = "/proc/";
  constexpr std::string_view kEnviron = "/environ";
  if (!path.starts_with(kProc) || !path.ends_with(kEnviron)) return false;
  // Rejects "/proc/environ", where the prefix and suffix share the slash.
  if (path.size() < kProc.size() + kEnviron.size()) return false;
  std::string_view who = path.substr(kProc.size(), path.size() - kProc.size() - kEnviron.size());
  // A thread's own view (/proc/<pid>/task/<tid>/environ) shows the same environment.
  if (size_t task = who.find("/task/"); task != std::string_view::npos) {
    // Skips "/task/" (6 characters). "/proc/12/task/34/environ" passes; "/proc/12/task/x/environ"
    // does not.
    if (!all_decimal_digits(who.substr(task + 6))) return false;
    who = who.substr(0, task);
  }
  // An empty id, as in "/proc//environ", fails all_decimal_digits.
  return who == "self" || who == "thread-self" || all_decimal_digits(who);
}

// The secret folder is always present. If the data root or configuration throws, the remaining
// data-root entries and the family are skipped with a debug log. add_file drops empty and repeated
// paths.
GuardedPlaces secret_places() {
  GuardedPlaces places;
  places.folders.push_back(secrets_dir().string());
  auto add_file = [&places](const fs::path& file) {
    std::string text = file.string();
    if (!text.empty() &&
        std::find(places.files.begin(), places.files.end(), text) == places.files.end()) {
      places.files.push_back(std::move(text));
    }
  };
  try {
    const fs::path data_root = get_data_root();
    add_file(data_root / "config.json");
    add_file(data_root / conf().get_string("appdata_dir", "") / "user_datas");
    places.file_families.push_back(get_weixin_credentials_path());
  } catch (const std::exception& e) {
    LOG_DEBUG("[Secrets] data root files unknown: {}", e.what());
  }
  if (AgentDirectory* directory = agent_directory()) {
    if (auto agents = directory->list(true)) {
      for (const AgentEntry& agent : *agents) add_file(agent.workspace / ".env");
    }
  }
  if (auto shared = shared_root()) add_file(*shared / ".env");
  return places;
}

// Builds through the lookups overload with a LinkLookups that lives only for this construction.
GuardedFiles::GuardedFiles(GuardedPlaces places) {
  LinkLookups lookups;
  *this = GuardedFiles(std::move(places), lookups);
}

// identities_ starts empty and is filled only on first need.
GuardedFiles::GuardedFiles(GuardedPlaces places, LinkLookups& lookups)
    : identities_(std::make_shared<Identities>()) {
  auto forms = std::make_shared<Forms>();
  for (const std::string& folder : places.folders) {
    // Folders with no forms are dropped; files are kept even if their form list is empty.
    if (std::vector<std::string> written = place_forms(folder, lookups); !written.empty())
      forms->folders.push_back(std::move(written));
  }
  for (const std::string& file : places.files) forms->files.push_back(place_forms(file, lookups));
  for (const std::string& base : places.file_families)
    forms->families.push_back(family_of(base, lookups));
  // Moved only after the loops above have read it; moving earlier would leave them empty vectors.
  forms->places = std::move(places);
  forms_ = std::move(forms);
}

GuardedFiles secret_files() { return GuardedFiles(secret_places()); }

const GuardedFiles::Identities& GuardedFiles::identities() const {
  Identities& known = *identities_;
  // call_once makes concurrent first callers wait for a single gathering; later calls only read.
  std::call_once(known.once, [&] {
    for (const std::string& file : forms_->places.files) {
      if (auto id = file_id_of(file)) known.ids.insert(*id);
    }
    for (const GuardedFileFamily& family : forms_->families) add_family_members(family, known.ids);
    std::set<uint64_t> devices;
    bool complete = true;
    // The resolved form (the last one) is the folder itself, wherever a link put it.
    for (const std::vector<std::string>& folder : forms_->folders) {
      // The walk is written before "&& complete", so every folder is still walked after one has
      // failed.
      complete = walk_guarded_folder(folder.back(), forms_->places.folder_entry_limit, known.ids,
                                     devices) &&
                 complete;
    }
    known.folders_complete = complete;
    if (!complete) known.devices = std::move(devices);
  });
  return known;
}

bool GuardedFiles::covers_identity(uint64_t device, uint64_t inode, uint64_t links) const {
  // A file with one name cannot be a second name of anything, so the identities are never gathered
  // for it.
  if (links <= 1) return false;
  const Identities& known = identities();
  if (known.ids.count({device, inode}) > 0) return true;
  // Another name of this file may lie where a walk could not look.
  return !known.folders_complete && known.devices.count(device) > 0;
}

// Compares only final components; a match means covers() must be asked, not that the path is
// guarded.
bool GuardedFiles::name_may_be_guarded(std::string_view name) const {
  if (name == "environ") return true;
  auto final_name_is = [name](const std::string& form) {
    return split_parent(form).second == name;
  };
  for (const auto* places : {&forms_->folders, &forms_->files}) {
    for (const std::vector<std::string>& forms : *places) {
      if (std::any_of(forms.begin(), forms.end(), final_name_is)) return true;
    }
  }
  return std::any_of(
      forms_->families.begin(), forms_->families.end(),
      [name](const GuardedFileFamily& family) { return family_name_matches(family, name); });
}

bool GuardedFiles::covers(std::string_view path) const {
  LinkLookups lookups;
  return covers(path, lookups);
}

bool GuardedFiles::covers(std::string_view path, LinkLookups& lookups) const {
  if (path.empty()) return false;
  const std::string lexical = lexical_absolute_form(path);
  // If follow_links fails, the lexical form stands in for the resolved one.
  Result<std::string> resolved = follow_links(lexical, lookups);
  const std::string real = resolved ? *resolved : lexical;
  // The system applies ".." after following the link before it, so "link/../x" opens a sibling
  // of the link's target, not of the link: judge the path as written, resolved that way, too.
  std::string as_opened = real;
  // If "link" points to "/a/b/c", "link/../x" is opened as "/a/b/x" while its lexical form drops
  // "link".
  if (has_dot_dot_component(path)) {
    if (Result<std::string> opened = follow_links(path, lookups)) as_opened = std::move(*opened);
  }
  // The three candidates may be equal; each is tried against every form.
  const std::string candidates[] = {lexical, real, as_opened};
  for (const std::string& candidate : candidates) {
    if (is_environment_view(candidate)) return true;
  }
  for (const std::vector<std::string>& folder : forms_->folders) {
    for (const std::string& form : folder) {
      for (const std::string& candidate : candidates) {
        if (is_path_within(candidate, form)) return true;
      }
    }
  }
  for (const std::vector<std::string>& file : forms_->files) {
    for (const std::string& form : file) {
      for (const std::string& candidate : candidates) {
        if (candidate == form) return true;
      }
    }
  }
  for (const GuardedFileFamily& family : forms_->families) {
    for (const std::string& candidate : candidates) {
      auto [parent, name] = split_parent(candidate);
      // The parent must equal a family folder exactly, so a member nested deeper does not match.
      if (std::find(family.dirs.begin(), family.dirs.end(), parent) != family.dirs.end() &&
          family_name_matches(family, name)) {
        return true;
      }
    }
  }
  struct stat st {};
  // stat follows links on the path as given. A missing path or a non-regular file ends the check
  // as not covered.
  if (::stat(std::string(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return covers_identity(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                         static_cast<uint64_t>(st.st_nlink));
}

bool is_secret_file(std::string_view path) {
  // The places and the path are resolved together: the folders they share are asked about once.
  LinkLookups lookups;
  // A single lookups serves both the places and the path, so shared folders are asked about once.
  return GuardedFiles(secret_places(), lookups).covers(path, lookups);
}

}  // namespace kiv
