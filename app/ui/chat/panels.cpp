/*
 * Builds the chat's pop-up windows: a list of pinned messages, a message search, a picture viewer
 * and an action sheet for one message. The first two share a frame that sizes and places itself
 * over the host window, and a body layout that is emptied and refilled whenever their state
 * changes. Their data comes from coroutines handed in by the caller. After each wait a copied life
 * flag is read before a member is touched, and the search also drops replies that a newer search
 * has overtaken. The windows delete themselves on closing, so whatever outlasts a click or a wait
 * holds its own copies.
 */
#include "app/ui/chat/panels.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QIcon>
#include <QPixmap>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <cmath>

#include "app/log/logging.hpp"
#include "app/state/composer_value.hpp"
#include "app/state/mentions.hpp"
#include "app/state/scalar_limit.hpp"
#include "app/ui/chat/image_cache.hpp"
#include "app/ui/chat/links.hpp"
#include "app/ui/theme/lucide_glyphs.hpp"
#include "app/ui/theme/spinner.hpp"
#include "app/ui/theme/theme.hpp"

namespace orvel::ui::chat {

namespace {

// Shares its name with the namespace. Before `::` only namespaces and types are looked up, so
// `theme::hex` still reaches the namespace while `theme()` calls this.
const theme::Theme& theme() {
  return theme::Theme::current();
}

QLabel* line(const QString& text, QRgb c, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  label->setStyleSheet(
      QStringLiteral("color: %1; font-size: %2px;").arg(theme::hex(c)).arg(theme().px(13)));
  label->setContentsMargins(theme().px(24), theme().px(24), theme().px(24), theme().px(24));
  return label;
}

// The key becomes the object name. The click is left unconnected here; closeHeaderAndAddBody()
// ties it to the dialog's reject().
QToolButton* closeButton(const char* key, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setObjectName(QString::fromLatin1(key));
  b->setProperty("kind", "icon");
  b->setToolTip(QStringLiteral("Close"));
  b->setText(QString(QChar(glyph::close)));
  b->setFont(theme().iconFont(16));
  b->setFixedSize(theme().px(32), theme().px(32));
  return b;
}

// Empties the layout until takeAt(0) answers null. The item taken out belongs to the caller and is
// deleted here; its widget does not go with it, so that is handled on its own. Widgets are hidden
// at once but deleted later, because this can run inside a click of one of them: "Try again" leads
// through load() and show() back to here. Stretches and spacings have no widget, only the item.
void clear(QVBoxLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (item->widget()) {
      item->widget()->hide();
      item->widget()->deleteLater();
    }
    delete item;
  }
}

// A glyph of the icon font as an icon (for a line edit's leading mark).
QIcon glyphIcon(char16_t g, double size, QColor c) {
  const int side = theme().px(size);
  QPixmap pixmap(side, side);
  // A new pixmap's pixels are undefined until filled.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setFont(theme().iconFont(size));
  painter.setPen(c);
  painter.drawText(pixmap.rect(), Qt::AlignCenter, QString(QChar(g)));
  return QIcon(pixmap);
}

// One message in a list of pins or results; a click chooses it.
class ResultRow : public QWidget {
 public:
  // Without `pinnedBy` the third line is left out; an empty name would still get its line.
  ResultRow(const QString& key, const QString& author, const QString& excerpt,
            std::optional<QString> pinnedBy, std::function<void()> choose, QWidget* parent)
      : QWidget(parent), choose_(std::move(choose)) {
    setObjectName(key);
    setCursor(Qt::PointingHandCursor);
    // Makes Qt repaint the row when the pointer enters or leaves, which paintEvent() needs as it
    // reads underMouse().
    setAttribute(Qt::WA_Hover);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(theme().px(16), theme().px(8), theme().px(16), theme().px(8));
    column->setSpacing(theme().px(2));
    auto* name = new QLabel(author, this);
    name->setFont(theme().font(13, QFont::DemiBold));
    name->setStyleSheet(QStringLiteral("color: white;"));
    column->addWidget(name);
    auto* text = new QLabel(excerpt, this);
    text->setWordWrap(true);
    text->setStyleSheet(QStringLiteral("color: %1; font-size: %2px;")
                            .arg(theme::hex(theme::colors::text))
                            .arg(theme().px(13)));
    // At most three lines.
    text->setMaximumHeight(3 * text->fontMetrics().lineSpacing() + 2);
    column->addWidget(text);
    if (pinnedBy) {
      auto* by = new QLabel(QStringLiteral("Pinned by ") + *pinnedBy, this);
      by->setStyleSheet(QStringLiteral("color: %1; font-size: %2px;")
                            .arg(theme::hex(theme::colors::secondary))
                            .arg(theme().px(11)));
      column->addWidget(by);
    }
  }

 protected:
  // Chooses on release, and only if the pointer is still inside, so a press can be taken back by
  // dragging off the row. Calling choose_() comes last because it can close the dialog this row
  // belongs to.
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) choose_();
  }
  void paintEvent(QPaintEvent*) override {
    if (!underMouse()) return;
    QPainter painter(this);
    // White at 13 of 255, about 5 percent, over the dialog's background.
    painter.fillRect(rect(), QColor(255, 255, 255, 0x0D));
  }

 private:
  std::function<void()> choose_;
};

// One row per message in the page's order, named by prefix and message id. "Pinned by" appears
// only if `pins` is set and the message carries a pin. The height asked for follows the rows up to
// a cap: at scale 1, rows of 180 pixels together ask for 180, while rows of 900 ask for 480 and
// scroll.
QWidget* resultList(const proto::HistoryResponse& page, const AuthorName& authorName,
                    const char* prefix, bool pins, const std::function<void(qint64)>& choose,
                    QWidget* parent) {
  auto* scroll = new QScrollArea(parent);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* inner = new QWidget(scroll);
  auto* column = new QVBoxLayout(inner);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  for (const auto& m : page.messages) {
    std::optional<QString> by;
    if (pins && m.pin) by = QString::fromStdString(m.pin->by);
    // The page is a local of the coroutine that loaded it and is gone by the time of a click, so
    // the row's callback keeps the id and its own copy of `choose`, not a reference to the
    // message.
    const qint64 id = m.id;
    column->addWidget(new ResultRow(QString::fromLatin1(prefix) + QString::number(m.id),
                                    authorName(m), QString::fromStdString(state::messageExcerpt(m, 200)),
                                    by, [choose, id] { choose(id); }, inner));
  }
  // Takes up the spare height, so that a few rows stay at the top instead of spreading out.
  column->addStretch(1);
  scroll->setWidget(inner);
  // As high as the rows, up to what the dialog allows.
  scroll->setMinimumHeight(std::min(inner->sizeHint().height(), theme().px(480)));
  return scroll;
}

QWidget* spinnerBox(QWidget* parent) {
  auto* box = new QWidget(parent);
  box->setObjectName(QStringLiteral("panel-loading"));
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(theme().px(24), theme().px(24), theme().px(24), theme().px(24));
  row->addStretch(1);
  row->addWidget(new theme::Spinner(24, 3, box));
  row->addStretch(1);
  return box;
}

}  // namespace

// --- the dialog frame -----------------------------------------------------------------------------

ChatDialog::ChatDialog(QWidget* parent, const char* key, int maxW, int maxH, double verticalAlign)
    : QDialog(parent ? parent->window() : nullptr), maxW_(maxW), maxH_(maxH), align_(verticalAlign) {
  setObjectName(QString::fromLatin1(key));
  // Closing destroys the dialog, even while a load is still waiting; that is why the panels'
  // coroutines test their life flag after resuming.
  setAttribute(Qt::WA_DeleteOnClose);
  setAttribute(Qt::WA_StyledBackground);
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  // The selector names this one object, so the border and background do not spread to child
  // widgets. The three-string arg() fills %1 to %3 in one go; the number then takes the lowest
  // marker left, %4.
  setStyleSheet(
      QStringLiteral("QDialog#%1 { background: %2; border: 1px solid %3; border-radius: %4px; }")
          .arg(QString::fromLatin1(key), theme::hex(theme::colors::raised),
               theme::hex(theme::colors::border))
          .arg(theme().px(12)));
  setMaximumSize(theme().px(maxW), theme().px(maxH));
}

// The first placing happens here: the panels fill their body while still hidden, and their show()
// skips place() until they are visible.
void ChatDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  place();
}

// Fits the dialog to its content and sets it over the host, the top-level window given to the
// constructor. Called on showing and again after each change of state, since a new body has
// another height.
void ChatDialog::place() {
  QWidget* host = parentWidget();
  if (!host) return;
  // The host's limit wins over the minimum of 160. At scale 1 with a host of 800 by 600, a 480 by
  // 560 panel whose content is 300 high becomes 480 by 300; in a host only 150 high it gets 118.
  const QSize size(std::min(theme().px(maxW_), host->width() - theme().px(32)),
                   std::min(std::max(sizeHint().height(), theme().px(160)),
                            std::min(theme().px(maxH_), host->height() - theme().px(32))));
  resize(size);
  const QPoint origin = host->mapToGlobal(QPoint(0, 0));
  // Uses the size just set. For that 480 by 300 panel in an 800 by 600 host, x is 160; an
  // alignment of 0 gives y = 300 * 1 / 2 = 150, and -0.6 gives 300 * 0.4 / 2 = 60.
  const int x = (host->width() - width()) / 2;
  // Vertical alignment on -1 (top) .. 1 (bottom).
  const int y = static_cast<int>((host->height() - height()) * (align_ + 1) / 2);
  // The clamp keeps the top edge, and with it the close button, from rising above the host when
  // the dialog ends up taller than it.
  move(origin + QPoint(x, std::max(0, y)));
}

// Finishes the frame below a header the caller has begun. `row` must be the header's own layout
// and already hold its other widgets, as the close button is appended at its right end. The
// returned layout belongs to the body, which takes all the height left over; show() clears and
// refills it.
QVBoxLayout* ChatDialog::closeHeaderAndAddBody(QVBoxLayout* column, QWidget* header,
                                               QHBoxLayout* row, const char* closeKey) {
  auto* close = closeButton(closeKey, header);
  connect(close, &QToolButton::clicked, this, &QDialog::reject);
  row->addWidget(close);
  column->addWidget(header);
  auto* divider = new QFrame(this);
  divider->setProperty("role", "divider");
  divider->setFixedHeight(1);
  column->addWidget(divider);
  auto* body = new QWidget(this);
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(0, 0, 0, 0);
  column->addWidget(body, 1);
  return layout;
}

// --- pins -----------------------------------------------------------------------------------------

PinsPanel::PinsPanel(QWidget* parent, QString channelName, Loader load, AuthorName authorName)
    : ChatDialog(parent, "pins-panel", 480, 560, 0), loader_(std::move(load)),
      authorName_(std::move(authorName)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* header = new QWidget(this);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(theme().px(16), theme().px(8), theme().px(8), theme().px(8));
  auto* icon = new QLabel(QString(QChar(glyph::pin)), header);
  icon->setFont(theme().iconFont(16));
  row->addWidget(icon);
  auto* title = new QLabel(QStringLiteral("Pinned in #") + channelName, header);
  title->setObjectName(QStringLiteral("pins-title"));
  title->setFont(theme().font(15, QFont::DemiBold));
  title->setStyleSheet(QStringLiteral("color: white;"));
  // Overrides the label's own minimum, so a long channel name is cut off instead of pushing the
  // dialog wider.
  title->setMinimumWidth(1);
  row->addWidget(title, 1);
  body_ = closeHeaderAndAddBody(column, header, row, "pins-close");
  // `this->` is needed because the constructor's parameter `load` hides the method, and it has
  // been moved from by now. body_ must be set before this call, since load() fills it with the
  // spinner straight away.
  this->load();
}

// Runs from the constructor and from the retry button, and nobody waits for the returned task.
// Failures therefore end here, as a log line and the "failed" state.
QCoro::Task<> PinsPanel::load() {
  // Copied into the coroutine's frame before the first wait, so that the check afterwards does not
  // have to go through `this`, which may be gone.
  const auto alive = alive_;
  show(QStringLiteral("loading"));
  try {
    const proto::HistoryResponse page = co_await loader_();
    if (!*alive) co_return;
    // Passing the address of a local is fine because show() builds all its rows before it returns
    // and keeps no pointer to the page.
    show(page.messages.empty() ? QStringLiteral("empty") : QStringLiteral("list"), &page);
  } catch (const std::exception& error) {
    // Touches no member, so it may run even if the panel has gone; only the error's type is
    // logged, not its message.
    log::Logger("chat").warning("pins not loaded: " + log::errorTypeName(error));
    if (*alive) show(QStringLiteral("failed"));
  }
}

// Replaces the whole body for the given state. Any state other than the three named ones falls
// through to the list and dereferences `page`, so "list" must come with a page.
void PinsPanel::show(const QString& state, const proto::HistoryResponse* page) {
  state_ = state;
  clear(body_);
  if (state == QStringLiteral("loading")) {
    body_->addWidget(spinnerBox(this));
  } else if (state == QStringLiteral("failed")) {
    body_->addWidget(line(QStringLiteral("Could not load the pins."), theme::colors::red, this));
    auto* retry = new QPushButton(QStringLiteral("Try again"), this);
    retry->setObjectName(QStringLiteral("pins-retry"));
    retry->setProperty("kind", "outlined");
    // load() hides this button as it shows the spinner, so a second click cannot start another
    // load beside the first.
    connect(retry, &QPushButton::clicked, this, [this] { load(); });
    body_->addWidget(retry, 0, Qt::AlignHCenter);
    body_->addSpacing(theme().px(16));
  } else if (state == QStringLiteral("empty")) {
    body_->addWidget(
        line(QStringLiteral("No pinned messages yet."), theme::colors::secondary, this));
  } else {
    // The choice is announced before accept() closes the panel.
    body_->addWidget(resultList(*page, authorName_, "pins-row-", true, [this](qint64 id) {
      emit chosen(id);
      accept();
    }, this));
  }
  adjustSize();
  if (isVisible()) place();
}

// --- search ---------------------------------------------------------------------------------------

namespace {

constexpr std::size_t kQueryLimit = 100;  // scalar values

}  // namespace

SearchPanel::SearchPanel(QWidget* parent, QString channelName, Searcher search,
                         AuthorName authorName)
    : ChatDialog(parent, "search-panel", 520, 600, -0.6), search_(std::move(search)),
      authorName_(std::move(authorName)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* header = new QWidget(this);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(theme().px(12), theme().px(8), theme().px(8), theme().px(8));
  field_ = new QLineEdit(header);
  field_->setObjectName(QStringLiteral("search-field"));
  field_->setPlaceholderText(QStringLiteral("Search #") + channelName);
  field_->addAction(glyphIcon(glyph::search, 16, theme::color(theme::colors::secondary)),
                    QLineEdit::LeadingPosition);
  row->addWidget(field_, 1);
  body_ = closeHeaderAndAddBody(column, header, row, "search-close");
  connect(field_, &QLineEdit::returnPressed, this, &SearchPanel::go);
  // At most 100 scalar values: what was typed or pasted is cut back from its end (an input
  // method's commit already on its way in, see eventFilter).
  field_->installEventFilter(this);
  // textEdited fires for the user's edits only, not for setText(). lastText_ and lastCursor_ still
  // describe the field before this edit, and the limiter compares the two states. The limit counts
  // scalar values, whereas QLineEdit's own maximum length counts UTF-16 units and would take most
  // emoji as two or more.
  connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) {
    state::ComposerValue before =
        state::ComposerValue::collapsed(lastText_.toStdU16String(), lastCursor_);
    state::ComposerValue after =
        state::ComposerValue::collapsed(text.toStdU16String(), field_->cursorPosition());
    const auto kept = state::scalarLimit(before, after, kQueryLimit);
    if (kept.text != after.text) {
      // The correction is made silently. The cursor handler below does not hear it either, so the
      // caret is recorded by hand at the end.
      const QSignalBlocker block(field_);
      field_->setText(QString::fromStdU16String(kept.text));
      // setText() leaves the caret at the end of the text; this puts it back where the limited
      // edit ends.
      field_->setCursorPosition(static_cast<int>(kept.end));
    }
    lastText_ = field_->text();
    lastCursor_ = field_->cursorPosition();
  });
  // Arrow keys and clicks move the caret without an edit, and the next edit has to be compared
  // from there.
  connect(field_, &QLineEdit::cursorPositionChanged, this,
          [this](int, int now) { lastCursor_ = now; });
  show(QStringLiteral("idle"));
  field_->setFocus();
}

// Cuts an input method's commit before the field takes it in. Returning false lets the event go on
// to the field, returning true swallows it.
bool SearchPanel::eventFilter(QObject* watched, QEvent* event) {
  if (watched != field_ || event->type() != QEvent::InputMethod)
    return ChatDialog::eventFilter(watched, event);
  auto* e = static_cast<QInputMethodEvent*>(event);
  // Without a commit the event adds no text, so composing is never disturbed.
  if (e->commitString().isEmpty()) return false;
  // What the commit replaces: the selection, or the span the input method names around the caret.
  int start = field_->cursorPosition();
  // With neither a selection nor a replacement the span stays empty, meaning a plain insertion at
  // the caret.
  int end = start;
  if (field_->hasSelectedText()) {
    start = field_->selectionStart();
    end = field_->selectionEnd();
  } else if (e->replacementLength() > 0) {
    // The replacement start is relative to the caret and may be negative: with the caret at 10, a
    // start of -3 and a length of 3 the span is 7 to 10.
    start += e->replacementStart();
    end = start + e->replacementLength();
  }
  const std::u16string commit = e->commitString().toStdU16String();
  // Clamped to zero first, as a negative position would turn into a huge unsigned one.
  const std::u16string fit = state::fittingCommit(
      field_->text().toStdU16String(), static_cast<std::size_t>(std::max(0, start)),
      static_cast<std::size_t>(std::max(0, end)), commit, kQueryLimit);
  if (fit == commit) return false;
  // The same event with the commit cut; its own commit fits, so it passes this filter.
  QInputMethodEvent cut(e->preeditString(), e->attributes());
  // Keeps the preedit and the replaced span of the original and changes only the inserted text. If
  // nothing fits, the commit is empty and passes by the check at the top, yet the event still
  // reaches the field and updates its preedit.
  cut.setCommitString(QString::fromStdU16String(fit), e->replacementStart(), e->replacementLength());
  // Delivered before the call returns, so an event on the stack will do. It comes back through
  // this same filter.
  QCoreApplication::sendEvent(field_, &cut);
  return true;
}

// A blank query does nothing: the body stays as it is and a search under way keeps its number.
// Otherwise the counter goes up first, which makes every earlier search outdated from this moment.
void SearchPanel::go() {
  const QString query = field_->text().trimmed();
  if (query.isEmpty()) return;
  run(query.toStdString(), ++generation_);
}

// `generation` is this search's own number, kept in the frame, while generation_ moves on with
// each new one. If search 1 answers after search 2 has begun, 1 differs from 2 and its page is
// dropped, whatever order the replies arrive in.
QCoro::Task<> SearchPanel::run(std::string query, std::uint64_t generation) {
  const auto alive = alive_;
  show(QStringLiteral("searching"));
  try {
    const proto::HistoryResponse page = co_await search_(std::move(query));
    // Only the latest search is shown.
    if (!*alive || generation != generation_) co_return;
    show(page.messages.empty() ? QStringLiteral("empty") : QStringLiteral("list"), &page);
  } catch (const std::exception& error) {
    log::Logger("chat").warning("search failed: " + log::errorTypeName(error));
    // The life flag comes first, since generation_ is itself a member. An outdated failure is
    // logged but does not replace the newer search's body.
    if (*alive && generation == generation_) show(QStringLiteral("failed"));
  }
}

// Follows the same contract as the pins panel: a state not named here is taken as the list and
// needs a page. The failed state has no retry button, because pressing Enter in the field searches
// again.
void SearchPanel::show(const QString& state, const proto::HistoryResponse* page) {
  state_ = state;
  clear(body_);
  if (state == QStringLiteral("idle")) {
    body_->addWidget(line(QStringLiteral("Type and press Enter."), theme::colors::secondary, this));
  } else if (state == QStringLiteral("searching")) {
    body_->addWidget(spinnerBox(this));
  } else if (state == QStringLiteral("failed")) {
    body_->addWidget(
        line(QStringLiteral("Could not search. Try again."), theme::colors::red, this));
  } else if (state == QStringLiteral("empty")) {
    body_->addWidget(line(QStringLiteral("Nothing found."), theme::colors::secondary, this));
  } else {
    body_->addWidget(resultList(*page, authorName_, "search-row-", false, [this](qint64 id) {
      emit chosen(id);
      accept();
    }, this));
  }
  adjustSize();
  if (isVisible()) place();
}

// --- full size ------------------------------------------------------------------------------------

FullSizeView::FullSizeView(QWidget* parent, ImageCache* images, QUrl url, qint64 declared)
    : QDialog(parent ? parent->window() : nullptr), images_(images), url_(std::move(url)) {
  setObjectName(QStringLiteral("full-size"));
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  // Makes a round button: the corner radius is half the side, so 40 pixels get a radius of 20. The
  // key matters, as resizeEvent() finds the buttons by it.
  const auto round = [this](const char* key, char16_t g, const QString& tip) {
    auto* b = new QToolButton(this);
    b->setObjectName(QString::fromLatin1(key));
    b->setToolTip(tip);
    b->setText(QString(QChar(g)));
    b->setFont(theme().iconFont(18));
    const int d = theme().px(40);
    b->setFixedSize(d, d);
    b->setStyleSheet(QStringLiteral("QToolButton { background: rgba(0,0,0,178); color: white; "
                                    "border: 1px solid rgba(255,255,255,90); border-radius: %1px; }")
                         .arg(d / 2));
    return b;
  };
  auto* open = round("open-in-browser", glyph::externalLink, QStringLiteral("Open in browser"));
  connect(open, &QToolButton::clicked, this, [this] { openLink()(url_); });
  auto* close = round("close-full-size", glyph::close, QStringLiteral("Close"));
  connect(close, &QToolButton::clicked, this, &QDialog::reject);
  // Covers the whole host window. The buttons are made before this because resizeEvent() uses them
  // without checking that they exist.
  if (parent) resize(parent->window()->size());
  // The view holds its own picture: at the file's size it is larger than the tiles' cache.
  if (images_) {
    images_->fullPicture(url_, declared, this, [this](const ImageCache::Picture& picture) {
      failed_ = picture.state == ImageCache::State::failed;
      image_ = picture.image;
      update();
    });
  } else {
    // Without a cache no picture can come, so the view shows the failure mark from the start.
    failed_ = true;
  }
}

// Lays the buttons out from the right edge. At scale 1 and a width of 1000, close stands at 1000 -
// 24 - 40 = 936 and open at 936 - 8 - 40 = 888.
void FullSizeView::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  const int m = theme().px(24);
  auto* close = findChild<QToolButton*>(QStringLiteral("close-full-size"));
  auto* open = findChild<QToolButton*>(QStringLiteral("open-in-browser"));
  close->move(width() - m - close->width(), m);
  open->move(close->x() - theme().px(8) - open->width(), m);
}

void FullSizeView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::black);
  const QRectF area = QRectF(rect()).adjusted(theme().px(24), theme().px(24), -theme().px(24),
                                              -theme().px(24));
  // No picture means either still loading, which shows plain black, or failed, which adds the
  // mark.
  if (image_.isNull()) {
    painter.setFont(theme().iconFont(32));
    painter.setPen(theme::color(theme::colors::secondary));
    if (failed_) painter.drawText(area, Qt::AlignCenter, QString(QChar(glyph::imageOff)));
    return;
  }
  // Scaled down to fit, never up; then the zoom and the pan.
  QSizeF fitted = QSizeF(image_.size());
  // In an area of 952 by 552, a picture of 1904 by 552 becomes 952 by 276, while one of 400 by 300
  // keeps its size. The zoom multiplies this fitted size, so a zoom of 1 always shows the whole
  // picture.
  if (fitted.width() > area.width() || fitted.height() > area.height())
    fitted = fitted.scaled(area.size(), Qt::KeepAspectRatio);
  fitted *= zoom_;
  const QRectF target(area.center() - QPointF(fitted.width(), fitted.height()) / 2 + pan_, fitted);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  // A zoomed or panned picture can reach beyond the area; the clip keeps the margin black.
  painter.setClipRect(area);
  painter.drawImage(target, image_);
}

// The two factors are reciprocal, so a step in and a step out cancel. From 1, nine steps in reach
// about 7.45 and the tenth stops at 8.
void FullSizeView::wheelEvent(QWheelEvent* event) {
  const double factor = event->angleDelta().y() > 0 ? 1.25 : 0.8;
  zoom_ = std::clamp(zoom_ * factor, 1.0, 8.0);
  // An exact comparison works here because clamp returns the bound itself. Dropping the pan
  // centres the picture again once it is back to its fitted size.
  if (zoom_ == 1.0) pan_ = {};
  update();
}

void FullSizeView::mousePressEvent(QMouseEvent* event) {
  dragFrom_ = event->position().toPoint();
}

void FullSizeView::mouseMoveEvent(QMouseEvent* event) {
  if (!(event->buttons() & Qt::LeftButton) || zoom_ <= 1.0) return;
  // Adds only the step since the last event, because the start point moves along: pressing at 100
  // and moving to 110 and then 125 adds 10 and then 15.
  pan_ += QPointF(event->position().toPoint() - dragFrom_);
  dragFrom_ = event->position().toPoint();
  update();
}

// open() returns at once and the view deletes itself on closing, so the pointer is not kept.
void showFullSize(QWidget* parent, ImageCache* images, const QUrl& url, qint64 declared) {
  auto* view = new FullSizeView(parent, images, url, declared);
  view->open();
}

// --- the action sheet -----------------------------------------------------------------------------

MessageSheet::MessageSheet(QWidget* parent, qint64 messageId, const Entries& entries,
                           std::function<void(const QString&)> run)
    : QDialog(parent ? parent->window() : nullptr) {
  setObjectName(QStringLiteral("message-sheet"));
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  setAttribute(Qt::WA_StyledBackground);
  // Only the upper corners are rounded, since the sheet sits on the host's bottom edge. One arg()
  // call fills both places of %2.
  setStyleSheet(
      QStringLiteral("QDialog#message-sheet { background: %1; border-top-left-radius: %2px; "
                     "border-top-right-radius: %2px; }")
          .arg(theme::hex(theme::colors::raised))
          .arg(theme().px(12)));
  const QString mid = QString::number(messageId);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, theme().px(12), 0, theme().px(8));
  column->setSpacing(0);
  auto* title = new QLabel(entries.title, this);
  title->setObjectName(QStringLiteral("sheet-title-") + mid);
  title->setWordWrap(true);
  title->setContentsMargins(theme().px(16), 0, theme().px(16), theme().px(8));
  title->setStyleSheet(QStringLiteral("color: %1; font-size: %2px;")
                           .arg(theme::hex(theme::colors::secondary))
                           .arg(theme().px(12)));
  // Room for two lines and the bottom margin of 8, with about 2 to spare; a longer title is cut
  // off.
  title->setMaximumHeight(2 * title->fontMetrics().lineSpacing() + theme().px(10));
  column->addWidget(title);
  // Adds one entry to the sheet. It captures by reference, which holds because it is called only
  // within this constructor.
  const auto row = [&](const char* key, char16_t g, const QString& label, const QString& action,
                       QRgb c) {
    auto* b = new QPushButton(this);
    b->setObjectName(QString::fromLatin1(key) + mid);
    b->setMinimumHeight(theme().px(48));
    b->setStyleSheet(QStringLiteral("QPushButton { border-radius: 0; }"));
    auto* inside = new QHBoxLayout(b);
    inside->setContentsMargins(theme().px(16), 0, theme().px(16), 0);
    inside->setSpacing(theme().px(16));
    auto* icon = new QLabel(QString(QChar(g)), b);
    icon->setFont(theme().iconFont(20));
    icon->setStyleSheet(QStringLiteral("color: %1;").arg(theme::hex(c)));
    inside->addWidget(icon);
    auto* text = new QLabel(label, b);
    text->setStyleSheet(
        QStringLiteral("color: %1; font-size: %2px;").arg(theme::hex(c)).arg(theme().px(15)));
    inside->addWidget(text, 1);
    // The click comes long after the constructor has returned, so `run` and `action` are captured
    // by value.
    connect(b, &QPushButton::clicked, this, [this, run, action] {
      // The sheet closes first, then the action runs.
      close();
      // Closing only schedules the deletion, so this handler and its copies are still there for
      // the call.
      run(action);
    });
    column->addWidget(b);
  };
  row("sheet-reply-", glyph::reply, QStringLiteral("Reply"), QStringLiteral("reply"),
      theme::colors::text);
  row("sheet-react-", glyph::smilePlus, QStringLiteral("React"), QStringLiteral("react"),
      theme::colors::text);
  // Three cases: no value leaves the row out, true offers to unpin, false offers to pin. Both rows
  // carry the same object name and differ in label and action.
  if (entries.pin) {
    if (*entries.pin)
      row("sheet-pin-", glyph::pin, QStringLiteral("Unpin message"), QStringLiteral("unpin"),
          theme::colors::text);
    else
      row("sheet-pin-", glyph::pin, QStringLiteral("Pin message"), QStringLiteral("pin"),
          theme::colors::text);
  }
  if (entries.edit)
    row("sheet-edit-", glyph::pencil, QStringLiteral("Edit message"), QStringLiteral("edit"),
        theme::colors::text);
  if (entries.copy)
    row("sheet-copy-", glyph::copy, QStringLiteral("Copy text"), QStringLiteral("copy"),
        theme::colors::text);
  if (entries.remove)
    row("sheet-delete-", glyph::trash, QStringLiteral("Delete message"), QStringLiteral("delete"),
        theme::colors::red);
  // As wide as the host and flush with its bottom. The resize must come before the move, which
  // reads height(): a sheet of 250 in a host of 600 starts 350 down.
  if (QWidget* host = parentWidget()) {
    const int w = host->width();
    adjustSize();
    resize(w, sizeHint().height());
    move(host->mapToGlobal(QPoint(0, host->height() - height())));
  }
}

}  // namespace orvel::ui::chat
