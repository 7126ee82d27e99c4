#pragma once

// The video pane that the shell shows in place of the chat during a call: a title row with the
// way back to the chat, and a grid of camera tiles, one per friend whose camera is on (sorted by
// name) and the user's own last. Rows of up to three tiles at 16:9 fill the pane; from three rows
// on they scroll. Each friend's tile asks the camera quality that fits its width, once per new
// width and after the frame that gave it.

#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/ui/voice/voice_status.hpp"
#include "app/voice/voice_session.hpp"
// moc trips over the wire-record templates; it needs none of them.
#ifndef Q_MOC_RUN
#include "app/state/world.hpp"
#endif

class QLabel;
class QScrollArea;
class QToolButton;
class QPushButton;

namespace orvel::rtc {
class RemoteVideoTrack;
}

namespace orvel::ui::theme {
class Avatar;
class AvatarFiles;
}  // namespace orvel::ui::theme

namespace orvel::ui::voice {

// The picture a tile shows: a friend's received camera or the user's own.
struct CameraFeed {
  std::shared_ptr<rtc::RemoteVideoTrack> remote;
  std::shared_ptr<orvel::voice::CameraTrack> own;
  bool present() const { return remote || own; }
  friend bool operator==(const CameraFeed&, const CameraFeed&) = default;
};

// (feed, mirrored, parent) → the view that fills a tile.
using CameraRenderer = std::function<QWidget*(const CameraFeed&, bool mirror, QWidget* parent)>;
// The renderer every tile uses; replaceable (tests, pictures). Defined beside CameraView, unless
// the program supplies its own (the app's executable does).
CameraRenderer& cameraRenderer();
// A camera's pictures, cover-fit and mirrored when asked: a friend's as the room client hands them
// over, the user's own as its capture previews them.
QWidget* defaultCameraRenderer(const CameraFeed& feed, bool mirror, QWidget* parent);

struct CameraTileModel {
  QString label;  // the shown name; the own tile: the user's name or "You"
  QString id;     // in keys: the friend's user name (else the label), "me" for the own tile
  std::int64_t user = 0;  // the friend's user id; 0 for the own tile
  CameraFeed feed;
  bool own = false;
  bool hidden = false;
  bool muted = false;
  bool speaking = false;
  std::optional<proto::Profile> profile;  // the avatar's picture and accent
  std::function<void()> hide;
  std::function<void()> show;
  std::function<void()> switchCamera;
  bool touch = false;
};

class CameraTile : public QWidget {
  Q_OBJECT

 public:
  CameraTile(CameraTileModel model, theme::AvatarFiles* files, QWidget* parent = nullptr);
  // Changes only what differs; the picture view is made again only for a new feed.
  void setModel(CameraTileModel model);
  const CameraTileModel& model() const { return model_; }
  // The picture view, or none while the avatar shows.
  QWidget* picture() const { return picture_; }
  theme::Avatar* avatar() const { return avatar_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void build();
  void place();

  CameraTileModel model_;
  theme::AvatarFiles* files_;
  QWidget* picture_ = nullptr;
  theme::Avatar* avatar_ = nullptr;
  QPushButton* showButton_ = nullptr;
  QWidget* label_ = nullptr;
  QToolButton* corner_ = nullptr;
  QWidget* border_ = nullptr;
};

class VideoPane : public QWidget {
  Q_OBJECT

 public:
  struct Inputs {
    std::function<state::Snapshot()> world;
    std::function<void()> back;  // to the chat
    theme::AvatarFiles* files = nullptr;
    bool header = true;
    bool touch = false;
    bool cameraSwitch = false;  // offered where there are no device menus
  };

  VideoPane(orvel::voice::VoiceSession& session, Inputs inputs, QWidget* parent = nullptr);

  // Rebuilds the tiles from the call and the world.
  void refresh();
  // The tiles in grid order, and the grid's rows.
  std::vector<CameraTile*> tiles() const;
  const std::vector<std::vector<QString>>& rows() const { return rows_; }
  QScrollArea* scroller() const { return scroller_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  std::vector<CameraTileModel> models(const state::World& world) const;
  void layoutTiles();
  void widthOf(std::int64_t user, double width);

  QPointer<orvel::voice::VoiceSession> session_;
  Inputs inputs_;
  QScrollArea* scroller_;
  QWidget* grid_;
  QLabel* empty_;
  std::map<QString, CameraTile*> tiles_;
  std::map<QString, std::int64_t> users_;  // friends' tile keys to their user ids
  std::vector<std::vector<QString>> rows_;
  std::map<std::int64_t, double> lastWidth_;
};

}  // namespace orvel::ui::voice
