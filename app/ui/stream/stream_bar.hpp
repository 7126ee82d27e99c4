#pragma once

// The streaming part of the voice panel: the "Go live" button while going live is possible, the
// live strip while the user's own stream starts or runs, the live controller's last sentence
// after a stream ended, and a row per watched stream with its show and stop actions.

#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// moc trips over the wire-record templates; it needs none of them.
#ifndef Q_MOC_RUN
#include "app/settings/settings_values.hpp"
#include "app/state/world.hpp"
#endif

class QPushButton;
class QVBoxLayout;

namespace orvel::controller {
class AppController;
}  // namespace orvel::controller
namespace orvel {
namespace stream {
class LiveController;
class StreamSession;
}  // namespace stream
}  // namespace orvel

namespace orvel::ui::voice {
class NoticeLine;
}

namespace orvel::ui::stream {

class GoLiveDialog;
class LiveStrip;

class StreamBar : public QWidget {
  Q_OBJECT

 public:
  // What the bar reads and calls; the app controller's constructor fills it.
  struct Deps {
    // The login's stream session, none without one; asked again at every refresh.
    std::function<orvel::stream::StreamSession*()> session;
    std::function<state::Snapshot()> world;
    // The channel of the user's call, none out of a call.
    std::function<std::optional<std::int64_t>()> callChannel;
    std::function<settings::StreamSettings()> settings;
    std::function<void(const settings::StreamSettings&)> saveSettings;
    // Touch layout: taller notice lines.
    bool touch = false;
  };

  // Refreshes itself on the controller's and the world's changes.
  explicit StreamBar(controller::AppController& controller, QWidget* parent = nullptr);
  // Refreshes itself on its session's changes; the owner calls `refresh` for the rest.
  explicit StreamBar(Deps deps, QWidget* parent = nullptr);

  void refresh();
  // The dialog the go-live button opened last, while it is open.
  GoLiveDialog* dialog() const;
  void openGoLive();

 private:
  void bind();
  void rebuildWatching();

  Deps deps_;
  orvel::stream::StreamSession* session_ = nullptr;
  QPointer<orvel::stream::LiveController> liveGuard_;
  QVBoxLayout* column_;
  QPushButton* goLive_;
  LiveStrip* strip_ = nullptr;
  voice::NoticeLine* liveError_;
  QWidget* watching_;
  voice::NoticeLine* watchNotice_;
  QPointer<GoLiveDialog> dialog_;
  std::vector<QMetaObject::Connection> sessionLinks_;
};

}  // namespace orvel::ui::stream
