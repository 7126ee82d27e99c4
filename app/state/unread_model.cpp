#include "app/state/unread_model.hpp"

namespace orvel::state {

namespace {

std::int64_t valueOr0(const IdMap<std::int64_t>& map, Id channel) {
  const auto* value = map.find(channel);
  return value ? *value : 0;
}

}  // namespace

bool UnreadModel::onNew(const proto::Message& message, std::optional<Id> me, bool mention) {
  if (me && message.authorId == *me) return false;
  const Id channel = message.channelId;
  if (isOpen(channel)) return true;
  const auto before = count(channel);
  unread_ = unread_.set(channel, before + 1);
  if (before == 0) firstUnread_ = firstUnread_.set(channel, message.id);
  if (mention) mentions_ = mentions_.set(channel, mentions(channel) + 1);
  emit changed();
  return true;
}

void UnreadModel::onRefetched(Id channel, std::int64_t added, std::int64_t addedMentions) {
  if (added < 1 || isOpen(channel)) return;
  unread_ = unread_.set(channel, count(channel) + added);
  if (addedMentions > 0) mentions_ = mentions_.set(channel, mentions(channel) + addedMentions);
  emit changed();
}

void UnreadModel::showing(Id channel, bool atEnd) {
  if (atEnd) {
    openChannel_ = channel;
    if (clearRead()) emit changed();
  } else if (openChannel_ == channel) {
    openChannel_.reset();
  }
}

void UnreadModel::hidden(Id channel) {
  if (openChannel_ == channel) openChannel_.reset();
}

void UnreadModel::setFocused(bool focused) {
  if (focused == focused_) return;
  focused_ = focused;
  clearRead();
  emit changed();  // once, also when the read rule removed marks
}

void UnreadModel::setMuted(IdSet muted) {
  if (muted.sameMembers(muted_)) return;
  muted_ = std::move(muted);
  emit changed();
}

void UnreadModel::reset() {
  openChannel_.reset();
  firstUnread_ = {};
  mentions_ = {};
  const bool had = !unread_.empty();
  unread_ = {};
  if (had) emit changed();
}

std::int64_t UnreadModel::count(Id channel) const {
  return valueOr0(unread_, channel);
}
std::int64_t UnreadModel::mentions(Id channel) const {
  return valueOr0(mentions_, channel);
}

std::optional<UnreadMark> UnreadModel::markOf(Id channel) const {
  const auto n = count(channel);
  if (n == 0) return std::nullopt;
  const auto* first = firstUnread_.find(channel);
  return UnreadMark{n, first ? std::optional<Id>(*first) : std::nullopt};
}

std::int64_t UnreadModel::total() const {
  std::int64_t sum = 0;
  for (const auto& entry : unread_) sum += loud(entry.first);
  return sum;
}

std::int64_t UnreadModel::mentionTotal() const {
  std::int64_t sum = 0;
  for (const auto& entry : mentions_) sum += entry.second;
  return sum;
}

bool UnreadModel::clearRead() {
  if (!openChannel_ || !focused_) return false;
  const Id channel = *openChannel_;
  firstUnread_ = firstUnread_.erase(channel);
  mentions_ = mentions_.erase(channel);
  if (!unread_.contains(channel)) return false;
  unread_ = unread_.erase(channel);
  return true;
}

}  // namespace orvel::state
