#pragma once

// Whether the logged-in server offers a newer build, which version the user put off, and the
// install's progress and error, for the update banner and the settings page. It knows nothing of
// how an update is installed: the check and install operations are handed to it.

#include <qcoro/qcorotask.h>

#include <QObject>
#include <functional>
#include <optional>
#include <string>

#include "app/platform/clock.hpp"
#include "app/update/app_manifest.hpp"

namespace orvel::update {

enum class UpdateCheck { idle, checking, upToDate, available, none, failed };
// "upToDate"
const char* toString(UpdateCheck check);

class UpdateController : public QObject {
  Q_OBJECT

 public:
  using CheckOperation = std::function<QCoro::Task<std::optional<AppManifest>>()>;
  using Progress = std::function<void(double)>;
  using InstallOperation = std::function<QCoro::Task<>(AppManifest, Progress)>;

  static constexpr platform::Millis kInterval{21600 * 1000};

  UpdateController(std::string clientVersion, CheckOperation check, InstallOperation install,
                   platform::Clock& clock, QObject* parent = nullptr);

  // Makes the periodic timer the first time, then checks at once.
  void start();
  // A check whose result is dropped; never fails.
  QCoro::Task<> check();
  // The settings page's "Check now"; ignored while one runs.
  QCoro::Task<> checkNow();
  // Installs the offered manifest; on success the app has been asked to quit.
  QCoro::Task<> update();
  // Puts the offered version off; the version, or none when nothing happened.
  std::optional<std::string> later();
  // Takes the stored skipped version when none is known yet; the one in force.
  std::optional<std::string> restoreSkipped(std::optional<std::string> version);

  bool offered() const;
  const std::optional<AppManifest>& manifest() const { return offered_; }
  UpdateCheck state() const { return state_; }
  std::optional<double> progress() const { return progress_; }
  const std::optional<std::string>& error() const { return error_; }
  const std::optional<std::string>& skipped() const { return skipped_; }
  bool busy() const { return busy_; }
  bool asked() const { return asked_; }
  const std::string& clientVersion() const { return clientVersion_; }

 signals:
  void changed();

 private:
  QCoro::Task<UpdateCheck> runCheck();

  std::string clientVersion_;
  CheckOperation check_;
  InstallOperation install_;
  platform::Clock& clock_;
  std::optional<AppManifest> offered_;
  std::optional<std::string> skipped_;
  bool asked_ = false;
  UpdateCheck state_ = UpdateCheck::idle;
  std::optional<double> progress_;
  std::optional<std::string> error_;
  platform::Timer timer_;
  bool busy_ = false;
};

}  // namespace orvel::update
