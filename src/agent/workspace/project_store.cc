/*
 * Keeps the project bindings, recents, display names and sidebar order as one JSON document behind
 * a process-wide StoreFile. get_project_dir and get_project_map read the StoreFile's cached
 * sessions object. Every other call loads the whole document with load_locked, edits it through
 * Store's accessors and writes it back with Store::save, which also drops that cache so the next
 * lookup sees the change. Each access runs under the StoreFile's mutex. Callers' paths are
 * normalised to real paths before the lock is taken and before they are compared with the stored
 * keys.
 */
#include "agent/workspace/project_store.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "agent/workspace/store_file_io.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "common/paths.h"
#include "common/state_dir.h"
#include "common/utf8.h"
#include "config/config.h"

namespace kiv::project_store {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

namespace {

constexpr std::string_view kTag = "ProjectStore";

workspace_store::StoreFile& store() {
  // A function-local static, so the StoreFile is built on first use; NoDestructor keeps it from
  // being destroyed at exit.
  static NoDestructor<workspace_store::StoreFile> file("projects.json");
  return *file;
}

// The file's content with each of the four keys of its own kind (a missing or mistyped key reads
// as empty); other top-level keys are carried along untouched.
struct Store {
  fs::path file;
  OJson doc;
  // What load_store reported for this file, handed back unchanged to save_store.
  bool unusable = false;

  OJson& sessions() { return part("sessions", false); }
  OJson& recents() { return part("recents", true); }
  OJson& meta() { return part("meta", false); }
  OJson& order() { return part("order", true); }

  Result<void> save() const {
    // The cache is dropped before writing, so the next cached_sessions_locked rereads the file
    // after every save, including one that fails.
    store().forget_cached_locked();
    return workspace_store::save_store(file, doc, unusable, kTag);
  }

 private:
  OJson& part(const char* key, bool list) {
    // doc[key] adds a missing key at the end, since the document keeps insertion order. A value of
    // the wrong kind, such as a hand-edited "recents": {}, is replaced by an empty one of the
    // right kind, and that replacement reaches the disk on the next save.
    OJson& value = doc[key];
    if (list && !value.is_array()) value = OJson::array();
    if (!list && !value.is_object()) value = OJson::object();
    return value;
  }
};

// Call with the store lock held.
Result<Store> load_locked() {
  // Fails only when the store's path cannot be resolved; a missing or unreadable file still yields
  // a Store holding whatever load_store put into doc.
  auto file = store().path_locked();
  if (!file) return fail(file.error());
  Store store;
  store.file = *file;
  store.unusable = workspace_store::load_store(store.file, kTag, store.doc);
  return store;
}

// The real path of `path` (absolute, links resolved as far as they exist, no trailing separator);
// nullopt for an empty path or one with a NUL byte, which the system would silently cut short.
std::optional<std::string> real_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  fs::path given{std::string(path)};
  fs::path absolute = fs::absolute(given, ec);
  // When absolute() fails, the path is kept as given and resolution still goes on.
  if (ec) absolute = given;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  // weakly_canonical resolves only the leading part that exists. If even that fails, a purely
  // lexical clean-up is used, which turns "a/./b/../c" into "a/c".
  if (ec) resolved = absolute.lexically_normal();
  std::string out = resolved.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// A path from a caller: "~" expanded, then resolved.
std::optional<std::string> normalise(std::string_view path) {
  if (path.empty()) return std::nullopt;
  return real_path(expand_path(path));
}

bool is_dir(const std::string& path) {
  // The error_code overload turns a permission or lookup error into false instead of throwing.
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// A binding or a recents entry: an object with `path`, or the bare path text.
std::optional<std::string> entry_path(const OJson& entry) {
  const OJson* value = &entry;
  if (entry.is_object()) {
    auto it = entry.find("path");
    if (it == entry.end()) return std::nullopt;
    value = &*it;
  }
  // An object without "path", a path that is not text, or empty text all count as no path. Such
  // entries then never equal a real path.
  if (!value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
  return value->get<std::string>();
}

// The last component without trailing separators, else the path itself.
std::string folder_name(const std::string& path) {
  std::string_view rest = path;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  size_t slash = rest.rfind('/');
  std::string_view base = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  return base.empty() ? path : std::string(base);
}

std::string display_name(const OJson& meta, const std::string& path) {
  if (auto it = meta.find(path); it != meta.end() && it->is_object()) {
    auto name = it->find("display_name");
    if (name != it->end() && name->is_string()) {
      // A name made only of spaces counts as unset and falls back to the folder name.
      std::string_view trimmed = utf8::strip_space(name->get_ref<const std::string&>());
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return folder_name(path);
}

}  // namespace

Result<fs::path> store_file() {
  std::lock_guard lock(store().mutex());
  return store().path_locked();
}

void set_store_file_for_test(fs::path file) {
  std::lock_guard lock(store().mutex());
  store().pin_locked(std::move(file));
}

std::optional<fs::path> get_project_dir(std::string_view session_id, std::string_view agent_id) {
  if (session_id.empty()) return std::nullopt;
  std::optional<std::string> path;
  {
    std::lock_guard lock(store().mutex());
    // A null cache result reads as no binding, so an unusable store answers nullopt rather than an
    // error.
    const auto sessions = store().cached_sessions_locked(kTag);
    if (!sessions) return std::nullopt;
    auto it = sessions->find(workspace_store::session_key(session_id, agent_id));
    if (it == sessions->end()) return std::nullopt;
    // Only the path text is copied out, so the directory check below runs after the lock is
    // released.
    path = entry_path(*it);
  }
  if (!path || !is_dir(*path)) return std::nullopt;
  return fs::path(*path);
}

std::map<std::string, fs::path> get_project_map(std::string_view agent_id) {
  std::map<std::string, fs::path> bound;
  std::lock_guard lock(store().mutex());
  const auto sessions = store().cached_sessions_locked(kTag);
  if (!sessions) return bound;
  const std::string prefix = workspace_store::agent_key_prefix(agent_id);
  for (const auto& [key, binding] : sessions->items()) {
    // Each of the agent's keys needs text after the prefix; a key that is only the prefix has no
    // session id and is skipped.
    if (!key.starts_with(prefix) || key.size() == prefix.size()) continue;
    auto path = entry_path(binding);
    if (path && is_dir(*path)) bound[key.substr(prefix.size())] = *path;
  }
  return bound;
}

Result<std::optional<fs::path>> set_project_dir(std::string_view session_id,
                                                std::string_view folder,
                                                std::string_view agent_id) {
  if (session_id.empty()) return fail(ErrorCode::kInvalidArgument, "session_id is required");
  const std::string key = workspace_store::session_key(session_id, agent_id);
  // An empty folder means unbinding; the file is rewritten even when the key was never bound.
  if (folder.empty()) {
    std::lock_guard lock(store().mutex());
    auto store = load_locked();
    if (!store) return fail(store.error());
    store->sessions().erase(key);
    auto saved = store->save();
    if (!saved) return fail(saved.error());
    return std::optional<fs::path>();
  }

  auto path = normalise(folder);
  // The folder is normalised and checked before the lock, keeping file-system probes out of the
  // locked section.
  if (!path || !is_dir(*path)) {
    return fail(ErrorCode::kNotFound, "Not a directory: " + std::string(folder));
  }
  std::lock_guard lock(store().mutex());
  auto store = load_locked();
  if (!store) return fail(store.error());
  const double now = unix_now();
  // Rebinding replaces any earlier binding, and ts records when this one was made.
  store->sessions()[key] = OJson{{"path", *path}, {"ts", now}};

  // The new entry goes first, then the stored entries in their order, skipping any earlier entry
  // for the same path, up to MAX_RECENTS in total. With 20 stored entries, one of them for this
  // path, the result is the new entry plus the other 19. With no match, the oldest entry falls
  // off.
  OJson recents = OJson::array();
  recents.push_back(OJson{{"path", *path}, {"name", folder_name(*path)}, {"ts", now}});
  for (auto& entry : store->recents()) {
    if (recents.size() >= MAX_RECENTS) break;
    // Entries are moved out of the stored list, which is replaced just after. An entry with no
    // usable path compares unequal, so it is kept.
    if (entry_path(entry) != *path) recents.push_back(std::move(entry));
  }
  store->recents() = std::move(recents);

  auto saved = store->save();
  if (!saved) return fail(saved.error());
  return std::optional<fs::path>(*path);
}

Result<void> forget_session(std::string_view session_id, std::string_view agent_id) {
  if (session_id.empty()) return {};
  std::lock_guard lock(store().mutex());
  auto store = load_locked();
  if (!store) return fail(store.error());
  // No write when the key was not bound.
  if (store->sessions().erase(workspace_store::session_key(session_id, agent_id)) == 0) return {};
  return store->save();
}

Result<void> forget_agent(std::string_view agent_id) {
  if (agent_id.empty()) return {};
  std::lock_guard lock(store().mutex());
  auto store = load_locked();
  if (!store) return fail(store.error());
  const std::string prefix = workspace_store::agent_key_prefix(agent_id);
  // Survivors are copied into a new object so nothing is erased from the object while iterating
  // over it, and their order is kept.
  OJson kept = OJson::object();
  bool changed = false;
  for (auto& [key, binding] : store->sessions().items()) {
    if (key.starts_with(prefix)) {
      changed = true;
    } else {
      kept[key] = std::move(binding);
    }
  }
  if (!changed) return {};
  store->sessions() = std::move(kept);
  return store->save();
}

std::string display_name_for(std::string_view path) {
  auto resolved = real_path(path);
  if (!resolved) return "";
  std::lock_guard lock(store().mutex());
  auto store = load_locked();
  // When the store path cannot be resolved, the folder name still gives an answer.
  if (!store) return folder_name(*resolved);
  // meta() may add an empty "meta" key to the loaded document, but this call never saves it.
  return display_name(store->meta(), *resolved);
}

std::vector<RecentProject> list_recents() {
  std::vector<RecentProject> recents;
  std::lock_guard lock(store().mutex());
  auto store = load_locked();
  if (!store) return recents;
  const OJson& meta = store->meta();
  for (const auto& entry : store->recents()) {
    auto path = entry_path(entry);
    // Entries for missing folders are skipped here but stay in the file.
    if (!path || !is_dir(*path)) continue;
    recents.push_back({*path, display_name(meta, *path)});
  }
  return recents;
}

Result<std::string> rename_project(std::string_view path, std::string_view name) {
  // normalise does not require the folder to exist, so a name can be set for a path that is not on
  // disk.
  auto resolved = normalise(path);
  if (!resolved) return fail(ErrorCode::kInvalidArgument, "path is required");
  std::string_view trimmed = utf8::strip_space(name);
  std::lock_guard lock(store().mutex());
  auto store = load_locked();
  if (!store) return fail(store.error());
  OJson& meta = store->meta();
  if (!trimmed.empty()) {
    // meta is keyed by real path; a value at that key that is not an object is replaced by one.
    OJson& entry = meta[*resolved];
    if (!entry.is_object()) entry = OJson::object();
    entry["display_name"] = std::string(trimmed);
  } else if (auto it = meta.find(*resolved); it != meta.end()) {
    if (it->is_object()) it->erase("display_name");
    if (!it->is_object() || it->empty()) meta.erase(it);
  }
  // The file is written even when nothing changed, for example when clearing a name that was never
  // set.
  auto saved = store->save();
  if (!saved) return fail(saved.error());
  // The answer is read back from the updated meta, so clearing a name answers the folder name.
  return display_name(meta, *resolved);
}

Result<size_t> delete_project(std::string_view path, std::string_view agent_id) {
  auto resolved = normalise(path);
  if (!resolved) return fail(ErrorCode::kInvalidArgument, "path is required");
  std::lock_guard lock(store().mutex());
  auto store = load_locked();
  if (!store) return fail(store.error());

  const std::string prefix = workspace_store::agent_key_prefix(agent_id);
  size_t unbound = 0;
  OJson sessions = OJson::object();
  for (auto& [key, binding] : store->sessions().items()) {
    // Only this agent's bindings to the path are counted and removed. Comparison is against the
    // stored real path.
    if (key.starts_with(prefix) && entry_path(binding) == *resolved) {
      ++unbound;
    } else {
      sessions[key] = std::move(binding);
    }
  }
  store->sessions() = std::move(sessions);

  // Recents, the display name and the place in the order are shared, so they are dropped no matter
  // which agent deletes.
  OJson recents = OJson::array();
  for (auto& entry : store->recents()) {
    if (entry_path(entry) != *resolved) recents.push_back(std::move(entry));
  }
  store->recents() = std::move(recents);
  store->meta().erase(*resolved);
  OJson order = OJson::array();
  for (auto& entry : store->order()) {
    // Order entries are compared as plain text; entries that are not text are kept.
    if (!(entry.is_string() && entry.get_ref<const std::string&>() == *resolved)) {
      order.push_back(std::move(entry));
    }
  }
  store->order() = std::move(order);

  auto saved = store->save();
  if (!saved) return fail(saved.error());
  LOG_INFO("[ProjectStore] Deleted project record: {} (unbound {} sessions)", *resolved, unbound);
  return unbound;
}

std::vector<std::string> get_order() {
  std::vector<std::string> order;
  std::lock_guard lock(store().mutex());
  auto store = load_locked();
  if (!store) return order;
  for (const auto& entry : store->order()) {
    // Entries that are not text are skipped.
    if (entry.is_string()) order.push_back(entry.get<std::string>());
  }
  return order;
}

Result<std::vector<std::string>> set_order(const nlohmann::json& entries) {
  if (!entries.is_array()) return fail(ErrorCode::kInvalidArgument, "order must be a list");
  std::vector<std::string> order;
  std::set<std::string> taken;
  for (const auto& entry : entries) {
    if (!entry.is_string()) continue;
    const auto& text = entry.get_ref<const std::string&>();
    // The raw text is checked first, which spares normalising an exact repeat. taken holds
    // normalised keys, so "~/p" followed by its expanded form still yields one entry, which is
    // caught at the next check.
    if (text.empty() || taken.contains(text)) continue;
    std::optional<std::string> key =
        text == DEFAULT_SPACE_KEY ? std::optional<std::string>(text) : normalise(text);
    // An entry that cannot be normalised, such as one containing a NUL byte, is dropped.
    if (!key || !taken.insert(*key).second) continue;
    order.push_back(*key);
  }

  std::lock_guard lock(store().mutex());
  auto store = load_locked();
  if (!store) return fail(store.error());
  // The cleaned list replaces the stored order whole.
  store->order() = order;
  auto saved = store->save();
  if (!saved) return fail(saved.error());
  return order;
}

Result<fs::path> projects_root() {
  std::string configured = conf().get_string("project_workspace_root");
  // A setting made only of spaces counts as unset.
  if (!utf8::strip_space(configured).empty()) {
    auto resolved = normalise(configured);
    if (!resolved) return fail(ErrorCode::kInvalidArgument, "invalid project_workspace_root");
    return fs::path(*resolved);
  }
  auto shared = shared_root();
  if (!shared) return fail(shared.error());
  return *shared / "projects";
}

Result<fs::path> create_project(std::string_view name) {
  const std::string trimmed(utf8::strip_space(name));
  if (trimmed.empty()) return fail(ErrorCode::kInvalidArgument, "project name is required");
  // "." or ".." would resolve to the root itself or to its parent.
  if (trimmed.find('/') != std::string::npos || trimmed == "." || trimmed == "..") {
    return fail(ErrorCode::kInvalidArgument, "project name must not contain path separators");
  }
  if (trimmed.find('\0') != std::string::npos) {
    return fail(ErrorCode::kInvalidArgument, "invalid project name");
  }

  auto root = projects_root();
  if (!root) return fail(root.error());
  std::error_code ec;
  // create_directories reports no error when the root already exists.
  fs::create_directories(*root, ec);
  if (ec) return fail(errno_error("cannot create " + root->string(), ec.value()));
  auto real_root = real_path(root->string());
  if (!real_root) return fail(ErrorCode::kInvalidArgument, "invalid project name");
  // A name that is an existing link resolves elsewhere: the project must stay inside the root.
  auto target = real_path(*real_root + "/" + trimmed);
  // With root /srv/projects, an ordinary new name resolves to /srv/projects/name. A name that is a
  // link to /tmp/x resolves to /tmp/x, whose parent is not the root, so it is refused.
  if (!target || fs::path(*target).parent_path() != fs::path(*real_root)) {
    return fail(ErrorCode::kInvalidArgument, "invalid project name");
  }

  // symlink_status does not follow links, so any entry already at the target, whatever its kind,
  // refuses the name.
  if (fs::exists(fs::symlink_status(*target, ec))) {
    return fail(ErrorCode::kInvalidArgument, "Project already exists: " + trimmed);
  }
  // create_directory reports false rather than an error when a concurrent caller won the race.
  bool created = fs::create_directory(*target, ec);
  if (ec) return fail(errno_error("cannot create " + *target, ec.value()));
  if (!created) return fail(ErrorCode::kInvalidArgument, "Project already exists: " + trimmed);
  LOG_INFO("[ProjectStore] Created project: {}", *target);
  return fs::path(*target);
}

}  // namespace kiv::project_store
