// The chat list's rows (day dividers, the unread divider, groups) and the date texts, in a
// pinned time zone across a daylight-saving change.

#include "app/state/chat_rows.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvel::state {
namespace {

const QTimeZone kBerlin("Europe/Berlin");

// Milliseconds of a Berlin wall-clock time.
std::int64_t berlin(int y, int mo, int d, int h, int mi, int s = 0) {
  return QDateTime(QDate(y, mo, d), QTime(h, mi, s), kBerlin).toMSecsSinceEpoch();
}

proto::Message msg(Id id, Id author, std::int64_t at, bool reply = false) {
  proto::Message m;
  m.id = id;
  m.authorId = author;
  m.author = "user" + std::to_string(author);
  m.createdAt = at;
  if (reply) m.reply = proto::Quote{1, "x", "y", false};
  return m;
}

// Rows as text: "D<id>" a day divider, "N" the new divider, "H<id>" a message with its head,
// "c<id>" one continuing the group.
std::string shape(const std::vector<ChatRow>& rows) {
  std::string out;
  for (const auto& row : rows) {
    if (!out.empty()) out += ' ';
    if (const auto* day = std::get_if<DayRow>(&row)) {
      out += "D" + std::to_string(day->firstId);
    } else if (std::holds_alternative<NewRow>(row)) {
      out += "N";
    } else {
      const auto& m = std::get<MsgRow>(row);
      out += (m.showHead ? "H" : "c") + std::to_string(m.message->id);
    }
  }
  return out;
}

TEST(ChatRows, DaysGroupsAndTheUnreadDivider) {
  ASSERT_TRUE(kBerlin.isValid());
  const std::int64_t t0 = berlin(2026, 3, 5, 9, 0);
  const struct {
    const char* name;
    std::vector<proto::Message> messages;
    std::optional<Id> mark;
    const char* rows;
  } cases[] = {
      {"no messages, even with a mark", {}, 5, ""},
      {"same author within 5 min continues",
       {msg(1, 7, t0), msg(2, 7, t0 + kGroupGapMs)},
       std::nullopt,
       "D1 H1 c2"},
      {"one ms over 5 min starts a group",
       {msg(1, 7, t0), msg(2, 7, t0 + kGroupGapMs + 1)},
       std::nullopt,
       "D1 H1 H2"},
      {"another author starts a group", {msg(1, 7, t0), msg(2, 8, t0 + 1000)}, std::nullopt,
       "D1 H1 H2"},
      {"a reply always shows its head", {msg(1, 7, t0), msg(2, 7, t0 + 1000, true)},
       std::nullopt, "D1 H1 H2"},
      {"mark below every id: before the first, after its day",
       {msg(5, 7, t0), msg(6, 7, t0 + 1000)},
       1,
       "D5 N H5 c6"},
      {"mark above every id: no divider", {msg(5, 7, t0), msg(6, 7, t0 + 1000)}, 9, "D5 H5 c6"},
      {"mark of a missing id goes before the next higher",
       {msg(5, 7, t0), msg(8, 7, t0 + 1000), msg(9, 7, t0 + 2000)},
       6,
       "D5 H5 N H8 c9"},
      {"the first message after the divider shows its head",
       {msg(1, 7, t0), msg(2, 7, t0 + 1000), msg(3, 7, t0 + 2000)},
       2,
       "D1 H1 N H2 c3"},
      {"local midnight splits days and groups",
       {msg(1, 7, berlin(2026, 3, 5, 23, 58)), msg(2, 7, berlin(2026, 3, 6, 0, 1))},
       std::nullopt,
       "D1 H1 D2 H2"},
      // 29 March 2026: clocks go from 02:00 to 03:00. 00:30 CET and 23:30 CEST are one day.
      {"a daylight-saving night is one day",
       {msg(1, 7, berlin(2026, 3, 29, 0, 30)), msg(2, 8, berlin(2026, 3, 29, 23, 30)),
        msg(3, 8, berlin(2026, 3, 30, 0, 10))},
       std::nullopt,
       "D1 H1 H2 D3 H3"},
      {"and the day after the autumn change",
       {msg(1, 7, berlin(2026, 10, 25, 23, 59)), msg(2, 7, berlin(2026, 10, 26, 0, 0))},
       std::nullopt,
       "D1 H1 D2 H2"},
  };
  for (const auto& c : cases) {
    LocalTime local(kBerlin);
    EXPECT_EQ(shape(buildRows(MessageList::of(c.messages), c.mark, local)), c.rows) << c.name;
  }
}

TEST(ChatRows, RowsFromAMessageOnMatchTheWholeBuild) {
  // A log growing at its end: the rows of the new messages continue the old ones exactly.
  std::vector<proto::Message> messages;
  for (Id i = 1; i <= 40; ++i)
    messages.push_back(msg(i, i % 3 == 0 ? 8 : 7, berlin(2026, 3, 28, 20, 0) + i * 47 * 60000));
  const MessageList all = MessageList::of(messages);
  for (std::optional<Id> mark : {std::optional<Id>{}, std::optional<Id>{3}, std::optional<Id>{30}}) {
    LocalTime local(kBerlin);
    const auto whole = shape(buildRows(all, mark, local));
    for (std::size_t from = 1; from < all.size(); from += 7) {
      std::vector<proto::Message> head(messages.begin(), messages.begin() + static_cast<long>(from));
      auto rows = buildRows(MessageList::of(head), mark, local);
      for (auto& row : buildRowsFrom(all, from, mark, local)) rows.push_back(row);
      EXPECT_EQ(shape(rows), whole) << from;
    }
  }
  // The shared prefix of a log and the log with a message added, one edited, one gone.
  const auto added = all.upsert(std::make_shared<const proto::Message>(msg(41, 7, 0)));
  EXPECT_EQ(all.sharedPrefix(added), 40u);
  auto edited = msg(20, 7, 0);
  edited.content = "changed";
  EXPECT_EQ(added.sharedPrefix(added.upsert(std::make_shared<const proto::Message>(edited))), 19u);
  EXPECT_EQ(added.sharedPrefix(added.remove(5)), 4u);
}

TEST(ChatRows, HeadsCompareAuthorIdsNotNames) {
  auto a = msg(1, 7, 0);
  auto b = msg(2, 7, 1000);
  b.author = "renamed";
  LocalTime local(kBerlin);
  EXPECT_EQ(shape(buildRows(MessageList::of({a, b}), std::nullopt, local)), "D1 H1 c2");
}

TEST(ChatRows, DateTexts) {
  const auto at = [](int y, int mo, int d, int h, int mi) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi), kBerlin);
  };
  const QDateTime now = at(2026, 3, 30, 0, 30);  // Monday, the day after the spring change
  const struct {
    QDateTime date;
    const char* label;
  } labels[] = {
      {at(2026, 3, 30, 0, 1), "Today"},
      {at(2026, 3, 29, 23, 59), "Yesterday"},
      {at(2026, 3, 29, 0, 1), "Yesterday"},  // a 23-hour day
      {at(2026, 3, 28, 12, 0), "Saturday"},
      {at(2026, 3, 24, 12, 0), "Tuesday"},
      {at(2026, 3, 23, 12, 0), "March 23, 2026"},  // 7 days back
      {at(2026, 3, 22, 12, 0), "March 22, 2026"},  // 8 days back
      {at(2026, 3, 31, 8, 0), "March 31, 2026"},   // tomorrow (clock skew)
  };
  for (const auto& l : labels)
    EXPECT_EQ(dayLabel(l.date, now), QString::fromUtf8(l.label)) << l.date.toString().toStdString();

  EXPECT_EQ(fullDate(at(2026, 3, 5, 9, 7)), "March 5, 2026");
  EXPECT_EQ(fullTime(at(2026, 3, 5, 9, 7)), "Thursday, March 5, 2026 at 09:07");
  EXPECT_EQ(clockText(at(2026, 3, 5, 21, 0)), "21:00");
  LocalTime local(kBerlin);
  EXPECT_EQ(clockText(local.at(berlin(2026, 3, 29, 3, 5))), "03:05");
}

TEST(ChatRows, LocalDaysFollowTheZoneAcrossTransitions) {
  LocalTime local(kBerlin);
  // Walk a year in 20-minute steps; every instant's day equals what QDateTime says.
  const std::int64_t start = berlin(2026, 1, 1, 0, 0);
  for (std::int64_t t = start; t < start + 366LL * 86400000; t += 20 * 60000) {
    ASSERT_EQ(local.dayOf(t), local.at(t).date().toJulianDay()) << t;
  }
}

}  // namespace
}  // namespace orvel::state
