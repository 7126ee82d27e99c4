#pragma once

// A channel's messages, ascending and unique by id, as an immutable chunked list. A change copies
// one chunk and the chunk table; every other chunk and every message stays shared with the list
// it came from, so a new message costs the same in a log of ten messages as in one of ten thousand.

#include <memory>
#include <optional>
#include <vector>

#include "id_map.hpp"
#include "proto/chat_records.hpp"

namespace orvel::state {

using MessagePtr = std::shared_ptr<const proto::Message>;

class MessageList {
 public:
  static constexpr std::size_t kChunk = 64;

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
      return a.chunk_ == b.chunk_ && a.item_ == b.item_;
    }

   private:
    friend class MessageList;
    const_iterator(const MessageList* list, std::size_t chunk, std::size_t item)
        : list_(list), chunk_(chunk), item_(item) {}
    const MessageList* list_ = nullptr;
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
  const proto::Message& front() const { return *data_->chunks.front()->front(); }
  const proto::Message& back() const { return *data_->chunks.back()->back(); }
  const_iterator begin() const { return {this, 0, 0}; }
  const_iterator end() const { return {this, data_ ? data_->chunks.size() : 0, 0}; }

  const proto::Message* find(Id id) const;
  std::vector<MessagePtr> toVector() const;
  std::vector<Id> ids() const;

  // The list with the message added, or put in place of the one with its id.
  MessageList upsert(MessagePtr message) const;
  // The list without the id; the same list when it is not there.
  MessageList remove(Id id) const;

  bool sameAs(const MessageList& other) const { return data_ == other.data_; }
  friend bool operator==(const MessageList& a, const MessageList& b);

 private:
  using Chunk = std::vector<MessagePtr>;
  struct Data {
    std::vector<std::shared_ptr<const Chunk>> chunks;
    std::vector<std::size_t> starts;  // position of each chunk's first message
    std::size_t size = 0;
  };

  explicit MessageList(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  static MessageList fromChunks(std::vector<std::shared_ptr<const Chunk>> chunks);
  // The chunk that holds the id or would take it.
  std::size_t chunkFor(Id id) const;

  std::shared_ptr<const Data> data_;
};

}  // namespace orvel::state
