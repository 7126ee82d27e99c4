/*
 * Keeps secrets by key, either in a map in memory or through QtKeychain jobs. Both stores are
 * coroutines behind the same interface: a missing key reads as none, and a failure reaches the
 * caller as a SecureStoreError when the task is awaited. The keychain store starts a job, suspends
 * until it has finished and only then looks at its error and data.
 */
#include "app/settings/secure_store.hpp"

#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

namespace orvel::settings {

QCoro::Task<std::optional<std::string>> MemorySecureStore::read(std::string key) {
  // The failure stays set until failWith clears it, and is checked before the entries are touched.
  if (failure_) throw *failure_;
  const auto it = entries_.find(key);
  if (it == entries_.end()) co_return std::nullopt;
  // A copy: the task's promise moves from what it is given.
  co_return std::optional<std::string>(it->second);
}

QCoro::Task<> MemorySecureStore::write(std::string key, std::string value) {
  if (failure_) throw *failure_;
  entries_[std::move(key)] = std::move(value);
  co_return;
}

namespace {

std::string codeOf(QKeychain::Error error) {
  switch (error) {
    case QKeychain::NoError:
      return "NoError";
    case QKeychain::EntryNotFound:
      return "EntryNotFound";
    case QKeychain::CouldNotDeleteEntry:
      return "CouldNotDeleteEntry";
    case QKeychain::AccessDeniedByUser:
      return "AccessDeniedByUser";
    case QKeychain::AccessDenied:
      return "AccessDenied";
    case QKeychain::NoBackendAvailable:
      return "NoBackendAvailable";
    case QKeychain::NotImplemented:
      return "NotImplemented";
    case QKeychain::OtherError:
      return "OtherError";
  }
  // Reached for a value outside the listed enumerators.
  return "OtherError";
}

}  // namespace

QCoro::Task<std::optional<std::string>> KeychainSecureStore::read(std::string key) {
  QKeychain::ReadPasswordJob job(QString::fromStdString(service_));
  // The job lives in the coroutine frame, so it must not delete itself on finishing, as these jobs
  // do by default.
  job.setAutoDelete(false);
  job.setKey(QString::fromStdString(key));
  job.start();
  co_await qCoro(&job, &QKeychain::Job::finished);
  // Nothing stored under the key is no value, not a failure.
  if (job.error() == QKeychain::EntryNotFound) co_return std::nullopt;
  if (job.error() != QKeychain::NoError) {
    throw SecureStoreError(codeOf(job.error()), job.errorString().toStdString());
  }
  co_return job.textData().toStdString();
}

QCoro::Task<> KeychainSecureStore::write(std::string key, std::string value) {
  QKeychain::WritePasswordJob job(QString::fromStdString(service_));
  job.setAutoDelete(false);
  job.setKey(QString::fromStdString(key));
  job.setTextData(QString::fromStdString(value));
  job.start();
  // The signal needs a running Qt event loop to arrive. Unlike in read, EntryNotFound is a failure
  // here.
  co_await qCoro(&job, &QKeychain::Job::finished);
  if (job.error() != QKeychain::NoError) {
    throw SecureStoreError(codeOf(job.error()), job.errorString().toStdString());
  }
}

}  // namespace orvel::settings
