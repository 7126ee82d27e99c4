#pragma once

// The login session kept across runs in the secure storage, one entry per data folder, so that
// two copies of the app with different data folders keep separate logins.

#include <qcoro/qcorotask.h>

#include <QUrl>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "app/platform/app_paths.hpp"
#include "app/settings/secure_store.hpp"

namespace orvel::settings {

struct Session {
  QUrl server;
  std::string username;
  std::string token;  // empty after a logout

  // "Session(<username> @ <server>)"; never the token.
  std::string toString() const;

  friend bool operator==(const Session&, const Session&) = default;
};

std::ostream& operator<<(std::ostream& out, const Session& session);

class SessionStore {
 public:
  SessionStore(std::string key, SecureStore& storage) : key_(std::move(key)), storage_(storage) {}

  // "orvel.session" for the default data folder, else "orvel.session.<16 hex digits>".
  static std::string keyFor(const std::filesystem::path& dataDir,
                            const platform::Environment& env = platform::Environment::process());

  const std::string& key() const { return key_; }

  // The stored session; none when nothing or nothing usable is stored. Failures of the secure
  // storage pass on as SecureStoreError.
  QCoro::Task<std::optional<Session>> load();
  // Replaces what was stored; completes when the storage has written it.
  QCoro::Task<> save(Session session);

 private:
  std::string key_;
  SecureStore& storage_;
};

}  // namespace orvel::settings
