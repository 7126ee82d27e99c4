#pragma once

// Pictures of attachments for the chat list: fetched once over HTTP, decoded on a worker thread
// at the width they are drawn at, and kept in two caches bounded by bytes (the fetched files and
// the decoded pictures), so a channel full of pictures scrolls without decoding on the UI thread
// and memory stays bounded however many pictures pass by. The full-size view's picture is far
// larger than a tile: it is handed to the view, which holds it while it is open.

#include <QCache>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QThreadPool>
#include <QUrl>
#include <functional>
#include <vector>

class QNetworkAccessManager;

namespace orvel::ui::chat {

class ImageCache : public QObject {
  Q_OBJECT

 public:
  enum class State { loading, ready, failed };
  struct Picture {
    State state = State::loading;
    QImage image;  // set when ready
  };

  // About a hundred pictures at the width they are drawn at, and the files of a few dozen.
  static constexpr qint64 kDecodedBytes = 40 * 1024 * 1024;
  static constexpr qint64 kFetchedBytes = 16 * 1024 * 1024;
  // A tile never takes more than an eighth of the decoded cache (a very tall picture is decoded
  // smaller than its width asks), so it always fits and stays once decoded.
  static constexpr qint64 kTilePixels = kDecodedBytes / 4 / 8;
  // The full-size picture keeps the file's own size up to 4096 by 4096 pixels (64 MiB); larger
  // files are decoded scaled down to that many pixels.
  static constexpr qint64 kFullPixels = 4096 * 4096;

  explicit ImageCache(QNetworkAccessManager& http, QObject* parent = nullptr);
  ~ImageCache() override;

  // The picture of `url` decoded `width` pixels wide (never wider than the file); starts its
  // fetch or decode on first ask. The fetch stops, and the picture fails, past the picture limit
  // or past `declared`, the size the server gives for the file (0: not known).
  Picture picture(const QUrl& url, int width, qint64 declared = 0);
  // The picture of `url` at its own size (at most kFullPixels), for the full-size view: decoded
  // for this one ask and kept nowhere here. `done` runs once on this thread with the ready or
  // failed picture, unless `receiver` is gone by then.
  void fullPicture(const QUrl& url, qint64 declared, QObject* receiver,
                   std::function<void(Picture)> done);
  // The most a fetch takes of a file the server declares `declared` bytes long (0: not known).
  static qint64 limitFor(qint64 declared);
  // Bytes held by the decoded pictures and by the fetched files.
  qint64 decodedBytes() const { return decoded_.totalCost(); }
  qint64 fetchedBytes() const { return fetched_.totalCost(); }
  // Waits for the worker threads (tests and benchmarks).
  void waitForDecodes() { pool_.waitForDone(); }
  // Decodes started so far, tiles and full-size pictures (tests).
  int decodesStarted() const { return decodesStarted_; }

 signals:
  // A picture became ready or failed; views repaint.
  void changed(const QUrl& url);

 private:
  void fetch(const QUrl& url, qint64 declared);
  void decode(const QUrl& url, const QByteArray& bytes, int width);
  void decoded(const QString& key, const QUrl& url, QImage image);
  struct FullAsk {
    QPointer<QObject> receiver;
    std::function<void(Picture)> done;
  };
  void decodeFull(const QUrl& url, const QByteArray& bytes);
  void fullDecoded(const QUrl& url, QImage image);

  QNetworkAccessManager& http_;
  QThreadPool pool_;
  QCache<QString, QImage> decoded_;
  QCache<QUrl, QByteArray> fetched_;
  QSet<QUrl> fetching_;
  QSet<QString> decoding_;
  QSet<QUrl> failed_;
  // Widths asked for while the file was being fetched.
  QHash<QUrl, QSet<int>> wanted_;
  // Full-size asks waiting for their file or their decode.
  QHash<QUrl, std::vector<FullAsk>> fullAsks_;
  QSet<QUrl> decodingFull_;
  int decodesStarted_ = 0;
};

}  // namespace orvel::ui::chat
