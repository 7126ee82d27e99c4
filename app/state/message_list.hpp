#pragma once

// A channel's messages, ascending and unique by id, as an immutable list of chunks gathered in
// groups. A change copies one chunk, its group's table of chunks and the short table of groups;
// every other chunk and every message stays shared with the list it came from, so a new message
// costs about the same in a log of a hundred messages as in one of a hundred thousand.

#include <memory>
#include <optional>
#include <vector>

#include "app/state/id_map.hpp"
#include "proto/chat_records.hpp"

namespace orvel::state {

using MessagePtr = std::shared_ptr<const proto::Message>;

class MessageList {
 public:
  static constexpr std::size_t kChunk = 64;
  static constexpr std::size_t kGroup = 64;  // chunks a group holds when built in one go

  class const_iterator {
   public:
    using value_type = proto::Message;
    using difference_type = std::ptrdiff_t;
    using reference = const proto::Message&;
    using pointer = const proto::Message*;
    using iterator_category = std::forward_iterator_tag;

    const_iterator() = default;
    reference operator*() const { return *ptr(); }
    pointer operator->() const { return ptr().get(); }
    const MessagePtr& ptr() const;
    const_iterator& operator++();
    const_iterator operator++(int) {
      auto old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.group_ == b.group_ && a.chunk_ == b.chunk_ && a.item_ == b.item_;
    }

   private:
    friend class MessageList;
    const_iterator(const MessageList* list, std::size_t group, std::size_t chunk, std::size_t item)
        : list_(list), group_(group), chunk_(chunk), item_(item) {}
    const MessageList* list_ = nullptr;
    std::size_t group_ = 0;
    std::size_t chunk_ = 0;
    std::size_t item_ = 0;
  };

  MessageList() = default;
  // Sorted ascending by id and unique; the messages go in as they are.
  static MessageList fromSorted(std::vector<MessagePtr> messages);
  // Any order, duplicates allowed: a later message replaces an earlier one with the same id.
  static MessageList of(std::vector<proto::Message> messages);

  std::size_t size() const { return data_ ? data_->size : 0; }
  bool empty() const { return size() == 0; }
  const proto::Message& operator[](std::size_t i) const { return *ptrAt(i); }
  const MessagePtr& ptrAt(std::size_t i) const;
  const proto::Message& front() const { return *data_->groups.front()->chunks.front()->front(); }
  const proto::Message& back() const { return *data_->groups.back()->chunks.back()->back(); }
  const_iterator begin() const { return {this, 0, 0, 0}; }
  const_iterator end() const { return {this, data_ ? data_->groups.size() : 0, 0, 0}; }

  const proto::Message* find(Id id) const;
  std::vector<MessagePtr> toVector() const;
  std::vector<Id> ids() const;

  // The list with the message added, or put in place of the one with its id.
  MessageList upsert(MessagePtr message) const;
  // The list without the id; the same list when it is not there.
  MessageList remove(Id id) const;

  bool sameAs(const MessageList& other) const { return data_ == other.data_; }
  // How many leading messages the two lists share (the very same message objects); fast over
  // the groups both still share.
  std::size_t sharedPrefix(const MessageList& other) const;
  friend bool operator==(const MessageList& a, const MessageList& b);

 private:
  using Chunk = std::vector<MessagePtr>;
  using ChunkPtr = std::shared_ptr<const Chunk>;
  struct Group {
    std::vector<ChunkPtr> chunks;     // none empty
    std::vector<std::size_t> starts;  // position of each chunk's first message in the group
    std::size_t size = 0;
  };
  using GroupPtr = std::shared_ptr<const Group>;
  struct Data {
    std::vector<GroupPtr> groups;     // none empty
    std::vector<std::size_t> starts;  // position of each group's first message
    std::size_t size = 0;
  };

  explicit MessageList(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  static GroupPtr makeGroup(std::vector<ChunkPtr> chunks);
  static MessageList fromGroups(std::vector<GroupPtr> groups);
  // The group and the chunk in it that hold the id or would take it.
  std::pair<std::size_t, std::size_t> chunkFor(Id id) const;
  // This list with group `at` replaced by `replacement` (none, one or two groups).
  MessageList withGroup(std::size_t at, std::vector<GroupPtr> replacement) const;

  std::shared_ptr<const Data> data_;
};

}  // namespace orvel::state
