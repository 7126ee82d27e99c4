#pragma once

// The in-app viewer over the shell, on builds that watch streams inside the app: while the host
// has a current watch its viewer covers the whole shell, the layout under it is out of reach of
// the keyboard, and a back entry closes the viewer as the user's close. And the window's full
// screen for that viewer.

#include <QObject>
#include <QPointer>
#include <functional>
#include <optional>

#include "app/platform/phone_services.hpp"
#include "app/ui/shell/back_entries.hpp"

class QWidget;

namespace orvel::controller {
class AppController;
}  // namespace orvel::controller

namespace orvel::stream {
class InAppWatch;
class InAppWatchHost;
}  // namespace orvel::stream

namespace orvel::ui::stream {
class StreamViewer;
}

namespace orvel::ui::shell {

class ViewerLayer : public QObject {
  Q_OBJECT

 public:
  // `closeDrawer` runs before the viewer's back entry is registered.
  ViewerLayer(QWidget& shell, controller::AppController& controller,
              orvel::stream::InAppWatchHost& host, BackEntries& back,
              std::function<void()> closeDrawer);
  ~ViewerLayer() override;

  // The viewer while a watch is current, else none.
  stream::StreamViewer* viewer() const;
  bool current() const;
  // Lays the viewer over the whole shell again.
  void place();

 private:
  void follow();
  void followBack();
  void setUnderneathEnabled(bool on);

  QWidget& shell_;
  controller::AppController& controller_;
  QPointer<orvel::stream::InAppWatchHost> host_;
  BackEntries& back_;
  std::function<void()> closeDrawer_;
  QPointer<stream::StreamViewer> viewer_;
  std::optional<BackEntries::Id> entry_;
};

// The window's own full screen, for the viewer.
class WindowFullscreen final : public platform::Fullscreen {
 public:
  explicit WindowFullscreen(QWidget* window) : window_(window) {}
  void enter() override;
  void exit() override;

 private:
  QPointer<QWidget> window_;
};

}  // namespace orvel::ui::shell
