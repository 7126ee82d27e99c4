/*
 * Each container is one shared pointer to const data, with null standing for empty. A change
 * copies the elements into a new vector, edits that and wraps it again, so it costs time linear in
 * the size, while copying a container or asking `sameAs` costs one pointer. The map and the set
 * build their lookup index along with the data; without an index they scan. Changes that would
 * have no effect on a set, or erase an absent id from a map, return the same object, so `sameAs`
 * can serve as a cheap test for "unchanged".
 */
#pragma once

// Immutable, insertion-ordered maps and sets keyed by id, shared between snapshots. Copying one is
// a pointer copy; a change returns a new map and leaves every holder of the old one untouched.
// Replacing the value of a key keeps its place and shares the key index with the old map.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace orvel::state {

using Id = std::int64_t;

namespace detail {

// Sorted (id, position) pairs for lookups; small maps are scanned instead.
class IdIndex {
 public:
  // Up to 16 elements `build` gives null and the owner scans; from 17 on there is an index.
  static constexpr std::size_t kScanLimit = 16;

  // `idAt` maps a position to its id. The ids must be unique, because `find` reports one position
  // per id.
  template <class GetId>
  static std::shared_ptr<const IdIndex> build(std::size_t size, GetId&& idAt) {
    if (size <= kScanLimit) return nullptr;
    auto index = std::make_shared<IdIndex>();
    index->slots_.reserve(size);
    for (std::size_t i = 0; i < size; ++i) index->slots_.emplace_back(idAt(i), i);
    std::sort(index->slots_.begin(), index->slots_.end());
    return index;
  }

  // Position of the id, or size when absent.
  std::size_t find(Id id, std::size_t size) const {
    // Pairs compare by id, then by position. Position 0 is the smallest there is, so the search
    // lands on the id's own slot if it exists. With slots (3,1) and (7,0), looking up 7 gives
    // position 0.
    auto it = std::lower_bound(slots_.begin(), slots_.end(), std::pair<Id, std::size_t>{id, 0});
    return (it != slots_.end() && it->first == id) ? it->second : size;
  }

 private:
  // Sorted by id and not changed after `build`, which lets maps with the same keys share one
  // index.
  std::vector<std::pair<Id, std::size_t>> slots_;
};

}  // namespace detail

template <class V>
class IdMap {
 public:
  using Entry = std::pair<Id, V>;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  IdMap() = default;
  IdMap(std::initializer_list<Entry> entries) : IdMap(std::vector<Entry>(entries)) {}
  // A later entry replaces an earlier one with the same id and keeps the earlier place.
  explicit IdMap(std::vector<Entry> entries) {
    // The entries (5,a), (2,b), (5,c) become (5,c), (2,b).
    std::vector<Entry> unique;
    unique.reserve(entries.size());
    // Ids seen so far map to their place in `unique`.
    std::vector<std::pair<Id, std::size_t>> seen;
    seen.reserve(entries.size());
    for (auto& entry : entries) {
      // `seen` stays sorted by id because each new id is inserted where this search ends.
      auto it =
          std::lower_bound(seen.begin(), seen.end(), std::pair<Id, std::size_t>{entry.first, 0});
      if (it != seen.end() && it->first == entry.first) {
        unique[it->second].second = std::move(entry.second);
      } else {
        // Has to come before the push, while `unique.size()` is still the place the entry is about
        // to take and the entry has not been moved from.
        seen.insert(it, {entry.first, unique.size()});
        unique.push_back(std::move(entry));
      }
    }
    // An empty list leaves the pointer null, so it is the same object as a default map.
    if (!unique.empty()) data_ = make(std::move(unique), nullptr);
  }

  std::size_t size() const { return data_ ? data_->entries.size() : 0; }
  bool empty() const { return size() == 0; }
  const_iterator begin() const { return entries().begin(); }
  const_iterator end() const { return entries().end(); }
  const std::vector<Entry>& entries() const {
    // Static, so that the returned reference stays valid and `begin` and `end` of an empty map
    // belong to the same vector.
    static const std::vector<Entry> none;
    return data_ ? data_->entries : none;
  }
  // The position must be below `size()`; an empty map has no data to read.
  const Entry& at(std::size_t position) const { return data_->entries[position]; }

  // Null when the id is absent. The pointer leads into the shared data and stays valid only while
  // some map still holds that data, so don't keep one taken from a temporary map.
  const V* find(Id id) const {
    const std::size_t position = positionOf(id);
    return position < size() ? &data_->entries[position].second : nullptr;
  }
  bool contains(Id id) const { return positionOf(id) < size(); }

  // The map with the id's value set: replaced in place, or appended at the end.
  IdMap set(Id id, V value) const {
    // For an empty map this is 0 and `entries` is empty too, so the test below fails and the value
    // is appended.
    const std::size_t position = positionOf(id);
    std::vector<Entry> entries = data_ ? data_->entries : std::vector<Entry>{};
    if (position < entries.size()) {
      entries[position].second = std::move(value);
      // Keys and positions are as before, so the old index still fits.
      return IdMap(make(std::move(entries), data_->index, true));
    }
    entries.emplace_back(id, std::move(value));
    return IdMap(make(std::move(entries), nullptr));
  }

  // An absent id returns the same object. Otherwise every later entry moves up by one place, which
  // is why the index is built anew.
  IdMap erase(Id id) const {
    const std::size_t position = positionOf(id);
    if (position >= size()) return *this;
    std::vector<Entry> entries;
    entries.reserve(size() - 1);
    for (std::size_t i = 0; i < size(); ++i) {
      if (i != position) entries.push_back(data_->entries[i]);
    }
    return entries.empty() ? IdMap() : IdMap(make(std::move(entries), nullptr));
  }

  // The same map object, not merely equal contents.
  bool sameAs(const IdMap& other) const { return data_ == other.data_; }

  // Order counts: equal entries in a different order compare unequal. Maps that share their data
  // are equal without a look at the entries.
  friend bool operator==(const IdMap& a, const IdMap& b) {
    if (a.sameAs(b)) return true;
    if (a.size() != b.size()) return false;
    return std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  struct Data {
    std::vector<Entry> entries;
    // Null for a map small enough to scan.
    std::shared_ptr<const detail::IdIndex> index;
  };

  explicit IdMap(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

  // `sameKeys` is needed because a null index says nothing by itself: a small map passes its null
  // on, whereas a changed key set passes null to have one built.
  static std::shared_ptr<const Data> make(std::vector<Entry> entries,
                                          std::shared_ptr<const detail::IdIndex> index,
                                          bool sameKeys = false) {
    if (!sameKeys) {
      // The lambda reads `entries`, so this must run before they are moved into the Data below.
      index =
          detail::IdIndex::build(entries.size(), [&](std::size_t i) { return entries[i].first; });
    }
    return std::make_shared<const Data>(Data{std::move(entries), std::move(index)});
  }

  // Absent ids give `size()`, which is 0 for an empty map; callers therefore test for a position
  // below `size()`.
  std::size_t positionOf(Id id) const {
    if (!data_) return 0;
    const auto& entries = data_->entries;
    if (data_->index) return data_->index->find(id, entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].first == id) return i;
    }
    return entries.size();
  }

  std::shared_ptr<const Data> data_;
};

// A set of ids in insertion order.
class IdSet {
 public:
  using const_iterator = std::vector<Id>::const_iterator;

  IdSet() = default;
  IdSet(std::initializer_list<Id> ids) : IdSet(std::vector<Id>(ids)) {}
  // The first occurrence of an id keeps its place and later ones are dropped: 4, 1, 4 becomes 4,
  // 1. `seen` holds the same ids sorted, for the binary search.
  explicit IdSet(const std::vector<Id>& ids) {
    std::vector<Id> unique;
    unique.reserve(ids.size());
    std::vector<Id> seen;
    seen.reserve(ids.size());
    for (Id id : ids) {
      auto it = std::lower_bound(seen.begin(), seen.end(), id);
      if (it != seen.end() && *it == id) continue;
      seen.insert(it, id);
      unique.push_back(id);
    }
    if (!unique.empty()) data_ = make(std::move(unique));
  }

  std::size_t size() const { return data_ ? data_->ids.size() : 0; }
  bool empty() const { return size() == 0; }
  const_iterator begin() const { return ids().begin(); }
  const_iterator end() const { return ids().end(); }
  const std::vector<Id>& ids() const {
    static const std::vector<Id> none;
    return data_ ? data_->ids : none;
  }
  std::vector<Id> toVector() const { return {begin(), end()}; }

  bool contains(Id id) const {
    if (!data_) return false;
    // The index answers with the size it was given when the id is absent.
    if (data_->index) return data_->index->find(id, size()) < size();
    return std::find(begin(), end(), id) != end();
  }

  // An id already present returns the same object and keeps its place.
  IdSet add(Id id) const {
    if (contains(id)) return *this;
    std::vector<Id> ids = toVector();
    ids.push_back(id);
    return IdSet(make(std::move(ids)));
  }

  // The last id removed gives a set without data, the same as a default one.
  IdSet remove(Id id) const {
    if (!contains(id)) return *this;
    std::vector<Id> ids;
    ids.reserve(size() - 1);
    for (Id other : *this) {
      if (other != id) ids.push_back(other);
    }
    return ids.empty() ? IdSet() : IdSet(make(std::move(ids)));
  }

  bool sameAs(const IdSet& other) const { return data_ == other.data_; }
  friend bool operator==(const IdSet& a, const IdSet& b) {
    return a.sameAs(b) || (a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()));
  }
  // Same members, whatever the order.
  bool sameMembers(const IdSet& other) const {
    // With equal sizes one direction is enough, since ids are unique within each set.
    if (size() != other.size()) return false;
    return std::all_of(begin(), end(), [&](Id id) { return other.contains(id); });
  }

 private:
  struct Data {
    std::vector<Id> ids;
    std::shared_ptr<const detail::IdIndex> index;
  };

  explicit IdSet(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

  static std::shared_ptr<const Data> make(std::vector<Id> ids) {
    // Built before `ids` is moved from in the next statement.
    auto index = detail::IdIndex::build(ids.size(), [&](std::size_t i) { return ids[i]; });
    return std::make_shared<const Data>(Data{std::move(ids), std::move(index)});
  }

  std::shared_ptr<const Data> data_;
};

// An immutable list shared between snapshots.
template <class T>
class SharedList {
 public:
  using const_iterator = typename std::vector<T>::const_iterator;

  SharedList() = default;
  SharedList(std::initializer_list<T> items) : SharedList(std::vector<T>(items)) {}
  explicit SharedList(std::vector<T> items) {
    // An empty vector is not stored, so all empty lists share the null pointer.
    if (!items.empty()) data_ = std::make_shared<const std::vector<T>>(std::move(items));
  }

  std::size_t size() const { return data_ ? data_->size() : 0; }
  bool empty() const { return size() == 0; }
  const_iterator begin() const { return items().begin(); }
  const_iterator end() const { return items().end(); }
  const std::vector<T>& items() const {
    static const std::vector<T> none;
    return data_ ? *data_ : none;
  }
  // The index must be below `size()`, and `back` needs a list that is not empty; neither checks.
  const T& operator[](std::size_t i) const { return (*data_)[i]; }
  const T& back() const { return data_->back(); }
  std::vector<T> toVector() const { return {begin(), end()}; }

  bool sameAs(const SharedList& other) const { return data_ == other.data_; }
  friend bool operator==(const SharedList& a, const SharedList& b) {
    return a.sameAs(b) || (a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()));
  }

 private:
  std::shared_ptr<const std::vector<T>> data_;
};

}  // namespace orvel::state
