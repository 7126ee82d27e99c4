#pragma once

// The shell's drawer layout of phone builds, used while the shell is narrow or the app's view is
// phone-sized: a top bar with the drawer button and its unread badge, the title of what fills
// the middle, the chip of the current voice room, a close action by the middle pane and the
// call's mute and deafen buttons; and the drawer that holds the sidebar.

#include <QFrame>
#include <QPointer>
#include <QWidget>
#include <optional>
#include <vector>

#include "app/ui/shell/back_entries.hpp"

class QHBoxLayout;
class QLabel;
class QPushButton;

namespace orvel::controller {
class AppController;
}  // namespace orvel::controller

namespace orvel::ui::theme {
class ElidedLabel;
class IconButton;
}  // namespace orvel::ui::theme

namespace orvel::ui::shell {

class Shell;

// The unread count on the drawer button: everything unread except the channel whose chat shows.
std::int64_t drawerUnread(controller::AppController& controller, const Shell& shell);
// The badge's label: the count, or "99+" above 99.
QString drawerBadgeText(std::int64_t count);

class PhoneBar : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kHeight = 48;
  static constexpr int kChipMaxWidth = 136;

  PhoneBar(Shell& shell, controller::AppController& controller, std::function<void()> openDrawer,
           QWidget* parent = nullptr);
  void refresh();

 private:
  void refreshBadge();
  void refreshChip();
  void refreshActions();
  void restyle();
  void followSessions();

  Shell& shell_;
  controller::AppController& controller_;
  theme::IconButton* menu_;
  QFrame* badge_;
  QLabel* badgeText_;
  theme::ElidedLabel* title_;
  QPushButton* chip_;
  QFrame* chipDot_;
  theme::ElidedLabel* chipName_;
  // One close action per page; the one of the page in the middle shows.
  theme::IconButton* settingsClose_;
  theme::IconButton* feedbackClose_;
  theme::IconButton* profileClose_;
  theme::IconButton* videoBack_;
  theme::IconButton* mute_;
  theme::IconButton* deafen_;
  std::vector<QMetaObject::Connection> sessionLinks_;
  QPointer<QObject> followedVoice_;
  QPointer<QObject> followedStreams_;
};

// The bar, the drawer with the sidebar, and the scrim that closes it; the shell switches it on
// and off by its width.
class DrawerLayout : public QObject {
  Q_OBJECT

 public:
  static constexpr int kDrawerWidth = 240;
  // Below this width (logical pixels after the UI scale) the shell always takes the drawer.
  static constexpr int kNarrowBelow = 601;

  DrawerLayout(Shell& shell, controller::AppController& controller, BackEntries& back);
  ~DrawerLayout() override;

  // Whether the shell's size asks for the drawer.
  bool wanted() const;
  bool active() const { return active_; }
  // Takes the sidebar into the drawer (on) or hands it back (off).
  void setActive(bool on, QWidget* sidebar);
  void open();
  void close();
  bool isOpen() const;
  // Lays the drawer and scrim over the shell again after a resize.
  void place();

  PhoneBar* bar() const { return bar_; }
  QFrame* drawer() const { return drawer_; }

 private:
  Shell& shell_;
  BackEntries& back_;
  PhoneBar* bar_;
  QWidget* scrim_;
  QFrame* drawer_;
  bool active_ = false;
  std::optional<BackEntries::Id> entry_;
};

}  // namespace orvel::ui::shell
