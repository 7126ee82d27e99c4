/*
 * Builds the reusable pieces of the settings pages and the style sheet that dresses them. The
 * widgets carry dynamic properties such as role, kind and selected, and the sheet from
 * pagesStyle() picks its rules by those, so a property value and its selector must change
 * together. The rows hold no settings themselves: a user action goes out through a callback, and
 * the owner pushes the saved value back in through show(), showSaved() or showChoice(), none of
 * which calls that callback. SliderRow and MenuBox also follow Theme::changed for their sizes,
 * while the other pieces read the scale once, when they are built.
 */
#include "app/ui/pages/settings_kit.hpp"

#include <QActionGroup>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QWheelEvent>
#include <cmath>

#include "app/ui/theme/lucide_glyphs.hpp"
#include "app/ui/theme/theme.hpp"

namespace orvel::ui::pages {

// Sizes are turned into pixel numbers at the moment of the call, so after a change of scale the
// sheet has to be built and set again. Lengths go through px() and font sizes through textPx(),
// which keeps text scaling separate from layout scaling.
QString pagesStyle() {
  const theme::Theme& theme = theme::Theme::current();
  const auto p = [&theme](double logical) { return QString::number(theme.px(logical)) + "px"; };
  const auto tp = [&theme](double logical) {
    return QString::number(theme.textPx(logical)) + "px";
  };
  const QString accent = theme::hex(theme::colors::accent);
  const QString secondary = theme::hex(theme::colors::secondary);
  const QString raised = theme::hex(theme::colors::raised);
  const QString highlight = theme::hex(theme::colors::highlight);
  QString s;
  s += "QFrame[role=\"card\"] { background: " + raised + "; border-radius: " + p(12) + "; }\n";
  s += "QLabel[role=\"caption\"] { color: #FFFFFF; font-weight: 600; }\n";
  s += "QLabel[role=\"caption2\"] { color: " + secondary + "; }\n";
  s += "QLabel[role=\"hint\"] { color: " + secondary + "; font-size: " + tp(12) + "; }\n";
  s += "QLabel[role=\"warning\"] { color: " + theme::hex(theme::colors::amber) + "; }\n";
  s += "QLabel[role=\"title\"] { color: #FFFFFF; font-size: " + tp(18) + "; font-weight: 600; }\n";
  s += "QLabel[role=\"sectionTitle\"] { color: #FFFFFF; font-size: " + tp(20) +
       "; font-weight: 600; }\n";
  s += "QPushButton[role=\"nav\"] { text-align: left; border-radius: " + p(8) + "; padding: 0 " +
       p(10) + "; }\n";
  s += "QPushButton[role=\"nav\"][selected=\"true\"] { background: " + highlight + "; }\n";
  s += "QPushButton[role=\"listRow\"] { text-align: left; border-radius: 0; padding: 0 " + p(14) +
       "; }\n";
  s += "QPushButton[kind=\"menu\"] { border: 1px solid #343A44; background: " +
       theme::hex(theme::colors::page) + "; }\n";
  // MenuBox paints its own chevron, so the style's arrow is removed and given no width.
  s += "QPushButton[kind=\"menu\"]::menu-indicator { image: none; width: 0; }\n";
  // HexArgb keeps the alpha of the half-transparent border; a plain name() would drop it and give
  // a solid line.
  s += "QPushButton[kind=\"danger\"] { color: " + theme::hex(theme::colors::red) +
       "; border: 1px solid " + theme::color(theme::colors::red, 0.5).name(QColor::HexArgb) +
       "; }\n";
  s += "QPushButton[kind=\"danger\"]:focus { border: " + p(2) + " solid " + accent + "; }\n";
  s += "QPushButton[kind=\"dangerFilled\"] { background: " + theme::hex(theme::colors::red) +
       "; color: " + theme::hex(theme::colors::onPill) + "; font-weight: 600; }\n";
  s += "QPushButton[kind=\"accent\"] { color: " + accent + "; border: 1px solid " +
       theme::color(theme::colors::accent, 0.6).name(QColor::HexArgb) + "; }\n";
  // The radius is half the 32 pixel side set in iconButton(), which makes the button a circle; the
  // two numbers belong together.
  s += "QPushButton[role=\"icon\"] { padding: 0; border-radius: " + p(16) + "; }\n";
  s += "QMenu { background: " + raised + "; border: 1px solid #343A44; padding: " + p(4) + "; }\n";
  s += "QMenu::item { padding: " + p(6) + " " + p(24) + " " + p(6) + " " + p(12) +
       "; border-radius: " + p(6) + "; }\n";
  s += "QMenu::item:selected { background: " + highlight + "; }\n";
  s += "QMenu::item:disabled { color: #5A6170; }\n";
  s += "QSlider::groove:horizontal { height: " + p(4) +
       "; background: #343A44; border-radius: " + p(2) + "; }\n";
  s +=
      "QSlider::sub-page:horizontal { background: " + accent + "; border-radius: " + p(2) + "; }\n";
  // The handle is 14 high on a groove of 4, so a margin of -(14 - 4) / 2 = -5 above and below
  // centres it, and a radius of 7 makes it round. Changing one of these sizes means working out
  // the others again.
  s += "QSlider::handle:horizontal { background: #FFFFFF; width: " + p(14) + "; height: " + p(14) +
       "; margin: -" + p(5) + " 0; border-radius: " + p(7) + "; }\n";
  s += "QSlider::handle:horizontal:focus { border: " + p(2) + " solid " + accent + "; }\n";
  s += "QPlainTextEdit { background: " + raised +
       "; border: 1px solid #343A44; border-radius: " + p(8) + "; padding: " + p(4) + " " + p(6) +
       "; selection-background-color: " + accent +
       "; selection-color: " + theme::hex(theme::colors::page) + "; }\n";
  s += "QPlainTextEdit:focus { border: " + p(2) + " solid " + accent + "; }\n";
  s += "QCheckBox::indicator { width: " + p(16) + "; height: " + p(16) +
       "; border: 1px solid #4A5160; border-radius: " + p(4) +
       "; background: " + theme::hex(theme::colors::page) + "; }\n";
  s += "QCheckBox::indicator:checked { background: " + accent + "; border-color: " + accent +
       "; }\n";
  s += "QCheckBox::indicator:disabled { border-color: #343A44; }\n";
  return s;
}

// Qt matches property selectors when a widget is polished, so setting a property on a widget
// already on screen changes nothing by itself. Dropping the old style and applying it again makes
// the selectors match afresh.
void repolish(QWidget* widget) {
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
  widget->update();
}

// --- card ----------------------------------------------------------------------------------------

Card::Card(QWidget* parent) : QFrame(parent) {
  // Set before the card is first polished, so no repolish() is needed.
  setProperty("role", "card");
  setAttribute(Qt::WA_StyledBackground);
  rows_ = new QVBoxLayout(this);
  const theme::Theme& theme = theme::Theme::current();
  rows_->setContentsMargins(theme.px(16), theme.px(14), theme.px(16), theme.px(14));
  rows_->setSpacing(theme.px(8));
}

// The first call sees labelled_ false and makes the main caption; each later one gets the grey
// role and an extra gap above it, which sets off a new group of rows within the card.
QLabel* Card::addLabel(const QString& text) {
  auto* label = new QLabel(text, this);
  label->setProperty("role", labelled_ ? "caption2" : "caption");
  label->setWordWrap(true);
  if (labelled_) rows_->addSpacing(theme::Theme::current().px(6));
  labelled_ = true;
  rows_->addWidget(label);
  return label;
}

QLabel* Card::addHint(const QString& text) {
  auto* hint = hintLabel(text, this);
  rows_->addWidget(hint);
  return hint;
}

QLabel* hintLabel(const QString& text, QWidget* parent) {
  auto* hint = new QLabel(text, parent);
  hint->setProperty("role", "hint");
  hint->setWordWrap(true);
  return hint;
}

QLabel* warningLabel(const QString& text, QWidget* parent) {
  auto* warning = new QLabel(text, parent);
  warning->setProperty("role", "warning");
  warning->setWordWrap(true);
  return warning;
}

// --- switch ---------------------------------------------------------------------------------------

SwitchRow::SwitchRow(const QString& id, const QString& text, std::function<void(bool)> changed,
                     const QString& hint, QWidget* parent)
    : QWidget(parent), changed_(std::move(changed)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(theme::Theme::current().px(12));
  button_ = new SwitchButton(this);
  button_->setObjectName(id);
  button_->setAccessibleName(text);
  // Top alignment keeps the switch beside the title when the title wraps or a hint makes the text
  // column taller.
  row->addWidget(button_, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(theme::Theme::current().px(2));
  auto* title = new QLabel(text, this);
  title->setWordWrap(true);
  texts->addWidget(title);
  hint_ = hintLabel(hint, this);
  // The label is created even without a text, so setHint() can fill it later; while hidden it
  // takes no room in the layout.
  hint_->setVisible(!hint.isEmpty());
  texts->addWidget(hint_);
  row->addLayout(texts, 1);
  // clicked comes from a user's press, not from setChecked(), so showing a saved position cannot
  // be mistaken for a new choice.
  connect(button_, &QAbstractButton::clicked, this, [this](bool on) {
    if (changed_) changed_(on);
  });
}

void SwitchRow::show(bool on) {
  // setChecked() would still emit toggled; the blocker keeps that from whoever listens to the
  // button directly.
  const QSignalBlocker block(button_);
  button_->setChecked(on);
}

void SwitchRow::setHint(const QString& hint) {
  hint_->setText(hint);
  hint_->setVisible(!hint.isEmpty());
}

// --- slider --------------------------------------------------------------------------------------

QString percentText(double value) {
  // Rounding matters because the product can fall just under a whole number: 0.29 * 100 is
  // 28.999..., which a plain cast would show as 28.
  return QString::number(std::lround(value * 100)) + QStringLiteral(" %");
}

namespace {

// A wheel turned while the pointer crosses a slider scrolls the page: only a slider the user
// picked (clicked or tabbed to) takes it, so scrolling never changes a saved value by the way.
class PickedWheelSlider : public QSlider {
 public:
  using QSlider::QSlider;

 protected:
  void wheelEvent(QWheelEvent* event) override {
    if (!hasFocus()) {
      // An ignored event travels on to the parent, which is how a surrounding scroll area gets to
      // move.
      event->ignore();
      return;
    }
    QSlider::wheelEvent(event);
  }
};

}  // namespace

SliderRow::SliderRow(Spec spec, QWidget* parent) : QWidget(parent), spec_(std::move(spec)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  slider_ = new PickedWheelSlider(Qt::Horizontal, this);
  // StrongFocus takes focus by Tab and click but not by wheel. With WheelFocus the first turn
  // would give the slider focus and defeat the check in PickedWheelSlider.
  slider_->setFocusPolicy(Qt::StrongFocus);
  slider_->setObjectName(spec_.id);
  slider_->setRange(0, spec_.steps);
  // A click on the groove moves by the page step, which is 10 by default; at 1 it moves a single
  // tick, like an arrow key.
  slider_->setPageStep(1);
  slider_->setSingleStep(1);
  value_ = new QLabel(this);
  value_->setObjectName(spec_.valueId);
  value_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  row->addWidget(slider_, 1);
  row->addWidget(value_);
  if (spec_.maxWidth > 0) row->addStretch(0);

  // The drag begins at the press, before any movement, so a showSaved() arriving in between cannot
  // pull the handle away from the pointer.
  connect(slider_, &QSlider::sliderPressed, this, [this] { drag_ = valueAt(slider_->value()); });
  // Runs for drags, clicks and keys alike, and isSliderDown() tells them apart. During a drag only
  // the text and drag_ change, and dragged may replace the value that is shown.
  connect(slider_, &QSlider::valueChanged, this, [this](int tick) {
    const double value = valueAt(tick);
    if (slider_->isSliderDown()) {
      drag_ = spec_.dragged ? spec_.dragged(value) : value;
      showValue(*drag_);
      return;
    }
    // A click on the groove or a key: one step, saved at once.
    showValue(value);
    if (spec_.done) spec_.done(value);
  });
  // done receives the value of the tick, not the one dragged made of it, and is called even if the
  // handle never moved. drag_ is cleared first, so that a showSaved() made from inside done takes
  // effect instead of being skipped.
  connect(slider_, &QSlider::sliderReleased, this, [this] {
    const double value = valueAt(slider_->value());
    drag_.reset();
    if (spec_.done) spec_.done(value);
  });
  connect(&theme::Theme::current(), &theme::Theme::changed, this, &SliderRow::restyle);
  restyle();
}

void SliderRow::restyle() {
  const theme::Theme& theme = theme::Theme::current();
  // A minimum width keeps the slider from changing length as the text goes from, say, "5 %" to
  // "100 %".
  value_->setMinimumWidth(theme.px(64));
  if (spec_.maxWidth > 0) setMaximumWidth(theme.px(spec_.maxWidth));
}

// With min 0, max 2 and 40 steps, tick 7 gives 0 + 2 * 7 / 40 = 0.35. The range is a double, so
// nothing is lost to integer division. steps must be at least 1.
double SliderRow::valueAt(int tick) const {
  return spec_.min + (spec_.max - spec_.min) * tick / spec_.steps;
}

// The inverse of valueAt(), to the nearest tick. From 0 to 1 in 20 steps, 0.37 gives 7.4 and so
// tick 7, while 1.4 gives 28 and is clamped to 20. NaN and infinity go to tick 0, since they
// cannot be rounded to an integer. min and max must differ, as their difference is the divisor.
int SliderRow::tickOf(double value) const {
  if (!std::isfinite(value)) return 0;
  const double t = (value - spec_.min) / (spec_.max - spec_.min) * spec_.steps;
  return std::clamp(static_cast<int>(std::lround(t)), 0, spec_.steps);
}

void SliderRow::showSaved(double value) {
  saved_ = value;
  if (drag_) return;
  {
    // Without the blocker, setValue() would run the valueChanged handler, which would take the
    // change for a click and hand the value to done again.
    const QSignalBlocker block(slider_);
    slider_->setValue(tickOf(value));
  }
  // The text shows the exact value although the handle rests on the nearest tick: a saved 0.37
  // reads as 0.37 with the handle at 0.35.
  showValue(value);
}

void SliderRow::showValue(double value) {
  value_->setText(spec_.text ? spec_.text(value) : QString::number(value));
}

// --- menu ----------------------------------------------------------------------------------------

MenuBox::MenuBox(const QString& id, std::vector<Entry> entries, std::function<void(QString)> chosen,
                 bool expanded, QWidget* parent)
    : QPushButton(parent),
      id_(id),
      entries_(std::move(entries)),
      chosen_(std::move(chosen)),
      expanded_(expanded) {
  setObjectName(id);
  setProperty("kind", "menu");
  menu_ = new QMenu(this);
  menu_->setObjectName(id + QStringLiteral("-menu"));
  auto* group = new QActionGroup(menu_);
  group->setExclusive(true);
  for (const auto& e : entries_) {
    QAction* action = menu_->addAction(e.text);
    action->setObjectName(id + QStringLiteral("-option-") + e.word);
    action->setCheckable(true);
    action->setEnabled(e.enabled);
    action->setData(e.word);
    group->addAction(action);
    // Choosing the current entry again does nothing. Otherwise the button shows the new word
    // before chosen_ runs, so choice() is already up to date inside the callback; an owner that
    // refuses the choice has to call showChoice() with the old word.
    connect(action, &QAction::triggered, this, [this, word = e.word] {
      if (word == choice_) return;
      showChoice(word);
      if (chosen_) chosen_(word);
    });
  }
  setMenu(menu_);
  connect(&theme::Theme::current(), &theme::Theme::changed, this, &MenuBox::restyle);
  restyle();
}

void MenuBox::restyle() {
  const theme::Theme& theme = theme::Theme::current();
  if (expanded_) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMinimumWidth(0);
    // Lifts any upper limit, so the layout alone decides the width of an expanded box.
    setMaximumWidth(QWIDGETSIZE_MAX);
  } else {
    setFixedWidth(theme.px(220));
  }
  setMinimumHeight(theme.px(36));
}

// setChecked() emits toggled, not triggered, so chosen_ is not called from here. A word without an
// entry is still stored in choice_, but no entry is checked and the button keeps its previous
// text. Until the first call the button has no text.
void MenuBox::showChoice(const QString& word) {
  choice_ = word;
  for (QAction* action : menu_->actions()) {
    const bool chosen = action->data().toString() == word;
    action->setChecked(chosen);
    if (chosen) setText(action->text());
  }
}

void MenuBox::paintEvent(QPaintEvent*) {
  // The frame from the style; the text and the chevron drawn here, so the text keeps its inset
  // (the style drops the padding of a left-aligned text on a button with a menu).
  QStylePainter painter(this);
  QStyleOptionButton option;
  initStyleOption(&option);
  option.text.clear();
  // Without this flag the style treats it as a plain button and leaves out its own menu arrow.
  option.features &= ~QStyleOptionButton::HasMenu;
  painter.drawControl(QStyle::CE_PushButtonBevel, option);
  const theme::Theme& theme = theme::Theme::current();
  // The 32 on the right is kept free for the chevron, which sits 10 from the edge at a size of 16.
  // At a width of 220 this leaves 220 - 12 - 32 = 176 for the text, and anything longer is elided.
  const QRect box = rect().adjusted(theme.px(12), 0, -theme.px(32), 0);
  painter.setPen(isEnabled() ? theme::color(theme::colors::text) : QColor(0x5A, 0x61, 0x70));
  painter.setFont(font());
  painter.drawText(box, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                   fontMetrics().elidedText(text(), Qt::ElideRight, box.width()));
  painter.setFont(theme.iconFont(16));
  painter.setPen(theme::color(theme::colors::secondary));
  painter.drawText(rect().adjusted(0, 0, -theme.px(10), 0), Qt::AlignVCenter | Qt::AlignRight,
                   QString(QChar(glyph::chevronDown)));
}

// Finds disabled entries too, and returns null for an unknown word. The action stays owned by the
// menu.
QAction* MenuBox::entry(const QString& word) const {
  for (QAction* action : menu_->actions())
    if (action->data().toString() == word) return action;
  return nullptr;
}

// --- small pieces --------------------------------------------------------------------------------

QPushButton* choiceChip(const QString& text, const QString& id, bool selected, QWidget* parent) {
  auto* chip = new QPushButton(text, parent);
  chip->setObjectName(id);
  // Not checkable: a press only asks; the chip follows the saved choice when the view rebuilds.
  chip->setProperty("selected", selected);
  // The chip has not been polished yet, so the style picks up both properties without a
  // repolish().
  chip->setProperty("kind", selected ? "accent" : "outlined");
  chip->setAccessibleName(text);
  return chip;
}

// The button may already be on screen, hence the repolish(). Ending a capture always sets the
// outlined kind, whatever the button had before, so this suits outlined buttons only.
void setCapturing(QPushButton* button, bool capturing) {
  button->setProperty("kind", capturing ? "accent" : "outlined");
  repolish(button);
}

QPushButton* iconButton(char16_t glyph, const QString& id, const QString& tooltip,
                        QWidget* parent) {
  auto* button = new QPushButton(QString(QChar(glyph)), parent);
  button->setObjectName(id);
  button->setToolTip(tooltip);
  // The button's text is just a glyph of the icon font, so the tooltip also serves as the name a
  // screen reader speaks.
  button->setAccessibleName(tooltip);
  button->setProperty("role", "icon");
  const theme::Theme& theme = theme::Theme::current();
  button->setFont(theme.iconFont(18));
  button->setFixedSize(theme.px(32), theme.px(32));
  return button;
}

}  // namespace orvel::ui::pages
