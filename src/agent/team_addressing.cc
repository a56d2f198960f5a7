/*
 * Works out which teammate a message hands the turn to. roster_from_members turns the host and
 * member ids into RosterEntry values, looking each up in the agent registry (the process registry
 * when none is passed) and then in the peer directory. addressed_agent_id compares the text right
 * after a leading "@" with every entry's name and id, longest label first, folding letter case one
 * code point to one. stamp_speaker_from_channel and resolve_addressed_from_context build that
 * roster from channel members or from the session's stored members. strip_address uses the same
 * matcher to cut the address off a query.
 */
#include "agent/team_addressing.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "agent/peer_transport.h"
#include "agent/registry.h"
#include "agent/workspace/session_prefs.h"
#include "common/log.h"
#include "common/utf8.h"

namespace kiv {
namespace {

// Simple (one code point to one code point) case folding for the scripts agent names are written
// in: ASCII, Latin-1, Latin Extended-A and Additional, Greek, Cyrillic, Armenian and full-width
// Latin. A one-to-one fold keeps label lengths in characters stable, which the longest-first rule
// relies on. Everything else compares exactly.
char32_t fold_case(char32_t c) {
  // ASCII folds only A-Z, by adding 0x20: 'Q' (0x51) becomes 'q' (0x71).
  if (c < 0x80) return (c >= U'A' && c <= U'Z') ? c + 0x20 : c;
  // 0xD7 lies inside the capital range but has no lowercase partner, so it is skipped.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c == 0xB5) return 0x3BC;  // micro sign folds to Greek mu
  // In these ranges capitals sit on even code points and their small letters on the next odd one,
  // so OR 1 lowers a capital and leaves a small letter as it is: 0x100 gives 0x101, and 0x101
  // stays 0x101.
  if (c >= 0x100 && c <= 0x12F) return c | 1;
  if (c >= 0x132 && c <= 0x137) return c | 1;
  // Here the pairing is shifted (capital odd, small even), so only odd code points move up one:
  // 0x139 gives 0x13A, and 0x13A stays.
  if (c >= 0x139 && c <= 0x148) return (c & 1) ? c + 1 : c;
  if (c >= 0x14A && c <= 0x177) return c | 1;
  if (c == 0x178) return 0xFF;
  if (c >= 0x179 && c <= 0x17E) return (c & 1) ? c + 1 : c;
  if (c == 0x17F) return U's';
  if (c == 0x386) return 0x3AC;
  // Fixed offsets within the Greek block: 0x388 + 37 = 0x3AD.
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
  if (c == 0x3C2) return 0x3C3;  // final sigma
  // The first Cyrillic row folds 0x50 higher (0x400 gives 0x450); the basic alphabet at 0x410
  // folds 0x20 higher.
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x460 && c <= 0x481) return c | 1;
  if (c >= 0x48A && c <= 0x4BF) return c | 1;
  if (c == 0x4C0) return 0x4CF;
  if (c >= 0x4C1 && c <= 0x4CE) return (c & 1) ? c + 1 : c;
  if (c >= 0x4D0 && c <= 0x52F) return c | 1;
  if (c >= 0x531 && c <= 0x556) return c + 0x30;
  if (c >= 0x1E00 && c <= 0x1E95) return c | 1;
  if (c == 0x1E9E) return 0xDF;  // capital sharp s
  if (c >= 0x1EA0 && c <= 0x1EFF) return c | 1;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;
  return c;
}

// White space plus ASCII and full-width punctuation; ".", "-" and "_" are not in the set, so
// "@bob.smith" does not address "bob".
bool is_separator(char32_t c) {
  if (utf8::is_space(c)) return true;
  switch (c) {
    case U',':
    case U'，':
    case U':':
    case U'：':
    case U'、':
    case U'。':
    case U'！':
    case U'？':
    case U'；':
    case U'!':
    case U'?':
    case U';':
      return true;
    default:
      return false;
  }
}

// The byte offset just past `label` when `text` holds it at `pos`, letter case ignored.
std::optional<size_t> match_label(std::string_view text, size_t pos, std::string_view label) {
  // Decodes one code point from the label and one from the text on each pass, each with its own
  // byte length, so the offset returned counts text bytes even when folded pairs differ in size
  // ('ſ' is two bytes, 's' one). An empty label matches at once; callers drop empty labels first.
  size_t at = 0;
  while (at < label.size()) {
    if (pos >= text.size()) return std::nullopt;
    char32_t want = 0;
    char32_t got = 0;
    at += utf8::decode(label, at, want);
    pos += utf8::decode(text, pos, got);
    if (fold_case(want) != fold_case(got)) return std::nullopt;
  }
  return pos;
}

// Stable, so that labels of equal length keep the order they were given in.
template <typename T, typename LabelOf>
void longest_first(std::vector<T>& items, LabelOf label_of) {
  // Lengths are counted in code points, not bytes, so "Zoë" and "Zoe" tie at 3. Trying longer
  // labels first lets "@Anna Lee" match "Anna Lee" rather than stopping at "Anna".
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
    return utf8::length(label_of(a)) > utf8::length(label_of(b));
  });
}

// A blank id gives nothing. The registry is asked first, with disabled agents included, then the
// peer directory; in either case an empty name falls back to the id.
std::optional<RosterEntry> resolve_entry(std::string_view agent_id, const AgentRegistry* registry) {
  const std::string_view id = utf8::strip_space(agent_id);
  if (id.empty()) return std::nullopt;
  if (registry) {
    if (auto profile = registry->get_addressed(id, /*require_enabled=*/false)) {
      return RosterEntry{profile->id, profile->name.empty() ? profile->id : profile->name};
    }
  }
  if (auto remote = peer(id)) {
    return RosterEntry{remote->id, remote->name.empty() ? remote->id : remote->name};
  }
  return std::nullopt;
}

// Keeps the process registry alive while a borrowed pointer to it is used.
struct RegistryRef {
  // Set only when the process registry had to be fetched; ptr is what callers use, and it stays
  // null when no registry is available, leaving only peer look-ups.
  std::shared_ptr<const AgentRegistry> held;
  const AgentRegistry* ptr = nullptr;
};

RegistryRef registry_or_process(const AgentRegistry* registry) {
  // A registry the caller passes in is borrowed and not held.
  if (registry) return {nullptr, registry};
  auto got = get_agent_registry();
  if (!got) {
    LOG_DEBUG("[TeamAddressing] agent registry unavailable: {}", got.error().message);
    return {};
  }
  RegistryRef ref{std::move(*got), nullptr};
  // Set after the move so that ptr points at the registry now owned by `held`.
  ref.ptr = ref.held.get();
  return ref;
}

}  // namespace

std::vector<RosterEntry> roster_from_members(std::string_view host_agent_id,
                                             const std::vector<std::string>& member_ids,
                                             const AgentRegistry* registry) {
  std::vector<RosterEntry> roster;
  // Returning before the registry is fetched keeps a solo conversation free of look-ups.
  if (member_ids.empty()) return roster;
  const RegistryRef ref = registry_or_process(registry);

  // Entries are deduplicated by resolved id: a host "default" that resolves to "main" plus a
  // member "main" gives a single entry.
  auto add = [&](std::string_view id) {
    auto entry = resolve_entry(id, ref.ptr);
    if (!entry) return;
    // An alias and the id it stands for are one teammate.
    const bool listed = std::any_of(roster.begin(), roster.end(),
                                    [&](const RosterEntry& e) { return e.id == entry->id; });
    if (!listed) roster.push_back(std::move(*entry));
  };
  // The host goes first, so it wins ties between labels of equal length.
  add(host_agent_id);
  for (const std::string& id : member_ids) add(id);
  return roster;
}

std::string addressed_agent_id(std::string_view text, const std::vector<RosterEntry>& roster) {
  const size_t at = utf8::skip_spaces(text, 0);
  // The "@" must be the first byte after leading white space; any other start addresses nobody.
  if (roster.empty() || at >= text.size() || text[at] != '@') return {};

  struct Candidate {
    std::string_view label;
    const std::string* id;
  };
  std::vector<Candidate> candidates;
  for (const RosterEntry& entry : roster) {
    // Each entry gives up to two labels: {id "a7", name "Alice"} yields "Alice" and "a7", both
    // leading to "a7".
    if (!entry.name.empty()) candidates.push_back({entry.name, &entry.id});
    if (!entry.id.empty()) candidates.push_back({entry.id, &entry.id});
  }
  longest_first(candidates, [](const Candidate& c) { return c.label; });

  for (const Candidate& candidate : candidates) {
    auto end = match_label(text, at + 1, candidate.label);
    if (!end) continue;
    // The label must end at a separator or at the end of the text: "@Alicex" does not match
    // "Alice", and the loop goes on to shorter labels.
    if (*end < text.size()) {
      char32_t next = 0;
      utf8::decode(text, *end, next);
      if (!is_separator(next)) continue;
    }
    return *candidate.id;
  }
  return {};
}

void stamp_speaker_from_channel(const std::vector<std::string>& members,
                                std::string_view bound_agent_id, Context& context,
                                std::string_view text, const AgentRegistry* registry) {
  if (members.empty()) return;
  try {
    // One registry reference serves both the roster and the owner look-up, so both see the same
    // registry.
    const RegistryRef ref = registry_or_process(registry);
    const std::vector<RosterEntry> roster = roster_from_members(bound_agent_id, members, ref.ptr);
    const std::string addressed = addressed_agent_id(text, roster);
    if (addressed.empty()) return;
    // The owner may be bound under an alias ("default"); compare real ids.
    auto owner = resolve_entry(bound_agent_id, ref.ptr);
    // An owner that cannot be resolved is compared by its raw id, white space removed.
    const std::string owner_id = owner ? owner->id : std::string(utf8::strip_space(bound_agent_id));
    // Addressing the owner itself leaves the context untouched.
    if (addressed == owner_id) return;
    context.keys()->speaker_agent_id = addressed;
  } catch (const std::exception& e) {
    LOG_DEBUG("[TeamAddressing] stamp_speaker failed: {}", e.what());
  }
}

std::string resolve_addressed_from_context(const Context& context, std::string_view host_agent_id,
                                           std::string_view query, const AgentRegistry* registry) {
  try {
    const std::string session_id = context.keys()->session_id.value_or("");
    // The members live in per-session preferences, so without a session id there is no team to
    // match against.
    if (session_id.empty()) return {};
    const session_prefs::SessionPrefs prefs = session_prefs::get_prefs(session_id, host_agent_id);
    if (!prefs.members || prefs.members->empty()) return {};
    return addressed_agent_id(query, roster_from_members(host_agent_id, *prefs.members, registry));
  } catch (const std::exception& e) {
    LOG_DEBUG("[TeamAddressing] resolve failed: {}", e.what());
    return {};
  }
}

std::string strip_address(std::string_view query, const std::vector<std::string>& labels) {
  // Empty labels are dropped because match_label would match them everywhere.
  std::vector<std::string_view> usable;
  for (const std::string& label : labels) {
    if (!label.empty()) usable.push_back(label);
  }
  if (query.empty() || usable.empty()) return std::string(query);

  const size_t at = utf8::skip_spaces(query, 0);
  if (at >= query.size() || query[at] != '@') return std::string(query);
  longest_first(usable, [](std::string_view label) { return label; });

  for (std::string_view label : usable) {
    auto end = match_label(query, at + 1, label);
    if (!end) continue;
    size_t pos = *end;
    // Swallows the whole run of separators after the label: "@Bob, , hi" leaves "hi".
    while (pos < query.size()) {
      char32_t cp = 0;
      const size_t len = utf8::decode(query, pos, cp);
      if (!is_separator(cp)) break;
      pos += len;
    }
    const std::string_view rest = query.substr(pos);
    // When only the address and separators remain ("@Bob" or "@Bob, "), the query comes back as
    // typed.
    if (utf8::strip_space(rest).empty()) return std::string(query);
    return std::string(rest);
  }
  return std::string(query);
}

}  // namespace kiv
