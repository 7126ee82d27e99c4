#pragma once

// The rows of the chat list as the list draws them: the message row (author picture, name and
// time when it opens a group, pinned line, reply quote, text, attachments, reaction chips, the
// delete question) with its hover bar, the day divider, the "New" divider and the line at the
// top of the history. Rows are painted, not widgets: a row's layout says where each of its
// controls is, under the control's identifier ("reply-12", "reaction-12-👍", ...), and the list
// hit-tests those.

#include <QPointF>
#include <QRectF>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#ifndef Q_MOC_RUN
#include "app/state/chat_rows.hpp"
#include "app/state/mentions.hpp"
#include "app/ui/chat/voice_note.hpp"
#include "proto/chat_records.hpp"
#endif

class QPainter;

namespace orvel::ui::theme {
class AvatarFiles;
class Avatar;
}  // namespace orvel::ui::theme

namespace orvel::ui::chat {

class ImageCache;
class MessageText;

using state::Id;

// What a control of a row does when used.
enum class RowAction {
  none,  // a tooltip only
  reply,
  react,
  reaction,  // toggle the reaction in `payload`
  pin,       // pin (payload "1") or unpin ("0")
  edit,
  askDelete,
  confirmDelete,
  cancelDelete,
  copy,
  quote,  // jump to the quoted message (`other`)
  link,
  mention,
  spoiler,
  attachment,  // open the full-size view of `url`
  retryHistory,
  voicePlay,  // play, pause or resume the voice message `payload` at `url`
  voiceSeek,  // seek the voice message `payload` to `fraction`
};

struct Target {
  QString id;
  QRectF rect;  // in list content coordinates once placed
  RowAction action = RowAction::none;
  QString tooltip;
  Id message = 0;
  Id other = 0;
  QString payload;
  QUrl url;
  proto::User user;
  int spoiler = -1;
  bool hand = true;
  double fraction = 0;  // voiceSeek: where along the waveform, 0..1
};

// A stretch of one message's shown text (MessageText::shownText offsets), selected by a drag.
struct TextSelection {
  Id message = 0;
  int start = 0;
  int end = 0;
  friend bool operator==(const TextSelection&, const TextSelection&) = default;
};

// The history line above the first row.
enum class TopState { failed, loading, nothing, start, empty };

// What rows read of the pane when they are laid out and painted. Made anew by the pane on every
// rebuild; the row layouts it leads to are cached by the list.
struct RowEnv {
  std::optional<Id> myId;
  bool touch = false;
  bool editsAllowed = false;
  bool pinsSupported = false;
  std::optional<Id> deleteAsk;
  std::optional<Id> highlighted;  // the edit mark (editing, or briefly after a jump)
  std::optional<Id> hovered;
  std::optional<TextSelection> selection;  // kept by the list, as the hover is
  QString channelName;
  TopState top = TopState::nothing;
  std::function<QString(Id)> displayName;
  std::function<std::optional<QString>(Id)> nickname;
  std::function<const proto::Profile*(Id)> profile;
  std::function<bool(const proto::Message&)> mentioned;
  std::function<bool(Id)> loaded;  // the message is in the loaded log
  std::function<QUrl(const std::string&)> fileUri;
  std::function<std::set<int>(const proto::Message&)> revealed;
  // The voice-message player and whether voice messages play here; a row that shows a voice
  // message with a player asks for it to be prepared.
  VoicePlayerScope voice;
  std::function<void(const QString& attachmentId, const QUrl& url)> prepareVoice;
  state::MentionLookup lookup;
  // Bumped when anything the text layout reads changes (users, my id, revealed spoilers).
  std::uint64_t textVersion = 0;
  theme::AvatarFiles* files = nullptr;
  ImageCache* images = nullptr;
  state::LocalTime* local = nullptr;
  double devicePixelRatio = 1.0;
};

// The measured layout of one message row at one width. Positions relative to the row's top left.
class MessageLayout {
 public:
  MessageLayout(const RowEnv& env, const state::MsgRow& row, double width);
  ~MessageLayout();

  double height() const { return height_; }
  const state::MsgRow& row() const { return row_; }
  // Controls of the row's content (not the hover bar), relative to the row.
  const std::vector<Target>& targets() const { return targets_; }
  const MessageText* text() const { return text_.get(); }
  QRectF textRect() const { return textRect_; }
  bool confirming() const { return confirming_; }
  // The message concerns me; read once per layout, since it parses the text.
  bool mentioned() const { return mentioned_; }

  // Whether this layout still fits: same message, head, width and text inputs.
  bool fits(const RowEnv& env, const state::MsgRow& row, double width) const;

 private:
  friend void paintMessage(QPainter&, const RowEnv&, const MessageLayout&, QPointF);
  friend std::vector<Target> headTargets(const RowEnv&, const MessageLayout&);
  state::MsgRow row_;
  double width_ = 0;
  std::uint64_t textVersion_ = 0;
  bool confirming_ = false;
  bool mentioned_ = false;
  bool touch_ = false;
  VoicePlayerScope voice_;
  double height_ = 0;
  std::unique_ptr<MessageText> text_;
  QRectF textRect_;
  QRectF headRect_;
  QRectF pinnedRect_;
  QRectF quoteRect_;
  QRectF confirmRect_;
  struct Tile {
    proto::Attachment attachment;
    QRectF rect;
    bool image = false;
    bool voice = false;  // the voice pill, with its parts in `pill`
    VoicePillGeometry pill;
    QString line;  // for attachments that are neither
  };
  std::vector<Tile> tiles_;
  struct Chip {
    proto::Reaction reaction;
    QRectF rect;
  };
  std::vector<Chip> chips_;
  std::vector<Target> targets_;
};

// The name and time of a row's head ("time-<id>" with the full time as its tooltip), relative to
// the row; empty without a head.
std::vector<Target> headTargets(const RowEnv& env, const MessageLayout& layout);
// The hover bar's buttons of a row, relative to the row; empty when the bar is not shown.
std::vector<Target> hoverBar(const RowEnv& env, const MessageLayout& layout, double width);
void paintMessage(QPainter& painter, const RowEnv& env, const MessageLayout& layout,
                  QPointF topLeft);

// Heights and painting of the other rows.
double dayRowHeight();
double newRowHeight();
double topRowHeight(const RowEnv& env);
void paintDay(QPainter& painter, const RowEnv& env, const state::DayRow& row, QRectF rect);
std::vector<Target> dayTargets(const RowEnv& env, const state::DayRow& row, QRectF rect);
void paintNew(QPainter& painter, QRectF rect);
// `spin` turns the progress arc (degrees).
void paintTop(QPainter& painter, const RowEnv& env, QRectF rect, int spin);
std::vector<Target> topTargets(const RowEnv& env, QRectF rect);

// A quick guess of a message row's height before it is measured.
double estimateHeight(const state::MsgRow& row, double width);

}  // namespace orvel::ui::chat
