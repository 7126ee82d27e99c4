/*
 * Ties an Updater to an UpdateController through callbacks. A check waits for the clean-up, asks
 * for the server address and then calls fetchManifest; install and restart go straight on to the
 * Updater. The work sits in free coroutines that take the shared pointer by value, so a running
 * task keeps the Updater alive, whereas the captures of a coroutine lambda would die with its
 * closure. `http` and `clock` are held as bare pointers and must outlive the controller.
 */
#include "app/update/desktop_updates.hpp"

namespace orvel::update {

namespace {

QCoro::Task<std::optional<AppManifest>> checkServer(std::shared_ptr<Updater> updater,
                                                    QNetworkAccessManager* http,
                                                    platform::Clock* clock,
                                                    std::function<std::optional<QUrl>()> server) {
  auto waiting = updater->cleanedUp();
  co_await std::move(waiting);
  // Asked only after the clean-up, so a login or logout during the wait counts.
  const std::optional<QUrl> address = server();
  if (!address) co_return std::nullopt;
  auto fetching = fetchManifest(*http, *clock, *address);
  co_return co_await std::move(fetching);
}

QCoro::Task<> installWith(std::shared_ptr<Updater> updater, AppManifest manifest,
                          Progress progress) {
  auto installing = updater->install(std::move(manifest), std::move(progress));
  co_await std::move(installing);
}

QCoro::Task<> restartWith(std::shared_ptr<Updater> updater) {
  auto restarting = updater->restart();
  co_await std::move(restarting);
}

}  // namespace

DesktopUpdates makeDesktopUpdates(QNetworkAccessManager& http, platform::Clock& clock,
                                  fs::path installDir, std::string exeName, QuitOperation quit,
                                  qint64 ownPid, std::string clientVersion,
                                  std::function<std::optional<QUrl>()> server) {
  DesktopUpdates out;
  out.updater = std::make_shared<Updater>(http, clock, installDir, std::move(exeName),
                                          std::move(quit), ownPid);
  // The hook is also handed to the Updater itself, where a shared pointer inside it could make the
  // Updater keep itself alive. Once the Updater is gone, the hook gives a task that ends at once.
  std::weak_ptr<Updater> weak = out.updater;
  out.restart = [weak]() -> QCoro::Task<> {
    if (auto updater = weak.lock()) return restartWith(updater);
    return []() -> QCoro::Task<> { co_return; }();
  };
  out.updater->cleanup(installDir, out.restart);
  out.controller = std::make_shared<UpdateController>(
      std::move(clientVersion),
      [updater = out.updater, http = &http, clock = &clock, server = std::move(server)] {
        return checkServer(updater, http, clock, server);
      },
      [updater = out.updater](AppManifest manifest, Progress progress) {
        return installWith(updater, std::move(manifest), std::move(progress));
      },
      clock);
  return out;
}

}  // namespace orvel::update
