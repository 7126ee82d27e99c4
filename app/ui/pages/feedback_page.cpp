/*
 * Shows the feedback list and the form for adding to it. The page keeps no copy of the entries: it
 * reads them from the controller's FeedbackBook and passes sends, votes and reloads to it. When
 * the book emits changed, the form is refreshed and the list is rebuilt from scratch, so what the
 * user sees follows the book's state. The form's rules live in canSend(), which both the Send
 * button and send() consult, so Ctrl+Enter cannot get round them. Sending is asynchronous and may
 * finish after the page has gone.
 */
#include "app/ui/pages/feedback_page.hpp"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/controller/app_controller.hpp"
#include "app/controller/feedback_book.hpp"
#include "app/ui/pages/settings_kit.hpp"
#include "app/ui/theme/lucide_glyphs.hpp"
#include "app/ui/theme/spinner.hpp"
#include "app/ui/theme/theme.hpp"

namespace orvel::ui::pages {

namespace {

// Counts a surrogate pair as one, so an emoji that takes two UTF-16 units in a QString uses up one
// character of a limit.
qsizetype codePoints(const QString& text) {
  return text.toUcs4().size();
}

QString q(const std::string& text) {
  return QString::fromStdString(text);
}

// A button that shows an icon of the icon font before its word.
QPushButton* glyphButton(char16_t glyph, const QString& word, QWidget* parent) {
  auto* button = new QPushButton(parent);
  auto* row = new QHBoxLayout(button);
  const theme::Theme& theme = theme::Theme::current();
  row->setContentsMargins(theme.px(12), 0, theme.px(12), 0);
  row->setSpacing(theme.px(6));
  auto* icon = new QLabel(QString(QChar(glyph)), button);
  icon->setObjectName(QStringLiteral("glyph"));
  icon->setFont(theme.iconFont(15));
  // Both labels let the mouse through, so the button itself gets the hover and the click wherever
  // the pointer is.
  icon->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* text = new QLabel(word, button);
  text->setObjectName(QStringLiteral("word"));
  text->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(icon);
  row->addWidget(text);
  button->setMinimumHeight(theme.px(32));
  // A push button's size hint does not take in the labels laid out inside it, so the width is
  // added up here: the 30 is the two side margins of 12 and the gap of 6.
  button->setMinimumWidth(icon->sizeHint().width() + text->sizeHint().width() + theme.px(30));
  return button;
}

// Empties a layout, nested ones included, and leaves the layout itself in place. Widgets are
// detached at once, so a rebuilt row does not share its object name with an old one still under
// the page. deleteLater() keeps them alive until the event loop runs, so a vote button whose click
// led here is not destroyed inside its own signal.
void clearLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->setParent(nullptr);
      w->deleteLater();
    } else if (QLayout* inner = item->layout()) {
      clearLayout(inner);
    }
    // takeAt() hands over ownership of the item. For a nested layout the item is that layout, so
    // it is emptied before it is deleted.
    delete item;
  }
}

}  // namespace

// Compares calendar dates in local time, not elapsed time: an entry from 23:50 seen at 00:10
// already shows its date, while one from 00:05 seen at 23:00 still shows the time.
QString feedbackWhen(std::int64_t createdAtMs, const QDateTime& now) {
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(createdAtMs).toLocalTime();
  if (at.date() == now.toLocalTime().date()) return at.toString(QStringLiteral("HH:mm"));
  return at.toString(QStringLiteral("yyyy-MM-dd"));
}

// Builds the widgets from top to bottom, then connects the book and the theme, then fills in the
// state. chooseKind(), restyle() and refreshList() use the members created above, so they have to
// stay at the end.
FeedbackPage::FeedbackPage(controller::AppController& controller, FeedbackPageConfig config,
                           QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      book_(controller.feedbackBook()),
      config_(std::move(config)) {
  setObjectName(QStringLiteral("feedback-page"));
  setProperty("surface", "page");
  // A QWidget subclass does not paint a style sheet background without this attribute.
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(pagesStyle());
  const theme::Theme& theme = theme::Theme::current();
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  if (config_.header) {
    auto* header = new QWidget(this);
    auto* line = new QHBoxLayout(header);
    line->setContentsMargins(theme.px(20), theme.px(12), theme.px(12), theme.px(8));
    auto* title = new QLabel(QStringLiteral("Feedback"), header);
    title->setProperty("role", "title");
    line->addWidget(title, 1);
    auto* close =
        iconButton(glyph::close, QStringLiteral("feedback-close"), QStringLiteral("Close"), header);
    connect(close, &QPushButton::clicked, this, [this] {
      // The close operation is optional, so an empty one is skipped instead of called.
      if (config_.close) config_.close();
    });
    line->addWidget(close);
    outer->addWidget(header);
  }

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Has no parent until setWidget() below gives it to the scroll area, which then owns it.
  column_ = new QWidget;
  columnBox_ = new QVBoxLayout(column_);
  columnBox_->setSpacing(theme.px(12));
  auto* intro = new QLabel(
      QStringLiteral("Bugs and ideas from everyone. Upvote what matters to you."), column_);
  intro->setProperty("role", "caption2");
  intro->setWordWrap(true);
  columnBox_->addWidget(intro);

  // The form.
  auto* chips = new QHBoxLayout();
  chips->setSpacing(theme.px(8));
  bugChip_ = glyphButton(glyph::bug, QStringLiteral("Bug"), column_);
  bugChip_->setObjectName(QStringLiteral("feedback-kind-bug"));
  ideaChip_ = glyphButton(glyph::lightbulb, QStringLiteral("Idea"), column_);
  ideaChip_->setObjectName(QStringLiteral("feedback-kind-idea"));
  for (auto* chip : {bugChip_, ideaChip_}) {
    chip->setCheckable(true);
    chip->setProperty("kind", "outlined");
    chips->addWidget(chip);
  }
  kindNote_ = hintLabel({}, column_);
  kindNote_->setObjectName(QStringLiteral("feedback-kind-note"));
  // Room for two lines of the hint font, so a long note cannot push the row of chips taller.
  kindNote_->setMaximumHeight(QFontMetrics(theme.font(12)).lineSpacing() * 2 + theme.px(2));
  chips->addWidget(kindNote_, 1);
  columnBox_->addLayout(chips);
  // clicked comes from the user alone, whereas toggled would also fire on the setChecked() calls
  // inside chooseKind().
  connect(bugChip_, &QPushButton::clicked, this, [this] { chooseKind(proto::FeedbackKind::bug); });
  connect(ideaChip_, &QPushButton::clicked, this,
          [this] { chooseKind(proto::FeedbackKind::feature); });

  text_ = new QPlainTextEdit(column_);
  text_->setObjectName(QStringLiteral("feedback-text"));
  text_->setPlaceholderText(
      QStringLiteral("What happened, or what would you like? First line is the title."));
  // Tab moves on to the next control instead of putting a tab character into the text.
  text_->setTabChangesFocus(true);
  // Lets eventFilter() see Ctrl+Enter before the editor does.
  text_->installEventFilter(this);
  columnBox_->addWidget(text_);
  connect(text_, &QPlainTextEdit::textChanged, this, &FeedbackPage::refreshForm);

  auto* under = new QHBoxLayout();
  limit_ = new QLabel(column_);
  limit_->setObjectName(QStringLiteral("feedback-limit"));
  under->addWidget(limit_, 1);
  send_ = new QPushButton(column_);
  send_->setObjectName(QStringLiteral("feedback-send"));
  send_->setProperty("kind", "filled");
  under->addWidget(send_);
  columnBox_->addLayout(under);
  connect(send_, &QPushButton::clicked, this, &FeedbackPage::send);

  // The notices.
  sent_ = new QLabel(QStringLiteral("Sent. Thanks!"), column_);
  sent_->setObjectName(QStringLiteral("feedback-sent"));
  sent_->setStyleSheet(QStringLiteral("color: %1;").arg(theme::hex(theme::colors::accent)));
  sent_->hide();
  columnBox_->addWidget(sent_);
  auto* errorRow = new QHBoxLayout();
  error_ = warningLabel({}, column_);
  error_->setObjectName(QStringLiteral("feedback-error"));
  retry_ = new QPushButton(QStringLiteral("Retry"), column_);
  retry_->setObjectName(QStringLiteral("feedback-retry"));
  retry_->setProperty("kind", "outlined");
  errorRow->addWidget(error_, 1);
  errorRow->addWidget(retry_);
  columnBox_->addLayout(errorRow);
  connect(retry_, &QPushButton::clicked, this, [this] { book_.load(); });

  // The list.
  listBox_ = new QWidget(column_);
  list_ = new QVBoxLayout(listBox_);
  list_->setContentsMargins(0, theme.px(4), 0, 0);
  list_->setSpacing(theme.px(8));
  columnBox_->addWidget(listBox_);
  // Takes up the spare height, so a short list stays at the top.
  columnBox_->addStretch(1);
  scroll->setWidget(column_);
  outer->addWidget(scroll, 1);

  connect(&book_, &controller::FeedbackBook::changed, this, [this] {
    refreshForm();
    refreshList();
  });
  connect(&theme::Theme::current(), &theme::Theme::changed, this, &FeedbackPage::restyle);
  chooseKind(kind_);
  restyle();
  refreshList();
  // Comes after changed is connected, so the outcome of this load reaches the page.
  book_.load();
}

// The timer runs on the controller's clock, not as a child of this page, so it is stopped by hand.
FeedbackPage::~FeedbackPage() {
  sentTimer_.cancel();
}

void FeedbackPage::restyle() {
  const theme::Theme& theme = theme::Theme::current();
  setStyleSheet(pagesStyle());
  // The width is divided by the scale before the comparison, so the switch from the narrow margin
  // of 16 to the wide one of 32 comes at the same logical width at each scale.
  const int margin = theme.px(width() / theme.scale() >= kWideFrom ? 32 : 16);
  columnBox_->setContentsMargins(margin, theme.px(8), margin, theme.px(24));
  const int line = QFontMetrics(theme.font(14)).lineSpacing();
  // Three lines at first, four once the text needs them; beyond that it scrolls.
  const int lines = std::clamp(text_->document()->lineCount(), 3, 4);
  text_->setFixedHeight(line * lines + theme.px(18));
}

void FeedbackPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The margin depends on the width, so it is worked out again on a resize.
  restyle();
}

// Measures the body alone, since the title is split off first. A body of exactly kMaxBody code
// points still passes.
bool FeedbackPage::tooLong() const {
  return codePoints(controller::splitFeedback(text_->toPlainText()).body) > kMaxBody;
}

// The single gate for sending: no send under way, a body within the limit and a title of at least
// kMinTitle code points. refreshForm() uses it to enable the button, and send() asks again because
// the keyboard does not go through the button.
bool FeedbackPage::canSend() const {
  if (book_.sending()) return false;
  const auto split = controller::splitFeedback(text_->toPlainText());
  if (codePoints(split.body) > kMaxBody) return false;
  return codePoints(split.title) >= kMinTitle;
}

bool FeedbackPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == text_ && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    // Return and the keypad's Enter are different keys. The test is for Ctrl being among the
    // modifiers, so Ctrl+Shift+Enter sends too.
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
        key->modifiers().testFlag(Qt::ControlModifier)) {
      send();
      // Swallows the key even when send() declines, so the shortcut does not also add a line
      // break.
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void FeedbackPage::chooseKind(proto::FeedbackKind kind) {
  kind_ = kind;
  const bool bug = kind == proto::FeedbackKind::bug;
  // The click has already toggled the chip, so clicking the chosen one would leave it unchecked.
  // Setting both from the kind puts that right and keeps exactly one chosen.
  bugChip_->setChecked(bug);
  ideaChip_->setChecked(!bug);
  for (auto* chip : {bugChip_, ideaChip_}) {
    const bool chosen = chip->isChecked();
    // Here "kind" is the name of a button look in the style sheet, not the kind of feedback.
    chip->setProperty("kind", chosen ? "accent" : "outlined");
    const QString colour = theme::hex(chosen ? theme::colors::accent : theme::colors::text);
    for (auto* label : chip->findChildren<QLabel*>())
      label->setStyleSheet(QStringLiteral("color: %1;").arg(colour));
    // Qt does not look at property selectors again when a property changes, so the style has to be
    // applied anew.
    repolish(chip);
  }
  kindNote_->setText(bug ? QStringLiteral("Something broke or behaves oddly.")
                         : QStringLiteral("Something you wish Orvel did."));
}

// Runs on each edit and on each change of the book, so it sets everything from the current state
// and does not rely on what was shown before.
void FeedbackPage::refreshForm() {
  const bool sending = book_.sending();
  text_->setReadOnly(sending);
  const bool longBody = tooLong();
  // The number in this text is a literal and does not follow kMaxBody, so the two have to be
  // changed together.
  limit_->setText(longBody ? QStringLiteral("4000 max") : QStringLiteral("Ctrl+Enter sends"));
  limit_->setProperty("role", longBody ? "warning" : "hint");
  repolish(limit_);
  send_->setText(sending ? QStringLiteral("Sending…") : QStringLiteral("Send"));
  send_->setEnabled(canSend());
  // Uses the same sum as restyle(), so the two must agree: one line of text gives a height of
  // three lines, four give four, and ten still give four.
  const int lines = std::clamp(text_->document()->lineCount(), 3, 4);
  const theme::Theme& theme = theme::Theme::current();
  text_->setFixedHeight(QFontMetrics(theme.font(14)).lineSpacing() * lines + theme.px(18));
}

void FeedbackPage::send() {
  if (!canSend()) return;
  const QString text = text_->toPlainText();
  // The lambda object is gone once this statement ends, while the coroutine may still be waiting.
  // What it needs is therefore passed as parameters, which are copied into the coroutine's frame,
  // and not captured. The page is held by a QPointer because it can be closed during the wait; the
  // book is a plain pointer and has to outlive the send.
  [](QPointer<FeedbackPage> self, controller::FeedbackBook* book, proto::FeedbackKind kind,
     QString text) -> QCoro::Task<> {
    auto sending = book->send(kind, std::move(text));
    const bool stored = co_await std::move(sending);
    // A failed send leaves the text in the editor for another try. The check of self has to come
    // before the first use of the page after the wait.
    if (!stored || !self) co_return;
    // Clearing emits textChanged, which runs refreshForm() for the emptied form.
    self->text_->clear();
    self->sentTimer_ = self->controller_.clock().start(kSentFor, [self] {
      if (self) self->sent_->hide();
    });
    self->sent_->show();
  }(this, &book_, kind_, text);
}

// Rebuilds the rows in full instead of updating them, so a change in votes, status or order needs
// no code of its own.
void FeedbackPage::refreshList() {
  const auto& items = book_.items();
  const auto& error = book_.error();
  error_->setVisible(error.has_value());
  error_->setText(error.value_or(QString()));
  // Retry is offered when there is nothing to show and no load is running. With entries already
  // listed, an error appears as text alone.
  retry_->setVisible(error.has_value() && items.empty() && !book_.loading());

  clearLayout(list_);
  if (items.empty()) {
    if (book_.loading()) {
      auto* spinner = new theme::Spinner(18, 2, listBox_);
      spinner->setObjectName(QStringLiteral("feedback-loading"));
      list_->addWidget(spinner, 0, Qt::AlignHCenter);
    } else if (!error) {
      // Reached when the book is neither loading nor in error, so a failed load is not presented
      // as an empty list.
      auto* empty = new QLabel(QStringLiteral("Nothing yet. You could be first."), listBox_);
      empty->setObjectName(QStringLiteral("feedback-empty"));
      empty->setProperty("role", "caption2");
      list_->addWidget(empty);
    }
  } else {
    // Set at the first finished entry, so the divider appears once. The entries are not sorted
    // here: with open, done, open in the book, the last one would land below the divider, so
    // finished entries have to come last in items().
    bool divided = false;
    for (const auto& entry : items) {
      const bool finished = entry.status == proto::FeedbackStatus::done ||
                            entry.status == proto::FeedbackStatus::declined;
      if (finished && !divided) {
        divided = true;
        auto* divider = new QWidget(listBox_);
        divider->setObjectName(QStringLiteral("feedback-done-divider"));
        auto* line = new QHBoxLayout(divider);
        line->setContentsMargins(0, theme::Theme::current().px(6), 0,
                                 theme::Theme::current().px(2));
        for (int side = 0; side < 2; ++side) {
          auto* rule = new QFrame(divider);
          rule->setProperty("role", "divider");
          rule->setFixedHeight(1);
          line->addWidget(rule, 1);
          // The word goes in after the first rule, which gives rule, word, rule. The rules share
          // the remaining width equally and so centre it.
          if (side == 0) {
            auto* word = hintLabel(QStringLiteral("Done and declined"), divider);
            word->setWordWrap(false);
            line->addWidget(word);
          }
        }
        list_->addWidget(divider);
      }
      list_->addWidget(buildRow(entry));
    }
  }
  // Rows added to a visible parent would wait for the event loop before being shown, so they are
  // shown at once. When the page is not visible yet, showing it brings them along.
  if (isVisible()) {
    for (int i = 0; i < list_->count(); ++i)
      if (QWidget* w = list_->itemAt(i)->widget()) w->show();
  }
}

// Builds the card of one entry. entry is a reference into the book's list and is read during this
// call only; the object names end in the entry's id so that a single row can be found.
QWidget* FeedbackPage::buildRow(const proto::Feedback& entry) {
  const theme::Theme& theme = theme::Theme::current();
  const QString id = QString::number(entry.id);
  auto* row = new Card(listBox_);
  row->setObjectName(QStringLiteral("feedback-item-") + id);
  row->rows()->setSpacing(theme.px(4));
  if (entry.status == proto::FeedbackStatus::done ||
      entry.status == proto::FeedbackStatus::declined) {
    // Fades the whole card, the vote button included, but does not disable it. The row takes
    // ownership of the effect.
    auto* dim = new QGraphicsOpacityEffect(row);
    dim->setOpacity(0.6);
    row->setGraphicsEffect(dim);
  }
  auto* line = new QHBoxLayout();
  line->setSpacing(theme.px(12));
  auto* texts = new QVBoxLayout();
  texts->setSpacing(theme.px(4));

  auto* tags = new QHBoxLayout();
  tags->setSpacing(theme.px(8));
  const bool bug = entry.kind == proto::FeedbackKind::bug;
  auto* tag = new QLabel(bug ? QStringLiteral("BUG") : QStringLiteral("IDEA"), row);
  tag->setObjectName(QStringLiteral("feedback-tag-") + id);
  tag->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; font-weight: 700;")
                         .arg(theme::hex(bug ? theme::colors::amber : theme::colors::accent))
                         .arg(theme.textPx(11)));
  tags->addWidget(tag);
  QString chip;
  QRgb chipColour = theme::colors::secondary;
  // Statuses without a case leave chip empty and get no label. declined sets no colour and keeps
  // the secondary one from above.
  switch (entry.status) {
    case proto::FeedbackStatus::planned:
      chip = QStringLiteral("planned");
      chipColour = theme::colors::accent;
      break;
    case proto::FeedbackStatus::done:
      chip = QStringLiteral("done");
      chipColour = 0xFF6EE7B7;
      break;
    case proto::FeedbackStatus::declined:
      chip = QStringLiteral("declined");
      break;
    default:
      break;
  }
  if (!chip.isEmpty()) {
    auto* status = new QLabel(chip, row);
    status->setObjectName(QStringLiteral("feedback-status-") + id);
    status->setStyleSheet(QStringLiteral("color: %1; border: 1px solid %2; border-radius: %3px; "
                                         "padding: 0 %4px; font-size: %5px;")
                              .arg(theme::hex(chipColour))
                              .arg(theme::color(chipColour, 0.7).name(QColor::HexArgb))
                              .arg(theme.px(4))
                              .arg(theme.px(6))
                              .arg(theme.textPx(11)));
    tags->addWidget(status);
  }
  tags->addStretch(1);
  texts->addLayout(tags);

  auto* title = new QLabel(q(entry.title), row);
  title->setObjectName(QStringLiteral("feedback-title-") + id);
  title->setWordWrap(true);
  title->setStyleSheet(QStringLiteral("color: #FFFFFF; font-weight: 600;"));
  texts->addWidget(title);
  // An empty body gets no label, so no blank gap is left between the title and the line below.
  if (!entry.body.empty()) {
    auto* body = new QLabel(q(entry.body), row);
    body->setObjectName(QStringLiteral("feedback-body-") + id);
    body->setWordWrap(true);
    body->setTextFormat(Qt::PlainText);
    body->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    texts->addWidget(body);
  }
  auto* meta = hintLabel(q(entry.author) + QStringLiteral(" · ") + q(entry.clientVersion) +
                             QStringLiteral(" · ") + feedbackWhen(entry.createdAt),
                         row);
  meta->setObjectName(QStringLiteral("feedback-meta-") + id);
  texts->addWidget(meta);
  line->addLayout(texts, 1);

  auto* vote = new QPushButton(row);
  vote->setObjectName(QStringLiteral("feedback-vote-") + id);
  auto* voteBox = new QVBoxLayout(vote);
  voteBox->setContentsMargins(theme.px(6), theme.px(4), theme.px(6), theme.px(4));
  voteBox->setSpacing(0);
  auto* arrow = new QLabel(QString(QChar(glyph::chevronUp)), vote);
  arrow->setFont(theme.iconFont(16));
  arrow->setAlignment(Qt::AlignCenter);
  arrow->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* count = new QLabel(QString::number(entry.votes), vote);
  count->setObjectName(QStringLiteral("feedback-votes-") + id);
  count->setAlignment(Qt::AlignCenter);
  count->setAttribute(Qt::WA_TransparentForMouseEvents);
  voteBox->addWidget(arrow);
  voteBox->addWidget(count);
  // The labels inside do not count towards the button's own size hint, so its size is fixed here.
  vote->setFixedSize(theme.px(44), theme.px(48));
  vote->setProperty("kind", entry.voted ? "accent" : "outlined");
  const QString tone = theme::hex(entry.voted ? theme::colors::accent : theme::colors::text);
  arrow->setStyleSheet(QStringLiteral("color: %1;").arg(tone));
  count->setStyleSheet(QStringLiteral("color: %1; font-weight: 600;").arg(tone));
  vote->setToolTip(entry.voted ? QStringLiteral("Remove my vote") : QStringLiteral("Upvote"));
  // The arrow is a glyph from the icon font and says nothing to a screen reader, so the tooltip's
  // words serve as the name.
  vote->setAccessibleName(vote->toolTip());
  // Blocks a second click while the book still lists a vote on this entry as under way. The button
  // comes back when a later change rebuilds the row.
  vote->setEnabled(!book_.voting().contains(entry.id));
  // The id is copied because the click comes long after this call, when entry may no longer refer
  // to anything.
  const std::int64_t entryId = entry.id;
  connect(vote, &QPushButton::clicked, this, [this, entryId] { book_.vote(entryId); });
  line->addWidget(vote, 0, Qt::AlignTop);
  row->addRow(line);
  return row;
}

}  // namespace orvel::ui::pages
