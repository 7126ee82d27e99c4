/*
 * Builds one row of widgets from a finding, all in the constructor, and keeps the model and the
 * callbacks as members. Nothing is rebuilt later, so a changed finding needs a new widget. Clicks
 * go straight to the matching callback, and the widget does not change itself in response.
 */
#include "app/ui/pages/health_line.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/pages/settings_kit.hpp"
#include "app/ui/theme/lucide_glyphs.hpp"
#include "app/ui/theme/theme.hpp"

namespace orvel::ui::pages {

// Both arguments are moved into members first, so the body must read model_ and actions_, not the
// emptied parameters.
HealthLine::HealthLine(voice::HealthLineModel model, Actions actions, bool touch, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), actions_(std::move(actions)) {
  setObjectName(QStringLiteral("health-line"));
  const theme::Theme& theme = theme::Theme::current();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(theme.px(4));

  auto* top = new QHBoxLayout();
  top->setSpacing(theme.px(6));
  auto* text = new QLabel(QString::fromStdString(model_.text), this);
  text->setObjectName(QStringLiteral("health-text"));
  text->setWordWrap(true);
  text->setStyleSheet(
      QStringLiteral("color: %1;")
          .arg(theme::hex(model_.fixed ? theme::colors::accent : theme::colors::amber)));
  top->addWidget(text, 1);
  auto* dismiss = new QPushButton(QString(QChar(glyph::close)), this);
  dismiss->setObjectName(QStringLiteral("health-dismiss"));
  dismiss->setToolTip(QStringLiteral("Dismiss"));
  dismiss->setAccessibleName(QStringLiteral("Dismiss"));
  dismiss->setProperty("role", "icon");
  dismiss->setFont(theme.iconFont(14));
  dismiss->setFixedSize(theme.px(touch ? 48 : 22), theme.px(touch ? 48 : 22));
  connect(dismiss, &QPushButton::clicked, this, [this] {
    if (actions_.dismiss) actions_.dismiss();
  });
  top->addWidget(dismiss, 0, Qt::AlignTop);
  column->addLayout(top);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(theme.px(6));
  // Takes a pointer to a member of Actions, so one lambda serves the fix, alt and undo buttons.
  // The click handler copies that pointer because it outlives the constructor's locals.
  const auto button = [&](const QString& id, const QString& label, std::function<void()> Actions::*act) {
    auto* b = new QPushButton(label, this);
    b->setObjectName(id);
    b->setProperty("kind", "outlined");
    if (touch) b->setMinimumHeight(theme.px(48));
    connect(b, &QPushButton::clicked, this, [this, act] {
      // Calling an empty std::function throws, so a button without a callback does nothing.
      if (actions_.*act) (actions_.*act)();
    });
    buttons->addWidget(b);
  };
  if (model_.fix && !model_.fixed)
    button(QStringLiteral("health-fix"), QString::fromStdString(*model_.fix), &Actions::fix);
  if (model_.alt && !model_.fixed)
    button(QStringLiteral("health-alt"), QString::fromStdString(*model_.alt), &Actions::alt);
  // Undo does not depend on fixed, so it can remain when the fix and alt buttons are gone.
  if (model_.undo) button(QStringLiteral("health-undo"), QStringLiteral("Undo"), &Actions::undo);
  // Counted before the stretch goes in, since the stretch is an item too and would make the count
  // nonzero.
  if (buttons->count() > 0) {
    buttons->addStretch(1);
    column->addLayout(buttons);
  } else {
    // A layout that was not added to the column has no owner, so it is freed by hand.
    delete buttons;
  }
}

}  // namespace orvel::ui::pages
