/*
 * Shows a popup grid of emoji read from a bundled JSON resource and hands each pick to a callback.
 * The tab buttons, the search field and the skin tone button all end in fill(), which copies the
 * texts and labels into the painted grid; a click there comes back through pick(), which updates
 * the recents before calling onPicked. Groups are passed around as positions in kGroups, with -1
 * for the recents, and not as the ids the data uses. The loaded emoji and the recents are
 * function-local statics shared by all pickers. The two coroutines at the end open a picker, wait
 * on a latch until it closes and then give the focus back.
 */
#include "app/ui/chat/emoji_picker.hpp"

#include <qcoro/qcorosignal.h>

#include <QApplication>
#include <QFile>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/log/logging.hpp"
#include "app/ui/chat/latch.hpp"
#include "app/ui/theme/emoji_font.hpp"
#include "app/ui/theme/lucide_glyphs.hpp"
#include "app/ui/theme/theme.hpp"

namespace orvel::ui::chat {

namespace {

const theme::Theme& theme() {
  return theme::Theme::current();
}

struct GroupInfo {
  // The number the data file uses. It differs from the position in the table once group 2 is
  // skipped: "Animals & Nature" has id 3 but position 2.
  int id;
  const char* name;
  char16_t icon;
};

// The packaged data's groups in its order; group 2 (skin-tone components) is not offered.
constexpr GroupInfo kGroups[] = {
    {0, "Smileys & Emotion", glyph::smile}, {1, "People & Body", glyph::hand},
    {3, "Animals & Nature", glyph::leaf},    {4, "Food & Drink", glyph::apple},
    {5, "Travel & Places", glyph::plane},    {6, "Activities", glyph::trophy},
    {7, "Objects", glyph::lightbulb},        {8, "Symbols", glyph::heart},
    {9, "Flags", glyph::flag},
};

// The grid of one category or of search results: painted cells, 8 to a row.
class EmojiGrid : public QWidget {
 public:
  explicit EmojiGrid(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("emoji-grid"));
    // Without tracking, move events arrive only while a button is held, and the hover highlight
    // would not follow the pointer.
    setMouseTracking(true);
  }
  // Both vectors run in parallel: labels[i] is the tooltip of emojis[i]. The grid owns its copies,
  // so later changes to the recents do not reach the cells on show.
  void setEmojis(std::vector<QString> emojis, std::vector<QString> labels) {
    emojis_ = std::move(emojis);
    labels_ = std::move(labels);
    // Rounds up to whole rows: 17 emoji give (17 + 7) / 8 = 3 rows. An empty list still gets one
    // row of height, which leaves room for the empty text.
    const int rows = static_cast<int>((emojis_.size() + 7) / 8);
    setFixedHeight(std::max(1, rows) * cell());
    update();
  }
  const std::vector<QString>& emojis() const { return emojis_; }
  std::function<void(const QString&)> onPick;
  QString emptyText;

 protected:
  // Cells are square and an eighth of the width. The minimum of 1 keeps indexAt() from dividing by
  // zero in a very narrow widget.
  int cell() const { return std::max(1, width() / 8); }
  void paintEvent(QPaintEvent* event) override {
    QPainter painter(this);
    if (emojis_.empty() && !emptyText.isEmpty()) {
      painter.setFont(theme().font(18));
      painter.setPen(theme::color(theme::colors::secondary));
      painter.drawText(rect(), Qt::AlignCenter, emptyText);
      return;
    }
    painter.setFont(theme::emojiFont(28 * 0.8));
    const int c = cell();
    for (std::size_t i = 0; i < emojis_.size(); ++i) {
      const QRect r(static_cast<int>(i % 8) * c, static_cast<int>(i / 8) * c, c, c);
      // Cells outside the exposed area are skipped, so scrolling through a long category draws
      // only the rows that came into view.
      if (!r.intersects(event->rect())) continue;
      if (static_cast<int>(i) == hovered_)
        painter.fillRect(r, theme::color(theme::colors::highlight));
      painter.drawText(r, Qt::AlignCenter, emojis_[i]);
    }
  }
  // Maps a point to a position in emojis_, or -1 when no cell is there. With cells of 45 pixels,
  // (100, 50) is column 2, row 1, so index 10. Pixels left over at the right edge when the width
  // is no multiple of 8 fall in column 8 and count as no cell, as do the unused places of the last
  // row.
  int indexAt(QPoint p) const {
    const int c = cell();
    const int col = p.x() / c;
    const int row = p.y() / c;
    if (col < 0 || col >= 8 || row < 0) return -1;
    const auto i = static_cast<std::size_t>(row * 8 + col);
    return i < emojis_.size() ? static_cast<int>(i) : -1;
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    const int i = indexAt(event->position().toPoint());
    // Repaints only when the pointer enters another cell, not on each move.
    if (i != hovered_) {
      hovered_ = i;
      update();
    }
  }
  void leaveEvent(QEvent*) override {
    hovered_ = -1;
    update();
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    const int i = indexAt(event->position().toPoint());
    if (i >= 0 && onPick) onPick(emojis_[static_cast<std::size_t>(i)]);
  }
  // Tooltips are answered here because the cells are painted and are no widgets with tooltips of
  // their own. The text is looked up by the cell under the pointer, and other events go on to
  // QWidget.
  bool event(QEvent* e) override {
    if (e->type() == QEvent::ToolTip) {
      auto* help = static_cast<QHelpEvent*>(e);
      const int i = indexAt(help->pos());
      if (i >= 0 && static_cast<std::size_t>(i) < labels_.size())
        QToolTip::showText(help->globalPos(), labels_[static_cast<std::size_t>(i)], this);
      else
        QToolTip::hideText();
      return true;
    }
    return QWidget::event(e);
  }

 private:
  std::vector<QString> emojis_;
  std::vector<QString> labels_;
  int hovered_ = -1;
};

}  // namespace

const std::vector<EmojiGroup>& emojiGroups() {
  // The lambda runs once, on the first call, and the result is const from then on. Pointers to its
  // Emoji entries therefore stay valid, which showGroup() and search() rely on.
  static const std::vector<EmojiGroup> groups = [] {
    std::vector<EmojiGroup> out;
    // The named groups are made before the file is read, so a failed read still gives one entry
    // for each tab, with no emoji in it.
    for (const auto& g : kGroups) out.push_back({QString::fromLatin1(g.name), {}});
    QFile file(QStringLiteral(":/emoji/compact.json"));
    if (!file.open(QIODevice::ReadOnly)) {
      log::Logger("chat").warning("emoji data not read");
      return out;
    }
    const QJsonArray all = QJsonDocument::fromJson(file.readAll()).array();
    for (const QJsonValue& value : all) {
      const QJsonObject e = value.toObject();
      // An entry without a group has to be skipped explicitly: toInt() would give 0 and put it
      // among the smileys.
      if (!e.contains(QStringLiteral("group"))) continue;
      const int group = e.value(QStringLiteral("group")).toInt();
      // Finds the position for the data's group id, with out.size() standing for "not found". Id 3
      // gives slot 2; id 2 matches nothing and the entry is dropped.
      std::size_t slot = out.size();
      for (std::size_t i = 0; i < std::size(kGroups); ++i)
        if (kGroups[i].id == group) slot = i;
      if (slot == out.size()) continue;
      Emoji emoji;
      emoji.text = e.value(QStringLiteral("unicode")).toString();
      emoji.label = e.value(QStringLiteral("label")).toString();
      QStringList tags;
      for (const QJsonValue& tag : e.value(QStringLiteral("tags")).toArray()) tags << tag.toString();
      emoji.tags = tags.join(QLatin1Char(' '));
      emoji.group = group;
      for (const QJsonValue& skin : e.value(QStringLiteral("skins")).toArray())
        emoji.skins.push_back(skin.toObject().value(QStringLiteral("unicode")).toString());
      out[slot].emojis.push_back(std::move(emoji));
    }
    return out;
  }();
  return groups;
}

std::vector<QString>& emojiRecents() {
  static std::vector<QString> recents;
  return recents;
}

// Works in unscaled units and prefers the space above the anchor. In an 800 by 600 window without
// an anchor, the width is 360, the height clamp(520, 120, 360) = 360, the top 600 - 72 - 360 = 168
// and the left 784 - 360 = 424.
QRectF pickerPlacement(QSizeF available, std::optional<QRectF> anchor) {
  const double W = available.width();
  const double H = available.height();
  const double w = std::min(W - 16, 360.0);
  // The 16 is the gap of 8 to the anchor plus the margin of 8 to the window's edge. An anchor with
  // its top at 316 leaves 300, which puts the picker's top at exactly 8.
  const double above = anchor ? anchor->top() - 16 : H - 80;
  const double below = anchor ? H - anchor->bottom() - 16 : 0;
  // Opens downwards only when the space above is under 300 and the space below is larger. In a
  // window 600 high, an anchor from 100 to 140 has 84 above and 444 below, so the picker starts at
  // 140.
  const bool openBelow = anchor && above < 300 && above < below;
  const double h = std::clamp(openBelow ? below : above, 120.0, 360.0);
  double top = 0;
  if (openBelow)
    top = std::max(anchor->bottom(), 8.0);
  else if (anchor)
    top = std::max(anchor->top() - 8 - h, 8.0);
  else
    top = std::max(H - 72 - h, 8.0);
  const double right = anchor ? anchor->right() : W - 16;
  // Lines up the right edges, then keeps a margin of 8 on both sides. The inner max keeps the
  // upper bound from dropping below the lower one, which std::clamp requires.
  const double left = std::clamp(right - w, 8.0, std::max(W - w - 8, 8.0));
  return QRectF(left, top, w, h);
}

EmojiPicker::EmojiPicker(QWidget* window, std::optional<QRectF> anchor, bool closeOnPick)
    : QDialog(window), closeOnPick_(closeOnPick) {
  setObjectName(QStringLiteral("emoji-picker"));
  setAttribute(Qt::WA_DeleteOnClose);
  // A popup: a click outside it closes it, as Escape does.
  setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
  // The anchor and the window size come in scaled pixels. They are divided by the scale for
  // pickerPlacement(), and px() scales the result again before the window's global origin is
  // added.
  const double scale = theme().scale();
  std::optional<QRectF> logicalAnchor;
  if (anchor) logicalAnchor = QRectF(anchor->topLeft() / scale, anchor->size() / scale);
  const QSizeF available = window ? QSizeF(window->size()) / scale : QSizeF(800, 600);
  const QRectF place = pickerPlacement(available, logicalAnchor);
  const QPoint origin = window ? window->mapToGlobal(QPoint(0, 0)) : QPoint();
  setGeometry(QRect(origin + QPoint(theme().px(place.left()), theme().px(place.top())),
                    QSize(theme().px(place.width()), theme().px(place.height()))));
  card_ = this;
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral("QDialog#emoji-picker { background: %1; border-radius: %2px; "
                               "border: 1px solid %3; }")
                    .arg(theme::hex(theme::colors::raised), QString::number(theme().px(8)),
                         theme::hex(theme::colors::border)));
  auto* column = new QVBoxLayout(card_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // Category bar: recents (when there are any), then the groups.
  auto* bar = new QWidget(card_);
  tabs_ = new QHBoxLayout(bar);
  tabs_->setContentsMargins(theme().px(4), theme().px(2), theme().px(4), theme().px(2));
  tabs_->setSpacing(0);
  // The object name carries the position in kGroups, or -1 for the recents. fill() finds the
  // buttons by this name to colour them, so both places must build it the same way.
  const auto tab = [&](int group, char16_t g, const QString& tip) {
    auto* b = new QToolButton(bar);
    b->setObjectName(QStringLiteral("emoji-tab-%1").arg(group));
    b->setProperty("kind", "icon");
    b->setToolTip(tip);
    b->setText(QString(QChar(g)));
    b->setFont(theme().iconFont(16));
    // The buttons take no focus, so typing goes on in the search field after a tab is clicked.
    b->setFocusPolicy(Qt::NoFocus);
    connect(b, &QToolButton::clicked, this, [this, group] { showGroup(group); });
    tabs_->addWidget(b);
  };
  tab(-1, glyph::clock, QStringLiteral("Recently used"));
  for (std::size_t i = 0; i < std::size(kGroups); ++i)
    tab(static_cast<int>(i), kGroups[i].icon, QString::fromLatin1(kGroups[i].name));
  column->addWidget(bar);

  scroll_ = new QScrollArea(card_);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* grid = new EmojiGrid(scroll_);
  grid->onPick = [this](const QString& e) { pick(e); };
  grid->emptyText = QStringLiteral("No Recents");
  grid_ = grid;
  scroll_->setWidget(grid_);
  column->addWidget(scroll_, 1);

  // Bottom bar: search, skin tone, backspace.
  auto* bottom = new QWidget(card_);
  auto* row = new QHBoxLayout(bottom);
  row->setContentsMargins(theme().px(6), theme().px(4), theme().px(6), theme().px(4));
  searchField_ = new QLineEdit(bottom);
  searchField_->setObjectName(QStringLiteral("emoji-search"));
  searchField_->setPlaceholderText(QStringLiteral("Search"));
  connect(searchField_, &QLineEdit::textChanged, this, &EmojiPicker::search);
  row->addWidget(searchField_, 1);
  auto* skin = new QToolButton(bottom);
  skin->setObjectName(QStringLiteral("emoji-skin"));
  skin->setToolTip(QStringLiteral("Skin tone"));
  skin->setFont(theme::emojiFont(16));
  skin->setText(QStringLiteral("✋"));
  skin->setFocusPolicy(Qt::NoFocus);
  connect(skin, &QToolButton::clicked, this, [this, skin] {
    // Steps through 0 to 5 and wraps from 5 to 0. The array below has six entries in the same
    // order, so skin_ indexes it directly.
    setSkinTone((skin_ + 1) % 6);
    static const QString tones[] = {QStringLiteral("✋"), QStringLiteral("✋🏻"), QStringLiteral("✋🏼"),
                                    QStringLiteral("✋🏽"), QStringLiteral("✋🏾"), QStringLiteral("✋🏿")};
    skin->setText(tones[skin_]);
  });
  row->addWidget(skin);
  auto* back = new QToolButton(bottom);
  back->setObjectName(QStringLiteral("emoji-backspace"));
  back->setProperty("kind", "icon");
  back->setToolTip(QStringLiteral("Backspace"));
  back->setText(QString(QChar(glyph::backspace)));
  back->setFont(theme().iconFont(16));
  back->setFocusPolicy(Qt::NoFocus);
  connect(back, &QToolButton::clicked, this, [this] {
    if (onBackspace) onBackspace();
  });
  row->addWidget(back);
  column->addWidget(bottom);

  // Has to come after the tabs and the grid are made, since fill() uses both. Starts on the
  // recents if there are any, otherwise on the first group.
  showGroup(emojiRecents().empty() ? 0 : -1);
  setFocusProxy(searchField_);
}

// Puts `plain` first and as it is, then `emojis` in the chosen tone. The recents come in as plain
// text, so they keep the tone they were picked with.
void EmojiPicker::fill(const std::vector<const Emoji*>& emojis, const std::vector<QString>& plain) {
  std::vector<QString> texts = plain;
  // Plain texts get empty labels, which keeps the positions of both vectors in step.
  std::vector<QString> labels(plain.size());
  for (const Emoji* e : emojis) {
    // Tone 0 is the untinted text, and tones 1 to 5 are skins[0] to skins[4]: tone 3 reads
    // skins[2]. Emoji with fewer than five variants fall back to their plain text.
    texts.push_back(skin_ > 0 && e->skins.size() >= 5 ? e->skins[static_cast<std::size_t>(skin_ - 1)]
                                                      : e->text);
    labels.push_back(e->label);
  }
  static_cast<EmojiGrid*>(grid_)->setEmojis(std::move(texts), std::move(labels));
  // The shown tab in mint, the others grey.
  for (int i = -1; i < static_cast<int>(std::size(kGroups)); ++i) {
    if (auto* b = findChild<QToolButton*>(QStringLiteral("emoji-tab-%1").arg(i)))
      b->setStyleSheet(
          QStringLiteral("color: %1;")
              .arg(theme::hex(i == group_ ? theme::colors::accent : theme::colors::secondary)));
  }
}

// Takes a position in kGroups, not a data id; a negative value means the recents. A position past
// the end gives an empty grid.
void EmojiPicker::showGroup(int group) {
  group_ = group;
  if (group < 0) {
    fill({}, emojiRecents());
    return;
  }
  std::vector<const Emoji*> emojis;
  const auto& groups = emojiGroups();
  if (static_cast<std::size_t>(group) < groups.size())
    for (const auto& e : groups[static_cast<std::size_t>(group)].emojis) emojis.push_back(&e);
  fill(emojis, {});
}

// Leaves group_ alone, so the tab keeps its colour during a search and emptying the field brings
// that group back. Matches from all groups are listed in group order.
void EmojiPicker::search(const QString& text) {
  const QString q = text.trimmed().toLower();
  if (q.isEmpty()) {
    showGroup(group_);
    return;
  }
  std::vector<const Emoji*> found;
  for (const auto& g : emojiGroups())
    for (const auto& e : g.emojis)
      if (e.label.contains(q) || e.tags.contains(q)) found.push_back(&e);
  fill(found, {});
}

void EmojiPicker::setSkinTone(int tone) {
  skin_ = std::clamp(tone, 0, 5);
  // Refills whatever is on show, group or search results, because the tone is applied only while
  // filling.
  if (searchField_->text().trimmed().isEmpty())
    showGroup(group_);
  else
    search(searchField_->text());
}

// `emoji` must not refer to an element of the recents: the list is rearranged while the reference
// is still being read. The grid passes a string from its own copy.
void EmojiPicker::pick(const QString& emoji) {
  auto& recents = emojiRecents();
  // Removing an earlier copy before inserting at the front keeps each emoji once in the list:
  // picking C from A, B, C gives C, A, B.
  recents.erase(std::remove(recents.begin(), recents.end(), emoji), recents.end());
  recents.insert(recents.begin(), emoji);
  if (recents.size() > 28) recents.resize(28);
  // Runs before accept(), because pickEmoji() reads the stored choice as soon as the dialog has
  // finished.
  if (onPicked) onPicked(emoji);
  if (closeOnPick_) accept();
}

void EmojiPicker::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    reject();
    return;
  }
  QDialog::keyPressEvent(event);
}

// While a popup is open, Qt sends it presses from outside as well, with positions beyond its
// rectangle.
void EmojiPicker::mousePressEvent(QMouseEvent* event) {
  if (!rect().contains(event->position().toPoint())) reject();
  QDialog::mousePressEvent(event);
}

QCoro::Task<> showEmojiPicker(QWidget* anchor, std::function<void(const QString&)> onPicked,
                              std::function<void()> onBackspace) {
  QWidget* window = anchor ? anchor->window() : nullptr;
  // A guarded pointer, since the focused widget may be destroyed while the coroutine is suspended.
  QPointer<QWidget> focused = QApplication::focusWidget();
  std::optional<QRectF> rect;
  if (anchor && window) rect = QRectF(QRect(anchor->mapTo(window, QPoint(0, 0)), anchor->size()));
  QPointer<EmojiPicker> picker = new EmojiPicker(window, rect, false);
  picker->onPicked = std::move(onPicked);
  picker->onBackspace = std::move(onBackspace);
  const auto closed = std::make_shared<Latch>();
  // Either signal ends the wait: finished on a normal close, destroyed when the dialog goes away
  // without one, for example together with its parent window.
  QObject::connect(picker.data(), &QDialog::finished, closed.get(), &Latch::open);
  QObject::connect(picker.data(), &QObject::destroyed, closed.get(), &Latch::open);
  picker->open();
  co_await closed->wait();
  // The composer keeps its caret.
  if (focused && focused->isVisible()) focused->setFocus();
}

QCoro::Task<std::optional<QString>> pickEmoji(QWidget* owner, std::optional<QRectF> anchor) {
  QWidget* window = owner ? owner->window() : nullptr;
  std::optional<QRectF> rect;
  // The anchor is given in the owner's coordinates and is moved by the owner's offset in the
  // window, as the picker expects window coordinates.
  if (anchor && owner && window)
    rect = QRectF(anchor->topLeft() + QPointF(owner->mapTo(window, QPoint(0, 0))), anchor->size());
  QPointer<QWidget> focused = QApplication::focusWidget();
  // Shared with the callback, so the choice outlives the dialog, which deletes itself on close. It
  // stays empty when the dialog closes without a pick.
  auto chosen = std::make_shared<std::optional<QString>>();
  QPointer<EmojiPicker> picker = new EmojiPicker(window, rect, true);
  picker->onPicked = [chosen](const QString& e) { *chosen = e; };
  const auto closed = std::make_shared<Latch>();
  QObject::connect(picker.data(), &QDialog::finished, closed.get(), &Latch::open);
  QObject::connect(picker.data(), &QObject::destroyed, closed.get(), &Latch::open);
  picker->open();
  co_await closed->wait();
  if (focused && focused->isVisible()) focused->setFocus();
  co_return *chosen;
}

}  // namespace orvel::ui::chat
