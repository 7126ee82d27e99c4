#pragma once

// The voice panel at the bottom of the channel sidebar. Out of a call it shows at most one line:
// the voice notice, or the offer to rejoin the last call. In a call: the video button while
// cameras are on and the video pane is hidden, the status and channel with the camera, mute,
// deafen and leave buttons, the audio health line, the voice notice, and the place of the
// streaming part. It keeps nothing: every change of the session, the call or the world redraws
// it from them.

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/ui/voice/voice_status.hpp"
#include "app/voice/health_finding.hpp"
#include "app/voice/health_watch.hpp"
#include "app/voice/voice_session.hpp"
// moc trips over the wire-record templates; it needs none of them.
#ifndef Q_MOC_RUN
#include "app/state/world.hpp"
#endif

class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace orvel::ui::voice {

// Text cut to a number of lines, the last one ending in an ellipsis when it does not fit.
class ClampedText : public QWidget {
  Q_OBJECT

 public:
  ClampedText(double size, QWidget* parent = nullptr);
  void setText(const QString& text);
  void setColor(QColor color);
  void setMaxLines(int lines);
  const QString& text() const { return text_; }
  QColor color() const { return color_; }
  // The lines as drawn at the current width.
  QStringList shownLines() const;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QStringList linesFor(int width) const;

  QString text_;
  QFont font_;
  QColor color_;
  int maxLines_ = 2;
};

// A notice: the text in amber with a dismiss mark; the whole line is the tap target.
class NoticeLine : public QWidget {
  Q_OBJECT

 public:
  NoticeLine(std::function<void()> dismiss, QWidget* parent = nullptr);
  void setText(const QString& text);
  QString text() const;
  void setTouch(bool touch);

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::function<void()> dismiss_;
  QLabel* text_;
  QLabel* mark_;
};

class VoicePanel : public QWidget {
  Q_OBJECT

 public:
  struct Inputs {
    std::function<state::Snapshot()> world;
    std::function<void()> showVideo;
    // The call's health watch, when there is one.
    std::function<orvel::voice::HealthWatch*()> health;
    // Builds the line of a health finding; none: no health line.
    std::function<QWidget*(const orvel::voice::HealthLineModel&, orvel::voice::HealthWatch&,
                           bool touch, QWidget* parent)>
        healthLine;
    bool touch = false;
  };

  explicit VoicePanel(Inputs inputs, QWidget* parent = nullptr);

  // The session to show; none hides the panel.
  void setSession(orvel::voice::VoiceSession* session);
  orvel::voice::VoiceSession* session() const { return session_; }
  // Whether the shell shows the video pane now.
  void setVideoShown(bool shown);
  // Where the streaming part goes: under the voice notice, shown only in a call.
  void setStreamPart(QWidget* part);
  QWidget* streamPart() const { return streamPart_; }
  // Redraws from the session, the call and the world.
  void refresh();

 private:
  QToolButton* iconButton(const QString& id);
  void setIcon(QToolButton* button, char16_t g, QRgb tint, const QString& tip);
  void followHealth();
  void refreshHealth(bool inCall);

  Inputs inputs_;
  QPointer<orvel::voice::VoiceSession> session_;
  std::vector<QMetaObject::Connection> sessionLinks_;
  QPointer<orvel::voice::HealthWatch> health_;
  QMetaObject::Connection healthLink_;
  std::optional<orvel::voice::HealthLineModel> healthShown_;
  bool videoShown_ = false;

  QVBoxLayout* column_;
  QWidget* separator_;
  QPushButton* video_;
  QWidget* controls_;
  ClampedText* status_;
  QLabel* channel_;
  QToolButton* camera_;
  QToolButton* mute_;
  QToolButton* deafen_;
  QToolButton* leave_;
  QWidget* healthHost_;
  QWidget* healthLineWidget_ = nullptr;
  NoticeLine* notice_;
  QWidget* rejoin_;
  QPushButton* rejoinButton_;
  QToolButton* rejoinDismiss_;
  QWidget* streamHost_;
  QWidget* streamPart_ = nullptr;
};

}  // namespace orvel::ui::voice
