#include "config/config_json.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

namespace kiv {
namespace {

template <typename J>
J& deep_merge(J& base, const J& incoming) {
  if (!base.is_object() || !incoming.is_object()) return base;
  for (auto it = incoming.begin(); it != incoming.end(); ++it) {
    auto found = base.find(it.key());
    if (found != base.end() && found->is_object() && it->is_object()) {
      deep_merge(*found, *it);
    } else {
      base[it.key()] = *it;
    }
  }
  return base;
}

// Builds the document from parser events so that repeated keys of one object can be merged at
// the moment the repeat's value is complete.
template <typename J>
class MergingSax {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  explicit MergingSax(const DuplicateKeysCallback& cb) : callback_(cb) {}

  bool null() { return add(J(nullptr)); }
  bool boolean(bool v) { return add(J(v)); }
  bool number_integer(number_integer_t v) { return add(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return add(J(v)); }
  bool number_float(number_float_t v, const string_t&) { return add(J(v)); }
  bool string(string_t& v) { return add(J(std::move(v))); }
  bool binary(binary_t& v) { return add(J::binary(std::move(v))); }

  bool start_object(std::size_t) {
    stack_.push_back(Frame{J::object(), {}, {}});
    return true;
  }
  bool key(string_t& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (!f.repeated.empty() && callback_) {
      callback_(std::vector<std::string>(f.repeated.begin(), f.repeated.end()));
    }
    return add(std::move(f.value));
  }
  bool start_array(std::size_t) {
    stack_.push_back(Frame{J::array(), {}, {}});
    return true;
  }
  bool end_array() {
    J v = std::move(stack_.back().value);
    stack_.pop_back();
    return add(std::move(v));
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  J take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    J value;
    string_t key;
    std::set<std::string> repeated;
  };

  bool add(J v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.value.is_array()) {
      f.value.push_back(std::move(v));
      return true;
    }
    auto found = f.value.find(f.key);
    if (found == f.value.end()) {
      f.value[f.key] = std::move(v);
      return true;
    }
    f.repeated.insert(f.key);
    if (found->is_object() && v.is_object()) {
      deep_merge(*found, v);
    } else if (found->is_array() && v.is_array()) {
      for (auto& item : v) found->push_back(std::move(item));
    } else {
      *found = std::move(v);
    }
    return true;
  }

  const DuplicateKeysCallback& callback_;
  std::vector<Frame> stack_;
  J root_;
  std::string error_;
};

template <typename J>
Result<J> parse_merging(std::string_view text, const DuplicateKeysCallback& cb) {
  MergingSax<J> sax(cb);
  bool ok = false;
  try {
    ok = J::sax_parse(text.begin(), text.end(), &sax);
  } catch (const std::exception& e) {
    return fail(ErrorCode::kInvalidArgument, e.what());
  }
  if (!ok) {
    return fail(ErrorCode::kInvalidArgument,
                sax.error().empty() ? std::string("invalid JSON") : sax.error());
  }
  return sax.take();
}

}  // namespace

Result<nlohmann::json> parse_json_merging_duplicates(std::string_view text,
                                                     const DuplicateKeysCallback& cb) {
  return parse_merging<nlohmann::json>(text, cb);
}

Result<nlohmann::ordered_json> parse_ordered_json_merging_duplicates(
    std::string_view text, const DuplicateKeysCallback& cb) {
  return parse_merging<nlohmann::ordered_json>(text, cb);
}

nlohmann::json& deep_merge_dicts(nlohmann::json& base, const nlohmann::json& incoming) {
  return deep_merge(base, incoming);
}

nlohmann::ordered_json& deep_merge_dicts(nlohmann::ordered_json& base,
                                         const nlohmann::ordered_json& incoming) {
  return deep_merge(base, incoming);
}

}  // namespace kiv
