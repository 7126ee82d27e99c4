/*
 * Turns controller state, window width and the user's pick into one built page. The controller's
 * and voice session's notifications, show and resize events, select() and back() all end in
 * layoutPass(), which works out a Built value and calls build() when it differs from the last one.
 * build() throws away the old header and body and makes new ones, so section widgets hold no state
 * that must outlive a rebuild. chosen_ is what the user asked for and shown_ what the present
 * sections and width allow. followVoice() and keyPressEvent() share capturing_ and escGuard_ to
 * decide what an Esc means.
 */
#include "app/ui/pages/settings_page.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/controller/app_controller.hpp"
#include "app/ui/pages/settings_kit.hpp"
#include "app/ui/pages/settings_sections.hpp"
#include "app/ui/pages/voice_section.hpp"
#include "app/controller/call_operations.hpp"
#include "app/controller/settings_controller.hpp"
#include "app/ui/theme/lucide_glyphs.hpp"
#include "app/ui/theme/theme.hpp"

namespace orvel::ui::pages {

namespace {

// Upper limit of the content column in logical pixels; buildContent() scales it with px() before
// use.
constexpr double kContentWidth = 640;

// Drops a built part: out of the page at once (so lookups by name no longer see it), deleted
// once the event that asked for the change is over.
void discard(QWidget* w) {
  // Callers pass null on the first build. Deletion has to wait because the click being handled may
  // come from a button inside w; deleting at once would destroy the sender while its signal is
  // still running.
  if (!w) return;
  w->hide();
  w->setParent(nullptr);
  w->deleteLater();
}

// A glyph drawn as text in the icon font. Mouse events pass through it, so a click on the icon
// still reaches the button it lies on.
QLabel* iconLabel(char16_t glyph, double size, QWidget* parent) {
  auto* label = new QLabel(QString(QChar(glyph)), parent);
  label->setFont(theme::Theme::current().iconFont(size));
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  return label;
}

}  // namespace

// One place for the id, title and glyph of a section; the navigation, list and headers all read
// it. The switch has no default, so a compiler can warn about a section added to the enum but not
// here. The id becomes part of object names, which build() uses to find a control again after a
// rebuild.
SectionInfo sectionInfo(SettingsSection section) {
  switch (section) {
    case SettingsSection::voice:
      return {QStringLiteral("voice"), QStringLiteral("Voice"), glyph::mic};
    case SettingsSection::sounds:
      return {QStringLiteral("sounds"), QStringLiteral("Sounds"), glyph::bell};
    case SettingsSection::streaming:
      return {QStringLiteral("streaming"), QStringLiteral("Streaming"), glyph::sigmaSquare};
    case SettingsSection::invite:
      return {QStringLiteral("invite"), QStringLiteral("Invite friends"), glyph::userPlus};
    case SettingsSection::app:
      return {QStringLiteral("app"), QStringLiteral("App"), glyph::arrowUpSquare};
  }
  return {};
}

SettingsPage::SettingsPage(controller::AppController& controller, SettingsPageConfig config,
                           QWidget* parent)
    : QWidget(parent), controller_(controller), config_(std::move(config)) {
  // The properties are set before the style sheet at the end, as a selector on a dynamic property
  // is not evaluated again by itself when the property changes later. WA_StyledBackground is
  // needed for a QWidget subclass to paint a style sheet background. StrongFocus lets the page
  // itself hold the keys, so Esc works with no control focused.
  setObjectName(QStringLiteral("settings-page"));
  setProperty("surface", "page");
  setAttribute(Qt::WA_StyledBackground);
  setFocusPolicy(Qt::StrongFocus);
  outer_ = new QVBoxLayout(this);
  outer_->setContentsMargins(0, 0, 0, 0);
  outer_->setSpacing(0);

  connect(&controller_, &controller::AppController::changed, this, &SettingsPage::followController);
  connect(&theme::Theme::current(), &theme::Theme::changed, this, &SettingsPage::restyle);
  // The page is not visible yet, so this only takes up the voice session and its signal;
  // layoutPass() returns at once.
  followController();
  const platform::Capabilities& caps = controller_.capabilities();
  if (caps.autostart) controller_.settingsOps().refreshAutostart();
  // Device lists are the voice section's, which reads them when it is built.
  setStyleSheet(pagesStyle());
  // The layout waits for the page's real width: it is laid out when it is shown.
}

// QObject would drop the connection too, but only in its base destructor, when voice_, capturing_
// and escGuard_ are already gone. Ending it here keeps followVoice() from running on destroyed
// members.
SettingsPage::~SettingsPage() {
  QObject::disconnect(voiceSub_);
  escGuard_.cancel();
}

void SettingsPage::restyle() {
  setStyleSheet(pagesStyle());
  // The layout waits for the page's real width: it is laid out when it is shown.
}

// The order matters: the navigation and list follow it, and layoutPass() falls back to the first
// entry. The app section is added without a condition, so the result is never empty. With a voice
// session and a login but no stream helper it gives voice, sounds, invite, app; with none of the
// three, app alone.
std::vector<SettingsSection> SettingsPage::visibleSections() const {
  std::vector<SettingsSection> out;
  if (voice_) {
    out.push_back(SettingsSection::voice);
    out.push_back(SettingsSection::sounds);
  }
  if (controller_.capabilities().streamHelper) out.push_back(SettingsSection::streaming);
  if (controller_.session()) out.push_back(SettingsSection::invite);
  out.push_back(SettingsSection::app);
  return out;
}

// Dividing by the UI scale makes the breakpoint follow the size of the text: 900 pixels at scale
// 1.5 are 600 logical pixels and count as wide, while at scale 2 they are 450 and do not.
double SettingsPage::logicalWidth() const {
  return width() / theme::Theme::current().scale();
}

bool SettingsPage::wide() const {
  return logicalWidth() >= kWideFrom;
}

// Runs on each controller change. The subscription moves only when the session is another one, and
// capturing_ is primed from the new session so that its first signal is not mistaken for the end
// of a capture. layoutPass() runs in either case, since a login or logout also changes the list of
// sections.
void SettingsPage::followController() {
  voice::VoiceSession* voice = controller_.voice();
  if (voice != voice_.data()) {
    QObject::disconnect(voiceSub_);
    voice_ = voice;
    capturing_ = voice && voice->capturing();
    if (voice)
      voiceSub_ = connect(voice, &voice::VoiceSession::changed, this, &SettingsPage::followVoice);
  }
  layoutPass();
}

// capturing_ holds the state at the previous signal, so the pair shows the moment a capture ends.
// The timer's callback is empty because only escGuard_.active() is asked: an Esc 300 ms after the
// end is swallowed, one after 600 ms closes the page.
void SettingsPage::followVoice() {
  const bool capturing = voice_ && voice_->capturing();
  // The Esc that ends a capture must not also close the page.
  if (capturing_ && !capturing) escGuard_ = controller_.clock().start(kEscGuard, [] {});
  capturing_ = capturing;
  layoutPass();
}

// Auto-repeat is passed on, so holding Esc does not close again and again. A fresh Esc is accepted
// before the decision, which keeps a swallowed one from travelling to the parent widget. The guard
// is needed beside capturing(), since the session may have left the capture by the time this event
// arrives.
void SettingsPage::keyPressEvent(QKeyEvent* event) {
  if (event->key() != Qt::Key_Escape || event->isAutoRepeat()) {
    QWidget::keyPressEvent(event);
    return;
  }
  event->accept();
  const bool capturing = voice_ && voice_->capturing();
  if (!capturing && !escGuard_.active() && config_.close) config_.close();
}

// The widget already counts as visible here, so this is where the first layout gets built. The
// page takes the focus if no child has it, otherwise Esc would not reach keyPressEvent().
void SettingsPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  layoutPass();
  if (!focusWidget()) setFocus(Qt::OtherFocusReason);
}

void SettingsPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutPass();
}

// Before the page is shown this only records the wish; showEvent() then lays it out. A section
// that is not available at the moment stays in chosen_ on a narrow page and opens once it appears.
void SettingsPage::select(SettingsSection section) {
  // The microphone meter belongs to the voice section, which stops it when it goes.
  chosen_ = section;
  layoutPass();
}

// Leads to the list on a narrow page only. On a wide one layoutPass() picks the first section
// again.
void SettingsPage::back() {
  chosen_.reset();
  layoutPass();
}

void SettingsPage::layoutPass(bool force) {
  // Before it is shown the page's width is not the one it will have.
  if (!isVisible()) return;
  // The chosen section wins if it exists now. Otherwise a wide page, or one with a single section,
  // shows the first, and a narrow page shows the list with shown_ empty.
  const auto visible = visibleSections();
  const bool isWide = wide();
  const auto isVisible = [&visible](SettingsSection s) {
    return std::find(visible.begin(), visible.end(), s) != visible.end();
  };
  if (chosen_ && isVisible(*chosen_))
    shown_ = chosen_;
  else if (isWide || visible.size() == 1)
    shown_ = visible.front();
  else
    shown_.reset();
  // Makes the visible section the choice, so narrowing the window keeps it open as a sub-page
  // instead of dropping back to the list.
  if (isWide) chosen_ = shown_;
  subPage_ = !isWide && visible.size() >= 2 && shown_.has_value();

  Built next{Mode::single, shown_, visible};
  // A single section is tested before the width: there is nothing to navigate, so it gets neither
  // column nor list.
  if (visible.size() == 1)
    next.mode = Mode::single;
  else if (isWide)
    next.mode = Mode::wide;
  else
    next.mode = shown_ ? Mode::subPage : Mode::list;
  // Most notifications and resizes end here. Rebuilding on each would take the focus and a
  // half-made input from the controls. A width change from 700 to 900 logical pixels keeps mode,
  // section and list equal, so nothing is built.
  if (!force && built_ == next) return;
  build(next);
}

void SettingsPage::build(const Built& built) {
  // Stored first, so a layoutPass() that arrives while the parts are being made finds an equal
  // value and returns.
  built_ = built;
  // A rebuild replaces the control that had the keys (the section just picked): its new twin,
  // else the page itself, takes them, never the next control of the window.
  QWidget* focus = QApplication::focusWidget();
  // Read before discard(), because hiding the focused widget makes Qt move the focus elsewhere.
  const bool hadFocus = focus && (focus == this || isAncestorOf(focus));
  const QString focusName = hadFocus && focus != this ? focus->objectName() : QString();
  discard(std::exchange(header_, nullptr));
  discard(std::exchange(body_, nullptr));
  if (config_.header) {
    header_ = buildHeader();
    outer_->addWidget(header_);
    header_->show();
  }
  // built.shown is set in each mode except list, so the dereferences below hold: layoutPass()
  // chooses subPage only with a shown section and otherwise falls back to the first one.
  switch (built.mode) {
    case Mode::single:
      body_ = buildContent(*built.shown, true);
      break;
    case Mode::wide: {
      body_ = new QWidget(this);
      auto* row = new QHBoxLayout(body_);
      row->setContentsMargins(0, 0, 0, 0);
      row->setSpacing(0);
      row->addWidget(buildNav(built));
      row->addWidget(buildContent(*built.shown, true), 1);
      break;
    }
    case Mode::list:
      body_ = buildList(built);
      break;
    case Mode::subPage: {
      body_ = new QWidget(this);
      auto* column = new QVBoxLayout(body_);
      column->setContentsMargins(0, 0, 0, 0);
      column->setSpacing(0);
      column->addWidget(buildSubHeader(*built.shown));
      column->addWidget(buildContent(*built.shown, false), 1);
      break;
    }
  }
  outer_->addWidget(body_, 1);
  // At once, not after the next turn of the event loop, so the new controls are there.
  body_->show();
  if (hadFocus) {
    // discard() has detached the old parts, so the name can only match a new control. Picking
    // sounds on a wide page finds the new "settings-nav-sounds"; on a narrow one the list is gone
    // and the page takes the focus.
    QWidget* twin = focusName.isEmpty() ? nullptr : findChild<QWidget*>(focusName);
    if (twin && twin->isVisibleTo(this))
      twin->setFocus(Qt::OtherFocusReason);
    else
      setFocus(Qt::OtherFocusReason);
  }
}

QWidget* SettingsPage::buildHeader() {
  const theme::Theme& theme = theme::Theme::current();
  auto* row = new QWidget(this);
  row->setObjectName(QStringLiteral("settings-header"));
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(theme.px(20), theme.px(12), theme.px(12), theme.px(8));
  auto* title = new QLabel(QStringLiteral("Settings"), row);
  title->setProperty("role", "title");
  line->addWidget(title, 1);
  auto* close =
      iconButton(glyph::close, QStringLiteral("settings-close"), QStringLiteral("Close"), row);
  connect(close, &QPushButton::clicked, this, [this] {
    if (config_.close) config_.close();
  });
  line->addWidget(close);
  return row;
}

// Built for the wide mode only. The selected look is fixed at build time, so another selection
// means a new column, not an update of this one.
QWidget* SettingsPage::buildNav(const Built& built) {
  const theme::Theme& theme = theme::Theme::current();
  const bool touch = controller_.capabilities().touch;
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("settings-nav"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFixedWidth(theme.px(kNavWidth));
  auto* inner = new QWidget;
  auto* column = new QVBoxLayout(inner);
  column->setContentsMargins(theme.px(10), theme.px(8), theme.px(10), theme.px(8));
  column->setSpacing(theme.px(2));
  for (const SettingsSection section : built.visible) {
    const SectionInfo info = sectionInfo(section);
    const bool selected = built.shown == section;
    auto* item = new QPushButton(inner);
    item->setObjectName(QStringLiteral("settings-nav-") + info.id);
    item->setProperty("role", "nav");
    item->setProperty("selected", selected);
    item->setCheckable(true);  // the chosen one reads as selected to assistive tools
    item->setChecked(selected);
    item->setAccessibleName(info.title);
    item->setFixedHeight(theme.px(touch ? 48 : 36));
    auto* line = new QHBoxLayout(item);
    line->setContentsMargins(theme.px(10), 0, theme.px(10), 0);
    line->setSpacing(theme.px(10));
    auto* icon = iconLabel(info.icon, 16, item);
    icon->setStyleSheet(
        QStringLiteral("color: %1;")
            .arg(theme::hex(selected ? theme::colors::accent : theme::colors::secondary)));
    auto* title = new QLabel(info.title, item);
    title->setAttribute(Qt::WA_TransparentForMouseEvents);
    title->setStyleSheet(
        selected ? QStringLiteral("color: #FFFFFF; font-weight: 600;")
                 : QStringLiteral("color: %1;").arg(theme::hex(theme::colors::secondary)));
    line->addWidget(icon);
    line->addWidget(title, 1);
    // A click toggles a checkable button by itself. Clicking the selected item would uncheck it,
    // and as layoutPass() then sees no change, no rebuild would repair it; so the state is put
    // back first, with signals blocked.
    connect(item, &QPushButton::clicked, this, [this, section, item, selected] {
      const QSignalBlocker block(item);
      item->setChecked(selected);
      select(section);
    });
    column->addWidget(item);
  }
  column->addStretch(1);
  scroll->setWidget(inner);
  return scroll;
}

// The narrow page's entry point. Rows carry the same object names as the navigation items, so a
// lookup by name works in both layouts.
QWidget* SettingsPage::buildList(const Built& built) {
  const theme::Theme& theme = theme::Theme::current();
  const bool touch = controller_.capabilities().touch;
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* inner = new QWidget;
  auto* outer = new QVBoxLayout(inner);
  outer->setContentsMargins(theme.px(16), theme.px(8), theme.px(16), theme.px(16));
  auto* card = new Card(inner);
  card->setObjectName(QStringLiteral("settings-sections"));
  card->rows()->setContentsMargins(0, theme.px(4), 0, theme.px(4));
  card->rows()->setSpacing(0);
  bool first = true;
  for (const SettingsSection section : built.visible) {
    const SectionInfo info = sectionInfo(section);
    // A divider goes before each row but the first: four sections get three dividers.
    if (!first) {
      auto* divider = new QFrame(card);
      divider->setProperty("role", "divider");
      divider->setFixedHeight(1);
      card->addRow(divider);
    }
    first = false;
    auto* row = new QPushButton(card);
    row->setObjectName(QStringLiteral("settings-nav-") + info.id);
    row->setProperty("role", "listRow");
    row->setAccessibleName(info.title);
    row->setFixedHeight(theme.px(touch ? 56 : 44));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(theme.px(14), 0, theme.px(12), 0);
    line->setSpacing(theme.px(12));
    auto* icon = iconLabel(info.icon, 18, row);
    icon->setStyleSheet(QStringLiteral("color: %1;").arg(theme::hex(theme::colors::accent)));
    auto* title = new QLabel(info.title, row);
    title->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* chevron = iconLabel(glyph::chevronRight, 16, row);
    chevron->setStyleSheet(QStringLiteral("color: %1;").arg(theme::hex(theme::colors::secondary)));
    line->addWidget(icon);
    line->addWidget(title, 1);
    line->addWidget(chevron);
    connect(row, &QPushButton::clicked, this, [this, section] { select(section); });
    card->addRow(row);
  }
  outer->addWidget(card);
  outer->addStretch(1);
  scroll->setWidget(inner);
  return scroll;
}

// Replaces the section title, which is why build() calls buildContent() with titled false beside
// it.
QWidget* SettingsPage::buildSubHeader(SettingsSection section) {
  const theme::Theme& theme = theme::Theme::current();
  auto* row = new QWidget(this);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(theme.px(8), theme.px(4), theme.px(16), theme.px(4));
  auto* backButton =
      iconButton(glyph::arrowLeft, QStringLiteral("settings-back"), QStringLiteral("Back"), row);
  connect(backButton, &QPushButton::clicked, this, &SettingsPage::back);
  auto* title = new theme::ElidedLabel(sectionInfo(section).title, row);
  title->setObjectName(QStringLiteral("settings-subpage-title"));
  title->setProperty("role", "caption");
  line->addWidget(backButton);
  line->addWidget(title, 1);
  return row;
}

QWidget* SettingsPage::buildContent(SettingsSection section, bool titled) {
  const theme::Theme& theme = theme::Theme::current();
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("settings-content"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* inner = new QWidget;
  auto* outer = new QHBoxLayout(inner);
  outer->setContentsMargins(theme.px(24), theme.px(12), theme.px(24), theme.px(24));
  auto* column = new QWidget(inner);
  column->setMaximumWidth(theme.px(kContentWidth));
  auto* rows = new QVBoxLayout(column);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(theme.px(12));
  if (titled) {
    auto* title = new QLabel(sectionInfo(section).title, column);
    title->setObjectName(QStringLiteral("settings-section-title"));
    title->setProperty("role", "sectionTitle");
    rows->addWidget(title);
  }
  rows->addWidget(buildSection(section));
  rows->addStretch(1);
  // The column grows up to its maximum and the trailing stretch takes the rest, which keeps the
  // content at the left. Of 1000 logical pixels 48 go to the margins, 640 to the column and 312
  // stay empty.
  column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  outer->addWidget(column, 1);
  outer->addStretch(0);
  scroll->setWidget(inner);
  return scroll;
}

// Returns a widget in every case, as the caller adds it to a layout. voice_ is a QPointer and may
// have become null, in which case an empty widget stands in for the section.
QWidget* SettingsPage::buildSection(SettingsSection section) {
  switch (section) {
    case SettingsSection::voice:
      if (voice_) return buildVoice();
      break;
    case SettingsSection::sounds:
      if (voice_) return new SoundsSection(controller_, *voice_, this);
      break;
    case SettingsSection::streaming:
      return new StreamingSection(controller_, this);
    case SettingsSection::invite:
      return inviteSectionCard(controller_, this);
    case SettingsSection::app:
      return new AppSection(controller_, config_.showShortcuts, this);
  }
  return new QWidget(this);
}

// Hands the section its dependencies as functions. They capture the controller, not the page,
// except keysOff, and ask it afresh on each call because the voice session can change after the
// section is built.
QWidget* SettingsPage::buildVoice() {
  controller::AppController& c = controller_;
  const auto kit = c.voiceKit();
  VoiceSectionDeps deps{
      .caps = c.capabilities(),
      .settings = [&c] { return c.settings(); },
      .healthAccess = kit && kit->healthAccess != nullptr,
      .openSetupCheck = [&c] { c.calls().openSetupCheck(); },
      .setMuteOnLock = [&c](bool on) { c.settingsOps().setMuteOnLock(on); },
      .undoWindowsChange =
          [&c](settings::WindowsChange change) {
            return c.settingsOps().undoWindowsChange(change);
          },
      .meterSource = [&c, kit]() -> std::optional<sound::MicMeter::LevelSource> {
        voice::VoiceSession* voice = c.voice();
        if (!voice) return std::nullopt;
        // In a call the level comes from the call's own capture chain, or a constantly silent
        // source while there is none; outside a call it comes from the voice note recorder on the
        // chosen input device. An empty result means there is nothing to measure.
        if (voice->call().phase() != voice::CallPhase::idle) {
          if (voice->hasCaptureChain()) {
            // The level source can outlive the session, so it keeps a weak pointer and reports no
            // state once the session is gone.
            QPointer<voice::VoiceSession> v = voice;
            return sound::chainLevels(c.clock(), [v]() -> std::optional<native::CaptureState> {
              const auto s = v ? v->captureChainState() : std::nullopt;
              if (!s) return std::nullopt;
              native::CaptureState out;
              out.installed = s->installed;
              out.frames = static_cast<std::uint64_t>(s->frames);
              out.inPeakHoldDb = static_cast<float>(s->inPeakHoldDb);
              return out;
            });
          }
          // The call does not tell yet who speaks: the bar stays down.
          if (c.worldModel().world()->me)
            return sound::speakingLevels(c.clock(), [] { return false; });
          return std::nullopt;
        }
        if (kit && kit->voiceNotes)
          return sound::recorderLevels(kit->voiceNotes, c.settings().inputDevice);
        return std::nullopt;
      },
      .testTone = [&c, kit]() -> std::shared_ptr<sound::TestTonePlayer> {
        if (!kit || !kit->pttHook) return nullptr;
        return sound::platformTestTone(c.capabilities(), *kit->pttHook);
      },
      .keysOff = [this] { setFocus(Qt::OtherFocusReason); },
  };
  auto* section = new VoiceSection(*voice_, std::move(deps), controller_.clock(), this);
  // The section is the receiver, so the connection ends when a rebuild deletes it.
  connect(&controller_, &controller::AppController::changed, section,
          &VoiceSection::settingsChanged);
  return section;
}

}  // namespace orvel::ui::pages
