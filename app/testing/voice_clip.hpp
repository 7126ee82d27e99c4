#pragma once

// A voice message for the tests and benchmarks that play one: two seconds of a tone written as
// Ogg Opus (libopusenc, which the program using this links), uploaded to the stand-in as Alice.

#include <opus/opusenc.h>

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "app/net/tests/stand_in.hpp"

namespace orvel::testing {

// The clip's bytes, written to `path` on the way.
inline QByteArray voiceClip(const QString& path) {
  int error = 0;
  OggOpusComments* comments = ope_comments_create();
  OggOpusEnc* enc =
      ope_encoder_create_file(path.toUtf8().constData(), comments, 48000, 1, 0, &error);
  ope_comments_destroy(comments);
  if (!enc) throw std::runtime_error("no Opus encoder");
  std::vector<float> samples(48000 * 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 48000.0));
  ope_encoder_write_float(enc, samples.data(), static_cast<int>(samples.size()));
  ope_encoder_drain(enc);
  ope_encoder_destroy(enc);
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("no clip written");
  return file.readAll();
}

// The clip uploaded as Alice: its attachment id and its address.
inline std::pair<QString, QString> uploadClip(net::testing::StandIn& server, const QByteArray& clip) {
  const proto::Json alice = server.control("user", {{"username", "alice"}});
  QNetworkAccessManager http;
  QUrl url = server.url();
  url.setPath("/upload");
  url.setQuery("name=clip.ogg");
  QNetworkRequest request(url);
  request.setRawHeader("content-type", "audio/ogg");
  request.setRawHeader("authorization",
                       "Bearer " + QByteArray::fromStdString(alice["token"].get<std::string>()));
  QNetworkReply* reply = http.post(request, clip);
  net::testing::waitUntil([&] { return reply->isFinished(); }, 10000);
  reply->deleteLater();
  if (!reply->isFinished() || reply->error() != QNetworkReply::NoError)
    throw std::runtime_error("the clip's upload failed");
  const proto::Json record = proto::Json::parse(reply->readAll().toStdString());
  const QString id = QString::fromStdString(record["id"].get<std::string>());
  QUrl file = server.url();
  file.setPath("/files/" + id);
  return {id, file.toString()};
}

}  // namespace orvel::testing
