// Runs the tests of this program against a private sound server with three null sinks, the
// second of them the default, so that the players meet sound outputs as on a desktop. The
// server starts before any test.

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <cstdlib>
#include <memory>

namespace {

class SoundServer : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    const QString socket = dir_.filePath("native");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Everything the server keeps goes into the temporary folder.
    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME"})
      env.insert(name, dir_.path());
    server_ = std::make_unique<QProcess>();
    server_->setProcessEnvironment(env);
    server_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server_->start("pulseaudio",
                   {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                    "--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
                    // The default is not the first sink listed.
                    "--load=module-null-sink sink_name=first rate=48000 channels=1",
                    "--load=module-null-sink sink_name=desk rate=48000 channels=1",
                    "--load=module-null-sink sink_name=chosen rate=48000 channels=1"});
    ASSERT_TRUE(server_->waitForStarted(5000)) << "pulseaudio did not start (scripts/install-deps)";
    for (int i = 0; i < 200 && !QFileInfo::exists(socket); ++i) QThread::msleep(25);
    ASSERT_TRUE(QFileInfo::exists(socket)) << "the sound server made no socket";
    ::setenv("PULSE_SERVER", ("unix:" + socket).toLocal8Bit().constData(), 1);
    QProcess pactl;
    pactl.setProcessChannelMode(QProcess::ForwardedChannels);
    pactl.start("pactl", {"set-default-sink", "desk"});
    ASSERT_TRUE(pactl.waitForFinished(5000) && pactl.exitCode() == 0) << "pactl (scripts/install-deps)";
  }

  void TearDown() override {
    if (!server_) return;
    server_->terminate();
    if (!server_->waitForFinished(3000)) {
      server_->kill();
      server_->waitForFinished(3000);
    }
  }

 private:
  QTemporaryDir dir_;
  std::unique_ptr<QProcess> server_;
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new SoundServer);

}  // namespace
