#pragma once

// Avatars: the user's picture, or the first letter of the name on the user's accent colour,
// ringed while the user speaks and dimmed for people who are offline. The accent is one of eight
// named colours a profile stores as "#" and six hex digits. `AvatarFiles` hands the file-address
// maker and the app's HTTP client to every avatar, and keeps the pictures it loaded.

#include <QColor>
#include <QHash>
#include <QObject>
#include <QPixmap>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#ifndef Q_MOC_RUN
#include "proto/chat_records.hpp"
#endif

class QNetworkAccessManager;
class QPainter;

namespace orvel::ui::theme {

struct Accent {
  const char* hex;
  const char* name;
};

// The eight accents, in the order the profile page offers them.
const std::vector<Accent>& accentPalette();
// The palette entry of a colour text ("#" and six hex digits, any case), or none.
std::optional<Accent> accentOf(const std::optional<std::string>& hex);
// Its colour, fully opaque; none when the text is not in the palette.
std::optional<QColor> accentColor(const std::optional<std::string>& hex);
// The first Unicode scalar value of the name, upper-cased; "?" for an empty name.
QString initialOf(std::string_view name);

// The file addresses and the loaded pictures of the logged-in views.
class AvatarFiles : public QObject {
  Q_OBJECT

 public:
  using Maker = std::function<QUrl(const std::string& attachmentId)>;
  explicit AvatarFiles(QNetworkAccessManager& http, QObject* parent = nullptr)
      : QObject(parent), http_(http) {}

  // A new maker (none when logged out); a change tells every avatar. `owner` tells two makers
  // of the same API apart from makers of another.
  void setMaker(Maker maker, const void* owner);
  bool hasMaker() const { return static_cast<bool>(maker_); }

  // The loaded picture of an attachment; starts its load on first ask. Null while loading or
  // after a failure.
  QPixmap picture(const std::string& attachmentId);
  bool failed(const std::string& attachmentId) const { return failed_.count(attachmentId) > 0; }

 signals:
  void changed();

 private:
  void load(const std::string& attachmentId);

  QNetworkAccessManager& http_;
  Maker maker_;
  const void* owner_ = nullptr;
  std::uint64_t generation_ = 0;
  QHash<QString, QPixmap> pictures_;
  std::set<std::string> loading_;
  std::set<std::string> failed_;
};

// The avatar drawn into `outer` (a square, device pixels): what the widget below paints, for
// rows that paint their content themselves. `base` gives the letter's family.
void paintAvatar(QPainter& painter, const QRectF& outer, std::string_view userName,
                 const std::optional<proto::Profile>& profile, AvatarFiles* files, bool speaking,
                 bool dimmed, const QFont& base);

class Avatar : public QWidget {
  Q_OBJECT

 public:
  // `size` is the outer diameter in logical pixels.
  Avatar(std::string userName, double size, AvatarFiles* files = nullptr,
         QWidget* parent = nullptr);

  void setUserName(std::string name);
  void setSpeaking(bool speaking);
  void setDimmed(bool dimmed);
  void setProfile(std::optional<proto::Profile> profile);

  bool speaking() const { return speaking_; }
  bool dimmed() const { return dimmed_; }
  // What shows: the initial letter, or none while the picture shows.
  std::optional<QString> initialShown() const;
  // The disc behind the letter and the ring while speaking.
  QColor discColor() const;
  QColor letterColor() const;
  QColor ringColor() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPixmap picture() const;

  std::string userName_;
  double size_;
  AvatarFiles* files_;
  bool speaking_ = false;
  bool dimmed_ = false;
  std::optional<proto::Profile> profile_;
};

}  // namespace orvel::ui::theme
