/*
 * Keeps the streaming controls in step with a stream session that can appear, vanish or be
 * replaced while the bar lives on. Every change signal leads to `refresh`, which first lets `bind`
 * attach to the current session and then derives all visibility and text from it. User actions go
 * to the session's live or watch controller, and their effect comes back through those
 * controllers' signals. The own-stream strip and the rows of watched streams are created and
 * dropped as needed; the other widgets are permanent and merely hidden.
 */
#include "app/ui/stream/stream_bar.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/controller/app_controller.hpp"
#include "app/ui/stream/go_live_dialog.hpp"
#include "app/ui/stream/live_strip.hpp"
#include "app/ui/theme/lucide_glyphs.hpp"
#include "app/ui/theme/theme.hpp"
#include "app/ui/voice/voice_panel.hpp"

namespace orvel::ui::stream {

namespace {

QString q(const std::string& text) {
  return QString::fromStdString(text);
}

}  // namespace

// Delegates to the `Deps` constructor, which already runs a first `refresh` before the two
// connections below are made. The functions capture the controller by reference, so it has to
// outlive the bar.
StreamBar::StreamBar(controller::AppController& controller, QWidget* parent)
    : StreamBar(Deps{
                    .session = [&controller] { return controller.streams(); },
                    .world = [&controller] { return controller.worldModel().world(); },
                    .callChannel = [&controller]() -> std::optional<std::int64_t> {
                      // Without a voice object there is no channel, which `openGoLive` treats like
                      // being outside a call.
                      const auto* voice = controller.voice();
                      return voice ? voice->call().channel() : std::nullopt;
                    },
                    .settings = [&controller] { return controller.settings().streaming; },
                    .saveSettings =
                        [&controller](const settings::StreamSettings& settings) {
                          controller.settingsOps().setStreamSettings(settings);
                        },
                    .touch = controller.capabilities().touch,
                },
                parent) {
  connect(&controller, &controller::AppController::changed, this, &StreamBar::refresh);
  connect(&controller.worldModel(), &state::WorldModel::changed, this, &StreamBar::refresh);
}

// `session` and `callChannel` may be left empty. `world` is called unchecked once there is a
// session, and `settings` when the dialog opens, so an owner with sessions must supply both.
StreamBar::StreamBar(Deps deps, QWidget* parent) : QWidget(parent), deps_(std::move(deps)) {
  setObjectName(QStringLiteral("stream-bar"));
  const theme::Theme& theme = theme::Theme::current();
  // The order in the column matters: the Go live button is at index 0, and `refresh` inserts the
  // strip at index 1, right below it and above the watched streams.
  column_ = new QVBoxLayout(this);
  // The voice panel already keeps the sidebar's edges; the strip's title needs every pixel.
  column_->setContentsMargins(0, theme.px(4), 0, theme.px(8));
  column_->setSpacing(theme.px(6));

  goLive_ = new QPushButton(this);
  goLive_->setObjectName(QStringLiteral("go-live"));
  goLive_->setToolTip(QStringLiteral("Share a game or your screen with this room"));
  goLive_->setProperty("kind", "outlined");
  goLive_->setIcon(glyphIcon(glyph::screenShare, 16, theme::colors::accent));
  goLive_->setText(QStringLiteral("Go live"));
  goLive_->setCursor(Qt::PointingHandCursor);
  connect(goLive_, &QPushButton::clicked, this, &StreamBar::openGoLive);
  column_->addWidget(goLive_);

  watching_ = new QWidget(this);
  watching_->setObjectName(QStringLiteral("voice-watching"));
  auto* watchingRows = new QVBoxLayout(watching_);
  watchingRows->setContentsMargins(0, 0, 0, 0);
  watchingRows->setSpacing(theme.px(2));
  column_->addWidget(watching_);

  // The notice lines outlive sessions, so their actions look up `session_` at the moment of the
  // click instead of capturing a controller.
  liveError_ = new voice::NoticeLine(
      [this] {
        if (session_) session_->live().dismissError();
      },
      this);
  liveError_->setObjectName(QStringLiteral("live-error"));
  liveError_->setTouch(deps_.touch);
  column_->addWidget(liveError_);

  watchNotice_ = new voice::NoticeLine(
      [this] {
        if (session_) session_->watch().dismissNotice();
      },
      this);
  watchNotice_->setObjectName(QStringLiteral("watch-notice"));
  watchNotice_->setTouch(deps_.touch);
  column_->addWidget(watchNotice_);

  // Comes after all permanent widgets exist, because `refresh` touches them without null checks.
  refresh();
}

// Attaches the bar to the session `deps_` reports now. It is cheap when nothing changed, so
// `refresh` can call it every time.
void StreamBar::bind() {
  auto* session = deps_.session ? deps_.session() : nullptr;
  // The guard tells a new session from one that took the old one's place in memory.
  if (session == session_ && (!session || liveGuard_)) return;
  // Old links go before new ones are made; otherwise a session that is still alive would keep
  // refreshing the bar after being replaced.
  for (const auto& link : sessionLinks_) disconnect(link);
  sessionLinks_.clear();
  // The strip reads the old session's controller: it goes with it.
  if (strip_) {
    strip_->deleteLater();
    // Cleared at once although the widget is deleted later, so the same `refresh` can already
    // build a strip for the new session.
    strip_ = nullptr;
  }
  session_ = session;
  // The guard empties itself when the live controller is destroyed. If a new session then lands at
  // the old address, the pointers match but the guard is null, so the early return above is
  // skipped and the links are made afresh.
  liveGuard_ = session_ ? &session_->live() : nullptr;
  if (!session_) return;
  sessionLinks_.push_back(connect(&session_->live(), &orvel::stream::LiveController::changed, this,
                                  &StreamBar::refresh));
  sessionLinks_.push_back(connect(&session_->watch(), &orvel::stream::WatchController::changed,
                                  this, &StreamBar::refresh));
}

void StreamBar::refresh() {
  // The world can change while the session is being dropped, before the controller says so:
  // never read a session the controller no longer holds.
  bind();
  // The strip needs no handling here: `bind` has already dropped it when the session went away.
  if (!session_) {
    goLive_->hide();
    liveError_->hide();
    watching_->hide();
    watchNotice_->hide();
    return;
  }
  auto& live = session_->live();
  const auto world = deps_.world();
  goLive_->setVisible(live.available() && live.phase() == orvel::stream::LivePhase::idle);
  // The strip exists exactly while `on()` holds: created on the first refresh that sees it,
  // updated in place after that, dropped when it ends.
  if (live.on()) {
    if (!strip_) {
      strip_ = new LiveStrip(live, world, this);
      column_->insertWidget(1, strip_);
    } else {
      strip_->rebuild(world);
    }
  } else if (strip_) {
    // Deleted later because this can run inside a click on the strip's own Stop button: stopping
    // changes the controller, whose signal may lead back here while the button is still handling
    // the click.
    strip_->deleteLater();
    strip_ = nullptr;
  }
  // While the stream runs its strip carries the notice.
  const auto& liveNotice = live.notice();
  // An idle controller has no strip to show its notice, so the bar's own line takes over. In any
  // other phase this line stays hidden, even if its text is updated below.
  liveError_->setVisible(live.phase() == orvel::stream::LivePhase::idle && liveNotice.has_value());
  if (liveNotice) liveError_->setText(q(*liveNotice));

  rebuildWatching();
  const auto& watchNotice = session_->watch().notice();
  watchNotice_->setVisible(watchNotice.has_value());
  if (watchNotice) watchNotice_->setText(q(*watchNotice));
}

// Replaces all rows instead of comparing old with new, so a change of phase or name needs no
// special case.
void StreamBar::rebuildWatching() {
  auto* rows = static_cast<QVBoxLayout*>(watching_->layout());
  // A taken item belongs to the caller and is deleted here. Its widget waits for the event loop,
  // since the rebuild may have been started by a button in that very row.
  while (auto* item = rows->takeAt(0)) {
    if (auto* w = item->widget()) w->deleteLater();
    delete item;
  }
  const theme::Theme& theme = theme::Theme::current();
  const auto world = deps_.world();
  int shown = 0;
  for (const auto& [streamer, phase] : session_->watch().watching()) {
    // A closed watch is on its way out: its viewer is still closing.
    if (phase == orvel::stream::WatchPhase::closed) continue;
    // Counts the rows actually made, not the watches: one open, one pending and one closed watch
    // give 2, and a lone closed one gives 0, which hides the whole block.
    ++shown;
    const QString name = q(world->nameOf(streamer));
    const QString id = QStringLiteral("voice-watching-") + name;
    auto* row = new QWidget(watching_);
    row->setObjectName(id);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(theme.px(6));
    auto* mark = new QLabel(QString(QChar(glyph::eye)), row);
    mark->setObjectName(id + QStringLiteral("-mark"));
    mark->setFont(theme.iconFont(14));
    mark->setStyleSheet(QStringLiteral("color: %1;").arg(theme::hex(theme::colors::accent)));
    line->addWidget(mark);
    auto* text = new QLabel(QStringLiteral("Watching ") + name, row);
    text->setObjectName(id + QStringLiteral("-text"));
    text->setFont(theme.font(12));
    text->setProperty("role", "secondary");
    line->addWidget(text, 1);
    auto* show = new QPushButton(QStringLiteral("Show"), row);
    show->setObjectName(QStringLiteral("voice-watching-show-") + name);
    show->setToolTip(QStringLiteral("Show ") + name + QStringLiteral("'s stream"));
    show->setProperty("kind", "link");
    // A pending watch has no viewer to bring forward yet.
    show->setEnabled(phase == orvel::stream::WatchPhase::open);
    // Captures the streamer's id, not the row or the session, so the click acts on whichever
    // session is bound when it happens.
    connect(show, &QPushButton::clicked, this, [this, streamer] {
      if (session_) session_->watch().show(streamer);
    });
    line->addWidget(show);
    auto* stop = new QPushButton(QStringLiteral("Stop"), row);
    stop->setObjectName(QStringLiteral("voice-watching-stop-") + name);
    stop->setToolTip(QStringLiteral("Stop watching ") + name);
    stop->setProperty("kind", "link");
    stop->setStyleSheet(QStringLiteral("color: %1;").arg(theme::hex(theme::colors::red)));
    connect(stop, &QPushButton::clicked, this, [this, streamer] {
      if (session_) session_->watch().close(streamer);
    });
    line->addWidget(stop);
    rows->addWidget(row);
  }
  watching_->setVisible(shown > 0);
}

GoLiveDialog* StreamBar::dialog() const {
  // Null again once the dialog has been destroyed, without the bar having to be told.
  return dialog_.data();
}

void StreamBar::openGoLive() {
  // An existing dialog blocks a second one. The conditions of the button are then checked again,
  // because this method is public and can be called while the button is hidden.
  if (!session_ || dialog_) return;
  auto& live = session_->live();
  if (!live.available() || live.phase() != orvel::stream::LivePhase::idle) return;
  const auto world = deps_.world();
  // The fallback name is used outside a call, and also when the world does not list the call's
  // channel.
  std::string channelName = "Voice";
  std::vector<std::string> others;
  const auto channel = deps_.callChannel ? deps_.callChannel() : std::nullopt;
  if (channel) {
    for (const auto& c : world->channels)
      if (c.id == *channel) channelName = c.name;
    if (const auto* room = world->rooms.find(*channel)) {
      // Leaves the user out of the list: members 7, 9 and 12 with the user being 9 give the names
      // of 7 and 12. If the world has no user, everyone is listed.
      for (const auto member : room->members)
        if (!world->me || member != world->me->id) others.push_back(world->nameOf(member));
    }
  }
  // Settings are fetched at this moment, so the dialog starts from the current ones and not from
  // those at the bar's construction.
  dialog_ = showGoLiveDialog(window(), live, deps_.saveSettings, std::move(others),
                             std::move(channelName), deps_.settings());
}

}  // namespace orvel::ui::stream
