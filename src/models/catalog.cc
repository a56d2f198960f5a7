/*
 * Keeps a per-provider overlay of model entries and hidden model names in one JSON file, and
 * normalises whatever it reads or is given. Reads go through a cached, immutable Store that is
 * shared by pointer; the cache is rebuilt when it is empty or when the catalog file's path has
 * changed. save_catalog validates its input before it takes the lock. It then rereads the file,
 * replaces or drops one provider's row, writes the whole document atomically and clears the cache.
 * When the file is missing, a read moves any catalog still kept in the configuration into it. A
 * damaged file reads as empty and is copied aside before a save overwrites it.
 */
#include "models/catalog.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/atomic_write.h"
#include "common/file_util.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "common/state_dir.h"
#include "common/text_util.h"
#include "common/utf8.h"
#include "config/config.h"
#include "config/config_json.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

// The text a value stands for when a text is wanted; null (and absence) reads as empty.
template <typename J>
std::string text_form(const J& value) {
  if (value.is_string()) return value.template get<std::string>();
  if (value.is_null()) return "";
  // Booleans read as "True"/"False" and other values as compact JSON, so 42 gives "42"; invalid
  // UTF-8 inside a dumped value is replaced instead of throwing.
  if (value.is_boolean()) return value.template get<bool>() ? "True" : "False";
  return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

std::optional<int64_t> parse_int_text(std::string_view text) {
  std::string t(trim_ascii(text));
  std::string_view s = t;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The digit check stops a second sign from reaching from_chars: "+-5" is refused instead of
  // parsing as -5. Overflow makes from_chars fail, so " 12 " gives 12 while "1.5", "" and
  // "99999999999999999999" give nullopt.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return negative ? -value : value;
}

// A number is truncated toward zero; a text must spell an integer; anything else fails.
template <typename J>
std::optional<int64_t> to_integer(const J& value) {
  if (value.is_number_unsigned()) {
    auto u = value.template get<uint64_t>();
    // Unsigned values above the int64 maximum fail instead of wrapping to a negative number.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.template get<int64_t>();
  if (value.is_number_float()) {
    double d = std::trunc(value.template get<double>());
    // Truncation goes toward zero, so 3.9 gives 3 and -3.9 gives -3. The ±9.2e18 bound keeps the
    // cast inside the int64 range, and NaN and infinities are refused.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  if (value.is_string()) return parse_int_text(value.template get_ref<const std::string&>());
  return std::nullopt;
}

bool is_valid_capability(std::string_view c) {
  return std::find(std::begin(VALID_CAPABILITIES), std::end(VALID_CAPABILITIES), c) !=
         std::end(VALID_CAPABILITIES);
}

// An absent key, null and "" all count as "not given", so the optional fields skip them instead of
// failing.
bool absent_or_empty_text(const auto& it, const auto& end) {
  return it == end || it->is_null() ||
         (it->is_string() && it->template get_ref<const std::string&>().empty());
}

template <typename J>
Result<ModelEntry> normalize_entry_impl(const J& raw) {
  if (!raw.is_object()) return fail(ErrorCode::kInvalidArgument, "model entry must be an object");
  ModelEntry entry;
  auto name_it = raw.find("name");
  // A non-string name passes through text_form, so a name of 5 becomes "5"; a name that is blank
  // after trimming fails the entry.
  entry.name = trim_ascii(name_it == raw.end() ? std::string() : text_form(*name_it));
  if (entry.name.empty()) return fail(ErrorCode::kInvalidArgument, "model name is required");

  auto caps_it = raw.find("capabilities");
  if (!absent_or_empty_text(caps_it, raw.end())) {
    std::vector<std::string> items;
    // A single string counts as a one-item list. Items are trimmed, lower-cased and kept only if
    // they are in VALID_CAPABILITIES; unknown ones are dropped without error.
    if (caps_it->is_string()) {
      items.push_back(caps_it->template get<std::string>());
    } else if (caps_it->is_array()) {
      for (const auto& c : *caps_it) items.push_back(text_form(c));
    } else {
      return fail(ErrorCode::kInvalidArgument,
                  "capabilities for " + entry.name + " must be a list");
    }
    for (auto& item : items) {
      std::string c = ascii_lower(trim_ascii(item));
      if (is_valid_capability(c)) entry.capabilities.push_back(std::move(c));
    }
  }
  // Every entry ends with at least one capability, which is why model_entry_to_json always writes
  // the list.
  if (entry.capabilities.empty()) entry.capabilities.emplace_back(DEFAULT_CAPABILITY);

  for (auto [key, field] : {std::pair{"context_window", &entry.context_window},
                            std::pair{"max_output_tokens", &entry.max_output_tokens}}) {
    auto it = raw.find(key);
    if (absent_or_empty_text(it, raw.end())) continue;
    // "4096", 4096 and 4096.7 all store 4096; 0, -1 or "abc" fail the whole entry.
    auto value = to_integer(*it);
    if (!value || *value <= 0) {
      return fail(ErrorCode::kInvalidArgument,
                  std::string(key) + " for " + entry.name + " must be a positive integer");
    }
    *field = *value;
  }

  auto alias_it = raw.find("alias");
  if (alias_it != raw.end()) {
    // The alias is trimmed and cut to MAX_ALIAS_LENGTH code points. It is kept only when it is
    // non-empty and differs from the name.
    std::string alias(utf8::prefix(trim_ascii(text_form(*alias_it)), MAX_ALIAS_LENGTH));
    if (!alias.empty() && alias != entry.name) entry.alias = std::move(alias);
  }
  return entry;
}

struct ProviderDoc {
  std::vector<ModelEntry> overrides;
  std::vector<std::string> hidden;
};

// The normalised overlay as read from the file. Never changed once built: a save builds a new
// one, so readers holding the old one keep a consistent view.
struct Store {
  // The whole top-level object is kept so that a save rewrites only "providers" and leaves other
  // keys as they were.
  OJson document = OJson::object();  // the file's top-level object; `providers` is rewritten
  // A vector keeps the providers in file order; lookups are linear.
  std::vector<std::pair<std::string, ProviderDoc>> providers;
  bool damaged = false;  // the file exists but could not be read as a JSON object
};

template <typename J>
std::vector<ModelEntry> normalize_overrides(const J& list) {
  std::vector<ModelEntry> out;
  for (const auto& raw : list) {
    // When reading, invalid entries are skipped one by one, whereas save_catalog refuses the whole
    // list.
    if (auto entry = normalize_entry_impl(raw)) out.push_back(std::move(*entry));
  }
  return out;
}

template <typename J>
std::vector<std::string> normalize_hidden(const J& list) {
  std::vector<std::string> out;
  for (const auto& raw : list) {
    std::string name(trim_ascii(text_form(raw)));
    // Duplicates are dropped and the first occurrence keeps its place, so ["a", " a", "b"] gives
    // ["a", "b"].
    if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) {
      out.push_back(std::move(name));
    }
  }
  return out;
}

ProviderDoc normalize_provider_doc(const OJson& raw) {
  ProviderDoc doc;
  // A provider's value may be a bare list of entries or an object with "overrides" and "hidden".
  // Any other value gives an empty doc.
  if (raw.is_array()) {
    doc.overrides = normalize_overrides(raw);
  } else if (raw.is_object()) {
    auto o = raw.find("overrides");
    if (o != raw.end() && o->is_array()) doc.overrides = normalize_overrides(*o);
    auto h = raw.find("hidden");
    if (h != raw.end() && h->is_array()) doc.hidden = normalize_hidden(*h);
  }
  return doc;
}

OJson to_document(const Store& store) {
  OJson doc = store.document.is_object() ? store.document : OJson::object();
  OJson providers = OJson::object();
  for (const auto& [id, p] : store.providers) {
    OJson overrides = OJson::array();
    for (const auto& e : p.overrides) overrides.push_back(model_entry_to_json(e));
    // Each provider is written in object form, even one that was read as a bare list.
    providers[id] = OJson{{"overrides", std::move(overrides)}, {"hidden", p.hidden}};
  }
  doc["providers"] = std::move(providers);
  return doc;
}

Result<void> write_store(const fs::path& file, const Store& store) {
  // The system directory is created first, so the atomic write has a place to put the file.
  auto dir = system_dir({.ensure = true});
  if (!dir) return fail(dir.error());
  return write_json_atomic(file, to_document(store), 4, false);
}

// Drops `provider_model_catalog` from config.json in the data root; a missing or unreadable file
// is left alone.
Result<void> remove_legacy_key_from_config_file() {
  fs::path config_path = get_data_root() / "config.json";
  std::error_code ec;
  if (!fs::is_regular_file(config_path, ec)) return {};
  auto text = read_file(config_path);
  if (!text) return {};
  auto doc = parse_ordered_json_merging_duplicates(*text);
  // The config file's text is parsed again here; a file that fails to parse or lacks the key is
  // left untouched.
  if (!doc || !doc->is_object() || !doc->contains(LEGACY_CATALOG_KEY)) return {};
  doc->erase(std::string(LEGACY_CATALOG_KEY));
  return write_json_atomic(config_path, *doc, 4, false);
}

// Moves the catalog that older versions kept in the configuration into the overlay file. Runs
// only while the file does not exist; best effort.
Store migrate_legacy_config(const fs::path& file) {
  Store store;
  auto legacy = conf().get(LEGACY_CATALOG_KEY);
  // An absent, non-object or empty legacy value means there is nothing to migrate, and an empty
  // store is returned.
  if (!legacy || !legacy->is_object() || legacy->empty()) return store;
  for (const auto& [id, list] : legacy->items()) {
    if (!list.is_array()) continue;
    ProviderDoc doc;
    doc.overrides = normalize_overrides(list);
    // Providers whose legacy list yields no valid entry are not carried over.
    if (!doc.overrides.empty()) store.providers.emplace_back(id, std::move(doc));
  }
  if (store.providers.empty()) return store;

  // If the write fails, an empty store is returned and the configuration keeps its key. The file
  // is still missing, so the migration runs again on the next read.
  if (auto written = write_store(file, store); !written) {
    LOG_WARNING("[ModelCatalog] legacy migration failed: {}", written.error().message);
    return Store{};
  }
  // The key leaves the in-memory configuration only after the overlay file is written, so the
  // catalog is always held in at least one of the two places.
  conf().erase(LEGACY_CATALOG_KEY);
  if (auto removed = remove_legacy_key_from_config_file(); !removed) {
    // The overlay file exists now, so the migration does not run again; the stale key is inert.
    LOG_WARNING("[ModelCatalog] legacy migration failed: {}", removed.error().message);
  }
  LOG_INFO("[ModelCatalog] migrated {} legacy provider catalogs to overlay store",
           store.providers.size());
  return store;
}

// Reads and normalises the file (never from the cache). Never fails: a damaged file reads as an
// empty overlay.
Store read_store(const fs::path& file) {
  std::error_code ec;
  auto status = fs::status(file, ec);
  // Any error other than "not found" marks the store as damaged, so a later save keeps a copy
  // before overwriting.
  if (ec && status.type() != fs::file_type::not_found) {
    LOG_WARNING("[ModelCatalog] failed to read {}: {}", file.string(), ec.message());
    Store store;
    store.damaged = true;
    return store;
  }
  if (status.type() == fs::file_type::not_found) {
    Store migrated = migrate_legacy_config(file);
    if (!migrated.providers.empty()) return migrated;
    return Store{};
  }

  Store store;
  auto text = read_file(file);
  std::string problem;
  OJson data;
  if (!text) {
    problem = text.error().message;
  } else {
    try {
      data = OJson::parse(*text);
      // A file that parses but is not a JSON object is treated like a parse failure.
      if (!data.is_object()) problem = "the top-level value is not an object";
    } catch (const nlohmann::json::exception& e) {
      problem = e.what();
    }
  }
  if (!problem.empty()) {
    LOG_WARNING("[ModelCatalog] failed to read {}: {}", file.string(), problem);
    store.damaged = true;
    return store;
  }
  store.document = data;
  auto providers = data.find("providers");
  // A "providers" value that is not an object yields no providers, but the rest of the document is
  // still kept for the next save.
  if (providers != data.end() && providers->is_object()) {
    for (const auto& [id, raw] : providers->items()) {
      store.providers.emplace_back(id, normalize_provider_doc(raw));
    }
  }
  return store;
}

struct CatalogState {
  // Re-entrant: a save reads the store (which may run the migration) while holding it.
  std::recursive_mutex mu;
  // Readers receive this pointer and keep the old Store alive after a save resets it, so they
  // never see a half-updated overlay.
  std::shared_ptr<const Store> cache;
  fs::path cache_path;  // the file the cache was read from (the shared root may move)
};

CatalogState& catalog_state() {
  static NoDestructor<CatalogState> state;  // never destroyed: threads may read at exit
  return *state;
}

std::shared_ptr<const Store> cached_store() {
  auto file = models_catalog_file();
  auto& st = catalog_state();
  std::lock_guard lock(st.mu);
  // When the file's path cannot be worked out, each call returns a fresh empty store and nothing
  // is cached, so a later call tries again.
  if (!file) {
    LOG_WARNING("[ModelCatalog] failed to read catalog: {}", file.error().message);
    return std::make_shared<const Store>();
  }
  // Comparing paths makes a moved root reread the new file instead of serving the old one.
  if (!st.cache || st.cache_path != *file) {
    st.cache = std::make_shared<const Store>(read_store(*file));
    st.cache_path = *file;
  }
  return st.cache;
}

const ProviderDoc* find_provider(const Store& store, std::string_view id) {
  for (const auto& [pid, doc] : store.providers) {
    if (pid == id) return &doc;
  }
  return nullptr;
}

// Keeps a copy of an unreadable file before a save replaces it, so a hand edit with a typo is
// not lost.
Result<void> keep_damaged_copy(const fs::path& file) {
  std::error_code ec;
  std::string backup = corrupted_copy_name(file);
  // An earlier copy is overwritten, so repeated saves over a damaged file keep the latest damaged
  // text.
  fs::copy_file(file, backup, fs::copy_options::overwrite_existing, ec);
  // A failed copy aborts the save, so the unreadable file is never replaced without a copy of it.
  if (ec) {
    return fail(
        errno_error("cannot keep a copy of the unreadable catalog " + file.string(), ec.value()));
  }
  LOG_WARNING("[ModelCatalog] kept a copy of the unreadable catalog as {}", backup);
  return {};
}

}  // namespace

nlohmann::ordered_json model_entry_to_json(const ModelEntry& entry) {
  OJson out = OJson::object();
  out["name"] = entry.name;
  out["capabilities"] = entry.capabilities;
  // Optional fields are written only when set, so an entry read back comes out the same.
  if (entry.context_window) out["context_window"] = *entry.context_window;
  if (entry.max_output_tokens) out["max_output_tokens"] = *entry.max_output_tokens;
  if (entry.alias) out["alias"] = *entry.alias;
  return out;
}

Result<ModelEntry> normalize_entry(const nlohmann::json& raw) { return normalize_entry_impl(raw); }

std::map<std::string, std::vector<ModelEntry>> get_catalog_map() {
  auto store = cached_store();
  std::map<std::string, std::vector<ModelEntry>> out;
  for (const auto& [id, doc] : store->providers) {
    // Providers that have only hidden names are left out of this map, and get_hidden_map likewise
    // leaves out providers that have only overrides.
    if (!doc.overrides.empty()) out[id] = doc.overrides;
  }
  return out;
}

std::map<std::string, std::vector<std::string>> get_hidden_map() {
  auto store = cached_store();
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [id, doc] : store->providers) {
    if (!doc.hidden.empty()) out[id] = doc.hidden;
  }
  return out;
}

std::vector<ModelEntry> get_catalog(std::string_view provider_id) {
  std::string id(trim_ascii(provider_id));
  if (id.empty()) return {};
  auto store = cached_store();
  const ProviderDoc* doc = find_provider(*store, id);
  return doc ? doc->overrides : std::vector<ModelEntry>{};
}

std::vector<std::string> get_hidden(std::string_view provider_id) {
  std::string id(trim_ascii(provider_id));
  if (id.empty()) return {};
  auto store = cached_store();
  const ProviderDoc* doc = find_provider(*store, id);
  return doc ? doc->hidden : std::vector<std::string>{};
}

Result<std::vector<ModelEntry>> save_catalog(std::string_view provider_id,
                                             const nlohmann::json& models) {
  // A null `hidden` yields no hidden names, so this overload clears any hidden names the provider
  // had.
  return save_catalog(provider_id, models, nlohmann::json());
}

Result<std::vector<ModelEntry>> save_catalog(std::string_view provider_id,
                                             const nlohmann::json& models,
                                             const nlohmann::json& hidden) {
  std::string id(trim_ascii(provider_id));
  if (id.empty()) return fail(ErrorCode::kInvalidArgument, "provider id is required");
  if (!models.is_array()) return fail(ErrorCode::kInvalidArgument, "models must be a list");
  if (!hidden.is_null() && !hidden.is_array()) {
    return fail(ErrorCode::kInvalidArgument, "hidden must be a list");
  }

  std::vector<ModelEntry> entries;
  for (const auto& raw : models) {
    auto entry = normalize_entry(raw);
    // Unlike a read, one invalid entry fails the whole save and nothing is written.
    if (!entry) return fail(entry.error());
    entries.push_back(std::move(*entry));
  }
  // Aliases are kept only for providers whose id starts with "custom:"; for any other provider
  // they are removed.
  if (!id.starts_with("custom:")) {
    for (auto& e : entries) e.alias.reset();
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      // Names are compared after normalisation has trimmed them, so "a" and " a " count as
      // duplicates.
      if (entries[i].name == entries[j].name) {
        return fail(ErrorCode::kInvalidArgument, "duplicate model name in catalog");
      }
    }
  }
  std::vector<std::string> hidden_names;
  if (hidden.is_array()) {
    for (auto& name : normalize_hidden(hidden)) {
      // A name that also has an override is not hidden: hidden ["a", "b"] with an override for "a"
      // stores ["b"].
      bool overridden = std::any_of(entries.begin(), entries.end(),
                                    [&](const ModelEntry& e) { return e.name == name; });
      if (!overridden) hidden_names.push_back(std::move(name));
    }
  }

  // All validation is finished before the file path is resolved or the lock is taken, so bad input
  // never touches the file.
  auto file = models_catalog_file();
  if (!file) return fail(file.error());
  auto& st = catalog_state();
  {
    std::lock_guard lock(st.mu);
    // The file is reread under the lock rather than taken from the cache, so two saves in this
    // process cannot drop each other's rows.
    Store store = read_store(*file);
    if (store.damaged) {
      if (auto kept = keep_damaged_copy(*file); !kept) return fail(kept.error());
    }
    auto it = std::find_if(store.providers.begin(), store.providers.end(),
                           [&](const auto& p) { return p.first == id; });
    // With nothing to store, the provider's row is removed rather than saved empty.
    if (entries.empty() && hidden_names.empty()) {
      if (it != store.providers.end()) store.providers.erase(it);
    } else {
      ProviderDoc doc{entries, hidden_names};
      if (it != store.providers.end()) {
        it->second = std::move(doc);
      } else {
        store.providers.emplace_back(id, std::move(doc));
      }
    }
    if (auto written = write_store(*file, store); !written) return fail(written.error());
    // The cache is cleared only after a successful write; the next read loads the file that was
    // just written.
    st.cache.reset();
  }
  LOG_INFO("[ModelCatalog] provider {} saved: {} overrides, {} hidden", id, entries.size(),
           hidden_names.size());
  // The normalised entries are returned, with aliases already stripped where they do not apply.
  return entries;
}

void remove_catalog(std::string_view provider_id) {
  // Empty lists drop the provider's row through save_catalog. A failure is only logged, so callers
  // are never told of it.
  auto removed = save_catalog(provider_id, nlohmann::json::array(), nlohmann::json::array());
  if (!removed) {
    LOG_WARNING("[ModelCatalog] failed to remove catalog for {}: {}", provider_id,
                removed.error().message);
  }
}

std::optional<ModelEntry> resolve_model_meta(std::string_view provider_id,
                                             std::string_view model_name) {
  std::string id(trim_ascii(provider_id));
  std::string name(trim_ascii(model_name));
  if (id.empty() || name.empty()) return std::nullopt;
  auto store = cached_store();
  const ProviderDoc* doc = find_provider(*store, id);
  if (!doc) return std::nullopt;
  // Only exact, trimmed name matches among the overrides count; hidden names play no part here.
  for (const auto& e : doc->overrides) {
    if (e.name == name) return e;
  }
  return std::nullopt;
}

void reset_model_catalog_cache_for_test() {
  auto& st = catalog_state();
  std::lock_guard lock(st.mu);
  st.cache.reset();
  // Clearing the path as well makes the next read load the file again, even if the path is
  // unchanged.
  st.cache_path.clear();
}

}  // namespace kiv
