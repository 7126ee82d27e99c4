/*
 * Shows the invite book's state and passes the user's wishes to it. Creating a link or loading the
 * list returns nothing here: the book emits changed, and refresh then rebuilds the rows and sets
 * the button and messages from it. The section's own state is the last copied code, which is kept
 * apart from the rows so that the "Copied" mark survives a rebuild.
 */
#include "app/ui/pages/invite_section.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/controller/invite_book.hpp"
#include "app/ui/pages/settings_kit.hpp"
#include "app/ui/theme/theme.hpp"
#include "proto/invite_link.hpp"

namespace orvel::ui::pages {

namespace {

// The number is written out in the sentence, while the limit that is tested is
// InviteBook::kMaxOpen, so the two change together.
constexpr const char* kFull = "You have 5 unused links. Send one before making another.";

}  // namespace

InviteSection::InviteSection(controller::InviteBook& book, QUrl server, QWidget* parent)
    : QWidget(parent), book_(book), server_(std::move(server)) {
  setObjectName(QStringLiteral("invite-section"));
  const theme::Theme& theme = theme::Theme::current();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(theme.px(8));
  auto* intro = new QLabel(QStringLiteral("A link opens ") + server_.authority() +
                               QStringLiteral(" with an invite code filled in. Each link lets one "
                                              "friend make an account."),
                           this);
  intro->setObjectName(QStringLiteral("invite-intro"));
  intro->setWordWrap(true);
  column->addWidget(intro);
  rows_ = new QVBoxLayout();
  rows_->setSpacing(theme.px(4));
  column->addLayout(rows_);
  auto* buttonRow = new QHBoxLayout();
  mint_ = new QPushButton(QStringLiteral("New invite link"), this);
  mint_->setObjectName(QStringLiteral("invite-new"));
  mint_->setProperty("kind", "outlined");
  buttonRow->addWidget(mint_);
  buttonRow->addStretch(1);
  column->addLayout(buttonRow);
  full_ = hintLabel(QString::fromUtf8(kFull), this);
  full_->setObjectName(QStringLiteral("invite-full"));
  column->addWidget(full_);
  error_ = new QLabel(this);
  error_->setObjectName(QStringLiteral("invite-error"));
  error_->setProperty("role", "error");
  error_->setWordWrap(true);
  column->addWidget(error_);

  connect(mint_, &QPushButton::clicked, this, [this] { book_.mint(); });
  // Connected before load() so that its first change is heard. The refresh in between shows what
  // the book already holds.
  connect(&book_, &controller::InviteBook::changed, this, &InviteSection::refresh);
  refresh();
  book_.load();
}

// A code or server that the link builder rejects gives an empty string instead of an exception,
// which copy() takes as nothing to copy.
QString InviteSection::linkOf(const std::string& code) const {
  try {
    return QString::fromStdString(proto::inviteLink(server_.toString().toStdString(), code));
  } catch (const std::invalid_argument&) {
    return QString();
  }
}

void InviteSection::refresh() {
  // The rows are few (at most a handful): made again from the book each time.
  while (QLayoutItem* item = rows_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // A Copy click reaches this loop from a button inside one of these rows, so the row must not
      // be destroyed until the click handler has returned. Detaching it at once also keeps the old
      // invite-copy-0 from being found beside the new one.
      w->hide();
      w->setParent(nullptr);
      w->deleteLater();
    }
    // takeAt hands over the layout item, which is separate from its widget and has to be freed
    // here.
    delete item;
  }
  const auto& invites = book_.invites();
  const theme::Theme& theme = theme::Theme::current();
  for (std::size_t i = 0; i < invites.size(); ++i) {
    // A copy, because the click handler below keeps the code after the book's list may have
    // changed.
    const std::string code = invites[i].code;
    auto* row = new QWidget(this);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    // A read-only field: selectable with the system's text menu, and however long the link,
    // it takes the row's room that is left instead of widening the card past the pane.
    auto* link = new QLineEdit(linkOf(code), row);
    link->setObjectName(QStringLiteral("invite-link-%1").arg(i));
    link->setReadOnly(true);
    link->setFrame(false);
    link->setFont(theme.monoFont(13));
    link->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; "
                                       "padding: 0; }"));
    link->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    link->setCursorPosition(0);
    line->addWidget(link, 1);
    // At most one distinct code is marked. Before the first copy copied_ is empty and equals no
    // code.
    if (copied_ == code) {
      auto* mark = new QLabel(QStringLiteral("Copied"), row);
      mark->setObjectName(QStringLiteral("invite-copied"));
      mark->setStyleSheet(QStringLiteral("color: %1;").arg(theme::hex(theme::colors::accent)));
      line->addWidget(mark);
    }
    auto* copyButton = new QPushButton(QStringLiteral("Copy"), row);
    copyButton->setObjectName(QStringLiteral("invite-copy-%1").arg(i));
    copyButton->setProperty("kind", "outlined");
    connect(copyButton, &QPushButton::clicked, this, [this, code] { copy(code); });
    line->addWidget(copyButton);
    rows_->addWidget(row);
    // A child created under a parent already on screen starts hidden. During construction the
    // section is not visible yet, and the rows appear together with it.
    if (isVisible()) row->show();
  }
  // With a limit of 5, four links and an idle book leave the button on; a fifth link or a running
  // request turns it off.
  mint_->setEnabled(!book_.busy() && invites.size() < controller::InviteBook::kMaxOpen);
  const auto& error = book_.error();
  // An error takes the place of the hint, so the two are not shown together.
  full_->setVisible(invites.size() >= controller::InviteBook::kMaxOpen && !error);
  error_->setVisible(error.has_value());
  error_->setText(error.value_or(QString()));
}

// Without a valid link the clipboard and the earlier mark stay as they were. Otherwise the code is
// remembered before refresh(), which reads it to place the mark.
void InviteSection::copy(const std::string& code) {
  const QString link = linkOf(code);
  if (link.isEmpty()) return;
  QGuiApplication::clipboard()->setText(link);
  copied_ = code;
  refresh();
}

}  // namespace orvel::ui::pages
