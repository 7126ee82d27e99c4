/*
 * Saves the login session as one JSON text in the secure store and loads it back. Server, username
 * and token share one key, so they are replaced together. Stored text that cannot be used loads as
 * no session, while a failure of the storage itself passes through to the caller.
 */
#include "app/settings/session_store.hpp"

#include "app/settings/lenient_json.hpp"
#include "proto/json_text.hpp"
#include "proto/wire_error.hpp"

namespace orvel::settings {

std::string Session::toString() const {
  // The token is left out, so printing a session does not show it.
  return "Session(" + username + " @ " + server.toString().toStdString() + ")";
}

std::ostream& operator<<(std::ostream& out, const Session& session) {
  return out << session.toString();
}

std::string SessionStore::keyFor(const std::filesystem::path& dataDir,
                                 const platform::Environment& env) {
  // Each other data directory gets a key of its own, which keeps its session apart from the
  // default one.
  if (platform::sameDataDir(dataDir, platform::defaultAppDataPath(env))) return "orvel.session";
  return "orvel.session." + platform::dataDirHash(dataDir);
}

QCoro::Task<std::optional<Session>> SessionStore::load() {
  const auto stored = co_await storage_.read(key_);
  if (!stored) co_return std::nullopt;
  proto::Json json;
  try {
    json = proto::parseJson(*stored);
  } catch (const proto::JsonSyntaxError&) {
    co_return std::nullopt;
  }
  if (!json.is_object()) co_return std::nullopt;
  auto server = lenient::text(lenient::find(json, "server"));
  auto username = lenient::text(lenient::find(json, "username"));
  auto token = lenient::text(lenient::find(json, "token"));
  if (!server || !username || !token) co_return std::nullopt;
  // Strict mode makes a malformed address invalid instead of having QUrl repair it.
  const QUrl url(QString::fromStdString(*server), QUrl::StrictMode);
  if (!url.isValid()) co_return std::nullopt;
  co_return Session{url, std::move(*username), std::move(*token)};
}

QCoro::Task<> SessionStore::save(Session session) {
  proto::Json json = proto::Json::object();
  json["server"] = session.server.toString().toStdString();
  json["username"] = session.username;
  json["token"] = session.token;
  // With `replace`, invalid UTF-8 becomes U+FFFD instead of making dump throw.
  co_await storage_.write(key_, json.dump(-1, ' ', false, proto::Json::error_handler_t::replace));
}

}  // namespace orvel::settings
