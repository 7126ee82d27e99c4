#include "app/ui/shell/unread_badge.hpp"

#include <QPainter>
#include <QPainterPath>

namespace orvel::ui::shell {

QString UnreadBadge::text() const {
  if (count < 1) return {};
  return count < 10 ? QString::number(count) : QStringLiteral("9+");
}

QString UnreadBadge::label() const {
  if (count == 1) return QStringLiteral("1 unread mention");
  if (count > 1) return QString::number(count) + QStringLiteral(" unread mentions");
  if (dot) return QStringLiteral("Unread messages");
  return {};
}

QString UnreadBadge::toString() const {
  if (count >= 1) return QString::number(count);
  return dot ? QStringLiteral("dot") : QStringLiteral("none");
}

UnreadBadge badgeOf(std::int64_t mentions, std::int64_t total) {
  if (mentions < 1) return UnreadBadge{0, total >= 1};
  return UnreadBadge{static_cast<int>(std::min<std::int64_t>(mentions, 1 << 30)), false};
}

void paintBadge(QPainter& painter, const UnreadBadge& badge, const QPointF& centre, double r) {
  if (badge.none()) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor::fromRgba(0xFF0E1013));
  painter.drawEllipse(centre, r, r);
  painter.setBrush(QColor::fromRgba(badge.count >= 1 ? 0xFFF5B942 : 0xFFE6E8EB));
  painter.drawEllipse(centre, 0.86 * r, 0.86 * r);
  const QString text = badge.text();
  if (!text.isEmpty()) {
    QFont font = painter.font();
    font.setWeight(QFont::ExtraBold);
    font.setPixelSize(std::max(1, static_cast<int>((text.size() == 1 ? 1.3 : 1.05) * r)));
    QPainterPath path;
    path.addText(0, 0, font, text);
    const QRectF box = path.boundingRect();
    painter.translate(centre - box.center());
    painter.fillPath(path, QColor::fromRgba(0xFF0E1013));
  }
  painter.restore();
}

QImage trayIconWithBadge(const QImage& tray, const UnreadBadge& badge) {
  if (badge.none()) return tray;
  QImage out(64, 64, QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  QPainter painter(&out);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(QRect(0, 0, 64, 64), tray);
  const double r = (badge.count >= 1 ? 0.31 : 0.24) * 64;
  paintBadge(painter, badge, QPointF(64 - r, 64 - r), r);
  painter.end();
  return out;
}

QString windowTitleFor(std::int64_t unreadTotal) {
  if (unreadTotal < 1) return QStringLiteral("Orvel");
  return QStringLiteral("(") + QString::number(unreadTotal) + QStringLiteral(") Orvel");
}

}  // namespace orvel::ui::shell
