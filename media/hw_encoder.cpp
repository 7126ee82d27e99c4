/*
 * Opens the render nodes once into a process-wide VaState, from which vaapiEncoders builds a list
 * on each call. openVaapiEncoder looks for the chosen entry in a fresh list, then ends in the CPU
 * encoder for H.264 or in an error for AV1. Retirement stands apart from this: it drains a
 * transform on the caller's thread, passes it to a detached thread and counts it in gRetiring,
 * which waitEncodersRetired polls.
 */
#include "media/hw_encoder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <va/va.h>
#include <va/va_drm.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "media/openh264_encoder.hpp"
#include "base/thread_name.hpp"

namespace orvel::media {
namespace {

// One opened render node. The display works through fd, so fd has to stay open as long as the
// display is in use.
struct VaDevice {
  std::string node;  // "renderD128"
  int fd = -1;
  VADisplay display = nullptr;
  std::uint32_t pciVendor = 0;
  AdapterId adapter;
};

// Written only inside call_once in vaapiStartup and read after it, so readers need no lock.
struct VaState {
  std::once_flag once;
  std::string error;  // empty once started
  std::vector<VaDevice> devices;
};

VaState& vaState() {
  static VaState state;
  return state;
}

// Gives 0 when the file is absent or holds no hex number, which vaapiEncoders takes as "vendor
// unknown".
std::uint32_t readPciVendor(const std::string& node) {
  std::ifstream in("/sys/class/drm/" + node + "/device/vendor");
  std::string text;
  in >> text;
  // std::from_chars in base 16 doesn't accept a "0x" prefix; with it, "0x8086" would parse as 0.
  if (text.rfind("0x", 0) == 0) text.erase(0, 2);
  std::uint32_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return value;
}

// A node that fails is skipped, and its reason is kept in lastError. That becomes the overall
// error only if no node opens, so one working GPU is enough.
void startVa(VaState& state) {
  DIR* dir = opendir("/dev/dri");
  if (!dir) {
    state.error = std::string("opendir /dev/dri: ") + std::strerror(errno);
    return;
  }
  std::vector<std::string> nodes;
  while (const dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, "renderD", 7) == 0) nodes.emplace_back(entry->d_name);
  }
  closedir(dir);
  // readdir returns names in no fixed order; sorting keeps the device order, and with it the
  // encoder list, stable between runs.
  std::sort(nodes.begin(), nodes.end());
  std::string lastError = "vaInitialize: no render node in /dev/dri";
  for (const auto& node : nodes) {
    const int fd = open(("/dev/dri/" + node).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      lastError = "open /dev/dri/" + node + ": " + std::strerror(errno);
      continue;
    }
    VADisplay display = vaGetDisplayDRM(fd);
    if (!display) {
      lastError = "vaGetDisplayDRM: no display for /dev/dri/" + node;
      close(fd);
      continue;
    }
    int major = 0;
    int minor = 0;
    const VAStatus status = vaInitialize(display, &major, &minor);
    if (status != VA_STATUS_SUCCESS) {
      lastError = std::string("vaInitialize: ") + vaErrorStr(status);
      // The display is ended before its descriptor is closed, since it may still use it.
      vaTerminate(display);
      close(fd);
      continue;
    }
    // The digits after "renderD" identify the adapter: "renderD128" gives AdapterId{128, 0}.
    std::uint32_t number = 0;
    std::from_chars(node.data() + 7, node.data() + node.size(), number);
    state.devices.push_back({node, fd, display, readPciVendor(node), AdapterId{number, 0}});
  }
  // The layer stays up for the life of the process.
  if (state.devices.empty()) state.error = lastError;
}

bool canEncode(VADisplay display, VAProfile profile) {
  // vaQueryConfigEntrypoints writes into the caller's array without being told its length, so it
  // is sized to the driver's stated maximum.
  std::vector<VAEntrypoint> entries(static_cast<std::size_t>(vaMaxNumEntrypoints(display)));
  int count = 0;
  if (vaQueryConfigEntrypoints(display, profile, entries.data(), &count) != VA_STATUS_SUCCESS) {
    return false;
  }
  for (int i = 0; i < count; ++i) {
    // EncSliceLP is the low-power variant; some drivers offer only that one for a profile.
    if (entries[i] == VAEntrypointEncSlice || entries[i] == VAEntrypointEncSliceLP) return true;
  }
  return false;
}

// Formats the low 16 bits as four hex digits, high digit first: 0x8086 gives "VEN_8086".
// adapterForVendor reads this form back.
std::string vendorText(std::uint32_t vendor) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text = "VEN_";
  for (int shift = 12; shift >= 0; shift -= 4) text += kHex[(vendor >> shift) & 0xF];
  return text;
}

// Raised before a retire thread starts and lowered at its end, or at once if it can't start.
std::atomic<std::uint32_t> gRetiring{0};

}  // namespace

Status vaapiStartup() {
  auto& state = vaState();
  // A failed start also counts as done, so later calls return the same error and don't retry.
  std::call_once(state.once, [&] { startVa(state); });
  if (!state.error.empty()) return Error{state.error};
  return done();
}

std::optional<AdapterId> adapterForVendor(
    std::string_view vendor_id, const std::vector<std::pair<std::uint32_t, AdapterId>>& adapters) {
  const auto at = vendor_id.find("VEN_");
  // Names without the marker, such as "software", have no adapter.
  if (at == std::string_view::npos) return std::nullopt;
  const auto digits = vendor_id.substr(at + 4);
  std::uint32_t vendor = 0;
  // Parsing stops at the first character that isn't a hex digit, so text may follow the number:
  // "VEN_10DE&DEV" gives 0x10DE.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), vendor, 16);
  if (ec != std::errc() || end == digits.data()) return std::nullopt;
  for (const auto& [pci, adapter] : adapters) {
    if (pci == vendor) return adapter;
  }
  return std::nullopt;
}

Result<std::vector<EncoderInfo>> vaapiEncoders() {
  if (auto started = vaapiStartup(); !started) return Error{started.error()};
  const auto& devices = vaState().devices;
  std::vector<std::pair<std::uint32_t, AdapterId>> adapters;
  for (const auto& device : devices) adapters.emplace_back(device.pciVendor, device.adapter);

  std::vector<EncoderInfo> list;
  const struct {
    VideoCodec codec;
    std::vector<VAProfile> profiles;
  } kCodecs[] = {
      {VideoCodec::h264, {VAProfileH264ConstrainedBaseline, VAProfileH264Main, VAProfileH264High}},
      {VideoCodec::av1, {VAProfileAV1Profile0}},
  };
  // The codec loop is the outer one, which puts all H.264 entries ahead of the AV1 ones. A device
  // that encodes both appears twice.
  for (const auto& codec : kCodecs) {
    for (const auto& device : devices) {
      // One usable profile is enough to list the device for this codec.
      const bool any = std::any_of(codec.profiles.begin(), codec.profiles.end(),
                                   [&](VAProfile p) { return canEncode(device.display, p); });
      if (!any) continue;
      const char* vendor = vaQueryVendorString(device.display);
      EncoderInfo info;
      info.name = vendor ? vendor : "";
      info.vendor_id = device.pciVendor ? vendorText(device.pciVendor) : "software";
      info.adapter = adapterForVendor(info.vendor_id, adapters);
      info.takes_bgra = false;  // VA-API encoders take NV12 surfaces, not our BGRA pictures
      info.hardware = true;
      info.codec = codec.codec;
      list.push_back(std::move(info));
    }
  }
  return list;
}

Result<std::unique_ptr<Encoder>> openVaapiEncoder(EncoderChoice choice,
                                                 const std::vector<EncoderInfo>& list,
                                                 const EncodeSettings& settings) {
  switch (choice.kind) {
    case EncoderChoice::Kind::none:
      return Error{"no encoder for this codec on this PC"};
    case EncoderChoice::Kind::cpu:
      return openOpenh264Encoder(settings);
    case EncoderChoice::Kind::hardware:
      break;
  }
  // The index refers to the caller's list, which may be older than the devices present now.
  if (choice.index >= list.size()) {
    return Error{"encoder " + std::to_string(choice.index) + " is not in the list"};
  }
  const EncoderInfo& wanted = list[choice.index];
  const auto now = vaapiEncoders();
  // Matches by codec, name and vendor because positions may differ between two lists. A failed
  // enumeration counts as not present.
  const bool present =
      now && std::any_of(now.value().begin(), now.value().end(), [&](const EncoderInfo& info) {
        return info.codec == wanted.codec && info.name == wanted.name &&
               info.vendor_id == wanted.vendor_id;
      });
  if (!present) {
    // The CPU fallback encodes H.264 only, so a missing AV1 encoder has to be an error.
    if (wanted.codec == VideoCodec::av1) return Error{wanted.name + " vanished"};
    base::logEvent(base::LogLevel::warn, kEncodeLogTarget, "hardware encoder vanished; using the CPU",
              {{"encoder", wanted.name}});
    return openOpenh264Encoder(settings);
  }
  // Even an encoder that is present isn't opened, for the reason given in this text; what follows
  // is the same split between AV1 and H.264.
  const std::string error = "vaCreateConfig: BGRA input is not supported by this encoder";
  if (wanted.codec == VideoCodec::av1) return Error{wanted.name + ": " + error};
  base::logEvent(base::LogLevel::warn, kEncodeLogTarget, "hardware encoder failed to open; using the CPU",
            {{"encoder", wanted.name}, {"error", error}});
  return openOpenh264Encoder(settings);
}

// The transform must not be null. The order matters: input ends, pending frames drain, streaming
// ends, and only then may the shutdown run.
void retireHardwareEncoder(std::unique_ptr<HardwareTransform> transform) {
  using Clock = std::chrono::steady_clock;
  transform->endOfStream();
  bool finished = false;
  if (transform->commandDrain()) {
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    // Pumped once before the loop, so a transform that is already drained costs no sleep. The
    // deadline is checked between pumps, and a failed pump ends the wait at once.
    bool pumped = transform->pump();
    while (pumped && !transform->drained() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      pumped = transform->pump();
    }
    finished = pumped && transform->drained();
  }
  if (!finished) {
    base::logEvent(base::LogLevel::warn, kEncodeLogTarget,
              "hardware encoder did not finish its frames in time; shutting it down anyway");
  }
  transform->endStreaming();

  // Counted before the thread exists, so waitEncodersRetired can't see zero while a shutdown is
  // still to come.
  gRetiring.fetch_add(1);
  std::shared_ptr<HardwareTransform> shared(std::move(transform));
  try {
    std::thread([shared]() mutable {
      base::nameThisThread("orvel-mft-retire");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      shared->shutdown();
      // The thread drops its reference before the count goes down, so its part in the transform is
      // over by then.
      shared.reset();
      gRetiring.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    gRetiring.fetch_sub(1);
    base::logEvent(base::LogLevel::warn, kEncodeLogTarget, "no thread to retire the hardware encoder",
              {{"error", e.what()}});
    // Released here without the shutdown calls.
  }
}

std::uint32_t retiringEncoders() {
  return gRetiring.load();
}

bool waitEncodersRetired(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The count is tested before the deadline, so a zero limit still returns true when nothing is
  // retiring. Encoders retired during the wait are waited for too.
  while (gRetiring.load() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace orvel::media
