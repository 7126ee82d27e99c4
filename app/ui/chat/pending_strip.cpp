/*
 * Shows the pictures waiting to be sent as a row of square tiles and decodes their thumbnails on
 * one background thread. A changed list leads to rebuild, which throws the tiles away, makes new
 * ones and asks thumbnail for each picture; one not decoded yet gets an empty tile while the
 * worker reads it. The finished decode comes back as a queued call on the widget's own thread,
 * stores its result and calls rebuild again. The thumbnail tables are therefore touched on that
 * thread only and need no lock.
 */
#include "app/ui/chat/pending_strip.hpp"

#include <QBuffer>
#include <QHBoxLayout>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <cmath>

#include "app/ui/theme/lucide_glyphs.hpp"
#include "app/ui/theme/picture_format.hpp"
#include "app/ui/theme/theme.hpp"

namespace orvel::ui::chat {

namespace {

// Draws one tile in three looks: the picture if there is one, the image-off glyph if its decode
// failed, and the bare highlight colour while the decode still runs.
class Thumb : public QWidget {
 public:
  Thumb(QImage image, bool failed, QWidget* parent) : QWidget(parent), image_(std::move(image)), failed_(failed) {
    const int side = theme::Theme::current().px(72);
    setFixedSize(side, side);
  }
  void setImage(QImage image, bool failed) {
    image_ = std::move(image);
    failed_ = failed;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF r = rect();
    const double radius = theme::Theme::current().pxF(6);
    QPainterPath clip;
    clip.addRoundedRect(r, radius, radius);
    painter.setClipPath(clip);
    painter.fillRect(r, theme::color(theme::colors::highlight));
    if (!image_.isNull()) {
      // Cropped to fill the square.
      const QSizeF scaled = QSizeF(image_.size()).scaled(r.size(), Qt::KeepAspectRatioByExpanding);
      // A 144 by 72 picture in a 72 px tile is drawn from x = 36 - 72 = -36, so the clip cuts 36
      // px off each side.
      painter.drawImage(QRectF(r.center().x() - scaled.width() / 2,
                               r.center().y() - scaled.height() / 2, scaled.width(),
                               scaled.height()),
                        image_);
    } else if (failed_) {
      painter.setFont(theme::Theme::current().iconFont(20));
      painter.setPen(theme::color(theme::colors::secondary));
      painter.drawText(r, Qt::AlignCenter, QString(QChar(glyph::imageOff)));
    }
  }

 private:
  QImage image_;
  bool failed_;
};

}  // namespace

PendingStrip::PendingStrip(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("pending-strip"));
  row_ = new QHBoxLayout(this);
  row_->setContentsMargins(0, 0, 0, 0);
  pool_.setMaxThreadCount(1);
}

PendingStrip::~PendingStrip() {
  // Drops the decodes that have not started, then waits for the running one, because it still uses
  // this widget to post its result.
  pool_.clear();
  pool_.waitForDone();
}

void PendingStrip::setImages(const std::vector<state::PendingImage>& images, bool removable,
                             bool touch) {
  // Compares data pointers, not contents. images_ still holds the old bytes here, so an equal
  // address really means the same bytes.
  bool same = images.size() == images_.size() && removable == removable_ && touch == touch_;
  for (std::size_t i = 0; same && i < images.size(); ++i)
    same = images[i].bytes.constData() == images_[i].bytes.constData();
  images_ = images;
  removable_ = removable;
  touch_ = touch;
  if (!same) rebuild();
}

QImage PendingStrip::thumbnail(const state::PendingImage& image) {
  const void* key = image.bytes.constData();
  if (auto it = thumbs_.find(key); it != thumbs_.end()) return *it;
  if (failed_.contains(key)) return {};
  // False means a decode is under way, true that it failed; either entry stops a second decode of
  // the same bytes, however often rebuild runs.
  failed_.insert(key, false);  // marks the decode as started
  const int width =
      static_cast<int>(std::ceil(devicePixelRatioF() * theme::Theme::current().px(72)));
  // The worker's own reference keeps the bytes alive even if the picture leaves images_ before the
  // decode ends.
  const QByteArray bytes = image.bytes;
  pool_.start([this, key, bytes, width] {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    theme::readAsNamed(reader, bytes);
    const QSize size = reader.size();
    // Only pictures larger than the tile both ways are shrunk while reading: at width 72, 1152 by
    // 576 gives s = 0.125 and a decode of 144 by 72.
    if (size.isValid() && size.width() > width && size.height() > width) {
      // The short side at the thumbnail's size: it is cropped to fill.
      const double s = static_cast<double>(width) / std::min(size.width(), size.height());
      reader.setScaledSize(QSize(std::max(1, static_cast<int>(size.width() * s)),
                                 std::max(1, static_cast<int>(size.height() * s))));
    }
    QImage decoded = reader.read();
    QMetaObject::invokeMethod(
        this,
        [this, key, decoded] {
          if (decoded.isNull()) {
            failed_.insert(key, true);
          } else {
            failed_.remove(key);
            thumbs_.insert(key, decoded);
          }
          rebuild();
        },
        Qt::QueuedConnection);
  });
  return {};
}

void PendingStrip::rebuild() {
  while (QLayoutItem* item = row_->takeAt(0)) {
    // Deferred, because a click on a tile's close button can lead here through onRemove while that
    // button is still sending its signal.
    if (item->widget()) item->widget()->deleteLater();
    delete item;
  }
  // Forget thumbnails of pictures no longer pending.
  QHash<const void*, QImage> keep;
  for (const auto& image : images_) {
    const void* key = image.bytes.constData();
    if (thumbs_.contains(key)) keep.insert(key, thumbs_.value(key));
  }
  thumbs_ = std::move(keep);
  const theme::Theme& theme = theme::Theme::current();
  row_->setSpacing(theme.px(8));
  for (std::size_t i = 0; i < images_.size(); ++i) {
    const QImage thumb = thumbnail(images_[i]);
    const bool failed = failed_.value(images_[i].bytes.constData(), false);
    auto* tile = new Thumb(thumb, failed, this);
    tile->setObjectName(QStringLiteral("pending-%1").arg(i));
    auto* remove = new QToolButton(tile);
    remove->setObjectName(QStringLiteral("remove-pending-%1").arg(i));
    remove->setProperty("kind", "icon");
    remove->setFocusPolicy(Qt::NoFocus);
    remove->setText(QString(QChar(glyph::close)));
    remove->setFont(theme.iconFont(12));
    const int area = theme.px(touch_ ? 48 : 20);
    remove->setFixedSize(area, area);
    remove->move(tile->width() - area, 0);
    remove->setStyleSheet(QStringLiteral("QToolButton { background: rgba(0,0,0,204); color: white; "
                                         "border-radius: %1px; padding: 0; border: none; }")
                              .arg(area / 2));
    const int index = static_cast<int>(i);
    connect(remove, &QToolButton::clicked, this, [this, index] {
      if (removable_ && onRemove) onRemove(index);
    });
    row_->addWidget(tile);
  }
  row_->addStretch(1);
  setFixedHeight(images_.empty() ? 0 : theme.px(72));
  setVisible(!images_.empty());
}

}  // namespace orvel::ui::chat
