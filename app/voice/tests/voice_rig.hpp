#pragma once

// What the transport's tests run against: a private sound server where each participant has a
// microphone fed by a "mouth" sink and an "ear" sink its speaker plays to; speech made by
// espeak-ng; a recorder of an ear; and the stand-in Orvel server with its room server, from
// which each participant gets its media-room ticket the way the app does (voice_join).

#include <pulse/simple.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QDateTime>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QWebSocket>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/net/tests/stand_in.hpp"
#include "app/sound/tests/sink_sound.hpp"

namespace orvel::voice::testing {

using net::testing::waitUntil;

// A room token the stand-in room server takes (its development key and secret), for a
// participant the Orvel server would never name.
inline std::string roomToken(const std::string& room, const std::string& identity) {
  auto b64 = [](const QByteArray& bytes) {
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
  };
  const qint64 now = QDateTime::currentSecsSinceEpoch();
  const QByteArray header = b64(R"({"alg":"HS256","typ":"JWT"})");
  const QByteArray claims = b64(QJsonDocument(QJsonObject{
                                    {"iss", "devkey"},
                                    {"sub", QString::fromStdString(identity)},
                                    {"nbf", now - 5},
                                    {"exp", now + 600},
                                    {"video", QJsonObject{{"roomJoin", true}, {"room", QString::fromStdString(room)}}},
                                })
                                    .toJson(QJsonDocument::Compact));
  const QByteArray signing = header + "." + claims;
  const QByteArray mac = QMessageAuthenticationCode::hash(signing, "secret", QCryptographicHash::Sha256);
  return (signing + "." + b64(mac)).toStdString();
}

// PulseAudio on a socket of its own: for each name, a sink "mouth_<name>" whose monitor is
// remapped into the source "mic_<name>", and a sink "ear_<name>".
class SoundServer {
 public:
  explicit SoundServer(const std::vector<std::string>& names) {
    if (!dir_.isValid()) throw std::runtime_error("no temporary folder");
    const QString socket = dir_.path() + "/native";
    QStringList args{"-n", "--log-level=error", "--daemonize=no", "--exit-idle-time=-1",
                     "--use-pid-file=no", "--disallow-exit",
                     "--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1"};
    for (const auto& n : names) {
      const auto q = QString::fromStdString(n);
      args << "--load=module-null-sink sink_name=mouth_" + q + " rate=48000 channels=1"
           << "--load=module-remap-source source_name=mic_" + q + " master=mouth_" + q +
                  ".monitor channels=1"
           << "--load=module-null-sink sink_name=ear_" + q + " rate=48000 channels=2";
    }
    auto env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME"})
      env.insert(name, dir_.path());
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::ForwardedChannels);
    process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    process_.start("/usr/bin/pulseaudio", args);
    if (!process_.waitForStarted(5000)) throw std::runtime_error("pulseaudio did not start");
    if (!waitUntil([&] { return std::filesystem::exists(socket.toStdString()); }, 5000))
      throw std::runtime_error("the sound server made no socket");
    server_ = "unix:" + socket.toStdString();
    ::setenv("PULSE_SERVER", server_.c_str(), 1);
  }
  ~SoundServer() {
    ::unsetenv("PULSE_SERVER");
    process_.terminate();
    if (!process_.waitForFinished(5000)) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }
  const std::string& server() const { return server_; }
  QString dir() const { return dir_.path(); }

 private:
  QTemporaryDir dir_;
  QProcess process_;
  std::string server_;
};

// Records a source as 48 kHz mono on a thread of its own until it goes.
class Recorder : public sound::testing::SourceRecorder {
 public:
  using SourceRecorder::SourceRecorder;
  // The level in dBFS of the loudest 100 ms since `from`.
  double loudestDb(std::size_t from) {
    const auto s = since(from);
    double best = 0;
    for (std::size_t i = 0; i + 4800 <= s.size(); i += 2400) {
      double sum = 0;
      for (std::size_t k = i; k < i + 4800; ++k) sum += double(s[k]) * s[k];
      best = std::max(best, std::sqrt(sum / 4800));
    }
    return best > 0 ? 20 * std::log10(best) : -200;
  }
};

// A sentence of speech as a WAV file in `dir`.
inline std::string speechFile(const QString& dir, const QString& name, const QString& text) {
  const QString path = dir + "/" + name + ".wav";
  QProcess espeak;
  espeak.start("espeak-ng", {"-w", path, "-s", "170", text});
  if (!espeak.waitForFinished(15000) || espeak.exitCode() != 0)
    throw std::runtime_error("espeak-ng made no speech (scripts/install-deps)");
  return path.toStdString();
}

// Plays a sound file into a sink; started, not awaited.
class Player {
 public:
  Player(const std::string& sink, const std::string& file) {
    process_.setProcessChannelMode(QProcess::ForwardedChannels);
    process_.start("paplay", {"-d", QString::fromStdString(sink), QString::fromStdString(file)});
    if (!process_.waitForStarted(5000)) throw std::runtime_error("paplay did not start");
  }
  ~Player() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }
  bool finished() const { return process_.state() == QProcess::NotRunning; }
  bool waitDone(int ms) {
    return waitUntil([&] { return finished(); }, ms);
  }

 private:
  QProcess process_;
};

// The stand-in Orvel server with its room server in the same process, and a voice channel.
class VoiceServer {
 public:
  VoiceServer() : standIn_({"--room"}) {
    channel_ = standIn_.control("channel", {{"name", "talk"}, {"kind", "voice"}})["id"].get<std::int64_t>();
  }
  std::int64_t channel() const { return channel_; }
  net::testing::StandIn& standIn() { return standIn_; }

  struct Ticket {
    std::string url;    // the room server
    std::string token;  // the media-room token
    std::int64_t user = 0;
  };

  // Logs `username` in over the WebSocket and asks to join the voice channel, as the app does.
  Ticket ticket(const QString& username) {
    Ticket t;
    QJsonObject voiceToken;
    QWebSocket* ws = linked(username, t.user, [&](const QJsonObject& frame) {
      if (frame["t"] == "voice_token") voiceToken = frame["d"].toObject();
    });
    t.url = roomUrl_;
    const QJsonObject join{{"t", "voice_join"},
                           {"d", QJsonObject{{"channel_id", static_cast<double>(channel_)}, {"livekit", true}}}};
    ws->sendTextMessage(QString::fromUtf8(QJsonDocument(join).toJson(QJsonDocument::Compact)));
    if (!waitUntil([&] { return !voiceToken.isEmpty(); }, 10000)) throw std::runtime_error("no voice_token");
    QObject::disconnect(ws, &QWebSocket::textMessageReceived, nullptr, nullptr);
    t.token = voiceToken["token"].toString().toStdString();
    return t;
  }

  // The room server's address as a ready frame names it, learnt by a user who joins nothing.
  std::string roomUrl() {
    if (roomUrl_.empty()) {
      std::int64_t user = 0;
      QWebSocket* ws = linked(QStringLiteral("room-look"), user, [](const QJsonObject&) {});
      QObject::disconnect(ws, &QWebSocket::textMessageReceived, nullptr, nullptr);
      ws->close();
    }
    return roomUrl_;
  }

  // The room server's test control (POST /test/<path>).
  proto::Json room(const std::string& path, const proto::Json& body = proto::Json::object()) {
    static QNetworkAccessManager* http = new QNetworkAccessManager();
    QUrl url(QString::fromStdString(roomUrl()));
    url.setScheme("http");
    url.setPath(QString::fromStdString("/test/" + path));
    QNetworkRequest request(url);
    request.setRawHeader("content-type", "application/json");
    QNetworkReply* reply = http->post(request, QByteArray::fromStdString(body.dump()));
    const bool done = waitUntil([&] { return reply->isFinished(); }, 10000);
    reply->deleteLater();
    if (!done || reply->error() != QNetworkReply::NoError)
      throw std::runtime_error("room control " + path + " failed");
    return proto::Json::parse(reply->readAll().toStdString());
  }

 private:
  // `username` over the WebSocket until its ready frame (which names the room server); its
  // later frames go to `frames`.
  QWebSocket* linked(const QString& username, std::int64_t& user,
                     std::function<void(const QJsonObject&)> frames) {
    const auto session = standIn_.control("user", {{"username", username.toStdString()}});
    user = session["user"]["id"].get<std::int64_t>();
    auto* ws = new QWebSocket();
    sockets_.emplace_back(ws);
    QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(standIn_.port())));
    request.setRawHeader("authorization",
                         "Bearer " + QByteArray::fromStdString(session["token"].get<std::string>()));
    auto ready = std::make_shared<QJsonObject>();
    QObject::connect(ws, &QWebSocket::textMessageReceived, ws, [ready, frames](const QString& text) {
      const auto frame = QJsonDocument::fromJson(text.toUtf8()).object();
      if (frame["t"] == "ready") *ready = frame["d"].toObject();
      frames(frame);
    });
    ws->open(request);
    if (!waitUntil([&] { return !ready->isEmpty(); }, 10000)) throw std::runtime_error("no ready frame");
    roomUrl_ = (*ready)["voice_backend"].toObject()["url"].toString().toStdString();
    return ws;
  }

  net::testing::StandIn standIn_;
  std::int64_t channel_ = 0;
  std::string roomUrl_;
  std::vector<std::unique_ptr<QWebSocket>> sockets_;
};

}  // namespace orvel::voice::testing
