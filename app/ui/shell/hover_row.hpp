#pragma once

// The clickable row of the side lists: it lights up under the pointer, reacts to a tap, a
// secondary (right) click and a long press, and grows to a finger-sized height in touch mode.
// Also the two choices a view may make or leave to the build's switches: touch mode and
// watching streams inside the app.

#include <QPoint>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/platform/capabilities.hpp"
#include "app/platform/clock.hpp"

namespace orvel::ui::shell {

// The given choice, else the build's switch (both off on this build).
bool useTouch(std::optional<bool> choice,
              const platform::Capabilities& caps = platform::Capabilities::current());
bool useWatchInApp(std::optional<bool> choice,
                   const platform::Capabilities& caps = platform::Capabilities::current());

class HoverRow : public QWidget {
  Q_OBJECT

 public:
  static constexpr platform::Millis kLongPress{500};
  static constexpr double kTouchHeight = 48;

  // `clock` times the long press; without one there is no long press.
  HoverRow(bool touch, platform::Clock* clock, QWidget* parent = nullptr);

  // Absent actions ignore their gesture. Positions are global.
  std::function<void()> onTap;
  std::function<void(QPoint)> onSecondaryTap;
  std::function<void(QPoint)> onLongPress;

  void setTouch(bool touch);
  bool touch() const { return touch_; }
  bool hovered() const { return hovered_; }
  // A fill of its own under the hover light (a selected or joined row); transparent: none.
  void setFill(QColor fill);
  QColor fill() const { return fill_; }
  // The background as painted now: the fill, then the hover light over it.
  QColor background() const;
  platform::Clock* clock() const { return clock_; }

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  // The rectangle the background fills (the whole row unless a subclass insets it).
  virtual QRect backgroundRect() const { return rect(); }

 private:
  void setHovered(bool hovered);

  bool touch_;
  platform::Clock* clock_;
  bool hovered_ = false;
  QColor fill_ = Qt::transparent;
  platform::Timer hold_;
  QPoint pressedAt_;
  bool pressed_ = false;
  bool held_ = false;
};

}  // namespace orvel::ui::shell
