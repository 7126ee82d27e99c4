#include "app/ui/theme/avatar.hpp"

#include <QBuffer>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <cmath>

#include "app/ui/theme/picture_format.hpp"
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

void AvatarFiles::setMaker(Maker maker, const void* owner) {
  const bool same = owner == owner_ && static_cast<bool>(maker) == static_cast<bool>(maker_);
  maker_ = std::move(maker);
  owner_ = owner;
  if (same) return;
  ++generation_;
  pictures_.clear();
  loading_.clear();
  failed_.clear();
  emit changed();
}

QPixmap AvatarFiles::picture(const std::string& attachmentId) {
  const auto found = pictures_.constFind(QString::fromStdString(attachmentId));
  if (found != pictures_.constEnd()) return *found;
  if (maker_ && !loading_.count(attachmentId) && !failed_.count(attachmentId)) load(attachmentId);
  return {};
}

void AvatarFiles::load(const std::string& attachmentId) {
  loading_.insert(attachmentId);
  QNetworkRequest request(maker_(attachmentId));
  request.setRawHeader("x-orvel-version", "0.188.0");
  request.setTransferTimeout(15000);
  QNetworkReply* reply = http_.get(request);
  const std::uint64_t generation = generation_;
  QPointer<AvatarFiles> self(this);
  connect(reply, &QNetworkReply::finished, this, [self, reply, attachmentId, generation] {
    reply->deleteLater();
    // A picture of an earlier login (another maker) is dropped.
    if (!self || generation != self->generation_) return;
    self->loading_.erase(attachmentId);
    QBuffer buffer;
    buffer.setData(reply->readAll());
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    readAsNamed(reader, buffer.data());
    const QPixmap pixmap =
        reply->error() == QNetworkReply::NoError ? QPixmap::fromImageReader(&reader) : QPixmap();
    if (pixmap.isNull()) {
      self->failed_.insert(attachmentId);
    } else {
      self->pictures_.insert(QString::fromStdString(attachmentId), pixmap);
    }
    emit self->changed();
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
  return files_->picture(*profile_->avatar);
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
  if (files && files->hasMaker() && profile && profile->avatar)
    pixmap = files->picture(*profile->avatar);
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
