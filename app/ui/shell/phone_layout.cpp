/*
 * Builds the phone form of the shell: a top bar that mirrors the shell's state, and a drawer that
 * holds the sidebar above a dimming scrim. The bar keeps no state of its own about pages or calls;
 * signals from the shell, world, unread counts and sessions lead to refresh methods that read
 * everything again. Because voice and stream sessions come and go, their signals are linked again
 * in followSessions() whenever the controller reports a change. The drawer opens only while the
 * layout is active, and while open it holds one back entry, which close() and the destructor give
 * up.
 */
#include "app/ui/shell/phone_layout.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/controller/app_controller.hpp"
#include "app/ui/shell/shell_view.hpp"
#include "app/ui/theme/elided_label.hpp"
#include "app/ui/theme/icon_button.hpp"
#include "app/ui/theme/lucide_glyphs.hpp"
#include "app/ui/theme/theme.hpp"
#include "app/voice/voice_session.hpp"

namespace orvel::ui::shell {

namespace {

using orvel::voice::CallPhase;

// A press on the scrim closes the drawer; it takes every pointer event while it shows.
class Scrim : public QWidget {
 public:
  // The styled-background attribute is what makes a plain QWidget subclass paint the background of
  // its style sheet; without it the scrim would not dim the shell. Alpha 140 of 255 is about 55%
  // black.
  Scrim(std::function<void()> onPress, QWidget* parent)
      : QWidget(parent), onPress_(std::move(onPress)) {
    setObjectName(QStringLiteral("drawer-scrim"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("QWidget#drawer-scrim { background: rgba(0, 0, 0, 140); }"));
  }

 protected:
  // The base handler is not called, so the press does not travel on to the shell underneath.
  // Closing happens on the press, not on the release.
  void mousePressEvent(QMouseEvent* event) override {
    event->accept();
    if (onPress_) onPress_();
  }

 private:
  std::function<void()> onPress_;
};

// A linear search that tells a missing channel (nullopt) from one with an empty name. Callers pick
// their own fallback: the title leaves the name blank, the chip says "voice".
std::optional<QString> channelName(const state::World& world, std::int64_t id) {
  for (const auto& c : world.channels)
    if (c.id == id) return QString::fromStdString(c.name);
  return std::nullopt;
}

}  // namespace

// With 12 unread in total and 5 of them in the current channel, the result is 7 while the chat
// pane shows and 12 while settings cover it. It depends on the shell's page as well as on the
// unread model, so navigation has to refresh the badge too.
std::int64_t drawerUnread(controller::AppController& controller, const Shell& shell) {
  const auto& unread = controller.unread();
  std::int64_t count = unread.total();
  // Only the chat pane's own channel is seen already; a page or the video pane hides it.
  if (shell.middleShown() == u"chat-pane")
    if (const auto current = shell.currentChannel()) count -= unread.loud(*current);
  return count;
}

// 99 gives "99" and 100 gives "99+", which keeps the badge at three characters or fewer for the
// counts it shows.
QString drawerBadgeText(std::int64_t count) {
  return count > 99 ? QStringLiteral("99+") : QString::number(count);
}

// --- the bar -------------------------------------------------------------------------------------

PhoneBar::PhoneBar(Shell& shell, controller::AppController& controller,
                   std::function<void()> openDrawer, QWidget* parent)
    : QWidget(parent), shell_(shell), controller_(controller) {
  // The children are created first and sized later: fonts, margins and fixed sizes come from
  // restyle(), so that a theme change can apply them again without rebuilding the bar.
  setObjectName(QStringLiteral("phone-bar"));
  setAttribute(Qt::WA_StyledBackground);
  auto* row = new QHBoxLayout(this);
  row->setSpacing(0);

  menu_ = new theme::IconButton(QStringLiteral("open-drawer"), 48, 22, this);
  menu_->setGlyph(glyph::menu, theme::colors::text, QStringLiteral("Channels and people"));
  connect(menu_, &QToolButton::clicked, this, openDrawer);
  // The badge sits on the icon's upper corner and takes no pointer input.
  badge_ = new QFrame(menu_);
  badge_->setObjectName(QStringLiteral("drawer-unread"));
  badge_->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* badgeBox = new QHBoxLayout(badge_);
  badgeBox->setContentsMargins(0, 0, 0, 0);
  badgeText_ = new QLabel(badge_);
  badgeText_->setObjectName(QStringLiteral("drawer-unread-count"));
  badgeText_->setAlignment(Qt::AlignCenter);
  badgeBox->addWidget(badgeText_);
  row->addWidget(menu_);

  title_ = new theme::ElidedLabel(this);
  title_->setObjectName(QStringLiteral("bar-title"));
  row->addWidget(title_, 0);

  chip_ = new QPushButton(this);
  chip_->setObjectName(QStringLiteral("bar-room"));
  chip_->setCursor(Qt::PointingHandCursor);
  auto* chipRow = new QHBoxLayout(chip_);
  chipDot_ = new QFrame(chip_);
  chipDot_->setObjectName(QStringLiteral("bar-room-dot"));
  // The dot and the name cover most of the chip; letting the mouse through them makes a tap
  // anywhere on the chip reach the button.
  chipDot_->setAttribute(Qt::WA_TransparentForMouseEvents);
  chipName_ = new theme::ElidedLabel(chip_);
  chipName_->setObjectName(QStringLiteral("bar-room-name"));
  chipName_->setAttribute(Qt::WA_TransparentForMouseEvents);
  chipRow->addWidget(chipDot_, 0, Qt::AlignVCenter);
  chipRow->addWidget(chipName_, 1);
  // The voice panel is in the drawer.
  connect(chip_, &QPushButton::clicked, this, openDrawer);
  row->addWidget(chip_);
  row->addStretch(1);

  // All the close buttons are created once and stay in the row; refreshActions() shows at most one
  // of them. The shell does the closing, and its navigated signal brings the bar up to date.
  const auto closer = [this, row](const char* id, char16_t g, const QString& tip, auto action) {
    auto* b = new theme::IconButton(QString::fromLatin1(id), 48, 20, this);
    b->setGlyph(g, theme::colors::text, tip);
    connect(b, &QToolButton::clicked, &shell_, action);
    row->addWidget(b);
    return b;
  };
  settingsClose_ = closer("settings-close", glyph::close, QStringLiteral("Close"),
                          [this] { shell_.closeSettings(); });
  feedbackClose_ = closer("feedback-close", glyph::close, QStringLiteral("Close"),
                          [this] { shell_.closeFeedback(); });
  profileClose_ = closer("profile-close", glyph::close, QStringLiteral("Close"),
                         [this] { shell_.closeProfile(); });
  videoBack_ = closer("video-back", glyph::messageSquare, QStringLiteral("Chat"),
                      [this] { shell_.closeVideo(); });
  mute_ = new theme::IconButton(QStringLiteral("bar-mute"), 48, 20, this);
  // The session is looked up at the time of the click, since the one present when the bar was
  // built may have been replaced or be gone.
  connect(mute_, &QToolButton::clicked, this, [this] {
    if (auto* voice = controller_.voice()) voice->toggleMute();
  });
  row->addWidget(mute_);
  deafen_ = new theme::IconButton(QStringLiteral("bar-deafen"), 48, 20, this);
  connect(deafen_, &QToolButton::clicked, this, [this] {
    if (auto* voice = controller_.voice()) voice->toggleDeafen();
  });
  row->addWidget(deafen_);

  // An unread change touches only the badge, while navigation and world changes can alter the
  // title, the chip and the actions as well. The controller's own change goes through
  // followSessions(), which ends in a full refresh.
  connect(&shell_, &Shell::navigated, this, &PhoneBar::refresh);
  connect(&controller_.worldModel(), &state::WorldModel::changed, this, &PhoneBar::refresh);
  connect(&controller_.unread(), &state::UnreadModel::changed, this, &PhoneBar::refreshBadge);
  connect(&controller_, &controller::AppController::changed, this, &PhoneBar::followSessions);
  connect(&theme::Theme::current(), &theme::Theme::changed, this, &PhoneBar::restyle);
  // Both calls refresh the bar and so touch every child widget; they must stay after the last one
  // is created.
  restyle();
  followSessions();
}

// Moves the session links to the controller's current voice and stream sessions, then refreshes.
// The watch controller stands for the whole stream session when old and new are compared.
void PhoneBar::followSessions() {
  auto* voice = controller_.voice();
  auto* streams = controller_.streams();
  QObject* watch = streams ? static_cast<QObject*>(&streams->watch()) : nullptr;
  // Same sessions as before means the links still hold. The last condition covers a voice session
  // that was destroyed: its QPointer has turned null and equals the null voice, yet old links
  // remain in the list and must be cleared.
  if (voice == followedVoice_.data() && watch == followedStreams_.data() &&
      (voice || sessionLinks_.empty())) {
    refresh();
    return;
  }
  for (const auto& link : sessionLinks_) disconnect(link);
  sessionLinks_.clear();
  // These are QPointers, so a destroyed session reads as null. A raw pointer could match a new
  // session allocated at the same address, and the new one would then never be linked.
  followedVoice_ = voice;
  followedStreams_ = watch;
  if (voice) {
    sessionLinks_.push_back(
        connect(voice, &orvel::voice::VoiceSession::changed, this, &PhoneBar::refresh));
    sessionLinks_.push_back(
        connect(&voice->call(), &orvel::voice::CallController::changed, this, &PhoneBar::refresh));
  }
  if (streams) {
    sessionLinks_.push_back(connect(&streams->live(), &orvel::stream::LiveController::changed, this,
                                    &PhoneBar::refresh));
    sessionLinks_.push_back(connect(&streams->watch(), &orvel::stream::WatchController::changed,
                                    this, &PhoneBar::refresh));
  }
  refresh();
}

// Applies each size, font and colour that depends on the theme, and finishes with refresh()
// because the badge's position and the chip's dot are scaled there.
void PhoneBar::restyle() {
  const theme::Theme& theme = theme::Theme::current();
  setFixedHeight(theme.px(kHeight));
  layout()->setContentsMargins(theme.px(4), 0, theme.px(4), 0);
  title_->setFont(theme.font(16));
  chip_->setMaximumWidth(theme.px(kChipMaxWidth));
  chip_->setMinimumHeight(theme.px(30));
  chip_->layout()->setContentsMargins(theme.px(10), 0, theme.px(10), 0);
  chip_->layout()->setSpacing(theme.px(6));
  chipName_->setFont(theme.font(13));
  chipDot_->setFixedSize(theme.px(8), theme.px(8));
  const int badge = theme.px(16);
  badge_->setMinimumSize(badge, badge);
  badgeText_->setFont(theme.font(10, QFont::Bold));
  const QString green = QStringLiteral("rgba(52, 211, 153, %1)");
  // Each arg() call fills the lowest placeholders still open, so the calls must keep the order %1
  // to %12; a value inserted in the middle shifts all later ones. %2 and %9 are used several times
  // but are passed once.
  setStyleSheet(
      QStringLiteral(
          "QWidget#phone-bar { background: %1; }"
          "QLabel#bar-title { color: %2; margin-left: %3px; }"
          "QPushButton#bar-room { background: %4; border: 1px solid %5; border-radius: %6px; "
          "color: %2; margin-left: %7px; padding: 0; }"
          "QPushButton#bar-room:focus { border: %8px solid %9; }"
          "QLabel#bar-room-name { color: %2; background: transparent; }"
          "QFrame#drawer-unread { background: %9; border-radius: %10px; }"
          "QLabel#drawer-unread-count { color: %11; background: transparent; padding: 0 %12px; }")
          .arg(theme::hex(theme::colors::page), theme::hex(theme::colors::text))
          .arg(theme.px(4))
          .arg(green.arg(0.12), green.arg(0.45))
          .arg(theme.px(15))
          .arg(theme.px(8))
          .arg(theme.px(2))
          .arg(theme::hex(theme::colors::accent))
          .arg(badge / 2)
          .arg(theme::hex(theme::colors::onPill))
          .arg(theme.px(3)));
  refresh();
}

// The branches follow the same order of precedence as refreshActions(), so the title and the close
// button name the same page. With no page and no current channel the title is empty.
void PhoneBar::refresh() {
  QString title;
  if (shell_.settingsShown())
    title = QStringLiteral("Settings");
  else if (shell_.feedbackShown())
    title = QStringLiteral("Feedback");
  else if (shell_.profileUser())
    title = QStringLiteral("Profile");
  else if (shell_.videoShown())
    title = QStringLiteral("Video");
  else if (const auto current = shell_.currentChannel())
    title = QStringLiteral("# ") +
            channelName(*controller_.worldModel().world(), *current).value_or(QString());
  title_->setText(title);
  refreshChip();
  refreshActions();
  refreshBadge();
}

void PhoneBar::refreshBadge() {
  const std::int64_t count = drawerUnread(controller_, shell_);
  badge_->setVisible(count > 0);
  if (count <= 0) return;
  badgeText_->setText(drawerBadgeText(count));
  // The label's width changes with the text, so the badge is resized before it is aligned to the
  // right edge. For a button 48 wide, a badge 16 wide and a margin of 4, x is 48 - 16 - 4 = 28.
  badge_->adjustSize();
  const int side = menu_->width();
  badge_->move(side - badge_->width() - theme::Theme::current().px(4),
               theme::Theme::current().px(4));
  badge_->raise();
}

void PhoneBar::refreshChip() {
  const auto* voice = controller_.voice();
  const bool inCall = voice && voice->call().phase() != CallPhase::idle;
  // A channel is present only when a call is under way, so past the check below voice is known not
  // to be null.
  const auto channel = inCall ? voice->call().channel() : std::nullopt;
  chip_->setVisible(channel.has_value());
  if (!channel) return;
  const QString name =
      channelName(*controller_.worldModel().world(), *channel).value_or(QStringLiteral("voice"));
  // Any phase other than idle and connected counts as joining and gets the amber dot.
  const bool connected = voice->call().phase() == CallPhase::connected;
  chipName_->setText(name);
  chip_->setToolTip((connected ? QStringLiteral("In ") : QStringLiteral("Joining ")) + name);
  chip_->setAccessibleName(chip_->toolTip());
  const QRgb dot = connected ? theme::colors::accent : theme::colors::amber;
  chipDot_->setProperty("tint", theme::hex(dot));
  chipDot_->setStyleSheet(
      QStringLiteral("QFrame#bar-room-dot { background: %1; border-radius: %2px; }")
          .arg(theme::hex(dot))
          .arg(theme::Theme::current().px(4)));
}

void PhoneBar::refreshActions() {
  // One control by what fills the middle, in the order the middle is chosen.
  theme::IconButton* action = nullptr;
  if (shell_.settingsShown())
    action = settingsClose_;
  else if (shell_.feedbackShown())
    action = feedbackClose_;
  else if (shell_.profileUser())
    action = profileClose_;
  else if (shell_.videoShown())
    action = videoBack_;
  // On the chat pane action stays null, which matches no button and hides all four.
  for (auto* b : {settingsClose_, feedbackClose_, profileClose_, videoBack_})
    b->setVisible(b == action);

  const auto* voice = controller_.voice();
  const bool inCall = voice && voice->call().phase() != CallPhase::idle;
  mute_->setVisible(inCall);
  deafen_->setVisible(inCall);
  if (!inCall) return;
  const auto& call = voice->call();
  // Deafening also shows the microphone as off. Deafened but not muted gives a red micOff glyph
  // with "Unmute" beside a red headphoneOff with "Undeafen"; muted only leaves the headphones in
  // the text colour.
  const bool silenced = call.muted() || call.deafened();
  mute_->setGlyph(silenced ? glyph::micOff : glyph::mic,
                  silenced ? theme::colors::red : theme::colors::text,
                  silenced ? QStringLiteral("Unmute") : QStringLiteral("Mute"));
  deafen_->setGlyph(call.deafened() ? glyph::headphoneOff : glyph::headphones,
                    call.deafened() ? theme::colors::red : theme::colors::text,
                    call.deafened() ? QStringLiteral("Undeafen") : QStringLiteral("Deafen"));
}

// --- the drawer ----------------------------------------------------------------------------------

DrawerLayout::DrawerLayout(Shell& shell, controller::AppController& controller, BackEntries& back)
    : QObject(&shell), shell_(shell), back_(back) {
  // The bar refreshes inside its own constructor, so the shell must already be able to answer
  // questions about its pages here. The callback calls open() only on a later click, when the
  // scrim and the drawer exist.
  bar_ = new PhoneBar(
      shell, controller, [this] { open(); }, &shell);
  bar_->hide();
  scrim_ = new Scrim([this] { close(); }, &shell);
  scrim_->hide();
  drawer_ = new QFrame(&shell);
  drawer_->setObjectName(QStringLiteral("sidebar-drawer"));
  drawer_->setAttribute(Qt::WA_StyledBackground);
  drawer_->setStyleSheet(QStringLiteral("QFrame#sidebar-drawer { background: %1; }")
                             .arg(theme::hex(theme::colors::raised)));
  auto* box = new QVBoxLayout(drawer_);
  box->setContentsMargins(0, 0, 0, 0);
  drawer_->hide();
}

// The entry's callback captures this layout, so it must leave the back list before the layout is
// gone. The list has to outlive the layout.
DrawerLayout::~DrawerLayout() {
  if (entry_) back_.remove(*entry_);
}

// Either condition is enough. A logical width of 600 always takes the drawer; from 601 on, the
// size of the whole window decides, so a wide but low phone in landscape can still qualify.
bool DrawerLayout::wanted() const {
  const QWidget* view = shell_.window();
  const QSize whole = view ? view->size() : shell_.size();
  return shell_.logicalWidth() < kNarrowBelow ||
         platform::Capabilities::phoneSized(whole.width(), whole.height());
}

// Adding the sidebar to the drawer's layout reparents it, and a widget is hidden when its parent
// changes, hence the show(). Switching off closes the drawer but does not move the sidebar;
// repeated calls with the same value do nothing.
void DrawerLayout::setActive(bool on, QWidget* sidebar) {
  if (on == active_) return;
  active_ = on;
  bar_->setVisible(on);
  if (on) {
    drawer_->layout()->addWidget(sidebar);
    sidebar->show();
  } else {
    close();
  }
  bar_->refresh();
}

void DrawerLayout::open() {
  if (!active_ || isOpen()) return;
  // Geometry is set before showing, as the shell may have been resized while the drawer was
  // closed. Raising the scrim first and the drawer second leaves the drawer on top, where it can
  // take input.
  place();
  scrim_->show();
  scrim_->raise();
  drawer_->show();
  drawer_->raise();
  // Back closes the drawer before anything else.
  entry_ = back_.add([this] {
    // Cleared first, so that close() does not try to remove the very entry that is running.
    entry_.reset();
    close();
  });
}

void DrawerLayout::close() {
  // The member is emptied before remove() runs, so the entry is given up once. Calling this on a
  // closed drawer has no effect.
  if (entry_) back_.remove(*std::exchange(entry_, std::nullopt));
  scrim_->hide();
  drawer_->hide();
}

bool DrawerLayout::isOpen() const {
  // Visibility is asked relative to the shell, so the answer stays right while the shell itself is
  // hidden.
  return drawer_->isVisibleTo(&shell_);
}

void DrawerLayout::place() {
  scrim_->setGeometry(shell_.rect());
  drawer_->setGeometry(0, 0, theme::Theme::current().px(kDrawerWidth), shell_.height());
}

}  // namespace orvel::ui::shell
