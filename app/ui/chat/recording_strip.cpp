/*
 * Builds the strip of a voice message once and then redraws it from a single View value. The
 * constructor creates the children and passes the default view to setView; later states come in
 * through setView too, which sets texts, colours, sizes and enabled states anew. Clicks go out
 * through onCancel and onSend, and nothing happens while these are unset.
 */
#include "app/ui/chat/recording_strip.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <algorithm>

#include "app/ui/theme/theme.hpp"

namespace orvel::ui::chat {

double meterFill(double levelDb) {
  // For example, -30 dB gives 30 / 60 = 0.5, and +6 dB gives 1.1, which is cut to 1.
  return std::clamp((levelDb + 60.0) / 60.0, 0.0, 1.0);
}

class RecordingStrip::Meter : public QWidget {
 public:
  explicit Meter(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("record-meter"));
  }
  void setFill(double fill) {
    // An unchanged level costs no repaint.
    if (fill == fill_) return;
    fill_ = fill;
    update();
  }
  double fill() const { return fill_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // Leaves a band 4 px high in the middle: at a height of 12, the top moves down by 4 and the
    // bottom up by 4.
    const QRectF r = QRectF(rect()).adjusted(0, height() / 2.0 - 2, 0, -(height() / 2.0 - 2));
    p.setBrush(theme::color(theme::colors::highlight));
    p.drawRoundedRect(r, 2, 2);
    p.setBrush(theme::color(theme::colors::accent));
    p.drawRoundedRect(QRectF(r.left(), r.top(), r.width() * fill_, r.height()), 2, 2);
  }

 private:
  double fill_ = 0;
};

RecordingStrip::RecordingStrip(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("recording-strip"));
  const theme::Theme& t = theme::Theme::current();
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(t.px(8), t.px(4), t.px(4), t.px(4));
  row->setSpacing(t.px(8));
  dot_ = new QWidget(this);
  dot_->setObjectName(QStringLiteral("record-dot"));
  row->addWidget(dot_, 0, Qt::AlignVCenter);
  time_ = new QLabel(this);
  time_->setObjectName(QStringLiteral("record-time"));
  row->addWidget(time_);
  meter_ = new Meter(this);
  row->addWidget(meter_, 0, Qt::AlignVCenter);
  row->addStretch(1);
  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  cancel_->setObjectName(QStringLiteral("record-cancel"));
  cancel_->setFlat(true);
  connect(cancel_, &QPushButton::clicked, this, [this] {
    if (onCancel) onCancel();
  });
  row->addWidget(cancel_);
  send_ = new QPushButton(QStringLiteral("Send"), this);
  send_->setObjectName(QStringLiteral("record-send"));
  send_->setProperty("kind", "primary");
  connect(send_, &QPushButton::clicked, this, [this] {
    if (onSend) onSend();
  });
  row->addWidget(send_);
  // A QWidget subclass paints a style sheet background only with this attribute.
  setAttribute(Qt::WA_StyledBackground);
  setView(view_);
}

void RecordingStrip::setView(const View& view) {
  view_ = view;
  const theme::Theme& t = theme::Theme::current();
  // The selector names this widget alone, so the background does not spread to the children.
  setStyleSheet(QStringLiteral("#recording-strip { background: %1; border-radius: %2px; }")
                    .arg(theme::hex(theme::colors::raised))
                    .arg(t.px(8)));
  const int d = t.px(10);
  dot_->setFixedSize(d, d);
  dot_->setStyleSheet(
      QStringLiteral("background: %1; border-radius: %2px;")
          .arg(theme::hex(view.kept ? theme::colors::secondary : theme::colors::red))
          .arg(d / 2));
  time_->setText(view.time);
  time_->setStyleSheet(QStringLiteral("color: %1; font-size: %2px;")
                           .arg(theme::hex(theme::colors::text))
                           .arg(t.px(13)));
  meter_->setFixedSize(t.px(120), t.px(12));
  meter_->setFill(view.fill);
  // A kept message is no longer being recorded, so there is no input level to show.
  meter_->setVisible(!view.kept);
  const int h = t.px(view.touch ? 48 : 28);
  for (QPushButton* b : {cancel_, send_}) {
    b->setMinimumHeight(h);
    // Both are off while finishing, so a message on its way out can be neither cancelled nor sent
    // a second time.
    b->setEnabled(!view.finishing);
  }
  send_->setText(view.finishing ? QStringLiteral("Sending…") : QStringLiteral("Send"));
}

}  // namespace orvel::ui::chat
