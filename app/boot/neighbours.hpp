#pragma once

// The faces of the stream, native-library and updater subsystems that the controller and the
// start-up call, and the voice names they use. Each holds the least behaviour its callers need
// today; the subsystems replace the bodies behind these same types.

#include <qcoro/qcorotask.h>

#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/capabilities.hpp"
#include "platform/clock.hpp"
#include "proto/client_frames.hpp"
#include "proto/helper_lines.hpp"
#include "proto/server_frames.hpp"
#include "settings/windows_change_undo.hpp"
#include "voice/voice_session.hpp"

namespace orvel {

// --- native library --------------------------------------------------------------------------

// The native library's file name; always opened by absolute path beside the executable.
inline constexpr const char* kNativeLibraryName = "liborvel_app_native.so";

// The push-to-talk hook. The unavailable kind carries why; the chains and voice notes test it to
// know whether the native library is loaded.
struct PttHook {
  void* library = nullptr;  // the loaded native library; none for the unavailable kind
  std::string reason;       // why the hook is unavailable

  bool available() const { return library != nullptr; }
};

// One hook per process: loads the native library from `exeDir` when the build has one.
std::shared_ptr<PttHook> openPttHook(const Capabilities& caps, const std::filesystem::path& exeDir);

// A native audio chain (capture or render); present only with the native library.
struct AudioChain {
  std::string name;
};
std::shared_ptr<AudioChain> openCaptureChain(const PttHook& hook);
std::shared_ptr<AudioChain> openRenderChain(const PttHook& hook);

// The native voice-message recorder; none without the native library.
struct VoiceNotes {};
std::shared_ptr<VoiceNotes> openVoiceNotes(const Capabilities& caps, const PttHook& hook);

// --- voice (app/voice) ---------------------------------------------------------------------------

using voice::CallController;
using voice::CallPhase;
using voice::FrameSender;
using voice::VoiceKit;
using voice::VoiceSession;

// --- streams ---------------------------------------------------------------------------------

// Starts the stream helper.
class HelperLauncher {
 public:
  virtual ~HelperLauncher() = default;
  // The first line the helper writes for a short run with these arguments, or none.
  virtual QCoro::Task<std::optional<std::string>> runOnce(QStringList args) = 0;
};

// The launcher over `orvel-stream`; the helper inherits the app's environment plus `extraEnv`.
class ProcessHelperLauncher : public HelperLauncher {
 public:
  ProcessHelperLauncher(std::filesystem::path helper, Clock& clock,
                        std::vector<std::pair<QString, QString>> extraEnv = {})
      : helper_(std::move(helper)), clock_(clock), extraEnv_(std::move(extraEnv)) {}
  QCoro::Task<std::optional<std::string>> runOnce(QStringList args) override;
  const std::filesystem::path& helper() const { return helper_; }

 private:
  std::filesystem::path helper_;
  Clock& clock_;
  std::vector<std::pair<QString, QString>> extraEnv_;
};

// Runs the helper's probe once, and once more after a failure (30 s later or on joining voice).
class ProbeLoader {
 public:
  using Handler = std::function<void(std::optional<proto::Probe>)>;
  ProbeLoader(std::shared_ptr<HelperLauncher> launcher, Clock& clock, Handler handler)
      : launcher_(std::move(launcher)), clock_(clock), handler_(std::move(handler)) {}

  void start();
  void voiceJoined();

 private:
  QCoro::Task<> run();

  std::shared_ptr<HelperLauncher> launcher_;
  Clock& clock_;
  Handler handler_;
  int tries_ = 0;
  bool running_ = false;
  Timer retry_;
};

// The stream controller of one session.
class StreamSession {
 public:
  struct Deps {
    std::shared_ptr<HelperLauncher> launcher;
    std::function<std::optional<proto::Probe>()> probe;
    FrameSender send;
    std::function<void()> voiceJoined;
  };
  explicit StreamSession(Deps deps) : deps_(std::move(deps)) {}

  bool closed() const { return closed_; }
  int framesSeen() const { return framesSeen_; }

  void onServer(const proto::ServerMsg& frame);
  void probeChanged() {}
  QCoro::Task<> close();

 private:
  Deps deps_;
  bool closed_ = false;
  int framesSeen_ = 0;
};

// --- autostart -------------------------------------------------------------------------------

// The start-with-the-desktop entry. Failures are thrown to the caller.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual QCoro::Task<bool> enabled() = 0;
  virtual QCoro::Task<> set(bool on, bool inTray) = 0;
  // True after rewriting the entry for this executable.
  virtual QCoro::Task<bool> heal(bool inTray) = 0;
};

// --- updater and diagnostics -----------------------------------------------------------------

// The update state for the banner; this build's check never offers an update.
class UpdateController {
 public:
  void start() { started_ = true; }
  bool started() const { return started_; }

 private:
  bool started_ = false;
};

// The detailed-log store folder and the switch of the log's detailed sink.
struct DetailedLogsIo {
  std::filesystem::path folder;            // "logs" in the data folder
  std::function<void(bool on)> setSwitch;  // the log's detailed sink on or off
};

// The detailed-log uploader; today it keeps the server operations it is given and sends nothing.
class DetailedLogs {
 public:
  explicit DetailedLogs(DetailedLogsIo& io) : io_(io) {}
  QCoro::Task<> start() { co_return; }
  QCoro::Task<> poll() { co_return; }
  QCoro::Task<> loggedOut() {
    hasUpload_ = false;
    co_return;
  }
  QCoro::Task<> atExit() { co_return; }
  void setServer(bool hasUpload) { hasUpload_ = hasUpload; }

 private:
  DetailedLogsIo& io_;
  bool hasUpload_ = false;
};

}  // namespace orvel
