#include "app/ui/chat/image_cache.hpp"

#include <QNetworkAccessManager>
#include <QRunnable>
#include <algorithm>
#include <limits>

#include "app/log/logging.hpp"
#include "app/state/image_rules.hpp"
#include "app/ui/theme/bounded_fetch.hpp"
#include "app/ui/theme/picture_reader.hpp"

namespace orvel::ui::chat {

namespace {

QString keyOf(const QUrl& url, int width) {
  return QString::number(width) + QLatin1Char(' ') + url.toString();
}

qint64 costOf(const QImage& image) {
  return std::max<qint64>(1, image.sizeInBytes());
}

}  // namespace

ImageCache::ImageCache(QNetworkAccessManager& http, QObject* parent)
    : QObject(parent), http_(http) {
  decoded_.setMaxCost(kDecodedBytes);
  fetched_.setMaxCost(kFetchedBytes);
  pool_.setMaxThreadCount(2);
}

ImageCache::~ImageCache() {
  pool_.clear();
  pool_.waitForDone();
}

qint64 ImageCache::limitFor(qint64 declared) {
  const qint64 most = state::kMaxImageBytes;
  return declared > 0 ? std::min(declared, most) : most;
}

ImageCache::Picture ImageCache::picture(const QUrl& url, int width, qint64 declared) {
  width = std::max(1, width);
  const QString key = keyOf(url, width);
  if (const QImage* image = decoded_.object(key)) return {State::ready, *image};
  if (failed_.contains(url)) return {State::failed, {}};
  if (decoding_.contains(key)) return {};
  if (const QByteArray* bytes = fetched_.object(url)) {
    decode(url, *bytes, width);
    return {};
  }
  wanted_[url].insert(width);
  if (!fetching_.contains(url)) fetch(url, declared);
  return {};
}

void ImageCache::fullPicture(const QUrl& url, qint64 declared, QObject* receiver,
                             std::function<void(Picture)> done) {
  if (failed_.contains(url)) {
    done({State::failed, {}});
    return;
  }
  fullAsks_[url].push_back({receiver, std::move(done)});
  if (decodingFull_.contains(url)) return;
  if (const QByteArray* bytes = fetched_.object(url)) {
    decodeFull(url, *bytes);
    return;
  }
  if (!fetching_.contains(url)) fetch(url, declared);
}

void ImageCache::fetch(const QUrl& url, qint64 declared) {
  fetching_.insert(url);
  QNetworkRequest request(url);
  request.setTransferTimeout(120000);
  // No picture that may be sent is larger than the limit, nor larger than the server says.
  theme::fetchBounded(http_, request, limitFor(declared), this, [this, url](theme::Fetched got) {
    fetching_.remove(url);
    const QSet<int> widths = wanted_.take(url);
    if (!got.bytes) {
      log::Logger("chat").fine("picture not fetched: " + got.failure.toStdString());
      fullDecoded(url, {});
      failed_.insert(url);
      emit changed(url);
      return;
    }
    const QByteArray& bytes = *got.bytes;
    if (bytes.size() <= fetched_.maxCost())
      fetched_.insert(url, new QByteArray(bytes), std::max<qint64>(1, bytes.size()));
    for (int width : widths) decode(url, bytes, width);
    if (fullAsks_.contains(url)) decodeFull(url, bytes);
  });
}

void ImageCache::decode(const QUrl& url, const QByteArray& bytes, int width) {
  const QString key = keyOf(url, width);
  if (decoding_.contains(key)) return;
  decoding_.insert(key);
  ++decodesStarted_;
  // The destructor waits for the workers, so `this` outlives every one of them.
  pool_.start([this, key, url, bytes, width] {
    QImage image = theme::readPicture(bytes, width, kTilePixels);
    QMetaObject::invokeMethod(
        this, [this, key, url, image]() mutable { decoded(key, url, std::move(image)); },
        Qt::QueuedConnection);
  });
}

void ImageCache::decoded(const QString& key, const QUrl& url, QImage image) {
  decoding_.remove(key);
  if (image.isNull()) {
    failed_.insert(url);
  } else {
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
    QImage image = theme::readPicture(bytes, std::numeric_limits<int>::max(), kFullPixels);
    QMetaObject::invokeMethod(
        this, [this, url, image]() mutable { fullDecoded(url, std::move(image)); },
        Qt::QueuedConnection);
  });
}

void ImageCache::fullDecoded(const QUrl& url, QImage image) {
  decodingFull_.remove(url);
  const Picture picture =
      image.isNull() ? Picture{State::failed, {}} : Picture{State::ready, std::move(image)};
  for (auto& ask : fullAsks_.take(url))
    if (ask.receiver) ask.done(picture);
}

}  // namespace orvel::ui::chat
