#pragma once

// The rows of the settings page's sections: sounds, streaming, and the app section with the
// server, log-out, version and diagnostics (the voice section is voice_section.hpp). Each section
// is built once for the page's layout and then follows the notifications of what it shows.

#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>

#ifndef Q_MOC_RUN
#include "app/settings/settings_values.hpp"
#endif

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace orvel::controller {
class AppController;
}  // namespace orvel::controller
namespace orvel {
namespace voice {
class VoiceSession;
}
}  // namespace orvel

namespace orvel::ui::pages {

class MenuBox;
class SliderRow;
class SwitchRow;

class SoundsSection : public QWidget {
  Q_OBJECT

 public:
  SoundsSection(controller::AppController& controller, orvel::voice::VoiceSession& voice,
                QWidget* parent = nullptr);

  // The title and hint of a group of cues.
  static QString titleOf(settings::SoundGroup group);
  static QString hintOf(settings::SoundGroup group);

 private:
  void refresh();

  controller::AppController& controller_;
  QPointer<orvel::voice::VoiceSession> voice_;
  SliderRow* volume_;
  std::map<settings::SoundGroup, SwitchRow*> groups_;
  SwitchRow* voiceNotify_ = nullptr;
  SwitchRow* voiceNotifySound_ = nullptr;
  SwitchRow* mentionNotify_;
};

class StreamingSection : public QWidget {
  Q_OBJECT

 public:
  explicit StreamingSection(controller::AppController& controller, QWidget* parent = nullptr);

 private:
  void refresh();
  void change(const settings::StreamSettings::With& with);

  controller::AppController& controller_;
  MenuBox* size_;
  MenuBox* fps_;
  MenuBox* encoder_;
  MenuBox* decoder_;
  SliderRow* kbps_;
  SwitchRow* gameAudio_;
  SwitchRow* fullscreen_;
  SwitchRow* stats_;
  SliderRow* watchVolume_;
};

class AppSection : public QWidget {
  Q_OBJECT

 public:
  AppSection(controller::AppController& controller, std::function<void()> showShortcuts,
             QWidget* parent = nullptr);

  // "Log out", asking first during a call.
  void logOut();

 private:
  void refresh();
  void refreshUpdate();

  controller::AppController& controller_;
  SliderRow* scale_;
  SwitchRow* flash_ = nullptr;
  SwitchRow* share_ = nullptr;
  QLabel* shareNow_ = nullptr;
  SwitchRow* show_;
  SwitchRow* runAtStartup_ = nullptr;
  SwitchRow* startInTray_ = nullptr;
  QLabel* server_;
  QPushButton* checkUpdate_ = nullptr;
  QLabel* updateStatus_ = nullptr;
};

// One card with the invite section, for a logged-in user.
QWidget* inviteSectionCard(controller::AppController& controller, QWidget* parent);

}  // namespace orvel::ui::pages
