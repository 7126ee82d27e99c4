#pragma once

// The rows of the channel sidebar: section headers with their add buttons, text channels with
// their unread and mention pills, voice channels, the people of a voice room, and the one-line
// field that names a new channel or renames one in its place.

#include <QColor>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/shell/hover_row.hpp"
#include "app/voice/friend_link.hpp"
// moc trips over the wire-record templates; it needs none of them.
#ifndef Q_MOC_RUN
#include "app/state/channel_edit.hpp"
#include "proto/chat_records.hpp"
#endif

class QGraphicsOpacityEffect;
class QLabel;
class QLineEdit;
class QSlider;
class QToolButton;

namespace orvel::ui::theme {
class Avatar;
class AvatarFiles;
}  // namespace orvel::ui::theme

namespace orvel::ui::shell {

class ChannelEditing;
class LineText;
class LiveMarks;

// A glyph of the icon font on a button, at `size` and in `tint`: through the button's style sheet,
// since the app's sheet sets every widget's font size.
void styleIconButton(QToolButton* button, char16_t glyph, double size, QRgb tint);
// Text of a label at `size` in `tint`, the same way.
void styleLabel(QLabel* label, double size, QRgb tint, int weight = 400);

// "7", "99", "99+".
QString unreadText(std::int64_t count);
// "@", "@2", "@99", "@99+".
QString mentionText(std::int64_t count);

// A count on a rounded pill: 11, bold.
class Pill : public QWidget {
  Q_OBJECT

 public:
  Pill(QWidget* parent = nullptr);
  void setLook(const QString& text, QColor background, QColor foreground);
  const QString& text() const { return text_; }
  QColor background() const { return background_; }
  QColor foreground() const { return foreground_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  QColor background_;
  QColor foreground_;
};

// "TEXT" or "VOICE" with the add button on its right.
class SidebarHeader : public QWidget {
  Q_OBJECT

 public:
  SidebarHeader(proto::ChannelKind kind, bool touch, QWidget* parent = nullptr);
  QToolButton* addButton() const { return add_; }
  QString title() const;
  void setTouch(bool touch);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  LineText* title_;
  QToolButton* add_;
  bool touch_;
};

// Row heights in logical pixels.
inline constexpr double kChannelRow = 32;
inline constexpr double kHeaderRow = 40;

// What text and voice channel rows share: the inset background, the kind's icon and the name,
// elided before the marks the row keeps at its right end and lays out again on each resize.
class ChannelRow : public HoverRow {
  Q_OBJECT

 public:
  ChannelRow(bool touch, platform::Clock* clock, QWidget* parent = nullptr);

 protected:
  // True when the row already shows channel `id` with the same values; otherwise the row takes
  // `id` and its caller the new values.
  bool unchanged(std::int64_t id, bool sameValues);
  // Paints the row: the background, `glyph`, and `name` ending before the first shown mark.
  void paintRow(QPaintEvent* event, char16_t glyph, QColor iconTint, const QFont& font,
                QColor nameTint, const QString& name, std::initializer_list<const QWidget*> marks);
  void resizeEvent(QResizeEvent* event) override;
  QRect backgroundRect() const override;
  // Places the marks at the right end.
  virtual void relayout() = 0;

 private:
  std::int64_t id_ = 0;
  bool first_ = true;
};

class TextRow : public ChannelRow {
  Q_OBJECT

 public:
  struct Values {
    QString name;
    bool selected = false;
    std::int64_t unread = 0;
    std::int64_t mentions = 0;
    bool muted = false;
    friend bool operator==(const Values&, const Values&) = default;
  };

  TextRow(bool touch, platform::Clock* clock, QWidget* parent = nullptr);
  // Changes only what differs from the values shown.
  void setValues(std::int64_t id, const Values& values);
  const Values& values() const { return values_; }
  // White when selected or unread and not muted, else grey; bold when unread, neither selected
  // nor muted.
  QColor nameColor() const;
  bool nameBold() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void relayout() override;

 private:
  Values values_;
  LineText* mutedMark_ = nullptr;
  Pill* mention_ = nullptr;
  Pill* unread_ = nullptr;
};

class VoiceRow : public ChannelRow {
  Q_OBJECT

 public:
  struct Values {
    QString name;
    bool joined = false;
    std::size_t live = 0;
    friend bool operator==(const Values&, const Values&) = default;
  };

  VoiceRow(bool touch, platform::Clock* clock, QWidget* parent = nullptr);
  void setValues(std::int64_t id, const Values& values);
  const Values& values() const { return values_; }
  QColor nameColor() const;
  QColor iconColor() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void relayout() override;

 private:
  Values values_;
  LineText* live_ = nullptr;
};

// One person in a voice room, under the room's channel: avatar (ringed while speaking), name
// (in the member's accent while speaking), at the right end the live chip and the watch button
// while they stream, then the muted, deafened and camera marks and the engine mark while a
// friend's link in the user's call is in trouble; in that call the link's figures as a tooltip.
// A suspended member is drawn faded. A tap opens the profile.
class MemberRow : public HoverRow {
  Q_OBJECT

 public:
  struct Values {
    std::string name;   // the user name: the avatar's initial and the keys
    std::string label;  // the nickname-aware name
    std::optional<proto::Profile> profile;
    bool speaking = false;
    bool muted = false;
    bool deafened = false;
    bool camera = false;
    bool trouble = false;  // the engine mark
    bool suspended = false;
    std::vector<std::string> watching;  // the streamers this member watches, by name
    // The link's figures, only for a friend in the user's call and without touch.
    std::optional<orvel::voice::FriendLink> link;
    friend bool operator==(const Values&, const Values&) = default;
  };

  // Room between the name's line and the live line under it.
  static constexpr double kLiveGap = 2;
  // The live line's height below the name: the chip and the Watch button, with touch or not.
  static double liveLine(bool touch) { return (touch ? 32 : 20) + kLiveGap + 4; }

  MemberRow(bool touch, platform::Clock* clock, theme::AvatarFiles* files,
            QWidget* parent = nullptr);
  // Changes only what differs from the values shown.
  void setMember(std::int64_t channel, std::int64_t user, const Values& values);
  const Values& values() const { return values_; }
  QString label() const;
  // `title` absent: not live. `watch` absent: the stream cannot be watched from here.
  void setLive(std::int64_t user, const std::optional<QString>& title, std::function<void()> watch,
               bool touch, std::optional<bool> inApp);
  LiveMarks* liveMarks() const { return live_; }
  QColor labelColor() const;
  double opacity() const;
  // The link figures show once the pointer has rested on the row this long.
  static constexpr platform::Millis kLinkTipDelay{500};
  // Whether the link tooltip is up now (tests; the window system shows it).
  bool linkTipShown() const { return linkTipShown_; }

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  // The height of the name's line: the whole row, or above the live line.
  int nameLine() const;
  QRect avatarRect() const;
  void relayout();
  void armLinkTip();

  theme::AvatarFiles* files_;
  std::int64_t user_ = 0;
  Values values_;
  bool first_ = true;
  LineText* label_;
  LiveMarks* live_ = nullptr;
  QWidget* speakingBox_ = nullptr;
  QWidget* eye_ = nullptr;
  std::vector<QWidget*> marks_;  // muted, deafened, camera, engine: those shown, in order
  QGraphicsOpacityEffect* fade_ = nullptr;
  platform::Timer linkTip_;
  bool linkTipShown_ = false;
};

// The highest friend volume (200 %).
inline constexpr double kMaxVolume = 2.0;

// The member menu's volume entry, 220 wide: the name and the volume as a whole percent, and a
// slider from 0 to the maximum in 40 steps; every move shows and sets the new volume at once.
class VolumeEntry : public QWidget {
  Q_OBJECT

 public:
  VolumeEntry(std::int64_t user, const std::string& name, double volume, double maximum,
              std::function<void(double)> onChange, QWidget* parent = nullptr);
  double value() const { return value_; }
  // "100 %"
  QString percentText() const;
  QSlider* slider() const { return slider_; }

 private:
  double maximum_;
  double value_;
  std::function<void(double)> onChange_;
  QLabel* percent_;
  QSlider* slider_;
};

// "● " in the grade's colour, then the link's figures: the member's tooltip.
QString linkTip(const orvel::voice::FriendLink& link);
QColor gradeColor(orvel::voice::LinkGrade grade);

// The name field of a create or a rename, where the channel will appear or in place of the one
// renamed. Enter submits, Escape and the cancel button cancel; leaving the field cancels unless
// the request runs.
class ChannelNameField : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMaxLength = 32;

  ChannelNameField(ChannelEditing& editing, QWidget* parent = nullptr);
  // The first edit gives the text (all of it selected); later ones the busy state and error.
  void setEdit(const state::ChannelEdit& edit);
  QLineEdit* field() const { return field_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  ChannelEditing& editing_;
  QLineEdit* field_;
  QToolButton* cancel_;
  QLabel* hint_;
  QLabel* error_;
  bool first_ = true;
  std::uint64_t generation_ = 0;  // the edit this field was made for
  bool focused_ = false;
  bool busy_ = false;
};

}  // namespace orvel::ui::shell
