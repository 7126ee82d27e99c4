#pragma once

// The test build of the secure store: the in-memory store, seeded from a JSON file and written
// back to it after every write, so that a test can restart the app with the login it stored.
// Only chosen through ORVEL_TEST_SECRETS; the app's own store is the desktop keychain.

#include <filesystem>

#include "app/settings/secure_store.hpp"

namespace orvel::boot {

class FileSecureStore : public settings::SecureStore {
 public:
  explicit FileSecureStore(std::filesystem::path file);

  QCoro::Task<std::optional<std::string>> read(std::string key) override;
  QCoro::Task<> write(std::string key, std::string value) override;

 private:
  std::filesystem::path file_;
  settings::MemorySecureStore memory_;
};

}  // namespace orvel::boot
