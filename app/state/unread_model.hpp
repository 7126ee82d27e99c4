#pragma once

#include <QObject>
#include <optional>

// moc trips over the wire-record templates; it needs none of them.
#ifndef Q_MOC_RUN
#include "app/state/id_map.hpp"
#include "proto/chat_records.hpp"
#endif

namespace orvel::state {

struct UnreadMark {
  std::int64_t count = 0;
  std::optional<Id> firstId;
  friend bool operator==(const UnreadMark&, const UnreadMark&) = default;
};

// Unread and mention counts per channel. A message that arrives in the channel shown at its end
// while the window has focus is read at once; muted channels keep counting but show only
// their mentions.
class UnreadModel : public QObject {
  Q_OBJECT

 public:
  explicit UnreadModel(QObject* parent = nullptr) : QObject(parent) {}

  // Whether the message counts as unread.
  bool onNew(const proto::Message& message, std::optional<Id> me, bool mention);
  void onRefetched(Id channel, std::int64_t count, std::int64_t mentions);
  void showing(Id channel, bool atEnd);
  void hidden(Id channel);
  void setFocused(bool focused);
  void setMuted(IdSet muted);
  void reset();

  bool focused() const { return focused_; }
  std::optional<Id> openChannel() const { return openChannel_; }
  const IdSet& muted() const { return muted_; }
  const IdMap<std::int64_t>& unreadCounts() const { return unread_; }
  const IdMap<std::int64_t>& mentionCounts() const { return mentions_; }

  std::int64_t count(Id channel) const;
  std::int64_t mentions(Id channel) const;
  bool isMuted(Id channel) const { return muted_.contains(channel); }
  std::int64_t loud(Id channel) const {
    return isMuted(channel) ? mentions(channel) : count(channel);
  }
  std::optional<UnreadMark> markOf(Id channel) const;
  std::int64_t total() const;
  std::int64_t mentionTotal() const;

 signals:
  void changed();

 private:
  bool isOpen(Id channel) const { return focused_ && openChannel_ == channel; }
  // The read rule: the open channel's marks go while the window has focus. True when a count went.
  bool clearRead();

  IdMap<std::int64_t> unread_;
  IdMap<std::int64_t> mentions_;
  IdMap<Id> firstUnread_;
  std::optional<Id> openChannel_;
  bool focused_ = true;
  IdSet muted_;
};

}  // namespace orvel::state
