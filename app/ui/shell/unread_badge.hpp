#pragma once

// The unread badge on the tray icon: the number of unread mentions, or a plain dot when there
// are unread messages but no mention.

#include <QImage>
#include <QString>

class QPainter;
class QPointF;

namespace orvel::ui::shell {

struct UnreadBadge {
  int count = 0;     // unread mentions
  bool dot = false;  // unread messages without a mention
  friend bool operator==(const UnreadBadge&, const UnreadBadge&) = default;

  bool none() const { return count < 1 && !dot; }
  // The digits below 10, "9+" from 10; empty for the dot and for none.
  QString text() const;
  // "1 unread mention", "3 unread mentions", "Unread messages", or empty.
  QString label() const;
  // "none", "dot" or the count.
  QString toString() const;
};

UnreadBadge badgeOf(std::int64_t mentions, std::int64_t total);

// The badge at `centre` with radius `r`: a dark ring, an amber disc for a count or a light one
// for the dot, and the text.
void paintBadge(QPainter& painter, const UnreadBadge& badge, const QPointF& centre, double r);

// The tray picture with the badge in its lower right corner, both edges touching; the plain
// picture without a badge.
QImage trayIconWithBadge(const QImage& tray, const UnreadBadge& badge);

// "Orvel", or "(3) Orvel" with three unread messages.
QString windowTitleFor(std::int64_t unreadTotal);

}  // namespace orvel::ui::shell
