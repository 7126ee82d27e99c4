/*
 * Keeps messages in ascending id order, one per id, in a tree of groups that hold chunks of
 * message pointers. An edit leaves the old list as it was: it copies one chunk and the pointer
 * lists above it, and shares the other chunks and groups with the new list. Lists are built
 * through makeGroup and fromGroups, which drop empty nodes and compute the start offsets that
 * ptrAt searches. Lookups and edits by id go through chunkFor instead, which compares last ids.
 * Because unchanged nodes are shared, sharedPrefix and the equality test can settle much by
 * comparing pointers.
 */
#include "app/state/message_list.hpp"

#include <algorithm>

namespace orvel::state {

namespace {

bool byId(const MessagePtr& message, Id wanted) {
  return message->id < wanted;
}

}  // namespace

const MessagePtr& MessageList::const_iterator::ptr() const {
  return (*list_->data_->groups[group_]->chunks[chunk_])[item_];
}

// Steps from item to chunk to group without looking for empty nodes, so it depends on makeGroup
// and fromGroups having removed them. After the last message it stands at the group count with
// chunk and item 0.
MessageList::const_iterator& MessageList::const_iterator::operator++() {
  const Group& group = *list_->data_->groups[group_];
  if (++item_ == group.chunks[chunk_]->size()) {
    item_ = 0;
    if (++chunk_ == group.chunks.size()) {
      chunk_ = 0;
      ++group_;
    }
  }
  return *this;
}

// Returns null when no message is left, which withGroup and fromGroups skip. Chunks of 3, 2 and 4
// messages get the starts 0, 3 and 5 and the size 9.
MessageList::GroupPtr MessageList::makeGroup(std::vector<ChunkPtr> chunks) {
  std::erase_if(chunks, [](const auto& chunk) { return chunk->empty(); });
  if (chunks.empty()) return nullptr;
  auto group = std::make_shared<Group>();
  group->starts.reserve(chunks.size());
  for (const auto& chunk : chunks) {
    group->starts.push_back(group->size);
    group->size += chunk->size();
  }
  group->chunks = std::move(chunks);
  return group;
}

// Computes the starts afresh from the group sizes, so a changed group shifts the offsets of those
// after it. With no groups left the result is a default list.
MessageList MessageList::fromGroups(std::vector<GroupPtr> groups) {
  std::erase_if(groups, [](const auto& group) { return !group || group->size == 0; });
  if (groups.empty()) return {};
  auto data = std::make_shared<Data>();
  data->starts.reserve(groups.size());
  for (const auto& group : groups) {
    data->starts.push_back(data->size);
    data->size += group->size;
  }
  data->groups = std::move(groups);
  return MessageList(std::move(data));
}

// The messages must already be in ascending id order without duplicates; nothing here checks it.
MessageList MessageList::fromSorted(std::vector<MessagePtr> messages) {
  std::vector<GroupPtr> groups;
  std::vector<ChunkPtr> chunks;
  for (std::size_t at = 0; at < messages.size(); at += kChunk) {
    const auto end = std::min(messages.size(), at + kChunk);
    chunks.push_back(std::make_shared<const Chunk>(std::make_move_iterator(messages.begin() + at),
                                                   std::make_move_iterator(messages.begin() + end)));
    // The exchange leaves `chunks` empty, ready to collect the next group.
    if (chunks.size() == kGroup) groups.push_back(makeGroup(std::exchange(chunks, {})));
  }
  if (!chunks.empty()) groups.push_back(makeGroup(std::move(chunks)));
  return fromGroups(std::move(groups));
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
  // Finds the last start not above `at`: with starts 0, 3 and 5, position 4 falls in chunk 1, at
  // item 1. The first start is 0, so the subtraction cannot go below zero. The list must not be
  // empty and `i` must be below its size.
  const auto last = [](const std::vector<std::size_t>& starts, std::size_t at) {
    return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), at) -
                                    starts.begin()) -
           1;
  };
  const std::size_t g = last(data_->starts, i);
  const Group& group = *data_->groups[g];
  const std::size_t inGroup = i - data_->starts[g];
  const std::size_t c = last(group.starts, inGroup);
  return (*group.chunks[c])[inGroup - group.starts[c]];
}

// Gives the place where `id` is or would be inserted; the list must not be empty. With chunks
// ending in ids 10 and 20, id 15 leads to the second.
std::pair<std::size_t, std::size_t> MessageList::chunkFor(Id id) const {
  const auto& groups = data_->groups;
  auto g = std::lower_bound(groups.begin(), groups.end(), id, [](const GroupPtr& group, Id wanted) {
    return group->chunks.back()->back()->id < wanted;
  });
  // An id above all others belongs at the end of the last group, and the chunk search below then
  // falls back to the last chunk in the same way.
  if (g == groups.end()) --g;
  const auto& chunks = (*g)->chunks;
  auto c = std::lower_bound(chunks.begin(), chunks.end(), id, [](const ChunkPtr& chunk, Id wanted) {
    return chunk->back()->id < wanted;
  });
  if (c == chunks.end()) --c;
  return {static_cast<std::size_t>(g - groups.begin()), static_cast<std::size_t>(c - chunks.begin())};
}

const proto::Message* MessageList::find(Id id) const {
  if (empty()) return nullptr;
  const auto [g, c] = chunkFor(id);
  const Chunk& chunk = *data_->groups[g]->chunks[c];
  auto it = std::lower_bound(chunk.begin(), chunk.end(), id, byId);
  // chunkFor only says where the id would be, so the message found there still has to be compared.
  return (it != chunk.end() && (*it)->id == id) ? it->get() : nullptr;
}

std::vector<MessagePtr> MessageList::toVector() const {
  std::vector<MessagePtr> out;
  out.reserve(size());
  // An empty list may have no data at all.
  if (data_) {
    for (const auto& group : data_->groups)
      for (const auto& chunk : group->chunks) out.insert(out.end(), chunk->begin(), chunk->end());
  }
  return out;
}

std::vector<Id> MessageList::ids() const {
  std::vector<Id> out;
  out.reserve(size());
  for (const auto& message : *this) out.push_back(message.id);
  return out;
}

// Puts zero, one or two groups in the place of group `at`. The others are copied as pointers and
// so stay shared with this list.
MessageList MessageList::withGroup(std::size_t at, std::vector<GroupPtr> replacement) const {
  std::vector<GroupPtr> groups;
  groups.reserve(data_->groups.size() + 1);
  groups.insert(groups.end(), data_->groups.begin(),
                data_->groups.begin() + static_cast<std::ptrdiff_t>(at));
  for (auto& group : replacement)
    if (group) groups.push_back(std::move(group));
  groups.insert(groups.end(), data_->groups.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                data_->groups.end());
  return fromGroups(std::move(groups));
}

MessageList MessageList::upsert(MessagePtr message) const {
  if (empty()) return fromSorted({std::move(message)});
  // The id is read here and in the search below, before the message is moved away.
  const auto [g, c] = chunkFor(message->id);
  const Group& group = *data_->groups[g];
  Chunk chunk = *group.chunks[c];
  auto it = std::lower_bound(chunk.begin(), chunk.end(), message->id, byId);
  if (it != chunk.end() && (*it)->id == message->id) {
    *it = std::move(message);
  } else {
    chunk.insert(it, std::move(message));
  }
  std::vector<ChunkPtr> chunks = group.chunks;
  // Splitting only past twice the normal size leaves both halves room to grow: 2 * kChunk + 1
  // messages become kChunk and kChunk + 1. Groups split by the same rule below.
  if (chunk.size() > 2 * kChunk) {
    const auto half = chunk.begin() + static_cast<std::ptrdiff_t>(chunk.size() / 2);
    chunks[c] = std::make_shared<const Chunk>(chunk.begin(), half);
    chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(c) + 1,
                  std::make_shared<const Chunk>(half, chunk.end()));
  } else {
    chunks[c] = std::make_shared<const Chunk>(std::move(chunk));
  }
  if (chunks.size() > 2 * kGroup) {
    const auto half = chunks.begin() + static_cast<std::ptrdiff_t>(chunks.size() / 2);
    return withGroup(g, {makeGroup({chunks.begin(), half}), makeGroup({half, chunks.end()})});
  }
  return withGroup(g, {makeGroup(std::move(chunks))});
}

MessageList MessageList::remove(Id id) const {
  // Returning the list itself keeps its data shared, so comparing it with the original stays
  // cheap.
  if (!find(id)) return *this;
  const auto [g, c] = chunkFor(id);
  const Group& group = *data_->groups[g];
  Chunk chunk = *group.chunks[c];
  std::erase_if(chunk, [&](const MessagePtr& m) { return m->id == id; });
  std::vector<ChunkPtr> chunks = group.chunks;
  chunks[c] = std::make_shared<const Chunk>(std::move(chunk));
  // A chunk that became empty is dropped by makeGroup, and a group without chunks comes back null
  // and disappears in withGroup. Small chunks are not merged.
  return withGroup(g, {makeGroup(std::move(chunks))});
}

// Counts the leading messages that are the same objects in both lists; equal content in separate
// objects ends the count.
std::size_t MessageList::sharedPrefix(const MessageList& other) const {
  if (sameAs(other)) return size();
  if (empty() || other.empty()) return 0;
  std::size_t shared = 0;
  std::size_t g = 0;
  const auto& mine = data_->groups;
  const auto& theirs = other.data_->groups;
  while (g < mine.size() && g < theirs.size() && mine[g] == theirs[g]) shared += mine[g++]->size;
  if (g == mine.size() || g == theirs.size()) return shared;
  // The groups before `g` are the same objects, so both iterators start at the same position. From
  // here messages are compared singly, because the two lists may divide them into chunks
  // differently.
  const_iterator a(this, g, 0, 0);
  const_iterator b(&other, g, 0, 0);
  while (a != end() && b != other.end() && a.ptr() == b.ptr()) {
    ++a;
    ++b;
    ++shared;
  }
  return shared;
}

bool operator==(const MessageList& a, const MessageList& b) {
  if (a.sameAs(b)) return true;
  if (a.size() != b.size()) return false;
  // The sizes are equal by now, so `ib` needs no end check of its own.
  auto ib = b.begin();
  for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
    // Contents are compared only where the pointers differ.
    if (ia.ptr() != ib.ptr() && *ia != *ib) return false;
  }
  return true;
}

}  // namespace orvel::state
