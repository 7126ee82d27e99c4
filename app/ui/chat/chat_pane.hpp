#pragma once

// The chat of one text channel: its header, the message list with the new-messages chip and the
// jump-to-newest button, the typing line and the composer. The pane shows the channel's log from
// the world snapshot (it keeps no messages of its own), fetches pages through the app's shared
// map of history fetches, keeps the reader's place when older pages land above, follows the end,
// places the unread divider and seeks to it, jumps to messages with a brief highlight, sends,
// edits, replies, deletes, reacts and pins, keeps the composer's draft per channel, shows one
// notice at a time above the composer, offers mention suggestions, and takes pictures from the
// file dialog, the clipboard and drops.
//
// Rebuilds are coalesced: world changes that arrive in one turn of the event loop lead to one
// rebuild, so a burst of frames costs one pass over the log.

#include <qcoro/qcorotask.h>

#include <QEvent>
#include <QPointer>
#include <QWidget>
#include <coroutine>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "app/platform/clock.hpp"
#ifndef Q_MOC_RUN
#include "app/state/chat_rows.hpp"
#include "app/state/image_rules.hpp"
#include "app/state/mentions.hpp"
#include "app/state/world.hpp"
#include "app/sound/voice_player.hpp"
#include "app/ui/chat/chat_deps.hpp"
#include "app/ui/chat/message_row.hpp"
#endif

class QLabel;
class QPushButton;
class QToolButton;

namespace orvel::ui::theme {
class AvatarFiles;
}  // namespace orvel::ui::theme

namespace orvel::ui::chat {

class ChatList;
class Composer;
class DropOverlay;
class ImageCache;
struct DroppedItem;

class ChatPane : public QWidget {
  Q_OBJECT

 public:
  struct Inputs {
    Id channel = 0;
    state::Snapshot world;
    ChatDeps deps;
    platform::Clock* clock = nullptr;
    ImageCache* images = nullptr;
    theme::AvatarFiles* files = nullptr;
    std::function<void(Id user)> onOpenProfile;
    bool header = true;
  };

  explicit ChatPane(Inputs inputs, QWidget* parent = nullptr);
  ~ChatPane() override;

  // A new world snapshot or new dependencies: the pane rebuilds in the next turn of the loop.
  void setWorld(state::Snapshot world);
  void setDeps(ChatDeps deps);
  // Applies a pending rebuild now (tests, and the turn's own event).
  void flush();

  // --- parts, for the window and for tests ---
  ChatList* list() const { return list_; }
  Composer* composer() const { return composer_; }
  Id channel() const { return channel_; }

  // --- state, for tests ---
  bool atEnd() const { return atEnd_; }
  bool farFromEnd() const { return farFromEnd_; }
  bool newChip() const { return newChip_; }
  int newCount() const { return newCount_; }
  bool newCountUnknown() const { return newCountUnknown_; }
  bool historyFailed() const { return historyFailed_; }
  bool seeking() const { return seeking_; }
  std::optional<Id> newFrom() const { return newFrom_; }
  std::optional<Id> highlighted() const { return highlighted_; }
  std::optional<QString> notice() const { return notice_; }
  bool noticeInfo() const { return noticeInfo_; }
  bool busy() const { return busy_; }
  std::optional<Id> editing() const;
  std::optional<Id> replyTo() const { return replyTo_; }
  std::optional<Id> deleteAsk() const { return deleteAsk_; }
  const std::vector<proto::User>& candidates() const { return candidates_; }
  int candidateIndex() const { return candidateIndex_; }
  std::size_t pendingCount() const { return pending_.size(); }
  const std::vector<state::PendingImage>& pending() const { return pending_; }
  bool dropHovering() const { return dropHovering_; }
  bool searchOpen() const { return searchOpen_; }
  bool recording() const { return recordingSince_.has_value(); }
  bool finishing() const { return finishing_; }
  // A recorded voice message that could not go out and waits in the strip.
  bool voiceKept() const { return keptVoice_.has_value(); }

  // --- operations the views and tests use ---
  // Puts the caret in the composer, as after opening the channel.
  void focusComposer();
  // Jumps to a loaded message and highlights it for a second.
  void jumpToMessage(Id id);
  // Loads older pages until the message is there (at most 200), then jumps to it.
  QCoro::Task<> jumpLoading(Id id, QString gone = QStringLiteral(
                                              "That pinned message is not here any more."));
  bool escape();
  void submit();
  void startReply(Id id);
  void startEdit(Id id);
  void askDelete(Id id);
  // The picture intake: checks the limits and adds what passes; the first refusal, or none.
  std::optional<QString> addImages(const std::vector<state::PickedImage>& images);
  QCoro::Task<> onDrop(std::vector<DroppedItem> items);
  void dropHover(bool hovering);
  std::optional<QString> dropBlocked() const;
  QCoro::Task<> paste();
  QCoro::Task<> pick();
  void openPins();
  void openSearch();
  void showNotice(const QString& text, bool info = false);
  // Voice messages: the record button, the strip's send and cancel.
  void startRecording();
  void finishRecording();
  void cancelRecording();

  // A dialog opened by the pane (pins, search, emoji), for tests.
  QWidget* openDialog() const { return dialog_.data(); }

 signals:
  // The pane drew its rows anew (tests and figures).
  void rendered();

 protected:
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  class NextFrame;
  friend class NextFrame;

  // --- frames and rebuilds (chat_pane.cpp) ---
  void afterFrame(std::function<void()> step);
  NextFrame nextFrame();
  void postTurn();
  void runTurn();
  void rebuildWithWorld(state::Snapshot world);
  const state::ChannelLog& log() const;
  bool stale() const;
  bool loading() const;
  const proto::Message* messageById(Id id) const;
  bool mine(const proto::Message& m) const;
  // The channel's name, empty while the world does not list it.
  QString channelName() const;
  double px(double logical) const;

  // --- drawing (chat_pane_render.cpp) ---
  void render();
  void renderRows();
  void renderEnv();
  void renderComposer();
  void renderOverlays();
  void placeOverlays();
  const state::MentionLookup& mentionLookup();

  // --- history, paging, anchoring, also used by the seek (chat_pane_history.cpp) ---
  QCoro::Task<> load(std::optional<Id> before = std::nullopt);
  static QCoro::Task<bool> fetch(QPointer<ChatPane> pane, ChatDeps deps, Id channel,
                                 std::optional<Id> before);
  static QCoro::Task<> runFetch(QPointer<ChatPane> pane, ChatDeps deps, Id channel,
                                std::optional<Id> before,
                                std::shared_ptr<controller::HistoryLoad> load);
  void maybeLoadOlder();
  void captureAnchor();
  void restoreAnchor(int attempt = 0);
  void clearAnchor();
  std::optional<double> steer(Id id);
  void scrollToBottom(int attempt = 0);
  void onScroll();
  void onUserScroll();
  void onMetrics();
  void keepInView();
  void reportEnd();
  void open();
  void retry();
  void clearChip();
  void onChipOrJump();

  // --- unread marker and jumps (chat_pane_jumps.cpp) ---
  void resolveNewFrom();
  void seekLater();
  void seek();
  QCoro::Task<> seekAfterLoads();
  void endSeek(bool atEnd = false);
  void afterRefetch();
  void settleOn(Id id, int tries);
  std::optional<double> revealTarget(Id id, double from, bool end = false);
  void revealLater(Id id, bool end = false);
  void highlight(Id id);

  // --- sending, editing, replying (chat_pane_send.cpp) ---
  QCoro::Task<> submitTask();
  void cancelEdit();
  // Ends an edit: the composer gets back what was set aside when it began.
  void endEdit();
  bool upEdit(QKeyEvent* event);
  void cancelReply();
  void cancelDelete();
  void deleteMessage(Id id);
  void dropGone();
  void onTyping();

  // --- what the rows and the message sheet offer (chat_pane_actions.cpp) ---
  void toggleReaction(Id id, const QString& emoji);
  QCoro::Task<> react(Id id, QRectF anchor);
  void setPin(Id id, bool on);
  void copy(Id id);
  void onRowAction(const Target& target);
  void openSheet(Id id);

  // --- voice messages (chat_pane_voice.cpp) ---
  bool canRecord() const;
  void onNote(const native::NoteEvent& event);
  void endRecordingUi();
  QCoro::Task<> sendClip(native::VoiceClip clip);
  QCoro::Task<> sendVoice();
  void prepareVoice(const QString& id, const QUrl& url);
  // Follows a new player: true when it changed.
  bool followPlayer();

  // --- notices (chat_pane_notices.cpp) ---
  void clearNotice();
  void onServerError(const proto::ServerError& error);

  // --- the composer's wiring and its mention list (chat_pane_composer.cpp) ---
  void wireComposer();
  void followMention();
  void pickMention(const proto::User& user);
  bool closeMention();
  bool composerKey(QKeyEvent* event);
  void onComposerFocus(bool focused);

  // --- drafts (chat_pane_drafts.cpp) ---
  state::ChatDraft<state::PendingImage> snapshot() const;
  void saveDraft();
  void restoreDraft();
  void onDraftBack(const state::ChatDraft<state::PendingImage>& draft);
  void attachDrafts();

  // --- keys: Ctrl+F (chat_pane_panels.cpp); whether a dialog covers the pane ---
  bool searchKey(QKeyEvent* event);
  bool underDialog() const;

  // --- inputs ---
  Id channel_;
  state::Snapshot world_;
  state::Snapshot pendingWorld_;
  ChatDeps deps_;
  platform::Clock& clock_;
  ImageCache* images_;
  theme::AvatarFiles* files_;
  std::function<void(Id)> onOpenProfile_;
  bool header_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  // --- views ---
  QWidget* headerBar_ = nullptr;
  QLabel* title_ = nullptr;
  QToolButton* searchButton_ = nullptr;
  QToolButton* pinsButton_ = nullptr;
  QWidget* listArea_ = nullptr;
  ChatList* list_ = nullptr;
  QPushButton* chip_ = nullptr;
  QToolButton* jumpButton_ = nullptr;
  QToolButton* floatingPins_ = nullptr;
  QLabel* typingLine_ = nullptr;
  Composer* composer_ = nullptr;
  DropOverlay* dropOverlay_ = nullptr;
  QPointer<QWidget> dialog_;

  // --- turn bookkeeping ---
  std::deque<std::function<void()>> frameSteps_;
  std::vector<std::coroutine_handle<>> frameWaiters_;
  bool turnPosted_ = false;
  state::LocalTime local_;
  state::MessageList rowsList_;  // the log's message list the rows were built from
  bool rowsBuilt_ = false;
  std::optional<Id> rowsNewFrom_;
  std::uint64_t textVersion_ = 1;
  QString lookupKey_;
  state::MentionLookup lookup_;
  std::optional<std::int64_t> lookupMe_;
  // Spoilers tapped open, per message, while its text stays the same.
  std::unordered_map<Id, std::pair<std::string, std::set<int>>> revealed_;

  // --- history ---
  bool atEnd_ = true;
  bool farFromEnd_ = false;
  bool sticking_ = false;
  double lastPixels_ = 0;
  std::optional<double> lastMaxExtent_;
  bool historyFailed_ = false;
  bool newChip_ = false;
  int newCount_ = 0;
  bool newCountUnknown_ = false;
  int scrollCount_ = 0;
  std::optional<Id> anchorId_;
  double anchorOffset_ = 0;
  std::optional<double> anchorExtent_;
  std::optional<double> anchorPixels_;
  int scrollCountAtAnchor_ = 0;
  std::optional<std::set<Id>> idsBeforeRefetch_;
  std::int64_t epochSeen_ = 0;

  // --- unread ---
  std::optional<state::UnreadMark> mark_;
  std::optional<Id> newFrom_;
  bool seeking_ = false;
  bool seekQueued_ = false;
  int seekTries_ = 0;
  int seekLoads_ = 0;
  int settles_ = 0;
  bool awaitingLoads_ = false;
  std::optional<Id> highlighted_;
  platform::Timer highlightTimer_;

  // --- composer ---
  std::optional<proto::Message> editing_;
  std::shared_ptr<const state::ChatDraft<state::PendingImage>> aside_;
  std::optional<Id> replyTo_;
  std::optional<std::string> lastReplyText_;
  bool busy_ = false;
  std::optional<Id> deleteAsk_;
  std::vector<state::PendingImage> pending_;
  std::u16string lastText_;
  bool restoring_ = false;

  // --- notices ---
  std::optional<QString> notice_;
  bool noticeInfo_ = false;
  platform::Timer noticeTimer_;
  QMetaObject::Connection errorSub_;

  // --- mentions ---
  std::optional<state::MentionQuery> mentionQuery_;
  std::vector<proto::User> candidates_;
  int candidateIndex_ = 0;
  std::optional<std::pair<std::size_t, std::u16string>> mentionDismissed_;
  platform::Timer mentionCloseTimer_;

  // --- drafts ---
  std::shared_ptr<ChatDeps::Drafts> draftsAttached_;
  ChatDeps::Drafts::TakeBack takeBack_;

  // --- voice messages ---
  std::optional<platform::Millis> recordingSince_;
  double recordLevel_ = -120;
  bool finishing_ = false;
  platform::Timer levelTimer_;
  std::optional<native::Stream<native::NoteEvent>> noteSub_;
  struct KeptVoice {
    native::VoiceClip clip;
    std::optional<proto::Attachment> uploaded;  // uploaded once, never again
  };
  std::optional<KeptVoice> keptVoice_;
  QPointer<sound::VoicePlayer> playerSeen_;
  QMetaObject::Connection playerSub_;
  std::set<QString> preparing_;

  // --- panels, drops ---
  bool searchOpen_ = false;
  bool dropHovering_ = false;
};

// Binds a pane to the app controller: the world and the dependencies follow the controller.
ChatPane* makeChatPane(controller::AppController& controller, Id channel, theme::AvatarFiles* files,
                       ImageCache* images, std::function<void(Id user)> onOpenProfile, bool header,
                       QWidget* parent);

}  // namespace orvel::ui::chat
