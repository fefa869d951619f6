// Event arguments: text keys in ascending byte order, each with a text,
// boolean or unsigned value.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace quillet {

using ArgValue = std::variant<std::string, bool, uint64_t>;

class Args {
 public:
  using Map = std::map<std::string, ArgValue, std::less<>>;

  // Inserts or replaces the key; chains.
  Args& with(std::string_view key, std::string_view value) & { return set(key, std::string(value)); }
  Args& with(std::string_view key, std::string value) & { return set(key, std::move(value)); }
  Args& with(std::string_view key, const char* value) & { return set(key, std::string(value)); }
  Args& with(std::string_view key, bool value) & { return set(key, value); }
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  Args& with(std::string_view key, U value) & {
    return set(key, static_cast<uint64_t>(value));
  }
  // Values are unsigned; a signed integer would otherwise turn into a bool.
  template <std::signed_integral S>
  Args& with(std::string_view key, S value) & = delete;
  template <typename V>
  Args&& with(std::string_view key, V&& value) && {
    with(key, std::forward<V>(value));
    return std::move(*this);
  }

  const Map& entries() const { return map_; }
  bool empty() const { return map_.empty(); }
  size_t size() const { return map_.size(); }
  const ArgValue* find(std::string_view key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  bool operator==(const Args&) const = default;

 private:
  Args& set(std::string_view key, ArgValue value) {
    map_.insert_or_assign(std::string(key), std::move(value));
    return *this;
  }
  Map map_;
};

}  // namespace quillet
