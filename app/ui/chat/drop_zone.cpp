/*
 * Turns files dragged onto a widget into picture data. DropZone watches the target's drag events
 * and, on a drop, passes on the list from droppedItems, which holds paths but no contents.
 * readDropped then loads those items in the calling thread and counts the ones it leaves out.
 * DropOverlay only paints a notice; showing it is up to the owner, who can follow the hover
 * callback.
 */
#include "app/ui/chat/drop_zone.hpp"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QUrl>
#include <array>

#include "app/log/logging.hpp"
#include "app/ui/theme/theme.hpp"

namespace orvel::ui::chat {

namespace {

constexpr std::array<const char*, 10> kImageExtensions{"png",  "apng",  "jpg", "jpeg", "jpe",
                                                       "jfif", "pjpeg", "pjp", "gif",  "webp"};

// Only the extension is checked, in any letter case. "photo.PNG?x=1.txt" is cut to "photo.PNG" and
// passes as png, while "notes.txt" fails.
bool imageName(const QString& name) {
  // The type test looks at the name up to its first "?".
  const QString base = name.section(QLatin1Char('?'), 0, 0);
  const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
  // A name whose only dot comes first, such as ".png", counts as having no extension too.
  if (dot <= 0) return true;  // no extension: the bytes decide
  const QString ext = base.mid(dot + 1).toLower();
  for (const char* known : kImageExtensions)
    if (ext == QLatin1String(known)) return true;
  return false;
}

}  // namespace

// Leaves size and bytes unset, so readDropped goes to the disk for these items. URLs that are not
// local files are dropped without being counted.
std::vector<DroppedItem> droppedItems(const QMimeData& data) {
  std::vector<DroppedItem> items;
  for (const QUrl& url : data.urls()) {
    if (!url.isLocalFile()) continue;
    DroppedItem item;
    item.path = url.toLocalFile();
    item.folder = QFileInfo(item.path).isDir();
    items.push_back(std::move(item));
  }
  return items;
}

// Each item ends in exactly one place: the images or one of the three counters. Type is tested
// before room, so with room 2 the files a.png, b.txt, c.png and d.png give two images, wrongType 1
// and more 1.
DropResult readDropped(const std::vector<DroppedItem>& items, int room) {
  DropResult out;
  for (const auto& item : items) {
    if (item.folder) {
      ++out.unreadable;
      continue;
    }
    QString name = item.path.section(QLatin1Char('/'), -1).section(QLatin1Char('\\'), -1);
    if (name.isEmpty()) name = QStringLiteral("dropped-file");
    if (!imageName(name)) {
      ++out.wrongType;
      continue;
    }
    // The count is cast to int so that a negative room compares as a number below zero and admits
    // nothing.
    if (static_cast<int>(out.images.size()) >= room) {
      ++out.more;
      continue;
    }
    // The try block covers a single item, so one failed read is counted and the rest still go on.
    try {
      state::PickedImage image;
      image.name = name.toStdString();
      qint64 size = 0;
      if (item.size) {
        size = *item.size;
      } else if (item.bytes) {
        size = item.bytes->size();
      } else {
        const QFileInfo info(item.path);
        if (!info.exists()) throw std::runtime_error("missing");
        size = info.size();
      }
      if (size > state::kMaxImageBytes) {
        // An oversized picture stays in the list without bytes, and so uses up one place of the
        // room.
        image.tooLarge = true;
      } else if (item.bytes) {
        image.bytes = *item.bytes;
      } else {
        QFile file(item.path);
        if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("unreadable");
        // Asking for one byte more than the limit shows that a file is larger than its stated
        // size, for example because it has grown since, without loading all of it.
        image.bytes = file.read(state::kMaxImageBytes + 1);
        if (image.bytes.size() > state::kMaxImageBytes) {
          image.bytes.clear();
          image.tooLarge = true;
        }
      }
      out.images.push_back(std::move(image));
    } catch (const std::exception& error) {
      log::Logger("drop").warning("dropped file not read: " + log::errorTypeName(error));
      ++out.unreadable;
    }
  }
  return out;
}

// The target becomes the parent and so destroys this object with itself. All three callbacks must
// be set, as eventFilter calls them without a check.
DropZone::DropZone(QWidget* target, std::function<bool()> enabled,
                   std::function<void(bool)> onHover,
                   std::function<void(std::vector<DroppedItem>)> onDrop)
    : QObject(target),
      target_(target),
      enabled_(std::move(enabled)),
      onHover_(std::move(onHover)),
      onDrop_(std::move(onDrop)) {
  target->setAcceptDrops(true);
  target->installEventFilter(this);
}

// Returning true keeps the event from the target's own handlers; false lets it through.
bool DropZone::eventFilter(QObject* watched, QEvent* event) {
  if (watched != target_) return false;
  switch (event->type()) {
    case QEvent::DragEnter: {
      auto* e = static_cast<QDragEnterEvent*>(event);
      if (!enabled_() || !e->mimeData()->hasUrls()) return false;
      e->acceptProposedAction();
      onHover_(true);
      return true;
    }
    case QEvent::DragMove: {
      auto* e = static_cast<QDragMoveEvent*>(event);
      if (!enabled_()) return false;
      e->acceptProposedAction();
      return true;
    }
    // Not tied to enabled_, so the hover state is cleared even if dropping was disabled during the
    // drag.
    case QEvent::DragLeave:
      onHover_(false);
      return true;
    case QEvent::Drop: {
      auto* e = static_cast<QDropEvent*>(event);
      if (!enabled_()) return false;
      e->acceptProposedAction();
      // Qt sends no DragLeave after a drop, so the hover state has to be ended here.
      onHover_(false);
      // The mime data is only valid during the event, so the paths are copied out now.
      onDrop_(droppedItems(*e->mimeData()));
      return true;
    }
    default: return false;
  }
}

DropOverlay::DropOverlay(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("drop-overlay"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* label = new QLabel(this);
  label->setObjectName(QStringLiteral("drop-overlay-text"));
  label->hide();  // the text is painted; the label carries it for tests
  hide();
}

void DropOverlay::setText(const QString& text) {
  text_ = text;
  findChild<QLabel*>(QStringLiteral("drop-overlay-text"))->setText(text);
  update();
}

void DropOverlay::paintEvent(QPaintEvent*) {
  const theme::Theme& t = theme::Theme::current();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The inset keeps the frame and its rounded corners clear of the widget's edge.
  const QRectF r = QRectF(rect()).adjusted(t.pxF(8), t.pxF(8), -t.pxF(8), -t.pxF(8));
  painter.setPen(QPen(theme::color(theme::colors::accent), t.pxF(2)));
  painter.setBrush(QColor(0x0E, 0x10, 0x13, 220));
  painter.drawRoundedRect(r, t.pxF(12), t.pxF(12));
  painter.setFont(t.font(18, QFont::DemiBold));
  painter.setPen(Qt::white);
  painter.drawText(r, Qt::AlignCenter | Qt::TextWordWrap, text_);
}

}  // namespace orvel::ui::chat
