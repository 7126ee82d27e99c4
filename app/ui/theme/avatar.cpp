#include "app/ui/theme/avatar.hpp"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPainter>
#include <QPaintDevice>
#include <QPainterPath>
#include <QPointer>
#include <cmath>

#include "app/state/image_rules.hpp"
#include "app/ui/theme/bounded_fetch.hpp"
#include "app/ui/theme/picture_reader.hpp"
#include "app/ui/theme/theme.hpp"

namespace orvel::ui::theme {

const std::vector<Accent>& accentPalette() {
  static const std::vector<Accent> palette{
      {"#34D399", "mint"},   {"#5EB8F5", "sky"},  {"#A78BFA", "violet"}, {"#F472B6", "rose"},
      {"#FB923C", "orange"}, {"#A3E635", "lime"}, {"#2DD4BF", "teal"},   {"#E2E8F0", "pearl"}};
  return palette;
}

std::optional<Accent> accentOf(const std::optional<std::string>& hex) {
  if (!hex) return std::nullopt;
  const QString upper = QString::fromStdString(*hex).toUpper();
  for (const auto& entry : accentPalette())
    if (upper == QLatin1String(entry.hex)) return entry;
  return std::nullopt;
}

std::optional<QColor> accentColor(const std::optional<std::string>& hex) {
  const auto entry = accentOf(hex);
  if (!entry) return std::nullopt;
  const unsigned value = QString::fromLatin1(entry->hex + 1).toUInt(nullptr, 16);
  return QColor((value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF);
}

QString initialOf(std::string_view name) {
  const QString text = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
  if (text.isEmpty()) return QStringLiteral("?");
  const auto scalars = text.toUcs4();
  const char32_t first = scalars.isEmpty() ? U'?' : scalars.first();
  return QString::fromUcs4(&first, 1).toUpper();
}

// --- files ---------------------------------------------------------------------------------------

namespace {

// The picture's side for an avatar `outer` device pixels across: the circle inside the ring's
// room.
int pictureSide(double outer, double ratio) {
  const double ring = Theme::current().pxF(2);
  return std::max(1, static_cast<int>(std::ceil((outer - 2 * ring) * ratio)));
}

QString keyOf(const std::string& id, int side) {
  return QString::number(side) + QLatin1Char(' ') + QString::fromStdString(id);
}

}  // namespace

AvatarFiles::AvatarFiles(QNetworkAccessManager& http, QObject* parent)
    : QObject(parent), http_(http) {
  decoded_.setMaxCost(kDecodedBytes);
  fetched_.setMaxCost(kFetchedBytes);
  pool_.setMaxThreadCount(1);
}

AvatarFiles::~AvatarFiles() {
  pool_.clear();
  pool_.waitForDone();
}

void AvatarFiles::setMaker(Maker maker, const void* owner) {
  const bool same = owner == owner_ && static_cast<bool>(maker) == static_cast<bool>(maker_);
  maker_ = std::move(maker);
  owner_ = owner;
  if (same) return;
  ++generation_;
  decoded_.clear();
  fetched_.clear();
  decoding_.clear();
  loading_.clear();
  failed_.clear();
  emit changed();
}

QPixmap AvatarFiles::picture(const std::string& attachmentId, int side) {
  side = std::max(1, side);
  if (const QPixmap* shown = decoded_.object(keyOf(attachmentId, side))) return *shown;
  if (failed_.count(attachmentId)) return {};
  if (const QByteArray* bytes = fetched_.object(QString::fromStdString(attachmentId))) {
    decode(attachmentId, *bytes, side);
    return {};
  }
  if (!maker_) return {};
  const bool fetching = loading_.count(attachmentId) > 0;
  loading_[attachmentId].insert(side);
  if (!fetching) load(attachmentId);
  return {};
}

void AvatarFiles::load(const std::string& attachmentId) {
  QNetworkRequest request(maker_(attachmentId));
  request.setRawHeader("x-orvel-version", "0.188.0");
  request.setTransferTimeout(15000);
  const std::uint64_t generation = generation_;
  fetchBounded(http_, request, state::kMaxImageBytes, this,
               [this, attachmentId, generation](Fetched got) {
    // A picture of an earlier login (another maker) is dropped.
    if (generation != generation_) return;
    const std::set<int> sides = loading_[attachmentId];
    loading_.erase(attachmentId);
    if (!got.bytes) {
      failed_.insert(attachmentId);
      emit changed();
      return;
    }
    if (got.bytes->size() <= fetched_.maxCost())
      fetched_.insert(QString::fromStdString(attachmentId), new QByteArray(*got.bytes),
                      std::max<qint64>(1, got.bytes->size()));
    for (int side : sides) decode(attachmentId, *got.bytes, side);
  });
}

void AvatarFiles::decode(const std::string& attachmentId, const QByteArray& bytes, int side) {
  const QString key = keyOf(attachmentId, side);
  if (decoding_.contains(key)) return;
  decoding_.insert(key);
  const std::uint64_t generation = generation_;
  // The destructor waits for the worker, so `this` outlives it.
  pool_.start([this, key, attachmentId, bytes, side, generation] {
    QImage image = readCovering(bytes, side);
    QMetaObject::invokeMethod(
        this,
        [this, key, attachmentId, generation, image = std::move(image)] {
          if (generation != generation_) return;
          decoding_.remove(key);
          if (image.isNull()) {
            failed_.insert(attachmentId);
          } else {
            auto* pixmap = new QPixmap(QPixmap::fromImage(image));
            decoded_.insert(key, pixmap, std::max<qint64>(1, image.sizeInBytes()));
          }
          emit changed();
        },
        Qt::QueuedConnection);
  });
}

// --- avatar --------------------------------------------------------------------------------------

Avatar::Avatar(std::string userName, double size, AvatarFiles* files, QWidget* parent)
    : QWidget(parent), userName_(std::move(userName)), size_(size), files_(files) {
  setObjectName(QStringLiteral("avatar"));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  connect(&Theme::current(), &Theme::changed, this, [this] {
    updateGeometry();
    update();
  });
  if (files_) connect(files_, &AvatarFiles::changed, this, qOverload<>(&QWidget::update));
}

void Avatar::setUserName(std::string name) {
  if (name == userName_) return;
  userName_ = std::move(name);
  update();
}

void Avatar::setSpeaking(bool speaking) {
  if (speaking == speaking_) return;
  speaking_ = speaking;
  update();
}

void Avatar::setDimmed(bool dimmed) {
  if (dimmed == dimmed_) return;
  dimmed_ = dimmed;
  update();
}

void Avatar::setProfile(std::optional<proto::Profile> profile) {
  if (profile == profile_) return;
  profile_ = std::move(profile);
  update();
}

QSize Avatar::sizeHint() const {
  const int side = Theme::current().px(size_);
  return QSize(side, side);
}

QPixmap Avatar::picture() const {
  if (!files_ || !files_->hasMaker() || !profile_ || !profile_->avatar) return {};
  return files_->picture(*profile_->avatar,
                         pictureSide(Theme::current().pxF(size_), devicePixelRatioF()));
}

std::optional<QString> Avatar::initialShown() const {
  if (!picture().isNull()) return std::nullopt;
  return initialOf(userName_);
}

QColor Avatar::discColor() const {
  return accentColor(profile_ ? profile_->accent : std::nullopt).value_or(color(colors::highlight));
}

QColor Avatar::letterColor() const {
  return accentColor(profile_ ? profile_->accent : std::nullopt) ? color(colors::onPill)
                                                                 : QColor(Qt::white);
}

QColor Avatar::ringColor() const {
  if (!speaking_) return Qt::transparent;
  return accentColor(profile_ ? profile_->accent : std::nullopt).value_or(color(colors::accent));
}

void paintAvatar(QPainter& painter, const QRectF& outer, std::string_view userName,
                 const std::optional<proto::Profile>& profile, AvatarFiles* files, bool speaking,
                 bool dimmed, const QFont& base) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  if (dimmed) painter.setOpacity(painter.opacity() * 0.45);
  const double ring = Theme::current().pxF(2);
  const auto accent = accentColor(profile ? profile->accent : std::nullopt);
  // The ring's room is always kept, so speaking never moves the content.
  if (speaking) {
    painter.setPen(QPen(accent.value_or(color(colors::accent)), ring));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(outer.adjusted(ring / 2, ring / 2, -ring / 2, -ring / 2));
  }
  const QRectF inner = outer.adjusted(ring, ring, -ring, -ring);
  QPainterPath clip;
  clip.addEllipse(inner);
  painter.setClipPath(clip);
  QPixmap pixmap;
  if (files && files->hasMaker() && profile && profile->avatar) {
    const double ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    pixmap = files->picture(*profile->avatar, pictureSide(outer.width(), ratio));
  }
  if (!pixmap.isNull()) {
    // Cover the circle: scale the short side to fit, crop the rest.
    const QSizeF scaled =
        QSizeF(pixmap.size()).scaled(inner.size(), Qt::KeepAspectRatioByExpanding);
    const QRectF target(inner.center().x() - scaled.width() / 2,
                        inner.center().y() - scaled.height() / 2, scaled.width(), scaled.height());
    painter.drawPixmap(target, pixmap, QRectF(pixmap.rect()));
    painter.restore();
    return;
  }
  painter.fillPath(clip, accent.value_or(color(colors::highlight)));
  QFont font = base;
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(0.45 * outer.width()))));
  font.setWeight(QFont::DemiBold);
  painter.setFont(font);
  painter.setPen(accent ? color(colors::onPill) : QColor(Qt::white));
  painter.drawText(inner, Qt::AlignCenter, initialOf(userName));
  painter.restore();
}

void Avatar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const double side = Theme::current().pxF(size_);
  paintAvatar(painter, QRectF(0, 0, side, side), userName_, profile_, files_, speaking_, dimmed_,
              QWidget::font());
}

}  // namespace orvel::ui::theme
