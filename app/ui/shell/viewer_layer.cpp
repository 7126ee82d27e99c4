#include "app/ui/shell/viewer_layer.hpp"

#include <QWidget>

#include "app/controller/app_controller.hpp"
#include "app/stream/in_app_watch.hpp"
#include "app/ui/stream/stream_viewer.hpp"

namespace orvel::ui::shell {

ViewerLayer::ViewerLayer(QWidget& shell, controller::AppController& controller,
                         orvel::stream::InAppWatchHost& host, BackEntries& back,
                         std::function<void()> closeDrawer)
    : QObject(&shell),
      shell_(shell),
      controller_(controller),
      host_(&host),
      back_(back),
      closeDrawer_(std::move(closeDrawer)) {
  connect(&host, &orvel::stream::InAppWatchHost::changed, this, &ViewerLayer::follow);
  follow();
}

ViewerLayer::~ViewerLayer() {
  if (entry_) back_.remove(*entry_);
}

stream::StreamViewer* ViewerLayer::viewer() const {
  return viewer_.data();
}

bool ViewerLayer::current() const {
  return !viewer_.isNull();
}

void ViewerLayer::place() {
  if (viewer_) viewer_->setGeometry(shell_.rect());
}

void ViewerLayer::setUnderneathEnabled(bool on) {
  for (auto* child : shell_.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (child != viewer_) child->setEnabled(on);
}

void ViewerLayer::follow() {
  auto* watch = host_ ? host_->current() : nullptr;
  // Another watch gets a fresh viewer.
  if (viewer_ && viewer_->watch() != watch) {
    delete viewer_.data();
    setUnderneathEnabled(true);
  }
  if (watch && !viewer_) {
    viewer_ = new stream::StreamViewer(*watch, controller_.capabilities().touch,
                                       controller_.voice(), controller_.phoneServices(), &shell_);
    setUnderneathEnabled(false);
    place();
    viewer_->show();
    viewer_->raise();
    viewer_->setFocus();
  }
  followBack();
}

void ViewerLayer::followBack() {
  if (viewer_ && !entry_) {
    if (closeDrawer_) closeDrawer_();
    entry_ = back_.add([this] {
      entry_.reset();
      // Back closes the viewer as the user's close.
      if (shell_.isVisible() && viewer_ && viewer_->watch()) viewer_->watch()->userClose();
    });
  } else if (!viewer_ && entry_) {
    back_.remove(*std::exchange(entry_, std::nullopt));
  }
}

void WindowFullscreen::enter() {
  if (!window_ || active_) return;
  window_->showFullScreen();
  active_ = true;
  emit changes(true);
}

void WindowFullscreen::exit() {
  if (!window_ || !active_) return;
  window_->showNormal();
  active_ = false;
  emit changes(false);
}

}  // namespace orvel::ui::shell
