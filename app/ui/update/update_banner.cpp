/*
 * Shows an available update as a strip above the page content, and its notes in a dialog. Apart
 * from the skipped version the banner keeps no update state: clicks go to the UpdateController,
 * and its changed() signal leads to refresh(), which rereads the manifest, error and progress.
 * Theme changes go through restyle() and width changes through placeActions(), which sets the
 * buttons beside or under the texts. A version put off with Later leaves through the
 * SkipOperation, and a stored one comes back in through restoreSkipped().
 */
#include "app/ui/update/update_banner.hpp"

#include <QBoxLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <cmath>

#include "app/ui/theme/elided_label.hpp"
#include "app/ui/theme/theme.hpp"

namespace orvel::ui::update {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// One line for the preview: "One" and "Two" become "One · Two", and an empty list an empty string.
QString joinNotes(const std::vector<std::string>& notes) {
  QStringList parts;
  for (const auto& note : notes) parts << q(note);
  return parts.join(QStringLiteral(" · "));
}

}  // namespace

UpdateBanner::UpdateBanner(UpdateController* controller, std::optional<std::string> skipped,
                           SkipOperation skip, QWidget* parent)
    : QWidget(parent), controller_(controller), skipped_(std::move(skipped)), skip_(std::move(skip)) {
  auto* outer = new QVBoxLayout(this);
  // Without margins the banner's height falls to 0 when the strip is hidden.
  outer->setContentsMargins(0, 0, 0, 0);
  strip_ = new QWidget(this);
  strip_->setObjectName(QStringLiteral("update-banner"));
  // Has the style sheet's background and border painted on this bare QWidget.
  strip_->setAttribute(Qt::WA_StyledBackground);
  outer->addWidget(strip_);

  row_ = new QBoxLayout(QBoxLayout::LeftToRight, strip_);
  // Stands until restyle() sets scaled margins at the end of the constructor.
  row_->setContentsMargins(12, 8, 12, 8);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  // Cut rather than sized to its text: the wide row's minimum would hold the window wider than
  // the narrow layout, which it turns into below 560 pixels, needs.
  title_ = new theme::ElidedLabel(strip_);
  title_->setObjectName(QStringLiteral("update-title"));
  notes_ = new theme::ElidedLabel(strip_);
  notes_->setObjectName(QStringLiteral("update-notes-preview"));
  // The application's style sheet selects on this property, which is set before the label is first
  // shown and styled.
  notes_->setProperty("role", "secondary");
  error_ = new QLabel(strip_);
  error_->setObjectName(QStringLiteral("update-error"));
  error_->setProperty("role", "error");
  error_->setWordWrap(true);
  texts->addWidget(title_);
  texts->addWidget(notes_);
  texts->addWidget(error_);
  // The texts take the spare width, and the buttons keep their own.
  row_->addLayout(texts, 1);

  // One widget around the buttons, so a change of the row's direction moves them together.
  actions_ = new QWidget(strip_);
  auto* buttons = new QHBoxLayout(actions_);
  buttons->setContentsMargins(0, 0, 0, 0);
  // Pushes the buttons to the right edge, in the wide row as well as under the texts.
  buttons->addStretch(1);
  whatsNew_ = new QPushButton(QStringLiteral("What's new"), actions_);
  whatsNew_->setObjectName(QStringLiteral("update-whats-new"));
  later_ = new QPushButton(QStringLiteral("Later"), actions_);
  later_->setObjectName(QStringLiteral("update-later"));
  updateButton_ = new QPushButton(QStringLiteral("Update"), actions_);
  updateButton_->setObjectName(QStringLiteral("update-button"));
  updateButton_->setDefault(true);
  updateButton_->setProperty("kind", "filled");
  later_->setProperty("kind", "outlined");
  whatsNew_->setProperty("kind", "link");
  progress_ = new QLabel(actions_);
  progress_->setObjectName(QStringLiteral("update-progress"));
  buttons->addWidget(whatsNew_);
  buttons->addWidget(later_);
  buttons->addWidget(updateButton_);
  buttons->addWidget(progress_);
  row_->addWidget(actions_);

  connect(whatsNew_, &QPushButton::clicked, this, [this] {
    // Read at the click, so the dialog shows the offer as it stands then.
    if (controller_ && controller_->manifest())
      showUpdateNotes(this, controller_, *controller_->manifest());
  });
  connect(later_, &QPushButton::clicked, this, [this] {
    if (!controller_) return;
    // later() may return no version, and skip_ may be empty when the caller stores nothing; the
    // version is passed on when both are there.
    if (const auto version = controller_->later(); version && skip_) skip_(*version);
  });
  connect(updateButton_, &QPushButton::clicked, this, [this] {
    if (controller_) controller_->update();
  });
  if (controller_) {
    connect(controller_, &UpdateController::changed, this, &UpdateBanner::refresh);
    // Comes after the widgets are built and the signal is connected, since a change here may call
    // refresh() at once.
    controller_->restoreSkipped(skipped_);
  }
  connect(&theme::Theme::current(), &theme::Theme::changed, this, &UpdateBanner::restyle);
  restyle();
  // Picks up an offer or a running install that the controller had before the banner was
  // connected.
  refresh();
}

// The sheet and the margins hold finished pixel numbers, so they are built anew on every theme
// change. The tint is written with its alpha to let the page show through, and the line stays at
// least 1 pixel thick at small scales.
void UpdateBanner::restyle() {
  const theme::Theme& theme = theme::Theme::current();
  // The app's green accent: a light tint and a thin line along the bottom.
  strip_->setStyleSheet(
      QStringLiteral("#update-banner { background: %1; border-bottom: %2px solid %3; }"
                     "#update-title { color: %3; }")
          .arg(theme::color(theme::colors::accent, 0.10).name(QColor::HexArgb))
          .arg(std::max(1, theme.px(1)))
          .arg(theme::hex(theme::colors::accent)));
  title_->setFont(theme.font(14, QFont::DemiBold));
  notes_->setFont(theme.font(12));
  error_->setFont(theme.font(12));
  row_->setContentsMargins(theme.px(16), theme.px(8), theme.px(12), theme.px(8));
  row_->setSpacing(theme.px(12));
  // The threshold scales too, so the layout can flip without a resize: at scale 1.25, 560 becomes
  // 700 and a banner 650 pixels wide turns from wide to stacked.
  placeActions();
}

// For a version that comes from the settings. skip_ is not called, so the value is not written
// back to where it came from.
void UpdateBanner::setSkipped(std::optional<std::string> skipped) {
  skipped_ = std::move(skipped);
  if (controller_) controller_->restoreSkipped(skipped_);
  refresh();
}

bool UpdateBanner::wide() const { return row_->direction() == QBoxLayout::LeftToRight; }

void UpdateBanner::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeActions();
}

// Decides by the banner's own width, with the threshold itself still counting as wide.
void UpdateBanner::placeActions() {
  const auto direction = width() >= theme::Theme::current().px(kWideFrom) ? QBoxLayout::LeftToRight
                                                                          : QBoxLayout::TopToBottom;
  if (row_->direction() != direction) row_->setDirection(direction);
}

void UpdateBanner::refresh() {
  // A manifest alone is not enough: after Later the controller may still know the version but no
  // longer offer it.
  const bool shown = controller_ && controller_->manifest() && controller_->offered();
  strip_->setVisible(shown);
  // The manifest is dereferenced below and may be absent when nothing is shown.
  if (!shown) return;
  const AppManifest& manifest = *controller_->manifest();
  title_->setText(QStringLiteral("Orvel ") + q(manifest.version) + QStringLiteral(" is available"));
  notes_->setVisible(!manifest.notes.empty());
  notes_->setText(joinNotes(manifest.notes));
  // The preview may be cut to the width; the tooltip carries the whole line.
  notes_->setToolTip(notes_->text());
  error_->setVisible(controller_->error().has_value());
  error_->setText(q(controller_->error().value_or("")));
  const auto progress = controller_->progress();
  // Having a progress value at all marks a running install, so 0 % counts as well.
  const bool installing = progress.has_value();
  whatsNew_->setVisible(!installing && !manifest.notes.empty());
  later_->setVisible(!installing);
  updateButton_->setVisible(!installing);
  // Just the label changes; a retry goes through the same update() call as the first try.
  updateButton_->setText(controller_->error() ? QStringLiteral("Retry") : QStringLiteral("Update"));
  progress_->setVisible(installing);
  if (installing)
    progress_->setText(QStringLiteral("Downloading… %1 %").arg(std::lround(*progress * 100)));
  placeActions();
}

// Stacks the banner over the page. The content may be null; otherwise the layout makes it a child
// of the area and gives it the height the banner leaves, which is all of it while the strip is
// hidden.
UpdateBannerArea::UpdateBannerArea(UpdateController* controller, QWidget* content,
                                   std::optional<std::string> skipped, SkipOperation skip,
                                   QWidget* parent)
    : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  banner_ = new UpdateBanner(controller, std::move(skipped), std::move(skip), this);
  column->addWidget(banner_);
  if (content) column->addWidget(content, 1);
}

// Copies the texts into labels, so the manifest need not outlive the constructor and a newer offer
// leaves an open dialog as it is.
UpdateNotesDialog::UpdateNotesDialog(UpdateController* controller, const AppManifest& manifest,
                                     QWidget* parent)
    : QDialog(parent) {
  setObjectName(QStringLiteral("update-notes"));
  setProperty("surface", "raised");
  setAttribute(Qt::WA_StyledBackground);
  setWindowTitle(QStringLiteral("What's new in Orvel ") + q(manifest.version));
  auto* column = new QVBoxLayout(this);
  heading_ = new QLabel(windowTitle(), this);
  heading_->setObjectName(QStringLiteral("update-notes-title"));
  column->addWidget(heading_);

  auto* scroll = new QScrollArea(this);
  scroll_ = scroll;
  // Keeps the body as wide as the viewport, so long notes wrap instead of running off sideways.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(scroll);
  auto* lines = new QVBoxLayout(body);
  if (!manifest.date.empty()) {
    auto* date = new QLabel(q(manifest.date), body);
    date->setObjectName(QStringLiteral("update-notes-date"));
    date->setProperty("role", "secondary");
    lines->addWidget(date);
  }
  for (std::size_t i = 0; i < manifest.notes.size(); ++i) {
    auto* note = new QLabel(QStringLiteral("•  ") + q(manifest.notes[i]), body);
    // Numbered from 0, so each note can be found by name.
    note->setObjectName(QStringLiteral("update-note-%1").arg(i));
    note->setWordWrap(true);
    lines->addWidget(note);
  }
  // Keeps a short list at the top instead of spreading it over the height.
  lines->addStretch(1);
  scroll->setWidget(body);
  column->addWidget(scroll, 1);

  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  auto* close = new QPushButton(QStringLiteral("Close"), this);
  close->setObjectName(QStringLiteral("update-notes-close"));
  auto* update = new QPushButton(QStringLiteral("Update"), this);
  update->setObjectName(QStringLiteral("update-notes-update"));
  update->setDefault(true);
  update->setProperty("kind", "filled");
  actions->addWidget(close);
  actions->addWidget(update);
  column->addLayout(actions);
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  // The controller may be destroyed while the dialog is open; this pointer then turns null and the
  // click just closes the dialog.
  QPointer<UpdateController> target(controller);
  connect(update, &QPushButton::clicked, this, [this, target] {
    // Closing before the update starts is fine: the deletion requested by WA_DeleteOnClose waits
    // for the event loop, so this slot still finishes.
    accept();
    if (target) target->update();
  });
  connect(&theme::Theme::current(), &theme::Theme::changed, this, &UpdateNotesDialog::restyle);
  restyle();
}

void UpdateNotesDialog::restyle() {
  const theme::Theme& theme = theme::Theme::current();
  heading_->setFont(theme.font(18, QFont::DemiBold));
  // A minimum, not a fixed width: 600 pixels at scale 1.25, and the user may widen the dialog.
  scroll_->setMinimumWidth(theme.px(480));
}

// Returns at once, since open() shows the dialog modal to its window without a nested event loop.
// The dialog deletes itself once closed, so callers must not keep the pointer beyond that.
UpdateNotesDialog* showUpdateNotes(QWidget* parent, UpdateController* controller,
                                   const AppManifest& manifest) {
  auto* dialog = new UpdateNotesDialog(controller, manifest, parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->open();
  return dialog;
}

}  // namespace orvel::ui::update
