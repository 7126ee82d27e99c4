#pragma once

// Streaming state around the app: the live strip of the user's own stream (its title, the
// helper's statistics, who watches, the stop button and the live controller's notice), the
// "LIVE" chip beside a member who streams, and the watch button that starts watching them.

#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// moc trips over the wire-record templates; it needs none of them.
#ifndef Q_MOC_RUN
#include "app/state/world.hpp"
#include "app/stream/live_controller.hpp"
#include "proto/helper_lines.hpp"
#endif

namespace orvel::ui::stream {

// A glyph of the icon font as an icon of `size` logical pixels.
QIcon glyphIcon(char16_t glyph, double size, QRgb color);

// "AV1 · 60 fps · 12000 kbps"
QString liveStatsLine(const proto::FromLiveStats& stats);
// "Watching: mira, bob", or "Nobody watching yet".
QString watchersLine(const std::vector<std::string>& names);
// "H.264", "AV1", or "?" for a codec this app does not know.
QString codecDisplayName(proto::VideoCodec codec);

// "LIVE" in a small red outlined box.
class LiveChip : public QLabel {
  Q_OBJECT
 public:
  explicit LiveChip(QWidget* parent = nullptr);

 private:
  void restyle();
};

// The chip of a member who is live: "live-" and the user id; the stream's title as its tooltip.
LiveChip* liveChipFor(std::int64_t userId, const QString& title, QWidget* parent = nullptr);

// "Watch": enabled exactly when it has a watch action.
class WatchButton : public QPushButton {
  Q_OBJECT
 public:
  // `inApp` absent: the build decides whether watching happens inside the app.
  WatchButton(const QString& title, std::function<void()> onWatch, bool touch,
              std::optional<bool> inApp = std::nullopt, QWidget* parent = nullptr);

  // "Watch " and the title; without one "Watch in the app" or "Watch in a new window".
  static QString tooltipFor(const QString& title, bool inApp);

 private:
  void restyle();

  std::function<void()> onWatch_;
  bool touch_;
};

// The strip of the user's own stream while it starts or is live ("live-strip"). It reads the
// live controller and the world each time it is built and holds nothing of its own.
class LiveStrip : public QWidget {
  Q_OBJECT
 public:
  LiveStrip(orvel::stream::LiveController& live, state::Snapshot world, QWidget* parent = nullptr);

  // Reads both again.
  void rebuild(state::Snapshot world);

 private:
  orvel::stream::LiveController& live_;
  QLabel* title_;
  QPushButton* stop_;
  QLabel* stats_;
  QLabel* viewers_;
  QWidget* error_;
  QLabel* errorText_;
};

}  // namespace orvel::ui::stream
