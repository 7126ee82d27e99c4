#pragma once

// Everybody the server knows, online people first, each with avatar, name, status and what they
// play: the right column of the shell, or rows the sidebar appends when the column is not shown.
// Also the small pieces the side lists share: the section header, the status dot, the "Playing"
// line, a one-line text, and the stable sort by name.

#include <QColor>
#include <QFont>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/shell/hover_row.hpp"
#include "app/ui/shell/row_list.hpp"
// moc trips over the wire-record templates; it needs none of them.
#ifndef Q_MOC_RUN
#include "app/state/world.hpp"
#endif

namespace orvel::controller {
class AppController;
}  // namespace orvel::controller
namespace orvel {
namespace stream {
class WatchController;
}
namespace voice {
class CallController;
class VoiceSession;
}  // namespace voice
}  // namespace orvel

namespace orvel::ui::theme {
class Avatar;
class AvatarFiles;
}  // namespace orvel::ui::theme

namespace orvel::ui::stream {
class LiveChip;
class WatchButton;
}  // namespace orvel::ui::stream

namespace orvel::ui::shell {

// The ids in the order of their lower-cased names, compared code unit by code unit (no locale
// collation: "É" after "z", "10" before "9"); equal names keep their input order.
std::vector<state::Id> sortedByName(const std::vector<state::Id>& ids,
                                    const std::function<std::string(state::Id)>& nameOf);

// What one row of the people list shows.
struct PersonRow {
  state::Id id = 0;
  bool online = false;
  std::string name;      // nickname first
  std::string userName;  // the avatar's initial and the keys
  std::optional<proto::Profile> profile;
  // Online rows only:
  proto::UserStatus status = proto::UserStatus::online;
  std::optional<std::string> playing;  // only while activities are shown
  std::vector<std::string> watching;   // the streamers' names
  std::optional<state::LiveStreamInfo> stream;
  bool canWatch = false;

  friend bool operator==(const PersonRow&, const PersonRow&) = default;
};

// Online and offline people, each sorted by name.
struct PeopleOrder {
  std::vector<state::Id> online;
  std::vector<state::Id> offline;
};
PeopleOrder peopleOrder(const state::World& world);
PersonRow personRow(const state::World& world, state::Id id, bool online, bool showActivity,
                    const std::function<bool(state::Id)>& canWatch = {});

// One line of text, cut with an ellipsis when it does not fit. Painted, not laid out: the side
// lists hold many of them.
class LineText : public QWidget {
  Q_OBJECT

 public:
  LineText(QString text, QFont font, QColor color, QWidget* parent = nullptr);
  void setText(const QString& text);
  void setColor(QColor color);
  void setFont2(const QFont& font);
  const QString& text() const { return text_; }
  QColor color() const { return color_; }
  // The whole text's width.
  int textWidth() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  QFont font_;
  QColor color_;
};

// "ONLINE — 3": the title upper-cased, 11, semi-bold, spaced, grey.
QString sectionTitle(const QString& title);
QFont sectionFont();
LineText* sectionHeader(const QString& title, QWidget* parent = nullptr);

// A filled circle: amber for away, red for do not disturb, green for online and unknown.
class StatusDot : public QWidget {
  Q_OBJECT

 public:
  StatusDot(proto::UserStatus status, double size, QWidget* parent = nullptr);
  void setStatus(proto::UserStatus status);
  proto::UserStatus status() const { return status_; }
  QColor color() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  proto::UserStatus status_;
  double size_;
};
QColor statusColor(proto::UserStatus status);

// "Playing " and the game: 11, grey, one line.
LineText* playingLine(const std::string& game, const QString& key, QWidget* parent = nullptr);

// Beside a member who is live: the "LIVE" chip and, when the stream can be watched, the watch
// button ("<prefix>watch-<id>"). Made again only when what it shows changes.
class LiveMarks : public QWidget {
  Q_OBJECT

 public:
  LiveMarks(QString prefix, QWidget* parent = nullptr);
  // `watch` absent: the stream cannot be watched and no button shows.
  void set(state::Id user, const QString& title, std::function<void()> watch, bool touch,
           std::optional<bool> inApp);
  stream::LiveChip* chip() const { return chip_; }
  stream::WatchButton* button() const { return button_; }

 private:
  QString prefix_;
  std::function<void()> watch_;
  stream::LiveChip* chip_ = nullptr;
  stream::WatchButton* button_ = nullptr;
  struct Shown {
    state::Id user = 0;
    QString title;
    bool watchable = false;
    bool touch = false;
    std::optional<bool> inApp;
    friend bool operator==(const Shown&, const Shown&) = default;
  };
  std::optional<Shown> shown_;
};

// Calls back whenever whether a stream can be watched may have changed: the stream session or
// the voice session came or went, the call moved, or a watch opened or closed. Streams coming
// and going are the world's news, which the lists follow anyway.
class WatchableFollow : public QObject {
  Q_OBJECT

 public:
  WatchableFollow(controller::AppController& controller, std::function<void()> changed,
                  QObject* parent = nullptr);

 private:
  void rebind();

  controller::AppController& controller_;
  std::function<void()> changed_;
  QPointer<orvel::stream::WatchController> watch_;
  QPointer<orvel::voice::VoiceSession> voice_;
  std::vector<QMetaObject::Connection> links_;
};

// One person: avatar, name, status and watching marks after the name; the live chip, the watch
// button and the game under it. A tap opens the profile; there is no menu.
class PersonRowView : public HoverRow {
  Q_OBJECT

 public:
  PersonRowView(bool touch, platform::Clock* clock, theme::AvatarFiles* files,
                QWidget* parent = nullptr);

  // Starts watching the row's person; given a row whose stream can be watched.
  std::function<void(state::Id)> onWatch;

  // Changes only what differs from the row shown.
  void setRow(const PersonRow& row);
  const PersonRow& shown() const { return row_; }
  QColor nameColor() const;
  // The avatar is painted with the row (a widget of its own costs the style sheet's time).
  bool avatarDimmed() const { return !row_.online; }
  QRect avatarRect() const;

  // Row heights in logical pixels: a name alone, or a name with a line under it.
  static constexpr double kOneLine = 32;
  static constexpr double kTwoLines = 46;
  // A stream's chip and Watch button take a line of their own under the game.
  static double liveLine(bool touch) { return touch ? 36 : 24; }
  // The live chip and its watch button share the second line with the game.
  static bool twoLines(const PersonRow& row) {
    return row.playing.has_value() || row.stream.has_value();
  }
  LiveMarks* liveMarks() const { return live_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void relayout();
  int nameTop() const;

  PersonRow row_;
  bool first_ = true;
  theme::AvatarFiles* files_;
  StatusDot* dot_ = nullptr;
  LineText* eye_ = nullptr;
  LineText* playing_ = nullptr;
  LiveMarks* live_ = nullptr;
};

// The people rows as items of a row list, shared by the column and the sidebar: two headers and
// a row per person. Rows read the world when they are filled.
class PeopleRows {
 public:
  enum Kind { kHeader = 100, kOnline = 101, kOffline = 102 };

  PeopleRows(controller::AppController& controller, theme::AvatarFiles* files,
             std::function<void(state::Id)> open);

  static bool owns(int kind) { return kind >= kHeader && kind <= kOffline; }
  // Headers and rows for the world, in order.
  void append(std::vector<RowItem>& items, const state::World& world) const;
  QWidget* make(const RowItem& item, QWidget* parent) const;
  void fill(QWidget* row, const RowItem& item) const;

  // Whether a change of the world moves rows or changes their heights (else a fill will do).
  static bool orderChanged(const state::World& before, const state::World& now);
  // Whether it changes what rows show at all.
  static bool rowsChanged(const state::World& before, const state::World& now);

 private:
  bool touch() const;
  bool showActivity() const;
  bool canWatch(state::Id user) const;

  controller::AppController& controller_;
  theme::AvatarFiles* files_;
  std::function<void(state::Id)> open_;
};

// The right column: the people rows in a scrolling list. It follows the world by what changed.
class PeopleList : public QWidget {
  Q_OBJECT

 public:
  PeopleList(controller::AppController& controller, theme::AvatarFiles* files,
             std::function<void(state::Id)> openProfile, QWidget* parent = nullptr);

  RowList* list() const { return list_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void follow();
  void rebuild();

  controller::AppController& controller_;
  PeopleRows rows_;
  RowList* list_;
  WatchableFollow* watchable_;
  // The snapshot the rows were last built from, to tell what a new one changed.
  state::Snapshot built_;
  bool showActivity_ = true;
};

}  // namespace orvel::ui::shell
