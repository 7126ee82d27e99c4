// Runs the tests of this program as on a machine without a sound server. The server address
// points at a socket that does not exist, so that nothing starts a server of its own: one
// started by a test races with the other test programs that run beside it.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cstdlib>

namespace {

class NoSoundServer : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    ::setenv("PULSE_SERVER", ("unix:" + dir_.filePath("none")).toLocal8Bit().constData(), 1);
  }

 private:
  QTemporaryDir dir_;
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new NoSoundServer);

}  // namespace
