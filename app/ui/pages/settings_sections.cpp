/*
 * Builds the sounds, streaming and app sections and the invite card out of cards with labelled
 * rows. Each section's constructor creates the controls the platform's capabilities allow, wires
 * them to operations of the controller or voice session, connects the changed signal to its
 * refresh(), and calls refresh() once to fill in the values. Data thus runs in a circle: a control
 * calls an operation, and the notification that follows brings the saved value back to the
 * control. Pointers to controls that were not created are tested for null in the refresh methods,
 * so a new optional control needs the same test.
 */
#include "app/ui/pages/settings_sections.hpp"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/controller/app_controller.hpp"
#include "app/ui/diag/report_problem_dialog.hpp"
#include "app/ui/pages/invite_section.hpp"
#include "app/ui/pages/settings_kit.hpp"
#include "app/ui/pages/stream_quality.hpp"
#include "app/ui/theme/lucide_glyphs.hpp"
#include "app/ui/theme/theme.hpp"
#include "app/ui/theme/ui_scale.hpp"

namespace orvel::ui::pages {

namespace {

// No margins of its own, since the page's content area already has them; only the gap between
// cards is set here. The layout belongs to the section passed in.
QVBoxLayout* sectionColumn(QWidget* section) {
  auto* column = new QVBoxLayout(section);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(theme::Theme::current().px(12));
  return column;
}

// An empty widget that is there only to be found by its object name. The name is read as Latin-1,
// so keep it to plain ASCII.
QWidget* place(const char* name, QWidget* parent) {
  auto* w = new QWidget(parent);
  w->setObjectName(QString::fromLatin1(name));
  return w;
}

// Reads the bytes as UTF-8, which matters for activity names with letters beyond ASCII.
QString q(const std::string& text) {
  return QString::fromStdString(text);
}

}  // namespace

// --- sounds
// ----------------------------------------------------------------------------------------

QString SoundsSection::titleOf(settings::SoundGroup group) {
  // The constructor makes a row for each member of the enum, so a new sound group needs a case
  // here and in hintOf(); without one its row would have an empty title.
  switch (group) {
    case settings::SoundGroup::myJoins:
      return QStringLiteral("You join or leave");
    case settings::SoundGroup::friendJoins:
      return QStringLiteral("Friends join or leave");
    case settings::SoundGroup::friendLive:
      return QStringLiteral("A friend goes live");
    case settings::SoundGroup::mute:
      return QStringLiteral("Mute and unmute");
    case settings::SoundGroup::deafen:
      return QStringLiteral("Deafen and undeafen");
    case settings::SoundGroup::pushToTalk:
      return QStringLiteral("Push-to-talk key");
    case settings::SoundGroup::messages:
      return QStringLiteral("New messages");
    case settings::SoundGroup::connection:
      return QStringLiteral("Connection lost and back");
  }
  return {};
}

// The text for messages is the desktop wording; the constructor replaces it on other platforms.
QString SoundsSection::hintOf(settings::SoundGroup group) {
  switch (group) {
    case settings::SoundGroup::myJoins:
      return QStringLiteral("Your own join and leave chimes.");
    case settings::SoundGroup::friendJoins:
      return QStringLiteral(
          "Friends coming and going in your voice channel, and the voice notice.");
    case settings::SoundGroup::friendLive:
      return QStringLiteral("Someone in your channel starts sharing a game.");
    case settings::SoundGroup::mute:
      return QStringLiteral("Your microphone switching off and on.");
    case settings::SoundGroup::deafen:
      return QStringLiteral("Heard even while deafened.");
    case settings::SoundGroup::pushToTalk:
      return QStringLiteral("A soft tick when the key goes down and up.");
    case settings::SoundGroup::messages:
      return QStringLiteral("A friend writes while Orvel is behind another window.");
    case settings::SoundGroup::connection:
      return QStringLiteral("The server connection dropping and returning during a call.");
  }
  return {};
}

// Needs a live voice session to be built, but the handlers test voice_ before each use, because
// the session may go while the section is still on screen.
SoundsSection::SoundsSection(controller::AppController& controller, voice::VoiceSession& voice,
                             QWidget* parent)
    : QWidget(parent), controller_(controller), voice_(&voice) {
  setObjectName(QStringLiteral("settings-sounds"));
  const platform::Capabilities& caps = controller_.capabilities();
  const theme::Theme& theme = theme::Theme::current();
  auto* column = sectionColumn(this);

  auto* volumeCard = new Card(this);
  volumeCard->addLabel(QStringLiteral("Volume"));
  // Twenty steps from 0 to 1 are 0.05 each. No dragged function is given, so the volume is set
  // from done alone. It goes to the voice session, not to the settings operations, and refresh()
  // reads it back from there.
  volume_ = new SliderRow(SliderRow::Spec{.id = QStringLiteral("sounds-volume"),
                                          .valueId = QStringLiteral("sounds-volume-value"),
                                          .min = 0,
                                          .max = 1,
                                          .steps = 20,
                                          .text = percentText,
                                          .dragged = {},
                                          .done =
                                              [this](double v) {
                                                if (voice_) voice_->setSoundsVolume(v);
                                              },
                                          .maxWidth = 0},
                          volumeCard);
  volumeCard->addRow(volume_);
  volumeCard->addHint(
      QStringLiteral("Orvel's own sounds; friends' voices have their own sliders."));
  column->addWidget(volumeCard);

  auto* groupsCard = new Card(this);
  groupsCard->rows()->setSpacing(theme.px(12));
  // Walks the enum's own member table, so the rows keep its order and the wire name supplies the
  // identifiers: a group with wire name "mute" gets "sound-mute" and "sound-play-mute". Renaming a
  // wire value therefore renames the controls too.
  for (const auto& member : proto::WireEnum<settings::SoundGroup>::members) {
    const settings::SoundGroup group = member.value;
    // Without the native library there is no row for the push-to-talk tick. groups_ then has no
    // entry for it, which is why refresh() walks groups_ and not the enum.
    if (group == settings::SoundGroup::pushToTalk && !caps.nativeLibrary) continue;
    // The length is passed along, so the wire name need not end in a zero byte.
    const QString wire = QString::fromLatin1(member.wire.data(), member.wire.size());
    QString hint = hintOf(group);
    // Away from the desktop shell there is no other window to be behind, so the hint speaks of a
    // tab on the web and of the background elsewhere.
    if (group == settings::SoundGroup::messages && !caps.desktopShell) {
      hint = caps.platform == "web"
                 ? QStringLiteral("A friend writes while this tab is in the background.")
                 : QStringLiteral("A friend writes while Orvel is in the background.");
    }
    auto* line = new QWidget(groupsCard);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    auto* switchRow = new SwitchRow(
        QStringLiteral("sound-") + wire, titleOf(group),
        [this, group](bool on) {
          if (voice_) voice_->setSound(group, on);
        },
        hint, line);
    // The switch takes the spare width. Its hint makes the row taller than the play button, so the
    // button is aligned to the top, level with the title.
    row->addWidget(switchRow, 1);
    auto* play =
        iconButton(glyph::play, QStringLiteral("sound-play-") + wire, QStringLiteral("Play"), line);
    // Plays the group through the voice session without touching its switch, so a sound can be
    // heard before it is turned on.
    connect(play, &QPushButton::clicked, this, [this, group] {
      if (voice_) voice_->previewSound(group);
    });
    row->addWidget(play, 0, Qt::AlignTop);
    groupsCard->addRow(line);
    groups_[group] = switchRow;
  }
  column->addWidget(groupsCard);

  // Must stay a reference: the handlers below capture it by reference and run long after this
  // constructor has returned. As it is, they reach the controller's own object; a copy would leave
  // them with a dead local.
  auto& ops = controller_.settingsOps();
  // Both switches are made together or not at all, so refresh() tests the first one for the pair.
  if (caps.notifications && !caps.touch) {
    auto* notifyCard = new Card(this);
    voiceNotify_ = new SwitchRow(
        QStringLiteral("voice-notify"), QStringLiteral("Voice notifications"),
        [&ops](bool on) { ops.setVoiceNotify(on); },
        QStringLiteral("Tell me when a friend comes to a voice channel while Orvel is not in "
                       "front."),
        notifyCard);
    notifyCard->addRow(voiceNotify_);
    // A desktop grants notices without asking, so no "blocked" line can apply here.
    auto* indented = new QHBoxLayout();
    // The indent marks the sound switch as depending on the one above it; refresh() disables it
    // while that one is off.
    indented->setContentsMargins(theme.px(32), 0, 0, 0);
    voiceNotifySound_ = new SwitchRow(
        QStringLiteral("voice-notify-sound"), QStringLiteral("with a sound"),
        [&ops](bool on) { ops.setVoiceNotifySound(on); }, {}, notifyCard);
    indented->addWidget(voiceNotifySound_);
    notifyCard->addRow(indented);
    column->addWidget(notifyCard);
  }

  auto* mentionCard = new Card(this);
  // The same condition as for the card above, but here it picks only the wording. The mention
  // switch itself is made on every platform, because the sound remains where there are no
  // notifications.
  const bool notices = caps.notifications && !caps.touch;
  mentionNotify_ = new SwitchRow(
      QStringLiteral("mention-notify"), QStringLiteral("Mention notifications"),
      [&ops](bool on) { ops.setMentionNotify(on); },
      notices ? QStringLiteral("When someone writes @your name or replies to you: a notification "
                               "while Orvel is not in front, a sound while another channel is "
                               "open.")
              : QStringLiteral("When someone writes @your name or replies to you: a sound while "
                               "another channel is open."),
      mentionCard);
  mentionCard->addRow(mentionNotify_);
  column->addWidget(mentionCard);
  column->addStretch(1);

  // Two sources, one refresh: the switches follow the settings, the volume follows the voice
  // session. Without the second connection a volume changed elsewhere in the session would not
  // reach the slider.
  connect(&controller_, &controller::AppController::changed, this, &SoundsSection::refresh);
  connect(voice_, &voice::VoiceSession::changed, this, &SoundsSection::refresh);
  refresh();
}

// Copies saved values into the controls and writes nothing back. show() with an argument sets a
// switch's position; it is not QWidget's show().
void SoundsSection::refresh() {
  const settings::AppSettings& settings = controller_.settings();
  // The session's volume is the live one. The saved setting stands in when the session has gone.
  volume_->showSaved(voice_ ? voice_->soundsVolume() : settings.soundsVolume);
  // The setting lists the groups that are off, so a group missing from it is on. With only mute in
  // soundsOff, the "Mute and unmute" switch is off and the others are on, including a group added
  // later.
  for (auto& [group, row] : groups_) row->show(!settings.soundsOff.contains(group));
  if (voiceNotify_) {
    voiceNotify_->show(settings.voiceNotify);
    voiceNotifySound_->show(settings.voiceNotifySound);
    // The sound switch keeps showing its saved value while disabled, so turning notifications on
    // again restores the earlier choice.
    voiceNotifySound_->button()->setEnabled(settings.voiceNotify);
  }
  mentionNotify_->show(settings.mentionNotify);
}

// --- streaming
// -------------------------------------------------------------------------------------

StreamingSection::StreamingSection(controller::AppController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
  setObjectName(QStringLiteral("settings-streaming"));
  auto* column = sectionColumn(this);
  // Gives the menus and the slider their first values only. Later values come through refresh(),
  // which reads the settings again.
  const settings::StreamSettings& s = controller_.settings().streaming;

  auto* live = new Card(this);
  live->addLabel(QStringLiteral("Resolution"));
  size_ = sizeMenu(
      QStringLiteral("stream-size"), s.maxHeight,
      [this](std::optional<std::int64_t> height) {
        // Each handler in this section fills in the one field its control stands for and leaves
        // the rest of With unset; change() then merges it into the stored settings. An empty
        // height means no cap and appears in the menu as "native".
        settings::StreamSettings::With with;
        with.maxHeight = height;
        change(with);
      },
      true, live);
  live->addRow(size_);
  live->addHint(QStringLiteral("A cap: a smaller game is sent as it is."));
  live->addLabel(QStringLiteral("Frame rate"));
  fps_ = fpsMenu(
      QStringLiteral("stream-fps"), s.fps,
      [this](std::int64_t fps) {
        settings::StreamSettings::With with;
        with.fps = fps;
        change(with);
      },
      true, live);
  live->addRow(fps_);
  live->addLabel(QStringLiteral("Encoder"));
  encoder_ = encoderMenu(
      QStringLiteral("stream-encoder"), s.encoder, true,
      [this](proto::StreamEncoder encoder) {
        settings::StreamSettings::With with;
        with.encoder = encoder;
        change(with);
      },
      true, live);
  live->addRow(encoder_);
  live->addHint(
      QStringLiteral("x264 runs on the CPU (a few cores while you stream) with no "
                     "keyframe bursts; Go live says when it is not installed."));
  live->addLabel(QStringLiteral("Decoder"));
  // The decoder concerns streams watched here, while the controls around it shape the stream sent
  // out. It is stored in the same settings object and goes through change() like them.
  decoder_ = decoderMenu(
      s.decoder,
      [this](proto::StreamDecoder decoder) {
        settings::StreamSettings::With with;
        with.decoder = decoder;
        change(with);
      },
      live);
  live->addRow(decoder_);
  live->addHint(QStringLiteral(
      "How a stream you watch is decoded, from the next one you open: the GPU, or openh264 on the "
      "CPU when the GPU decoder stutters or shows a wrong picture (H.264 streams only)."));
  live->addLabel(QStringLiteral("Upload per viewer, at most"));
  // The callback delivers kilobits, the unit of maxKbps, but the slider itself shows thousands of
  // them. refresh() does the conversion for the way back.
  kbps_ = kbpsSlider(
      QStringLiteral("stream-kbps"), s.maxKbps,
      [this](std::int64_t kbps) {
        settings::StreamSettings::With with;
        with.maxKbps = kbps;
        change(with);
      },
      live);
  live->addRow(kbps_);
  live->addHint(QStringLiteral("Changes reach a running stream."));
  gameAudio_ = new SwitchRow(
      QStringLiteral("stream-game-audio"), QStringLiteral("Game audio"),
      [this](bool on) {
        settings::StreamSettings::With with;
        with.gameAudio = on;
        change(with);
      },
      QStringLiteral("The sound of the app you share goes with the picture."), live);
  live->addRow(gameAudio_);
  column->addWidget(live);

  auto* watching = new Card(this);
  watching->addLabel(QStringLiteral("Watching"));
  fullscreen_ = new SwitchRow(
      QStringLiteral("watch-fullscreen"), QStringLiteral("Open streams fullscreen"),
      [this](bool on) {
        settings::StreamSettings::With with;
        with.watchFullscreen = on;
        change(with);
      },
      {}, watching);
  watching->addRow(fullscreen_);
  stats_ = new SwitchRow(
      QStringLiteral("watch-stats"), QStringLiteral("Show stats in the viewer"),
      [this](bool on) {
        settings::StreamSettings::With with;
        with.showStats = on;
        change(with);
      },
      {}, watching);
  watching->addRow(stats_);
  watching->addLabel(QStringLiteral("Game audio in the viewer"));
  // Goes up to 2, so a viewer can be set louder than the stream's own level. Forty steps keep the
  // same 0.05 per step as the sounds volume has with twenty.
  watchVolume_ = new SliderRow(SliderRow::Spec{.id = QStringLiteral("watch-volume"),
                                               .valueId = QStringLiteral("watch-volume-label"),
                                               .min = 0,
                                               .max = 2,
                                               .steps = 40,
                                               .text = percentText,
                                               .dragged = {},
                                               .done =
                                                   [this](double v) {
                                                     settings::StreamSettings::With with;
                                                     with.watchVolume = v;
                                                     change(with);
                                                   },
                                               .maxWidth = 0},
                               watching);
  watching->addRow(watchVolume_);
  watching->addHint(QStringLiteral("Changes reach an open viewer."));
  column->addWidget(watching);
  column->addStretch(1);

  // refresh() is called by hand as well, because the switches and the volume slider get no value
  // when they are created.
  connect(&controller_, &controller::AppController::changed, this, &StreamingSection::refresh);
  refresh();
}

// Merges into the settings as they are at the moment of the click, not as they were when the
// section was built, so changes made elsewhere in between survive. With a cap of 720 and 60 frames
// stored, picking 30 frames sends 720 and 30. The operation receives the complete settings, not
// the difference.
void StreamingSection::change(const settings::StreamSettings::With& with) {
  controller_.settingsOps().setStreamSettings(controller_.settings().streaming.copyWith(with));
}

// The strings are the menus' choice keys and must match the ones the menu builders use. A height
// of 720 selects "720", no height selects "native". Any encoder but x264 and any decoder but cpu
// appears as "auto".
void StreamingSection::refresh() {
  const settings::StreamSettings& s = controller_.settings().streaming;
  size_->showChoice(s.maxHeight ? QString::number(*s.maxHeight) : QStringLiteral("native"));
  fps_->showChoice(QString::number(s.fps));
  encoder_->showChoice(s.encoder == proto::StreamEncoder::x264 ? QStringLiteral("x264")
                                                               : QStringLiteral("auto"));
  decoder_->showChoice(s.decoder == proto::StreamDecoder::cpu ? QStringLiteral("cpu")
                                                              : QStringLiteral("auto"));
  // The cast comes before the division, so 2500 becomes 2.5 and not 2. The clamp keeps a stored
  // value outside the slider's range displayable: 500 appears as 2 and 50000 as 30. The setting
  // itself is not rewritten here.
  kbps_->showSaved(std::clamp(static_cast<double>(s.maxKbps) / 1000, 2.0, 30.0));
  gameAudio_->show(s.gameAudio);
  fullscreen_->show(s.watchFullscreen);
  stats_->show(s.showStats);
  watchVolume_->showSaved(s.watchVolume);
}

// --- app
// -------------------------------------------------------------------------------------------

AppSection::AppSection(controller::AppController& controller, std::function<void()> showShortcuts,
                       QWidget* parent)
    : QWidget(parent), controller_(controller) {
  // Cards follow the platform: the taskbar, game activity, startup, update and shortcut parts are
  // made only where they apply. Their pointers stay null otherwise, and refresh() and
  // refreshUpdate() depend on that.
  setObjectName(QStringLiteral("settings-app-section"));
  const platform::Capabilities& caps = controller_.capabilities();
  // Captured by reference in the handlers below, so it has to be a reference to the controller's
  // object and not a copy.
  auto& ops = controller_.settingsOps();
  auto* column = sectionColumn(this);
  // Gives the section a named spot at its top; the section widget itself has a different name.
  column->addWidget(place("settings-app", this));

  auto* sizeCard = new Card(this);
  sizeCard->addLabel(QStringLiteral("Size"));
  // Fourteen steps from 0.80 to 1.50 are 0.05 each. The new scale is applied from done, at the end
  // of the change: scaling the interface while the handle is still moving would shift the slider
  // under the pointer.
  scale_ = new SliderRow(SliderRow::Spec{.id = QStringLiteral("ui-scale"),
                                         .valueId = QStringLiteral("ui-scale-label"),
                                         .min = 0.80,
                                         .max = 1.50,
                                         .steps = 14,
                                         .text = theme::scaleLabel,
                                         .dragged = settings::snapScale,
                                         .done = [&ops](double v) { ops.setUiScale(v); },
                                         .maxWidth = 0},
                         sizeCard);
  sizeCard->addRow(scale_);
  if (caps.desktopShell)
    sizeCard->addHint(QStringLiteral("Ctrl + and Ctrl - change it anywhere, Ctrl 0 resets."));
  column->addWidget(sizeCard);

  // The taskbar exists for the desktop shell only. flash_ is null elsewhere.
  if (caps.desktopShell) {
    auto* notifyCard = new Card(this);
    notifyCard->addLabel(QStringLiteral("Notifications"));
    flash_ = new SwitchRow(
        QStringLiteral("flash-taskbar"), QStringLiteral("Flash the taskbar on new messages"),
        [&ops](bool on) { ops.setFlashTaskbar(on); }, {}, notifyCard);
    notifyCard->addRow(flash_);
    column->addWidget(notifyCard);
  }

  auto* activityCard = new Card(this);
  activityCard->addLabel(QStringLiteral("Activity"));
  // The switch and the line telling what friends see now are made as a pair, so refresh() tests
  // share_ alone before it uses shareNow_. The line starts empty and gets its text there.
  if (caps.nativeActivity) {
    share_ = new SwitchRow(
        QStringLiteral("share-activity"), QStringLiteral("Share what I'm playing"),
        [&ops](bool on) { ops.setShareActivity(on); }, {}, activityCard);
    activityCard->addRow(share_);
    auto* indented = new QHBoxLayout();
    indented->setContentsMargins(theme::Theme::current().px(52), 0, 0, 0);
    shareNow_ = hintLabel({}, activityCard);
    shareNow_->setObjectName(QStringLiteral("share-activity-now"));
    indented->addWidget(shareNow_);
    activityCard->addRow(indented);
  }
  // Outside the condition above: a platform that cannot detect a game can still show what friends
  // are playing.
  show_ = new SwitchRow(
      QStringLiteral("show-activity"), QStringLiteral("Show what friends are playing"),
      [&ops](bool on) { ops.setShowActivity(on); }, {}, activityCard);
  activityCard->addRow(show_);
  column->addWidget(activityCard);

  // Also a pair under one test in refresh(). The second switch has an effect only when the first
  // is on, and is disabled otherwise.
  if (caps.autostart) {
    auto* startCard = new Card(this);
    startCard->addLabel(QStringLiteral("Startup"));
    runAtStartup_ = new SwitchRow(
        QStringLiteral("run-at-startup"), QStringLiteral("Run Orvel when you log in"),
        [&ops](bool on) { ops.setRunAtStartup(on); }, {}, startCard);
    startCard->addRow(runAtStartup_);
    startInTray_ = new SwitchRow(
        QStringLiteral("start-in-tray"), QStringLiteral("Start hidden in the tray"),
        [&ops](bool on) { ops.setStartInTray(on); }, {}, startCard);
    startCard->addRow(startInTray_);
    // addHint() returns the label it made, which is named here so that it can be looked up.
    startCard->addHint(QStringLiteral("The tray icon's Open Orvel brings the window up."))
        ->setObjectName(QStringLiteral("startup-hint"));
    column->addWidget(startCard);
  }

  // The detailed-log service exists on every desktop build.
  auto* diagCard = new Card(this);
  diagCard->addLabel(QStringLiteral("Diagnostics"));
  diagCard->addRow(new diag::DetailedLogsSettings(controller_.detailedLogs(), diagCard));
  column->addWidget(diagCard);

  auto* serverCard = new Card(this);
  serverCard->addLabel(QStringLiteral("Server"));
  server_ = new QLabel(serverCard);
  server_->setObjectName(QStringLiteral("settings-server"));
  // Lets the address be selected and copied, with the mouse or the keyboard. The text is set in
  // refresh(), since the server can change with the session.
  server_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  serverCard->addRow(server_);
  auto* logOutRow = new QHBoxLayout();
  auto* logOutButton = new QPushButton(QStringLiteral("Log out"), serverCard);
  logOutButton->setObjectName(QStringLiteral("log-out"));
  logOutButton->setProperty("kind", "danger");
  logOutRow->addWidget(logOutButton);
  logOutRow->addStretch(1);
  serverCard->addRow(logOutRow);
  // Goes through logOut(), which asks first when a call is running, and not straight to the
  // controller.
  connect(logOutButton, &QPushButton::clicked, this, &AppSection::logOut);
  column->addWidget(serverCard);

  auto* versionCard = new Card(this);
  versionCard->addLabel(QStringLiteral("Version"));
  auto* version = new QLabel(
      QStringLiteral("Orvel ") + QString::fromLatin1(controller::AppController::kClientVersion),
      versionCard);
  version->setObjectName(QStringLiteral("settings-version"));
  versionCard->addRow(version);
  // Without an update controller the card shows the version only, and checkUpdate_ stays null,
  // which refreshUpdate() tests.
  if (const auto updates = controller_.updates()) {
    auto* row = new QHBoxLayout();
    checkUpdate_ = new QPushButton(QStringLiteral("Check now"), versionCard);
    checkUpdate_->setObjectName(QStringLiteral("check-update"));
    checkUpdate_->setProperty("kind", "outlined");
    updateStatus_ = new QLabel(versionCard);
    updateStatus_->setObjectName(QStringLiteral("update-status"));
    updateStatus_->setWordWrap(true);
    row->addWidget(checkUpdate_);
    row->addWidget(updateStatus_, 1);
    versionCard->addRow(row);
    // Asks the controller again on each click instead of capturing updates, so the handler neither
    // keeps the update controller alive nor relies on it still being there.
    connect(checkUpdate_, &QPushButton::clicked, this, [this] {
      if (const auto u = controller_.updates()) u->checkNow();
    });
    // Update progress has its own signal and its own method, so a running check does not refresh
    // the other controls.
    connect(updates.get(), &update::UpdateController::changed, this, &AppSection::refreshUpdate);
  }
  column->addWidget(versionCard);

  if (caps.desktopShell || caps.platform == "web") {
    auto* keysCard = new Card(this);
    keysCard->addLabel(QStringLiteral("Keyboard shortcuts"));
    auto* row = new QHBoxLayout();
    auto* list = new QPushButton(QStringLiteral("Show the list"), keysCard);
    list->setObjectName(QStringLiteral("show-shortcuts"));
    list->setProperty("kind", "outlined");
    // An empty function means the window has no shortcuts dialog. The button stays visible but
    // disabled, and the hint about the key remains.
    list->setEnabled(static_cast<bool>(showShortcuts));
    // Captures a copy, because the constructor's parameter is gone by the time of the click.
    connect(list, &QPushButton::clicked, this, [showShortcuts] {
      if (showShortcuts) showShortcuts();
    });
    row->addWidget(list);
    row->addStretch(1);
    keysCard->addRow(row);
    keysCard->addHint(QStringLiteral("Or press Ctrl+/ anywhere in Orvel."));
    column->addWidget(keysCard);
  }
  column->addStretch(1);

  connect(&controller_, &controller::AppController::changed, this, &AppSection::refresh);
  // Both are needed for the first picture: refresh() leaves the update line alone, and
  // refreshUpdate() returns at once where there is no update controller.
  refresh();
  refreshUpdate();
}

void AppSection::refresh() {
  const settings::AppSettings& settings = controller_.settings();
  scale_->showSaved(settings.uiScale);
  if (flash_) flash_->show(settings.flashTaskbar);
  if (share_) {
    share_->show(settings.shareActivity);
    // The activity is optional; the text says so when there is none, so the user can tell that
    // nothing is being shared even with the switch on.
    const auto now = controller_.presence().myActivity();
    shareNow_->setText(now ? QStringLiteral("Friends see: ") + q(*now)
                           : QStringLiteral("Friends see nothing right now"));
  }
  show_->show(settings.showActivity);
  if (runAtStartup_) {
    // This state comes from the settings operations, while startInTray is an ordinary saved
    // setting. The one value sets the first switch and enables the second, so the two cannot
    // disagree.
    const bool on = controller_.settingsOps().autostartOn();
    runAtStartup_->show(on);
    startInTray_->show(settings.startInTray);
    startInTray_->button()->setEnabled(on);
  }
  const auto& session = controller_.session();
  // The session's server is the one really in use. The stored address serves only while nobody is
  // logged in.
  server_->setText(session ? session->server.toString() : q(settings.server));
}

// Writes the button and the status line from the update controller's state. It keeps no state of
// its own, so it may be called at any time and any number of times.
void AppSection::refreshUpdate() {
  const auto updates = controller_.updates();
  // The second test covers a section built while there was no update controller: its button and
  // label do not exist even if one has appeared since.
  if (!updates || !checkUpdate_) return;
  const update::UpdateCheck state = updates->state();
  // Disabled during a check, so a second one cannot be started from here.
  checkUpdate_->setEnabled(state != update::UpdateCheck::checking);
  QString text;
  // The text starts empty and idle leaves it so, which also clears an older message. The switch
  // names each state without a default, so a compiler can point out a new one.
  switch (state) {
    case update::UpdateCheck::idle:
      break;
    case update::UpdateCheck::checking:
      text = QStringLiteral("Checking…");
      break;
    case update::UpdateCheck::upToDate:
      text = QStringLiteral("You have the newest version.");
      break;
    case update::UpdateCheck::available: {
      const auto& manifest = updates->manifest();
      // The manifest may be missing even in this state, so the word "new" takes the place of the
      // number. A manifest with version 1.2.0 gives "Version 1.2.0 is ready: press Update at the
      // top."
      text = QStringLiteral("Version ") +
             (manifest ? q(manifest->version) : QStringLiteral("new")) +
             QStringLiteral(" is ready: press Update at the top.");
      break;
    }
    case update::UpdateCheck::none:
      text = QStringLiteral("This server offers no app updates.");
      break;
    case update::UpdateCheck::failed:
      text = QStringLiteral("Could not reach the server. Try again later.");
      break;
  }
  updateStatus_->setText(text);
}

// Logs out at once when there is no voice session or its call is idle. Any other phase, connecting
// included, brings up a question first, because logging out ends the call.
void AppSection::logOut() {
  const voice::VoiceSession* voice = controller_.voice();
  if (!voice || voice->call().phase() == orvel::voice::CallPhase::idle) {
    controller_.logout();
    return;
  }
  // The parent is the window and not this section: a rebuild of the page deletes the section,
  // which would take an open dialog with it. WA_DeleteOnClose frees the dialog after either
  // answer.
  auto* dialog = new QDialog(window());
  dialog->setObjectName(QStringLiteral("log-out-dialog"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(QStringLiteral("Log out?"));
  dialog->setProperty("surface", "raised");
  dialog->setAttribute(Qt::WA_StyledBackground);
  // Style sheets pass from parent to child only. The dialog is not a child of the page, so it
  // needs the sheet set on itself, or the kind and role properties below would have no rules from
  // it.
  dialog->setStyleSheet(pagesStyle());
  auto* column = new QVBoxLayout(dialog);
  const theme::Theme& theme = theme::Theme::current();
  column->setContentsMargins(theme.px(20), theme.px(18), theme.px(20), theme.px(16));
  column->setSpacing(theme.px(12));
  auto* title = new QLabel(QStringLiteral("Log out?"), dialog);
  title->setProperty("role", "title");
  column->addWidget(title);
  column->addWidget(
      new QLabel(QStringLiteral("You are in a call. Logging out leaves it."), dialog));
  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  auto* stay = new QPushButton(QStringLiteral("Stay"), dialog);
  stay->setObjectName(QStringLiteral("log-out-cancel"));
  stay->setProperty("kind", "outlined");
  auto* confirm = new QPushButton(QStringLiteral("Log out"), dialog);
  confirm->setObjectName(QStringLiteral("log-out-confirm"));
  confirm->setProperty("kind", "dangerFilled");
  actions->addWidget(stay);
  actions->addWidget(confirm);
  column->addLayout(actions);
  // Both buttons only close the dialog. Logging out hangs on accepted alone, so Esc or the
  // window's close button, which reject, mean the same as Stay.
  connect(stay, &QPushButton::clicked, dialog, &QDialog::reject);
  connect(confirm, &QPushButton::clicked, dialog, &QDialog::accept);
  // The controller outlives the page; the dialog may outlive the page for a moment.
  controller::AppController* controller = &controller_;
  connect(dialog, &QDialog::accepted, controller, [controller] { controller->logout(); });
  // open() is modal to the window and returns at once, so no nested event loop runs here and the
  // page can be rebuilt while the question is up.
  dialog->open();
}

// --- invite
// ----------------------------------------------------------------------------------------

QWidget* inviteSectionCard(controller::AppController& controller, QWidget* parent) {
  auto* card = new Card(parent);
  // The page offers this section only while there is a session; the empty address covers a call
  // without one. The server is read when the card is built, and the card has no refresh of its own
  // here.
  const auto& session = controller.session();
  card->addRow(
      new InviteSection(controller.inviteBook(), session ? session->server : QUrl(), card));
  return card;
}

}  // namespace orvel::ui::pages
