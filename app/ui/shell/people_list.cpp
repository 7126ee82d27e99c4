/*
 * Turns a world snapshot into a column of people, online first and offline after, both sorted by
 * name. PeopleRows lists the items with their heights, makes a widget for an item and fills it;
 * PeopleList passes those steps to a RowList as callbacks and decides on a change whether to
 * rebuild the list or only refill its rows. A row takes a plain PersonRow value and adds or drops
 * its marks to match. Heights are worked out in append() before a widget exists, so they have to
 * agree with what PersonRowView lays out.
 */
#include "app/ui/shell/people_list.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QShowEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/controller/app_controller.hpp"
#include "app/stream/stream_session.hpp"
#include "app/stream/watch_controller.hpp"
#include "app/ui/stream/live_strip.hpp"
#include "app/voice/voice_session.hpp"
#include "app/ui/theme/avatar.hpp"
#include "app/ui/theme/lucide_glyphs.hpp"
#include "app/ui/theme/theme.hpp"

namespace orvel::ui::shell {

using state::Id;
using state::World;

// Names are fetched and lowered once up front, as the sort compares a key many times. Ids 3, 7 and
// 5 named Zoe, adam and Adam come out as 7, 5, 3: the two equal keys keep their input order.
std::vector<Id> sortedByName(const std::vector<Id>& ids,
                             const std::function<std::string(Id)>& nameOf) {
  struct Keyed {
    QString name;
    Id id;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(ids.size());
  for (Id id : ids) keyed.push_back({QString::fromStdString(nameOf(id)).toLower(), id});
  // QString orders by UTF-16 code units; the stable sort keeps equal names in input order.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const Keyed& a, const Keyed& b) { return a.name < b.name; });
  std::vector<Id> out;
  out.reserve(keyed.size());
  for (const auto& k : keyed) out.push_back(k.id);
  return out;
}

// The online ids come from the online set itself and the offline ones from the users outside it,
// so an online id without an entry in users is still listed.
PeopleOrder peopleOrder(const World& world) {
  const auto name = [&world](Id id) { return world.nameOf(id); };
  std::vector<Id> offline;
  offline.reserve(world.users.size());
  for (const auto& [id, user] : world.users)
    if (!world.online.contains(id)) offline.push_back(id);
  return {sortedByName(world.online.toVector(), name), sortedByName(offline, name)};
}

PersonRow personRow(const World& world, Id id, bool online, bool showActivity,
                    const std::function<bool(Id)>& canWatch) {
  PersonRow row;
  row.id = id;
  row.online = online;
  row.name = world.nameOf(id);
  // The row shows name, while userName keys the avatar and the object names; without a real name
  // the two are the same.
  row.userName = world.realNameOf(id).value_or(row.name);
  if (const auto* profile = world.profiles.find(id)) row.profile = *profile;
  // An offline row keeps the defaults for the fields below, so neither a mark nor a game line is
  // made for it.
  if (!online) return row;
  row.status = world.statusOf(id);
  if (showActivity) row.playing = world.playing(id);
  for (Id streamer : world.watchedBy(id)) row.watching.push_back(world.nameOf(streamer));
  if (const auto* stream = world.streams.find(id)) row.stream = *stream;
  // The function is tested first because calling an empty std::function throws; no function means
  // no Watch button.
  row.canWatch = canWatch && canWatch(id);
  return row;
}

// --- small pieces --------------------------------------------------------------------------------

LineText::LineText(QString text, QFont font, QColor color, QWidget* parent)
    : QWidget(parent), text_(std::move(text)), font_(std::move(font)), color_(color) {
  // Mouse events fall through to the widget beneath, so a line of text does not block a tap or
  // hover on its row.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void LineText::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  // The size hint depends on the text, so the layout has to ask for it again; a change of colour
  // needs only the repaint.
  updateGeometry();
  update();
}

void LineText::setColor(QColor color) {
  if (color == color_) return;
  color_ = color;
  update();
}

void LineText::setFont2(const QFont& font) {
  if (font == font_) return;
  font_ = font;
  updateGeometry();
  update();
}

// An advance of 40.2 gives 42: rounded up to 41, plus one spare pixel.
int LineText::textWidth() const {
  // Whole pixels rounded up: a width rounded down makes the elision cut a name that fits.
  return static_cast<int>(std::ceil(QFontMetricsF(font_).horizontalAdvance(text_))) + 1;
}

// The margins are added because paintEvent() draws inside contentsRect(); without them a line with
// margins would be cut even at its hinted size.
QSize LineText::sizeHint() const {
  const QFontMetrics metrics(font_);
  const QMargins m = contentsMargins();
  return {metrics.horizontalAdvance(text_) + 1 + m.left() + m.right(),
          metrics.height() + m.top() + m.bottom()};
}

// The zero width lets a layout squeeze the line as far as it must, and paintEvent() then elides
// the text to what is left.
QSize LineText::minimumSizeHint() const {
  const QMargins m = contentsMargins();
  return {0, QFontMetrics(font_).height() + m.top() + m.bottom()};
}

void LineText::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(font_);
  painter.setPen(color_);
  const QFontMetrics metrics(font_);
  const QRect area = contentsRect();
  painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter,
                   metrics.elidedText(text_, Qt::ElideRight, area.width()));
}

QString sectionTitle(const QString& title) {
  return title.toUpper();
}

QFont sectionFont() {
  QFont font = theme::Theme::current().font(11, QFont::DemiBold);
  font.setLetterSpacing(QFont::AbsoluteSpacing, theme::Theme::current().pxF(0.8));
  return font;
}

LineText* sectionHeader(const QString& title, QWidget* parent) {
  return new LineText(sectionTitle(title), sectionFont(), theme::color(theme::colors::secondary),
                      parent);
}

// Any status other than away and dnd takes the accent colour, so a new enum value still gets a dot
// colour.
QColor statusColor(proto::UserStatus status) {
  switch (status) {
    case proto::UserStatus::away:
      return theme::color(theme::colors::amber);
    case proto::UserStatus::dnd:
      return theme::color(theme::colors::red);
    default:
      return theme::color(theme::colors::accent);
  }
}

StatusDot::StatusDot(proto::UserStatus status, double size, QWidget* parent)
    : QWidget(parent), status_(status), size_(size) {
  // The side is taken from the theme once, here; a later change of the theme's scale does not
  // resize an existing dot.
  setFixedSize(sizeHint());
}

void StatusDot::setStatus(proto::UserStatus status) {
  if (status == status_) return;
  status_ = status;
  update();
}

QColor StatusDot::color() const {
  return statusColor(status_);
}

QSize StatusDot::sizeHint() const {
  const int side = theme::Theme::current().px(size_);
  return {side, side};
}

void StatusDot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color());
  painter.drawEllipse(QRectF(rect()));
}

LineText* playingLine(const std::string& game, const QString& key, QWidget* parent) {
  auto* line = new LineText(QStringLiteral("Playing ") + QString::fromStdString(game),
                            theme::Theme::current().font(11),
                            theme::color(theme::colors::secondary), parent);
  line->setObjectName(key);
  return line;
}

// --- live marks ----------------------------------------------------------------------------------

LiveMarks::LiveMarks(QString prefix, QWidget* parent) : QWidget(parent), prefix_(std::move(prefix)) {
  auto* box = new QHBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(theme::Theme::current().px(6));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Makes the chip and the button anew only when something they show has changed. A std::function
// cannot be compared with another, so Shown records merely whether there is an action.
void LiveMarks::set(state::Id user, const QString& title, std::function<void()> watch, bool touch,
                    std::optional<bool> inApp) {
  const Shown now{user, title, static_cast<bool>(watch), touch, inApp};
  // Stored before the early return below: a button that stays as it is must still run the newest
  // action.
  watch_ = std::move(watch);
  if (shown_ == now) return;
  shown_ = now;
  // Deleting a child takes it out of the layout at once, so the old chip and button do not stand
  // beside the new ones. The exchange leaves null in the member and no dangling pointer.
  delete std::exchange(chip_, nullptr);
  delete std::exchange(button_, nullptr);
  chip_ = stream::liveChipFor(user, title, this);
  layout()->addWidget(chip_);
  // A child made after its parent became visible stays hidden until it is shown explicitly.
  chip_->show();
  if (watch_) {
    // The click handler copies the action before running it, as the action can lead to a set()
    // call that replaces watch_ in the middle of the run.
    button_ = new stream::WatchButton(
        title,
        [this] {
          // The latest action: a reused row may show another person by now.
          if (auto act = watch_) act();
        },
        touch, inApp, this);
    button_->setObjectName(prefix_ + QStringLiteral("watch-") + QString::number(user));
    layout()->addWidget(button_);
    button_->show();
  }
  adjustSize();
}

// Reports whatever may alter the answer to whether a stream can be watched: the controller, its
// watch controller, the voice session and the call. The streams and voice objects can come and go,
// so each controller change binds again before it reports. The callback must not be empty, as it
// is called unchecked.
WatchableFollow::WatchableFollow(controller::AppController& controller,
                                 std::function<void()> changed, QObject* parent)
    : QObject(parent), controller_(controller), changed_(std::move(changed)) {
  connect(&controller_, &controller::AppController::changed, this, [this] {
    rebind();
    changed_();
  });
  rebind();
}

void WatchableFollow::rebind() {
  auto* streams = controller_.streams();
  orvel::stream::WatchController* watch = streams ? &streams->watch() : nullptr;
  orvel::voice::VoiceSession* voice = controller_.voice();
  // The same pair keeps its links. Connecting it again would make one change arrive twice, and
  // most controller changes need not touch the links.
  if (watch == watch_.data() && voice == voice_.data()) return;
  // A link whose sender has been destroyed is already dead, and disconnecting it does nothing.
  for (auto& link : links_) disconnect(link);
  links_.clear();
  watch_ = watch;
  voice_ = voice;
  const auto tell = [this] { changed_(); };
  if (watch) links_.push_back(connect(watch, &orvel::stream::WatchController::changed, this, tell));
  if (voice) {
    links_.push_back(connect(voice, &orvel::voice::VoiceSession::changed, this, tell));
    links_.push_back(connect(&voice->call(), &orvel::voice::CallController::changed, this, tell));
  }
}

// --- a person's row ------------------------------------------------------------------------------

namespace {

// Meant for a row with a status dot, which is away or dnd; any other status would read as do not
// disturb.
QString statusToolTip(proto::UserStatus status) {
  return status == proto::UserStatus::away ? QStringLiteral("Away")
                                           : QStringLiteral("Do not disturb");
}

QString joined(const std::vector<std::string>& names) {
  QStringList list;
  for (const auto& n : names) list << QString::fromStdString(n);
  return list.join(QStringLiteral(", "));
}

}  // namespace

PersonRowView::PersonRowView(bool touch, platform::Clock* clock, theme::AvatarFiles* files,
                             QWidget* parent)
    : HoverRow(touch, clock, parent), files_(files) {
  // A picture that arrives shows at once.
  if (files_) connect(files_, &theme::AvatarFiles::changed, this, qOverload<>(&QWidget::update));
}

// With px() returning its argument and a row 40 high, the square is 22 wide at x 14 and y (40 −
// 22) / 2 = 9. Painting and layout both take the text's left edge from it.
QRect PersonRowView::avatarRect() const {
  const theme::Theme& t = theme::Theme::current();
  const int side = t.px(22);
  return {t.px(14), (height() - side) / 2, side, side};
}

QColor PersonRowView::nameColor() const {
  return theme::color(row_.online ? theme::colors::text : theme::colors::secondary);
}

void PersonRowView::setRow(const PersonRow& row) {
  // The first call has to go through even when the row equals a default PersonRow, or the widget
  // would stay without its object name and layout.
  if (!first_ && row == row_) return;
  first_ = false;
  // Stored before the marks are handled, since relayout() and paintEvent() read the name and the
  // online state from here.
  row_ = row;
  const QString user = QString::fromStdString(row.userName);
  const QString key = (row.online ? QStringLiteral("online-") : QStringLiteral("offline-")) +
                      QString::number(row.id);
  if (objectName() != key) setObjectName(key);

  const bool marked =
      row.online && (row.status == proto::UserStatus::away || row.status == proto::UserStatus::dnd);
  // The same widget is filled again as the world changes, so a mark is made when first needed,
  // updated while it applies and deleted once it does not. The eye, the live marks and the game
  // line follow the same pattern.
  if (marked && !dot_) {
    dot_ = new StatusDot(row.status, 8, this);
    dot_->show();
  } else if (!marked && dot_) {
    delete std::exchange(dot_, nullptr);
  }
  if (dot_) {
    dot_->setStatus(row.status);
    dot_->setObjectName(QStringLiteral("people-status-") + user);
    if (!touch()) dot_->setToolTip(statusToolTip(row.status));
  }

  if (!row.watching.empty() && !eye_) {
    eye_ = new LineText(QString(QChar(glyph::eye)), theme::Theme::current().iconFont(14),
                        theme::color(theme::colors::secondary), this);
    // Undoes what LineText sets in its constructor: the eye has to receive the mouse for its
    // tooltip to appear.
    eye_->setAttribute(Qt::WA_TransparentForMouseEvents, false);
    eye_->show();
  } else if (row.watching.empty() && eye_) {
    delete std::exchange(eye_, nullptr);
  }
  if (eye_) {
    eye_->setObjectName(QStringLiteral("people-watching-") + user);
    if (!touch()) eye_->setToolTip(QStringLiteral("Watching ") + joined(row.watching));
  }

  if (row.stream && !live_) {
    live_ = new LiveMarks(QStringLiteral("people-"), this);
    live_->show();
  } else if (!row.stream && live_) {
    delete std::exchange(live_, nullptr);
  }
  if (live_) {
    std::function<void()> watch;
    // An empty action makes LiveMarks leave out the button, so a stream that cannot be watched
    // shows its chip alone.
    if (row.canWatch) {
      watch = [this] {
        // The id is read at the click and not when the row is filled, so it matches what the row
        // shows then.
        if (onWatch) onWatch(row_.id);
      };
    }
    live_->set(row.id, QString::fromStdString(row.stream->title), std::move(watch), touch(),
               std::nullopt);
  }

  if (row.playing && !playing_) {
    playing_ = playingLine(*row.playing, QStringLiteral("playing-") + user, this);
    playing_->show();
  } else if (!row.playing && playing_) {
    delete std::exchange(playing_, nullptr);
  }
  if (playing_) {
    playing_->setObjectName(QStringLiteral("playing-") + user);
    playing_->setText(QStringLiteral("Playing ") + QString::fromStdString(*row.playing));
  }
  // Marks can come and go without a resize, so the children are placed here as well as in
  // resizeEvent().
  relayout();
  update();
}

void PersonRowView::resizeEvent(QResizeEvent* event) {
  HoverRow::resizeEvent(event);
  relayout();
}

int PersonRowView::nameTop() const {
  // The name, the game and the live line stand as one block, centred in the row.
  const theme::Theme& t = theme::Theme::current();
  // With a row 60 high, a name line of 18, a game line of 15 and a live line of 20 + 2, the block
  // is 55 high and starts at (60 − 55) / 2 = 2, rounded down.
  const int lineHeight = QFontMetrics(t.font(13)).height();
  const int playHeight = playing_ ? t.px(15) : 0;
  const int liveHeight = live_ ? live_->sizeHint().height() + t.px(2) : 0;
  return (height() - lineHeight - playHeight - liveHeight) / 2;
}

void PersonRowView::relayout() {
  const theme::Theme& t = theme::Theme::current();
  // QRect::right() is the last pixel inside the rectangle, hence the + 1. With px() returning its
  // argument the text starts at 14 + 22 + 8 = 44, the same edge that paintEvent() works out.
  const int textLeft = avatarRect().right() + 1 + t.px(8);
  const int right = width() - t.px(12);
  const int lineHeight = QFontMetrics(t.font(13)).height();
  // The line heights repeat those in nameTop(). Change both together, or the block is no longer
  // centred and its lines overlap or drift apart.
  const int playHeight = playing_ ? t.px(15) : 0;
  const int nameTop = this->nameTop();
  // The marks follow the name; the name gives way when they do not fit.
  int marks = 0;
  if (dot_) marks += t.px(6) + dot_->width();
  if (eye_) marks += t.px(6) + eye_->sizeHint().width();
  // Measured as LineText::textWidth() does it, rounded up plus one pixel, so that paintEvent()
  // does not elide a name that fits.
  const int fullName = static_cast<int>(std::ceil(
                           QFontMetricsF(t.font(13)).horizontalAdvance(QString::fromStdString(row_.name)))) +
                       1;
  // The marks keep their width and the name takes what is left, down to zero. In a row 200 wide
  // the text runs from 44 to 188; with 14 for the marks, a name of 150 is cut to 130, while one of
  // 90 stays whole and the marks start right after it.
  const int nameWidth = std::min(fullName, std::max(0, right - textLeft - marks));
  int x = textLeft + nameWidth;
  const int middle = nameTop + lineHeight / 2;
  if (dot_) {
    x += t.px(6);
    dot_->move(x, middle - dot_->height() / 2);
    x += dot_->width();
  }
  if (eye_) {
    x += t.px(6);
    const QSize hint = eye_->sizeHint();
    eye_->setGeometry(x, middle - hint.height() / 2, hint.width(), hint.height());
  }
  // Under the name: the game, then the live chip and Watch on a line of their own, so neither
  // squeezes the other.
  int y = nameTop + lineHeight;
  if (playing_) {
    const int height = playing_->sizeHint().height();
    // The line is centred in the fixed band that nameTop() counted for it, whatever height the
    // font has, and then moved down by one scaled pixel.
    playing_->setGeometry(textLeft, y + playHeight / 2 - height / 2 + t.px(1),
                          std::max(0, right - textLeft), height);
    y += playHeight;
  }
  if (live_) {
    const QSize hint = live_->sizeHint();
    // The marks get the width they ask for, capped at the row's text area, so that a long title
    // does not run past the right margin.
    live_->setGeometry(textLeft, y + t.px(2), std::min(hint.width(), std::max(0, right - textLeft)),
                       hint.height());
  }
}

void PersonRowView::paintEvent(QPaintEvent* event) {
  // The base class paints first, so the avatar and the name lie over whatever it draws.
  HoverRow::paintEvent(event);
  const theme::Theme& t = theme::Theme::current();
  QPainter painter(this);
  theme::paintAvatar(painter, avatarRect(), row_.userName, row_.profile, files_, false,
                     !row_.online, font());
  const QFont font = t.font(13);
  painter.setFont(font);
  painter.setPen(nameColor());
  const QFontMetrics metrics(font);
  const int textLeft = avatarRect().right() + 1 + t.px(8);
  int right = width() - t.px(12);
  // The edge comes from where relayout() put the marks, not from a second calculation. A name
  // ending at 174 has its dot at 180, and 180 − 6 gives 174 again. With both marks present the dot
  // stands first and sets the edge.
  if (dot_) right = std::min(right, dot_->x() - t.px(6));
  if (eye_) right = std::min(right, (dot_ ? dot_->x() : eye_->x()) - t.px(6));
  const int lineHeight = metrics.height();
  const int nameTop = this->nameTop();
  const QString name = QString::fromStdString(row_.name);
  painter.drawText(QRect(textLeft, nameTop, std::max(0, right - textLeft), lineHeight),
                   Qt::AlignLeft | Qt::AlignVCenter,
                   metrics.elidedText(name, Qt::ElideRight, std::max(0, right - textLeft)));
}

// --- rows as list items --------------------------------------------------------------------------

PeopleRows::PeopleRows(controller::AppController& controller, theme::AvatarFiles* files,
                       std::function<void(Id)> open)
    : controller_(controller), files_(files), open_(std::move(open)) {}

bool PeopleRows::touch() const {
  return useTouch(std::nullopt, controller_.capabilities());
}

bool PeopleRows::showActivity() const {
  return controller_.settings().showActivity;
}

bool PeopleRows::canWatch(Id user) const {
  auto* streams = controller_.streams();
  // Without streams nobody can be watched, so the rows get no Watch button.
  return streams && streams->watch().canWatch(user);
}

// Appends without clearing what the vector already holds. The conditions for the extra lines
// mirror personRow(): a game counts only while activity is shown, and only online people get a
// game or a live line. If they differ, a row is too low for its content or has an empty gap.
void PeopleRows::append(std::vector<RowItem>& items, const World& world) const {
  const theme::Theme& t = theme::Theme::current();
  const PeopleOrder order = peopleOrder(world);
  const bool activity = showActivity();
  const int minimum = touch() ? t.px(HoverRow::kTouchHeight) : 0;
  const int one = std::max(minimum, t.px(PersonRowView::kOneLine));
  const int two = std::max(minimum, t.px(PersonRowView::kTwoLines));
  const int header = t.px(30);
  // A header's id is not a person: 0 stands for the online group and 1 for the offline one, and
  // fill() reads it back.
  items.push_back({kHeader, 0, header});
  const int live = t.px(PersonRowView::liveLine(touch()));
  for (Id id : order.online) {
    const bool playing = activity && world.activities.find(id) != nullptr;
    const int height = (playing ? two : one) + (world.streams.find(id) ? live : 0);
    items.push_back({kOnline, id, std::max(minimum, height)});
  }
  items.push_back({kHeader, 1, header});
  // personRow() gives offline people neither game nor stream, so one line is enough for them.
  for (Id id : order.offline) items.push_back({kOffline, id, one});
}

QWidget* PeopleRows::make(const RowItem& item, QWidget* parent) const {
  if (item.kind == kHeader) {
    // The title stays empty here because it holds a count, which fill() writes and renews.
    auto* header = sectionHeader(QString(), parent);
    // The title sits 16 px in, on the lower part of the header's height.
    header->setContentsMargins(theme::Theme::current().px(16), theme::Theme::current().px(8), 0, 0);
    return header;
  }
  auto* row = new PersonRowView(touch(), &controller_.clock(), files_, parent);
  const Id id = item.id;
  row->onTap = [open = open_, id] {
    if (open) open(id);
  };
  // The streams are looked up at the click, as they may have gone since the row was made. The
  // lambda holds the controller itself and does not depend on this PeopleRows.
  row->onWatch = [controller = &controller_](Id user) {
    if (auto* streams = controller->streams()) streams->watch().watch(user);
  };
  return row;
}

void PeopleRows::fill(QWidget* row, const RowItem& item) const {
  // The pointer is followed unchecked, so a snapshot has to exist before a row is filled.
  const World& world = *controller_.worldModel().world();
  if (item.kind == kHeader) {
    // The cast relies on make(), which returns a LineText for a header and a PersonRowView for the
    // other kinds. A widget must therefore not be filled with an item of the other sort.
    auto* header = static_cast<LineText*>(row);
    const bool online = item.id == 0;
    // Counts by the same rule as peopleOrder(), so the number matches the rows below. Five users,
    // two of them online, give three offline.
    const std::size_t count =
        online ? world.online.size()
               : static_cast<std::size_t>(std::count_if(
                     world.users.begin(), world.users.end(),
                     [&](const auto& entry) { return !world.online.contains(entry.first); }));
    header->setObjectName(online ? QStringLiteral("people-online-header")
                                 : QStringLiteral("people-offline-header"));
    header->setText(
        sectionTitle((online ? QStringLiteral("Online — ") : QStringLiteral("Offline — ")) +
                     QString::number(count)));
    return;
  }
  auto* person = static_cast<PersonRowView*>(row);
  // Comes before setRow(), which reads touch() when it sets tooltips and builds the Watch button.
  person->setTouch(touch());
  person->setRow(personRow(world, item.id, item.kind == kOnline, showActivity(),
                           [this](Id user) { return canWatch(user); }));
}

// Tells whether the item list itself is out of date. Users, the online set and nicknames bear on
// who stands where, activities and streams on the heights. Anything new that append() reads
// belongs here too, or rows keep a stale place or height.
bool PeopleRows::orderChanged(const World& before, const World& now) {
  return !before.users.sameAs(now.users) || !before.online.sameAs(now.online) ||
         !before.nicknames.sameAs(now.nicknames) || !before.activities.sameAs(now.activities) ||
         !before.streams.sameAs(now.streams);
}

// Statuses and profiles alter how a row looks but neither its place nor its height, so a change in
// them alone is met with a refill.
bool PeopleRows::rowsChanged(const World& before, const World& now) {
  return orderChanged(before, now) || !before.statuses.sameAs(now.statuses) ||
         !before.profiles.sameAs(now.profiles) || !before.streams.sameAs(now.streams);
}

// --- the column ----------------------------------------------------------------------------------

PeopleList::PeopleList(controller::AppController& controller, theme::AvatarFiles* files,
                       std::function<void(Id)> openProfile, QWidget* parent)
    : QWidget(parent), controller_(controller), rows_(controller, files, std::move(openProfile)) {
  setObjectName(QStringLiteral("people-list"));
  setProperty("surface", "raised");
  // A subclass of QWidget does not draw a style sheet background by itself without this attribute.
  setAttribute(Qt::WA_StyledBackground);
  list_ = new RowList([this](const RowItem& item, QWidget* p) { return rows_.make(item, p); },
                      [this](QWidget* row, const RowItem& item) { rows_.fill(row, item); }, this);
  list_->setObjectName(QStringLiteral("people-rows"));
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, theme::Theme::current().px(8), 0, 0);
  box->addWidget(list_);
  connect(&controller_.worldModel(), &state::WorldModel::changed, this, &PeopleList::follow);
  connect(&controller_, &controller::AppController::changed, this, [this] {
    // The signal covers far more than this setting. Only a switch of showActivity alters the
    // heights, as it adds or removes the game lines.
    if (controller_.settings().showActivity != showActivity_) rebuild();
  });
  // The items hold heights already scaled to pixels, so a theme change calls for new items and not
  // just a repaint.
  connect(&theme::Theme::current(), &theme::Theme::changed, this, &PeopleList::rebuild);
  // Whether a stream can be watched is not part of the compared snapshots, so follow() would miss
  // it. A refill is enough, because append() reserves the live line with or without a button.
  watchable_ = new WatchableFollow(
      controller_,
      [this] {
        if (isVisible()) list_->refill();
      },
      this);
  // Called directly because follow() does nothing while the column is hidden, and last because it
  // needs list_.
  rebuild();
}

void PeopleList::showEvent(QShowEvent* event) {
  // Qt marks the widget visible before it sends this event, so the follow() below gets past its
  // own visibility check.
  QWidget::showEvent(event);
  // While hidden the rows were left as they were.
  if (built_ != controller_.worldModel().world()) follow();
}

void PeopleList::follow() {
  const state::Snapshot& now = controller_.worldModel().world();
  if (!isVisible() || built_ == now) return;
  // A full rebuild is kept for changes of order or height, and for the case that nothing was built
  // yet, where there is no old snapshot to compare.
  if (!built_ || PeopleRows::orderChanged(*built_, *now)) {
    rebuild();
    return;
  }
  // Worked out before built_ moves on, since it compares the old snapshot with the new one. built_
  // advances even when no row needs filling, so the next comparison starts from the latest world.
  const bool fill = PeopleRows::rowsChanged(*built_, *now);
  built_ = now;
  if (fill) list_->refill();
}

// Records the snapshot and the setting the items were made from; follow(), showEvent() and the
// settings check compare against these two. It does not look at visibility, so a theme or settings
// change takes effect in a hidden column too.
void PeopleList::rebuild() {
  built_ = controller_.worldModel().world();
  showActivity_ = controller_.settings().showActivity;
  std::vector<RowItem> items;
  rows_.append(items, *built_);
  list_->setItems(std::move(items));
}

}  // namespace orvel::ui::shell
