#pragma once

// The switch operations of the settings page and the shortcuts: each builds the next settings
// record and hands it to the app controller, which makes it current and queues the save. Also
// the start-with-the-desktop entry with its queue of writes, and the microphone mute while the
// screen is locked.

#include <qcoro/qcorotask.h>

#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#ifndef Q_MOC_RUN
#include "app/controller/neighbours.hpp"
#include "app/settings/app_settings.hpp"
#include "app/settings/windows_change_undo.hpp"
#endif

namespace orvel::controller {
class AppController;
}

namespace orvel::controller {

// The next UI scale one step down (negative), up (positive) or back to 1.0 (zero).
double stepScale(int direction, double scale);

class SettingsController : public QObject {
  Q_OBJECT

 public:
  SettingsController(AppController& app, platform::Clock& clock);

  void setUiScale(double scale);
  void stepUiScale(int direction);
  void setChannelMuted(std::int64_t channel, bool muted);
  bool channelMuted(std::int64_t channel) const;
  void setNickname(std::int64_t user, std::optional<std::string> nickname);
  void setStreamSettings(const settings::StreamSettings& streaming);
  void setShowActivity(bool value);
  void setShareActivity(bool value);
  void setFlashTaskbar(bool value);
  void setMentionNotify(bool value);
  void setVoiceNotify(bool value);
  void setVoiceNotifySound(bool value);
  void setMuteOnLock(bool value);
  // Undoes a microphone change the setup check made in the system settings; the change leaves
  // the list unless the undo failed.
  QCoro::Task<settings::UndoResult> undoWindowsChange(settings::WindowsChange change);

  // Start with the desktop: each write waits for the one before it; the state is read again
  // after every step.
  QCoro::Task<> setRunAtStartup(bool value);
  QCoro::Task<> setStartInTray(bool value);
  QCoro::Task<> refreshAutostart();
  // Once at start, outside the queue, within 2 s.
  QCoro::Task<> healAutostart();
  bool autostartOn() const;
  void setAutostart(std::shared_ptr<Autostart> autostart) { autostart_ = std::move(autostart); }

  // From the window layer: the screen was locked or unlocked.
  void onScreenLock(bool locked);

 signals:
  void autostartStepDone();

 private:
  void setFlag(bool settings::AppSettings::*field, bool value,
               std::optional<bool> settings::AppSettings::With::*with);
  QCoro::Task<> writeAutostart(std::function<QCoro::Task<>(Autostart&)> step);

  AppController& app_;
  platform::Clock& clock_;
  std::shared_ptr<Autostart> autostart_;
  std::optional<bool> autostartState_;
  bool autostartWarned_ = false;
  int autostartQueued_ = 0;
  int autostartDone_ = 0;
  bool mutedByLock_ = false;
};

}  // namespace orvel::controller
