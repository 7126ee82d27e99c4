/*
 * Lays a translucent child widget over a dialog's whole window and removes it when the dialog
 * ends. An event filter on the window keeps the veil at the window's size.
 */
#include "app/ui/theme/dialog_backdrop.hpp"

#include <QDialog>
#include <QEvent>
#include <QPainter>
#include <QPointer>

namespace orvel::ui::theme {

namespace {

class Backdrop : public QWidget {
 public:
  explicit Backdrop(QWidget* window) : QWidget(window) {
    setObjectName(QStringLiteral("dialog-backdrop"));
    setGeometry(window->rect());
    window->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == parentWidget() && event->type() == QEvent::Resize)
      setGeometry(parentWidget()->rect());
    // False passes the event on, so the window still handles its own resize.
    return false;
  }
  void paintEvent(QPaintEvent*) override {
    QPainter(this).fillRect(rect(), QColor(0, 0, 0, 140));
  }
};

}  // namespace

void dimBehind(QDialog* dialog) {
  QWidget* parent = dialog->parentWidget();
  if (!parent) return;
  // The window owns the veil and may delete it first; the QPointer then turns null.
  QPointer<Backdrop> veil = new Backdrop(parent->window());
  veil->show();
  veil->raise();
  const auto lift = [veil] {
    if (!veil) return;
    veil->hide();
    veil->deleteLater();
  };
  QObject::connect(dialog, &QDialog::finished, veil, lift);
  QObject::connect(dialog, &QObject::destroyed, veil, lift);
}

}  // namespace orvel::ui::theme
