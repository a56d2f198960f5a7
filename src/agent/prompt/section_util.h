// Helpers shared by the workspace loader and the prompt sections (internal to this folder).
#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <string_view>
#include <vector>

#include "common/file_stamp.h"
#include "common/result.h"

namespace kiv::prompt::detail {

using Lines = std::vector<std::string>;

// The English texts for "en", the Chinese ones for every other code.
inline bool is_en(std::string_view language) { return language == "en"; }
inline std::string_view pick(bool en, std::string_view english, std::string_view chinese) {
  return en ? english : chinese;
}


// Calls a source the builder does not own (a getter, a neighbour's service) so that its failure,
// an error or an exception alike, stays a value.
template <typename Fn>
auto call_source(const Fn& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return fail(ErrorCode::kInternal, e.what());
  } catch (...) {
    return fail(ErrorCode::kInternal, "unknown error");
  }
}

// A workspace file the prompt shows, whose stamp `stamp` (an existing file's) was just taken, as
// UTF-8 text (a leading byte-order mark dropped). Its text is kept until the stamp changes, so a
// prompt per turn costs a status query per file. The read error when it cannot be read,
// kInvalidArgument when it is not UTF-8.
Result<std::shared_ptr<const std::string>> read_workspace_utf8(const std::filesystem::path& file,
                                                               const FileStamp& stamp);

// Values computed from workspace texts (read_workspace_utf8), each kept with the text it came
// from: the text stays the same object while its file is unchanged, so a value is computed once
// per version of the file. Safe for concurrent use.
template <typename Value>
class ValuesByText {
 public:
  template <typename Compute>
  Value get(const std::string& key, const std::shared_ptr<const std::string>& text,
            const Compute& compute) {
    {
      std::lock_guard lock(mu_);
      auto it = kept_.find(key);
      if (it != kept_.end() && it->second.first == text) return it->second.second;
    }
    Value value = compute();
    std::lock_guard lock(mu_);
    if (kept_.size() >= kMaxEntries) kept_.clear();
    kept_.insert_or_assign(key, std::make_pair(text, value));
    return value;
  }

 private:
  static constexpr size_t kMaxEntries = 512;  // past that, start over (workspaces are few)
  std::mutex mu_;
  std::unordered_map<std::string, std::pair<std::shared_ptr<const std::string>, Value>> kept_;
};

// The knowledge folder the workspace draws on (its own, else the shared one); not created.
Result<std::filesystem::path> resolve_knowledge_dir(const std::string& workspace_dir);

}  // namespace kiv::prompt::detail
