#pragma once

// The operating system's storage for secrets, as the session store uses it.

#include <qcoro/qcorotask.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvel::settings {

// A failure of the secure storage itself; `code` names it ("NoBackendAvailable", ...).
class SecureStoreError : public std::runtime_error {
 public:
  SecureStoreError(std::string code, const std::string& message)
      : std::runtime_error(message), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

class SecureStore {
 public:
  virtual ~SecureStore() = default;
  // None when nothing is stored under the key; throws SecureStoreError on failure.
  virtual QCoro::Task<std::optional<std::string>> read(std::string key) = 0;
  // Replaces what was stored; throws SecureStoreError on failure.
  virtual QCoro::Task<> write(std::string key, std::string value) = 0;
};

// Kept in memory only; the store of tests.
class MemorySecureStore : public SecureStore {
 public:
  QCoro::Task<std::optional<std::string>> read(std::string key) override;
  QCoro::Task<> write(std::string key, std::string value) override;

  // A failure every later call throws, to test the callers' handling.
  void failWith(std::optional<SecureStoreError> error) { failure_ = std::move(error); }
  const std::map<std::string, std::string>& entries() const { return entries_; }
  void put(std::string key, std::string value) { entries_[std::move(key)] = std::move(value); }

 private:
  std::map<std::string, std::string> entries_;
  std::optional<SecureStoreError> failure_;
};

// The desktop's Secret Service through QtKeychain, under the service "Orvel".
class KeychainSecureStore : public SecureStore {
 public:
  explicit KeychainSecureStore(std::string service = "Orvel") : service_(std::move(service)) {}
  QCoro::Task<std::optional<std::string>> read(std::string key) override;
  QCoro::Task<> write(std::string key, std::string value) override;

 private:
  std::string service_;
};

}  // namespace orvel::settings
