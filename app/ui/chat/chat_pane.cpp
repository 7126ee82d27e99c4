/*
 * Builds the pane, decides when it rebuilds, and works out what a new world snapshot means for the
 * reader's place. Snapshots and deferred steps wait for one posted event, whose turn applies the
 * newest snapshot, lays out the list, runs the steps and then resumes waiting coroutines. The
 * rebuild compares the old and new message lists by their first and last ids to choose between
 * opening, holding the place, scrolling to the end and raising the chip. New dependencies skip
 * that queue and apply at once. The shared alive_ flag lets a turn notice that one of its own
 * callbacks destroyed the pane.
 */
#include "app/ui/chat/chat_pane.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTextCursor>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/state/typing_model.hpp"
#include "app/ui/chat/chat_list.hpp"
#include "app/ui/chat/chat_pane_parts.hpp"
#include "app/ui/chat/composer.hpp"
#include "app/ui/chat/drop_zone.hpp"
#include "app/ui/chat/image_cache.hpp"
#include "app/ui/theme/elided_label.hpp"
#include "app/ui/theme/lucide_glyphs.hpp"
#include "app/ui/theme/theme.hpp"

namespace orvel::ui::chat {

namespace {

const QEvent::Type kTurnEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// Gives log() something to return by reference for a channel the world has no log for; being
// static, it outlives every caller.
const state::ChannelLog& emptyLog() {
  static const state::ChannelLog log;
  return log;
}

// Whether two worlds show the same in a channel's pane: everything but the other channels' logs
// is alike. Worlds share their parts, so this costs a few pointer comparisons.
bool sameForPane(const state::World& a, const state::World& b, Id channel) {
  const auto* logA = a.logs.find(channel);
  const auto* logB = b.logs.find(channel);
  // A log present in only one world is a difference; with none in either, the rest of the worlds
  // decides.
  if (!logA != !logB || (logA && !(*logA == *logB))) return false;
  state::World restA = a;
  state::World restB = b;
  // Both copies lose all their logs, the compared one included, so the equality below covers only
  // what lies outside them.
  restA.logs = {};
  restB.logs = {};
  return restA == restB;
}

}  // namespace

const log::Logger& detail::chatLog() {
  static const log::Logger log("chat");
  return log;
}

ChatPane::NextFrame ChatPane::nextFrame() {
  return NextFrame(this);
}

// --- opening and closing --------------------------------------------------------------------------

ChatPane::ChatPane(Inputs inputs, QWidget* parent)
    : QWidget(parent),
      channel_(inputs.channel),
      world_(std::move(inputs.world)),
      deps_(std::move(inputs.deps)),
      clock_(*inputs.clock),
      images_(inputs.images),
      files_(inputs.files),
      onOpenProfile_(std::move(inputs.onOpenProfile)),
      header_(inputs.header) {
  setObjectName(QStringLiteral("chat-view"));
  setFocusPolicy(Qt::ClickFocus);
  const theme::Theme& t = theme::Theme::current();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // Header: "# name", then search and pins.
  headerBar_ = new QWidget(this);
  headerBar_->setObjectName(QStringLiteral("chat-header"));
  auto* headerRow = new QHBoxLayout(headerBar_);
  headerRow->setContentsMargins(t.px(16), 0, t.px(8), 0);
  title_ = new theme::ElidedLabel(headerBar_);
  title_->setObjectName(QStringLiteral("chat-title"));
  title_->setFont(t.font(15, QFont::DemiBold));
  title_->setStyleSheet(QStringLiteral("color: white;"));
  // A tiny minimum lets the layout squeeze a long channel name instead of letting it hold the pane
  // wide.
  title_->setMinimumWidth(1);
  headerRow->addWidget(title_, 1);
  // The parent is a parameter because the floating pins button, which sits over the list, is made
  // here too.
  const auto headerButton = [&](const char* name, char16_t g, const QString& tip, QWidget* p) {
    auto* b = new QToolButton(p);
    b->setObjectName(QString::fromLatin1(name));
    b->setProperty("kind", "icon");
    b->setToolTip(tip);
    b->setText(QString(QChar(g)));
    b->setFont(t.iconFont(18));
    b->setFixedSize(t.px(32), t.px(32));
    return b;
  };
  searchButton_ =
      headerButton("search-open", glyph::search, QStringLiteral("Search this channel (Ctrl+F)"),
                   headerBar_);
  pinsButton_ = headerButton("pins-open", glyph::pin, QStringLiteral("Pinned messages"), headerBar_);
  headerRow->addWidget(searchButton_);
  headerRow->addWidget(pinsButton_);
  connect(searchButton_, &QToolButton::clicked, this, &ChatPane::openSearch);
  connect(pinsButton_, &QToolButton::clicked, this, &ChatPane::openPins);
  headerBar_->setFixedHeight(t.px(44));
  column->addWidget(headerBar_);
  auto* divider = new QFrame(this);
  divider->setObjectName(QStringLiteral("chat-header-divider"));
  divider->setProperty("role", "divider");
  divider->setFixedHeight(1);
  column->addWidget(divider);
  headerBar_->setVisible(header_);
  divider->setVisible(header_);

  // The list with its overlays.
  listArea_ = new QWidget(this);
  listArea_->setObjectName(QStringLiteral("chat-list-area"));
  list_ = new ChatList(clock_, listArea_);
  chip_ = new QPushButton(listArea_);
  chip_->setObjectName(QStringLiteral("new-messages"));
  chip_->setProperty("kind", "filled");
  chip_->hide();
  connect(chip_, &QPushButton::clicked, this, &ChatPane::onChipOrJump);
  jumpButton_ = new QToolButton(listArea_);
  jumpButton_->setObjectName(QStringLiteral("jump-newest"));
  jumpButton_->setToolTip(QStringLiteral("Jump to the newest"));
  jumpButton_->setText(QString(QChar(glyph::arrowDown)));
  jumpButton_->hide();
  connect(jumpButton_, &QToolButton::clicked, this, &ChatPane::onChipOrJump);
  floatingPins_ = headerButton("pins-open", glyph::pin, QStringLiteral("Pinned messages"), listArea_);
  floatingPins_->hide();
  connect(floatingPins_, &QToolButton::clicked, this, &ChatPane::openPins);
  column->addWidget(listArea_, 1);
  // The chip and the two floating buttons are in no layout, so eventFilter has to place them again
  // whenever this area is resized.
  listArea_->installEventFilter(this);

  typingLine_ = new QLabel(this);
  typingLine_->setObjectName(QStringLiteral("typing-line"));
  QFont typingFont = t.font(12);
  typingFont.setItalic(true);
  typingLine_->setFont(typingFont);
  typingLine_->setStyleSheet(
      QStringLiteral("color: %1;").arg(theme::hex(theme::colors::secondary)));
  typingLine_->setFixedHeight(t.px(18));
  typingLine_->setContentsMargins(t.px(16), 0, t.px(16), 0);
  column->addWidget(typingLine_);

  composer_ = new Composer(this);
  column->addWidget(composer_);

  dropOverlay_ = new DropOverlay(this);

  // 1. Ctrl+F for the whole app while the pane is open.
  qApp->installEventFilter(this);
  // 2. The list, the composer and the voice-message player.
  connect(list_, &ChatList::scrolled, this, &ChatPane::onScroll);
  connect(list_, &ChatList::userScrolled, this, &ChatPane::onUserScroll);
  connect(list_, &ChatList::metricsChanged, this, &ChatPane::onMetrics);
  connect(list_, &ChatList::activated, this, &ChatPane::onRowAction);
  connect(list_, &ChatList::sheetRequested, this, [this](qint64 id) { openSheet(id); });
  // One selection at a time: text selected in a row ends the composer's.
  connect(list_, &ChatList::selectionStarted, this, [this] {
    QTextCursor cursor = composer_->edit()->textCursor();
    // Without a selection the cursor is left alone, so the composer sees no needless cursor
    // change.
    if (!cursor.hasSelection()) return;
    cursor.clearSelection();
    composer_->edit()->setTextCursor(cursor);
  });
  wireComposer();
  followPlayer();
  if (deps_.typing) connect(deps_.typing, &state::TypingModel::changed, this, [this] { renderOverlays(); });
  // A picture that lands or fails is drawn in the next paint of the rows in view.
  if (images_)
    connect(images_, &ImageCache::changed, list_, [this] { list_->viewport()->update(); });
  // 3. The server's error frames.
  if (deps_.serverErrors)
    errorSub_ = deps_.serverErrors(this, [this](const proto::ServerError& e) { onServerError(e); });
  // Drops, where the desktop offers them.
  new DropZone(
      this, [this] { return deps_.dropZone && !underDialog(); },
      [this](bool hovering) { dropHover(hovering); },
      [this](std::vector<DroppedItem> items) { onDrop(std::move(items)); });

  // 4. The unread mark, read once.
  if (deps_.markOf) mark_ = deps_.markOf(channel_);
  if (mark_) {
    // Set before the first render and before the step at the end of the constructor, which reports
    // the end only when no seek is under way.
    seeking_ = true;
    resolveNewFrom();
  }
  // 5. The draft, and the take-back of failed sends.
  restoreDraft();
  attachDrafts();
  // 6. Text listeners: draft, mentions, then typing (after taking the current text).
  lastText_ = composer_->edit()->value().text;
  connect(composer_->edit(), &ComposerEdit::valueChanged, this, [this] {
    // Text put in by the pane itself while restoring is not the user's typing: it must not be
    // saved again, open suggestions or count as typing.
    if (restoring_) return;
    saveDraft();
    followMention();
    onTyping();
  });
  // The current epoch counts as seen, so only a later one makes rebuildWithWorld ask for another
  // fetch; a log that is stale already is loaded below.
  epochSeen_ = world_->epoch;
  render();
  // 7. The history.
  if (stale()) {
    std::set<Id> ids;
    // The ids are taken before load() starts, since afterRefetch needs the list as it was before
    // the fetch.
    for (const auto& m : log().messages) ids.insert(m.id);
    idsBeforeRefetch_ = std::move(ids);
  }
  if (!log().loaded || stale()) load();
  // Messages already in the log are shown at once, even while a fresh fetch of a stale log is
  // running.
  if (!log().messages.empty()) open();
  // 8. After the first frame: the end, unless seeking.
  afterFrame([this] {
    if (!seeking_) reportEnd();
  });
}

// The flag goes down before anything else, so coroutines resumed further down, and a turn that is
// still on the stack, find the pane marked as gone. The application-wide filter, the timers and
// the subscriptions are ended before those coroutines run.
ChatPane::~ChatPane() {
  *alive_ = false;
  qApp->removeEventFilter(this);
  highlightTimer_.cancel();
  mentionCloseTimer_.cancel();
  QObject::disconnect(playerSub_);
  noticeTimer_.cancel();
  if (deps_.hidden) deps_.hidden(channel_);
  // Detaching passes the same callback that was attached, together with the channel.
  if (draftsAttached_ && takeBack_) draftsAttached_->detach(channel_, takeBack_);
  QObject::disconnect(errorSub_);
  // Coroutines waiting for a frame learn that the pane is gone and end.
  auto waiters = std::move(frameWaiters_);
  // The handles were moved out of the member first, so the loop does not walk a vector that a
  // resumed coroutine could change.
  for (auto handle : waiters) handle.resume();
  if (dialog_) dialog_->close();
}

void ChatPane::setWorld(state::Snapshot world) {
  // A newer snapshot replaces one still waiting: three calls within one turn give a single
  // rebuild, with the third world.
  pendingWorld_ = std::move(world);
  postTurn();
}

void ChatPane::setDeps(ChatDeps deps) {
  // Dependencies apply immediately, while a pending world keeps waiting for its turn. The drafts
  // are attached again first because the new dependencies may carry another store.
  deps_ = std::move(deps);
  attachDrafts();
  const bool playerChanged = followPlayer();
  // The rows' environment is drawn again only when the player, the touch mode or the voice scope
  // differs, while the composer is refreshed on every call.
  if (playerChanged || list_->env().touch != deps_.touch ||
      list_->env().voice != VoicePlayerScope{deps_.voicePlayer, deps_.voicePlaysHere})
    renderEnv();
  renderComposer();
}

void ChatPane::flush() {
  // The pending slot is emptied before the rebuild starts, so a snapshot set during the rebuild is
  // kept for the next turn instead of being lost. With nothing pending this does nothing.
  if (pendingWorld_) rebuildWithWorld(std::exchange(pendingWorld_, nullptr));
}

// --- turns ----------------------------------------------------------------------------------------

void ChatPane::postTurn() {
  // One event in the queue is enough, as its turn takes everything gathered until then.
  if (turnPosted_) return;
  turnPosted_ = true;
  QCoreApplication::postEvent(this, new QEvent(kTurnEvent));
}

void ChatPane::afterFrame(std::function<void()> step) {
  // Steps run in the order they were added, after the next turn's rebuild and layout. A step added
  // by a running step waits for the turn after that.
  frameSteps_.push_back(std::move(step));
  postTurn();
}

bool ChatPane::event(QEvent* event) {
  if (event->type() == kTurnEvent) {
    // Cleared before the work, so that a step or a rebuild inside this turn can post the next one;
    // otherwise postTurn would return early and that work would stall.
    turnPosted_ = false;
    runTurn();
    return true;
  }
  return QWidget::event(event);
}

void ChatPane::runTurn() {
  // The turn's rebuild first, then the layout, then what waited for the frame.
  flush();
  list_->ensureLaidOut();
  // Both queues are taken out before anything runs, so what the callbacks add lands in fresh
  // containers and cannot disturb the loops or keep this turn going endlessly.
  auto steps = std::move(frameSteps_);
  frameSteps_.clear();
  auto waiters = std::move(frameWaiters_);
  frameWaiters_.clear();
  // A local copy of the shared pointer keeps the flag readable even after the pane itself has been
  // deleted.
  const auto alive = alive_;
  for (auto& step : steps) {
    if (!*alive) return;
    step();
  }
  for (auto handle : waiters) {
    handle.resume();
    // Checked after each resume, since a coroutine may have closed the pane; the steps above are
    // guarded before each call for the same reason.
    if (!*alive) return;
  }
}

double ChatPane::px(double logical) const {
  return theme::Theme::current().pxF(logical);
}

const state::ChannelLog& ChatPane::log() const {
  // The reference points into the current world or the static empty log, so it must not be held
  // past a change of world_.
  const auto* found = world_->logs.find(channel_);
  return found ? *found : emptyLog();
}

bool ChatPane::stale() const {
  return world_->needsRefresh(channel_);
}

bool ChatPane::loading() const {
  // Without the shared map nothing counts as loading. With it, an entry under either of the
  // channel's two keys is enough, whoever started the fetch.
  if (!deps_.historyLoads) return false;
  return deps_.historyLoads->count({channel_, false}) > 0 ||
         deps_.historyLoads->count({channel_, true}) > 0;
}

const proto::Message* ChatPane::messageById(Id id) const {
  return log().messages.find(id);
}

bool ChatPane::mine(const proto::Message& m) const {
  // Before the world knows its own user, no message counts as mine.
  return world_->me && world_->me->id == m.authorId;
}

QString ChatPane::channelName() const {
  for (const auto& c : world_->channels)
    if (c.id == channel_) return QString::fromStdString(c.name);
  return {};
}

std::optional<Id> ChatPane::editing() const {
  if (!editing_) return std::nullopt;
  return editing_->id;
}

bool ChatPane::underDialog() const {
  QWidget* modal = QApplication::activeModalWidget();
  // A modal window that is the pane's own window, or that contains the pane, does not cover it;
  // only some other modal does.
  return modal && modal != window() && !modal->isAncestorOf(this);
}

bool ChatPane::eventFilter(QObject* watched, QEvent* event) {
  // Returning false lets the list area handle its resize as usual.
  if (watched == listArea_ && event->type() == QEvent::Resize) {
    placeOverlays();
    return false;
  }
  // The filter sits on the application, so key presses for widgets outside the pane arrive here
  // too. Search gets the key first, then copy, and returning true keeps it from the widget it was
  // meant for.
  if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
    if (searchKey(static_cast<QKeyEvent*>(event))) return true;
    if (copyKey(static_cast<QKeyEvent*>(event), static_cast<QWidget*>(watched))) return true;
  }
  // A plain press or move inside the pane ends the drop hover even if no drop or leave event did;
  // the mouse event still goes on to its widget.
  if (dropHovering_ && (event->type() == QEvent::MouseButtonPress ||
                        event->type() == QEvent::MouseMove) &&
      watched->isWidgetType() && isAncestorOf(static_cast<QWidget*>(watched))) {
    dropHover(false);
  }
  return QWidget::eventFilter(watched, event);
}

// --- rebuild with a new world ---------------------------------------------------------------------

void ChatPane::rebuildWithWorld(state::Snapshot world) {
  // The old snapshot is held to the end of the function because before points into its logs, and
  // the unchanged-list check compares against it.
  const state::Snapshot previous = std::exchange(world_, std::move(world));
  const auto* before = previous->logs.find(channel_);
  const state::MessageList oldList = before ? before->messages : state::MessageList();

  // 1. Drafts follow the store of the deps; a pending refetch is evaluated.
  attachDrafts();
  if (idsBeforeRefetch_) afterRefetch();
  // 2. A new ready: a stale log is fetched again after the frame.
  if (world_->epoch != epochSeen_) {
    // Noted before the check, so each new epoch leads to at most one fetch request from here.
    epochSeen_ = world_->epoch;
    if (stale()) {
      afterFrame([this] {
        // Asked again after the frame, as another fetch may have refreshed the log in the
        // meantime.
        if (stale()) load();
      });
    }
  }
  const state::MessageList& now = log().messages;
  // 3. Same list: only what the rows show of the world may have changed; a frame about another
  // channel changes nothing here and repaints nothing.
  if (oldList.sameAs(now) || oldList == now) {
    if (!sameForPane(*previous, *world_, channel_)) render();
    return;
  }
  // 4. Messages that went away.
  dropGone();
  render();
  // 5. From nothing to something.
  if (oldList.empty()) {
    if (!now.empty()) open();
    else if (seeking_) seekLater();
    return;
  }
  // 6.
  if (now.empty()) return;
  // Messages are taken to be in ascending id order: a smaller first id means an older page
  // arrived, a larger last id means newer messages did. Both can be true in one rebuild.
  const Id oldFirst = oldList.front().id;
  const Id oldLast = oldList.back().id;
  if (!seeking_) {
    // 7.1 An older page above: keep the reader's place.
    if (now.front().id < oldFirst && list_->hasPosition()) {
      // An anchor that is already set describes the place the reader should keep, so it is not
      // overwritten. Otherwise the extent and offset are stored for restoreAnchor, which runs once
      // the list is laid out.
      if (!anchorId_ && !anchorExtent_) {
        anchorExtent_ = list_->maxOffset();
        anchorPixels_ = list_->offset();
      }
      afterFrame([this] { restoreAnchor(0); });
    }
    // 7.2 Newer messages below.
    if (now.back().id > oldLast) {
      // Only a reader away from the end who did not write the newest message gets the chip;
      // someone at the end, or the author, is taken to the bottom.
      if (!atEnd_ && !mine(now.back())) {
        newChip_ = true;
        int added = 0;
        // Counts back from the newest until it meets the old last id: with 40 as the old last and
        // 40, 41, 43 at the tail, two are added. The sum grows over several rebuilds.
        for (std::size_t i = now.size(); i-- > 0 && now[i].id > oldLast;) ++added;
        newCount_ += added;
        renderOverlays();
      } else {
        scrollToBottom();
      }
    }
  } else {
    // While the unread seek runs, the view does not jump to the bottom. The chip appears without a
    // number, and the seek is queued again because the list has changed.
    if (now.back().id > oldLast && !mine(now.back())) {
      newChip_ = true;
      newCountUnknown_ = true;
      renderOverlays();
    }
    seekLater();
  }
}

// --- binding to the controller --------------------------------------------------------------------

ChatPane* makeChatPane(controller::AppController& controller, Id channel, theme::AvatarFiles* files,
                       ImageCache* images, std::function<void(Id user)> onOpenProfile, bool header,
                       QWidget* parent) {
  ChatPane::Inputs inputs;
  inputs.channel = channel;
  inputs.world = controller.worldModel().world();
  inputs.deps = ChatDeps::of(controller);
  // The pane keeps a reference to this clock, so the pointer must not be null and the controller
  // has to outlive the pane.
  inputs.clock = &controller.clock();
  inputs.images = images;
  inputs.files = files;
  inputs.onOpenProfile = std::move(onOpenProfile);
  inputs.header = header;
  auto* pane = new ChatPane(std::move(inputs), parent);
  controller::AppController* app = &controller;
  // With the pane as context object, Qt drops both connections when it is destroyed, so the
  // captured pointer is not used afterwards. The world is read when the signal fires, not when the
  // connection is made.
  QObject::connect(&controller.worldModel(), &state::WorldModel::changed, pane,
                   [pane, app] { pane->setWorld(app->worldModel().world()); });
  QObject::connect(app, &controller::AppController::changed, pane,
                   [pane, app] { pane->setDeps(ChatDeps::of(*app)); });
  return pane;
}

}  // namespace orvel::ui::chat
