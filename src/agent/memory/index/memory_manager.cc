/*
 * Builds and queries the memory index of one workspace. sync scans MEMORY.md, the memory folder
 * and the optional knowledge folder, drops index entries whose files are gone, and re-chunks,
 * embeds and stores only the files whose hash changed, one group at a time. add_memory stores free
 * text directly under a given or generated key. search runs an optional vector search and a
 * keyword search, fuses them by rank, then applies date decay, optional reranking and a hit boost
 * before trimming and recording hits. The dirty_ flag links them: mark_dirty sets it and search
 * syncs first when sync_on_search is on.
 */
#include "agent/memory/index/memory_manager.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "common/log.h"
#include "common/paths.h"
#include "common/sha256.h"
#include "common/state_dir.h"
#include "common/text_util.h"
#include "common/utf8.h"
#include "config/config.h"
#include "config/secret_files.h"

namespace kiv::memory {
namespace fs = std::filesystem;

namespace {

// source is "memory" or "knowledge"; user_id is set only when apply_memory_scope finds a user
// segment.
struct ScannedFile {
  fs::path file;
  std::string source;
  std::string scope = "shared";
  std::optional<std::string> user_id;
};

// A changed file waiting for its group's embedding call; hash covers the whole text and goes into
// the file record.
struct PendingFile {
  std::string key;
  ScannedFile scanned;
  std::string hash;
  std::vector<TextChunk> chunks;
};

// Path components of file below root, for example W/memory/users/u1/n.md under W gives memory,
// users, u1, n.md.
std::vector<std::string> relative_segments(const fs::path& file, const fs::path& root) {
  std::vector<std::string> segments;
  for (const auto& part : file.lexically_relative(root)) segments.push_back(part.string());
  return segments;
}

// Scope and user of a file under the memory folder, from its segments below the workspace.
void apply_memory_scope(ScannedFile& scanned, const std::vector<std::string>& segments) {
  auto find = [&](std::string_view name) {
    return std::find(segments.begin(), segments.end(), name);
  };
  // The segment just after a match, or nullopt when the match is absent or is the last segment.
  auto after = [&](std::vector<std::string>::const_iterator it) -> std::optional<std::string> {
    if (it == segments.end() || std::next(it) == segments.end()) return std::nullopt;
    return *std::next(it);
  };
  // For memory/daily/u1/d.md there are 4 segments, more than 3, so the scope is user with user u1;
  // memory/daily/d.md has 3 and stays shared.
  if (auto daily = find("daily"); daily != segments.end()) {
    if (find("users") != segments.end() || segments.size() > 3) {
      scanned.scope = "user";
      scanned.user_id = after(daily);
    }
    return;
  }
  // memory/users/u1/n.md becomes user scope with user u1.
  if (auto users = find("users"); users != segments.end()) {
    scanned.scope = "user";
    scanned.user_id = after(users);
  }
}

// Only the last three characters are checked; any_case lets ".MD" pass, which the knowledge walk
// allows and the memory walk does not.
bool ends_with_md(const std::string& name, bool any_case) {
  if (name.size() < 3) return false;
  const std::string tail = name.substr(name.size() - 3);
  return any_case ? ascii_lower(tail) == ".md" : tail == ".md";
}

// What a scan found: every file to read, in order (MEMORY.md, the memory folder, the knowledge
// folder), and the sources whose folder walk ended early (their missing files may still exist).
struct CollectedFiles {
  std::vector<ScannedFile> files;
  std::set<std::string> cut_short;
};

// Folders are walked without following links (a link to "." would recurse without end); a file,
// or a link to one, is taken only when its real path stays in the folder's real path and it is no
// secret file, so a link planted in the memory folder cannot carry a secret or another agent's
// files into the index.
CollectedFiles collect_memory_files(const fs::path& workspace,
                                    const std::optional<fs::path>& knowledge) {
  CollectedFiles collected;
  std::vector<ScannedFile>& files = collected.files;
  // The secret-file set is read once and reused for every file of this scan.
  const GuardedFiles secrets = secret_files();
  std::error_code ec;
  // MEMORY.md is checked only against the secret files; the real-path containment test applies to
  // walked folders.
  if (fs::is_regular_file(workspace / "MEMORY.md", ec)) {
    if (secrets.covers((workspace / "MEMORY.md").string()))
      LOG_WARNING("[MemoryManager] Skipping {}: it leads to a secret file",
                  (workspace / "MEMORY.md").string());
    else
      files.push_back(ScannedFile{workspace / "MEMORY.md", "memory"});
  }
  // take receives the folder's accepted files in sorted order and applies each source's own
  // filter.
  auto walk = [&](const fs::path& root, const char* source, auto&& take) {
    // Refuses any folder whose real path contains the workspace or the secret folder, so a memory
    // folder linked to "." or to a parent is never walked.
    const std::optional<std::string> real_root = memory_folder_real_path(root, workspace);
    if (!real_root) {
      LOG_WARNING(
          "[MemoryManager] Not indexing {}: it leads to the workspace itself, the secret folder "
          "or a place that cannot be resolved",
          root.string());
      return;
    }
    std::vector<fs::path> found;
    std::error_code walk_error;
    // Errors are reported through walk_error rather than thrown, and the first one ends the loop.
    for (fs::recursive_directory_iterator
             it(root, fs::directory_options::skip_permission_denied, walk_error),
         end;
         !walk_error && it != end; it.increment(walk_error)) {
      std::error_code kind_error;  // a dangling link is no file, not the end of the walk
      if (!it->is_regular_file(kind_error)) continue;
      auto real = follow_links(it->path().string());
      if (!real || !is_path_within(*real, *real_root) || secrets.covers(*real)) {
        LOG_WARNING("[MemoryManager] Skipping {}: it leads outside {} or to a secret file",
                    it->path().string(), root.string());
        continue;
      }
      found.push_back(it->path());
    }
    // Marking the source cut short stops reconciliation from deleting entries of files the walk
    // never reached.
    if (walk_error) {
      LOG_WARNING("[MemoryManager] Walk of {} ended early ({}); its missing entries are kept",
                  root.string(), walk_error.message());
      collected.cut_short.insert(source);
    }
    // Sorting makes the order, and so the embedding groups, independent of directory iteration
    // order.
    std::sort(found.begin(), found.end());
    for (auto& file : found) take(std::move(file));
  };
  const fs::path memory = workspace / "memory";
  if (fs::is_directory(memory, ec)) {
    walk(memory, "memory", [&](fs::path file) {
      if (!ends_with_md(file.filename().string(), false)) return;
      const auto segments = relative_segments(file, workspace);
      // Segments are relative to the workspace, so a hidden folder or a "dreams" folder at any
      // depth hides all files below it.
      for (const auto& segment : segments)
        if (segment.starts_with('.') || segment == "dreams") return;
      ScannedFile scanned{std::move(file), "memory"};
      apply_memory_scope(scanned, segments);
      files.push_back(std::move(scanned));
    });
  }
  if (knowledge && fs::is_directory(*knowledge, ec)) {
    walk(*knowledge, "knowledge", [&](fs::path file) {
      if (!ends_with_md(file.filename().string(), true)) return;
      // index.md and log.md are skipped only at the knowledge root; files with those names in
      // subfolders are kept.
      if (file.parent_path() == *knowledge) {
        const std::string name = file.filename().string();
        if (name == "index.md" || name == "log.md") return;
      }
      files.push_back(ScannedFile{std::move(file), "knowledge"});
    });
  }
  return collected;
}

struct IndexRoot {
  fs::path root;
  std::string prefix;
};

// The index key of `file`: the first root containing it gives "prefix/relative" (or the relative
// path alone); roots are compared as written first, then with links resolved.
std::optional<std::string> index_key(const fs::path& file, const std::vector<IndexRoot>& roots) {
  auto key_under = [](const fs::path& f, const IndexRoot& r) -> std::optional<std::string> {
    if (!is_path_within(f.string(), r.root.string()) || f == r.root) return std::nullopt;
    const std::string rel = f.lexically_relative(r.root).generic_string();
    return r.prefix.empty() ? rel : r.prefix + "/" + rel;
  };
  // Roots are tried in order (knowledge, workspace, shared), so a knowledge file inside the
  // workspace gets "knowledge/a.md" rather than a workspace-relative key.
  for (const auto& root : roots)
    if (auto key = key_under(file.lexically_normal(), {root.root.lexically_normal(), root.prefix}))
      return key;
  // Only when no root contains the path as written are links resolved, for files reached through a
  // link.
  auto real_file = follow_links(file.string());
  if (!real_file) return std::nullopt;
  for (const auto& root : roots) {
    auto real_root = follow_links(root.root.string());
    if (!real_root) continue;
    if (auto key = key_under(fs::path(*real_file), {fs::path(*real_root), root.prefix})) return key;
  }
  return std::nullopt;
}

// Creates the memory folder and an empty MEMORY.md when missing; every error is ignored.
void create_memory_files_if_needed(const fs::path& workspace) {
  std::error_code ec;
  fs::create_directories(workspace / "memory", ec);
  const fs::path memory_file = workspace / "MEMORY.md";
  if (!fs::exists(memory_file, ec)) {
    // O_EXCL: a file another writer just created is never truncated.
    if (FILE* f = std::fopen(memory_file.c_str(), "wx")) std::fclose(f);
  }
}

std::pair<double, double> normalised_weights(double vector_weight, double keyword_weight) {
  // Negative, NaN or infinite weights count as zero; the weights are not rescaled to sum to one.
  auto clean = [](double w) { return std::isfinite(w) && w > 0 ? w : 0.0; };
  double v = clean(vector_weight);
  double k = clean(keyword_weight);
  // With both weights zero, the two channels count equally.
  if (v == 0 && k == 0) return {0.5, 0.5};
  return {v, k};
}

}  // namespace

// Returns nothing when the folder, the workspace or the secret folder cannot be resolved, or when
// the folder's real path contains either of the other two.
std::optional<std::string> memory_folder_real_path(const fs::path& folder,
                                                   const fs::path& workspace) {
  auto real = follow_links(folder.string());
  if (!real) return std::nullopt;
  auto real_workspace = follow_links(workspace.string());
  auto real_secrets = follow_links(secrets_dir().string());
  if (!real_workspace || is_path_within(*real_workspace, *real)) return std::nullopt;
  if (!real_secrets || is_path_within(*real_secrets, *real)) return std::nullopt;
  return std::move(*real);
}

// ---- construction -----------------------------------------------------------------------------

MemoryManager::MemoryManager(MemoryConfig config, Options options,
                             std::unique_ptr<MemoryStorage> storage)
    : config_(std::move(config)),
      storage_(std::move(storage)),
      chunker_(config_.chunk_max_tokens, config_.chunk_overlap_tokens),
      provider_(std::move(options.embedding_provider)),
      reranker_(std::move(options.reranker)),
      clock_(options.clock ? *options.clock : system_clock()) {}

MemoryManager::~MemoryManager() = default;

// The database path is resolved and the storage opened before any memory file is created, so a
// storage failure creates no MEMORY.md.
Result<std::shared_ptr<MemoryManager>> MemoryManager::create(MemoryConfig config,
                                                             Options options) {
  auto db_path = config.get_db_path();
  if (!db_path) return fail(db_path.error());
  auto storage = MemoryStorage::open(*db_path);
  if (!storage) return fail(storage.error());
  if (!options.embedding_provider)
    LOG_INFO("[MemoryManager] No embedding provider; memory will use keyword search only");
  create_memory_files_if_needed(config.get_workspace());
  return std::shared_ptr<MemoryManager>(
      new MemoryManager(std::move(config), std::move(options), std::move(*storage)));
}

// Only sets the flag; the next search syncs first when sync_on_search is on.
Result<void> MemoryManager::mark_dirty() {
  dirty_ = true;
  return {};
}

bool MemoryManager::flush_memory(const MessageList&, const std::optional<std::string>&,
                                 std::string_view, int, ContextSummaryCallback) {
  return false;
}

// Ids are stable for the same key and line range; part is appended only when nonzero, so "k:1:20"
// and "k:1:20:2" hash differently.
std::string MemoryManager::chunk_id(std::string_view key, const TextChunk& chunk) {
  std::string text = fmt::format("{}:{}:{}", key, chunk.start_line, chunk.end_line);
  if (chunk.part != 0) text += fmt::format(":{}", chunk.part);
  return md5_hex(text);
}

// When storage stats cannot be read, the counts keep their defaults while the other fields are
// still filled.
MemoryStatus MemoryManager::get_status() {
  MemoryStatus status;
  if (auto stats = storage_->get_stats()) {
    status.chunks = stats->chunks;
    status.files = stats->files;
  }
  status.workspace = config_.workspace_root;
  status.dirty = dirty_;
  status.embedding_enabled = provider_ != nullptr;
  status.embedding_provider = provider_ ? config_.embedding_provider : "disabled";
  status.embedding_model = provider_ ? config_.embedding_model : "N/A";
  status.search_mode = provider_ ? "hybrid (vector + keyword)" : "keyword only (FTS5)";
  status.rerank_enabled = reranker_ != nullptr;
  return status;
}

// ---- sync -------------------------------------------------------------------------------------

Result<SyncOutcome> MemoryManager::sync(bool /*force*/) {
  // Cleared before the files are read, so that a change marked while this sync runs (one it may
  // not have seen) keeps the index dirty for the next search; a sync that does not finish leaves
  // it dirty.
  dirty_ = false;
  // Its destructor sets dirty_ again on every return that does not first set finished, errors
  // included.
  struct DirtyUnlessFinished {
    std::atomic<bool>& dirty;
    bool finished = false;
    ~DirtyUnlessFinished() {
      if (!finished) dirty = true;
    }
  } unfinished{dirty_};
  SyncOutcome outcome;
  const fs::path workspace = config_.get_workspace();
  auto stats = storage_->get_stats();
  // -1 marks unknown stats, so the chunker version at the end is written only when the index was
  // known to be empty.
  const int64_t files_before = stats ? stats->files : -1;

  const bool knowledge_on = knowledge_enabled();
  std::optional<fs::path> knowledge;
  // A failure to resolve the knowledge folder leaves knowledge unset, so that source is neither
  // walked nor reconciled.
  if (knowledge_on) {
    if (auto dir = knowledge_dir(PathQuery{.base = workspace})) knowledge = *dir;
  }
  const CollectedFiles collected = collect_memory_files(workspace, knowledge);
  const std::vector<ScannedFile>& files = collected.files;
  std::vector<IndexRoot> roots;
  if (knowledge) roots.push_back({*knowledge, "knowledge"});
  roots.push_back({workspace, ""});
  if (auto shared = shared_root()) roots.push_back({*shared, ""});

  // Every file's key first: what is seen decides which entries are stale.
  std::vector<std::pair<const ScannedFile*, std::string>> keyed;
  std::map<std::string, std::set<std::string>> seen;
  for (const auto& scanned : files) {
    // A skipped file is absent from seen, so reconciliation below drops any entry it had.
    auto key = index_key(scanned.file, roots);
    if (!key) {
      LOG_WARNING(
          "[MemoryManager] Skipping {}: it sits under none of this Agent's roots, so it has no "
          "stable index key",
          scanned.file.string());
      continue;
    }
    seen[scanned.source].insert(*key);
    keyed.emplace_back(&scanned, std::move(*key));
  }

  // Entries of files that are gone.
  std::error_code ec;
  // A source is reconciled only when its folder exists, so a missing or disabled folder keeps its
  // entries; MEMORY.md's entries share the memory folder's flag.
  const std::pair<const char*, bool> sources[] = {
      {"memory", fs::is_directory(workspace / "memory", ec)},
      {"knowledge", knowledge_on && knowledge && fs::is_directory(*knowledge, ec)}};
  for (const auto& [source, reconcile] : sources) {
    if (!reconcile || collected.cut_short.contains(source)) continue;
    auto listed = storage_->list_paths(source);
    if (!listed) {
      LOG_WARNING("[MemoryManager] Cannot reconcile {} index: {}", source,
                  listed.error().message);
      continue;
    }
    size_t dropped = 0;
    for (const auto& key : *listed) {
      // operator[] gives an empty set for a source with no files seen, so all of its listed
      // entries are dropped.
      if (seen[source].contains(key)) continue;
      if (auto removed = storage_->delete_by_path(key); !removed) {
        LOG_WARNING("[MemoryManager] Cannot drop stale entry {}: {}", key,
                    removed.error().message);
      } else {
        ++dropped;
      }
    }
    if (dropped > 0)
      LOG_INFO("[MemoryManager] Dropped {} stale {} entries that are no longer on disk", dropped,
               source);
  }

  // Changed files are embedded and stored a group at a time: one embedding call serves many
  // files (the provider cuts it into vendor batches; a group is a whole number of every vendor's
  // batch), while memory holds one group's texts and vectors, not the whole index's.
  constexpr size_t kGroupChunks = 5120;
  // kGroupChunks caps the chunks gathered before an embedding call; pending holds those files
  // until store_group writes them.
  std::vector<PendingFile> pending;
  size_t pending_chunks = 0;
  // Returns true after storing or when nothing is pending, false after an embedding failure
  // (nothing of this group is stored), and an error on a stat or storage failure; groups already
  // stored stay stored.
  auto store_group = [&]() -> Result<bool> {
    if (pending.empty()) return true;
    std::vector<std::vector<float>> vectors;
    // Without a provider, vectors stays empty and chunks are stored without embeddings.
    if (provider_ && pending_chunks > 0) {
      std::vector<std::string> texts;
      texts.reserve(pending_chunks);
      for (const auto& file : pending)
        for (const auto& chunk : file.chunks) texts.push_back(chunk.text);
      auto embedded = provider_->embed_batch(texts);
      // A count mismatch becomes a failure so that next_vector below never runs past the vectors.
      if (embedded && embedded->size() != texts.size())
        embedded = fail(ErrorCode::kInternal, "embedding count does not match the chunks");
      if (!embedded) {
        LOG_ERROR(
            "[MemoryManager] Batch embedding failed for {} chunks across {} files: {}. Index left "
            "untouched; will retry on next sync.",
            texts.size(), pending.size(), embedded.error().message);
        outcome.embedding_error = embedded.error().message;
        return false;
      }
      vectors = std::move(*embedded);
    }
    // Vectors come back in the order the texts were gathered (file by file, chunk by chunk), so
    // one running index pairs them.
    size_t next_vector = 0;
    for (auto& file : pending) {
      std::vector<MemoryChunk> chunks;
      chunks.reserve(file.chunks.size());
      for (auto& chunk : file.chunks) {
        MemoryChunk stored;
        stored.id = chunk_id(file.key, chunk);
        stored.user_id = file.scanned.user_id;
        stored.scope = file.scanned.scope;
        stored.source = file.scanned.source;
        stored.path = file.key;
        stored.start_line = chunk.start_line;
        stored.end_line = chunk.end_line;
        stored.hash = compute_hash(chunk.text);
        stored.text = std::move(chunk.text);
        if (!vectors.empty()) stored.embedding = std::move(vectors[next_vector++]);
        chunks.push_back(std::move(stored));
      }
      struct stat st {};
      if (::stat(file.scanned.file.c_str(), &st) != 0)
        return fail(ErrorCode::kIo, fmt::format("cannot stat {}: {}", file.scanned.file.string(),
                                                std::strerror(errno)));
      const FileRecord record{file.key, file.scanned.source, file.hash,
                              static_cast<int64_t>(st.st_mtime), static_cast<int64_t>(st.st_size)};
      // The file's chunks and record are replaced together, so a file whose new text has no chunks
      // loses its old ones.
      auto replaced = storage_->replace_file(file.key, {}, chunks, record);
      if (!replaced) return fail(replaced.error());
      ++outcome.files_stored;
    }
    pending.clear();
    pending_chunks = 0;
    return true;
  };

  for (auto& [scanned, key] : keyed) {
    auto text = read_memory_text(scanned->file);
    // An unreadable file was already put in seen, so its existing entry is kept rather than
    // dropped.
    if (!text) {
      LOG_WARNING("[MemoryManager] Skipping {}: cannot read it ({})", scanned->file.string(),
                  text.error().message);
      continue;
    }
    const std::string hash = compute_hash(*text);
    auto stored = storage_->get_file_hash(key);
    const bool known = stored && stored->has_value();
    // A failed hash lookup counts as unknown, so that file is re-chunked and stored again.
    if (known && **stored == hash) continue;
    std::vector<TextChunk> chunks = ascii_lower(scanned->file.extension().string()) == ".md"
                                        ? chunker_.chunk_markdown(*text)
                                        : chunker_.chunk_text(*text);
    // A new file with no chunks is not stored; a known one goes on so its old chunks are removed.
    if (chunks.empty() && !known) continue;
    // With 5000 chunks pending and a file of 200, the 5000 are stored first and the 200 start a
    // new group; a single file larger than a group still forms one group.
    if (pending_chunks > 0 && pending_chunks + chunks.size() > kGroupChunks) {
      auto group = store_group();
      if (!group) return fail(group.error());
      // An embedding failure ends the sync with the outcome so far; the guard leaves the index
      // dirty.
      if (!*group) return outcome;
    }
    pending_chunks += chunks.size();
    pending.push_back(PendingFile{std::move(key), *scanned, hash, std::move(chunks)});
  }
  auto group = store_group();
  if (!group) return fail(group.error());
  if (!*group) return outcome;
  // The version is written only when files were stored into an index that had none; its result is
  // ignored.
  if (outcome.files_stored > 0 && files_before == 0)
    (void)storage_->set_meta("chunker_version", std::to_string(TextChunker::kChunkerVersion));
  unfinished.finished = true;
  return outcome;
}

// ---- add_memory -------------------------------------------------------------------------------

Result<void> MemoryManager::add_memory(std::string_view text,
                                       const std::optional<std::string>& user_id,
                                       std::string_view scope, std::string_view source,
                                       std::optional<std::string> key,
                                       std::string metadata_json) {
  // Text that is empty after stripping spaces stores nothing and succeeds.
  if (utf8::strip_space(text).empty()) return {};
  // The user id becomes a folder name in the generated key, so it must be one path component.
  if (user_id && !is_single_path_component(*user_id))
    return fail(ErrorCode::kInvalidArgument, fmt::format("invalid user id: '{}'", *user_id));
  if (!key) {
    // Identical text gives the same eight hex digits, so the same key and, through chunk_id, the
    // same chunk ids.
    const std::string digits = md5_hex(text).substr(0, 8);
    // The user folder is used only when a user id is given and the scope is "user"; otherwise the
    // key is shared.
    key = (user_id && scope == "user")
              ? fmt::format("memory/users/{}/memory_{}.md", *user_id, digits)
              : fmt::format("memory/shared/memory_{}.md", digits);
  }
  std::vector<TextChunk> pieces = chunker_.chunk_text(text);
  std::vector<std::vector<float>> vectors;
  if (provider_ && !pieces.empty()) {
    std::vector<std::string> texts;
    for (const auto& piece : pieces) texts.push_back(piece.text);
    auto embedded = provider_->embed_batch(texts);
    // Unlike sync, an embedding failure here fails the call before anything is saved.
    if (!embedded) return fail(embedded.error());
    if (embedded->size() != texts.size())
      return fail(ErrorCode::kInternal, "embedding count does not match the chunks");
    vectors = std::move(*embedded);
  }
  std::vector<MemoryChunk> chunks;
  for (size_t i = 0; i < pieces.size(); ++i) {
    MemoryChunk chunk;
    chunk.id = chunk_id(*key, pieces[i]);
    chunk.user_id = user_id;
    chunk.scope = std::string(scope);
    chunk.source = std::string(source);
    chunk.path = *key;
    chunk.start_line = pieces[i].start_line;
    chunk.end_line = pieces[i].end_line;
    chunk.hash = compute_hash(pieces[i].text);
    chunk.text = std::move(pieces[i].text);
    chunk.metadata_json = metadata_json;
    if (!vectors.empty()) chunk.embedding = std::move(vectors[i]);
    chunks.push_back(std::move(chunk));
  }
  auto saved = storage_->save_chunks_batch(chunks);
  if (!saved) return saved;
  // The record's time comes from the injected clock.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       clock_.wall_now().time_since_epoch())
                       .count();
  return storage_->update_file_metadata(FileRecord{*key, std::string(source), compute_hash(text),
                                                   now,
                                                   static_cast<int64_t>(utf8::length(text))});
}

// ---- search -----------------------------------------------------------------------------------

double MemoryManager::temporal_decay(std::string_view path,
                                     std::chrono::system_clock::time_point now) {
  std::string key(path);
  // Backslashes become slashes, so keys written with either separator match the same pattern.
  std::replace(key.begin(), key.end(), '\\', '/');
  // memory/[users/<one segment>/|dreams/]YYYY-MM-DD.md
  if (!key.starts_with("memory/")) return 1.0;
  std::string_view rest = std::string_view(key).substr(7);
  if (rest.starts_with("users/")) {
    // The search starts after "users/"; a slash right there means an empty user segment, and no
    // slash means no file name.
    const size_t slash = rest.find('/', 6);
    if (slash == std::string_view::npos || slash == 6) return 1.0;
    rest.remove_prefix(slash + 1);
  } else if (rest.starts_with("dreams/")) {
    rest.remove_prefix(7);
  }
  // What remains must be exactly four digits, dash, two digits, dash, two digits and ".md",
  // thirteen characters in all.
  if (rest.size() != 13 || !rest.ends_with(".md") || rest[4] != '-' || rest[7] != '-') return 1.0;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!is_ascii_digit(rest[i])) return 1.0;
  std::tm date{};
  date.tm_year = std::stoi(std::string(rest.substr(0, 4))) - 1900;
  date.tm_mon = std::stoi(std::string(rest.substr(5, 2))) - 1;
  date.tm_mday = std::stoi(std::string(rest.substr(8, 2)));
  // The date is read as local midnight, with mktime deciding whether daylight saving applies.
  date.tm_isdst = -1;
  std::tm check = date;
  // mktime works on a copy so its normalisation can be compared with the parsed fields.
  const std::time_t midnight = std::mktime(&check);
  // mktime normalises impossible dates (February 30th): those are no date.
  if (midnight == -1 || check.tm_year != date.tm_year || check.tm_mon != date.tm_mon ||
      check.tm_mday != date.tm_mday)
    return 1.0;
  const double seconds =
      std::difftime(std::chrono::system_clock::to_time_t(now), midnight);
  // Whole days elapsed; today or a future date gives no decay.
  const double age = std::floor(seconds / 86400.0);
  if (age <= 0) return 1.0;
  // A 30-day half-life: 30 days old gives 0.5, 90 days gives 0.125.
  return std::exp(-std::log(2.0) / 30.0 * age);
}

Result<std::vector<float>> MemoryManager::query_vector(std::string_view query) {
  const std::string kind = provider_->kind();
  const std::string model = provider_->model();
  // The cache key includes the provider's kind and model, so a model change never reuses another
  // model's vector.
  if (auto cached = query_cache_.get(query, kind, model)) return std::move(*cached);
  auto vector = provider_->embed_query(std::string(query));
  if (!vector) return fail(vector.error());
  query_cache_.put(query, kind, model, *vector);
  return std::move(*vector);
}

Result<std::vector<SearchResult>> MemoryManager::search(std::string_view query,
                                                        const std::optional<std::string>& user_id,
                                                        std::optional<int> limit,
                                                        std::optional<double> min_score,
                                                        bool include_shared) {
  // A missing or zero limit means max_results; a negative one returns an empty list below.
  const int wanted = limit && *limit != 0 ? *limit : config_.max_results;
  const double minimum = min_score ? *min_score : config_.min_score;
  std::vector<std::string> scopes;
  if (include_shared) scopes.push_back("shared");
  // Without include_shared, a user id searches only the user scope.
  if (user_id) scopes.push_back("user");
  // Returns before any sync is attempted.
  if (scopes.empty() || wanted <= 0) return std::vector<SearchResult>();
  // Each channel is asked for twice the wanted count, which must not overflow.
  const int candidates = wanted > INT_MAX / 2 ? INT_MAX : 2 * wanted;
  // A sync error fails the search; an embedding failure inside sync does not, since sync still
  // returns an outcome.
  if (config_.sync_on_search && dirty_) {
    auto synced = sync();
    if (!synced) return fail(synced.error());
  }

  std::vector<SearchResult> vector_hits;
  if (provider_) {
    auto hits = [&]() -> Result<std::vector<SearchResult>> {
      auto vector = query_vector(query);
      if (!vector) return fail(vector.error());
      return storage_->search_vector(*vector, user_id, scopes, candidates);
    }();
    if (hits) {
      vector_hits = std::move(*hits);
      LOG_INFO("[MemoryManager] Vector search found {} results for query: {}", vector_hits.size(),
               query);
    } else {
      LOG_ERROR("[MemoryManager] Vector search failed, falling back to keyword-only: {}",
                hits.error().message);
    }
  }
  std::vector<SearchResult> keyword_hits =
      storage_->search_keyword(query, user_id, scopes, candidates);
  LOG_INFO("[MemoryManager] Keyword search found {} results for query: {}", keyword_hits.size(),
           query);

  // Fusion by rank position: each channel's list gives (n - i) / n to its i-th result.
  const auto [wv, wk] = normalised_weights(config_.vector_weight, config_.keyword_weight);
  struct Fused {
    SearchResult result;
    std::optional<double> v;
    std::optional<double> k;
  };
  std::vector<Fused> fused;
  // The first channel to report a key provides its SearchResult, which is the vector hit when both
  // channels find it.
  std::map<HitKey, size_t> by_key;
  auto take = [&](const std::vector<SearchResult>& hits, bool vector_channel) {
    const double n = static_cast<double>(hits.size());
    for (size_t i = 0; i < hits.size(); ++i) {
      const HitKey key{hits[i].path, hits[i].start_line, hits[i].end_line};
      auto [it, inserted] = by_key.try_emplace(key, fused.size());
      if (inserted) fused.push_back(Fused{hits[i], std::nullopt, std::nullopt});
      auto& slot = vector_channel ? fused[it->second].v : fused[it->second].k;
      if (!slot) slot = (n - static_cast<double>(i)) / n;  // a repeated key keeps its best place
    }
  };
  take(vector_hits, true);
  take(keyword_hits, false);
  const auto now = clock_.wall_now();
  std::vector<SearchResult> results;
  for (auto& entry : fused) {
    // Only the channels that found a hit are weighted: with 0.7 and 0.3, first of four in the
    // vector list only gives 1.0, and second of four in the keyword list only gives 0.75.
    const double denominator = (entry.v ? wv : 0.0) + (entry.k ? wk : 0.0);
    double score = denominator > 0 ? (wv * entry.v.value_or(0) + wk * entry.k.value_or(0)) /
                                         denominator
                                   : 0.0;
    // The minimum score is compared after the date decay.
    score *= temporal_decay(entry.result.path, now);
    entry.result.score = score;
    if (score >= minimum) results.push_back(std::move(entry.result));
  }
  auto by_score = [](const SearchResult& a, const SearchResult& b) { return a.score > b.score; };
  // A stable sort keeps ties in fusion order, vector hits first.
  std::stable_sort(results.begin(), results.end(), by_score);

  if (reranker_ && !results.empty()) {
    std::vector<std::string> snippets;
    for (const auto& r : results) snippets.push_back(r.snippet);
    // Rerank scores replace the fused scores, and the date decay is applied to them again.
    auto scores = reranker_->rerank(query, snippets);
    // A count mismatch becomes a failure so the loop below never indexes past the scores.
    if (scores && scores->size() != results.size())
      scores = fail(ErrorCode::kInternal,
                    fmt::format("expected {} scores, got {}", results.size(), scores->size()));
    if (!scores) {
      LOG_WARNING("[MemoryManager] Rerank failed, keeping fused order: {}",
                  scores.error().message);
    } else {
      for (size_t i = 0; i < results.size(); ++i)
        results[i].score = (*scores)[i] * temporal_decay(results[i].path, now);
      std::stable_sort(results.begin(), results.end(), by_score);
    }
  }

  const double weight = config_.hit_boost_weight;
  // A cap of zero means 1.25; a cap of 1 or less, or a weight of zero or less, turns the boost
  // off.
  const double cap = config_.hit_boost_max != 0 ? config_.hit_boost_max : 1.25;
  const bool boost = weight > 0 && cap > 1.0;
  if (boost && !results.empty()) {
    std::vector<HitKey> keys;
    for (const auto& r : results) keys.emplace_back(r.path, r.start_line, r.end_line);
    auto stats = storage_->get_hit_stats(keys);
    if (!stats) {
      LOG_WARNING("[MemoryManager] Hit stats unavailable, skipping boost: {}",
                  stats.error().message);
    } else {
      const double now_seconds =
          std::chrono::duration<double>(now.time_since_epoch()).count();
      for (size_t i = 0; i < results.size(); ++i) {
        auto it = stats->find(keys[i]);
        const double hits =
            it == stats->end() ? 0.0 : static_cast<double>(std::max<int64_t>(0, it->second.hit_count));
        // With weight 0.1 and 3 hits the factor is 1 + 0.1 * 2 = 1.2; a hit today adds 0.1 to give
        // 1.3, which the cap cuts to 1.25.
        double factor = 1 + weight * std::log2(1 + hits);
        if (it != stats->end() && it->second.last_hit_at) {
          const double days =
              std::max(0.0, (now_seconds - static_cast<double>(*it->second.last_hit_at)) / 86400);
          factor += weight * std::exp(-days / 7);
        }
        results[i].score *= std::min(factor, cap);
      }
      std::stable_sort(results.begin(), results.end(), by_score);
    }
  }

  // Trimming comes after every rescoring, so the boost can move a result into or out of the
  // returned set.
  if (results.size() > static_cast<size_t>(wanted)) results.resize(static_cast<size_t>(wanted));
  // Only the returned results are recorded as hits, and only while the boost is on; a write
  // failure is logged, not returned.
  if (boost && !results.empty()) {
    std::vector<HitKey> keys;
    for (const auto& r : results) keys.emplace_back(r.path, r.start_line, r.end_line);
    if (auto recorded = storage_->record_hits(keys); !recorded)
      LOG_WARNING("[MemoryManager] Hit write-back failed: {}", recorded.error().message);
  }
  return results;
}

}  // namespace kiv::memory
