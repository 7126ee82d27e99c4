#pragma once

// The pictures waiting to be sent, above the composer: one 72 px thumbnail each, cropped to
// fill, with a small close mark that removes it. Thumbnails decode on a worker thread.

#include <QHash>
#include <QImage>
#include <QThreadPool>
#include <QWidget>
#include <functional>
#include <vector>

#ifndef Q_MOC_RUN
#include "app/state/pending_image.hpp"
#endif

class QHBoxLayout;

namespace orvel::ui::chat {

class PendingStrip : public QWidget {
  Q_OBJECT

 public:
  explicit PendingStrip(QWidget* parent = nullptr);
  ~PendingStrip() override;

  void setImages(const std::vector<state::PendingImage>& images, bool removable, bool touch);
  std::size_t count() const { return images_.size(); }
  // Nothing while not given (a send runs).
  std::function<void(int)> onRemove;
  void waitForThumbnails() { pool_.waitForDone(); }

 private:
  void rebuild();
  QImage thumbnail(const state::PendingImage& image);

  std::vector<state::PendingImage> images_;
  bool removable_ = true;
  bool touch_ = false;
  QHBoxLayout* row_;
  QThreadPool pool_;
  // Keyed by the bytes' data pointer: the bytes are shared, not copied, between drafts.
  QHash<const void*, QImage> thumbs_;
  QHash<const void*, bool> failed_;
};

}  // namespace orvel::ui::chat
