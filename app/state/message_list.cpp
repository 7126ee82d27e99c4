#include "message_list.hpp"

#include <algorithm>

namespace orvel::state {

const MessagePtr& MessageList::const_iterator::ptr() const {
  return (*list_->data_->chunks[chunk_])[item_];
}

MessageList::const_iterator& MessageList::const_iterator::operator++() {
  if (++item_ == list_->data_->chunks[chunk_]->size()) {
    ++chunk_;
    item_ = 0;
  }
  return *this;
}

MessageList MessageList::fromChunks(std::vector<std::shared_ptr<const Chunk>> chunks) {
  std::erase_if(chunks, [](const auto& chunk) { return chunk->empty(); });
  if (chunks.empty()) return {};
  auto data = std::make_shared<Data>();
  data->starts.reserve(chunks.size());
  for (const auto& chunk : chunks) {
    data->starts.push_back(data->size);
    data->size += chunk->size();
  }
  data->chunks = std::move(chunks);
  return MessageList(std::move(data));
}

MessageList MessageList::fromSorted(std::vector<MessagePtr> messages) {
  std::vector<std::shared_ptr<const Chunk>> chunks;
  for (std::size_t at = 0; at < messages.size(); at += kChunk) {
    const auto end = std::min(messages.size(), at + kChunk);
    chunks.push_back(
        std::make_shared<const Chunk>(std::make_move_iterator(messages.begin() + at),
                                      std::make_move_iterator(messages.begin() + end)));
  }
  return fromChunks(std::move(chunks));
}

MessageList MessageList::of(std::vector<proto::Message> messages) {
  std::vector<MessagePtr> items;
  items.reserve(messages.size());
  for (auto& message : messages)
    items.push_back(std::make_shared<const proto::Message>(std::move(message)));
  // Stable, so that of two with one id the later one comes last and wins below.
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a->id < b->id; });
  std::vector<MessagePtr> unique;
  unique.reserve(items.size());
  for (auto& item : items) {
    if (!unique.empty() && unique.back()->id == item->id) {
      unique.back() = std::move(item);
    } else {
      unique.push_back(std::move(item));
    }
  }
  return fromSorted(std::move(unique));
}

const MessagePtr& MessageList::ptrAt(std::size_t i) const {
  const auto& starts = data_->starts;
  const auto chunk =
      static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), i) - starts.begin()) -
      1;
  return (*data_->chunks[chunk])[i - starts[chunk]];
}

std::size_t MessageList::chunkFor(Id id) const {
  const auto& chunks = data_->chunks;
  auto it = std::lower_bound(chunks.begin(), chunks.end(), id, [](const auto& chunk, Id wanted) {
    return chunk->back()->id < wanted;
  });
  if (it == chunks.end()) return chunks.size() - 1;
  return static_cast<std::size_t>(it - chunks.begin());
}

const proto::Message* MessageList::find(Id id) const {
  if (empty()) return nullptr;
  const auto& chunk = *data_->chunks[chunkFor(id)];
  auto it =
      std::lower_bound(chunk.begin(), chunk.end(), id,
                       [](const MessagePtr& message, Id wanted) { return message->id < wanted; });
  return (it != chunk.end() && (*it)->id == id) ? it->get() : nullptr;
}

std::vector<MessagePtr> MessageList::toVector() const {
  std::vector<MessagePtr> out;
  out.reserve(size());
  if (data_) {
    for (const auto& chunk : data_->chunks) out.insert(out.end(), chunk->begin(), chunk->end());
  }
  return out;
}

std::vector<Id> MessageList::ids() const {
  std::vector<Id> out;
  out.reserve(size());
  for (const auto& message : *this) out.push_back(message.id);
  return out;
}

MessageList MessageList::upsert(MessagePtr message) const {
  if (empty()) return fromSorted({std::move(message)});
  const std::size_t at = chunkFor(message->id);
  Chunk chunk = *data_->chunks[at];
  auto it = std::lower_bound(chunk.begin(), chunk.end(), message->id,
                             [](const MessagePtr& m, Id wanted) { return m->id < wanted; });
  if (it != chunk.end() && (*it)->id == message->id) {
    *it = std::move(message);
  } else {
    chunk.insert(it, std::move(message));
  }
  auto chunks = data_->chunks;
  if (chunk.size() > 2 * kChunk) {
    const auto half = chunk.begin() + static_cast<std::ptrdiff_t>(chunk.size() / 2);
    chunks[at] = std::make_shared<const Chunk>(chunk.begin(), half);
    chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                  std::make_shared<const Chunk>(half, chunk.end()));
  } else {
    chunks[at] = std::make_shared<const Chunk>(std::move(chunk));
  }
  return fromChunks(std::move(chunks));
}

MessageList MessageList::remove(Id id) const {
  if (!find(id)) return *this;
  const std::size_t at = chunkFor(id);
  Chunk chunk = *data_->chunks[at];
  std::erase_if(chunk, [&](const MessagePtr& m) { return m->id == id; });
  auto chunks = data_->chunks;
  chunks[at] = std::make_shared<const Chunk>(std::move(chunk));
  return fromChunks(std::move(chunks));
}

bool operator==(const MessageList& a, const MessageList& b) {
  if (a.sameAs(b)) return true;
  if (a.size() != b.size()) return false;
  auto ib = b.begin();
  for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia.ptr() != ib.ptr() && *ia != *ib) return false;
  }
  return true;
}

}  // namespace orvel::state
