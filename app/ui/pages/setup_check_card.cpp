/*
 * Draws the microphone check as a card and lays that card over a content widget. The card listens
 * to the check's change signal and throws away and rebuilds its whole body each time, so the step
 * the check is in decides which rows and buttons exist. Clicks go straight back to the check,
 * whose next change signal redraws the card. After each rebuild the card asks its layer to follow
 * the same check, which places it again at its new height. The layer creates and drops the card as
 * the check it is given changes.
 */
#include "app/ui/pages/setup_check_card.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <algorithm>

#include "app/ui/pages/health_line.hpp"
#include "app/ui/pages/settings_kit.hpp"
#include "app/ui/theme/theme.hpp"

namespace orvel::ui::pages {

namespace {

// Deletion waits for the event loop because a rebuild can start inside the click of a button in
// the very body being dropped; deleting at once would destroy that button while its signal is
// still running. Leaving the parent takes the widget out of the card's layout right away.
void discard(QWidget* w) {
  if (!w) return;
  w->hide();
  w->setParent(nullptr);
  w->deleteLater();
}

// A probed microphone's bar: (peak + 60) / 60 of the width, green once it heard voice.
class ProbeBar : public QWidget {
 public:
  ProbeBar(double fill, bool voice, QWidget* parent) : QWidget(parent), fill_(fill), voice_(voice) {
    setFixedHeight(theme::Theme::current().px(8));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Fill and voice are readable from outside as properties, but painting uses the fields, so
    // setting a property later does not change the bar.
    setProperty("fill", fill);
    setProperty("voice", voice);
  }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double fill_;
  bool voice_;
};

}  // namespace
}  // namespace orvel::ui::pages

#include <QPainter>

namespace orvel::ui::pages {

// The full-width track comes first and the filled part over it, both with a radius of half the
// height for round ends. A fill of zero leaves the bare track.
void ProbeBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  const double r = height() / 2.0;
  painter.setBrush(theme::color(theme::colors::border));
  painter.drawRoundedRect(rect(), r, r);
  if (fill_ <= 0) return;
  painter.setBrush(theme::color(voice_ ? theme::colors::accent : theme::colors::secondary));
  painter.drawRoundedRect(QRectF(0, 0, width() * fill_, height()), r, r);
}

SetupCheckCard::SetupCheckCard(voice::SetupCheckModel& check, bool touch, QWidget* parent)
    : QWidget(parent), check_(&check), touch_(touch) {
  setObjectName(QStringLiteral("setup-check"));
  // A QWidget subclass paints its style sheet background and border only with this attribute. The
  // selector names the object, so the labels and rows inside do not get a border of their own.
  setAttribute(Qt::WA_StyledBackground);
  const theme::Theme& theme = theme::Theme::current();
  setStyleSheet(
      QStringLiteral(
          "QWidget#setup-check { background: %1; border: 1px solid %2; border-radius: %3px; }")
          .arg(theme::hex(theme::colors::raised), theme::hex(theme::colors::border))
          .arg(theme.px(12)));
  // SetupCheckLayer::place() reads this maximum back as the widest the card may be.
  setMaximumWidth(theme.px(kMaxWidth));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(theme.px(16), theme.px(14), theme.px(16), theme.px(14));
  connect(&check, &voice::SetupCheckModel::changed, this, &SetupCheckCard::rebuild);
  rebuild();
}

void SetupCheckCard::rebuild() {
  // The field is cleared before the old body goes, so it stays null when the check no longer
  // exists and the function returns below.
  discard(std::exchange(body_, nullptr));
  if (!check_) return;
  voice::SetupCheckModel& check = *check_;
  const theme::Theme& theme = theme::Theme::current();
  body_ = new QWidget(this);
  auto* rows = new QVBoxLayout(body_);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(theme.px(6));
  auto* title = new QLabel(QStringLiteral("Let's check your microphone"), body_);
  title->setObjectName(QStringLiteral("setup-title"));
  title->setStyleSheet(QStringLiteral("color: #FFFFFF; font-weight: 600;"));
  rows->addWidget(title);
  // The handlers hold this weak pointer and not the reference, so a click that comes after the
  // check is destroyed does nothing. Each also copies its item, which stays valid when the check's
  // list changes.
  QPointer<voice::SetupCheckModel> guard = check_;
  for (const voice::HealthLineModel& item : check.items()) {
    rows->addWidget(new HealthLine(item,
                                   HealthLine::Actions{
                                       .fix = [guard, item] {
                                         if (guard) guard->fixItem(item);
                                       },
                                       .alt = {},
                                       .undo = {},
                                       .dismiss = [guard, item] {
                                         if (guard) guard->dismissItem(item);
                                       },
                                   },
                                   touch_, body_));
  }
  rows->addSpacing(theme.px(12));
  const voice::SetupStep step = check.step();
  // With no microphone probed there is nothing that could have heard: the card stays as while
  // listening, without rows, and offers only Skip.
  const bool noMics = check.levels().empty();
  const bool heardNothing = step == voice::SetupStep::heardNothing && !noMics;
  if (step == voice::SetupStep::windows || step == voice::SetupStep::listening ||
      (step == voice::SetupStep::heardNothing && noMics)) {
    auto* prompt = new QLabel(QStringLiteral("Say something, like \"Orvel, test\"."), body_);
    prompt->setObjectName(QStringLiteral("setup-prompt"));
    prompt->setWordWrap(true);
    rows->addWidget(prompt);
    rows->addSpacing(theme.px(8));
    // Numbers the object names by position, so the first microphone has setup-mic-row-0 and
    // setup-mic-0.
    int n = 0;
    for (const native::ProbeLevel& level : check.levels()) {
      auto* line = new QWidget(body_);
      line->setObjectName(QStringLiteral("setup-mic-row-%1").arg(n));
      auto* lineRow = new QHBoxLayout(line);
      lineRow->setContentsMargins(0, 0, 0, 0);
      auto* name = new theme::ElidedLabel(QString::fromStdString(level.name), line);
      lineRow->addWidget(name, 2);
      // Maps -60..0 dB to 0..1: a peak of -45 gives 15 / 60 = 0.25, -80 is held at 0 and anything
      // above 0 dB at 1. A NaN passes through the clamp, so the next line turns it into an empty
      // bar.
      const double fill = std::clamp((level.peakDb + 60.0) / 60.0, 0.0, 1.0);
      auto* bar = new ProbeBar(std::isfinite(fill) ? fill : 0.0, level.voiceMs >= 1, line);
      bar->setObjectName(QStringLiteral("setup-mic-%1").arg(n));
      lineRow->addWidget(bar, 3);
      rows->addWidget(line);
      ++n;
    }
  }
  if (step == voice::SetupStep::result) {
    auto* result = new QLabel(QString::fromStdString(check.result().value_or("")), body_);
    result->setObjectName(QStringLiteral("setup-result"));
    result->setWordWrap(true);
    result->setStyleSheet(QStringLiteral("color: %1;").arg(theme::hex(theme::colors::accent)));
    rows->addWidget(result);
  }
  if (heardNothing) {
    auto* nothing = new QLabel(QStringLiteral("We heard nothing."), body_);
    nothing->setObjectName(QStringLiteral("setup-heard-nothing"));
    nothing->setStyleSheet(QStringLiteral("color: %1;").arg(theme::hex(theme::colors::amber)));
    rows->addWidget(nothing);
  }
  rows->addSpacing(theme.px(12));
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(theme.px(8));
  buttons->addStretch(1);
  // Every action button is made here. The handler copies both the weak pointer and the action,
  // since it runs long after this function has returned.
  const auto button = [&](const QString& id, const QString& text, const char* kind, auto act) {
    auto* b = new QPushButton(text, body_);
    b->setObjectName(id);
    b->setProperty("kind", kind);
    if (touch_) b->setMinimumHeight(theme.px(48));
    connect(b, &QPushButton::clicked, this, [guard, act] {
      if (guard) act(*guard);
    });
    buttons->addWidget(b);
  };
  if (heardNothing && check.offersHeadset())
    button(QStringLiteral("setup-try-headset"), QStringLiteral("Try my headset's mic"), "link",
           [](voice::SetupCheckModel& c) { c.tryHeadset(); });
  if (heardNothing)
    button(QStringLiteral("setup-retry"), QStringLiteral("Try again"), "link",
           [](voice::SetupCheckModel& c) { c.retry(); });
  // Skip is there at each step until the result, where Done takes its place, so the card always
  // has a way out.
  if (step != voice::SetupStep::result)
    button(QStringLiteral("setup-check-skip"), QStringLiteral("Skip"), "link",
           [](voice::SetupCheckModel& c) { c.skip(); });
  if (step == voice::SetupStep::result)
    button(QStringLiteral("setup-done"), QStringLiteral("Done"), "filled",
           [](voice::SetupCheckModel& c) { c.done(); });
  rows->addLayout(buttons);
  column_->addWidget(body_);
  // A new child of a visible parent starts hidden, and a layout counts a hidden widget as empty,
  // so the body is shown before the card is measured.
  body_->show();
  adjustSize();
  // In a layer this replaces the size set just above with the layer's own geometry. During the
  // card's constructor the layer has no card yet, so the call places nothing.
  if (auto* layer = qobject_cast<SetupCheckLayer*>(parentWidget())) layer->follow(check_);
}

// --- layer ---------------------------------------------------------------------------------------

SetupCheckLayer::SetupCheckLayer(QWidget* content, bool touch, QWidget* parent)
    : QWidget(parent), content_(content), touch_(touch) {
  setObjectName(QStringLiteral("setup-check-layer"));
  // setParent() hides the widget it moves, hence the show() after it.
  content_->setParent(this);
  content_->show();
}

void SetupCheckLayer::follow(voice::SetupCheckModel* check) {
  if (check != check_.data()) {
    // Stored before the card is made, because the card's constructor calls back into follow():
    // with the check already equal, that inner call skips this block instead of building a second
    // card.
    check_ = check;
    if (card_) {
      // Skip or Done had the keys: they go where the screen below wants them, not to whatever
      // comes next in the window.
      QWidget* focus = QApplication::focusWidget();
      // Read before hide(), which takes the focus away from the card's buttons.
      const bool hadFocus = focus && card_->isAncestorOf(focus);
      card_->hide();
      card_->setParent(nullptr);
      card_->deleteLater();
      // Cleared before the callback runs, so a place() called from there finds no card.
      card_ = nullptr;
      if (hadFocus && refocus_) refocus_();
    }
    if (check) {
      card_ = new SetupCheckCard(*check, touch_, this);
      card_->show();
    }
  }
  place();
}

void SetupCheckLayer::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The content gets its new size before the card is placed, so an area measured inside it is
  // asked for after the resize.
  content_->setGeometry(rect());
  place();
}

void SetupCheckLayer::place() {
  if (!card_) return;
  const int margin = theme::Theme::current().px(16);
  const int w = std::min(card_->maximumWidth(), width() - 2 * margin);
  // Wrapped labels make the height depend on the width; a layout without such a dependency returns
  // -1, and the size hint serves instead.
  const int h = std::min(card_->heightForWidth(w) > 0 ? card_->heightForWidth(w) : card_->sizeHint().height(),
                         height() - 2 * margin);
  int bottom = height() - margin;
  // Above what must stay in reach (the composer), where the corner would cover it.
  if (keepClear_) {
    const QRect clear = keepClear_();
    if (clear.isValid()) {
      const QRect area(mapFromGlobal(clear.topLeft()), clear.size());
      if (area.intersects(QRect(width() - margin - w, bottom - h, w, h)))
        bottom = std::max(margin + h, area.top() - margin);
    }
  }
  card_->setGeometry(width() - margin - w, bottom - h, w, h);
  card_->raise();
}

}  // namespace orvel::ui::pages
