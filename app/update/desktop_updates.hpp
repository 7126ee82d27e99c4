#pragma once

// The desktop wiring of the updater: the Updater over the install folder, its clean-up started
// at once, and the UpdateController whose check waits for that clean-up and asks the logged-in
// server.

#include <QNetworkAccessManager>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "app/update/update_controller.hpp"
#include "app/update/updater.hpp"

namespace orvel::update {

struct DesktopUpdates {
  std::shared_ptr<Updater> updater;
  std::shared_ptr<UpdateController> controller;
  RestartOperation restart;  // the app's restart hook
};

// `server` gives the session's server address, none while logged out.
DesktopUpdates makeDesktopUpdates(QNetworkAccessManager& http, platform::Clock& clock,
                                  fs::path installDir, std::string exeName, QuitOperation quit,
                                  qint64 ownPid, std::string clientVersion,
                                  std::function<std::optional<QUrl>()> server);

}  // namespace orvel::update
