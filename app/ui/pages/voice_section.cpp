/*
 * Builds the voice settings as a column of cards from the voice session and the dependencies
 * handed in. A change of the session runs followVoice, which restarts a running microphone meter
 * if its source may differ, then throws the whole body away and builds it anew from fresh
 * settings. A change of the meter runs followMeter, which replaces only the contents of the check
 * box inside that body. State that must outlast a rebuild, such as the test-sound flag and its
 * error, therefore lives in members of the section and not in the widgets. User input goes back
 * through the session's setters or the callbacks in deps_.
 */
#include "app/ui/pages/voice_section.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>

#include "app/ui/pages/processing_card.hpp"
#include "app/ui/pages/settings_kit.hpp"
#include "app/ui/pages/windows_changes_card.hpp"
#include "app/ui/theme/lucide_glyphs.hpp"
#include "app/ui/theme/theme.hpp"

namespace orvel::ui::pages {

namespace {

QString q(const std::string& text) {
  return QString::fromStdString(text);
}

// Takes a widget out of the view at once but frees it later. A rebuild can start inside the
// clicked signal of a button within w, so deleting w here would destroy the sender while its
// signal is still running. Clearing the parent also removes w from its layout and from later
// findChildren searches.
void discard(QWidget* w) {
  if (!w) return;
  w->hide();
  w->setParent(nullptr);
  w->deleteLater();
}

// The filled part of the microphone bar.
class LevelBar : public QWidget {
 public:
  // The fill is a share of the width, fixed at construction; there is no setter because
  // followMeter makes a new bar each time the meter changes.
  LevelBar(double fill, QWidget* parent) : QWidget(parent), fill_(fill) {
    setObjectName(QStringLiteral("mic-check-level"));
    setAccessibleName(QStringLiteral("Microphone level"));
    const theme::Theme& theme = theme::Theme::current();
    setFixedHeight(theme.px(8));
    // A QWidget subclass paints no style sheet background without this attribute. The selector by
    // object name keeps the grey track colour off the filled child.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("QWidget#mic-check-level { background: #343A44; border-radius: %1px; }")
                      .arg(theme.px(4)));
    filled_ = new QWidget(this);
    filled_->setObjectName(QStringLiteral("mic-check-fill"));
    filled_->setAttribute(Qt::WA_StyledBackground);
    // Strictly above 0.92 the bar counts as loud and turns amber; exactly 0.92 still has the
    // accent colour. The property carries the same verdict as the colour below, so both thresholds
    // must change together.
    filled_->setProperty("loud", fill > 0.92);
    filled_->setStyleSheet(
        QStringLiteral("background: %1; border-radius: %2px;")
            .arg(theme::hex(fill > 0.92 ? theme::colors::amber : theme::colors::accent))
            .arg(theme.px(4)));
  }

 protected:
  void resizeEvent(QResizeEvent*) override {
    // The filled child is in no layout, so its size is set by hand on each resize. A width of 200
    // with a fill of 0.25 gives 50 pixels, with the full height.
    filled_->setGeometry(0, 0, static_cast<int>(std::lround(width() * fill_)), height());
  }

 private:
  double fill_;
  QWidget* filled_;
};

template <class E>
struct Choice {
  E value;
  // Both strings are read as Latin-1 by sendModeCard, so text outside that range would come out
  // garbled.
  const char* id;
  const char* text;
};

}  // namespace

VoiceSection::VoiceSection(voice::VoiceSession& voice, VoiceSectionDeps deps,
                           platform::Clock& clock, QWidget* parent)
    : QWidget(parent), voice_(&voice), deps_(std::move(deps)), clock_(clock) {
  setObjectName(QStringLiteral("settings-voice"));
  // The meter must exist before the first rebuild, since filling the check box asks it whether it
  // runs.
  meter_ = std::make_unique<sound::MicMeter>(clock_);
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(theme::Theme::current().px(12));
  changesHost_ = new Card(this);
  changesHost_->setObjectName(QStringLiteral("windows-changes-card"));
  // Starts with an empty list; refreshChanges at the end of the constructor fills it and decides
  // whether the surrounding card shows. The card sits in column_ directly, outside body_, so
  // rebuild leaves it alone.
  changes_ = new WindowsChangesCard({}, deps_.undoWindowsChange, changesHost_);
  static_cast<Card*>(changesHost_)->addRow(changes_);
  column_->addWidget(changesHost_);
  connect(meter_.get(), &sound::MicMeter::changed, this, &VoiceSection::followMeter);
  connect(voice_, &voice::VoiceSession::changed, this, &VoiceSection::followVoice);
  rebuild();
  refreshChanges();
}

// A playTestSound waiting for its tone holds a copy of the alive_ pointer. Setting the flag to
// false tells it, when it resumes, to leave without touching members that are gone by then.
VoiceSection::~VoiceSection() {
  *alive_ = false;
  meter_->dispose();
}

// A session that has been destroyed counts as no call, since voice_ is a QPointer and turns null
// then.
bool VoiceSection::inCall() const {
  return voice_ && voice_->call().phase() != voice::CallPhase::idle;
}

void VoiceSection::settingsChanged() {
  refreshChanges();
}

void VoiceSection::refreshChanges() {
  // Only where the platform has the health access, and only while something is listed.
  auto list = deps_.caps.audioHealth && deps_.settings ? deps_.settings().windowsChanges
                                                       : std::vector<settings::WindowsChange>{};
  // Must be read before the next line, because the list is moved from there and its contents can
  // no longer be relied on.
  const bool shown = !list.empty();
  changes_->setChanges(std::move(list));
  changesHost_->setVisible(shown);
}

// Runs on each notification of the session. While a slider is dragged it returns early, since a
// rebuild would delete the slider under the pointer; the meter check and the changes list then
// wait for the next notification too.
void VoiceSection::followVoice() {
  if (!voice_) return;
  // A slider being dragged stays; its end saves and brings the next rebuild.
  if (body_)
    for (const SliderRow* slider : body_->findChildren<SliderRow*>())
      if (slider->dragValue()) return;
  if (meter_->running()) {
    const bool call = inCall();
    const auto mic = deps_.settings ? deps_.settings().inputDevice : std::nullopt;
    // Entering or leaving a call restarts the meter. A new microphone setting does so only outside
    // a call: with the meter started on A, choosing B restarts it, but the same choice during a
    // call is ignored until the call ends, when the changed call state brings the restart.
    if (call != meterInCall_ || (!call && mic != meterMic_)) startMeter();
  }
  rebuild();
  refreshChanges();
}

// Asks for the source anew on each start and stops the meter if there is none. The call state and
// microphone are noted before the start so that followVoice can tell later whether they still
// hold.
void VoiceSection::startMeter() {
  const auto source = deps_.meterSource ? deps_.meterSource() : std::nullopt;
  if (!source) {
    meter_->stop();
    return;
  }
  meterInCall_ = inCall();
  meterMic_ = deps_.settings ? deps_.settings().inputDevice : std::nullopt;
  meter_->start(*source);
}

void VoiceSection::toggleMeter() {
  if (meter_->running())
    meter_->stop();
  else
    startMeter();
}

// Replaces the whole body. check_ points into the old body, so it is cleared with it; otherwise
// followMeter would fill a widget that waits for deletion. With the session gone the section stays
// without a body.
void VoiceSection::rebuild() {
  discard(std::exchange(body_, nullptr));
  check_ = nullptr;
  if (!voice_) return;
  // One snapshot of the settings serves all cards of this rebuild; without a settings callback the
  // defaults are shown.
  const settings::AppSettings settings =
      deps_.settings ? deps_.settings() : settings::AppSettings{};
  body_ = new QWidget(this);
  auto* rows = new QVBoxLayout(body_);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(theme::Theme::current().px(12));
  const bool hasSource = deps_.meterSource && deps_.meterSource().has_value();
  if (deps_.caps.deviceChoice || hasSource) rows->addWidget(microphoneCard(settings));
  if (voice_->hasCaptureChain()) {
    // The callbacks hold a QPointer and not the raw session, so a session destroyed before the
    // card turns them into no-ops or an empty state.
    QPointer<voice::VoiceSession> voice = voice_;
    rows->addWidget(new ProcessingCard(
        voice_->voiceProcessing(),
        [voice](settings::VoiceProcessing p) {
          if (voice) voice->setVoiceProcessing(p);
        },
        [voice]() -> std::optional<voice::StrongState> {
          return voice ? voice->strongState() : std::nullopt;
        },
        clock_, body_));
  }
  rows->addWidget(friendsCard(settings));
  if (deps_.caps.nativeLibrary) {
    rows->addWidget(sendModeCard(settings));
    rows->addWidget(shortcutsCard());
  }
  // Index 0 puts the new body above the changes card, which stays in the column between rebuilds.
  column_->insertWidget(0, body_);
  body_->show();
}

// Like the other card builders, this one needs body_ already created and voice_ not null; rebuild
// sees to both before calling them.
QWidget* VoiceSection::microphoneCard(const settings::AppSettings&) {
  auto* card = new Card(body_);
  card->setObjectName(QStringLiteral("voice-devices-card"));
  card->addLabel(QStringLiteral("Microphone"));
  QPointer<voice::VoiceSession> voice = voice_;
  // Builds one device picker for any of the three device kinds. The box deals in words, and the
  // values map turns a word back into what the setter takes: "default" becomes no id at all, a
  // listed device its own id. The setter comes as a member pointer, so the same lambda serves
  // microphone, speaker and camera.
  const auto menu = [&](const QString& id, const voice::DeviceMenu& m,
                        QCoro::Task<> (voice::VoiceSession::*set)(std::optional<std::string>)) {
    std::vector<MenuBox::Entry> entries{{QStringLiteral("default"), QStringLiteral("System default")}};
    std::map<QString, std::optional<std::string>> values{{QStringLiteral("default"), std::nullopt}};
    QString chosen = QStringLiteral("default");
    for (const auto& d : m.devices) {
      // A device without a name is listed under its id, so its entry is not blank.
      entries.push_back({q(d.id), q(d.name.empty() ? d.id : d.name)});
      values[q(d.id)] = d.id;
      if (m.chosen == d.id) chosen = q(d.id);
    }
    // The saved device is not among those present, so it gets an entry of its own. The word
    // "missing" maps back to the saved id, so picking it again keeps the choice and does not fall
    // back to the system default.
    if (m.missingLabel && m.chosen) {
      entries.push_back({QStringLiteral("missing"), q(*m.missingLabel)});
      values[QStringLiteral("missing")] = m.chosen;
      chosen = QStringLiteral("missing");
    }
    auto* box = new MenuBox(
        id, std::move(entries),
        [voice, values, set](const QString& word) {
          const auto it = values.find(word);
          // The task the setter returns is dropped on purpose of nothing here waiting for it;
          // QCoro tasks start at once and run on without their handle.
          if (voice && it != values.end()) ((*voice).*set)(it->second);
        },
        false, card);
    box->showChoice(chosen);
    return box;
  };
  if (deps_.caps.deviceChoice)
    card->addRow(menu(QStringLiteral("input-device"), voice_->inputMenu(), &voice::VoiceSession::setInputDevice));
  if (deps_.meterSource && deps_.meterSource()) {
    check_ = new QWidget(card);
    check_->setObjectName(QStringLiteral("mic-check-box"));
    auto* checkRows = new QVBoxLayout(check_);
    checkRows->setContentsMargins(0, 0, 0, 0);
    card->addRow(check_);
    // Fills the new box from the meter's present state, so a check that is running goes on showing
    // its bar after a rebuild.
    followMeter();
  }
  // The setup check is offered only outside a call; since joining or leaving rebuilds the body
  // through followVoice, the button goes and comes with the call.
  if (deps_.caps.audioHealth && deps_.healthAccess && !inCall()) {
    auto* setup = new QPushButton(QStringLiteral("Check my setup"), card);
    setup->setObjectName(QStringLiteral("settings-setup-check"));
    setup->setProperty("kind", "outlined");
    if (deps_.caps.touch) setup->setMinimumHeight(theme::Theme::current().px(48));
    connect(setup, &QPushButton::clicked, this, [this] {
      if (deps_.openSetupCheck) deps_.openSetupCheck();
    });
    auto* line = new QHBoxLayout();
    line->addWidget(setup);
    line->addStretch(1);
    card->addRow(line);
  }
  if (deps_.caps.deviceChoice) {
    card->addLabel(QStringLiteral("Speaker"));
    card->addRow(menu(QStringLiteral("output-device"), voice_->outputMenu(), &voice::VoiceSession::setOutputDevice));
    card->addRow(testSound());
    card->addLabel(QStringLiteral("Camera"));
    card->addRow(menu(QStringLiteral("camera-device"), voice_->cameraMenu(), &voice::VoiceSession::setCameraDevice));
  }
  return card;
}

// Redraws the microphone check alone, without touching the rest of the body. It does nothing when
// the current body has no check box, which is the case when there is no meter source.
void VoiceSection::followMeter() {
  if (!check_) return;
  auto* rows = static_cast<QVBoxLayout*>(check_->layout());
  // Only direct children are discarded, as their own children go with them.
  for (QWidget* w : check_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) discard(w);
  const bool running = meter_->running();
  auto* button = new QPushButton(QString(QChar(glyph::mic)) + QStringLiteral("  ") +
                                     (running ? QStringLiteral("Stop checking") : QStringLiteral("Check microphone")),
                                 check_);
  button->setObjectName(QStringLiteral("mic-check"));
  setCapturing(button, running);
  connect(button, &QPushButton::clicked, this, &VoiceSection::toggleMeter);
  auto* line = new QHBoxLayout();
  line->addWidget(button);
  line->addStretch(1);
  // The row is wrapped in a widget so that the sweep over direct child widgets above can remove
  // it. A bare layout added to rows would stay behind, empty, on each update.
  auto* lineBox = new QWidget(check_);
  lineBox->setLayout(line);
  line->setContentsMargins(0, 0, 0, 0);
  rows->addWidget(lineBox);
  if (running) {
    rows->addWidget(new LevelBar(meter_->fill(), check_));
    QString hint;
    const bool muted = voice_ && (voice_->call().muted() || voice_->call().deafened());
    // The order of the cases matters: outside a call the mute state is not considered, and in a
    // call being muted or deafened wins over the capture chain, as the level then needs that
    // explanation first.
    if (!inCall())
      hint = QStringLiteral("Speak: the bar moves with your voice.");
    else if (muted)
      hint = QStringLiteral("You are muted: unmute to see your level.");
    else if (voice_ && voice_->hasCaptureChain())
      hint = QStringLiteral("In a call: what your microphone picks up.");
    else
      hint = QStringLiteral("In a call: the bar lights while the call hears you speak.");
    auto* h = hintLabel(hint, check_);
    h->setObjectName(QStringLiteral("mic-check-hint"));
    rows->addWidget(h);
    if (meter_->clipping()) {
      auto* clip = warningLabel(
          QStringLiteral("Too loud: the microphone clips. Lower its level in the system's sound settings."), check_);
      clip->setObjectName(QStringLiteral("mic-clipping"));
      rows->addWidget(clip);
    }
  }
  // Stands outside the running branch, so an error is shown whether or not the meter runs.
  if (meter_->error()) {
    auto* error = warningLabel(q(*meter_->error()), check_);
    error->setObjectName(QStringLiteral("mic-check-error"));
    rows->addWidget(error);
  }
}

// Draws the button and a possible error from playing_ and toneError_. Both are members, so a
// rebuild in the middle of the sound still shows "Playing…".
QWidget* VoiceSection::testSound() {
  auto* box = new QWidget(body_);
  auto* rows = new QVBoxLayout(box);
  rows->setContentsMargins(0, 0, 0, 0);
  auto* button = new QPushButton(QString(QChar(glyph::play)) + QStringLiteral("  ") +
                                     (playing_ ? QStringLiteral("Playing…") : QStringLiteral("Play test sound")),
                                 box);
  button->setObjectName(QStringLiteral("test-sound"));
  setCapturing(button, playing_);
  connect(button, &QPushButton::clicked, this, [this] { playTestSound(); });
  auto* line = new QHBoxLayout();
  line->addWidget(button);
  line->addStretch(1);
  rows->addLayout(line);
  if (toneError_) {
    auto* error = warningLabel(*toneError_, box);
    error->setObjectName(QStringLiteral("test-sound-error"));
    rows->addWidget(error);
  }
  return box;
}

// Plays the tone through the chosen speaker. The playing_ guard drops further clicks until the
// sound ends, and the rebuild before the wait makes the button show it. That rebuild discards the
// clicked button itself, which works because discard defers the deletion.
QCoro::Task<> VoiceSection::playTestSound() {
  if (playing_ || !voice_) co_return;
  playing_ = true;
  toneError_.reset();
  rebuild();
  // The player is looked up once. toneLooked_ is kept apart from tone_ because a null player is a
  // valid answer and must not cause another lookup on the next click.
  if (!toneLooked_) {
    toneLooked_ = true;
    tone_ = deps_.testTone ? deps_.testTone() : nullptr;
  }
  const std::shared_ptr<bool> alive = alive_;
  std::optional<QString> error;
  if (!tone_) {
    error = QStringLiteral("Orvel cannot play a test sound here.");
  } else {
    const auto menu = voice_->outputMenu();
    // Stays empty when no speaker is chosen or the chosen id is not in the list; the id is still
    // passed on as it is.
    std::optional<std::string> name;
    if (menu.chosen)
      for (const auto& d : menu.devices)
        if (d.id == *menu.chosen) {
          name = d.name;
          break;
        }
    try {
      co_await tone_->play(menu.chosen, name);
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
    }
  }
  // The section may have been destroyed during the wait. The local copy of the pointer lives in
  // the coroutine frame and can still be read; the members below cannot.
  if (!*alive) co_return;
  toneError_ = error;
  playing_ = false;
  rebuild();
}

QWidget* VoiceSection::friendsCard(const settings::AppSettings& settings) {
  auto* card = new Card(body_);
  card->setObjectName(QStringLiteral("voice-friends-card"));
  card->addLabel(QStringLiteral("Friends"));
  QPointer<voice::VoiceSession> voice = voice_;
  auto* level = new SwitchRow(
      QStringLiteral("level-voices"), QStringLiteral("Level voices automatically"),
      [voice](bool on) {
        if (voice) voice->setLevelVoices(on);
      },
      {}, card);
  // This show takes the saved value and sets the switch; it is not the plain QWidget::show.
  level->show(settings.levelVoices);
  card->addRow(level);
  card->addHint(QStringLiteral("Quiet friends are lifted and loud ones softened."));
  return card;
}

QWidget* VoiceSection::sendModeCard(const settings::AppSettings& settings) {
  auto* card = new Card(body_);
  card->setObjectName(QStringLiteral("voice-keys-card"));
  const theme::Theme& theme = theme::Theme::current();
  QPointer<voice::VoiceSession> voice = voice_;
  const bool capturing = voice_->capturing();
  // The session captures either the talk key or a shortcut. A capture without an action is the one
  // for the key, so only then does the key button ask for a press; the other kind is shown in
  // shortcutsCard.
  const bool keyCapture = capturing && !voice_->capturingAction();
  const bool chain = voice_->hasCaptureChain();
  const settings::PttMode mode = voice_->sendMode();

  card->addLabel(QStringLiteral("Send mode"));
  // Two to a line: four in one line are wider than the settings column.
  auto* chips = new QGridLayout();
  chips->setHorizontalSpacing(theme.px(8));
  chips->setVerticalSpacing(theme.px(8));
  int placed = 0;
  std::vector<Choice<settings::PttMode>> modes{
      {settings::PttMode::open, "mode-open", "Open microphone"},
      {settings::PttMode::pushToTalk, "mode-ptt", "Push to talk"}};
  if (chain) {
    modes.push_back({settings::PttMode::voiceActivity, "mode-voice-activity", "Voice activity"});
    modes.push_back({settings::PttMode::pushToMute, "mode-ptm", "Push to mute"});
  }
  for (const auto& m : modes) {
    auto* chip = choiceChip(QString::fromLatin1(m.text), QLatin1String(m.id), mode == m.value, card);
    connect(chip, &QPushButton::clicked, this, [this, voice, value = m.value] {
      // Clicks are ignored during a capture, so the mode cannot change halfway through choosing a
      // key.
      if (!voice || voice->capturing()) return;
      // For the modes with a key, focus leaves the buttons first: a focused QPushButton reacts to
      // Space, so holding that as the talk key would also press the chip.
      if ((value == settings::PttMode::pushToTalk || value == settings::PttMode::pushToMute) &&
          deps_.keysOff)
        deps_.keysOff();
      voice->setMode(value);
    });
    // Fills the grid row by row: the third chip has placed 2 and lands in row 1, column 0. The
    // empty column 2 takes the spare width, so the chips stay to the left.
    chips->addWidget(chip, placed / 2, placed % 2);
    ++placed;
  }
  chips->setColumnStretch(2, 1);
  card->addRow(chips);
  if (chain)
    card->addHint(QStringLiteral(
        "Voice activity sends only while the noise filter hears speech; push to talk only while you hold "
        "your key; push to mute like voice activity, but never while you hold your key."));

  if (mode == settings::PttMode::voiceActivity || mode == settings::PttMode::pushToMute) {
    const settings::VoiceProcessing processing = voice_->voiceProcessing();
    // Writes back the processing values read in this rebuild with just the field set in with
    // replaced, so each slider below changes its own value and leaves the others.
    const auto save = [voice, processing](settings::VoiceProcessing::With with) {
      if (voice) voice->setVoiceProcessing(processing.copyWith(with));
    };
    card->addLabel(QStringLiteral("Sensitivity"));
    auto* sensitivity =
        new SliderRow(SliderRow::Spec{.id = QStringLiteral("vad-sensitivity"),
                                      .valueId = QStringLiteral("vad-sensitivity-value"),
                                      .min = 0.10,
                                      .max = 0.95,
                                      .steps = 17,
                                      .text = percentText,
                                      .dragged = {},
                                      .done =
                                          [save](double v) {
                                            settings::VoiceProcessing::With with;
                                            with.vadSensitivity = v;
                                            save(with);
                                          },
                                      .maxWidth = 0},
                      card);
    sensitivity->showSaved(processing.vadSensitivity);
    card->addRow(sensitivity);
    card->addHint(QStringLiteral(
        "How sure the filter must be before it counts as speech. Higher cuts more breaths, risks clipped words."));
    card->addLabel(QStringLiteral("Keep sending after speech"));
    auto* hold = new SliderRow(
        SliderRow::Spec{
            .id = QStringLiteral("vad-hold"),
            .valueId = QStringLiteral("vad-hold-value"),
            .min = 0,
            .max = 1000,
            .steps = 20,
            .text =
                [](double v) { return QString::number(std::lround(v)) + QStringLiteral(" ms"); },
            .dragged = {},
            .done =
                [save](double v) {
                  settings::VoiceProcessing::With with;
                  with.vadHoldMs = v;
                  save(with);
                },
            .maxWidth = 0},
        card);
    hold->showSaved(processing.vadHoldMs);
    card->addRow(hold);
    card->addHint(QStringLiteral("So word endings are not cut."));
  }

  // A running key capture keeps this row up even in a mode without a key, so that the prompt and
  // the Esc hint stay visible.
  if (mode == settings::PttMode::pushToTalk || mode == settings::PttMode::pushToMute ||
      keyCapture) {
    card->addLabel(mode == settings::PttMode::pushToMute ? QStringLiteral("Push-to-mute key")
                                                         : QStringLiteral("Push-to-talk key"));
    const auto label = voice_->pttKeyLabel();
    auto* key = new QPushButton(keyCapture ? QStringLiteral("Press a key…")
                                           : label ? q(*label)
                                                   : QStringLiteral("Choose a key"),
                                card);
    key->setObjectName(QStringLiteral("ptt-key"));
    setCapturing(key, keyCapture);
    connect(key, &QPushButton::clicked, this, [this, voice] {
      if (!voice || voice->capturing()) return;
      if (deps_.keysOff) deps_.keysOff();
      voice->captureKey();
    });
    auto* line = new QHBoxLayout();
    line->addWidget(key);
    if (keyCapture) {
      auto* esc = hintLabel(QStringLiteral("Esc cancels."), card);
      esc->setObjectName(QStringLiteral("ptt-key-esc"));
      line->addWidget(esc);
    }
    line->addStretch(1);
    card->addRow(line);
  }

  // Only push to talk has this delay, and it is hidden while a key is being captured. The 500 ms
  // over 10 steps make 50 ms a step.
  if (mode == settings::PttMode::pushToTalk && !keyCapture) {
    card->addLabel(QStringLiteral("Release delay"));
    auto* release = new SliderRow(
        SliderRow::Spec{.id = QStringLiteral("ptt-release"),
                        .valueId = QStringLiteral("ptt-release-value"),
                        .min = 0,
                        .max = 500,
                        .steps = 10,
                        .text = [](double v) { return QString::number(std::lround(v)) + QStringLiteral(" ms"); },
                        .dragged = [](double v) { return static_cast<double>(std::lround(v)); },
                        .done =
                            [voice](double v) {
                              // The session takes whole milliseconds, so the slider's double is
                              // rounded and not cut: 149.9 becomes 150.
                              if (voice) voice->setPttReleaseMs(static_cast<int>(std::lround(v)));
                            },
                        .maxWidth = 0},
        card);
    release->showSaved(static_cast<double>(settings.pttReleaseMs));
    card->addRow(release);
    card->addHint(QStringLiteral(
        "The microphone stays open this long after you let go of the key, so your last word is not cut."));
  }
  if (const auto unavailable = voice_->pttUnavailable()) {
    auto* warning = warningLabel(q(*unavailable), card);
    warning->setObjectName(QStringLiteral("ptt-unavailable"));
    card->addRow(warning);
  }
  if (deps_.caps.screenLock) {
    auto* lock = new SwitchRow(
        QStringLiteral("mute-on-lock"), QStringLiteral("Mute the microphone when the screen locks"),
        [this](bool on) {
          if (deps_.setMuteOnLock) deps_.setMuteOnLock(on);
        },
        {}, card);
    lock->show(settings.muteOnLock);
    card->addRow(lock);
  }
  return card;
}

QWidget* VoiceSection::shortcutsCard() {
  auto* card = new Card(body_);
  card->setObjectName(QStringLiteral("voice-shortcuts-card"));
  const theme::Theme& theme = theme::Theme::current();
  QPointer<voice::VoiceSession> voice = voice_;
  const bool capturing = voice_->capturing();
  const auto capturingAction = voice_->capturingAction();
  card->addLabel(QStringLiteral("Shortcuts"));
  card->addHint(QStringLiteral("Work in a call, also while a game has focus."));
  // Walks the enum's own member table, so an action added there gets its row here without a
  // change. The wire name also forms the object names of the row's buttons.
  for (const auto& member : proto::WireEnum<settings::ShortcutAction>::members) {
    const settings::ShortcutAction action = member.value;
    const QString name = QString::fromLatin1(member.name.data(), static_cast<int>(member.name.size()));
    auto* line = new QHBoxLayout();
    auto* title = new QLabel(q(voice::shortcutTitle(action)), card);
    title->setFixedWidth(theme.px(150));
    line->addWidget(title);
    // True for at most the one action being captured; a capture of the talk key has no action and
    // matches no row.
    const bool mine = capturing && capturingAction == action;
    const auto label = voice_->shortcutLabel(action);
    auto* button = new QPushButton(mine ? QStringLiteral("Press keys…") : label ? q(*label) : QStringLiteral("Not set"),
                                   card);
    button->setObjectName(QStringLiteral("shortcut-") + name);
    setCapturing(button, mine);
    connect(button, &QPushButton::clicked, this, [this, voice, action] {
      if (!voice || voice->capturing()) return;
      if (deps_.keysOff) deps_.keysOff();
      voice->captureShortcut(action);
    });
    line->addWidget(button);
    // The captured row shows the Esc hint in place of its clear button. Other rows have one only
    // if a shortcut is set, and it is disabled during any capture so that bindings do not change
    // meanwhile.
    if (mine) {
      line->addWidget(hintLabel(QStringLiteral("Esc cancels."), card));
    } else if (label) {
      auto* clear = iconButton(glyph::close, QStringLiteral("shortcut-") + name + QStringLiteral("-clear"),
                               QStringLiteral("Clear"), card);
      clear->setEnabled(!capturing);
      connect(clear, &QPushButton::clicked, this, [voice, action] {
        if (voice) voice->clearShortcut(action);
      });
      line->addWidget(clear);
    }
    line->addStretch(1);
    card->addRow(line);
  }
  if (const auto& note = voice_->shortcutNotice()) {
    auto* warning = warningLabel(q(*note), card);
    warning->setObjectName(QStringLiteral("shortcut-note"));
    card->addRow(warning);
  }
  return card;
}

}  // namespace orvel::ui::pages
