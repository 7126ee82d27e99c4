// The voice session's devices: the choice of microphone, speaker and camera, following the
// system's defaults and the plugging of devices during a call, the device menus, and the capture
// chain's gain remembered for each microphone.

#include <algorithm>
#include <cmath>

#include "app/log/logging.hpp"
#include "app/voice/voice_session.hpp"

namespace orvel::voice {

namespace {

const log::Logger& voiceLog() {
  static const log::Logger log("voice");
  return log;
}

// No id counts as not listed, so deviceChange treats an unset choice and an unplugged one alike.
bool listed(const std::vector<std::string>& order, const std::optional<std::string>& id) {
  return id && std::find(order.begin(), order.end(), *id) != order.end();
}

// The first position of the id, counted from zero; none both for no id and for an id not listed.
// It is compared with the place stored at the last selection, to notice that a device moved.
std::optional<int> placeOf(const std::vector<std::string>& order, const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  const auto it = std::find(order.begin(), order.end(), *id);
  if (it == order.end()) return std::nullopt;
  return static_cast<int>(it - order.begin());
}

// The listed ids in order, the first entry of each id, and every label seen.
void takeList(const std::vector<DeviceEntry>& read, std::vector<std::string>* order,
              std::vector<DeviceEntry>& list, std::map<std::string, std::string>& labels) {
  if (order) order->clear();
  list.clear();
  for (const auto& device : read) {
    // Repeats stay in the order while the list keeps the first: reading a, b, a gives order a, b,
    // a and list a, b. deviceChange compares orders, so a repeat that comes or goes still counts
    // as a change.
    if (order) order->push_back(device.id);
    if (std::none_of(list.begin(), list.end(), [&](const DeviceEntry& d) { return d.id == device.id; }))
      list.push_back(device);
    // Labels are added or replaced here, not removed, so menuOf can still name a device after it
    // is unplugged. An empty name leaves the earlier label alone.
    if (!device.name.empty()) labels[device.id] = device.name;
  }
}

std::vector<std::string> idsOf(const std::vector<DeviceEntry>& list) {
  std::vector<std::string> ids;
  for (const auto& d : list) ids.push_back(d.id);
  return ids;
}

}  // namespace

DeviceLists* VoiceSession::devices() {
  if (!devices_ && deps_.kit->newDevices) devices_ = deps_.kit->newDevices();
  return devices_.get();
}

void VoiceSession::watchDevices() {
  if (closed_ || deviceWatch_) return;
  DeviceLists* lists = devices();
  if (!lists) return;
  deviceWatch_ = connect(lists, &DeviceLists::changed, this, [this] {
    if (closed_) return;
    // The work goes through the queue, like the user's choices, instead of running inside the
    // signal, since deviceChange suspends several times and rewrites the same fields as they do.
    queue("device change", [this] { return deviceChange(false); });
  });
}

QCoro::Task<> VoiceSession::queue(std::string name, std::function<QCoro::Task<>()> work) {
  return queue_.add(std::move(name), std::move(work));
}

// --- choices --------------------------------------------------------------------------------

QCoro::Task<> VoiceSession::setInputDevice(std::optional<std::string> deviceId) {
  if (closed_ || deviceId == deps_.settings().inputDevice) co_return;
  settings::AppSettings::With changes;
  changes.inputDevice = deviceId;
  write(changes);
  notify();
  // Copied before the first suspension: once the session is destroyed its members may not be read,
  // so the work tests this flag before closed_, which is itself a member.
  const auto alive = alive_;
  // Named first: g++ 12 destroys the captures of a temporary in a co_await twice.
  std::function<QCoro::Task<>()> work = [this, alive, deviceId]() -> QCoro::Task<> {
    // A newer choice makes this one obsolete: choosing A and then B before A's work runs leaves B
    // in the settings, so A's work ends here and just B is selected.
    if (!*alive || closed_ || deps_.settings().inputDevice != deviceId) co_return;
    // wantedMic_ holds the choice, empty for the system default, and currentMic_ the id it
    // resolved to. deviceChange needs both to tell a changed default from a changed choice.
    wantedMic_ = deviceId;
    const auto resolved = co_await resolve(true, deviceId);
    if (!*alive || closed_) co_return;
    co_await selectMicrophone(resolved);
  };
  auto queued = queue("microphone choice", std::move(work));
  co_await std::move(queued);
}

QCoro::Task<> VoiceSession::setOutputDevice(std::optional<std::string> deviceId) {
  if (closed_ || deviceId == deps_.settings().outputDevice) co_return;
  settings::AppSettings::With changes;
  changes.outputDevice = deviceId;
  write(changes);
  notify();
  const auto alive = alive_;
  // Named first: g++ 12 destroys the captures of a temporary in a co_await twice.
  std::function<QCoro::Task<>()> work = [this, alive, deviceId]() -> QCoro::Task<> {
    if (!*alive || closed_ || deps_.settings().outputDevice != deviceId) co_return;
    wantedSpeaker_ = deviceId;
    const auto resolved = co_await resolve(false, deviceId);
    if (!*alive || closed_) co_return;
    co_await selectSpeaker(resolved);
  };
  auto queued = queue("speaker choice", std::move(work));
  co_await std::move(queued);
}

QCoro::Task<> VoiceSession::setCameraDevice(std::optional<std::string> deviceId) {
  if (closed_ || deviceId == deps_.settings().cameraDevice) co_return;
  settings::AppSettings::With changes;
  changes.cameraDevice = deviceId;
  write(changes);
  notify();
  // With the camera off the choice is just saved. With it on, the camera is turned off and on
  // again with the new id; the session may close in between, hence the second check.
  if (!call_->cameraOn()) co_return;
  const auto alive = alive_;
  co_await call_->setCamera(false);
  if (!*alive || closed_) co_return;
  co_await call_->setCamera(true, deviceId);
}

QCoro::Task<> VoiceSession::refreshDevices() {
  if (closed_) co_return;
  watchDevices();
  const auto alive = alive_;
  // Named first: g++ 12 destroys the captures of a temporary in a co_await twice.
  std::function<QCoro::Task<>()> work = [this, alive]() -> QCoro::Task<> {
    if (!*alive || closed_) co_return;
    co_await readLists();
  };
  auto queued = queue("device list read", std::move(work));
  co_await std::move(queued);
}

QCoro::Task<> VoiceSession::selectMicrophoneAgain() {
  const auto alive = alive_;
  // Named first: g++ 12 destroys the captures of a temporary in a co_await twice.
  std::function<QCoro::Task<>()> work = [this, alive]() -> QCoro::Task<> {
    if (!*alive || closed_) co_return;
    // currentMic_ is read when the work runs, not when it is queued, so a choice made by earlier
    // work in the queue is kept.
    co_await selectMicrophone(currentMic_);
  };
  auto queued = queue("microphone selected again", std::move(work));
  co_await std::move(queued);
}

QCoro::Task<std::optional<std::string>> VoiceSession::resolve(bool microphone,
                                                              std::optional<std::string> wanted) {
  // An explicit id is returned as it is, with no check that it is connected; deviceChange and
  // pickDevices filter it beforehand. Without one the system default is read, and the answer is
  // none when the kit has no reader or the default is unknown.
  if (wanted) co_return wanted;
  const auto& read = microphone ? deps_.kit->defaultInput : deps_.kit->defaultOutput;
  if (!read) co_return std::nullopt;
  co_return co_await read();
}

QCoro::Task<> VoiceSession::selectMicrophone(std::optional<std::string> device) {
  // The old gain must be saved before seedMic, which replaces both gainKey_ and the chain's gain.
  // Moving from a to b stores the gain under a, then seeds b's. Selecting the same device again
  // skips this and leaves the gain running.
  if (chain_ && gainKey_ && *gainKey_ != device.value_or("default")) {
    saveGain();
    seedMic(device);
  }
  // Recorded before the switch is awaited, and kept if it fails, since the failure is just logged.
  // The place is stored with the id so that deviceChange can see a later move.
  currentMic_ = device;
  micPlace_ = placeOf(inputOrder_, device);
  try {
    co_await media_->setInputDevice(device);
  } catch (const std::exception& error) {
    voiceLog().warning("microphone switch failed: " + log::errorTypeName(error));
  }
}

QCoro::Task<> VoiceSession::selectSpeaker(std::optional<std::string> device) {
  currentSpeaker_ = device;
  speakerPlace_ = placeOf(outputOrder_, device);
  try {
    co_await media_->setOutputDevice(device);
  } catch (const std::exception& error) {
    voiceLog().warning("speaker switch failed: " + log::errorTypeName(error));
  }
}

// --- the lists and their changes ------------------------------------------------------------

QCoro::Task<bool> VoiceSession::readLists() {
  const auto alive = alive_;
  DeviceLists* lists = devices();
  bool ok = false;
  if (lists) {
    try {
      // Both lists are read before either is stored, so a failure in one leaves the earlier inputs
      // and outputs both in place.
      auto ins = co_await lists->inputs();
      auto outs = co_await lists->outputs();
      if (!*alive) co_return false;
      if (closed_) throw std::runtime_error("closed");
      takeList(ins, &inputOrder_, inputs_, inputLabels_);
      takeList(outs, &outputOrder_, outputs_, outputLabels_);
      // Set before the cameras are read, so a camera failure keeps the fresh microphone and
      // speaker lists and still answers true.
      ok = true;
      try {
        // Named first: g++ 12 destroys a temporary awaited inside a conditional twice.
        auto listing = deps_.kit->listCameras ? deps_.kit->listCameras() : lists->cameras();
        auto cams = co_await std::move(listing);
        if (!*alive) co_return false;
        takeList(cams, nullptr, cameras_, cameraLabels_);
      } catch (const std::exception& error) {
        voiceLog().warning("camera list failed: " + log::errorTypeName(error));
      }
    } catch (const std::exception& error) {
      if (!*alive) co_return false;
      if (!closed_) voiceLog().warning("device lists failed: " + log::errorTypeName(error));
      ok = false;
    }
  }
  if (!*alive) co_return false;
  if (ok) listsRead_ = true;
  if (!closed_) notify();
  co_return ok;
}

QCoro::Task<> VoiceSession::deviceChange(bool recheck) {
  const auto alive = alive_;
  const auto inputsBefore = inputOrder_;
  const auto outputsBefore = outputOrder_;
  const bool read = co_await readLists();
  if (!*alive || !read || closed_ || call_->phase() == CallPhase::idle) co_return;
  const bool listsChanged = inputOrder_ != inputsBefore || outputOrder_ != outputsBefore;

  const settings::AppSettings settings = deps_.settings();
  // A saved device that is not connected is treated as no choice, without changing the setting, so
  // it is picked up again when it returns.
  const auto wantMic = listed(inputOrder_, settings.inputDevice) ? settings.inputDevice : std::nullopt;
  const auto wantSpeaker =
      listed(outputOrder_, settings.outputDevice) ? settings.outputDevice : std::nullopt;
  auto mic = co_await resolve(true, wantMic);
  if (!*alive || closed_) co_return;
  auto speaker = co_await resolve(false, wantSpeaker);
  if (!*alive || closed_) co_return;

  // Neither a choice nor a default could be obtained. If the current device is still listed it is
  // kept, rather than passing none to the media layer for what may be a momentary gap.
  const bool micUnread = !wantMic && !mic;
  const bool speakerUnread = !wantSpeaker && !speaker;
  if (micUnread && listed(inputOrder_, currentMic_)) {
    voiceLog().info("default microphone not read, keeping the current device");
    mic = currentMic_;
  }
  if (speakerUnread && listed(outputOrder_, currentSpeaker_)) {
    voiceLog().info("default speaker not read, keeping the current device");
    speaker = currentSpeaker_;
  }
  // True when a side that follows the system default resolved to the device already in use; the
  // system may not have moved its default yet when the lists change.
  const bool defaultUnchanged =
      (!wantMic && mic == currentMic_) || (!wantSpeaker && speaker == currentSpeaker_);

  if (wantMic == wantedMic_ && mic == currentMic_) {
    // Same choice and same id, but another place: with order a, b and b in use, b's place is 1;
    // unplugging a makes it 0, and b is selected again.
    if (placeOf(inputOrder_, mic) != micPlace_) {
      voiceLog().info("microphone moved in the device list, selecting it again");
      co_await selectMicrophone(mic);
    }
  } else {
    voiceLog().info(wantMic == wantedMic_ ? "system default microphone changed, using it"
                    : !wantMic           ? "microphone gone, using the system default"
                                         : "saved microphone back, using it");
    wantedMic_ = wantMic;
    co_await selectMicrophone(mic);
  }
  if (!*alive || closed_) co_return;

  if (wantSpeaker == wantedSpeaker_ && speaker == currentSpeaker_) {
    if (placeOf(outputOrder_, speaker) != speakerPlace_) {
      voiceLog().info("speaker moved in the device list, selecting it again");
      co_await selectSpeaker(speaker);
    }
  } else {
    voiceLog().info(wantSpeaker == wantedSpeaker_ ? "system default speaker changed, using it"
                    : !wantSpeaker               ? "speaker gone, using the system default"
                                                 : "saved speaker back, using it");
    wantedSpeaker_ = wantSpeaker;
    co_await selectSpeaker(speaker);
  }
  if (!*alive || closed_) co_return;

  // A change whose effect does not show yet is looked at once more, a little later.
  if (!recheck && ((listsChanged && defaultUnchanged) || micUnread || speakerUnread)) {
    recheck_ = clock_.start(kRecheck, [this] {
      if (closed_) return;
      queue("device change", [this] { return deviceChange(true); });
    });
  }
}

QCoro::Task<SessionTransport::DevicePair> VoiceSession::pickDevices() {
  const auto alive = alive_;
  const settings::AppSettings settings = deps_.settings();
  // None means the list could not be read, while an empty list means nothing is connected. pick
  // answers none to the first without a message, and the stored order is then left as it was.
  std::optional<std::vector<DeviceEntry>> ins, outs;
  if (DeviceLists* lists = devices()) {
    try {
      ins = co_await lists->inputs();
    } catch (const std::exception& error) {
      if (settings.inputDevice)
        voiceLog().warning("microphone list failed, using the system default: " +
                           log::errorTypeName(error));
    }
    if (!*alive) co_return SessionTransport::DevicePair{};
    try {
      outs = co_await lists->outputs();
    } catch (const std::exception& error) {
      if (settings.outputDevice)
        voiceLog().warning("speaker list failed, using the system default: " +
                           log::errorTypeName(error));
    }
    if (!*alive) co_return SessionTransport::DevicePair{};
  }
  const auto pick = [](const std::optional<std::vector<DeviceEntry>>& list,
                       const std::optional<std::string>& saved,
                       const char* kind) -> std::optional<std::string> {
    if (!saved || !list) return std::nullopt;
    if (std::any_of(list->begin(), list->end(), [&](const DeviceEntry& d) { return d.id == *saved; }))
      return saved;
    voiceLog().info(std::string("saved ") + kind + " not connected, using the system default");
    return std::nullopt;
  };
  const auto micPick = pick(ins, settings.inputDevice, "microphone");
  const auto speakerPick = pick(outs, settings.outputDevice, "speaker");
  const auto mic = co_await resolve(true, micPick);
  if (!*alive) co_return SessionTransport::DevicePair{};
  const auto speaker = co_await resolve(false, speakerPick);
  if (!*alive) co_return SessionTransport::DevicePair{};
  // Assigned after the last suspension, so orders, choices, current ids and places change
  // together. A later deviceChange compares against these values.
  if (ins) inputOrder_ = idsOf(*ins);
  if (outs) outputOrder_ = idsOf(*outs);
  wantedMic_ = micPick;
  wantedSpeaker_ = speakerPick;
  currentMic_ = mic;
  currentSpeaker_ = speaker;
  micPlace_ = placeOf(inputOrder_, mic);
  speakerPlace_ = placeOf(outputOrder_, speaker);
  co_return SessionTransport::DevicePair{mic, speaker};
}

// --- menus ----------------------------------------------------------------------------------

DeviceMenu VoiceSession::menuOf(const std::vector<DeviceEntry>& list,
                                const std::optional<std::string>& saved,
                                const std::map<std::string, std::string>& labels) const {
  DeviceMenu menu{list, saved, std::nullopt};
  if (!saved || std::any_of(list.begin(), list.end(), [&](const DeviceEntry& d) { return d.id == *saved; }))
    return menu;
  const auto label = labels.find(*saved);
  // The id stands in for a label never seen. With b saved, labelled Desk and absent, the line is
  // "Desk" until lists have been read, and then "Desk (not connected) – using system default".
  std::string line = label == labels.end() ? *saved : label->second;
  if (listsRead_) line += " (not connected) \u2013 using system default";
  menu.missingLabel = line;
  return menu;
}

DeviceMenu VoiceSession::inputMenu() const {
  return menuOf(inputs_, deps_.settings().inputDevice, inputLabels_);
}

DeviceMenu VoiceSession::outputMenu() const {
  return menuOf(outputs_, deps_.settings().outputDevice, outputLabels_);
}

DeviceMenu VoiceSession::cameraMenu() const {
  return menuOf(cameras_, deps_.settings().cameraDevice, cameraLabels_);
}

void VoiceSession::setDeviceLists(DeviceListing lists) {
  if (closed_) return;
  // Null is passed for the order, so lists from this route fill the menus without disturbing the
  // orders and places deviceChange relies on.
  takeList(lists.microphones, nullptr, inputs_, inputLabels_);
  takeList(lists.speakers, nullptr, outputs_, outputLabels_);
  takeList(lists.cameras, nullptr, cameras_, cameraLabels_);
  listsRead_ = true;
  notify();
}

// Adds names without listing the devices, so inputDeviceLabel can name a saved microphone before
// any list is read.
void VoiceSession::noteInputLabels(const std::vector<std::pair<std::string, std::string>>& devices) {
  for (const auto& [id, label] : devices)
    if (!label.empty()) inputLabels_[id] = label;
}

std::optional<std::string> VoiceSession::inputDeviceLabel() const {
  const auto saved = deps_.settings().inputDevice;
  if (!saved) return std::nullopt;
  const auto found = inputLabels_.find(*saved);
  if (found == inputLabels_.end()) return std::nullopt;
  return found->second;
}

// --- microphone gains -----------------------------------------------------------------------

void VoiceSession::micStarted(const std::optional<std::string>& input) {
  if (!chain_) return;
  chain_->strongReset();
  seedMic(input);
}

void VoiceSession::seedMic(const std::optional<std::string>& device) {
  if (closed_ || !chain_) return;
  const settings::AppSettings settings = deps_.settings();
  // From here on saveGain writes under this key, so it is set together with the gain it belongs
  // to. A microphone with no saved gain starts at 0.
  gainKey_ = device.value_or("default");
  chain_->seedGain(settings.micGainFor(*gainKey_).value_or(0));
  // Learning stays off until the microphone sends.
  chain_->setLearning(false);
  const auto state = chain_->state();
  framesAtMicStart_ = state ? std::optional<std::int64_t>(state->frames) : std::nullopt;
  // Zero is passed only when the agc setting is on and the chain reports itself installed;
  // otherwise none is passed, which is not the same as zero.
  call_->setLevelled(settings.voice.agc && state && state->installed ? std::optional<int>(0)
                                                                      : std::nullopt);
}

void VoiceSession::saveGain() {
  if (closed_ || !gainKey_ || !chain_) return;
  const auto gain = chain_->gain();
  if (!gain || !std::isfinite(*gain)) return;
  const settings::AppSettings settings = deps_.settings();
  // Small drift is not written: with 6.0 saved, 6.4 is skipped and 6.5 is stored, as the
  // difference must reach 0.5. With nothing saved for the key, the gain is written whatever its
  // size.
  if (const auto saved = settings.micGainFor(*gainKey_); saved && std::abs(*gain - *saved) < 0.5) return;
  write(settings.withMicGain(*gainKey_, *gain));
}

}  // namespace orvel::voice
