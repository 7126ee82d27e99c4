#pragma once

// Avatars: the user's picture, or the first letter of the name on the user's accent colour,
// ringed while the user speaks and dimmed for people who are offline. The accent is one of eight
// named colours a profile stores as "#" and six hex digits. `AvatarFiles` hands the file-address
// maker and the app's HTTP client to every avatar, and keeps the pictures it loaded, at the
// size they are shown.

#include <QCache>
#include <QColor>
#include <QSet>
#include <QThreadPool>
#include <QObject>
#include <QPixmap>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <map>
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

// The file addresses and the loaded pictures of the logged-in views. A picture is fetched once
// (at most the picture limit of it), decoded on a worker at the size it is shown at, and kept in
// caches bounded by bytes: the fetched files and the decoded pictures, each evicting the least
// recently used.
class AvatarFiles : public QObject {
  Q_OBJECT

 public:
  using Maker = std::function<QUrl(const std::string& attachmentId)>;
  static constexpr qint64 kDecodedBytes = 8 * 1024 * 1024;
  static constexpr qint64 kFetchedBytes = 4 * 1024 * 1024;

  explicit AvatarFiles(QNetworkAccessManager& http, QObject* parent = nullptr);
  ~AvatarFiles() override;

  // A new maker (none when logged out); a change tells every avatar. `owner` tells two makers
  // of the same API apart from makers of another.
  void setMaker(Maker maker, const void* owner);
  bool hasMaker() const { return static_cast<bool>(maker_); }

  // The picture of an attachment covering a circle `side` device pixels across; starts its
  // fetch or decode on first ask. Null while loading or after a failure.
  QPixmap picture(const std::string& attachmentId, int side);
  bool failed(const std::string& attachmentId) const { return failed_.count(attachmentId) > 0; }
  // Bytes the caches hold (tests), and waiting for the workers.
  qint64 decodedBytes() const { return decoded_.totalCost(); }
  qint64 fetchedBytes() const { return fetched_.totalCost(); }
  void waitForDecodes() { pool_.waitForDone(); }

 signals:
  void changed();

 private:
  void load(const std::string& attachmentId);
  void decode(const std::string& attachmentId, const QByteArray& bytes, int side);

  QNetworkAccessManager& http_;
  Maker maker_;
  const void* owner_ = nullptr;
  std::uint64_t generation_ = 0;
  QThreadPool pool_;
  QCache<QString, QPixmap> decoded_;     // by id and side
  QCache<QString, QByteArray> fetched_;  // by id
  QSet<QString> decoding_;
  std::map<std::string, std::set<int>> loading_;  // sides asked for while fetching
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
