#pragma once

// Changes my own profile on the server: accent colour, status text, picture. One change at a time;
// a "too many updates" refusal is retried once after 2.1 s; every refusal ends as one sentence.
// A change belongs to the session it started in: its requests use that session's API, and when
// the session ends meanwhile (logout, another login) the change is dropped rather than finished
// against the next user's world.

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <string>

#include "app/platform/clock.hpp"
// moc trips over the wire-record templates; it needs none of them.
#ifndef Q_MOC_RUN
#include "app/net/orvel_api.hpp"
#include "proto/chat_records.hpp"
#endif

namespace orvel::controller {

struct ProfileEditorDeps {
  // My profile in the current world: an empty one when the world has none for me, none when the
  // world has no me.
  std::function<std::optional<proto::Profile>()> current;
  // The session's API, or ApiException(0, "network", "Logged out.") without a session.
  std::function<net::OrvelApi()> api;
  // Hands the server's answer to the world as a profile_updated frame.
  std::function<void(const proto::Profile&)> apply;
  // Grows at every logout.
  std::function<std::int64_t()> sessionEpoch;
};

class ProfileEditor : public QObject {
  Q_OBJECT

 public:
  static constexpr platform::Millis kRetryAfter{2100};
  static constexpr int kPictureSize = 128;
  static constexpr int kMaxStatus = 80;

  ProfileEditor(ProfileEditorDeps deps, platform::Clock& clock, QObject* parent = nullptr);

  QCoro::Task<> setAccent(std::optional<std::string> accent);
  QCoro::Task<> setStatus(QString text);
  QCoro::Task<> setPicture(QByteArray bytes);
  QCoro::Task<> removePicture();
  // Logout: forgets the error and clears busy.
  void reset();
  // A refusal the page decides itself (a picked file too large to send): shown like the editor's.
  void refuse(QString text);

  bool busy() const { return busy_; }
  const std::optional<QString>& error() const { return error_; }

 signals:
  void changed();

 private:
  enum class Kind { accent, status, picture, removePicture };
  QCoro::Task<> run(Kind kind, std::optional<std::string> accent, QString status,
                    QByteArray picture);

  ProfileEditorDeps deps_;
  platform::Clock& clock_;
  bool busy_ = false;
  std::optional<QString> error_;
};

// The largest centred square of the picture, scaled to size x size, as PNG. Throws
// std::runtime_error when the bytes are not a picture.
QByteArray squarePng(const QByteArray& bytes, int size = ProfileEditor::kPictureSize);

#ifndef Q_MOC_RUN
QString profileErrorText(const net::ApiException& error);
#endif

}  // namespace orvel::controller
