#pragma once

// The chat list's rows: a day divider wherever the local calendar day changes, one "New" divider
// before the first unread message, and one row per message that says whether it opens a group
// (picture, name and time shown) or continues the one above. Also the date and time texts the
// rows show: local time, 24-hour clock, English names.

#include <QDateTime>
#include <QString>
#include <QTimeZone>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "app/state/message_list.hpp"

namespace orvel::state {

// Messages of one author closer than this continue the group (exactly 5 min still does).
inline constexpr std::int64_t kGroupGapMs = 300000;

// Milliseconds since the epoch in one time zone (the system's by default). Keeps the offset of
// the last daylight-saving interval it met, so a pass over a log converts without a zone lookup
// per message.
class LocalTime {
 public:
  explicit LocalTime(QTimeZone zone = QTimeZone::systemTimeZone());

  QDateTime at(std::int64_t ms) const;
  // The local calendar day of the instant, as a Julian day number.
  std::int64_t dayOf(std::int64_t ms);
  const QTimeZone& zone() const { return zone_; }

 private:
  QTimeZone zone_;
  std::int64_t from_ = 1;  // [from_, to_) keeps offset_; empty at first
  std::int64_t to_ = 0;
  std::int64_t offsetMs_ = 0;
};

struct DayRow {
  Id firstId = 0;      // the day's first message; used in identifiers only
  std::int64_t at = 0;  // that message's time, ms since the epoch

  friend bool operator==(const DayRow&, const DayRow&) = default;
};

struct NewRow {
  friend bool operator==(const NewRow&, const NewRow&) = default;
};

struct MsgRow {
  MessagePtr message;
  bool showHead = true;

  friend bool operator==(const MsgRow& a, const MsgRow& b) {
    return a.message == b.message && a.showHead == b.showHead;
  }
};

using ChatRow = std::variant<DayRow, NewRow, MsgRow>;

// `messages` ascending and unique by id; `mark` the first unread message id (the divider stands
// before the first message whose id is at least the mark).
std::vector<ChatRow> buildRows(const MessageList& messages, std::optional<Id> mark,
                               LocalTime& local);
// The rows of messages[from..] as buildRows gives them after the rows of messages[..from).
std::vector<ChatRow> buildRowsFrom(const MessageList& messages, std::size_t from,
                                   std::optional<Id> mark, LocalTime& local);

// "Today", "Yesterday", a weekday name for 2 to 6 days back, else the full date (also for a day
// after today).
QString dayLabel(const QDateTime& date, const QDateTime& now);
// "March 5, 2026"
QString fullDate(const QDateTime& date);
// "Thursday, March 5, 2026 at 09:07"
QString fullTime(const QDateTime& date);
// "09:07"
QString clockText(const QDateTime& date);

}  // namespace orvel::state
