#pragma once

// Dragging picture files onto the chat pane: the drop target around the pane, the framed notice
// shown while something hovers over it, and the reading of what was dropped (folders, files of
// the wrong type, files beyond the room left in the message, files that cannot be read, each
// counted so the pane can say what happened).

#include <QObject>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#ifndef Q_MOC_RUN
#include "app/state/image_rules.hpp"
#endif

class QMimeData;

namespace orvel::ui::chat {

struct DroppedItem {
  bool folder = false;
  QString path;
  std::optional<qint64> size;       // as the drop reports it
  std::optional<QByteArray> bytes;  // already at hand
};

struct DropResult {
  std::vector<state::PickedImage> images;
  int more = 0;        // image files left out for want of room
  int unreadable = 0;  // folders, and files whose reading failed
  int wrongType = 0;   // files whose extension is not a picture's
};

// The dropped items of a drag's data: local files and folders, in drop order.
std::vector<DroppedItem> droppedItems(const QMimeData& data);
// `room`: how many more pictures the message may take. Never fails.
DropResult readDropped(const std::vector<DroppedItem>& items, int room);

// Makes `target` a drop target while `enabled()` holds: a drag entering calls onHover(true), one
// leaving onHover(false), a drop onHover(false) and then onDrop(items).
class DropZone : public QObject {
 public:
  DropZone(QWidget* target, std::function<bool()> enabled, std::function<void(bool)> onHover,
           std::function<void(std::vector<DroppedItem>)> onDrop);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* target_;
  std::function<bool()> enabled_;
  std::function<void(bool)> onHover_;
  std::function<void(std::vector<DroppedItem>)> onDrop_;
};

// The notice over the pane while files hover: dark fill, a green frame, the text in the middle.
// Pointer events pass through it.
class DropOverlay : public QWidget {
 public:
  explicit DropOverlay(QWidget* parent);
  void setText(const QString& text);
  QString text() const { return text_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
};

}  // namespace orvel::ui::chat
