/*
 * Shows the cameras of a voice call as a grid of rounded 16:9 tiles. When the session or its call
 * changes, the pane builds a list of tile models from the call and the world snapshot, matches it
 * by key against the tiles it already has, and then places them by the size of the scroll
 * viewport. A tile keeps its model and rebuilds its child widgets only when something other than
 * the speaking state has changed. Clicks run callbacks held in the model, which go back to the
 * session. The laid-out width of a friend's tile in turn picks the quality asked for that camera,
 * once the pane is visible.
 */
#include "app/ui/voice/video_pane.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/ui/theme/avatar.hpp"
#include "app/ui/theme/fonts.hpp"
#include "app/ui/theme/lucide_glyphs.hpp"
#include "app/ui/theme/theme.hpp"
#include "app/ui/voice/camera_view.hpp"
#include "app/voice/voice_session.hpp"

namespace orvel::ui::voice {

using orvel::voice::VoiceSession;

namespace {

// Width over height, so a tile 320 wide is 180 high.
constexpr double kAspect = 1.7777777777777777;

// Returns bare declarations without a selector, so that callers can place them inside their own
// rule block next to other properties. The size is scaled by the theme here, so pass it unscaled.
QString iconSheet(double size, QRgb tint) {
  return QStringLiteral("font-family: \"%1\"; font-size: %2px; color: %3;")
      .arg(theme::iconFamily())
      .arg(theme::Theme::current().px(size))
      .arg(theme::hex(tint));
}

}  // namespace

// Hands out a reference to one shared function, so assigning to the result swaps the renderer.
// Tiles that already hold a picture keep it until their next rebuild.
CameraRenderer& cameraRenderer() {
  static CameraRenderer renderer = defaultCameraRenderer;
  return renderer;
}

// A remote track wins over the own feed when both are set. The view is made as a child of parent,
// which therefore owns it.
QWidget* defaultCameraRenderer(const CameraFeed& feed, bool mirror, QWidget* parent) {
  if (feed.remote) return new CameraView(feed.remote, mirror, parent);
  return new CameraView(feed.own, mirror, parent);
}

// --- tile ----------------------------------------------------------------------------------------

CameraTile::CameraTile(CameraTileModel model, theme::AvatarFiles* files, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), files_(files) {
  build();
}

// Both differences must be worked out before the new model replaces the old one. Callbacks are
// compared only by whether they are set, since that decides which buttons exist. A replaced
// callback still takes effect without a rebuild, because the click handlers read it from model_
// when clicked.
void CameraTile::setModel(CameraTileModel model) {
  const bool rebuild = model.feed != model_.feed || model.hidden != model_.hidden ||
                       model.own != model_.own || model.label != model_.label ||
                       model.muted != model_.muted || model.id != model_.id ||
                       model.profile != model_.profile ||
                       static_cast<bool>(model.hide) != static_cast<bool>(model_.hide) ||
                       static_cast<bool>(model.switchCamera) != static_cast<bool>(model_.switchCamera);
  const bool speaking = model.speaking != model_.speaking;
  model_ = std::move(model);
  if (rebuild) {
    build();
    return;
  }
  // Speech starts and stops often, so it is handled without recreating the picture. A tile that
  // shows a picture has no avatar, hence the check, while the border exists after every build.
  if (speaking) {
    if (avatar_) avatar_->setSpeaking(model_.speaking);
    border_->setVisible(model_.speaking);
  }
}

// Throws away the child widgets and makes them again from model_. Creation order matters: later
// children stack above earlier ones, so the picture comes first and the label, corner button and
// border lie over it.
void CameraTile::build() {
  for (QWidget* w : {picture_, static_cast<QWidget*>(avatar_), static_cast<QWidget*>(showButton_),
                     label_, static_cast<QWidget*>(corner_), border_})
    delete w;
  // These four are made only in some cases below, so they must be cleared or place() would touch
  // deleted widgets. The label and border are made again on every build.
  picture_ = nullptr;
  avatar_ = nullptr;
  showButton_ = nullptr;
  corner_ = nullptr;
  const theme::Theme& t = theme::Theme::current();
  setObjectName(QStringLiteral("camera-tile-") + (model_.own ? QStringLiteral("me") : model_.id));

  // The avatar stands in both for a camera the user has hidden and for one without a feed. Only
  // the hidden one gets a Show button, since without a feed there is nothing to reveal.
  if (model_.hidden || !model_.feed.present()) {
    avatar_ = new theme::Avatar(model_.label.toStdString(), 56, files_, this);
    avatar_->setSpeaking(model_.speaking);
    avatar_->setProfile(model_.profile);
    if (model_.hidden) {
      showButton_ = new QPushButton(QStringLiteral("Show"), this);
      showButton_->setObjectName(QStringLiteral("camera-show-") + model_.id);
      showButton_->setProperty("kind", "outlined");
      if (model_.touch) showButton_->setMinimumHeight(t.px(48));
      connect(showButton_, &QPushButton::clicked, this, [this] {
        if (model_.show) model_.show();
      });
    }
  } else {
    // The own flag is passed as the mirror argument, so only the user's own picture is mirrored.
    picture_ = cameraRenderer()(model_.feed, model_.own, this);
  }

  label_ = new QWidget(this);
  label_->setObjectName(QStringLiteral("camera-label"));
  label_->setAttribute(Qt::WA_StyledBackground);
  // The rule names the object, so the dark background and radius do not spread to the name and
  // mute mark inside.
  label_->setStyleSheet(QStringLiteral("QWidget#camera-label { background: rgba(14, 16, 19, 191); "
                                       "border-radius: %1px; }")
                            .arg(t.px(6)));
  auto* row = new QHBoxLayout(label_);
  row->setContentsMargins(t.px(6), t.px(2), t.px(6), t.px(2));
  row->setSpacing(t.px(4));
  auto* name = new QLabel(model_.own ? QStringLiteral("You") : model_.label, label_);
  name->setObjectName(QStringLiteral("camera-name"));
  name->setStyleSheet(
      QStringLiteral("QLabel { font-size: %1px; color: %2; background: transparent; }")
          .arg(t.textPx(12))
          .arg(theme::hex(theme::colors::text)));
  row->addWidget(name);
  if (model_.muted) {
    auto* mark = new QLabel(QString(QChar(glyph::micOff)), label_);
    mark->setObjectName(QStringLiteral("camera-muted"));
    mark->setFont(t.iconFont(12));
    mark->setStyleSheet(QStringLiteral("QLabel { %1 background: transparent; }")
                            .arg(iconSheet(12, theme::colors::red)));
    row->addWidget(mark);
  }

  const auto cornerButton = [&](const QString& id, char16_t glyph, const QString& tip) {
    auto* b = new QToolButton(this);
    b->setObjectName(id);
    b->setText(QString(QChar(glyph)));
    b->setToolTip(tip);
    b->setAccessibleName(tip);
    b->setFont(t.iconFont(16));
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(
        QStringLiteral("QToolButton { %1 background: rgba(14, 16, 19, 191); border: none; "
                       "border-radius: %2px; padding: 0; }")
            .arg(iconSheet(16, theme::colors::text))
            .arg(t.px(6)));
    // place() reads the button's width directly, so the size is fixed here rather than left to a
    // layout.
    const int side = t.px(model_.touch ? 48 : 28);
    b->setFixedSize(side, side);
    return b;
  };
  // A tile has at most one corner button: Hide on a friend's visible camera, or the camera switch
  // on the own tile. Otherwise corner_ stays null.
  if (!model_.own && !model_.hidden && model_.hide) {
    corner_ = cornerButton(QStringLiteral("camera-hide-") + model_.id, glyph::eyeOff,
                           QStringLiteral("Hide ") + model_.label);
    connect(corner_, &QToolButton::clicked, this, [this] {
      if (model_.hide) model_.hide();
    });
  } else if (model_.own && model_.switchCamera) {
    corner_ = cornerButton(QStringLiteral("camera-flip"), glyph::switchCamera,
                           QStringLiteral("Switch camera"));
    connect(corner_, &QToolButton::clicked, this, [this] {
      if (model_.switchCamera) model_.switchCamera();
    });
  }

  border_ = new QWidget(this);
  border_->setObjectName(QStringLiteral("camera-speaking"));
  // The border covers the whole tile and is raised to the top, so without this it would swallow
  // clicks meant for the Show and corner buttons.
  border_->setAttribute(Qt::WA_TransparentForMouseEvents);
  border_->setAttribute(Qt::WA_StyledBackground);
  border_->setStyleSheet(QStringLiteral("QWidget#camera-speaking { border: %1px solid %2; "
                                        "border-radius: %3px; background: transparent; }")
                             .arg(t.px(2))
                             .arg(theme::hex(theme::colors::accent))
                             .arg(t.px(8)));
  // Children added to a parent that is already visible stay hidden until shown, which is the case
  // on every rebuild. The border is left out because its visibility follows the speaking state.
  for (QWidget* w : {picture_, static_cast<QWidget*>(avatar_), static_cast<QWidget*>(showButton_),
                     label_, static_cast<QWidget*>(corner_)})
    if (w) w->show();
  border_->setVisible(model_.speaking);
  // A rebuild brings no resize event, so the new children must be placed by hand.
  place();
  update();
}

void CameraTile::place() {
  const theme::Theme& t = theme::Theme::current();
  const QRect area = rect();
  if (picture_) picture_->setGeometry(area);
  if (avatar_) {
    const QSize a = avatar_->sizeHint();
    // Avatar, gap and button are centred as one block. At scale 1, in a tile 180 high with an
    // avatar of 56 and a button of 30, this is 38, the avatar starts at (180 - 56 - 38) / 2 = 43
    // and the button at 43 + 56 + 8 = 107.
    const int buttonH = showButton_ ? showButton_->sizeHint().height() + t.px(8) : 0;
    const int top = (height() - a.height() - buttonH) / 2;
    avatar_->setGeometry((width() - a.width()) / 2, top, a.width(), a.height());
    if (showButton_) {
      const QSize b = showButton_->sizeHint();
      showButton_->setGeometry((width() - b.width()) / 2, top + a.height() + t.px(8), b.width(),
                               b.height());
    }
  }
  if (label_) {
    label_->adjustSize();
    const QSize s = label_->sizeHint();
    // Keeps a long name inside the tile with a margin of 8 on each side, and never lets the width
    // go negative in a tiny tile.
    const int w = std::min(s.width(), std::max(0, width() - t.px(16)));
    label_->setGeometry(t.px(8), height() - t.px(8) - s.height(), w, s.height());
  }
  if (corner_) corner_->move(width() - t.px(4) - corner_->width(), t.px(4));
  if (border_) {
    border_->setGeometry(area);
    border_->raise();
  }
  // Round corners: the picture is clipped to the tile's rounded shape.
  if (picture_ && !area.isEmpty()) {
    // The mask is in pixels and does not follow the picture's size, so it is made again on every
    // placement.
    QPainterPath shape;
    shape.addRoundedRect(QRectF(area), t.pxF(8), t.pxF(8));
    picture_->setMask(QRegion(shape.toFillPolygon().toPolygon()));
  }
}

void CameraTile::resizeEvent(QResizeEvent*) { place(); }

// Paints the backdrop seen behind the avatar. Its radius matches the picture mask and the speaking
// border, so change all three together.
void CameraTile::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(theme::color(theme::colors::raised));
  const double r = theme::Theme::current().pxF(8);
  painter.drawRoundedRect(QRectF(rect()), r, r);
}

// --- pane ----------------------------------------------------------------------------------------

VideoPane::VideoPane(VoiceSession& session, Inputs inputs, QWidget* parent)
    : QWidget(parent), session_(&session), inputs_(std::move(inputs)) {
  setObjectName(QStringLiteral("video-pane"));
  setProperty("surface", "page");
  setAttribute(Qt::WA_StyledBackground);
  const theme::Theme& t = theme::Theme::current();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  if (inputs_.header) {
    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("video-header"));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(t.px(16), t.px(8), t.px(12), t.px(8));
    auto* title = new QLabel(QStringLiteral("Video"), header);
    title->setObjectName(QStringLiteral("video-title"));
    title->setStyleSheet(QStringLiteral("QLabel { font-size: %1px; font-weight: 600; color: %2; }")
                             .arg(t.textPx(16))
                             .arg(theme::hex(theme::colors::white)));
    auto* back = new QPushButton(QStringLiteral("Chat"), header);
    back->setObjectName(QStringLiteral("video-back"));
    back->setProperty("kind", "outlined");
    if (inputs_.touch) back->setMinimumSize(t.px(48), t.px(48));
    connect(back, &QPushButton::clicked, this, [this] {
      if (inputs_.back) inputs_.back();
    });
    row->addWidget(title);
    row->addStretch(1);
    row->addWidget(back);
    column->addWidget(header);
  }

  scroller_ = new QScrollArea(this);
  scroller_->setObjectName(QStringLiteral("video-grid"));
  scroller_->setFrameShape(QFrame::NoFrame);
  // layoutTiles() sizes the grid itself, which lets it grow taller than the viewport and scroll.
  scroller_->setWidgetResizable(false);
  scroller_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroller_->viewport()->setProperty("surface", "page");
  scroller_->viewport()->setAttribute(Qt::WA_StyledBackground);
  // Made without a parent because setWidget() below takes ownership.
  grid_ = new QWidget();
  grid_->setObjectName(QStringLiteral("video-tiles"));
  grid_->setProperty("surface", "page");
  grid_->setAttribute(Qt::WA_StyledBackground);
  scroller_->setWidget(grid_);
  // The tiles depend on the viewport's size, which can change without the pane being resized, so
  // the viewport itself is watched.
  scroller_->viewport()->installEventFilter(this);
  column->addWidget(scroller_, 1);

  empty_ = new QLabel(QStringLiteral("No cameras on"), grid_);
  empty_->setObjectName(QStringLiteral("video-empty"));
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setStyleSheet(QStringLiteral("QLabel { font-size: %1px; color: %2; }")
                            .arg(t.textPx(14))
                            .arg(theme::hex(theme::colors::secondary)));

  connect(&session, &VoiceSession::changed, this, &VideoPane::refresh);
  connect(&session.call(), &orvel::voice::CallController::changed, this, &VideoPane::refresh);
  refresh();
}

// Lists friends by shown name, then the user's own camera last. Without a session the list is
// empty.
std::vector<CameraTileModel> VideoPane::models(const state::World& world) const {
  std::vector<CameraTileModel> out;
  if (!session_) return out;
  auto& call = session_->call();
  const auto* room = call.channel() ? world.rooms.find(*call.channel()) : nullptr;
  struct Friend {
    std::string shown;
    std::int64_t user;
  };
  std::vector<Friend> friends;
  for (const auto& [user, camera] : call.cameras())
    friends.push_back({world.nameOf(user, "u" + std::to_string(user)), user});
  // Names compare byte by byte, so "Zed" comes before "adam". Equal names keep the order of the
  // camera map, so their tiles do not swap places between refreshes.
  std::stable_sort(friends.begin(), friends.end(),
                   [](const Friend& a, const Friend& b) { return a.shown < b.shown; });
  // The callbacks are stored in tiles and may outlive the session. The guarded pointer turns null
  // when the session is destroyed, and a click then does nothing.
  QPointer<VoiceSession> session = session_;
  for (const auto& f : friends) {
    const auto& camera = call.cameras().at(f.user);
    CameraTileModel m;
    m.label = QString::fromStdString(f.shown);
    m.id = QString::fromStdString(world.realNameOf(f.user).value_or(f.shown));
    m.user = f.user;
    m.feed.remote = camera.track;
    m.hidden = camera.hidden;
    // Without a known room there is no badge to read, and the friend counts as not muted.
    m.muted = room && room->badge(f.user).muted;
    m.speaking = call.speakers().contains(f.user);
    if (const auto* profile = world.profiles.find(f.user)) m.profile = *profile;
    const std::int64_t user = f.user;
    // Both callbacks are set whatever the current state, and the tile picks the one that fits its
    // hidden flag.
    m.hide = [session, user] {
      if (session) session->call().hideCamera(user, true);
    };
    m.show = [session, user] {
      if (session) session->call().hideCamera(user, false);
    };
    m.touch = inputs_.touch;
    out.push_back(std::move(m));
  }
  if (call.phase() != CallPhase::idle && call.cameraOn()) {
    CameraTileModel m;
    m.label = world.me ? QString::fromStdString(world.me->username) : QStringLiteral("You");
    m.id = QStringLiteral("me");
    m.feed.own = call.ownCamera();
    m.own = true;
    if (world.me)
      if (const auto* profile = world.profiles.find(world.me->id)) m.profile = *profile;
    // Being deafened also shows the mute mark on the own tile.
    m.muted = call.muted() || call.deafened();
    if (inputs_.cameraSwitch)
      m.switchCamera = [session] {
        if (session) session->switchCamera();
      };
    m.touch = inputs_.touch;
    out.push_back(std::move(m));
  }
  return out;
}

// Reuses the tile of each camera that is still on, creates the missing ones and deletes the rest,
// so a running picture is not restarted by an unrelated change.
void VideoPane::refresh() {
  const state::Snapshot world = inputs_.world ? inputs_.world() : state::emptyWorld();
  auto wanted = models(*world);
  std::map<QString, CameraTile*> kept;
  std::vector<QString> order;
  users_.clear();
  for (auto& m : wanted) {
    // The key uses the user id, so a friend who is renamed keeps the same tile. User 42 becomes
    // "u42", which cannot clash with "me".
    const QString key = m.own ? QStringLiteral("me") : QStringLiteral("u") + QString::number(m.user);
    order.push_back(key);
    // Must read the model before it is moved into a tile. The own tile is left out, so no quality
    // is requested for it.
    if (!m.own) users_[key] = m.user;
    if (auto found = tiles_.find(key); found != tiles_.end()) {
      found->second->setModel(std::move(m));
      kept[key] = found->second;
      // Taking reused tiles out of the old map leaves there just those whose camera has gone,
      // which the loop below deletes.
      tiles_.erase(found);
    } else {
      auto* tile = new CameraTile(std::move(m), inputs_.files, grid_);
      tile->show();
      kept[key] = tile;
    }
  }
  for (auto& [key, tile] : tiles_) delete tile;
  tiles_ = std::move(kept);
  // Widths are remembered only for cameras still on.
  for (auto it = lastWidth_.begin(); it != lastWidth_.end();) {
    // Forgetting the width means that a camera turned on again gets a fresh quality request, even
    // if its tile has the same width as before.
    const bool on = session_ && session_->call().cameras().contains(it->first);
    it = on ? std::next(it) : lastWidth_.erase(it);
  }
  rows_ = videoGrid(order);
  empty_->setVisible(order.empty());
  layoutTiles();
}

// Returns the tiles in grid order, while the map itself is sorted by key.
std::vector<CameraTile*> VideoPane::tiles() const {
  std::vector<CameraTile*> out;
  for (const auto& row : rows_)
    for (const auto& key : row) out.push_back(tiles_.at(key));
  return out;
}

// Only watches the event; passing it to the base class lets the viewport handle it as usual.
bool VideoPane::eventFilter(QObject* watched, QEvent* event) {
  if (watched == scroller_->viewport() && event->type() == QEvent::Resize) layoutTiles();
  return QWidget::eventFilter(watched, event);
}

void VideoPane::layoutTiles() {
  const theme::Theme& t = theme::Theme::current();
  const QSize view = scroller_->viewport()->size();
  const int margin = t.px(8);
  const int gap = t.px(4);
  if (rows_.empty()) {
    grid_->resize(view);
    empty_->setGeometry(grid_->rect());
    return;
  }
  const int n = static_cast<int>(rows_.size());
  // The first row sets the column count for the whole grid. A shorter later row starts at the same
  // left edge and is not centred.
  const int columns = static_cast<int>(rows_.front().size());
  const int availableW = std::max(0, view.width() - 2 * margin);
  const int availableH = std::max(0, view.height() - 2 * margin);
  // Fits the tiles to the width first. At scale 1, a viewport of 816 by 600 with two columns
  // leaves 800, giving tiles of 800 / 2 - 8 = 392 by 220 and rows of 228.
  int tileW = std::max(0, availableW / columns - 2 * gap);
  int tileH = static_cast<int>(tileW / kAspect);
  int rowH = tileH + 2 * gap;
  int top = margin;
  int contentH = view.height();
  if (n <= 2) {
    // The rows share the height, shrinking when they must, and sit in the middle.
    if (rowH * n > availableH) {
      // Now the height decides and the width follows from it. With 400 available, two rows of 228
      // do not fit, so rows become 200 and tiles 341 by 192; the columns are then centred in the
      // spare width.
      rowH = availableH / n;
      tileH = std::max(0, rowH - 2 * gap);
      tileW = static_cast<int>(tileH * kAspect);
    }
    top = margin + (availableH - rowH * n) / 2;
  } else {
    // Three or more rows keep their full size and the grid scrolls. Three rows of 228 need 16 +
    // 684 = 700.
    contentH = 2 * margin + rowH * n;
  }
  grid_->resize(view.width(), contentH);
  const int shareW = tileW + 2 * gap;
  const int left = margin + (availableW - shareW * columns) / 2;
  for (int r = 0; r < n; ++r) {
    const auto& row = rows_[static_cast<std::size_t>(r)];
    for (std::size_t c = 0; c < row.size(); ++c) {
      CameraTile* tile = tiles_.at(row[c]);
      // Each tile has the gap on every side, so neighbours are two gaps apart.
      tile->setGeometry(left + static_cast<int>(c) * shareW + gap, top + r * rowH + gap, tileW, tileH);
      // Dividing by the scale gives a width in unscaled units, so the theme's scale does not
      // affect the quality chosen.
      if (const auto user = users_.find(row[c]); user != users_.end())
        widthOf(user->second, tileW / t.scale());
    }
  }
}

// Widths found while the pane was hidden were ignored, so the layout runs again to report them.
void VideoPane::showEvent(QShowEvent*) { layoutTiles(); }

void VideoPane::widthOf(std::int64_t user, double width) {
  // Widths count once the pane is on screen.
  if (!isVisible()) return;
  // Exact comparison works here, since the same pixel width and scale give the same value.
  if (const auto last = lastWidth_.find(user); last != lastWidth_.end() && last->second == width)
    return;
  lastWidth_[user] = width;
  const CameraQuality quality = qualityForWidth(width);
  // After the frame that gave the width, and only while the pane is still shown.
  QTimer::singleShot(0, this, [this, user, quality] {
    if (session_ && isVisible()) session_->call().setCameraQuality(user, quality);
  });
}

}  // namespace orvel::ui::voice
