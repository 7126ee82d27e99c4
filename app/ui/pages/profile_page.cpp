#include "app/ui/pages/profile_page.hpp"

#include <QAbstractButton>
#include <QBuffer>
#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/controller/app_controller.hpp"
#include "app/controller/profile_editor.hpp"
#include "app/log/logging.hpp"
#include "app/ui/chat/image_source.hpp"
#include "app/ui/pages/settings_kit.hpp"
#include "app/ui/theme/avatar.hpp"
#include "app/ui/theme/lucide_glyphs.hpp"
#include "app/ui/theme/theme.hpp"

namespace orvel::ui::pages {

namespace {

const log::Logger& shellLog() {
  static const log::Logger log("shell");
  return log;
}

QString q(const std::string& text) {
  return QString::fromStdString(text);
}

qsizetype codePoints(const QString& text) {
  return text.toUcs4().size();
}

QString firstCodePoints(const QString& text, qsizetype n) {
  const auto points = text.toUcs4();
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()),
                           std::min(n, points.size()));
}

// Keeps a line edit at `limit` code points (a character beyond the Basic Plane is one).
void limitCodePoints(QLineEdit* field, int limit) {
  QObject::connect(field, &QLineEdit::textChanged, field, [field, limit](const QString& text) {
    if (codePoints(text) <= limit) return;
    const int cursor = field->cursorPosition();
    field->setText(firstCodePoints(text, limit));
    field->setCursorPosition(std::min<int>(cursor, field->text().size()));
  });
}

QString capitalised(const QString& name) {
  return name.isEmpty() ? name : name.left(1).toUpper() + name.mid(1);
}

// A colour choice: a circle, filled with the colour (or empty for the default), with a white
// ring when chosen.
class Swatch : public QAbstractButton {
 public:
  Swatch(std::optional<QColor> fill, bool chosen, QWidget* parent)
      : QAbstractButton(parent), fill_(fill), chosen_(chosen) {
    setCursor(chosen ? Qt::ArrowCursor : Qt::PointingHandCursor);
    const int side = theme::Theme::current().px(28);
    setFixedSize(side, side);
  }
  bool chosen() const { return chosen_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const theme::Theme& theme = theme::Theme::current();
    // The chosen one cannot be tapped but is not dimmed; the others dim while a change runs.
    if (!isEnabled() && !chosen_) painter.setOpacity(0.45);
    const double ring = chosen_ ? theme.pxF(3) : theme.pxF(1);
    const QRectF box = QRectF(rect()).adjusted(ring / 2, ring / 2, -ring / 2, -ring / 2);
    if (fill_) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(*fill_);
      painter.drawEllipse(box.adjusted(ring / 2, ring / 2, -ring / 2, -ring / 2));
    }
    QColor ringColour = Qt::transparent;
    if (chosen_)
      ringColour = Qt::white;
    else if (!fill_)
      ringColour = theme::color(theme::colors::secondary);
    if (hasFocus() && !chosen_) ringColour = theme::color(theme::colors::accent);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(ringColour, ring));
    painter.drawEllipse(box);
  }
  void mousePressEvent(QMouseEvent* event) override {
    if (chosen_) return;  // the chosen one cannot be tapped
    QAbstractButton::mousePressEvent(event);
  }

 private:
  std::optional<QColor> fill_;
  bool chosen_;
};

// What the page shows of the world; the page is built again only when this changes.
QStringList viewOf(const state::World& world, std::int64_t user, bool showActivity,
                   const std::optional<std::int64_t>& myRoom) {
  QStringList key;
  const auto* profile = world.profiles.find(user);
  key << (profile ? q(profile->accent.value_or("")) + "|" + q(profile->avatar.value_or("")) + "|" +
                        q(profile->status)
                  : QStringLiteral("-"));
  key << q(world.nameOf(user, "Someone")) << q(world.realNameOf(user).value_or(""))
      << QString::number(world.nicknames.find(user) != nullptr);
  key << QString::number(world.online.contains(user));
  const auto channel = world.voiceChannelOf(user);
  key << (channel ? QString::number(*channel) : QString());
  for (const auto& ch : world.channels) key << QString::number(ch.id) + q(ch.name);
  key << QString::number(world.isAdmin(user)) << QString::number(world.amAdmin());
  key << (showActivity ? q(world.playing(user).value_or("")) : QString());
  const auto* stream = world.streams.find(user);
  key << (stream ? "live:" + q(stream->title) : QString());
  key << QString::number(world.profilesSupported);
  key << (world.me ? QString::number(world.me->id) : QString());
  key << (myRoom ? QString::number(*myRoom) : QString());
  return key;
}

}  // namespace

// --- the page ------------------------------------------------------------------------------------

ProfilePage::ProfilePage(controller::AppController& controller, ProfilePageConfig config,
                         QWidget* parent)
    : QWidget(parent), controller_(controller), config_(std::move(config)) {
  setObjectName(QStringLiteral("profile-page"));
  setProperty("surface", "page");
  setAttribute(Qt::WA_StyledBackground);
  setFocusPolicy(Qt::StrongFocus);
  setStyleSheet(pagesStyle());
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* inner = new QWidget;
  column_ = new QVBoxLayout(inner);
  column_->setContentsMargins(0, 0, 0, 0);
  scroll->setWidget(inner);
  outer->addWidget(scroll);

  connect(&controller_.worldModel(), &state::WorldModel::changed, this, &ProfilePage::rebuild);
  connect(&controller_, &controller::AppController::changed, this, &ProfilePage::rebuild);
  connect(&controller_.profileEditor(), &controller::ProfileEditor::changed, this,
          &ProfilePage::refreshEditor);
  for (const auto& source : config_.friends.changes)
    if (source)
      friendSubs_.push_back(connect(source, SIGNAL(changed()), this, SLOT(friendsChanged())));
  connect(&theme::Theme::current(), &theme::Theme::changed, this, [this] {
    setStyleSheet(pagesStyle());
    setProperty("view", QVariant());
    rebuild();
  });
  rebuild();
}

ProfilePage::~ProfilePage() {
  for (auto& sub : friendSubs_) QObject::disconnect(sub);
}

bool ProfilePage::mine() const {
  const auto world = controller_.worldModel().world();
  return world->me && world->me->id == config_.user;
}

bool ProfilePage::editable() const {
  return mine() && controller_.worldModel().world()->profilesSupported;
}

void ProfilePage::showUser(std::int64_t user) {
  if (user == config_.user) return;
  config_.user = user;
  statusText_.reset();
  nicknameText_.reset();
  // The fields start from the new user's values.
  status_ = nullptr;
  nickname_ = nullptr;
  setProperty("view", QVariant());
  rebuild();
}

void ProfilePage::friendsChanged() {
  rebuild();
}

void ProfilePage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  setFocus(Qt::OtherFocusReason);
}

void ProfilePage::rebuild() {
  const auto world = controller_.worldModel().world();
  std::optional<std::int64_t> myRoom;
  if (config_.friends.myRoom) myRoom = config_.friends.myRoom();
  QStringList key = viewOf(*world, config_.user, controller_.settings().showActivity, myRoom);
  const FriendActions& friends = config_.friends;
  key << QString::number(friends.canWatch && friends.canWatch(config_.user))
      << QString::number(friends.isWatching && friends.isWatching(config_.user));
  if (body_ && property("view").toStringList() == key) {
    refreshEditor();
    return;
  }
  setProperty("view", key);
  // Fields keep their text, caret and focus across a rebuild.
  const bool statusFocused = status_ && status_->hasFocus();
  const int statusCursor = status_ ? status_->cursorPosition() : 0;
  const bool nicknameFocused = nickname_ && nickname_->hasFocus();
  if (status_) statusText_ = status_->text();
  if (nickname_) nicknameText_ = nickname_->text();
  if (body_) {
    body_->hide();
    body_->setParent(nullptr);
    body_->deleteLater();
  }
  status_ = nullptr;
  statusCount_ = nullptr;
  statusSave_ = nullptr;
  nickname_ = nullptr;

  const theme::Theme& theme = theme::Theme::current();
  body_ = new QWidget(this);
  auto* rows = new QVBoxLayout(body_);
  rows->setContentsMargins(theme.px(24), theme.px(12), theme.px(24), theme.px(24));
  rows->setSpacing(theme.px(16));
  if (config_.header) {
    auto* header = new QHBoxLayout();
    auto* title =
        new QLabel(mine() ? QStringLiteral("Your profile") : QStringLiteral("Profile"), body_);
    title->setProperty("role", "title");
    header->addWidget(title, 1);
    auto* close =
        iconButton(glyph::close, QStringLiteral("profile-close"), QStringLiteral("Close"), body_);
    connect(close, &QPushButton::clicked, this, [this] {
      if (config_.close) config_.close();
    });
    header->addWidget(close);
    rows->addLayout(header);
  }
  rows->addWidget(buildIdentity());
  if (world->amAdmin()) {
    auto* admin = new SwitchRow(
        QStringLiteral("profile-admin"), QStringLiteral("Admin"),
        [this](bool on) { controller_.admin().setAdmin(config_.user, on); }, {}, body_);
    admin->show(world->isAdmin(config_.user));
    rows->addWidget(admin);
  }
  if (!mine()) {
    if (QWidget* actions = buildFriendActions()) rows->addWidget(actions);
    rows->addWidget(buildNickname());
  } else if (!world->profilesSupported) {
    auto* line = new QLabel(QStringLiteral("This server cannot keep profiles yet."), body_);
    line->setObjectName(QStringLiteral("profile-unsupported"));
    line->setProperty("role", "caption2");
    rows->addWidget(line);
  } else {
    rows->addWidget(buildControls());
  }
  rows->addStretch(1);
  column_->addWidget(body_);
  body_->show();
  if (statusFocused && status_) {
    status_->setFocus();
    status_->setCursorPosition(statusCursor);
  }
  if (nicknameFocused && nickname_) nickname_->setFocus();
  refreshEditor();
}

QWidget* ProfilePage::buildIdentity() {
  const theme::Theme& theme = theme::Theme::current();
  const auto world = controller_.worldModel().world();
  const std::int64_t user = config_.user;
  const auto* stored = world->profiles.find(user);
  const proto::Profile profile =
      stored ? *stored : proto::Profile{user, std::nullopt, std::nullopt, ""};
  auto* row = new QWidget(body_);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(theme.px(20));
  auto* avatar = new theme::Avatar(world->realNameOf(user).value_or(world->nameOf(user, "Someone")),
                                   96, config_.files, row);
  avatar->setObjectName(QStringLiteral("profile-avatar"));
  avatar->setProfile(profile);
  line->addWidget(avatar, 0, Qt::AlignTop);

  auto* texts = new QVBoxLayout();
  texts->setSpacing(theme.px(4));
  auto* name = new QLabel(q(world->nameOf(user, "Someone")), row);
  name->setObjectName(QStringLiteral("profile-name"));
  const auto accent = theme::accentColor(profile.accent);
  name->setStyleSheet(
      QStringLiteral("color: %1; font-size: %2px; font-weight: 700;")
          .arg(accent ? accent->name(QColor::HexRgb).toUpper() : QStringLiteral("#FFFFFF"))
          .arg(theme.textPx(22)));
  texts->addWidget(name);
  if (world->nicknames.find(user)) {
    if (const auto real = world->realNameOf(user)) {
      auto* realName = hintLabel(q(*real), row);
      realName->setObjectName(QStringLiteral("profile-realname"));
      texts->addWidget(realName);
    }
  }
  auto* status =
      new QLabel(profile.status.empty() ? QStringLiteral("No status") : q(profile.status), row);
  status->setObjectName(QStringLiteral("profile-status"));
  status->setWordWrap(true);
  if (profile.status.empty()) status->setProperty("role", "caption2");
  texts->addWidget(status);

  QString where;
  if (!world->online.contains(user)) {
    where = QStringLiteral("Offline");
  } else if (const auto channel = world->voiceChannelOf(user)) {
    where = QStringLiteral("In a voice channel");
    for (const auto& ch : world->channels)
      if (ch.id == *channel) where = QStringLiteral("In ") + q(ch.name);
  } else {
    where = QStringLiteral("Online");
  }
  auto* whereLabel = hintLabel(where, row);
  whereLabel->setObjectName(QStringLiteral("profile-where"));
  texts->addWidget(whereLabel);
  if (world->isAdmin(user)) {
    auto* admin = new QLabel(QStringLiteral("Admin"), row);
    admin->setObjectName(QStringLiteral("profile-admin-mark"));
    admin->setStyleSheet(
        QStringLiteral("color: %1; font-weight: 600;").arg(theme::hex(theme::colors::accent)));
    texts->addWidget(admin);
  }
  if (controller_.settings().showActivity) {
    if (const auto game = world->playing(user)) {
      auto* playing = new theme::ElidedLabel(QStringLiteral("Playing ") + q(*game), row);
      playing->setObjectName(QStringLiteral("profile-playing"));
      playing->setProperty("role", "hint");
      texts->addWidget(playing);
    }
  }
  texts->addStretch(1);
  line->addLayout(texts, 1);
  return row;
}

QWidget* ProfilePage::buildFriendActions() {
  const theme::Theme& theme = theme::Theme::current();
  const auto world = controller_.worldModel().world();
  const FriendActions& friends = config_.friends;
  const std::int64_t user = config_.user;
  const bool online = world->online.contains(user);
  std::optional<std::int64_t> theirChannel;
  if (online) theirChannel = world->voiceChannelOf(user);
  std::optional<std::int64_t> myChannel;
  if (friends.myRoom) myChannel = friends.myRoom();
  const auto* stream = online ? world->streams.find(user) : nullptr;

  const bool joinShown =
      theirChannel && (!myChannel || *theirChannel != *myChannel) && friends.join;
  const bool watching = stream && friends.isWatching && friends.isWatching(user);
  const bool watchShown =
      stream && !watching && friends.watch && friends.canWatch && friends.canWatch(user);
  const bool volumeShown = theirChannel && myChannel && *theirChannel == *myChannel &&
                           friends.volumeOf && friends.setVolume;
  if (!stream && !joinShown && !watching && !watchShown && !volumeShown) return nullptr;

  auto* block = new QWidget(body_);
  block->setObjectName(QStringLiteral("profile-actions"));
  auto* rows = new QVBoxLayout(block);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(theme.px(10));
  if (stream) {
    auto* live = new QWidget(block);
    live->setObjectName(QStringLiteral("profile-live"));
    auto* line = new QHBoxLayout(live);
    line->setContentsMargins(0, 0, 0, 0);
    auto* chip = new QLabel(QStringLiteral("LIVE"), live);
    chip->setStyleSheet(
        QStringLiteral("background: %1; color: %2; border-radius: %3px; padding: 0 %4px; "
                       "font-size: %5px; font-weight: 700;")
            .arg(theme::hex(theme::colors::red), theme::hex(theme::colors::onPill))
            .arg(theme.px(4))
            .arg(theme.px(5))
            .arg(theme.textPx(11)));
    line->addWidget(chip);
    line->addWidget(
        new QLabel(stream->title.empty() ? QStringLiteral("Streaming") : q(stream->title), live),
        1);
    rows->addWidget(live);
  }
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(theme.px(8));
  const int least = theme.px(friends.touch ? 48 : 36);
  if (joinShown) {
    QString name = QStringLiteral("their room");
    for (const auto& ch : world->channels)
      if (ch.id == *theirChannel) name = q(ch.name);
    auto* join = new QPushButton(QStringLiteral("Join ") + name, block);
    join->setObjectName(QStringLiteral("profile-join"));
    join->setProperty("kind", "filled");
    join->setMinimumHeight(least);
    const std::int64_t channel = *theirChannel;
    connect(join, &QPushButton::clicked, this, [this, channel] {
      if (config_.friends.join) config_.friends.join(channel);
    });
    buttons->addWidget(join);
  }
  if (watching) {
    auto* button = new QPushButton(QStringLiteral("Watching"), block);
    button->setObjectName(QStringLiteral("profile-watching"));
    button->setProperty("kind", "outlined");
    button->setEnabled(false);
    button->setMinimumHeight(least);
    buttons->addWidget(button);
  } else if (watchShown) {
    auto* button = new QPushButton(QStringLiteral("Watch"), block);
    button->setObjectName(QStringLiteral("profile-watch"));
    button->setProperty("kind", "accent");
    button->setToolTip(stream->title.empty() ? QStringLiteral("Watch the stream")
                                             : QStringLiteral("Watch ") + q(stream->title));
    button->setMinimumHeight(least);
    connect(button, &QPushButton::clicked, this, [this, user] {
      if (config_.friends.watch) config_.friends.watch(user);
    });
    buttons->addWidget(button);
  }
  buttons->addStretch(1);
  rows->addLayout(buttons);
  if (volumeShown) {
    const double start = std::clamp(friends.volumeOf(user), 0.0, friends.maxVolume);
    auto* label = new QLabel(QStringLiteral("Volume"), block);
    rows->addWidget(label);
    auto* volume = new SliderRow(SliderRow::Spec{.id = QStringLiteral("profile-volume"),
                                                 .valueId = QStringLiteral("profile-volume-value"),
                                                 .min = 0,
                                                 .max = friends.maxVolume,
                                                 .steps = 40,
                                                 .text = percentText,
                                                 .dragged = {},
                                                 .done = {},
                                                 .maxWidth = 420},
                                 block);
    volume->showSaved(start);
    // Every step is heard at once: the voice session applies and saves it.
    connect(volume->slider(), &QSlider::valueChanged, this, [this, volume, user](int tick) {
      if (config_.friends.setVolume) config_.friends.setVolume(user, volume->valueAt(tick));
    });
    rows->addWidget(volume);
  }
  return block;
}

QWidget* ProfilePage::buildNickname() {
  const auto world = controller_.worldModel().world();
  auto* box = new QWidget(body_);
  auto* rows = new QVBoxLayout(box);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->addWidget(new QLabel(QStringLiteral("Nickname (only you see it)"), box));
  auto* line = new QHBoxLayout();
  nickname_ = new QLineEdit(box);
  nickname_->setObjectName(QStringLiteral("profile-nickname"));
  nickname_->setPlaceholderText(q(world->realNameOf(config_.user).value_or("")));
  if (!nicknameText_) {
    const auto* nick = world->nicknames.find(config_.user);
    nicknameText_ = nick ? q(*nick) : QString();
  }
  nickname_->setText(*nicknameText_);
  limitCodePoints(nickname_, kMaxNickname);
  connect(nickname_, &QLineEdit::textChanged, this,
          [this](const QString& t) { nicknameText_ = t; });
  connect(nickname_, &QLineEdit::returnPressed, this, &ProfilePage::saveNickname);
  auto* save = new QPushButton(QStringLiteral("Save"), box);
  save->setObjectName(QStringLiteral("profile-nickname-save"));
  save->setProperty("kind", "outlined");
  connect(save, &QPushButton::clicked, this, &ProfilePage::saveNickname);
  line->addWidget(nickname_, 1);
  line->addWidget(save);
  rows->addLayout(line);
  box->setMaximumWidth(theme::Theme::current().px(480));
  return box;
}

QWidget* ProfilePage::buildControls() {
  const theme::Theme& theme = theme::Theme::current();
  const auto world = controller_.worldModel().world();
  const auto profile = world->myProfile().value_or(proto::Profile{config_.user, {}, {}, ""});
  auto* box = new QWidget(body_);
  box->setObjectName(QStringLiteral("profile-controls"));
  auto* rows = new QVBoxLayout(box);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(theme.px(8));

  auto* pictureLabel = new QLabel(QStringLiteral("Picture"), box);
  pictureLabel->setProperty("role", "caption");
  rows->addWidget(pictureLabel);
  auto* pictureRow = new QHBoxLayout();
  auto* pickButton = new QPushButton(QStringLiteral("Choose a picture…"), box);
  pickButton->setObjectName(QStringLiteral("profile-picture-pick"));
  auto* pasteButton = new QPushButton(QStringLiteral("Paste (Ctrl+V)"), box);
  pasteButton->setObjectName(QStringLiteral("profile-picture-paste"));
  for (auto* b : {pickButton, pasteButton}) {
    b->setProperty("kind", "outlined");
    pictureRow->addWidget(b);
  }
  connect(pickButton, &QPushButton::clicked, this, [this] { act([this] { pick(); }); });
  connect(pasteButton, &QPushButton::clicked, this, [this] { act([this] { paste(); }); });
  if (profile.avatar) {
    auto* remove = new QPushButton(QStringLiteral("Remove picture"), box);
    remove->setObjectName(QStringLiteral("profile-picture-remove"));
    remove->setProperty("kind", "danger");
    connect(remove, &QPushButton::clicked, this,
            [this] { act([this] { controller_.profileEditor().removePicture(); }); });
    pictureRow->addWidget(remove);
  }
  pictureRow->addStretch(1);
  rows->addLayout(pictureRow);

  rows->addSpacing(theme.px(8));
  auto* statusLabel = new QLabel(QStringLiteral("Status"), box);
  statusLabel->setProperty("role", "caption");
  rows->addWidget(statusLabel);
  auto* statusRow = new QHBoxLayout();
  status_ = new QLineEdit(box);
  status_->setObjectName(QStringLiteral("profile-status-field"));
  status_->setPlaceholderText(QStringLiteral("What are you up to?"));
  if (!statusText_) statusText_ = q(profile.status);
  status_->setText(*statusText_);
  limitCodePoints(status_, kMaxStatus);
  status_->installEventFilter(this);
  statusCount_ = hintLabel({}, box);
  statusCount_->setObjectName(QStringLiteral("profile-status-count"));
  statusCount_->setWordWrap(false);
  statusSave_ = new QPushButton(QStringLiteral("Save"), box);
  statusSave_->setObjectName(QStringLiteral("profile-status-save"));
  statusSave_->setProperty("kind", "filled");
  connect(status_, &QLineEdit::textChanged, this, [this](const QString& t) {
    statusText_ = t;
    refreshEditor();
  });
  connect(status_, &QLineEdit::returnPressed, this, [this] {
    if (!controller_.profileEditor().busy()) controller_.profileEditor().setStatus(status_->text());
  });
  connect(statusSave_, &QPushButton::clicked, this, [this] { act([this] { saveStatus(); }); });
  statusRow->addWidget(status_, 1);
  statusRow->addWidget(statusCount_);
  statusRow->addWidget(statusSave_);
  rows->addLayout(statusRow);

  rows->addSpacing(theme.px(8));
  auto* colourLabel = new QLabel(QStringLiteral("Colour"), box);
  colourLabel->setProperty("role", "caption");
  rows->addWidget(colourLabel);
  rows->addWidget(
      hintLabel(QStringLiteral("Your ring while you talk, your name and your initial."), box));
  auto* swatches = new QHBoxLayout();
  swatches->setSpacing(theme.px(10));
  const auto chosen = theme::accentOf(profile.accent);
  auto addSwatch = [&](const QString& name, std::optional<QColor> fill, bool isChosen,
                       std::optional<std::string> accent) {
    auto* swatch = new Swatch(fill, isChosen, box);
    swatch->setObjectName(QStringLiteral("accent-") + name);
    swatch->setToolTip(capitalised(name));
    swatch->setAccessibleName(capitalised(name));
    swatch->setProperty("chosen", isChosen);
    connect(swatch, &QAbstractButton::clicked, this, [this, accent] {
      act([this, accent] { controller_.profileEditor().setAccent(accent); });
    });
    swatches->addWidget(swatch);
  };
  addSwatch(QStringLiteral("default"), std::nullopt, !chosen, std::nullopt);
  for (const theme::Accent& entry : theme::accentPalette()) {
    const bool isChosen = chosen && std::string_view(chosen->name) == entry.name;
    addSwatch(QString::fromLatin1(entry.name), QColor(QString::fromLatin1(entry.hex)), isChosen,
              std::string(entry.hex));
  }
  swatches->addStretch(1);
  rows->addLayout(swatches);

  auto* busy = hintLabel(QStringLiteral("Saving…"), box);
  busy->setObjectName(QStringLiteral("profile-busy"));
  rows->addWidget(busy);
  auto* error = new QLabel(box);
  error->setObjectName(QStringLiteral("profile-error"));
  error->setProperty("role", "error");
  error->setWordWrap(true);
  rows->addWidget(error);
  box->setMaximumWidth(theme.px(560));
  return box;
}

void ProfilePage::refreshEditor() {
  auto* controls = body_ ? body_->findChild<QWidget*>(QStringLiteral("profile-controls")) : nullptr;
  if (!controls) return;
  const auto& editor = controller_.profileEditor();
  const bool busy = editor.busy();
  for (auto* button : controls->findChildren<QAbstractButton*>()) {
    if (button == statusSave_) continue;
    const bool chosenSwatch = button->property("chosen").toBool();
    button->setEnabled(!busy && !chosenSwatch);
  }
  const auto world = controller_.worldModel().world();
  const QString current = q(world->myProfile().value_or(proto::Profile{}).status);
  if (status_) {
    status_->setReadOnly(busy);
    statusCount_->setText(QStringLiteral("%1/%2").arg(codePoints(status_->text())).arg(kMaxStatus));
    statusSave_->setEnabled(!busy && status_->text().trimmed() != current);
  }
  if (auto* label = controls->findChild<QLabel*>(QStringLiteral("profile-busy")))
    label->setVisible(busy);
  if (auto* label = controls->findChild<QLabel*>(QStringLiteral("profile-error"))) {
    label->setVisible(editor.error().has_value());
    label->setText(editor.error().value_or(QString()));
  }
}

void ProfilePage::act(const std::function<void()>& action) {
  setFocus(Qt::OtherFocusReason);
  action();
}

void ProfilePage::saveStatus() {
  if (!status_ || controller_.profileEditor().busy()) return;
  controller_.profileEditor().setStatus(status_->text());
}

void ProfilePage::saveNickname() {
  if (!nickname_ || !config_.friends.setNickname) return;
  const QString text = nickname_->text().trimmed();
  nickname_->setText(text);
  config_.friends.setNickname(config_.user,
                              text.isEmpty() ? std::nullopt : std::optional(text.toStdString()));
}

void ProfilePage::pick() {
  [](QPointer<ProfilePage> self) -> QCoro::Task<> {
    std::vector<state::PickedImage> picked;
    try {
      const auto source = chat::imageSource();
      auto picking = source->pickImages(self);
      picked = co_await std::move(picking);
    } catch (const std::exception& error) {
      shellLog().warning("pick failed: " + log::errorTypeName(error));
      co_return;
    }
    if (!self || picked.empty() || !self->editable()) co_return;
    const state::PickedImage& first = picked.front();
    if (first.tooLarge) {
      self->controller_.profileEditor().refuse(QStringLiteral("That picture is too large."));
      co_return;
    }
    auto setting = self->controller_.profileEditor().setPicture(first.bytes);
    co_await std::move(setting);
  }(this);
}

void ProfilePage::paste() {
  [](QPointer<ProfilePage> self) -> QCoro::Task<> {
    const auto source = chat::imageSource();
    auto reading = source->pasteImage();
    const auto bytes = co_await std::move(reading);
    if (!self || !bytes || !self->editable()) co_return;
    auto setting = self->controller_.profileEditor().setPicture(*bytes);
    co_await std::move(setting);
  }(this);
}

void ProfilePage::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    event->accept();
    if (config_.close) config_.close();
    return;
  }
  if (event->key() == Qt::Key_V && event->modifiers().testFlag(Qt::ControlModifier) && editable()) {
    event->accept();
    paste();
    return;
  }
  QWidget::keyPressEvent(event);
}

bool ProfilePage::eventFilter(QObject* watched, QEvent* event) {
  // The status field pastes its text as usual, and a picture on the clipboard goes up too.
  if (watched == status_ && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_V && key->modifiers().testFlag(Qt::ControlModifier)) paste();
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace orvel::ui::pages
