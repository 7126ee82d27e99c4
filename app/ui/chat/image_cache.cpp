/*
 * Answers requests for pictures from memory where it can, and otherwise runs a fetch followed by a
 * decode on a worker. picture() returns the present state at once and changed() tells the caller
 * to ask again, while fullPicture() reports through a callback. Sets of running fetches and
 * decodes keep the same work from being started twice. Workers touch only their own copies and
 * post the result back, so the caches and sets are used on the object's own thread alone.
 */
#include "app/ui/chat/image_cache.hpp"

#include <QBuffer>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRunnable>
#include <cmath>
#include <limits>

#include "app/log/logging.hpp"
#include "app/ui/theme/picture_format.hpp"

namespace orvel::ui::chat {

namespace {

// Each width of a picture is an entry of its own. The number comes first and holds no blank, so
// two different pairs cannot give the same key.
QString keyOf(const QUrl& url, int width) {
  return QString::number(width) + QLatin1Char(' ') + url.toString();
}

qint64 costOf(const QImage& image) {
  return std::max<qint64>(1, image.sizeInBytes());
}

// The size that holds at most `pixels`, keeping the aspect.
QSize withinPixels(QSize size, qint64 pixels) {
  const double area = static_cast<double>(size.width()) * size.height();
  // Both sides shrink by the square root of the ratio, and rounding down keeps the product within
  // the limit. At 1310720 pixels, 1000 by 10000 has a factor of about 0.362 and becomes 362 by
  // 3620.
  if (area <= static_cast<double>(pixels)) return size;
  const double s = std::sqrt(static_cast<double>(pixels) / area);
  return QSize(std::max(1, static_cast<int>(size.width() * s)),
               std::max(1, static_cast<int>(size.height() * s)));
}

// Decodes `bytes` at most `width` pixels wide (never wider than the file) and at most `pixels`
// pixels in all, the codec scaling while it reads where it can. A null image when they are no
// picture.
QImage readPicture(const QByteArray& bytes, int width, qint64 pixels) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  theme::readAsNamed(reader, bytes);
  reader.setAutoTransform(true);
  const QSize size = reader.size();
  if (size.isValid()) {
    QSize want = size;
    // Scales only downwards: 4000 by 3000 at width 400 becomes 400 by 300. Full-size decodes pass
    // the largest int as the width and never enter this branch.
    if (size.width() > width)
      want = QSize(width, std::max(1, size.height() * width / size.width()));
    want = withinPixels(want, pixels);
    if (want != size) reader.setScaledSize(want);
  }
  QImage image = reader.read();
  if (image.isNull()) return image;
  // A reader that could not tell the size beforehand still keeps to the bounds.
  const QSize bounded = withinPixels(image.size(), pixels);
  if (bounded != image.size())
    image = image.scaled(bounded, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  // This format takes 4 bytes per pixel, so a tile of kTilePixels costs 5 MiB, an eighth of the
  // decoded cache.
  return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

}  // namespace

ImageCache::ImageCache(QNetworkAccessManager& http, QObject* parent)
    : QObject(parent), http_(http) {
  decoded_.setMaxCost(kDecodedBytes);
  fetched_.setMaxCost(kFetchedBytes);
  pool_.setMaxThreadCount(2);
}

ImageCache::~ImageCache() {
  // Drops the decodes still queued, then waits for the running ones, which use `this` to post
  // their result.
  pool_.clear();
  pool_.waitForDone();
}

ImageCache::Picture ImageCache::picture(const QUrl& url, int width) {
  width = std::max(1, width);
  const QString key = keyOf(url, width);
  // The order matters: a decoded picture is returned first, then a known failure, then work under
  // way. Only after those are the fetched bytes decoded or the file requested. A failed address is
  // not tried again by this object.
  if (const QImage* image = decoded_.object(key)) return {State::ready, *image};
  if (failed_.contains(url)) return {State::failed, {}};
  if (decoding_.contains(key)) return {};
  if (const QByteArray* bytes = fetched_.object(url)) {
    decode(url, *bytes, width);
    return {};
  }
  // Widths asked for during one fetch collect here, and each gets its own decode when the file
  // arrives.
  wanted_[url].insert(width);
  if (!fetching_.contains(url)) fetch(url);
  return {};
}

void ImageCache::fullPicture(const QUrl& url, QObject* receiver,
                             std::function<void(Picture)> done) {
  // For an address that has already failed, `done` runs inside this call, before it returns.
  if (failed_.contains(url)) {
    done({State::failed, {}});
    return;
  }
  // Queued before the checks below, so an ask that finds a fetch or decode under way is answered
  // together with the earlier ones.
  fullAsks_[url].push_back({receiver, std::move(done)});
  if (decodingFull_.contains(url)) return;
  if (const QByteArray* bytes = fetched_.object(url)) {
    decodeFull(url, *bytes);
    return;
  }
  if (!fetching_.contains(url)) fetch(url);
}

void ImageCache::fetch(const QUrl& url) {
  fetching_.insert(url);
  QNetworkRequest request(url);
  request.setTransferTimeout(120000);
  QNetworkReply* reply = http_.get(request);
  connect(reply, &QNetworkReply::finished, this, [this, reply, url] {
    reply->deleteLater();
    fetching_.remove(url);
    const QSet<int> widths = wanted_.take(url);
    if (reply->error() != QNetworkReply::NoError) {
      log::Logger("chat").fine("picture not fetched: " + reply->errorString().toStdString());
      fullDecoded(url, {});
      failed_.insert(url);
      emit changed(url);
      return;
    }
    const QByteArray bytes = reply->readAll();
    // A file larger than the whole cache is not kept. It is still decoded from the local copy, but
    // another width asked for later needs a new fetch.
    if (bytes.size() <= fetched_.maxCost())
      fetched_.insert(url, new QByteArray(bytes), std::max<qint64>(1, bytes.size()));
    for (int width : widths) decode(url, bytes, width);
    if (fullAsks_.contains(url)) decodeFull(url, bytes);
  });
}

void ImageCache::decode(const QUrl& url, const QByteArray& bytes, int width) {
  const QString key = keyOf(url, width);
  // A second request for the same address and width joins the decode already running.
  if (decoding_.contains(key)) return;
  decoding_.insert(key);
  ++decodesStarted_;
  // The destructor waits for the workers, so `this` outlives every one of them.
  pool_.start([this, key, url, bytes, width] {
    QImage image = readPicture(bytes, width, kTilePixels);
    // The queued call moves the result to this object's thread, where the caches may be changed
    // without a lock.
    QMetaObject::invokeMethod(
        this, [this, key, url, image]() mutable { decoded(key, url, std::move(image)); },
        Qt::QueuedConnection);
  });
}

void ImageCache::decoded(const QString& key, const QUrl& url, QImage image) {
  // Cleared before changed() is emitted, so a view that calls picture() from the signal sees the
  // final state.
  decoding_.remove(key);
  if (image.isNull()) {
    // Recorded for the address and not the width, since bytes that are no picture fail at any
    // width.
    failed_.insert(url);
  } else {
    // Measured before the image is moved from, as it would be empty afterwards.
    const qint64 cost = costOf(image);
    decoded_.insert(key, new QImage(std::move(image)), cost);
  }
  emit changed(url);
}

void ImageCache::decodeFull(const QUrl& url, const QByteArray& bytes) {
  if (decodingFull_.contains(url)) return;
  decodingFull_.insert(url);
  ++decodesStarted_;
  pool_.start([this, url, bytes] {
    QImage image = readPicture(bytes, std::numeric_limits<int>::max(), kFullPixels);
    QMetaObject::invokeMethod(
        this, [this, url, image]() mutable { fullDecoded(url, std::move(image)); },
        Qt::QueuedConnection);
  });
}

void ImageCache::fullDecoded(const QUrl& url, QImage image) {
  decodingFull_.remove(url);
  const Picture picture =
      image.isNull() ? Picture{State::failed, {}} : Picture{State::ready, std::move(image)};
  // take() removes the list before the callbacks run, so a callback that asks for the same picture
  // starts a new list and does not change the one being walked.
  for (auto& ask : fullAsks_.take(url))
    if (ask.receiver) ask.done(picture);
}

}  // namespace orvel::ui::chat
