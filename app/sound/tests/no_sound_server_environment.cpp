// Runs the tests of this program as on a machine without a sound server. The server address
// points at a socket that does not exist, so that no media library starts a server of its own:
// one started by a test races with the other test programs that run beside it. The media
// library's fallbacks to the sound card and to OpenAL are ranked out too: on a machine without
// cards they made a play take from two seconds to minutes.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cstdlib>

namespace {

class NoSoundServer : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    ::setenv("PULSE_SERVER", ("unix:" + dir_.filePath("none")).toLocal8Bit().constData(), 1);
    ::setenv("GST_PLUGIN_FEATURE_RANK",
             "alsasink:NONE,openalsink:NONE,oss4sink:NONE,osssink:NONE,jackaudiosink:NONE", 1);
  }

 private:
  QTemporaryDir dir_;
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new NoSoundServer);

}  // namespace
