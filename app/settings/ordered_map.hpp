#pragma once

// A small map that keeps its keys in insertion order; settings are written in that order.

#include <algorithm>
#include <utility>
#include <vector>

namespace orvel::settings {

template <class K, class V>
class OrderedMap {
 public:
  using Entry = std::pair<K, V>;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<Entry> entries) {
    for (const auto& [key, value] : entries) set(key, value);
  }

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  const_iterator find(const K& key) const {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const Entry& entry) { return entry.first == key; });
  }
  bool contains(const K& key) const { return find(key) != end(); }
  const V* get(const K& key) const {
    const auto it = find(key);
    return it == end() ? nullptr : &it->second;
  }

  // Replaces the value in place when the key is present, else appends.
  void set(const K& key, V value) {
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const Entry& entry) { return entry.first == key; });
    if (it != entries_.end()) {
      it->second = std::move(value);
    } else {
      entries_.emplace_back(key, std::move(value));
    }
  }

  // Removes the key when present; the others keep their order.
  void erase(const K& key) {
    std::erase_if(entries_, [&](const Entry& entry) { return entry.first == key; });
  }

  friend bool operator==(const OrderedMap&, const OrderedMap&) = default;

 private:
  std::vector<Entry> entries_;
};

}  // namespace orvel::settings
