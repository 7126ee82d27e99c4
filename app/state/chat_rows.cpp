/*
 * Turns a message list in ascending id order into the rows of the chat: day headings, at most one
 * divider for new messages, and the messages, each marked as starting a group or continuing one.
 * LocalTime supplies the local day of each message and remembers the span over which the zone's
 * offset holds, so neighbouring messages rarely ask the zone again. The functions at the end write
 * dates and times as text.
 */
#include "app/state/chat_rows.hpp"

#include <array>
#include <limits>

namespace orvel::state {

namespace {

constexpr std::int64_t kDayMs = 86400000;

constexpr std::array<const char*, 12> kMonths{"January", "February", "March",     "April",
                                               "May",     "June",     "July",      "August",
                                               "September", "October", "November", "December"};
constexpr std::array<const char*, 7> kWeekdays{"Monday", "Tuesday",  "Wednesday", "Thursday",
                                               "Friday", "Saturday", "Sunday"};

// C++ division rounds towards zero, which would put the last moments of 1969 into 1970: -1 /
// 86400000 is 0, but the day is -1.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

LocalTime::LocalTime(QTimeZone zone) : zone_(std::move(zone)) {}

QDateTime LocalTime::at(std::int64_t ms) const {
  return QDateTime::fromMSecsSinceEpoch(ms, zone_);
}

std::int64_t LocalTime::dayOf(std::int64_t ms) {
  // The remembered offset holds from from_ up to but not including to_; the zone is asked only for
  // times outside.
  if (ms < from_ || ms >= to_) {
    const QDateTime utc = QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc());
    offsetMs_ = static_cast<std::int64_t>(zone_.offsetFromUtc(utc)) * 1000;
    from_ = std::numeric_limits<std::int64_t>::min();
    to_ = std::numeric_limits<std::int64_t>::max();
    if (zone_.hasTransitions()) {
      // previousTransition() looks strictly before its argument. The extra millisecond lets a time
      // exactly on a transition find that one, so the span starts at it and contains the time.
      const auto previous = zone_.previousTransition(utc.addMSecs(1));
      const auto next = zone_.nextTransition(utc);
      if (previous.atUtc.isValid()) from_ = previous.atUtc.toMSecsSinceEpoch();
      if (next.atUtc.isValid()) to_ = next.atUtc.toMSecsSinceEpoch();
      // Defensive: a zone that cannot bound the interval is asked again next time.
      if (ms < from_ || ms >= to_) from_ = to_ = ms;
      // An empty span is widened to the single millisecond asked for.
      if (from_ == to_) to_ = from_ + 1;
    }
  }
  // Julian day of 1970-01-01 is 2440588.
  return floorDiv(ms + offsetMs_, kDayMs) + 2440588;
}

std::vector<ChatRow> buildRows(const MessageList& messages, std::optional<Id> mark,
                               LocalTime& local) {
  return buildRowsFrom(messages, 0, mark, local);
}

// Gives the same rows that a full build has from this message on, because the day, the divider and
// the grouping are worked out from the message just before it. A caller can therefore rebuild only
// the tail.
std::vector<ChatRow> buildRowsFrom(const MessageList& messages, std::size_t from,
                                   std::optional<Id> mark, LocalTime& local) {
  std::vector<ChatRow> rows;
  if (from >= messages.size()) return rows;
  // Room for one extra row per 16 messages and two more: 160 messages reserve 172. The vector
  // still grows if there are more headings.
  rows.reserve(messages.size() - from + (messages.size() - from) / 16 + 2);
  const proto::Message* previous = from > 0 ? &messages[from - 1] : nullptr;
  std::int64_t previousDay = previous ? local.dayOf(previous->createdAt) : 0;
  // Ids ascend: the divider stands already when an earlier message reached the mark.
  bool markPlaced = !mark.has_value() || (previous && previous->id >= *mark);
  for (std::size_t i = from; i < messages.size(); ++i) {
    const MessagePtr& ptr = messages.ptrAt(i);
    const proto::Message& m = *ptr;
    const std::int64_t day = local.dayOf(m.createdAt);
    const bool newDay = previous == nullptr || day != previousDay;
    if (newDay) rows.emplace_back(DayRow{m.id, m.createdAt});
    // The divider goes before the first message at or past the mark, even if the marked one is not
    // in the list: with mark 5 and ids 3 and 7 it stands before 7. On a new day it comes below the
    // day heading.
    const bool newMark = !markPlaced && m.id >= *mark;
    if (newMark) {
      rows.emplace_back(NewRow{});
      markPlaced = true;
    }
    // The test of newDay must stay first: it is true when there is no previous message, which
    // keeps the pointer from being used. The gap is measured from the message just before, not
    // from the group's first, so a steady run can last longer than the limit.
    const bool continues = !newDay && !newMark && !m.reply && previous->authorId == m.authorId &&
                           m.createdAt - previous->createdAt <= kGroupGapMs;
    rows.emplace_back(MsgRow{ptr, !continues});
    previous = &m;
    previousDay = day;
  }
  return rows;
}

QString dayLabel(const QDateTime& date, const QDateTime& now) {
  // Calendar days, so that a daylight-saving change cannot skew the count.
  const qint64 days = date.date().daysTo(now.date());
  if (days == 0) return QStringLiteral("Today");
  if (days == 1) return QStringLiteral("Yesterday");
  // Stops at 6 days, since 7 days ago has the same weekday name as today. Future dates give a
  // negative count and get the full date. dayOfWeek() is 1 for Monday, hence the minus one.
  if (days >= 2 && days <= 6) return QString::fromLatin1(kWeekdays[date.date().dayOfWeek() - 1]);
  return fullDate(date);
}

QString fullDate(const QDateTime& date) {
  const QDate d = date.date();
  return QStringLiteral("%1 %2, %3")
      .arg(QString::fromLatin1(kMonths[d.month() - 1]))
      .arg(d.day())
      .arg(d.year());
}

QString fullTime(const QDateTime& date) {
  // All three texts are put in by one arg() call, giving for example "Monday, January 5, 2026 at
  // 09:07".
  return QStringLiteral("%1, %2 at %3")
      .arg(QString::fromLatin1(kWeekdays[date.date().dayOfWeek() - 1]), fullDate(date),
           clockText(date));
}

QString clockText(const QDateTime& date) {
  const QTime t = date.time();
  // 24-hour time with both parts padded to two digits, so 7 minutes past 9 is "09:07".
  return QStringLiteral("%1:%2")
      .arg(t.hour(), 2, 10, QLatin1Char('0'))
      .arg(t.minute(), 2, 10, QLatin1Char('0'));
}

}  // namespace orvel::state
