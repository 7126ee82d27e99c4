#include "app/ui/stream/go_live_dialog.hpp"

#include <qcoro/qcorotask.h>

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/ui/pages/settings_kit.hpp"
#include "app/ui/pages/stream_quality.hpp"
#include "app/ui/theme/dialog_backdrop.hpp"
#include "app/ui/theme/elided_label.hpp"
#include "app/ui/theme/lucide_glyphs.hpp"
#include "app/ui/theme/theme.hpp"

namespace orvel::ui::stream {

namespace {

QString q(const std::string& text) {
  return QString::fromStdString(text);
}

// A source row: selected by a tap.
class SourceRowView : public QWidget {
 public:
  SourceRowView(std::function<void()> onTap, QWidget* parent)
      : QWidget(parent), onTap_(std::move(onTap)) {
    setAttribute(Qt::WA_StyledBackground);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) onTap_();
  }
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return) {
      onTap_();
      return;
    }
    QWidget::keyPressEvent(event);
  }

 private:
  std::function<void()> onTap_;
};

QString kindWord(proto::SourceKind kind) {
  switch (kind) {
    case proto::SourceKind::window:
      return QStringLiteral("window");
    case proto::SourceKind::monitor:
      return QStringLiteral("whole screen");
    case proto::SourceKind::testPattern:
      return QStringLiteral("test pattern");
    case proto::SourceKind::unknown:
      break;
  }
  return QStringLiteral("source");
}

QString subtitleOf(const proto::SourceInfo& source) {
  QStringList parts;
  if (source.detected) parts << QStringLiteral("Running now");
  if (source.exe && !source.exe->empty()) parts << q(*source.exe);
  parts << QString::number(source.width) + QStringLiteral("×") + QString::number(source.height);
  parts << kindWord(source.kind);
  return parts.join(QStringLiteral(" · "));
}

QString headerLine(const std::string& channel, const std::vector<std::string>& others) {
  QString line = QStringLiteral("in ") + q(channel) + QStringLiteral(" · ");
  if (others.empty()) return line + QStringLiteral("nobody else is here yet");
  QStringList names;
  for (const auto& name : others) names << q(name);
  return line + names.join(QStringLiteral(", ")) + QStringLiteral(" can watch");
}

QLabel* iconLabel(char16_t glyphCode, double size, QWidget* parent) {
  auto* label = new QLabel(QString(QChar(glyphCode)), parent);
  label->setFont(theme::Theme::current().iconFont(size));
  label->setAlignment(Qt::AlignCenter);
  return label;
}

}  // namespace

std::size_t preselectSource(const std::vector<proto::SourceInfo>& sources,
                            const settings::StreamSettings& settings) {
  for (std::size_t i = 0; i < sources.size(); ++i)
    if (sources[i].detected) return i;
  if (settings.lastSourceExe) {
    for (std::size_t i = 0; i < sources.size(); ++i)
      if (sources[i].exe == settings.lastSourceExe) return i;
  }
  if (settings.lastSourceTitle) {
    for (std::size_t i = 0; i < sources.size(); ++i)
      if (sources[i].title == *settings.lastSourceTitle) return i;
  }
  return 0;
}

std::optional<QByteArray> thumbnailBytes(const proto::SourceInfo& source) {
  if (!source.thumbnail || source.thumbnail->empty()) return std::nullopt;
  const QByteArray text = QByteArray::fromStdString(*source.thumbnail);
  auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) {
    decoded = QByteArray::fromBase64Encoding(
        text, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
  }
  if (!decoded || decoded.decoded.isEmpty()) return std::nullopt;
  return decoded.decoded;
}

GoLiveDialog::GoLiveDialog(orvel::stream::LiveController& live, Save save,
                           std::vector<std::string> otherMembers, std::string channelName,
                           settings::StreamSettings settings, QWidget* parent)
    : QDialog(parent),
      live_(live),
      save_(std::move(save)),
      channelName_(std::move(channelName)),
      settings_(std::move(settings)),
      height_(settings_.maxHeight),
      fps_(settings_.fps),
      kbps_(settings_.maxKbps),
      gameAudio_(settings_.gameAudio),
      encoder_(live.x264Available() && !live.inApp() ? settings_.encoder
                                                     : proto::StreamEncoder::auto_) {
  setObjectName(QStringLiteral("go-live-dialog"));
  setWindowTitle(QStringLiteral("Go live"));
  setProperty("surface", "raised");
  setAttribute(Qt::WA_StyledBackground);
  // The pages' look for its menus, slider and switch, as in the streaming settings.
  setStyleSheet(pages::pagesStyle());
  const theme::Theme& theme = theme::Theme::current();
  setMaximumWidth(theme.px(kMaxWidth));
  setMinimumWidth(theme.px(440));
  if (encoder_ == proto::StreamEncoder::unknown) encoder_ = proto::StreamEncoder::auto_;

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(theme.px(20), theme.px(18), theme.px(20), theme.px(16));
  column->setSpacing(theme.px(12));

  // Header.
  auto* header = new QHBoxLayout();
  header->setSpacing(theme.px(12));
  auto* icon = iconLabel(glyph::screenShare, 22, this);
  icon->setObjectName(QStringLiteral("go-live-icon"));
  icon->setStyleSheet(QStringLiteral("color: %1;").arg(theme::hex(theme::colors::accent)));
  header->addWidget(icon, 0, Qt::AlignTop);
  auto* titles = new QVBoxLayout();
  titles->setSpacing(theme.px(2));
  auto* title = new QLabel(QStringLiteral("Go live"), this);
  title->setObjectName(QStringLiteral("go-live-title"));
  title->setFont(theme.font(18, QFont::Bold));
  titles->addWidget(title);
  auto* where = new theme::ElidedLabel(headerLine(channelName_, otherMembers), this);
  where->setObjectName(QStringLiteral("go-live-where"));
  where->setProperty("role", "secondary");
  where->setFont(theme.font(13));
  titles->addWidget(where);
  header->addLayout(titles, 1);
  column->addLayout(header);

  // What to share.
  auto* heading = new QLabel(QStringLiteral("WHAT TO SHARE"), this);
  heading->setObjectName(QStringLiteral("go-live-heading"));
  heading->setProperty("role", "secondary");
  heading->setFont(theme.font(11, QFont::Bold));
  column->addWidget(heading);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("go-live-sources"));
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setMinimumHeight(theme.px(180));
  auto* listHost = new QWidget(scroll);
  list_ = new QVBoxLayout(listHost);
  list_->setContentsMargins(0, 0, 0, 0);
  list_->setSpacing(theme.px(4));
  listText_ = new QLabel(QStringLiteral("Looking at your windows…"), listHost);
  listText_->setObjectName(QStringLiteral("go-live-sources-text"));
  listText_->setProperty("role", "secondary");
  listText_->setAlignment(Qt::AlignCenter);
  list_->addWidget(listText_);
  list_->addStretch(1);
  scroll->setWidget(listHost);
  column->addWidget(scroll, 1);

  // Quality.
  auto* quality = new QGridLayout();
  quality->setHorizontalSpacing(theme.px(12));
  quality->setVerticalSpacing(theme.px(6));
  int row = 0;
  quality->addWidget(new QLabel(QStringLiteral("Size"), this), row, 0);
  quality->addWidget(pages::sizeMenu(QStringLiteral("quality-size"), height_,
                                     [this](std::optional<std::int64_t> h) { height_ = h; }, false,
                                     this),
                     row++, 1, Qt::AlignLeft);
  quality->addWidget(new QLabel(QStringLiteral("Frame rate"), this), row, 0);
  if (live_.inApp()) {
    auto* fixed = new QLabel(QStringLiteral("30 fps"), this);
    fixed->setObjectName(QStringLiteral("quality-fps-headset"));
    quality->addWidget(fixed, row++, 1);
  } else {
    quality->addWidget(pages::fpsMenu(QStringLiteral("quality-fps"), fps_,
                                      [this](std::int64_t fps) { fps_ = fps; }, false, this),
                       row++, 1, Qt::AlignLeft);
    quality->addWidget(new QLabel(QStringLiteral("Encoder"), this), row, 0);
    quality->addWidget(pages::encoderMenu(QStringLiteral("quality-encoder"), encoder_,
                                          live_.x264Available(),
                                          [this](proto::StreamEncoder e) { encoder_ = e; }, false,
                                          this),
                       row++, 1, Qt::AlignLeft);
    if (!live_.x264Available()) {
      auto* hint = new QLabel(QStringLiteral("x264 is not installed"), this);
      hint->setObjectName(QStringLiteral("quality-encoder-hint"));
      hint->setProperty("role", "secondary");
      hint->setFont(theme.font(12));
      quality->addWidget(hint, row++, 1);
    }
  }
  auto* audio = new pages::SwitchRow(QStringLiteral("game-audio"), QStringLiteral("Game audio"),
                                     [this](bool on) { gameAudio_ = on; }, {}, this);
  audio->show(gameAudio_);
  quality->addWidget(audio, row++, 0, 1, 2);
  auto* bitrate = new QLabel(QStringLiteral("Bitrate"), this);
  bitrate->setObjectName(QStringLiteral("quality-kbps-caption"));
  quality->addWidget(bitrate, row, 0);
  quality->addWidget(pages::kbpsSlider(QStringLiteral("quality-kbps"), kbps_,
                                       [this](std::int64_t kbps) { kbps_ = kbps; }, this),
                     row++, 1);
  quality->setColumnStretch(1, 1);
  column->addLayout(quality);

  // Footer.
  auto* note =
      new QLabel(QStringLiteral("Friends in ") + q(channelName_) +
                     QStringLiteral(" get a Watch button. Leaving voice stops the stream."),
                 this);
  note->setObjectName(QStringLiteral("go-live-note"));
  note->setProperty("role", "secondary");
  note->setFont(theme.font(12));
  note->setWordWrap(true);
  note->setMaximumHeight(note->fontMetrics().lineSpacing() * 2 + 2);
  column->addWidget(note);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  cancel->setObjectName(QStringLiteral("go-live-cancel"));
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  buttons->addWidget(cancel);
  confirm_ = new QPushButton(QStringLiteral("● Go live"), this);
  confirm_->setObjectName(QStringLiteral("go-live-confirm"));
  confirm_->setProperty("kind", "filled");
  confirm_->setEnabled(false);
  connect(confirm_, &QPushButton::clicked, this, &GoLiveDialog::confirm);
  buttons->addWidget(confirm_);
  column->addLayout(buttons);
}

void GoLiveDialog::showSources(std::vector<proto::SourceInfo> sources) {
  selected_ = preselectSource(sources, settings_);
  sources_ = std::move(sources);
  // Each record is decoded once, whatever is redrawn later.
  thumbnails_.clear();
  for (const auto& source : *sources_) {
    thumbnails_.push_back(thumbnailBytes(source));
    if (source.thumbnail && !source.thumbnail->empty()) ++decoded_;
  }
  buildRows();
}

std::optional<std::size_t> GoLiveDialog::selected() const {
  if (!sources_ || sources_->empty()) return std::nullopt;
  return selected_;
}

void GoLiveDialog::select(std::size_t index) {
  if (!sources_ || index >= sources_->size()) return;
  selected_ = index;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    rows_[i]->setProperty("selected", i == selected_);
    rows_[i]->setStyleSheet(rows_[i]->styleSheet());
  }
}

QWidget* GoLiveDialog::sourceRow(std::size_t index) {
  const theme::Theme& theme = theme::Theme::current();
  const auto& source = (*sources_)[index];
  const QString n = QString::number(index);
  auto* row = new SourceRowView([this, index] { select(index); }, list_->parentWidget());
  row->setObjectName(QStringLiteral("source-") + n);
  row->setStyleSheet(QStringLiteral("QWidget#source-%1 { border-radius: %2px; }"
                                    "QWidget#source-%1[selected=\"true\"] { background: %3; }"
                                    "QWidget#source-%1:hover { background: rgba(255,255,255,13); }")
                         .arg(n)
                         .arg(theme.px(8))
                         .arg(theme::hex(theme::colors::highlight)));
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(theme.px(8), theme.px(6), theme.px(8), theme.px(6));
  line->setSpacing(theme.px(12));

  auto* box = new QLabel(row);
  box->setObjectName(QStringLiteral("source-thumb-") + n);
  box->setFixedSize(theme.px(kThumbWidth), theme.px(kThumbHeight));
  box->setStyleSheet(
      QStringLiteral("QLabel#source-thumb-%1 { background: %2; border-radius: %3px; }")
          .arg(n, theme::hex(theme::colors::page))
          .arg(theme.px(4)));
  auto* boxLayout = new QVBoxLayout(box);
  boxLayout->setContentsMargins(0, 0, 0, 0);
  QPixmap picture;
  const auto& bytes = thumbnails_[index];
  if (bytes && picture.loadFromData(*bytes)) {
    auto* image = new QLabel(box);
    image->setObjectName(QStringLiteral("source-thumb-image-") + n);
    image->setAlignment(Qt::AlignCenter);
    image->setPixmap(picture.scaled(box->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    boxLayout->addWidget(image);
  } else {
    auto* none = iconLabel(
        source.kind == proto::SourceKind::monitor ? glyph::screenShare : glyph::appWindow, 20, box);
    none->setObjectName(QStringLiteral("source-thumb-none-") + n);
    none->setProperty("role", "secondary");
    boxLayout->addWidget(none);
  }
  line->addWidget(box);

  auto* texts = new QVBoxLayout();
  texts->setSpacing(theme.px(2));
  auto* titleRow = new QHBoxLayout();
  titleRow->setSpacing(theme.px(6));
  auto* title = new theme::ElidedLabel(q(source.title), row);
  title->setObjectName(QStringLiteral("source-title-") + n);
  title->setFont(theme.font(14, QFont::DemiBold));
  titleRow->addWidget(title, 1);
  if (source.detected) {
    auto* badge = new QLabel(QStringLiteral("detected"), row);
    badge->setObjectName(QStringLiteral("source-detected-") + n);
    badge->setFont(theme.font(10, QFont::Bold));
    badge->setStyleSheet(
        QStringLiteral("color: %1; background: %2; border-radius: %3px; "
                       "padding: 0px %4px;")
            .arg(theme::hex(theme::colors::onPill), theme::hex(theme::colors::accent))
            .arg(theme.px(4))
            .arg(theme.px(5)));
    titleRow->addWidget(badge);
  }
  texts->addLayout(titleRow);
  auto* subtitle = new theme::ElidedLabel(subtitleOf(source), row);
  subtitle->setObjectName(QStringLiteral("source-subtitle-") + n);
  subtitle->setProperty("role", "secondary");
  subtitle->setFont(theme.font(12));
  texts->addWidget(subtitle);
  line->addLayout(texts, 1);
  return row;
}

void GoLiveDialog::buildRows() {
  for (auto* row : rows_) row->deleteLater();
  rows_.clear();
  const bool any = sources_ && !sources_->empty();
  listText_->setText(sources_ ? QStringLiteral("Nothing to share")
                              : QStringLiteral("Looking at your windows…"));
  listText_->setVisible(!any);
  if (any) {
    for (std::size_t i = 0; i < sources_->size(); ++i) {
      QWidget* row = sourceRow(i);
      list_->insertWidget(static_cast<int>(i), row);
      rows_.push_back(row);
    }
    select(selected_);
  }
  confirm_->setEnabled(any);
}

void GoLiveDialog::confirm() {
  if (!sources_ || sources_->empty()) return;
  settings::StreamSettings::With with;
  with.maxHeight = height_;
  if (!live_.inApp()) with.fps = fps_;
  with.maxKbps = kbps_;
  with.gameAudio = gameAudio_;
  with.encoder = encoder_;
  const settings::StreamSettings next = settings_.copyWith(with);
  if (save_) save_(next);
  const proto::StreamQuality quality{
      .fps = static_cast<std::uint32_t>(next.fps),
      .maxKbps = static_cast<std::uint32_t>(next.maxKbps),
      .maxHeight = next.maxHeight
                       ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*next.maxHeight))
                       : std::nullopt};
  live_.goLive((*sources_)[selected_], quality, encoder_, gameAudio_);
  accept();
}

GoLiveDialog* showGoLiveDialog(QWidget* parent, orvel::stream::LiveController& live,
                               GoLiveDialog::Save save, std::vector<std::string> otherMembers,
                               std::string channelName, settings::StreamSettings settings) {
  auto* dialog = new GoLiveDialog(live, std::move(save), std::move(otherMembers),
                                  std::move(channelName), std::move(settings), parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  theme::dimBehind(dialog);
  dialog->open();
  // The helper's list, once; an answer after the dialog closed goes nowhere.
  [](QPointer<GoLiveDialog> shown,
     std::shared_ptr<orvel::stream::LiveController> live) -> QCoro::Task<> {
    auto loading = live->sources();
    auto sources = co_await std::move(loading);
    if (shown) shown->showSources(std::move(sources));
  }(dialog, live.shared_from_this());
  return dialog;
}

}  // namespace orvel::ui::stream
