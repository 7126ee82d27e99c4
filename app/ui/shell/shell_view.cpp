/*
 * Keeps one window's three columns in step with the controller. User actions set a few navigation
 * fields (the selected channel, page flags, a profile user, the video flag), and updateMiddle
 * turns those fields into the one widget that the stack shows, building panes as they are needed.
 * Signals from the world, the voice session and the theme end in updateMiddle or updateColumns
 * too, so the result depends on the fields and not on which event came last. Pages read the header
 * choice once, when they are made, so a change between drawer and columns drops and rebuilds them.
 * Old pages and panes are mostly deleted a turn of the event loop later, because the click that
 * replaces them may come from inside them.
 */
#include "app/ui/shell/shell_view.hpp"

#include <QApplication>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/controller/app_controller.hpp"
#include "app/log/logging.hpp"
#include "app/stream/stream_session.hpp"
#include "app/stream/watch_controller.hpp"
#include "app/ui/chat/chat_pane.hpp"
#include "app/ui/chat/composer.hpp"
#include "app/ui/chat/image_cache.hpp"
#include "app/ui/pages/feedback_page.hpp"
#include "app/ui/pages/profile_page.hpp"
#include "app/ui/pages/settings_page.hpp"
#include "app/ui/shell/channel_editing.hpp"
#include "app/ui/shell/people_list.hpp"
#include "app/ui/shell/phone_layout.hpp"
#include "app/ui/shell/quick_switcher.hpp"
#include "app/ui/shell/shortcuts_help.hpp"
#include "app/ui/shell/sidebar.hpp"
#include "app/ui/shell/viewer_layer.hpp"
#include "app/ui/stream/stream_bar.hpp"
#include "app/ui/stream/watch_end_note.hpp"
#include "app/ui/theme/fonts.hpp"
#include "app/ui/theme/lucide_glyphs.hpp"
#include "app/ui/theme/theme.hpp"
#include "app/ui/voice/video_pane.hpp"
#include "app/ui/voice/voice_status.hpp"
#include "app/voice/voice_session.hpp"

namespace orvel::ui::shell {

namespace {

// The object name is not just for styles: middleShown returns it and pane looks widgets up by it.
QWidget* container(const char* name, QWidget* parent) {
  auto* w = new QWidget(parent);
  w->setObjectName(QString::fromLatin1(name));
  return w;
}

// The width does not go through the theme's px, so the line stays one pixel wide at any UI scale.
QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setProperty("role", "divider");
  line->setFixedWidth(1);
  return line;
}

}  // namespace

// The order matters: the sidebar takes editing_ by reference, and the layout takes widgets that
// must exist by then. The three calls at the end need all of it, since restyle, followVoice and
// updateMiddle touch the columns, the strip, the notice and the drawer.
Shell::Shell(controller::AppController& controller, theme::AvatarFiles* files, QWidget* parent)
    : QWidget(parent), controller_(controller), files_(files) {
  setObjectName(QStringLiteral("shell"));
  // Taken before anything asks for the current channel, because currentChannel reads this
  // snapshot.
  world_ = controller_.worldModel().world();
  images_ = new chat::ImageCache(controller_.http(), this);

  editing_ = new ChannelEditing(controller_, controller::ChannelOps::of(controller_), this);
  connect(editing_, &ChannelEditing::created, this, [this](qint64 id, bool text) {
    // A new text channel opens; a new voice channel is not joined.
    if (text) select(id);
  });
  Sidebar::Actions actions{
      .select = [this](std::int64_t id) { select(id); },
      .joinVoice = [this](std::int64_t id) { joinVoice(id); },
      .openSettings = [this] { openSettings(); },
      .openFeedback = [this] { openFeedback(); },
      .openProfile = [this](std::int64_t user) { openProfile(user); },
      .showVideo = [this] { showVideo(); },
  };
  sidebar_ = new Sidebar(controller_, *editing_, files_, std::move(actions), this);
  voicePanel_ = sidebar_->voicePanel();
  // Going live, the live strip and the watched streams sit in the voice panel, under its notice.
  sidebar_->voicePanel()->setStreamPart(new stream::StreamBar(controller_));

  middle_ = new QStackedWidget(this);
  middle_->setObjectName(QStringLiteral("middle-pane"));
  chatPane_ = container("chat-pane", middle_);
  noTextChannels_ =
      new QLabel(QStringLiteral("No text channels yet.\nUse + next to TEXT to make one."), middle_);
  noTextChannels_->setObjectName(QStringLiteral("no-text-channels"));
  noTextChannels_->setProperty("role", "secondary");
  noTextChannels_->setAlignment(Qt::AlignCenter);
  middle_->addWidget(chatPane_);
  middle_->addWidget(noTextChannels_);

  // "2 cameras are on — back to the faces", over the chat; the whole strip opens the video.
  cameraStrip_ = new QPushButton(this);
  cameraStrip_->setObjectName(QStringLiteral("video-return"));
  cameraStrip_->setCursor(Qt::PointingHandCursor);
  cameraStrip_->setAttribute(Qt::WA_StyledBackground);
  auto* stripRow = new QHBoxLayout(cameraStrip_);
  // The icons and the text let the mouse through, so a click anywhere on the strip reaches the
  // button below them.
  const auto stripIcon = [this](char16_t g) {
    auto* icon = new QLabel(QString(QChar(g)), cameraStrip_);
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    icon->setProperty("role", "strip-icon");
    return icon;
  };
  stripRow->addWidget(stripIcon(glyph::video));
  cameraStripText_ = new QLabel(cameraStrip_);
  cameraStripText_->setObjectName(QStringLiteral("video-return-text"));
  cameraStripText_->setAttribute(Qt::WA_TransparentForMouseEvents);
  stripRow->addWidget(cameraStripText_, 1);
  stripRow->addWidget(stripIcon(glyph::chevronRight));
  connect(static_cast<QPushButton*>(cameraStrip_), &QPushButton::clicked, this, [this] { showVideo(); });
  // Stays hidden until updateMiddle has put it into a chat pane's layout; updateStrip then decides
  // on its visibility.
  cameraStrip_->hide();

  people_ = new PeopleList(
      controller_, files_, [this](std::int64_t user) { openProfile(user); }, this);
  // Both key objects are only made here. They see no key until showEvent installs them on the
  // application.
  switcherKey_ = new QuickSwitcherKey(
      this, [this] { return quickSwitch(); }, [this] { return capturing(); }, this);
  helpKey_ = new ShortcutsHelpKey(
      this,
      [this] { return shortcutEntriesOf(controller_.voice()); }, [this] { return capturing(); },
      [this] { focusMiddle(); }, this);

  leftDivider_ = divider(this);
  rightDivider_ = divider(this);
  // The banner (when one is set) stands above the columns, under the bar where there is one,
  // and pushes them down while it shows.
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  row_ = new QHBoxLayout;
  row_->setContentsMargins(0, 0, 0, 0);
  row_->setSpacing(0);
  row_->addWidget(sidebar_);
  row_->addWidget(leftDivider_);
  row_->addWidget(middle_, 1);
  row_->addWidget(rightDivider_);
  row_->addWidget(people_);
  // The drawer's bar takes index 0 of the column, which setBanner counts on.
  if (controller_.capabilities().phoneChrome) {
    drawer_ = new DrawerLayout(*this, controller_, back_);
    column_->addWidget(drawer_->bar());
  }
  column_->addLayout(row_, 1);
  if (controller_.capabilities().backButton)
    systemBack_ = new SystemBack(
        back_, [this] { window()->showMinimized(); }, this);
  if (auto* host = controller_.inAppWatchHost())
    viewer_ = new ViewerLayer(*this, controller_, *host, back_, [this] { closeDrawer(); });

  notice_ = new QLabel(this);
  notice_->setObjectName(QStringLiteral("admin-problem"));
  notice_->setProperty("role", "notice");
  notice_->setAttribute(Qt::WA_StyledBackground);
  notice_->setAlignment(Qt::AlignCenter);
  notice_->hide();

  connect(&controller_.worldModel(), &state::WorldModel::changed, this, &Shell::worldChanged);
  connect(&controller_, &controller::AppController::changed, this, &Shell::followVoice);
  watchEnd_ = std::make_unique<stream::WatchEndNote>(
      [this](const QString& text) { showNotice(text, QStringLiteral("watch-ended")); });
  connect(&controller_, &controller::AppController::changed, this, &Shell::followWatches);
  followWatches();
  // The id comes from outside the navigation, so it is looked up in the newest world first; an
  // unknown one leaves the middle as it is.
  connect(&controller_, &controller::AppController::openRequest, this, [this](qint64 id) {
    const auto& channels = controller_.worldModel().world()->channels;
    if (std::any_of(channels.begin(), channels.end(), [id](const auto& c) { return c.id == id; }))
      select(id);
  });
  connect(&controller_.admin(), &controller::AdminController::problem, this,
          [this](const QString& text) { showNotice(text, QStringLiteral("admin-problem")); });
  connect(&theme::Theme::current(), &theme::Theme::changed, this, &Shell::restyle);
  restyle();
  // Without a voice session followVoice returns early, having nothing to replace, so the first
  // updateMiddle has to be called here as well.
  followVoice();
  updateMiddle();
}

// The voice links go before the last setPaneShown, so that a change signal raised from here on
// cannot run updateMiddle on a half-destroyed shell. The call is told that the pane is gone
// because the session may live on without this window.
Shell::~Shell() {
  // The layers hold back entries, which go with the shell's members, before its children.
  delete viewer_;
  delete drawer_;
  for (const auto& link : voiceLinks_) disconnect(link);
  if (voice_) voice_->call().setPaneShown(false);
}

// Looks among the direct children of the middle, so a widget of the same name deeper inside a page
// is not found. Returns null when there is none.
QWidget* Shell::pane(const char* name) {
  return middle_->findChild<QWidget*>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly);
}

// Runs once at construction and again on each theme change. It ends with the columns because the
// UI scale enters the logical width: a window of 1000 pixels shows the people at scale 1, but at
// 1.25 it counts as 800, below the limit of 822, and hides them.
void Shell::restyle() {
  const theme::Theme& theme = theme::Theme::current();
  sidebar_->setFixedWidth(theme.px(240));
  people_->setFixedWidth(theme.px(220));
  noTextChannels_->setContentsMargins(theme.px(24), theme.px(24), theme.px(24), theme.px(24));
  // The first arg call fills %1 and %2 together, and each later one fills the lowest number left,
  // so the calls must stay in the order of the numbers.
  notice_->setStyleSheet(
      QStringLiteral("QLabel[role=\"notice\"] { background: %1; color: %2; "
                     "border-radius: %3px; padding: %4px %5px; }")
          .arg(theme::hex(theme::colors::highlight), theme::hex(theme::colors::text))
          .arg(theme.px(8))
          .arg(theme.px(10))
          .arg(theme.px(16)));
  cameraStrip_->setStyleSheet(
      QStringLiteral("QPushButton#video-return { background: %1; border: none; border-radius: 0; "
                     "padding: %2px %3px; text-align: left; }"
                     "QLabel { color: %4; font-size: %5px; background: transparent; }"
                     "QLabel[role=\"strip-icon\"] { font-family: \"%6\"; font-size: %7px; }")
          .arg(theme::hex(theme::colors::raised))
          .arg(theme.px(6))
          .arg(theme.px(12))
          .arg(theme::hex(theme::colors::accent))
          .arg(theme.textPx(13))
          .arg(theme::iconFamily())
          .arg(theme.px(16)));
  updateColumns();
}

// The earlier banner is only taken out of the layout, neither hidden nor deleted; that is left to
// its owner. The new one goes below the drawer's bar, index 1, or to the top when there is no
// drawer.
void Shell::setBanner(QWidget* banner) {
  if (banner_) column_->removeWidget(banner_);
  banner_ = banner;
  column_->insertWidget(drawer_ ? 1 : 0, banner);
}

double Shell::logicalWidth() const {
  return width() / theme::Theme::current().scale();
}

bool Shell::peopleColumnShown() const {
  return !drawerShown() && logicalWidth() >= kPeopleFrom;
}

bool Shell::drawerShown() const {
  return drawer_ && drawer_->active();
}

void Shell::closeDrawer() {
  if (drawer_) drawer_->close();
}

// The columns come first, since they may switch the drawer on or off before it is placed. A
// visible notice is positioned by hand, outside any layout, so it is shown again to centre it,
// which also starts its time afresh.
void Shell::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  updateColumns();
  if (drawer_) drawer_->place();
  if (viewer_) viewer_->place();
  if (notice_->isVisible()) showNotice(notice_->text(), notice_->objectName());
}

// Runs after every resize and theme change, but the costly part, moving the sidebar and rebuilding
// the panes, is done only when the drawer's wanted state differs from its active one.
void Shell::updateColumns() {
  if (drawer_ && drawer_->wanted() != drawer_->active()) {
    const bool drawer = !drawer_->active();
    // On the way back to columns the sidebar returns to the row's first place, left of the
    // divider, before the drawer is switched off.
    if (!drawer) row_->insertWidget(0, sidebar_);
    // Must come before the pages are dropped and rebuilt: headers() asks the drawer's active
    // state, and the new pages take their header from it.
    drawer_->setActive(drawer, sidebar_);
    leftDivider_->setVisible(!drawer);
    // The bar carries the title and the close action now, or no longer.
    dropPages(true);
    // dropPages has emptied the stack of pages and forgotten the chat pane's channel, so this call
    // has to follow to build what the navigation fields ask for.
    updateMiddle();
  }
  const bool people = peopleColumnShown();
  people_->setVisible(people);
  rightDivider_->setVisible(people);
  // Without the people column the sidebar lists the people itself.
  sidebar_->setProperty("listsPeople", !people);
  sidebar_->setPeopleHere(!people);
}

void Shell::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!shownOnce_) {
    shownOnce_ = true;
    // A new window writes in the open channel, as a chat user expects.
    QTimer::singleShot(0, this, [this] {
      // Looked at one turn later, so a control of the shell that took the focus meanwhile keeps
      // it.
      QWidget* focus = QApplication::focusWidget();
      if (!focus || !isAncestorOf(focus)) focusMiddle();
    });
  }
  // Show events can come more than once without a hide between them; the flag keeps installing and
  // removing the filters in pairs.
  if (keysOn_) return;
  keysOn_ = true;
  // Window-wide keys, while the shell shows.
  qApp->installEventFilter(switcherKey_);
  qApp->installEventFilter(helpKey_);
  if (systemBack_) qApp->installEventFilter(systemBack_);
}

// The filters sit on the whole application, so they must come off here, or the keys would still
// act for a shell that is not on screen.
void Shell::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (!keysOn_) return;
  keysOn_ = false;
  qApp->removeEventFilter(switcherKey_);
  qApp->removeEventFilter(helpKey_);
  if (systemBack_) qApp->removeEventFilter(systemBack_);
}

bool Shell::capturing() const {
  // A key being captured in the settings, or the in-app viewer over everything.
  const auto* voice = controller_.voice();
  return (voice && voice->capturing()) || (viewer_ && viewer_->current());
}

void Shell::joinVoice(std::int64_t channelId) {
  if (auto* voice = controller_.voice()) {
    voice->join(channelId);
    return;
  }
  static const log::Logger log("shell");
  log.info("join voice " + std::to_string(channelId) + " (no voice)");
}

// The dialog is returned while still open; the choice is handled later, when it is accepted. Voice
// channels are joined without touching the middle, so the keyboard is sent back there explicitly,
// while select does that itself.
QDialog* Shell::quickSwitch() {
  const auto& world = controller_.worldModel().world();
  auto& unread = controller_.unread();
  auto* dialog = showQuickSwitcher(this, world->channels.toVector(),
                                   [&unread](std::int64_t id) { return unread.loud(id); });
  QPointer<Shell> self(this);
  connect(dialog, &QDialog::accepted, this, [self, dialog] {
    const auto choice = dialog->choice();
    if (!self || !choice || !self->isVisible()) return;
    // The channel may have gone while the dialog was open.
    const auto& channels = self->controller_.worldModel().world()->channels;
    const auto found = std::find_if(channels.begin(), channels.end(),
                                    [&](const auto& c) { return c.id == choice->id; });
    if (found == channels.end()) return;
    if (found->kind == proto::ChannelKind::voice) {
      self->joinVoice(found->id);
      self->focusMiddle();
    } else {
      self->select(found->id);
    }
  });
  return dialog;
}

// --- navigation ----------------------------------------------------------------------------------

std::optional<std::int64_t> Shell::currentChannel() const {
  std::optional<std::int64_t> first;
  // With text channels 3, 5 and 8 and 5 selected the answer is 5. If 5 disappears it is 3, the
  // first one, but selected_ still holds 5, so the selection comes back if the channel does.
  for (const auto& channel : world_->visibleChannels()) {
    if (channel.kind != proto::ChannelKind::text) continue;
    if (selected_ && channel.id == *selected_) return channel.id;
    if (!first) first = channel.id;
  }
  return first;
}

// The flag alone is a wish. It takes effect only while a call is running, so a flag left on after
// a call shows nothing.
bool Shell::videoShown() const {
  const auto* voice = controller_.voice();
  return videoFlag_ && voice && voice->call().phase() != orvel::voice::CallPhase::idle;
}

// Moves everything tied to a voice session from the old one to the new one. Called on every change
// of the controller, so it must be cheap when the session is the same.
void Shell::followVoice() {
  orvel::voice::VoiceSession* session = controller_.voice();
  // voice_ turns null by itself when its session is destroyed, and then equals a null session.
  // Links still in the list show that the old session was never cleaned up after, so that case
  // goes on instead of returning.
  if (session == voice_.data() && (session || voiceLinks_.empty())) return;
  for (const auto& link : voiceLinks_) disconnect(link);
  voiceLinks_.clear();
  if (voice_) voice_->call().setPaneShown(false);
  voice_ = session;
  // The pane was built on a reference to the old session, so it goes at once and not a turn later.
  delete videoPane_.data();
  // From zero again, so a new session that already has a camera on counts as its first camera and
  // can open the video.
  lastCameraCount_ = 0;
  if (session) {
    // The rule goes first because updateMiddle reads the flag it sets.
    const auto changed = [this] {
      cameraRule();
      updateMiddle();
    };
    voiceLinks_.push_back(connect(session, &orvel::voice::VoiceSession::changed, this, changed));
    voiceLinks_.push_back(
        connect(&session->call(), &orvel::voice::CallController::changed, this, changed));
    cameraRule();
  }
  updateMiddle();
}

// The same scheme as for voice: a null watch that equals watch_ still goes on while a link is left
// to drop.
void Shell::followWatches() {
  auto* streams = controller_.streams();
  orvel::stream::WatchController* watch = streams ? &streams->watch() : nullptr;
  if (watch == watch_.data() && (watch || !watchLink_)) return;
  disconnect(watchLink_);
  watch_ = watch;
  if (!watch) return;
  watchLink_ = connect(watch, &orvel::stream::WatchController::changed, this, [this] {
    if (!watch_) return;
    std::vector<std::int64_t> watched;
    for (const auto& [streamer, phase] : watch_->watching()) watched.push_back(streamer);
    watchEnd_->update(watched, [this](std::int64_t streamer) {
      // A watch dropped with a notice of its own is told in the voice panel already.
      return watch_->notice().has_value() ||
             controller_.worldModel().world()->streams.find(streamer) != nullptr;
    });
  });
}

// Acts on the edges of the camera count and not on its value. From 0 to 1 the video opens; from 1
// to 2 nothing happens, so a user who closed it is left alone. At 0 the flag goes off, even if the
// user set it, and the next camera opens the video again.
void Shell::cameraRule() {
  const int n = voice_ ? voice::cameraCount(voice_->call()) : 0;
  std::optional<bool> wanted;
  if (n > 0 && lastCameraCount_ == 0 && !videoFlag_)
    wanted = true;
  else if (n == 0 && videoFlag_)
    wanted = false;
  lastCameraCount_ = n;
  // The rule runs on the session's signal, never while the middle is being built.
  if (wanted) videoFlag_ = *wanted;
}

// Calls within one turn are folded into one report by the queued flag. The pane must be on screen
// both now and in the next turn to be reported as shown, so one that is closed again at once never
// starts the cameras.
void Shell::syncPane() {
  if (paneSyncQueued_ || !voice_) return;
  paneSyncQueued_ = true;
  // Cameras are received only while the pane is on screen: not under a page.
  const auto onScreen = [this] {
    return videoShown() && videoPane_ && middle_->currentWidget() == videoPane_ && isVisible();
  };
  const bool shownNow = onScreen();
  QTimer::singleShot(0, this, [this, shownNow, onScreen] {
    paneSyncQueued_ = false;
    if (voice_) voice_->call().setPaneShown(shownNow && onScreen());
  });
}

// Made on first use. Returns null without a followed session, and updateMiddle then falls back to
// the chat or the empty label.
QWidget* Shell::videoPane() {
  if (!videoPane_ && voice_) {
    videoPane_ =
        new voice::VideoPane(*voice_,
                             voice::VideoPane::Inputs{
                                 .world = [this] { return controller_.worldModel().world(); },
                                 .back = [this] { closeVideo(); },
                                 .files = files_,
                                 .header = headers(),
                                 .touch = controller_.capabilities().touch,
                                 // Where the platform offers no device menus.
                                 .cameraSwitch = !controller_.capabilities().deviceChoice,
                             },
                             middle_);
    middle_->addWidget(videoPane_);
  }
  return videoPane_;
}

void Shell::updateStrip() {
  const int n = voice_ ? voice::cameraCount(voice_->call()) : 0;
  // The strip must really sit in the present chat pane. Before the first pane is built it is still
  // the shell's own child, outside any layout, and would float over the window.
  const bool on = n > 0 && !videoShown() && middle_->currentWidget() == chatPane_ &&
                  cameraStrip_->parentWidget() == chatPane_;
  if (on)
    cameraStripText_->setText(n == 1 ? QStringLiteral("1 camera is on — back to the faces")
                                     : QString::number(n) +
                                           QStringLiteral(" cameras are on — back to the faces"));
  cameraStrip_->setVisible(on);
}

QString Shell::middleShown() const {
  return middle_->currentWidget()->objectName();
}

// Clearing the video flag leaves lastCameraCount_ alone, so with two cameras on the chat stays in
// front and cameraRule does not reopen the video at the next signal.
void Shell::select(std::int64_t channelId) {
  closeDrawer();
  selected_ = channelId;
  settingsShown_ = feedbackShown_ = false;
  profileUser_.reset();
  videoFlag_ = false;
  updateMiddle();
  // A channel opened by the user is one to write in.
  focusMiddle();
}

void Shell::focusMiddle() {
  QWidget* shown = middle_->currentWidget();
  if (shown == chatPane_) {
    // The first chat pane is an empty container, so there may be no ChatPane in it yet.
    if (auto* pane = chatPane_->findChild<chat::ChatPane*>()) pane->focusComposer();
    return;
  }
  if (!shown) return;
  if (shown->focusPolicy() != Qt::NoFocus) {
    shown->setFocus(Qt::OtherFocusReason);
    return;
  }
  // A page without a focus of its own: its first control.
  for (QWidget* w = shown->nextInFocusChain(); w != shown && shown->isAncestorOf(w);
       w = w->nextInFocusChain()) {
    if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) {
      w->setFocus(Qt::OtherFocusReason);
      return;
    }
  }
}

// In global coordinates. The rectangle is empty while a page or the video is in front, or the
// composer is hidden.
QRect Shell::composerArea() const {
  if (middle_->currentWidget() != chatPane_) return {};
  const auto* pane = chatPane_->findChild<chat::ChatPane*>();
  if (!pane || !pane->composer()->isVisible()) return {};
  const QWidget* composer = pane->composer();
  return QRect(composer->mapToGlobal(QPoint(0, 0)), composer->size());
}

QWidget* Shell::columnOf(const QWidget* w) const {
  if (!w) return nullptr;
  // isAncestorOf is false for the widget itself, so a column that has the focus is compared
  // separately. Widgets outside the three, such as the banner, give null.
  for (QWidget* column : {static_cast<QWidget*>(sidebar_), static_cast<QWidget*>(middle_),
                          static_cast<QWidget*>(people_)})
    if (column == w || column->isAncestorOf(w)) return column;
  return nullptr;
}

// With no focus, or with the focus outside the columns, Qt's own order applies.
bool Shell::focusNextPrevChild(bool next) {
  QWidget* from = QApplication::focusWidget();
  QWidget* column = columnOf(from);
  if (!column) return QWidget::focusNextPrevChild(next);
  // The window's focus chain, filtered to the column, wrapping at its ends.
  for (QWidget* w = next ? from->nextInFocusChain() : from->previousInFocusChain(); w != from;
       w = next ? w->nextInFocusChain() : w->previousInFocusChain()) {
    // Widgets of other columns are skipped instead of ending the walk, because the window's chain
    // may leave a column and come back to it later.
    if (!column->isAncestorOf(w) || !w->isVisible() || !w->isEnabled()) continue;
    // A widget with a focus proxy would hand the focus on to another one, which is reached in the
    // chain by itself.
    if (!(w->focusPolicy() & Qt::TabFocus) || w->focusProxy()) continue;
    w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
  }
  // Nothing else in the column takes the focus; it stays where it is.
  return true;
}

// The other page fields are cleared, but the video flag is kept, so closing the settings leads
// back to the video if it was in front before.
void Shell::openSettings() {
  closeDrawer();
  settingsShown_ = true;
  feedbackShown_ = false;
  profileUser_.reset();
  updateMiddle();
}

void Shell::closeSettings() {
  settingsShown_ = false;
  updateMiddle();
}

void Shell::openFeedback() {
  closeDrawer();
  // The settings are written only at the first opening; later ones find the mark already set.
  if (!controller_.settings().feedbackSeen) {
    settings::AppSettings::With with;
    with.feedbackSeen = true;
    controller_.updateSettings(controller_.settings().copyWith(with));
  }
  feedbackShown_ = true;
  settingsShown_ = false;
  profileUser_.reset();
  updateMiddle();
}

void Shell::closeFeedback() {
  feedbackShown_ = false;
  updateMiddle();
}

// May be called from an open profile for another user; profilePage then swaps the page.
void Shell::openProfile(std::int64_t userId) {
  closeDrawer();
  profileUser_ = userId;
  settingsShown_ = feedbackShown_ = false;
  updateMiddle();
}

void Shell::closeProfile() {
  profileUser_.reset();
  updateMiddle();
}

// Only sets the flag. A page that is open stays in front, since updateMiddle asks for pages first,
// and the video appears once the page is closed.
void Shell::showVideo() {
  videoFlag_ = true;
  updateMiddle();
}

// The camera count is kept, so the pane stays closed while cameras remain on, and the strip over
// the chat offers the way back.
void Shell::closeVideo() {
  videoFlag_ = false;
  updateMiddle();
}

void Shell::worldChanged() {
  world_ = controller_.worldModel().world();
  // Only what the world changes of the middle: which text channel is current, if any. The
  // pane of a channel that stays current is left alone.
  updateMiddle();
}

// Built on first use and kept by a guarded pointer until dropPages takes it away, so repeated
// updates of the middle reuse the same page.
QWidget* Shell::settingsPage() {
  if (!settingsPage_) {
    settingsPage_ = new pages::SettingsPage(
        controller_,
        pages::SettingsPageConfig{.close = [this] { closeSettings(); },
                                  .header = headers(),
                                  .showShortcuts = [this] { helpKey_->open(); }},
        middle_);
    middle_->addWidget(settingsPage_);
  }
  return settingsPage_;
}

QWidget* Shell::feedbackPage() {
  if (!feedbackPage_) {
    feedbackPage_ = new pages::FeedbackPage(
        controller_,
        pages::FeedbackPageConfig{.close = [this] { closeFeedback(); }, .header = headers()},
        middle_);
    middle_->addWidget(feedbackPage_);
  }
  return feedbackPage_;
}

// The actions are held by a page that can outlive the voice or stream session. They therefore keep
// guarded or weak handles and do nothing, or give a neutral answer, once the session is gone.
// Without voice or streams the matching actions are left as they are by default.
pages::FriendActions Shell::friendActions() {
  pages::FriendActions actions;
  actions.touch = controller_.capabilities().touch;
  actions.setNickname = [this](std::int64_t user, std::optional<std::string> nickname) {
    controller_.settingsOps().setNickname(user, std::move(nickname));
  };
  if (auto* voice = controller_.voice()) {
    QPointer<orvel::voice::VoiceSession> session = voice;
    actions.changes.push_back(voice);
    actions.myRoom = [session]() -> std::optional<std::int64_t> {
      // An idle call counts as no room, whatever channel it may still name.
      if (!session || session->call().phase() == orvel::voice::CallPhase::idle) return std::nullopt;
      return session->call().channel();
    };
    actions.join = [session](std::int64_t channel) {
      if (session) session->join(channel);
    };
    actions.volumeOf = [session](std::int64_t user) {
      // Full volume, unchanged, is the answer once the session has ended.
      return session ? session->volumeOf(user) : 1.0;
    };
    actions.setVolume = [session](std::int64_t user, double volume) {
      if (session) session->setVolume(user, volume);
    };
  }
  if (auto* streams = controller_.streams()) {
    const std::weak_ptr<orvel::stream::WatchController> watch = streams->watchHandle();
    actions.changes.push_back(&streams->live());
    actions.changes.push_back(&streams->watch());
    actions.canWatch = [watch](std::int64_t user) {
      const auto w = watch.lock();
      return w && w->canWatch(user);
    };
    actions.watch = [watch](std::int64_t user) {
      if (const auto w = watch.lock()) w->watch(user);
    };
    actions.isWatching = [watch](std::int64_t user) {
      const auto w = watch.lock();
      return w && w->phaseOf(user).has_value();
    };
  }
  return actions;
}

// Needs profileUser_ to be set, as it is read without a check; updateMiddle calls it only then.
QWidget* Shell::profilePage() {
  // Every user gets a page of their own.
  if (profilePage_ && profilePage_->user() != *profileUser_) {
    QPointer<QWidget> old = profilePage_.data();
    // Cleared at once, so that the code below builds the new page although the old one is alive
    // until the next turn, when the click that asked for the change has returned.
    profilePage_ = nullptr;
    middle_->removeWidget(old);
    old->hide();
    QTimer::singleShot(0, middle_, [old] { delete old.data(); });
  }
  if (!profilePage_) {
    profilePage_ =
        new pages::ProfilePage(controller_,
                               pages::ProfilePageConfig{.user = *profileUser_,
                                                        .close = [this] { closeProfile(); },
                                                        .header = headers(),
                                                        .friends = friendActions(),
                                                        .files = files_},
                               middle_);
    middle_->addWidget(profilePage_);
  }
  return profilePage_;
}

void Shell::dropPages(bool all) {
  // A closed page goes whole; the next opening starts afresh. It may be the one whose button
  // closed it, so it goes in the next turn of the event loop; it stays the shell's child until
  // then, so it never outlives the shell.
  const auto drop = [this](auto& pointer) {
    // A guarded copy, because the member is cleared here and the page may be gone by other means
    // before the timer fires.
    QPointer<QWidget> page = pointer.data();
    pointer = nullptr;
    middle_->removeWidget(page);
    page->hide();
    QTimer::singleShot(0, middle_, [page] { delete page.data(); });
  };
  if ((all || !settingsShown_) && settingsPage_) drop(settingsPage_);
  if ((all || !feedbackShown_) && feedbackPage_) drop(feedbackPage_);
  if ((all || !profileUser_) && profilePage_) drop(profilePage_);
  if (all && videoPane_) drop(videoPane_);
  // A fresh chat pane too.
  if (all) paneChannel_.reset();
}

// Works out the widget from the navigation fields, in fixed order: settings, feedback, profile,
// video, then the chat or the label for no channels. Safe to call at any time and often, since a
// middle that is already right is left in place. With settings open and the video flag on, the
// settings show.
void Shell::updateMiddle() {
  sidebar_->setSelected(currentChannel());
  QWidget* shown = nullptr;
  if (settingsShown_)
    shown = settingsPage();
  else if (feedbackShown_)
    shown = feedbackPage();
  else if (profileUser_)
    shown = profilePage();
  else if (videoShown())
    shown = videoPane();
  const auto current = currentChannel();
  if (!shown) shown = current ? chatPane_ : static_cast<QWidget*>(noTextChannels_);
  // Here current has a value, since the chat pane is picked only when there is a channel.
  // paneChannel_ remembers whom the pane was built for, so coming back from a page to the same
  // channel reuses the pane with its state.
  if (shown == chatPane_ && current != paneChannel_) {
    // Every channel gets a pane of its own: a switch replaces the old one.
    QWidget* fresh = container("chat-pane", middle_);
    fresh->setProperty("channel", QVariant::fromValue<qint64>(*current));
    auto* box = new QVBoxLayout(fresh);
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(chat::makeChatPane(
        controller_, *current, files_, images_, [this](std::int64_t user) { openProfile(user); },
        headers(), fresh));
    middle_->insertWidget(middle_->indexOf(chatPane_), fresh);
    middle_->removeWidget(chatPane_);
    chatPane_->deleteLater();
    chatPane_ = fresh;
    paneChannel_ = current;
    shown = fresh;
  }
  // The strip is a child of the pane it was last put in. Moving it gives it a new parent, and this
  // has to happen in the same call that replaces the pane, or the strip would be deleted along
  // with the old one.
  if (chatPane_->layout() && chatPane_->layout()->indexOf(cameraStrip_) < 0)
    static_cast<QVBoxLayout*>(chatPane_->layout())->insertWidget(0, cameraStrip_);
  if (middle_->currentWidget() != shown) {
    // The keyboard follows the middle when it was there (or nowhere): a closed page hands it to
    // the composer, not to whatever comes next in the window.
    QWidget* focus = QApplication::focusWidget();
    // Asked before the switch, because hiding the old page makes Qt move the focus elsewhere.
    const bool follow = !focus || focus == middle_ || middle_->isAncestorOf(focus);
    middle_->setCurrentWidget(shown);
    // Comes after the switch, so a closed page is no longer the current widget when it is taken
    // out.
    dropPages();
    if (follow && isVisible()) focusMiddle();
    emit navigated();
  }
  sidebar_->voicePanel()->setVideoShown(videoShown());
  // The strip and the pane report both read the stack's current widget, so they come after the
  // switch.
  updateStrip();
  syncPane();
}

void Shell::showNotice(const QString& text, const QString& name) {
  // A transient notice at the bottom of the window; it goes away by itself.
  notice_->setObjectName(name);
  notice_->setText(text);
  notice_->adjustSize();
  const int margin = theme::Theme::current().px(16);
  // Centred, above the bottom margin: in a window of 1000 by 700 a notice of 300 by 40 with a
  // margin of 16 goes to 350, 644. The size must be adjusted to the new text before this.
  notice_->move((width() - notice_->width()) / 2, height() - notice_->height() - margin);
  notice_->show();
  notice_->raise();
  // The member holds the running timer, and each notice puts a new one in its place, so the time
  // counts from the latest text.
  noticeTimer_ = controller_.clock().start(kNoticeFor, [this] { notice_->hide(); });
}

}  // namespace orvel::ui::shell
