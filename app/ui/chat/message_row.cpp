/*
 * Lays out and paints the rows of a chat history: messages, day separators, the "New" marker and
 * the row at the top. A `MessageLayout` measures a message once, stacking its parts downwards and
 * recording rectangles and clickable targets relative to the row's own corner; `paintMessage`
 * later shifts those rectangles to where the row stands. Head texts and the hover bar are not
 * stored but worked out again by helpers that painting and target lookup share, so what is drawn
 * and what reacts stay in the same place. `estimateHeight` gives a rough height without building a
 * layout.
 */
#include "app/ui/chat/message_row.hpp"

#include <QDateTime>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "app/state/image_rules.hpp"
#include "app/state/message_format.hpp"
#include "app/state/text16.hpp"
#include "app/ui/chat/image_cache.hpp"
#include "app/ui/chat/message_text.hpp"
#include "app/ui/theme/avatar.hpp"
#include "app/ui/theme/emoji_font.hpp"
#include "app/ui/theme/lucide_glyphs.hpp"
#include "app/ui/theme/theme.hpp"

namespace orvel::ui::chat {

namespace {

const theme::Theme& theme() {
  return theme::Theme::current();
}
// Sizes in this code are written in logical pixels and converted here. Bare numbers, such as a pen
// width of 1 or an inset of 0.5, are meant in painter units and do not grow with the theme's
// scale.
double px(double logical) {
  return theme::Theme::current().pxF(logical);
}

QString idText(Id id) {
  return QString::number(id);
}

QString q(const std::string& utf8) {
  return QString::fromStdString(utf8);
}

// The text for an attachment that gets neither a picture tile nor a voice pill. A voice message
// without a stated duration is shown with the clock text for 0.
QString attachmentLine(const proto::Attachment& a, bool playsHere) {
  if (a.mime == "audio/ogg") {
    if (!playsHere)
      return QStringLiteral("Voice message: open Orvel on Windows or Android to play it");
    return QStringLiteral("Voice message (%1)").arg(clock(a.durationMs.value_or(0)));
  }
  return QStringLiteral("An attachment this version cannot show");
}

double lineHeight(const QFont& font) {
  return QFontMetricsF(font).height();
}

// A nickname wins over the name stored in the message; without the callback, or when it has no
// nickname for this author, the message's own name is used.
QString authorShown(const RowEnv& env, const proto::Message& m) {
  if (env.nickname) {
    if (auto nick = env.nickname(m.authorId)) return *nick;
  }
  return q(m.author);
}

void drawIcon(QPainter& painter, QRectF rect, char16_t glyph, double size, QColor c) {
  painter.save();
  painter.setFont(theme().iconFont(size));
  painter.setPen(c);
  painter.drawText(rect, Qt::AlignCenter, QString(QChar(glyph)));
  painter.restore();
}

// Draws the picture cropped to a circle or, when the files, the maker, the profile, its avatar or
// the pixmap is missing, a coloured disc with the name's initial. The clip and render hints are
// undone by the closing `restore`.
void paintAvatar(QPainter& painter, QRectF rect, const std::string& name,
                 const proto::Profile* profile, theme::AvatarFiles* files) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  QPainterPath clip;
  clip.addEllipse(rect);
  painter.setClipPath(clip);
  QPixmap picture;
  if (files && files->hasMaker() && profile && profile->avatar) {
    // The picture is asked for in device pixels: a 28 wide circle on a screen with ratio 2
    // requests 56, so it is not scaled up from a smaller one.
    const double ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    picture = files->picture(*profile->avatar, static_cast<int>(std::ceil(rect.width() * ratio)));
  }
  if (!picture.isNull()) {
    // Expanding covers the whole circle and lets the clip cut the excess: a 200 by 100 picture in
    // a 28 by 28 circle becomes 56 by 28, centred, losing 14 on each side.
    const QSizeF scaled = QSizeF(picture.size()).scaled(rect.size(), Qt::KeepAspectRatioByExpanding);
    const QRectF target(rect.center().x() - scaled.width() / 2,
                        rect.center().y() - scaled.height() / 2, scaled.width(), scaled.height());
    painter.drawPixmap(target, picture, QRectF(picture.rect()));
  } else {
    const auto accent = theme::accentColor(profile ? profile->accent : std::nullopt);
    painter.fillPath(clip, accent.value_or(theme::color(theme::colors::highlight)));
    QFont font = theme().font(1, QFont::DemiBold);
    // The size passed to `font` above is only a placeholder. The letter follows the circle, so a
    // height of 28 gives 12.6, rounded to 13; the lower bound of 1 is there because Qt refuses a
    // pixel size of zero.
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(0.45 * rect.height()))));
    painter.setFont(font);
    painter.setPen(accent ? theme::color(theme::colors::onPill) : QColor(Qt::white));
    painter.drawText(rect, Qt::AlignCenter, theme::initialOf(name));
  }
  painter.restore();
}

QRectF elidedText(QPainter& painter, QRectF rect, const QString& text, const QFont& font,
                  QColor c, Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter) {
  return theme::drawLine(painter, rect, text, font, c, align);
}

// The fonts and fixed heights that the layout and the painting of a message must agree on. Both
// build it afresh from the current theme with the same `touch` value, which here changes only the
// chip height.
struct Metrics {
  double side, gutter, content;
  QFont name, time, small, quoteAuthor, quote, chip, confirm;
  double headH, pinnedH, quoteH, chipH, confirmH;
  explicit Metrics(bool touch) {
    side = px(16);
    gutter = px(36);
    content = side + gutter;
    name = theme().font(14, QFont::DemiBold);
    time = theme().font(11);
    small = theme().font(11);
    quoteAuthor = theme().font(12, QFont::DemiBold);
    quote = theme().font(12);
    chip = theme().font(13);
    confirm = theme().font(13);
    // Text heights come from the font and the `px` value is a floor, so a larger font makes the
    // row taller instead of being cut off.
    headH = std::max(lineHeight(name), px(20));
    pinnedH = lineHeight(small) + px(2);
    quoteH = std::max(lineHeight(quote), px(16)) + px(4);
    chipH = px(touch ? 32 : 24);
    confirmH = px(28);
  }
};

struct HeadGeometry {
  QRectF name;
  QRectF time;
  QString nameText;
  QString timeText;
};

// Places the time directly after the name. `headTargets` and `paintMessage` both call this, so the
// tooltip areas match the drawn text.
HeadGeometry headGeometry(const RowEnv& env, QRectF head, const proto::Message& m,
                          const QDateTime& created) {
  const Metrics mx(env.touch);
  HeadGeometry g;
  g.nameText = authorShown(env, m);
  g.timeText = state::clockText(created);
  const double timeW = QFontMetricsF(mx.time).horizontalAdvance(g.timeText) + px(2);
  // The time is measured first and the name gets what is left: a head 300 wide with a time of 40
  // leaves 300 - 40 - 8 = 252. In a very narrow head the name still keeps 20 logical pixels.
  const double room = std::max(px(20), head.width() - timeW - px(8));
  const QFontMetricsF fm(mx.name);
  // Measures the name as it will look after shortening, so the time follows the visible text and
  // not the full name's width.
  const double nameW = std::min(room, fm.horizontalAdvance(
                                          fm.elidedText(g.nameText, Qt::ElideRight, room)));
  g.name = QRectF(head.left(), head.top(), nameW, head.height());
  g.time = QRectF(g.name.right() + px(8), head.top(), timeW, head.height());
  return g;
}

}  // namespace

// The hover areas of the name and time, relative to the row. They depend on nicknames and local
// time, so they are computed on request and are not part of the layout's stored targets.
std::vector<Target> headTargets(const RowEnv& env, const MessageLayout& layout) {
  if (!layout.row().showHead) return {};
  const proto::Message& m = *layout.row().message;
  state::LocalTime fallbackLocal;
  // `local` may refer to `fallbackLocal`, which therefore has to live in the same scope for as
  // long as `local` is used.
  state::LocalTime& local = env.local ? *env.local : fallbackLocal;
  const QDateTime created = local.at(m.createdAt);
  const HeadGeometry g = headGeometry(env, layout.headRect_, m, created);
  Target name{QStringLiteral("author-") + idText(m.id), g.name, RowAction::none, {}, m.id};
  name.hand = false;
  // The tooltip gives the author's own name only where a nickname is shown in its place.
  if (g.nameText != q(m.author)) name.tooltip = q(m.author);
  Target time{QStringLiteral("time-") + idText(m.id), g.time, RowAction::none,
              state::fullTime(created), m.id};
  time.hand = false;
  return {name, time};
}

// Walks down the row with `y` as the running bottom edge, adding each part that the message has:
// head, pin line, quote, text, attachments, reactions, delete question. A part's rectangle is
// fixed before `y` moves past it, so the order of these blocks is the order on screen. Targets are
// collected on the way, small ones before the larger areas that contain them.
MessageLayout::MessageLayout(const RowEnv& env, const state::MsgRow& row, double width)
    : row_(row), width_(width), textVersion_(env.textVersion), touch_(env.touch), voice_(env.voice) {
  const proto::Message& m = *row.message;
  confirming_ = env.deleteAsk == m.id;
  mentioned_ = env.mentioned && env.mentioned(m);
  const Metrics mx(env.touch);
  // At scale 1 a row 600 wide leaves 600 - 52 - 16 = 532 for content, where 52 is the side margin
  // plus the avatar gutter. The floor of 40 keeps the width positive in a tiny window.
  const double contentW = std::max(px(40), width - mx.content - mx.side);
  double y = px(row.showHead ? 8 : 2);
  const double x = mx.content;
  const QString mid = idText(m.id);

  if (row.showHead) {
    headRect_ = QRectF(x, y, contentW, mx.headH);
    y += mx.headH;
  }
  if (m.pin) {
    pinnedRect_ = QRectF(x, y, contentW, mx.pinnedH);
    targets_.push_back({QStringLiteral("pinned-") + mid, pinnedRect_, RowAction::none, {}, m.id});
    targets_.back().hand = false;
    y += mx.pinnedH;
  }
  if (m.reply) {
    quoteRect_ = QRectF(x, y, contentW, mx.quoteH);
    Target quote{QStringLiteral("quote-") + mid, quoteRect_, RowAction::none, {}, m.id};
    quote.other = m.reply->id;
    quote.hand = false;
    // The quote can be clicked only while the message it answers is loaded; otherwise the target
    // stays without an action or a hand cursor. `other` carries the quoted message's id in both
    // cases.
    if (env.loaded && env.loaded(m.reply->id)) {
      quote.action = RowAction::quote;
      quote.hand = true;
    }
    targets_.push_back(quote);
    y += mx.quoteH;
  }
  if (!m.content.empty()) {
    MessageText::Inputs inputs;
    // A row lays out a bounded text however long the message is; copying takes the whole.
    inputs.text = state::shownText(m.content).text;
    inputs.lookup = env.lookup;
    inputs.myId = env.myId;
    inputs.edited = m.editedAt.has_value();
    // The text has to be laid out right here, because its height for this width decides where
    // everything below it goes.
    text_ = std::make_unique<MessageText>(inputs, env.revealed ? env.revealed(m) : std::set<int>{});
    const double h = text_->layout(contentW);
    textRect_ = QRectF(x, y, contentW, h);
    y += h;
  }
  for (const auto& a : m.attachments) {
    Tile tile;
    tile.attachment = a;
    y += px(4);
    // `rfind` with position 0 is a prefix test, so every "image/" type becomes a picture tile.
    if (a.mime.rfind("image/", 0) == 0) {
      // `tileSize` is fed logical pixels, hence the division by the scale, and its result goes
      // back through `px`. With a scale of 1.5, a content width of 600 is passed as 400.
      const auto size = state::tileSize(a.width, a.height, contentW / theme().scale());
      tile.image = true;
      tile.rect = QRectF(x, y, px(size.width), px(size.height));
      Target open{QStringLiteral("open-attachment-") + q(a.id), tile.rect, RowAction::attachment,
                  {}, m.id};
      if (env.fileUri) open.url = env.fileUri(a.id);
      open.payload = q(a.id);
      targets_.push_back(open);
    } else if (a.mime == "audio/ogg" && env.voice.player) {
      tile.voice = true;
      // The pill's geometry starts from its own origin and is stored that way. Only `tile.rect`
      // and the targets are moved to the place in the row; painting has to shift the parts itself.
      tile.pill = voicePillGeometry(contentW);
      tile.rect = tile.pill.pill.translated(x, y);
      const QString aid = q(a.id);
      const QUrl url = env.fileUri ? env.fileUri(a.id) : QUrl();
      // Adds one target per pill part, each with the attachment's id and address. The whole pill
      // comes last, after the parts lying inside it, and parts without an action get no hand
      // cursor.
      const auto part = [&](const QString& prefix, QRectF r, RowAction action) {
        Target t{prefix + aid, r.translated(x, y), action, {}, m.id};
        t.payload = aid;
        t.url = url;
        t.hand = action != RowAction::none;
        targets_.push_back(t);
      };
      part(QStringLiteral("voice-play-"), tile.pill.play, RowAction::voicePlay);
      part(QStringLiteral("voice-wave-"), tile.pill.wave, RowAction::voiceSeek);
      part(QStringLiteral("voice-time-"), tile.pill.time, RowAction::none);
      part(QStringLiteral("voice-note-"), tile.pill.pill, RowAction::none);
      // Runs whenever a layout with this note is built, so the callback can get the same
      // attachment again after a resize or any other new layout.
      if (env.prepareVoice) env.prepareVoice(aid, url);
    } else {
      tile.line = attachmentLine(a, env.voice.playsHereOr());
      tile.rect = QRectF(x, y, contentW, lineHeight(mx.small) + px(2));
      // Marks the line only when this device cannot play voice messages. If it can but no player
      // is set, the line shows the duration and has no target.
      if (a.mime == "audio/ogg" && !env.voice.playsHereOr()) {
        Target t{QStringLiteral("voice-elsewhere-") + q(a.id), tile.rect, RowAction::none, {}, m.id};
        t.hand = false;
        targets_.push_back(t);
      }
    }
    y += tile.rect.height();
    tiles_.push_back(std::move(tile));
  }
  if (!m.reactions.empty()) {
    y += px(4);
    double cx = x;
    double cy = y;
    for (const auto& r : m.reactions) {
      const QString label = q(r.emoji) + QLatin1Char(' ') + QString::number(r.users.size());
      const double w = theme::lineWidth(label, mx.chip) + px(16);
      // A chip moves to the next line when it would pass the right edge: with 200 of room and
      // chips 80 wide, the third would end at 168 + 80 = 248 and wraps. `cx > x` keeps a chip
      // wider than the row on its line, since wrapping would only leave an empty one above it.
      if (cx > x && cx + w > x + contentW) {
        cx = x;
        cy += mx.chipH + px(4);
      }
      Chip chip{r, QRectF(cx, cy, w, mx.chipH)};
      Target target{QStringLiteral("reaction-") + mid + QLatin1Char('-') + q(r.emoji), chip.rect,
                    RowAction::reaction, {}, m.id};
      target.payload = q(r.emoji);
      QStringList names;
      // The tooltip lists who reacted, in the order stored; without a name callback it shows the
      // user ids.
      for (auto user : r.users) names << (env.displayName ? env.displayName(user) : idText(user));
      target.tooltip = names.join(QStringLiteral(", "));
      targets_.push_back(target);
      chips_.push_back(std::move(chip));
      cx += w + px(4);
    }
    // `cy` is the top of the last chip line, so this accounts for every wrapped line at once.
    y = cy + mx.chipH;
  }
  if (confirming_) {
    y += px(4);
    confirmRect_ = QRectF(x, y, contentW, mx.confirmH);
    const QFontMetricsF fm(mx.confirm);
    // The buttons start after the measured width of the question. `paintMessage` draws the same
    // wording in the same font, so a change to any of these texts has to be made in both places.
    double bx = x + fm.horizontalAdvance(QStringLiteral("Delete this message?")) + px(12);
    const double dw = fm.horizontalAdvance(QStringLiteral("Delete")) + px(20);
    const double cw = fm.horizontalAdvance(QStringLiteral("Cancel")) + px(20);
    targets_.push_back({QStringLiteral("confirm-delete"), QRectF(bx, y, dw, mx.confirmH),
                        RowAction::confirmDelete, {}, m.id});
    targets_.push_back({QStringLiteral("cancel-delete"), QRectF(bx + dw + px(4), y, cw, mx.confirmH),
                        RowAction::cancelDelete, {}, m.id});
    y += mx.confirmH;
  }
  y += px(2);
  // Without touch even a one-line row is at least 24 logical pixels high. The result is then
  // rounded up, so the row takes whole pixels and its last part is not cut.
  if (!env.touch) y = std::max(y, px(24));
  height_ = std::ceil(y);

  // Head parts after the height is known: the name and time are laid out at paint time.
  if (row.showHead) {
    Target head{QStringLiteral("head-") + mid, headRect_, RowAction::none, {}, m.id};
    head.hand = false;
    targets_.push_back(head);
  }
  // Covers the full width of the row, gutter included, and needs the final height. It is added
  // last because it contains all the other targets.
  Target whole{QStringLiteral("message-") + mid, QRectF(0, 0, width, height_), RowAction::none,
               {}, m.id};
  whole.hand = false;
  targets_.push_back(whole);
}

// Defined here, where `MessageText` is a complete type, as the `unique_ptr` holding it requires
// for deletion.
MessageLayout::~MessageLayout() = default;

// Tells whether this layout can still serve the given row, width and environment. The delete
// question is compared as this row's own yes or no, not by id: when `deleteAsk` moves from message
// 5 to 9, only those two rows stop fitting.
bool MessageLayout::fits(const RowEnv& env, const state::MsgRow& row, double width) const {
  return row_ == row && width_ == width && textVersion_ == env.textVersion &&
         confirming_ == (env.deleteAsk == row.message->id) && touch_ == env.touch &&
         voice_ == env.voice;
}

// Builds the buttons shown over a hovered message, relative to the row. It returns nothing with
// touch input, for a row that is not hovered, or while the row asks about deletion. The last
// element is the frame around the buttons, and `paintMessage` relies on that position.
std::vector<Target> hoverBar(const RowEnv& env, const MessageLayout& layout, double width) {
  const proto::Message& m = *layout.row().message;
  if (env.touch || env.hovered != m.id || layout.confirming()) return {};
  const QString mid = idText(m.id);
  const bool mine = env.myId && *env.myId == m.authorId;
  // Edit and delete are offered only for the user's own messages and only while edits are allowed;
  // with no known user id nothing counts as own.
  const bool canEdit = env.editsAllowed && mine;
  std::vector<Target> buttons;
  const auto add = [&](QString prefix, QString tooltip, RowAction action, QString payload = {}) {
    Target t{prefix + mid, {}, action, std::move(tooltip), m.id};
    t.payload = std::move(payload);
    buttons.push_back(std::move(t));
  };
  add(QStringLiteral("reply-"), QStringLiteral("Reply"), RowAction::reply);
  add(QStringLiteral("react-"), QStringLiteral("React"), RowAction::react);
  if (env.pinsSupported) {
    // The payload carries the state wanted after the click, "0" for unpinned and "1" for pinned.
    // `paintMessage` also reads "0" as the sign that the message is pinned now.
    if (m.pin)
      add(QStringLiteral("pin-"), QStringLiteral("Unpin"), RowAction::pin, QStringLiteral("0"));
    else
      add(QStringLiteral("pin-"), QStringLiteral("Pin"), RowAction::pin, QStringLiteral("1"));
  }
  if (canEdit) {
    add(QStringLiteral("edit-"), QStringLiteral("Edit"), RowAction::edit);
    add(QStringLiteral("delete-"), QStringLiteral("Delete"), RowAction::askDelete);
  }
  if (!m.content.empty()) add(QStringLiteral("copy-"), QStringLiteral("Copy text"), RowAction::copy);
  const double bw = px(28);
  const double bh = px(22);
  const double pad = px(2);
  const double boxW = bw * static_cast<double>(buttons.size()) + 2 * pad;
  const double top = layout.row().showHead ? px(4) : 0;
  // The bar is set from the right edge and grows to the left with each button. Four buttons at
  // scale 1 give a box of 4 * 28 + 4 = 116, so in a row 600 wide it starts at 600 - 12 - 116 =
  // 472.
  const double left = width - px(12) - boxW;
  for (std::size_t i = 0; i < buttons.size(); ++i)
    buttons[i].rect = QRectF(left + pad + bw * static_cast<double>(i), top + pad, bw, bh);
  Target box{QStringLiteral("message-actions-") + mid,
             QRectF(left, top, boxW, bh + 2 * pad), RowAction::none, {}, m.id};
  box.hand = false;
  buttons.push_back(box);
  return buttons;
}

// Paints from back to front: backgrounds, head, pin line, quote, text, attachments, reactions,
// delete question, and last the hover bar, which lies over the content. Stored rectangles are
// relative to the row and must go through `at` or be shifted by `topLeft`.
void paintMessage(QPainter& painter, const RowEnv& env, const MessageLayout& layout,
                  QPointF topLeft) {
  const proto::Message& m = *layout.row().message;
  const Metrics mx(env.touch);
  const double width = layout.width_;
  const QRectF rect(topLeft, QSizeF(width, layout.height()));
  const auto at = [&](QRectF r) { return r.translated(topLeft); };
  painter.save();
  const bool hovered = !env.touch && env.hovered == m.id;
  const bool highlighted = env.highlighted == m.id;
  const bool mentioned = layout.mentioned();
  if (highlighted) {
    painter.fillRect(rect, theme::color(theme::colors::accent, 0.08));
    painter.fillRect(QRectF(rect.left(), rect.top(), px(2), rect.height()),
                     theme::color(theme::colors::accent));
  }
  // The hover shade replaces the mention shade, but the mention stripe below is drawn either way.
  // On a message both highlighted and mentioned, the amber stripe covers the accent one, as it
  // comes later in the same place.
  if (hovered) {
    painter.fillRect(rect, QColor(255, 255, 255, 0x0D));
  } else if (mentioned) {
    painter.fillRect(rect, QColor(0xF5, 0xB9, 0x42, 20));
  }
  if (mentioned)
    painter.fillRect(QRectF(rect.left(), rect.top(), px(2), rect.height()),
                     theme::color(theme::colors::amber));

  state::LocalTime fallbackLocal;
  state::LocalTime& local = env.local ? *env.local : fallbackLocal;
  const QDateTime created = local.at(m.createdAt);

  if (layout.row().showHead) {
    const double avatar = px(28);
    const QRectF avatarRect(rect.left() + mx.side, rect.top() + layout.headRect_.top(), avatar,
                            avatar);
    paintAvatar(painter, avatarRect, m.author, env.profile ? env.profile(m.authorId) : nullptr,
                env.files);
    const HeadGeometry g = headGeometry(env, layout.headRect_, m, created);
    elidedText(painter, g.name.translated(topLeft), g.nameText, mx.name, QColor(Qt::white));
    elidedText(painter, g.time.translated(topLeft), g.timeText, mx.time,
               theme::color(theme::colors::secondary));
  } else if (hovered) {
    const QRectF gutter(rect.left() + mx.side, rect.top() + px(3), mx.gutter - px(4),
                        lineHeight(theme().font(10)));
    QFont f = theme().font(10);
    const QString clock = state::clockText(created);
    const double w = QFontMetricsF(f).horizontalAdvance(clock);
    // Shrinks the font so that a long clock text stays inside the gutter: a text 40 wide in a
    // space of 32 turns a pixel size of 10 into 8.
    if (w > gutter.width() && w > 0) f.setPixelSize(std::max(1, static_cast<int>(f.pixelSize() * gutter.width() / w)));
    painter.setFont(f);
    painter.setPen(theme::color(theme::colors::secondary));
    painter.drawText(gutter, Qt::AlignLeft | Qt::AlignTop, clock);
  }

  if (m.pin) {
    const QRectF r = at(layout.pinnedRect_);
    drawIcon(painter, QRectF(r.left(), r.top(), px(12), r.height()), glyph::pin, 11,
             theme::color(theme::colors::secondary));
    elidedText(painter, r.adjusted(px(16), 0, 0, 0), QStringLiteral("Pinned by ") + q(m.pin->by),
               mx.small, theme::color(theme::colors::secondary));
  }
  if (m.reply) {
    const QRectF r = at(layout.quoteRect_);
    painter.fillRect(QRectF(r.left(), r.center().y() - px(8), px(2), px(16)),
                     theme::color(theme::colors::accent));
    const QString author = q(m.reply->author);
    const double aw = QFontMetricsF(mx.quoteAuthor).horizontalAdvance(author);
    // The author takes at most half of the line, so a long name still leaves room for the excerpt
    // beside it.
    const QRectF authorRect(r.left() + px(8), r.top(), std::min(aw + px(1), r.width() / 2),
                            r.height());
    elidedText(painter, authorRect, author, mx.quoteAuthor, theme::color(theme::colors::text));
    const QRectF excerptRect(authorRect.right() + px(6), r.top(),
                             r.right() - authorRect.right() - px(6), r.height());
    if (m.reply->deleted) {
      QFont italic = mx.quote;
      italic.setItalic(true);
      elidedText(painter, excerptRect, QStringLiteral("Deleted message"), italic,
                 theme::color(theme::colors::secondary));
    } else {
      QString excerpt = QString::fromStdU16String(state::quoteText(state::toUtf16(m.reply->excerpt)));
      // The quote is a single line, so line breaks in the excerpt become spaces.
      excerpt.replace(QLatin1Char('\n'), QLatin1Char(' '));
      elidedText(painter, excerptRect, excerpt, mx.quote, theme::color(theme::colors::secondary));
    }
  }
  if (layout.text_) {
    // An empty range stands for no selection; only the message named in `env.selection` gets a
    // real one.
    std::pair<int, int> selected{0, 0};
    if (env.selection && env.selection->message == m.id)
      selected = {env.selection->start, env.selection->end};
    layout.text_->paint(painter, at(layout.textRect_).topLeft(), selected);
  }

  for (const auto& tile : layout.tiles_) {
    const QRectF r = at(tile.rect);
    if (tile.voice) {
      // The layout made this a pill because a player was set then; the pointer is checked again
      // since painting receives its own `env`.
      if (env.voice.player) {
        VoicePillGeometry g = tile.pill;
        const QPointF shift = r.topLeft();
        g.pill.translate(shift);
        g.play.translate(shift);
        g.wave.translate(shift);
        g.time.translate(shift);
        paintVoicePill(painter, g, voiceNoteLook(*env.voice.player, tile.attachment),
                       theme().scale());
      }
      continue;
    }
    if (!tile.image) {
      elidedText(painter, r, tile.line, mx.small, theme::color(theme::colors::secondary));
      continue;
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(r, px(6), px(6));
    painter.setClipPath(clip);
    ImageCache::Picture picture;
    if (env.images && env.fileUri) {
      // The width asked for depends only on the screen's ratio, 720 at a ratio of 2, and not on
      // the tile. Resizing the window therefore keeps asking the cache for the same size.
      const int decodeWidth = static_cast<int>(std::ceil(env.devicePixelRatio * 360));
      picture = env.images->picture(env.fileUri(tile.attachment.id), decodeWidth,
                                    tile.attachment.size);
    } else {
      // With no cache or no way to form an address, the tile shows the loading arc instead of the
      // failure icon.
      picture.state = ImageCache::State::loading;
    }
    if (picture.state == ImageCache::State::ready) {
      // Fitted inside the tile without cropping, aligned left.
      const QSizeF fitted = QSizeF(picture.image.size()).scaled(r.size(), Qt::KeepAspectRatio);
      painter.setRenderHint(QPainter::SmoothPixmapTransform);
      painter.drawImage(QRectF(r.topLeft(), fitted), picture.image);
    } else {
      painter.fillRect(r, theme::color(theme::colors::page));
      painter.fillRect(r, QColor(255, 255, 255, 10));
      if (picture.state == ImageCache::State::failed) {
        drawIcon(painter, r, glyph::imageOff, 20, theme::color(theme::colors::secondary));
      } else {
        const double d = px(18);
        const QRectF arc(r.center().x() - d / 2, r.center().y() - d / 2, d, d);
        painter.setPen(QPen(theme::color(theme::colors::accent), px(2)));
        // Qt counts arcs in sixteenths of a degree, with negative spans running clockwise: this
        // one starts at the top and covers three quarters of the circle. It takes no spin value,
        // so it stands still.
        painter.drawArc(arc, 90 * 16, -270 * 16);
      }
    }
    painter.restore();
  }

  for (const auto& chip : layout.chips_) {
    const QRectF r = at(chip.rect);
    // Chips the user has a part in are drawn in the accent colour; without a known user id none
    // are.
    const bool mineIn = env.myId && std::find(chip.reaction.users.begin(), chip.reaction.users.end(),
                                              *env.myId) != chip.reaction.users.end();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (mineIn) {
      painter.setPen(QPen(theme::color(theme::colors::accent), 1));
      painter.setBrush(theme::color(theme::colors::accent, 0.15));
    } else {
      painter.setPen(QPen(theme::color(theme::colors::border), 1));
      painter.setBrush(theme::color(theme::colors::raised));
    }
    // The half-pixel inset puts the centre of the 1 pixel outline on pixel centres, which keeps it
    // sharp and inside the chip's rectangle.
    painter.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), r.height() / 2, r.height() / 2);
    theme::drawLine(painter, r,
                    q(chip.reaction.emoji) + QLatin1Char(' ') +
                        QString::number(chip.reaction.users.size()),
                    mx.chip,
                    mineIn ? theme::color(theme::colors::accent) : theme::color(theme::colors::text),
                    Qt::AlignCenter);
    painter.restore();
  }

  if (layout.confirming_) {
    const QRectF r = at(layout.confirmRect_);
    painter.setFont(mx.confirm);
    painter.setPen(theme::color(theme::colors::red));
    painter.drawText(r, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Delete this message?"));
    // The button labels are drawn into the rectangles of the stored targets, found by their
    // action, so a label cannot drift from the area that reacts to it.
    for (const auto& t : layout.targets_) {
      if (t.action == RowAction::confirmDelete || t.action == RowAction::cancelDelete) {
        painter.setPen(t.action == RowAction::confirmDelete ? theme::color(theme::colors::red)
                                                            : theme::color(theme::colors::text));
        painter.drawText(t.rect.translated(topLeft), Qt::AlignCenter,
                         t.action == RowAction::confirmDelete ? QStringLiteral("Delete")
                                                              : QStringLiteral("Cancel"));
      }
    }
  }

  const auto bar = hoverBar(env, layout, width);
  if (!bar.empty()) {
    const Target& box = bar.back();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(theme::color(theme::colors::border), 1));
    painter.setBrush(theme::color(theme::colors::raised));
    const QRectF b = box.rect.translated(topLeft);
    painter.drawRoundedRect(b.adjusted(0.5, 0.5, -0.5, -0.5), px(6), px(6));
    // Stops before the last element, which is the frame already drawn above.
    for (std::size_t i = 0; i + 1 < bar.size(); ++i) {
      const Target& t = bar[i];
      char16_t g = glyph::reply;
      QColor c = theme::color(theme::colors::text);
      switch (t.action) {
        case RowAction::reply: g = glyph::reply; break;
        case RowAction::react: g = glyph::smilePlus; break;
        case RowAction::pin:
          g = glyph::pin;
          if (t.payload == QStringLiteral("0"))
            c = theme::color(theme::colors::accent);  // pinned: filled look
          break;
        case RowAction::edit: g = glyph::pencil; break;
        case RowAction::askDelete:
          g = glyph::trash;
          c = theme::color(theme::colors::red);
          break;
        case RowAction::copy: g = glyph::copy; break;
        default: break;
      }
      drawIcon(painter, t.rect.translated(topLeft), g, 16, c);
    }
  }
  painter.restore();
}

double dayRowHeight() {
  return std::ceil(px(32));
}

double newRowHeight() {
  return std::ceil(px(24));
}

namespace {

// Gives the separator's label, worked out against the current time on each call, so it is not
// fixed when the row is made. `full` may be null; otherwise it receives the full date.
QString dayText(const RowEnv& env, const state::DayRow& row, QString* full) {
  state::LocalTime fallbackLocal;
  state::LocalTime& local = env.local ? *env.local : fallbackLocal;
  const QDateTime date = local.at(row.at);
  const QDateTime now = local.at(QDateTime::currentMSecsSinceEpoch());
  if (full) *full = state::fullDate(date);
  return state::dayLabel(date, now);
}

// Centres a box around the label with 8 logical pixels to spare on each side: a label 60 wide gets
// a box of 76, which in a row 600 wide begins at 300 - 38 = 262. The separator's lines end at this
// box, and the tooltip area is the same box.
QRectF dayLabelRect(const RowEnv& env, const state::DayRow& row, QRectF rect, QString* label,
                    QString* full) {
  *label = dayText(env, row, full);
  const QFont font = theme().font(12);
  const double w = QFontMetricsF(font).horizontalAdvance(*label) + px(16);
  return QRectF(rect.center().x() - w / 2, rect.top(), w, rect.height());
}

}  // namespace

void paintDay(QPainter& painter, const RowEnv& env, const state::DayRow& row, QRectF rect) {
  QString label;
  QString full;
  const QRectF labelRect = dayLabelRect(env, row, rect, &label, &full);
  // Rounding and adding 0.5 puts the thin line in the middle of a pixel row, so a centre of 16
  // draws at 16.5.
  const double y = std::round(rect.center().y()) + 0.5;
  painter.save();
  painter.setPen(QPen(QColor(255, 255, 255, 31), 1));
  painter.drawLine(QPointF(rect.left() + px(16), y), QPointF(labelRect.left(), y));
  painter.drawLine(QPointF(labelRect.right(), y), QPointF(rect.right() - px(16), y));
  painter.setFont(theme().font(12));
  painter.setPen(theme::color(theme::colors::secondary));
  painter.drawText(labelRect, Qt::AlignCenter, label);
  painter.restore();
}

std::vector<Target> dayTargets(const RowEnv& env, const state::DayRow& row, QRectF rect) {
  QString label;
  QString full;
  const QRectF labelRect = dayLabelRect(env, row, rect, &label, &full);
  Target whole{QStringLiteral("day-") + idText(row.firstId), rect, RowAction::none};
  whole.hand = false;
  Target text{QStringLiteral("day-label-") + idText(row.firstId), labelRect, RowAction::none};
  text.hand = false;
  // The full date appears as a tooltip only when the label does not already say it.
  if (label != full) text.tooltip = full;
  return {text, whole};
}

void paintNew(QPainter& painter, QRectF rect) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const QFont font = theme().font(11, QFont::DemiBold);
  const QString text = QStringLiteral("New");
  const double pillW = QFontMetricsF(font).horizontalAdvance(text) + px(12);
  const double pillH = lineHeight(font) + px(2);
  const double y = rect.center().y();
  const QRectF pill(rect.right() - px(16) - pillW, y - pillH / 2, pillW, pillH);
  // The line runs from the left margin to the pill's edge. With a pill 36 wide in a row 600 wide,
  // the pill starts at 548 and the line is 532 long.
  painter.fillRect(
      QRectF(rect.left() + px(16), std::round(y), pill.left() - rect.left() - px(16), 1),
      theme::color(theme::colors::accent));
  painter.setPen(Qt::NoPen);
  painter.setBrush(theme::color(theme::colors::accent));
  painter.drawRoundedRect(pill, pillH / 2, pillH / 2);
  painter.setFont(font);
  painter.setPen(theme::color(theme::colors::onPill));
  painter.drawText(pill, Qt::AlignCenter, text);
  painter.restore();
}

// These heights must hold what `paintTop` draws for the same state. The empty state needs the
// most: a gap of 24, the badge of 56, a gap of 12, the title, a gap of 4 and one more line.
double topRowHeight(const RowEnv& env) {
  switch (env.top) {
    case TopState::nothing: return 0;
    case TopState::loading: return std::ceil(px(16 + 24));
    case TopState::failed: return std::ceil(px(32 + 16));
    case TopState::start: return std::ceil(px(40));
    case TopState::empty: return std::ceil(px(160));
  }
  return 0;
}

namespace {

// Centres the error text and the button as one group and returns the button's part. With a text of
// 180 and a button of 60 around a centre of 300, the group starts at 176 and the button at 364.
// `paintTop` and `topTargets` both use it, so the drawn button is the one that reacts.
QRectF retryRect(QRectF rect) {
  const QFont font = theme().font(14);
  const double tw = QFontMetricsF(font).horizontalAdvance(QStringLiteral("Could not load messages."));
  const double bw = QFontMetricsF(font).horizontalAdvance(QStringLiteral("Retry")) + px(24);
  const double total = tw + px(8) + bw;
  const double left = rect.center().x() - total / 2;
  return QRectF(left + tw + px(8), rect.center().y() - px(16), bw, px(32));
}

}  // namespace

void paintTop(QPainter& painter, const RowEnv& env, QRectF rect, int spin) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  switch (env.top) {
    case TopState::nothing: break;
    case TopState::loading: {
      const double d = px(16);
      const QRectF arc(rect.center().x() - d / 2, rect.center().y() - d / 2, d, d);
      painter.setPen(QPen(theme::color(theme::colors::accent), px(2), Qt::SolidLine, Qt::RoundCap));
      // `spin` is the starting angle in degrees; the arc turns only if the caller passes a new
      // value for each repaint.
      painter.drawArc(arc, spin * 16, 270 * 16);
      break;
    }
    case TopState::failed: {
      const QRectF button = retryRect(rect);
      painter.setFont(theme().font(14));
      painter.setPen(theme::color(theme::colors::red));
      // Right-aligned so that the text ends 8 logical pixels before the button, wherever the
      // button was placed.
      painter.drawText(QRectF(rect.left(), rect.top(), button.left() - px(8) - rect.left(),
                              rect.height()),
                       Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("Could not load messages."));
      painter.setPen(QPen(QColor(0x4A, 0x51, 0x60), 1));
      painter.setBrush(Qt::NoBrush);
      painter.drawRoundedRect(button.adjusted(0.5, 0.5, -0.5, -0.5), px(8), px(8));
      painter.setPen(theme::color(theme::colors::text));
      painter.drawText(button, Qt::AlignCenter, QStringLiteral("Retry"));
      break;
    }
    case TopState::start: {
      painter.setFont(theme().font(13));
      painter.setPen(theme::color(theme::colors::secondary));
      painter.drawText(rect.adjusted(px(16), 0, -px(16), 0), Qt::AlignLeft | Qt::AlignVCenter,
                       QStringLiteral("This is the start of #") + env.channelName +
                           QLatin1Char('.'));
      break;
    }
    case TopState::empty: {
      const double badge = px(56);
      const QRectF circle(rect.left() + px(16), rect.top() + px(24), badge, badge);
      painter.setPen(Qt::NoPen);
      painter.setBrush(theme::color(theme::colors::accent, 0.15));
      painter.drawEllipse(circle);
      drawIcon(painter, circle, glyph::hash, 28, theme::color(theme::colors::accent));
      const QFont title = theme().font(20, QFont::DemiBold);
      const double titleH = lineHeight(title);
      const QRectF titleRect(rect.left() + px(16), circle.bottom() + px(12),
                             rect.width() - px(32), titleH);
      elidedText(painter, titleRect, QStringLiteral("Welcome to #") + env.channelName, title,
                 QColor(Qt::white));
      elidedText(painter,
                 QRectF(titleRect.left(), titleRect.bottom() + px(4), titleRect.width(),
                        lineHeight(theme().font(14))),
                 QStringLiteral("This is the start of the channel. Say hi!"), theme().font(14),
                 theme::color(theme::colors::secondary));
      break;
    }
  }
  painter.restore();
}

// In the failed state only the retry button is a target; the other visible states give one target
// for the whole row, without a hand cursor, and `nothing` gives none.
std::vector<Target> topTargets(const RowEnv& env, QRectF rect) {
  Target t;
  t.rect = rect;
  t.hand = false;
  switch (env.top) {
    case TopState::failed: {
      Target retry{QStringLiteral("retry-history"), retryRect(rect), RowAction::retryHistory};
      return {retry};
    }
    case TopState::start:
      t.id = QStringLiteral("chat-start");
      return {t};
    case TopState::empty:
      t.id = QStringLiteral("chat-empty");
      return {t};
    case TopState::loading:
      t.id = QStringLiteral("chat-loading");
      return {t};
    case TopState::nothing: break;
  }
  return {};
}

double estimateHeight(const state::MsgRow& row, double width) {
  // Lines of roughly 7.5 logical pixels a character, plus the fixed parts.
  const proto::Message& m = *row.message;
  // The 68 is the constructor's 16 + 36 + 16 of margins and gutter; the two have to change
  // together, or the estimates drift from the real heights.
  const double contentW = std::max(px(40), width - px(68));
  double h = px(row.showHead ? 8 + 20 : 2) + px(2);
  if (!m.content.empty()) {
    // Of what the row shows at most (a code point takes up to four bytes).
    const auto shown =
        std::string_view(m.content).substr(0, 4 * state::kShownCodePoints);
    const double chars = std::min(static_cast<double>(shown.size()),
                                  static_cast<double>(state::kShownCodePoints));
    // For 200 plain characters in a width of 532 at scale 1, 200 * 7.5 / 532 is 2.8, so 3 lines or
    // 57 pixels. With a head and no other parts the row comes to 30 + 57 = 87.
    const double lines = std::max(1.0, std::ceil(chars * px(7.5) / contentW));
    const auto breaks = static_cast<double>(std::count(shown.begin(), shown.end(), '\n'));
    h += (lines + breaks) * px(19);
  }
  for (const auto& a : m.attachments) {
    h += px(4);
    if (a.mime.rfind("image/", 0) == 0)
      h += px(state::tileSize(a.width, a.height, contentW / theme().scale()).height);
    else
      h += px(16);
  }
  // Room for a single line of chips, 4 + 24; chips that wrap, or the taller touch ones, make the
  // real row higher than this estimate.
  if (!m.reactions.empty()) h += px(28);
  if (m.pin) h += px(15);
  if (m.reply) h += px(20);
  return std::ceil(std::max(h, px(24)));
}

}  // namespace orvel::ui::chat
