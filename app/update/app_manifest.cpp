/*
 * Fetches the manifest a server offers, checks it field by field and compares version numbers.
 * fetchManifest gives head and body separate time limits, sorts the outcome by status and passes a
 * complete body to readManifest; it then resolves the file address found there and holds it to
 * https on the server's own host and port. An ordinary "nothing to offer" is logged and comes back
 * as none, while failures and malformed content are thrown. isNewer works on its own, on two
 * version texts.
 */
#include "app/update/app_manifest.hpp"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <algorithm>
#include <regex>

#include "app/log/logging.hpp"
#include "app/update/reply_watch.hpp"
#include "app/update/update_exception.hpp"
#include "proto/json_text.hpp"

namespace orvel::update {

namespace {

const log::Logger& updateLog() {
  static const log::Logger log("update");
  return log;
}

constexpr platform::Millis kHeadLimit{15000};
constexpr platform::Millis kBodyLimit{15000};
// A manifest is a few hundred bytes, its notes included; a body past this is not one.
constexpr qint64 kManifestLimit = 1 << 20;

// Gives an empty text when there is nothing but white space. Otherwise the length counts both
// ends: " 1.2.3\n" has first 1 and last 5 and keeps 5 characters.
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

[[noreturn]] void fieldError(const char* key) {
  throw ManifestFormatError(std::string("manifest field \"") + key + "\"");
}

const proto::Json& field(const proto::Json& json, const char* key) {
  const auto it = json.find(key);
  if (it == json.end()) fieldError(key);
  return *it;
}

std::string textField(const proto::Json& json, const char* key) {
  const auto& value = field(json, key);
  if (!value.is_string()) fieldError(key);
  return value.get<std::string>();
}

struct Version {
  unsigned long long major, minor, patch;
};

// The whole text must be three dotted groups of digits: "1.2" and "1.2.3-rc1" give none. Leading
// zeros do not count, so "01.2.3" equals "1.2.3".
std::optional<Version> parseVersion(const std::string& text) {
  static const std::regex shape(R"(^(\d+)\.(\d+)\.(\d+)$)");
  const std::string t = trimmed(text);
  std::smatch m;
  if (!std::regex_match(t, m, shape)) return std::nullopt;
  try {
    return Version{std::stoull(m[1].str()), std::stoull(m[2].str()), std::stoull(m[3].str())};
  } catch (const std::exception&) {
    return std::nullopt;  // a part too long for any integer
  }
}

}  // namespace

std::string texts::downloadFailed(int status) {
  return "The download failed (" + std::to_string(status) + ").";
}

AppManifest readManifest(const proto::Json& json) {
  if (!json.is_object()) throw ManifestFormatError("manifest is not an object");
  AppManifest manifest;
  // Notes may be absent, but a value that is present must be an array of texts; an explicit null
  // is refused.
  if (const auto it = json.find("notes"); it != json.end()) {
    if (!it->is_array()) fieldError("notes");
    for (const auto& note : *it) {
      if (!note.is_string()) throw ManifestFormatError("manifest note");
      manifest.notes.push_back(note.get<std::string>());
    }
  }
  manifest.version = trimmed(textField(json, "version"));
  const std::string url = textField(json, "url");
  // Strict mode refuses a malformed address instead of repairing it. A relative one passes here,
  // as fetchManifest makes it absolute.
  manifest.url = QUrl(QString::fromStdString(url), QUrl::StrictMode);
  if (!manifest.url.isValid()) fieldError("url");
  manifest.sha256 = textField(json, "sha256");
  // The lambda takes unsigned char because tolower is undefined for negative char values.
  std::transform(manifest.sha256.begin(), manifest.sha256.end(), manifest.sha256.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto& size = field(json, "size");
  if (!size.is_number_integer()) fieldError("size");
  manifest.size = size.get<std::int64_t>();
  manifest.date = textField(json, "date");
  return manifest;
}

// The first part that differs decides, compared as a number: 0.10.0 is newer than 0.9.9 because 10
// > 9. Equal versions are not newer.
bool isNewer(const std::string& version, const std::string& own) {
  const auto given = parseVersion(version);
  const auto mine = parseVersion(own);
  if (!given || !mine) return false;
  if (given->major != mine->major) return given->major > mine->major;
  if (given->minor != mine->minor) return given->minor > mine->minor;
  return given->patch > mine->patch;
}

int effectivePort(const QUrl& url) {
  return url.port(url.scheme().compare(u"http", Qt::CaseInsensitive) == 0 ? 80 : 443);
}

// `server` and `path` are taken by value because the coroutine can outlive the call's arguments;
// `http` and `clock` are references and must last until it ends.
QCoro::Task<std::optional<AppManifest>> fetchManifest(QNetworkAccessManager& http,
                                                      platform::Clock& clock, QUrl server,
                                                      QString path) {
  if (server.scheme().compare(u"https", Qt::CaseInsensitive) != 0) {
    updateLog().fine("no update check: the server is not https");
    co_return std::nullopt;
  }
  const QUrl address = server.resolved(QUrl(path));
  QNetworkRequest request(address);
  // Without this Qt could follow a redirect itself, and the 3xx check below would not see it.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  ReplyPtr reply(http.get(request));
  reply->setReadBufferSize(64 * 1024);
  ReplyWatch watch(*reply, clock);
  {
    auto head = watch.head(kHeadLimit);
    if (!co_await head) {
      reply->abort();
      throw std::runtime_error("manifest head timed out");
    }
  }
  QByteArray body;
  // One deadline covers the whole body: after 9 s of pieces the next wait gets 6 s, so a slow
  // trickle cannot stretch the limit.
  const platform::Millis until = clock.now() + kBodyLimit;
  // A finished reply can still hold unread bytes, hence the second condition. An end without bytes
  // also wakes the wait, and the loop then stops.
  while (!reply->isFinished() || reply->bytesAvailable() > 0) {
    const platform::Millis left = until - clock.now();
    bool arrived = false;
    if (left > platform::Millis(0)) {
      auto data = watch.data(left);
      arrived = co_await data;
    }
    if (!arrived) {
      reply->abort();
      throw std::runtime_error("manifest body timed out");
    }
    body += reply->readAll();
    if (body.size() > kManifestLimit) {
      reply->abort();
      updateLog().warning("update manifest over " + std::to_string(kManifestLimit) +
                          " bytes: not read");
      throw std::runtime_error("manifest too large");
    }
  }
  if (!watch.hasHead()) {
    throw std::runtime_error("manifest request failed: " + reply->errorString().toStdString());
  }
  // The status is judged before reply->error(), because Qt reports a 404 as an error too and it
  // would throw instead of giving none.
  const int status = watch.status();
  if (status >= 300 && status <= 399) {
    updateLog().fine("update ignored: the manifest redirects");
    co_return std::nullopt;
  }
  if (status == 404) {
    updateLog().fine("no app manifest on this server");
    co_return std::nullopt;
  }
  if (status != 200) throw std::runtime_error("manifest status " + std::to_string(status));
  // Reached with status 200 only, so this catches a body that broke off after its head.
  if (reply->error() != QNetworkReply::NoError)
    throw std::runtime_error("manifest body failed: " + reply->errorString().toStdString());
  AppManifest manifest = readManifest(
      proto::parseJson(std::string_view(body.constData(), static_cast<std::size_t>(body.size()))));
  // Resolved against the manifest's own address: "orvel-0.189.0.apk" named in /dl/app/android.json
  // becomes /dl/app/orvel-0.189.0.apk.
  const QUrl file = address.resolved(manifest.url);
  if (file.scheme().compare(u"https", Qt::CaseInsensitive) != 0 ||
      file.host().compare(server.host(), Qt::CaseInsensitive) != 0 ||
      effectivePort(file) != effectivePort(server)) {
    updateLog().fine("update ignored: its file is not https on the server host");
    co_return std::nullopt;
  }
  manifest.url = file;
  co_return manifest;
}

}  // namespace orvel::update
