#pragma once

// Invite links for friends: the open links of the invite book with a Copy button each, a button
// for a new one while fewer than five are open, and the book's refusals. Opening the section
// loads the list once.

#include <QUrl>
#include <QWidget>
#include <optional>
#include <string>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace orvel::controller {
class InviteBook;
}

namespace orvel::ui::pages {

class InviteSection : public QWidget {
  Q_OBJECT

 public:
  InviteSection(controller::InviteBook& book, QUrl server, QWidget* parent = nullptr);

  // The link of a code on this server, as shown and copied.
  QString linkOf(const std::string& code) const;
  const std::optional<std::string>& copied() const { return copied_; }

 private:
  void refresh();
  void copy(const std::string& code);

  controller::InviteBook& book_;
  QUrl server_;
  std::optional<std::string> copied_;
  QVBoxLayout* rows_;
  QPushButton* mint_;
  QLabel* full_;
  QLabel* error_;
};

}  // namespace orvel::ui::pages
