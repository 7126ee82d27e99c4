/*
 * Opens the push-to-talk library and the voice parts that depend on it, and asks a helper program
 * what streaming can do. The audio openers take the hook and return null when it is not available,
 * so the hook has to be opened first. For the probe, ProbeLoader runs the helper through the
 * launcher, parses its one line of JSON and hands the result to its handler. A failed first try is
 * repeated after a wait or on joining voice.
 */
#include "boot/neighbours.hpp"

#include <dlfcn.h>
#include <qcoro/qcoroprocess.h>

#include <QProcess>
#include <QProcessEnvironment>

#include "boot/logging.hpp"
#include "proto/json_text.hpp"

namespace orvel {

// The first call decides for the whole process: its hook is kept even when loading failed, and
// later calls return it without looking at their arguments. A failure is told through `reason`,
// not a null pointer.
std::shared_ptr<PttHook> openPttHook(const Capabilities& caps,
                                     const std::filesystem::path& exeDir) {
  static std::shared_ptr<PttHook> hook;
  if (hook) return hook;
  hook = std::make_shared<PttHook>();
  if (!caps.nativeLibrary) {
    hook->reason = "this build has no push-to-talk library";
    return hook;
  }
  const std::string path = (exeDir / kNativeLibraryName).string();
  hook->library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!hook->library) {
    const char* why = ::dlerror();
    const std::string error = why ? why : path + ": not loaded";
    Logger("ptt").warning("push-to-talk library did not load: " + error);
    hook->reason = "the push-to-talk library did not load (" + error + ")";
  }
  return hook;
}

std::shared_ptr<AudioChain> openCaptureChain(const PttHook& hook) {
  if (!hook.available()) {
    Logger("voice").warning("capture chain: no native library");
    return nullptr;
  }
  return std::make_shared<AudioChain>(AudioChain{"capture"});
}

std::shared_ptr<AudioChain> openRenderChain(const PttHook& hook) {
  if (!hook.available()) {
    Logger("voice").warning("render hook: no native library");
    return nullptr;
  }
  return std::make_shared<AudioChain>(AudioChain{"render"});
}

// Needs both the build's capability and a loaded hook; null means no voice notes.
std::shared_ptr<VoiceNotes> openVoiceNotes(const Capabilities& caps, const PttHook& hook) {
  if (!caps.nativeVoiceNotes || !hook.available()) return nullptr;
  return std::make_shared<VoiceNotes>();
}

void StreamSession::onServer(const proto::ServerMsg&) {
  if (closed_) return;
  ++framesSeen_;
}

QCoro::Task<> StreamSession::close() {
  closed_ = true;
  co_return;
}

// Gives the first line of the helper's output, or nothing when it does not start within 5 s, runs
// longer than 20 s or prints a blank first line. The exit code is not looked at.
QCoro::Task<std::optional<std::string>> ProcessHelperLauncher::runOnce(QStringList args) {
  auto process = std::make_unique<QProcess>();
  if (!extraEnv_.empty()) {
    // Starts from the system environment because setProcessEnvironment replaces the whole set; an
    // extra entry wins over one of the same name.
    auto env = QProcessEnvironment::systemEnvironment();
    for (const auto& [key, value] : extraEnv_) env.insert(key, value);
    process->setProcessEnvironment(env);
  }
  process->setProgram(QString::fromStdString(helper_.string()));
  process->setArguments(args);
  process->setProcessChannelMode(QProcess::SeparateChannels);
  process->setStandardErrorFile(QProcess::nullDevice());
  process->start();
  bool finished = false;
  if (co_await qCoro(*process).waitForStarted(std::chrono::seconds(5))) {
    finished = co_await qCoro(*process).waitForFinished(std::chrono::seconds(20));
  }
  if (!finished) {
    process->kill();
    // Waits up to a second for the killed process to end before the QProcess is destroyed; this
    // wait blocks the thread.
    process->waitForFinished(1000);
    co_return std::nullopt;
  }
  const QByteArray out = process->readAllStandardOutput();
  const auto end = out.indexOf('\n');
  const QByteArray line = end < 0 ? out : out.left(end);
  if (line.trimmed().isEmpty()) co_return std::nullopt;
  co_return line.toStdString();
}

void ProbeLoader::start() {
  if (tries_ > 0) return;
  run();
}

// Cancels the waiting retry first, so that it does not run in addition to this one.
void ProbeLoader::voiceJoined() {
  if (tries_ != 1 || running_) return;
  retry_.cancel();
  run();
}

QCoro::Task<> ProbeLoader::run() {
  // Counted before the first wait, so a second start() during the probe does nothing.
  ++tries_;
  running_ = true;
  std::optional<proto::Probe> result;
  const QStringList args{QString::fromLatin1("probe")};
  if (auto line = co_await launcher_->runOnce(args)) {
    try {
      result = proto::readValue<proto::Probe>(proto::parseJson(*line));
    } catch (const std::exception&) {
    }
  }
  running_ = false;
  if (!result && tries_ == 1) {
    Logger("stream").info("stream probe failed; asking again on joining voice or in 30 s");
    retry_ = clock_.start(std::chrono::seconds(30), [this] { run(); });
  }
  // Called after each try, with an empty result when the helper gave no line or the line did not
  // parse; after a failed first try a second call can follow.
  handler_(std::move(result));
}

}  // namespace orvel
