/*
 * Shows either the waiting view or the shell in a stacked layout, depending on whether the world
 * knows its "me". follow() makes that choice on world changes, and showWaiting() and showShell()
 * each take down the other view before building their own. Controller changes do not rebuild
 * anything: they pass the current file addresses, link and setup check to the parts that exist.
 * The shell's layers are wrapped one in another under body_, so their pointers are set and cleared
 * together.
 */
#include "app/ui/shell/home_view.hpp"

#include <QPushButton>
#include <QResizeEvent>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "app/controller/app_controller.hpp"
#include "app/ui/diag/report_problem_dialog.hpp"
#include "app/controller/call_operations.hpp"
#include "app/ui/pages/setup_check_card.hpp"
#include "app/ui/shell/shell_view.hpp"
#include "app/ui/theme/avatar.hpp"
#include "app/ui/theme/product_mark.hpp"
#include "app/ui/theme/spinner.hpp"
#include "app/ui/theme/theme.hpp"
#include "app/ui/update/update_banner.hpp"

namespace orvel::ui::shell {

// --- waiting view --------------------------------------------------------------------------------

Connecting::Connecting(QString server, std::function<void()> logOut, platform::Clock& clock,
                       QWidget* parent)
    : QWidget(parent), clock_(clock) {
  setObjectName(QStringLiteral("connecting"));
  auto* spinner = new theme::Spinner(28, 2.5, this);
  spinner->setObjectName(QStringLiteral("connecting-spinner"));
  auto* wordmark = new theme::Wordmark(22, false, theme::color(theme::colors::accent), this);
  text_ = new QLabel(QStringLiteral("Connecting…"), this);
  text_->setObjectName(QStringLiteral("connecting-text"));
  server_ = new QLabel(QStringLiteral("Still trying ") + server, this);
  server_->setObjectName(QStringLiteral("connecting-server"));
  server_->setProperty("role", "secondary");
  logOut_ = new QPushButton(QStringLiteral("Log out"), this);
  logOut_->setObjectName(QStringLiteral("connecting-logout"));
  logOut_->setProperty("kind", "outlined");
  connect(logOut_, &QPushButton::clicked, this, [logOut = std::move(logOut)] { logOut(); });
  // These two stay hidden until the timer started in showEvent() runs out.
  server_->hide();
  logOut_->hide();

  auto* column = new QVBoxLayout(this);
  column->addStretch(1);
  // The list type is spelled out because the pointers have different classes, from which no common
  // type can be deduced.
  for (QWidget* w : std::initializer_list<QWidget*>{spinner, wordmark, text_, server_, logOut_})
    column->addWidget(w, 0, Qt::AlignHCenter);
  column->addStretch(1);
  // Has to come after the layout is made, since restyle() casts layout() and sets its spacing.
  restyle();
  connect(&theme::Theme::current(), &theme::Theme::changed, this, &Connecting::restyle);
}

void Connecting::restyle() {
  static_cast<QVBoxLayout*>(layout())->setSpacing(theme::Theme::current().px(14));
  server_->setFont(theme::Theme::current().font(12));
}

void Connecting::showEvent(QShowEvent*) {
  // Each showing waits from zero.
  longWait_ = false;
  server_->hide();
  logOut_->hide();
  // The handle is kept so that hideEvent() can stop the wait. A view hidden after 6 s and shown
  // again waits the full 10 s once more.
  timer_ = clock_.start(kLongWait, [this] {
    longWait_ = true;
    server_->show();
    logOut_->show();
  });
}

void Connecting::hideEvent(QHideEvent*) {
  timer_.cancel();
}

// --- link banner ---------------------------------------------------------------------------------

LinkBanner::LinkBanner(QWidget* parent) : QLabel(parent) {
  setObjectName(QStringLiteral("link-banner"));
  setText(QStringLiteral("Reconnecting to the server…"));
  setAlignment(Qt::AlignCenter);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_StyledBackground);
  restyle();
  connect(&theme::Theme::current(), &theme::Theme::changed, this, &LinkBanner::restyle);
  hide();
}

void LinkBanner::restyle() {
  setStyleSheet(QStringLiteral("QLabel#link-banner { background: %1; color: %2; }")
                    .arg(theme::hex(theme::colors::bannerAmber), theme::hex(theme::colors::amber)));
  setFont(theme::Theme::current().font(12));
  setFixedHeight(theme::Theme::current().px(24));
}

void LinkBanner::follow(net::OrvelConnection* link) {
  if (link == link_) return;
  // Drops the subscription to the previous link, which would otherwise go on driving the banner
  // next to the new one.
  QObject::disconnect(sub_);
  link_ = link;
  if (link) sub_ = connect(link, &net::OrvelConnection::changed, this, &LinkBanner::update);
  update();
}

// Hides QWidget::update() within this class: a plain update() here decides whether the banner
// shows and does not ask for a repaint. No link at all counts as not down.
void LinkBanner::update() {
  const bool down = link_ && (link_->state() == net::LinkState::waiting ||
                              link_->state() == net::LinkState::connecting);
  if (down == isVisible()) return;
  setVisible(down);
  // Puts the banner above its sibling widgets, which may have been added or raised since it last
  // showed.
  if (down) raise();
}

// --- home ----------------------------------------------------------------------------------------

HomeView::HomeView(controller::AppController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
  setObjectName(QStringLiteral("home-page"));
  setProperty("surface", "page");
  // A plain QWidget subclass paints a style sheet background only with this attribute set.
  setAttribute(Qt::WA_StyledBackground);
  stack_ = new QStackedLayout(this);
  files_ = new theme::AvatarFiles(controller.http(), this);
  followFiles();
  connect(&controller_.worldModel(), &state::WorldModel::changed, this, &HomeView::follow);
  connect(&controller_, &controller::AppController::changed, this, [this] {
    followFiles();
    if (banner_) banner_->follow(controller_.connection());
    followSetupCheck();
  });
  // Picks the first view now; the connections above report just what changes later.
  follow();
}

HomeView::~HomeView() = default;

void HomeView::followFiles() {
  // The file addresses of the current login; none while logged out.
  const auto api = controller_.api();
  if (!api) {
    files_->setMaker(nullptr, nullptr);
    return;
  }
  // The login's number, cast to a pointer, serves as a tag and is no object's address. Adding 1
  // keeps it apart from the null passed while logged out: epoch 0 becomes 1, epoch 1 becomes 2.
  // The lambda holds its own copy of the api, so it does not reach back into the controller.
  const auto session = controller_.sessionEpoch();
  files_->setMaker([api = *api](const std::string& id) { return api.fileUri(id); },
                   reinterpret_cast<const void*>(static_cast<std::intptr_t>(session + 1)));
}

void HomeView::followSetupCheck() {
  if (!setupLayer_) return;
  // The cast gives null when there is no setup check or it is of another class, and the layer is
  // then told to follow null.
  setupLayer_->follow(dynamic_cast<orvel::voice::SetupCheckModel*>(controller_.calls().setupCheck()));
}

// World changes arrive often, so a swap happens only when the wanted view is not there yet. With
// "me" known and a shell present nothing is done; with neither "me" nor any view, as at the start,
// the waiting view is built.
void HomeView::follow() {
  const bool known = controller_.worldModel().world()->me.has_value();
  if (known && !shell_) showShell();
  if (!known && (shell_ || !connecting_)) showWaiting();
}

void HomeView::showWaiting() {
  if (body_) {
    stack_->removeWidget(body_);
    // Deletion waits for the event loop, because this can run inside a signal that started in the
    // shell. The pointers are cleared at once, so shell() and banner() do not hand out widgets
    // about to go.
    body_->deleteLater();
    body_ = nullptr;
    shell_ = nullptr;
    banner_ = nullptr;
    updates_ = nullptr;
    setupLayer_ = nullptr;
  }
  if (!connecting_) {
    // The session's server is preferred; the controller's server text stands in when there is no
    // session.
    const auto& session = controller_.session();
    const QString server = session ? session->server.toString() : controller_.serverText();
    connecting_ = new Connecting(
        server, [this] { controller_.logout(); }, controller_.clock());
    stack_->addWidget(connecting_);
  }
  stack_->setCurrentWidget(connecting_);
}

void HomeView::showShell() {
  if (connecting_) {
    stack_->removeWidget(connecting_);
    connecting_->deleteLater();
    connecting_ = nullptr;
  }
  // From the outside in: the detailed-logs strip, the update banner, then the shell.
  shell_ = new Shell(controller_, files_);
  // Reads updates_ when it runs, not when it is made: the banner area is created further down and
  // takes this very callback.
  auto skip = [this](const std::string& version) {
    settings::AppSettings::With with;
    with.skippedUpdate = version;
    controller_.updateSettings(controller_.settings().copyWith(with));
    if (updates_) updates_->banner()->setSkipped(version);
  };
  setupLayer_ = new pages::SetupCheckLayer(shell_, controller_.capabilities().touch);
  // The layer's callbacks hold a guarded pointer, so a call after the shell is gone yields an
  // empty rectangle or does nothing.
  QPointer<Shell> shell = shell_;
  setupLayer_->setKeepClear([shell] { return shell ? shell->composerArea() : QRect(); });
  setupLayer_->setRefocus([shell] {
    if (shell) shell->focusMiddle();
  });
  connect(shell_, &Shell::navigated, setupLayer_, &pages::SetupCheckLayer::place);
  // Gives the new layer the present model; otherwise it would have none until the controller's
  // next change.
  followSetupCheck();
  updates_ = new update::UpdateBannerArea(controller_.updates().get(), setupLayer_,
                                          controller_.settings().skippedUpdate, std::move(skip));
  body_ = new diag::DetailedLogsStrip(&controller_.detailedLogs(), updates_);
  body_->setObjectName(QStringLiteral("home-body"));
  banner_ = new LinkBanner;
  banner_->follow(controller_.connection());
  shell_->setBanner(banner_);
  stack_->addWidget(body_);
  stack_->setCurrentWidget(body_);
}

}  // namespace orvel::ui::shell
