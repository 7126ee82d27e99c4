/*
 * Builds the chat input row with the strips above it, shows whatever state it is handed, and
 * reports user actions through callbacks. Composer::setView stores the snapshot and pushes it into
 * the child widgets, while the click handlers read the stored copy again before they act. A key
 * goes from ComposerEdit::keyPressEvent through onKey to Composer::handleKey, and reaches the text
 * box itself only when that returns false. Text and selection changes travel the other way, as
 * valueChanged, which refreshes the counter. The box keeps its own text: a snapshot carries none,
 * so a new one leaves what was typed in place.
 */
#include "app/ui/chat/composer.hpp"

#include <QAbstractTextDocumentLayout>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

#include "app/state/text16.hpp"
#include "app/ui/chat/pending_strip.hpp"
#include "app/ui/theme/emoji_font.hpp"
#include "app/ui/theme/avatar.hpp"
#include "app/ui/theme/lucide_glyphs.hpp"
#include "app/ui/theme/theme.hpp"

namespace orvel::ui::chat {

namespace {

const theme::Theme& theme() {
  return theme::Theme::current();
}

QToolButton* iconButton(const char* name, char16_t g, const QString& tooltip, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setProperty("kind", "icon");
  b->setToolTip(tooltip);
  b->setText(QString(QChar(g)));
  b->setFocusPolicy(Qt::NoFocus);
  return b;
}

}  // namespace

// The length is taken in code points rather than UTF-16 units, so a character stored as a
// surrogate pair counts once. At 1800 there is no text; at 1801 it reads "1801 / 2000".
std::optional<QString> counterText(const std::u16string& text) {
  const std::size_t n = state::codePointCount(text);
  if (n <= 1800) return std::nullopt;
  return QStringLiteral("%1 / %2").arg(n).arg(kMessageLimit);
}

// Heights here are unscaled: 48 or 30 for a row, as in MentionRow, and 14 for the 7 of padding
// above and below that MentionList::show sets. With maxHeight 164, no touch, 10 candidates and
// selection 7, (164 - 14) / 30 gives 5 rows, first is 7 - 5 + 1 = 3, and rows 3 to 7 show with the
// selection last.
MentionWindow mentionWindow(double maxHeight, int candidates, int selected, bool touch) {
  const double h = touch ? 48 : 30;
  int rows = candidates;
  // An infinite or huge height keeps a row for each candidate. It must not reach the cast, since
  // converting a double that does not fit an int is undefined.
  if (std::isfinite(maxHeight) && maxHeight < 1e8)
    rows = static_cast<int>(std::floor((maxHeight - 14) / h));
  // At least one row shows however little height there is. The inner max keeps the upper bound
  // from falling below 1 when there are no candidates, which std::clamp does not allow; the min in
  // the return then brings the count back to 0.
  const int visible = std::clamp(rows, 1, std::max(1, candidates));
  const int first = selected < visible ? 0 : selected - visible + 1;
  return {first, std::min(visible, candidates)};
}

// --- the text box ---------------------------------------------------------------------------------

ComposerEdit::ComposerEdit(QWidget* parent) : QPlainTextEdit(parent) {
  setObjectName(QStringLiteral("composer"));
  setFrameShape(QFrame::NoFrame);
  setTabChangesFocus(false);
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  document()->setDocumentMargin(0);
  new theme::EmojiHighlighter(document());
  // The height follows every text change, but the signal is held back while setValue runs, because
  // that sends one of its own at the end.
  connect(this, &QPlainTextEdit::textChanged, this, [this] {
    fitHeight();
    if (!setting_) emit valueChanged();
  });
  // Typing moves the cursor as well as changing the text, so one keystroke can emit valueChanged
  // more than once. Listeners have to cope with repeats.
  connect(this, &QPlainTextEdit::cursorPositionChanged, this, [this] {
    if (!setting_) emit valueChanged();
  });
  connect(this, &QPlainTextEdit::selectionChanged, this, [this] {
    if (!setting_) emit valueChanged();
  });
  fitHeight();
}

state::ComposerValue ComposerEdit::value() const {
  const QString text = toPlainText();
  const QTextCursor cursor = textCursor();
  state::ComposerValue v;
  v.text = text.toStdU16String();
  // The field's anchor and position as the selection's two ends, in text order.
  v.start = cursor.selectionStart();
  v.end = cursor.selectionEnd();
  // After the swap, start is the anchor and end the caret. A selection dragged backwards from 5 to
  // 2 comes out as start 5, end 2, which is the order setValue needs to restore its direction.
  if (cursor.anchor() > cursor.position()) std::swap(v.start, v.end);
  return v;
}

// Raises setting_ so that the steps in between, such as new text with the old cursor, are not
// announced. The flag is lowered before the final emit, so an edit made by a listener is announced
// as usual.
void ComposerEdit::setValue(const state::ComposerValue& value) {
  setting_ = true;
  const QString text = QString::fromStdU16String(value.text);
  // setPlainText clears the undo history and resets the cursor, so it is skipped when only the
  // selection differs.
  if (toPlainText() != text) setPlainText(text);
  QTextCursor cursor = textCursor();
  const int length = static_cast<int>(text.size());
  // A negative position means the end of the text, and one past the end is pulled back to it. For
  // a text of length 5, both -1 and 9 become 5.
  const auto clampTo = [length](std::int64_t at) {
    return static_cast<int>(std::clamp<std::int64_t>(at < 0 ? length : at, 0, length));
  };
  // The first call drops any old selection and sets the anchor; the second moves only the caret,
  // which leaves the range selected.
  cursor.setPosition(clampTo(value.start));
  cursor.setPosition(clampTo(value.end), QTextCursor::KeepAnchor);
  setTextCursor(cursor);
  setting_ = false;
  fitHeight();
  emit valueChanged();
}

void ComposerEdit::setHint(const QString& hint) {
  // Composer::setView passes the hint every time, so an unchanged one must not cost a repaint.
  if (hint == hint_) return;
  hint_ = hint;
  viewport()->update();
}

// Adds up the wrapped lines of all blocks, counting a block without layout as one. A paragraph
// wrapped to three lines and a short one make 4 lines; nine lines are held at 6, and the scroll
// bar takes over.
void ComposerEdit::fitHeight() {
  // One to six lines, then the box scrolls.
  const double line = QFontMetricsF(font()).lineSpacing();
  int lines = 0;
  for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
    lines += std::max(1, block.layout() ? block.layout()->lineCount() : 1);
  lines = std::clamp(lines, 1, 6);
  const int margins = contentsMargins().top() + contentsMargins().bottom() +
                      static_cast<int>(2 * document()->documentMargin());
  const int h = static_cast<int>(std::ceil(lines * line)) + margins + theme().px(4);
  // setFixedHeight leads to resizeEvent, which calls this method again. Setting the height only
  // when it differs is what ends that loop.
  if (height() != h) setFixedHeight(h);
}

void ComposerEdit::resizeEvent(QResizeEvent* event) {
  // The base class goes first because a new width rewraps the text, and fitHeight counts the
  // wrapped lines.
  QPlainTextEdit::resizeEvent(event);
  fitHeight();
}

// When onKey returns true, the key stops here and the box never sees it. With no callback set, or
// on false, the usual editing applies.
void ComposerEdit::keyPressEvent(QKeyEvent* event) {
  if (onKey && onKey(event)) {
    event->accept();
    return;
  }
  QPlainTextEdit::keyPressEvent(event);
}

void ComposerEdit::inputMethodEvent(QInputMethodEvent* event) {
  // Stored before the base class runs, since that may change the text and wake listeners that ask
  // composing(). An event with an empty preedit, such as a commit, ends the composition.
  composing_ = !event->preeditString().isEmpty();
  QPlainTextEdit::inputMethodEvent(event);
}

void ComposerEdit::paintEvent(QPaintEvent* event) {
  QPlainTextEdit::paintEvent(event);
  // Preedit text is not yet part of the document, which therefore still counts as empty during a
  // composition. Without the composing_ test the hint would be drawn over it.
  if (!document()->isEmpty() || composing_ || hint_.isEmpty()) return;
  // The hint on one line with an ellipsis.
  QPainter painter(viewport());
  painter.setPen(theme::color(theme::colors::secondary));
  painter.setFont(font());
  const QRect r = viewport()->rect().adjusted(static_cast<int>(document()->documentMargin()) + 1,
                                              0, -2, 0);
  const QString shown = QFontMetrics(font()).elidedText(hint_, Qt::ElideRight, r.width());
  // Taking the top from the first block's geometry puts the hint on the line where typed text will
  // appear.
  const QRectF first = blockBoundingGeometry(document()->begin()).translated(contentOffset());
  painter.drawText(QRectF(r.left(), first.top(), r.width(), QFontMetricsF(font()).lineSpacing()),
                   Qt::AlignLeft | Qt::AlignVCenter, shown);
}

void ComposerEdit::focusOutEvent(QFocusEvent* event) {
  QPlainTextEdit::focusOutEvent(event);
  emit focusChanged(false);
}

void ComposerEdit::focusInEvent(QFocusEvent* event) {
  QPlainTextEdit::focusInEvent(event);
  emit focusChanged(true);
}

// --- the mention list -----------------------------------------------------------------------------

namespace {

// One row of the mention list, built for a fixed state. The selection and online mark cannot
// change afterwards: MentionList::show builds new rows instead. The row keeps its own copy of the
// user to hand to onPick.
class MentionRow : public QWidget {
 public:
  MentionRow(const proto::User& user, bool selected, bool online, bool touch, QWidget* parent)
      : QWidget(parent), user_(user), selected_(selected), online_(online) {
    setObjectName(QStringLiteral("mention-option-") + QString::fromStdString(user.username));
    setFixedHeight(theme().px(touch ? 48 : 30));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setAccessibleDescription(selected ? QStringLiteral("selected") : QString());
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(theme().px(8), 0, theme().px(8), 0);
    row->setSpacing(theme().px(8));
    auto* avatar = new theme::Avatar(user.username, 20, nullptr, this);
    row->addWidget(avatar);
    auto* name = new QLabel(QString::fromStdString(user.username), this);
    name->setStyleSheet(
        QStringLiteral("color: %1;")
            .arg(selected ? QStringLiteral("white") : theme::hex(theme::colors::secondary)));
    row->addWidget(name, 1);
    if (online) {
      auto* dot = new QWidget(this);
      const int d = theme().px(7);
      dot->setFixedSize(d, d);
      dot->setStyleSheet(QStringLiteral("background: %1; border-radius: %2px;")
                             .arg(theme::hex(theme::colors::accent))
                             .arg(d / 2));
      row->addWidget(dot);
    }
  }
  bool selected() const { return selected_; }
  std::function<void(const proto::User&)> onPick;

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!selected_) return;
    QPainter painter(this);
    painter.fillRect(rect(), theme::color(theme::colors::highlight));
  }
  // Accepting the press also makes Qt deliver the matching release to this row, where the pick is
  // made.
  void mousePressEvent(QMouseEvent* event) override {
    // Tapping the list keeps the focus in the text box.
    event->accept();
  }
  // The pick waits for a left-button release inside the row, so pressing and then sliding off
  // cancels it.
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onPick)
      onPick(user_);
  }

 private:
  proto::User user_;
  bool selected_;
  bool online_;
};

}  // namespace

MentionList::MentionList(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("mention-list"));
  setAttribute(Qt::WA_StyledBackground);
  setFocusPolicy(Qt::NoFocus);
  rows_ = new QVBoxLayout(this);
  rows_->setSpacing(0);
  hide();
}

// Rebuilds all rows on each call and creates only those inside the window, so a long candidate
// list costs no more widgets than fit.
void MentionList::show(const std::vector<proto::User>& candidates, int selected,
                       const std::set<std::int64_t>& online, double maxHeight, bool touch) {
  // takeAt passes ownership of the layout item to the caller, and the item does not own its
  // widget, so both are deleted.
  while (QLayoutItem* item = rows_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  if (candidates.empty()) {
    // Cleared so that window() does not go on reporting rows of the previous list.
    window_ = {};
    hide();
    return;
  }
  const theme::Theme& t = theme();
  setStyleSheet(QStringLiteral("#mention-list { background: %1; border: 1px solid %2; "
                               "border-radius: %3px; }")
                    .arg(theme::hex(theme::colors::raised), theme::hex(theme::colors::border))
                    .arg(t.px(8)));
  rows_->setContentsMargins(0, t.px(7), 0, t.px(7));
  // The height arrives in scaled pixels, while mentionWindow works with unscaled row heights,
  // hence the division.
  window_ = mentionWindow(maxHeight / t.scale(), static_cast<int>(candidates.size()), selected,
                          touch);
  // The index runs over the full candidate list, not the window, so it can be compared with the
  // selection directly.
  for (int i = window_.first; i < window_.first + window_.count; ++i) {
    const auto& user = candidates[static_cast<std::size_t>(i)];
    auto* row = new MentionRow(user, i == selected, online.count(user.id) > 0, touch, this);
    // Looks up the list's onPick at the time of the click, so it may be set or replaced after the
    // rows exist.
    row->onPick = [this](const proto::User& u) {
      if (onPick) onPick(u);
    };
    rows_->addWidget(row);
  }
  // The show with arguments hides the inherited one, so the base class has to be named.
  QWidget::show();
}

// --- the composer ---------------------------------------------------------------------------------

Composer::Composer(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("composer-area"));
  const theme::Theme& t = theme();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(t.px(16), t.px(4), t.px(16), t.px(12));
  column->setSpacing(t.px(4));

  notice_ = new QLabel(this);
  notice_->setObjectName(QStringLiteral("composer-notice"));
  notice_->setWordWrap(true);
  notice_->hide();
  column->addWidget(notice_);

  // Builds a hidden bar of one label and a close button, adds it to the column and returns it,
  // passing the label back through text. The label's minimum width of 1 lets the layout squeeze
  // long text instead of widening the pane. The lambda's reference captures serve only during
  // construction; the close callback is moved into the connection.
  const auto bar = [&](const char* name, const char* textName, const char* closeName,
                       const QString& tooltip, QLabel** text, std::function<void()> close) {
    auto* w = new QWidget(this);
    w->setObjectName(QString::fromLatin1(name));
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    *text = new QLabel(w);
    (*text)->setObjectName(QString::fromLatin1(textName));
    (*text)->setStyleSheet(QStringLiteral("color: %1;").arg(theme::hex(theme::colors::accent)));
    (*text)->setMinimumWidth(1);
    row->addWidget(*text, 1);
    auto* x = iconButton(closeName, glyph::close, tooltip, w);
    connect(x, &QToolButton::clicked, this, std::move(close));
    row->addWidget(x);
    w->hide();
    column->addWidget(w);
    return w;
  };
  editBanner_ = bar("edit-banner", "edit-banner-text", "edit-cancel", QStringLiteral("Cancel edit"),
                    &editText_, [this] {
                      if (onCancelEdit) onCancelEdit();
                    });
  replyBar_ = bar("reply-bar", "reply-bar-text", "reply-cancel", QStringLiteral("Cancel reply"),
                  &replyText_, [this] {
                    if (onCancelReply) onCancelReply();
                  });
  replyText_->setTextFormat(Qt::RichText);  // its emoji in colour

  sending_ = new QLabel(QStringLiteral("Sending…"), this);
  sending_->setObjectName(QStringLiteral("composer-sending"));
  sending_->setProperty("role", "secondary");
  sending_->hide();
  column->addWidget(sending_);

  strip_ = new PendingStrip(this);
  // The permission is read from view_ at the moment of the click, so the latest snapshot counts
  // rather than the one the strip was built with.
  strip_->onRemove = [this](int i) {
    if (view_.removeEnabled && onRemovePending) onRemovePending(i);
  };
  column->addWidget(strip_);

  recording_ = new RecordingStrip(this);
  recording_->onCancel = [this] {
    if (onRecordCancel) onRecordCancel();
  };
  recording_->onSend = [this] {
    if (onRecordSend) onRecordSend();
  };
  recording_->hide();
  column->addWidget(recording_);

  mentions_ = new MentionList(this);
  mentions_->onPick = [this](const proto::User& user) {
    if (onPickMention) onPickMention(user);
  };
  column->addWidget(mentions_);

  inputRow_ = new QWidget(this);
  inputRow_->setObjectName(QStringLiteral("composer-box"));
  inputRow_->setAttribute(Qt::WA_StyledBackground);
  auto* row = new QHBoxLayout(inputRow_);
  attach_ = iconButton("attach", glyph::imagePlus, QStringLiteral("Attach images"), inputRow_);
  connect(attach_, &QToolButton::clicked, this, [this] {
    if (onAttach) onAttach();
  });
  row->addWidget(attach_, 0, Qt::AlignBottom);
  record_ = iconButton("record-voice", glyph::mic, QStringLiteral("Record a voice message"),
                       inputRow_);
  connect(record_, &QToolButton::clicked, this, [this] {
    if (view_.recordEnabled && onRecord) onRecord();
  });
  row->addWidget(record_, 0, Qt::AlignBottom);
  edit_ = new ComposerEdit(inputRow_);
  // Every key the box receives is offered to handleKey first.
  edit_->onKey = [this](QKeyEvent* e) { return handleKey(e); };
  connect(edit_, &ComposerEdit::valueChanged, this, &Composer::updateCounter);
  row->addWidget(edit_, 1);
  counter_ = new QLabel(inputRow_);
  counter_->setObjectName(QStringLiteral("composer-counter"));
  counter_->hide();
  row->addWidget(counter_, 0, Qt::AlignBottom);
  emoji_ = iconButton("emoji", glyph::smile, QStringLiteral("Emoji"), inputRow_);
  connect(emoji_, &QToolButton::clicked, this, [this] {
    if (view_.emojiEnabled && onEmoji) onEmoji();
  });
  row->addWidget(emoji_, 0, Qt::AlignBottom);
  send_ = iconButton("composer-send", glyph::send, QStringLiteral("Send"), inputRow_);
  connect(send_, &QToolButton::clicked, this, [this] {
    if (!view_.busy && onSend) onSend();
  });
  send_->hide();
  row->addWidget(send_, 0, Qt::AlignBottom);
  column->addWidget(inputRow_);

  // Applies the default view for the first sizes, fonts and colours. It has to come last, because
  // setView touches all the children made above.
  setView(view_);
}

// Applies the whole snapshot each time instead of comparing it with the last, so a caller changing
// one field must still pass all the others. Sizes and colours are taken from the current theme
// again on each call.
void Composer::setView(const View& view) {
  view_ = view;
  const theme::Theme& t = theme();
  const int button = t.px(view.touch ? 48 : 24);
  const int icon = view.touch ? 20 : 14;

  if (view.notice) {
    notice_->setText(*view.notice);
    notice_->setStyleSheet(
        QStringLiteral("color: %1; font-size: %2px;")
            .arg(theme::hex(view.noticeInfo ? theme::colors::accent : theme::colors::red))
            .arg(t.px(12)));
    notice_->show();
  } else {
    notice_->hide();
  }

  editBanner_->setVisible(view.editing);
  editText_->setText(view.touch ? QStringLiteral("Editing message")
                                : QStringLiteral("Editing message · Esc to cancel"));
  replyBar_->setVisible(view.reply.has_value());
  if (view.reply) {
    QString text = QStringLiteral("Replying to ") + view.reply->name;
    if (!view.reply->excerpt.isEmpty()) text += QStringLiteral(" — ") + view.reply->excerpt;
    replyText_->setToolTip(text);
    // The plain text is shortened before it becomes markup, because cutting markup could split a
    // tag. At scale 1 a composer 300 wide leaves 300 - 80 = 220 for the text, and never less than
    // 40. The tooltip keeps the full wording.
    replyText_->setText(theme::emojiHtml(
        replyText_->fontMetrics().elidedText(text, Qt::ElideRight, std::max(40, width() - t.px(80)))));
  }
  // The constructor keeps no pointers to these two buttons, so they are found by object name. The
  // names must match the ones given to bar there, or the lookup yields null.
  for (auto* close : {findChild<QToolButton*>(QStringLiteral("edit-cancel")),
                      findChild<QToolButton*>(QStringLiteral("reply-cancel"))}) {
    close->setFixedSize(button, button);
    close->setFont(t.iconFont(icon));
  }
  sending_->setVisible(view.busy);
  strip_->setImages(view.pending, view.removeEnabled, view.touch);
  // A recording takes the place of the pictures. The strip has already been given its images
  // above, so they are there when the recording ends.
  if (view.recording) {
    strip_->hide();
    recording_->setView(*view.recording);
    recording_->show();
  } else {
    recording_->hide();
    strip_->setVisible(!view.pending.empty());
  }
  mentions_->show(view.candidates, view.selected, view.online, view.mentionMaxHeight, view.touch);

  inputRow_->setStyleSheet(QStringLiteral("#composer-box { background: %1; border-radius: %2px; }")
                               .arg(theme::hex(theme::colors::raised))
                               .arg(t.px(8)));
  const int side = t.px(view.touch ? 48 : 32);
  for (QToolButton* b : {attach_, record_, emoji_, send_}) {
    b->setFixedSize(side, side);
    b->setFont(t.iconFont(view.touch ? 22 : 18));
  }
  attach_->setVisible(view.attachShown);
  attach_->setEnabled(view.attachEnabled);
  // The button row is hidden during an edit.
  record_->setVisible(view.recordShown && view.attachShown);
  record_->setEnabled(view.recordEnabled);
  emoji_->setEnabled(view.emojiEnabled);
  send_->setVisible(view.showSend);
  send_->setEnabled(!view.busy);
  edit_->setStyleSheet(
      QStringLiteral("QPlainTextEdit#composer { background: transparent; color: %1; "
                     "border: none; selection-background-color: %2; "
                     "selection-color: %3; }")
          .arg(theme::hex(theme::colors::text), theme::hex(theme::colors::accent),
               theme::hex(theme::colors::page)));
  edit_->setReadOnly(view.busy);
  edit_->setHint(view.hint);
  edit_->setFont(t.font(14));
  // The text is the same, but the counter's colour and font size depend on the theme and have to
  // be renewed too.
  updateCounter();
}

// Connected to valueChanged, so it runs on cursor moves as well as on edits. The colour turns red
// only beyond the limit: 2000 is still in the secondary colour, 2001 is red. Nothing here stops a
// send.
void Composer::updateCounter() {
  const auto text = edit_->toPlainText().toStdU16String();
  const auto shown = counterText(text);
  counter_->setVisible(shown.has_value());
  if (!shown) return;
  counter_->setText(*shown);
  const bool over = state::codePointCount(text) > kMessageLimit;
  counter_->setStyleSheet(QStringLiteral("color: %1; font-size: %2px;")
                              .arg(theme::hex(over ? theme::colors::red : theme::colors::secondary))
                              .arg(theme().px(12)));
}

// True means the key is used up; false lets the text box have it. The order of the tests matters:
// a running send comes before the pane's hook, and the hook before the keys handled here.
bool Composer::handleKey(QKeyEvent* event) {
  // While a send runs the box is read-only and every key is ignored.
  if (view_.busy) return false;
  if (keyHook && keyHook(event)) return true;
  // The hook above still sees repeats, but the keys below do not act on them, so holding Enter
  // calls onSend once.
  if (event->isAutoRepeat()) return false;
  const int key = event->key();
  if (key == Qt::Key_Return || key == Qt::Key_Enter) {
    // Returning false passes Shift+Enter to the box, which breaks the line itself.
    if (event->modifiers() & Qt::ShiftModifier) return false;
    // An Enter that reaches the box during a composition belongs to the input method: it never
    // sends, and it breaks no line either.
    if (edit_->composing()) return true;
    // The key is used up even with no onSend set, so a plain Enter adds no line break.
    if (onSend) onSend();
    return true;
  }
  if (key == Qt::Key_V && (event->modifiers() & Qt::ControlModifier)) {
    if (view_.pasteOffered && onPaste) onPaste();
    return false;  // the box still pastes any text
  }
  if (key == Qt::Key_Escape) {
    if (onEscape && onEscape()) return true;
    // Not handled: the box ignores it too, so it goes on to the views around the pane.
    return false;
  }
  return false;
}

}  // namespace orvel::ui::chat
