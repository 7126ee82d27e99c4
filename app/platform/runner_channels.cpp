/*
 * Connects the app to its host and keeps host failures from spreading. DesktopHost passes flash
 * and overlay requests to the window owner's callbacks and screen saver signals to the session
 * handler. The free functions wrap channel calls, turning a std::exception into a neutral result,
 * in most cases with a warning.
 */
#include "app/platform/runner_channels.hpp"

#include <QDBusConnection>
#include <algorithm>
#include <cctype>

#include "app/log/logging.hpp"

namespace orvel::platform {

std::string VoiceDsp::toJson() const {
  // Three refusals while blocked give {"blocked": true, "refusals": 3}.
  return std::string("{\"blocked\": ") + (blocked ? "true" : "false") +
         ", \"refusals\": " + std::to_string(refusals) + "}";
}

DesktopHost::DesktopHost() {
  // Screen savers of the desktop announce locking on the session bus; without one there is
  // simply no lock notice.
  QDBusConnection::sessionBus().connect(QString(), QStringLiteral("/org/freedesktop/ScreenSaver"),
                                        QStringLiteral("org.freedesktop.ScreenSaver"),
                                        QStringLiteral("ActiveChanged"), this,
                                        SLOT(screenSaverActive(bool)));
}

void DesktopHost::flash() {
  if (onFlash) onFlash();
}

void DesktopHost::overlay(std::optional<OverlayIcon> icon) {
  if (onOverlay) onOverlay(std::move(icon));
}

void DesktopHost::screenSaverActive(bool active) {
  // Lock changes are dropped while no handler is set. The pointer is not owned, so the handler
  // must outlive its use here or be replaced with null first.
  if (handler_) handler_->screenLock(active);
}

std::optional<VoiceDsp> readVoiceDsp(SessionChannel* session) {
  if (!session) return std::nullopt;
  try {
    return session->voiceDsp();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void logVoiceDsp(SessionChannel* session) {
  const auto report = readVoiceDsp(session);
  // No report means no log line, which is what DesktopHost leads to, as it returns none.
  if (!report) return;
  const log::Logger log("voice");
  if (report->blocked) {
    log.info("Windows voice capture DSP blocked (refused " + std::to_string(report->refusals) + "x)");
  } else {
    log.warning("Windows voice capture DSP not blocked: calls record at 16 kHz");
  }
}

namespace {

bool askPermission(const std::function<std::optional<bool>()>& ask, const std::string& what) {
  const log::Logger log("permissions");
  try {
    const auto answer = ask();
    // Only an explicit false refuses. No answer and a thrown exception both return true, so a host
    // that cannot ask does not block the feature.
    if (answer && !*answer) {
      log.info(what + " permission refused");
      return false;
    }
    return true;
  } catch (const std::exception& error) {
    log.warning(what + " permission not asked: " + log::errorTypeName(error));
    return true;
  }
}

}  // namespace

bool askMicPermission(PermissionsChannel& permissions, bool bluetooth) {
  return askPermission([&] { return permissions.microphone(bluetooth); }, "microphone");
}

bool askCameraPermission(PermissionsChannel& permissions) {
  return askPermission([&] { return permissions.camera(); }, "camera");
}

bool runsOnMetaHeadset(AppChannel& app) {
  try {
    std::string maker = app.deviceMaker();
    // Going through unsigned char matters because std::tolower is undefined for negative values
    // other than EOF, which a plain char can hold. "Oculus" becomes "oculus" and matches; the
    // empty maker from DesktopHost matches neither name.
    std::transform(maker.begin(), maker.end(), maker.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return maker == "oculus" || maker == "meta";
  } catch (const std::exception& error) {
    log::Logger("main").warning("device maker not read: " + log::errorTypeName(error));
    return false;
  }
}

void moveAppToBack(AppChannel& app) {
  try {
    // On failure the app simply stays where it is, with a warning logged.
    app.moveToBack();
  } catch (const std::exception& error) {
    log::Logger("back").warning("not moved to the background: " + log::errorTypeName(error));
  }
}

}  // namespace orvel::platform
