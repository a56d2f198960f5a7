// Reading config.json the forgiving way: a JSON object that names a key twice keeps both values
// merged instead of silently dropping the first one. Also used by the command-line tool.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kiv {

// Called once per object that repeated keys, with the sorted distinct repeated names.
using DuplicateKeysCallback = std::function<void(const std::vector<std::string>& names)>;

// Parses `text`, building every object (at any depth) with duplicate-key merging: the first
// occurrence is stored; a repeat merges into it (two objects: deep_merge_dicts, later leaves win;
// two arrays: concatenated; otherwise the later value replaces). kInvalidArgument on bad JSON,
// with the parser's message.
Result<nlohmann::json> parse_json_merging_duplicates(
    std::string_view text, const DuplicateKeysCallback& on_duplicates = {});
Result<nlohmann::ordered_json> parse_ordered_json_merging_duplicates(
    std::string_view text, const DuplicateKeysCallback& on_duplicates = {});

// Recursive merge of `incoming` into `base` in place: where both hold an object, merge
// recursively; otherwise incoming's value replaces or adds the entry. Returns base.
nlohmann::json& deep_merge_dicts(nlohmann::json& base, const nlohmann::json& incoming);
nlohmann::ordered_json& deep_merge_dicts(nlohmann::ordered_json& base,
                                         const nlohmann::ordered_json& incoming);

}  // namespace kiv
