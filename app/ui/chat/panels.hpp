#pragma once

// The chat's dialogs: the pinned messages of the channel, the search of the channel, the
// full-size view of a picture, and the action sheet of a message.

#include <qcoro/qcorotask.h>

#include <QDialog>
#include <QImage>
#include <QPointer>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#ifndef Q_MOC_RUN
#include "proto/http_bodies.hpp"
#endif

class QLineEdit;
class QHBoxLayout;
class QVBoxLayout;
class QLabel;
class QScrollArea;

namespace orvel::ui::chat {

class ImageCache;

using Loader = std::function<QCoro::Task<proto::HistoryResponse>()>;
using Searcher = std::function<QCoro::Task<proto::HistoryResponse>(std::string query)>;
using AuthorName = std::function<QString(const proto::Message&)>;

// A dialog with the given key, on the raised surface, at most `maxW` by `maxH`.
class ChatDialog : public QDialog {
  Q_OBJECT

 public:
  ChatDialog(QWidget* parent, const char* key, int maxW, int maxH, double verticalAlign);

 protected:
  void showEvent(QShowEvent* event) override;
  void place();
  // Ends the header's row with the close button `closeKey`, then puts the header, a divider and
  // the body into `column`; answers the body's layout.
  QVBoxLayout* closeHeaderAndAddBody(QVBoxLayout* column, QWidget* header, QHBoxLayout* row,
                                     const char* closeKey);

  int maxW_;
  int maxH_;
  double align_;
};

class PinsPanel : public ChatDialog {
  Q_OBJECT

 public:
  PinsPanel(QWidget* parent, QString channelName, Loader load, AuthorName authorName);
  // "loading", "failed", "empty" or "list".
  QString state() const { return state_; }

 signals:
  void chosen(qint64 messageId);

 private:
  QCoro::Task<> load();
  void show(const QString& state, const proto::HistoryResponse* page = nullptr);

  Loader loader_;
  AuthorName authorName_;
  QVBoxLayout* body_;
  QString state_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

 public:
  ~PinsPanel() override { *alive_ = false; }
};

class SearchPanel : public ChatDialog {
  Q_OBJECT

 public:
  SearchPanel(QWidget* parent, QString channelName, Searcher search, AuthorName authorName);
  ~SearchPanel() override { *alive_ = false; }
  // "idle", "searching", "failed", "empty" or "list".
  QString state() const { return state_; }
  QLineEdit* field() const { return field_; }
  void go();

 signals:
  void chosen(qint64 messageId);

 protected:
  // Cuts an input method's commit to the limit before the field sees it, so the composition
  // that follows it goes on.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QCoro::Task<> run(std::string query, std::uint64_t generation);
  void show(const QString& state, const proto::HistoryResponse* page = nullptr);

  Searcher search_;
  AuthorName authorName_;
  QLineEdit* field_;
  QVBoxLayout* body_;
  QString state_;
  std::uint64_t generation_ = 0;
  QString lastText_;
  int lastCursor_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The picture at full size: scaled down to fit (never up), zoom up to 8 times, pan; "Open in
// browser" and "Close".
class FullSizeView : public QDialog {
  Q_OBJECT

 public:
  FullSizeView(QWidget* parent, ImageCache* images, QUrl url, qint64 declared = 0);
  bool failed() const { return failed_; }
  bool ready() const { return !image_.isNull(); }
  QSize pictureSize() const { return image_.size(); }
  double zoom() const { return zoom_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QPointer<ImageCache> images_;
  QUrl url_;
  QImage image_;
  bool failed_ = false;
  double zoom_ = 1.0;
  QPointF pan_;
  QPoint dragFrom_;
};

// `declared`: the file's size as the server gives it (0: not known).
void showFullSize(QWidget* parent, ImageCache* images, const QUrl& url, qint64 declared = 0);

// The action sheet of a message (long press on touch, a held finger on the desktop).
class MessageSheet : public QDialog {
  Q_OBJECT

 public:
  struct Entries {
    QString title;
    std::optional<bool> pin;  // pinned now; none without server pins
    bool edit = false;
    bool copy = false;
    bool remove = false;
  };
  MessageSheet(QWidget* parent, qint64 messageId, const Entries& entries,
               std::function<void(const QString& action)> run);
};

}  // namespace orvel::ui::chat
