/*
 * Brings the widgets in line with the pane's state. A full render goes through the rows, the
 * environment the rows are painted with, the composer and the overlays; callers may also run a
 * single step, as the notices do with the composer. Rows are replaced only from the first changed
 * message on, while the composer gets a complete new view each time. The overlays are placed by
 * hand, so a resize has to place them again.
 */
#include "app/ui/chat/chat_pane.hpp"

#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <algorithm>

#include "app/state/typing_model.hpp"
#include "app/ui/chat/chat_list.hpp"
#include "app/ui/chat/chat_pane_parts.hpp"
#include "app/ui/chat/composer.hpp"
#include "app/ui/chat/drop_zone.hpp"
#include "app/ui/chat/recording_strip.hpp"
#include "app/ui/chat/voice_note.hpp"
#include "app/ui/theme/theme.hpp"

namespace orvel::ui::chat {

using detail::qs;

// --- rendering ------------------------------------------------------------------------------------

const state::MentionLookup& ChatPane::mentionLookup() {
  // One lookup while the list of users stays the same, so rows do not lay their text out again.
  QString key;
  // The key spells out ids and names: users 1 "ann" and 2 "bob" give "1:ann,2:bob,". A rename, a
  // new user or a removed one changes it and so forces a new lookup.
  for (const auto& [id, user] : world_->users)
    key += QString::number(id) + QLatin1Char(':') + qs(user.username) + QLatin1Char(',');
  const std::optional<std::int64_t> me =
      world_->me ? std::optional<std::int64_t>(world_->me->id) : std::nullopt;
  if (!lookup_ || key != lookupKey_ || me != lookupMe_) {
    lookupKey_ = key;
    lookupMe_ = me;
    lookup_ = state::userLookup(world_->userList());
    // The version travels to the rows in their environment and marks that mentions may now read
    // differently.
    ++textVersion_;
  }
  return lookup_;
}

void ChatPane::render() {
  renderRows();
  renderEnv();
  renderComposer();
  renderOverlays();
}

void ChatPane::renderRows() {
  const auto& messages = log().messages;
  // Rebuilt when the log's list or the unread divider changed; from the first message that
  // changed on, so that new messages at the end cost their own rows only.
  if (rowsBuilt_ && rowsList_.sameAs(messages) && newFrom_ == rowsNewFrom_) return;
  // These two count different things: from is the first message to build rows for, keep the number
  // of old rows left standing. Say three messages are unchanged, a fourth is new and the third
  // sits in row 4, as dividers take rows too: from is 3, keep is 5.
  std::size_t from = 0;
  std::size_t keep = 0;
  if (rowsBuilt_ && newFrom_ == rowsNewFrom_) {
    from = rowsList_.sharedPrefix(messages);
    if (from > 0) {
      const auto at = list_->rowIndexOf(messages[from - 1].id);
      // If the last shared message has no row to continue after, both stay 0 and the whole list is
      // rebuilt.
      if (at)
        keep = *at + 1;
      else
        from = 0;
    }
  }
  rowsBuilt_ = true;
  // What was built is remembered before the rows are handed over; the next call compares against
  // it to find its shared prefix.
  rowsList_ = messages;
  rowsNewFrom_ = newFrom_;
  list_->replaceRows(keep, state::buildRowsFrom(messages, from, newFrom_, local_));
  emit rendered();
}

void ChatPane::renderEnv() {
  RowEnv env;
  const state::World& w = *world_;
  if (w.me) env.myId = w.me->id;
  env.touch = deps_.touch;
  env.editsAllowed = w.messageEdits;
  env.pinsSupported = w.pinsSupported;
  env.deleteAsk = deleteAsk_;
  // The message being edited takes the highlight from any other one until the edit ends.
  if (editing_)
    env.highlighted = editing_->id;
  else
    env.highlighted = highlighted_;
  // Null when the world does not list this channel. The name is then empty and the title below
  // keeps its last text.
  const auto* channel = [&]() -> const proto::Channel* {
    for (const auto& c : w.channels)
      if (c.id == channel_) return &c;
    return nullptr;
  }();
  env.channelName = channel ? qs(channel->name) : QString();
  // The history line: the first rule that applies.
  if (historyFailed_)
    env.top = TopState::failed;
  else if (loading() || !log().loaded)
    env.top = TopState::loading;
  else if (log().hasMore)
    env.top = TopState::nothing;
  else if (!log().messages.empty())
    env.top = TopState::start;
  else
    env.top = TopState::empty;
  // The callbacks hold this snapshot themselves, so they go on answering from one consistent world
  // even after the pane has moved to a newer one. The next renderEnv replaces them.
  const state::Snapshot world = world_;
  env.displayName = [world](Id id) {
    // An author without a known name shows as the id, for example "#42".
    return qs(world->nameOf(id, "#" + std::to_string(id)));
  };
  env.nickname = [world](Id id) -> std::optional<QString> {
    if (const auto* nick = world->nicknames.find(id)) return qs(*nick);
    return std::nullopt;
  };
  env.profile = [world](Id id) { return world->profiles.find(id); };
  const auto me = w.me;
  env.mentioned = [me](const proto::Message& m) { return state::mentionOf(m, me).has_value(); };
  env.loaded = [world, channel = channel_](Id id) {
    const auto* log = world->logs.find(channel);
    return log && log->messages.find(id) != nullptr;
  };
  const auto fileUri = deps_.fileUri;
  env.fileUri = [fileUri](const std::string& id) {
    try {
      return fileUri ? fileUri(id) : QUrl();
    } catch (const std::exception&) {
      return QUrl();  // logged out: nothing to fetch
    }
  };
  env.lookup = mentionLookup();
  const QPointer<ChatPane> self(this);
  env.revealed = [self](const proto::Message& m) -> std::set<int> {
    if (!self) return {};
    // What was revealed is stored with the content it belonged to. Once the message is edited the
    // contents differ, and nothing counts as revealed, since the old indexes may point at other
    // parts of the text.
    const auto it = self->revealed_.find(m.id);
    if (it == self->revealed_.end() || it->second.first != m.content) return {};
    return it->second.second;
  };
  env.textVersion = textVersion_;
  env.files = files_;
  env.images = images_;
  env.local = &local_;
  env.devicePixelRatio = devicePixelRatioF();
  env.voice = VoicePlayerScope{deps_.voicePlayer, deps_.voicePlaysHere};
  env.prepareVoice = [this](const QString& id, const QUrl& url) { prepareVoice(id, url); };
  list_->setEnv(std::move(env));

  if (const auto* c = channel) {
    title_->setText(QStringLiteral("# ") + qs(c->name));  // cut to its width as it paints
    title_->setToolTip(QStringLiteral("# ") + qs(c->name));
  }
  // The header's buttons show only with a header; without one, renderOverlays offers the pins
  // through a floating button instead.
  searchButton_->setVisible(header_ && w.searchSupported);
  pinsButton_->setVisible(header_ && w.pinsSupported);
}

void ChatPane::renderComposer() {
  Composer::View view;
  view.notice = notice_;
  view.noticeInfo = noticeInfo_;
  view.editing = editing_.has_value();
  if (replyTo_) {
    // A reply whose target is not found draws no reply line, but replyTo_ itself stays; dropGone
    // decides when to give it up.
    if (const auto* target = messageById(*replyTo_)) {
      view.reply = Composer::Reply{qs(target->author), qs(state::messageExcerpt(*target, 80))};
    }
  }
  view.busy = busy_;
  view.touch = deps_.touch;
  view.showSend = deps_.touch;
  view.hint = deps_.offline ? QStringLiteral("Waiting for the server…")
                            : QStringLiteral("Message #") + channelName();
  view.attachShown = !editing_;
  view.attachEnabled = !busy_ && !recording();
  view.recordShown = canRecord();
  // The same conditions as in startRecording: a kept clip has to be sent or thrown away before a
  // new one can be recorded.
  view.recordEnabled = !busy_ && !recording() && keptVoices_.empty();
  // The strip has one place and a running recording comes first. Otherwise the oldest kept clip
  // shows, and for it "finishing" means that a send is under way.
  if (const auto since = recording_.since()) {
    RecordingStrip::View strip;
    strip.time = clock((clock_.now() - *since).count());
    strip.fill = meterFill(recording_.level());
    strip.finishing = recording_.finishing();
    strip.touch = deps_.touch;
    view.recording = strip;
  } else if (!keptVoices_.empty()) {
    RecordingStrip::View strip;
    strip.time = clock(keptVoices_.front().durationMs);
    strip.kept = true;
    strip.finishing = busy_;
    strip.touch = deps_.touch;
    view.recording = strip;
  }
  view.emojiEnabled = !busy_;
  view.pasteOffered = !editing_ && !busy_;
  view.pending = pending_;
  view.removeEnabled = !busy_;
  view.candidates = mentions_.candidates();
  view.selected = mentions_.index();
  for (Id id : world_->online) view.online.insert(id);
  // The mention list may take at most 40 % of the pane's height.
  view.mentionMaxHeight = 0.4 * height();
  composer_->setView(view);
}

void ChatPane::renderOverlays() {
  if (newChip_) {
    QString label = QStringLiteral("New messages ↓");
    // Only a known count above zero is put into the label; an unknown one keeps the general
    // wording.
    if (!newCountUnknown_ && newCount_ == 1) label = QStringLiteral("1 new message ↓");
    if (!newCountUnknown_ && newCount_ > 1)
      label = QStringLiteral("%1 new messages ↓").arg(newCount_);
    chip_->setText(label);
  }
  chip_->setVisible(newChip_);
  // The chip and the jump button never show together: new messages put the chip in the button's
  // place.
  jumpButton_->setVisible(!newChip_ && farFromEnd_ && !seeking_);
  floatingPins_->setVisible(!header_ && world_->pinsSupported);
  // The typing line keeps its height when nobody types, so the list never jumps.
  std::optional<std::string> line;
  if (deps_.typersIn) line = state::typingLine(deps_.typersIn(channel_));
  const QString text = line ? qs(*line) : QString();
  // Before the first layout the width less its margins can be zero or negative, so at least 10
  // pixels are assumed for cutting the text.
  typingLine_->setText(typingLine_->fontMetrics().elidedText(
      text, Qt::ElideRight, std::max(10, typingLine_->width() - typingLine_->contentsMargins().left() -
                                             typingLine_->contentsMargins().right())));
  placeOverlays();
}

void ChatPane::placeOverlays() {
  const theme::Theme& t = theme::Theme::current();
  list_->setGeometry(listArea_->rect());
  // The chip takes its new size first, because centring uses its width: in an area 600 wide, a
  // chip of 140 starts at 230.
  chip_->adjustSize();
  chip_->move((listArea_->width() - chip_->width()) / 2,
              listArea_->height() - chip_->height() - t.px(8));
  const int d = t.px(36);
  jumpButton_->setFixedSize(d, d);
  jumpButton_->setFont(t.iconFont(18));
  // A radius of half the side turns the square button into a circle: a side of 36 gives 18.
  jumpButton_->setStyleSheet(
      QStringLiteral("QToolButton#jump-newest { background: %1; border: 1px "
                     "solid %2; border-radius: %3px; padding: 0; }")
          .arg(theme::hex(theme::colors::raised), theme::hex(theme::colors::border))
          .arg(d / 2));
  jumpButton_->move(listArea_->width() - d - t.px(12), listArea_->height() - d - t.px(8));
  floatingPins_->move(listArea_->width() - floatingPins_->width() - t.px(8), t.px(4));
  // The list fills the whole area, so the controls have to be lifted above it. The drop overlay
  // comes last and covers them too while it shows.
  chip_->raise();
  jumpButton_->raise();
  floatingPins_->raise();
  dropOverlay_->setGeometry(rect());
  if (dropOverlay_->isVisible()) dropOverlay_->raise();
}

void ChatPane::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeOverlays();
}

}  // namespace orvel::ui::chat
