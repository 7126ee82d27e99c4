/*
 * Checks that the platform decoders open and that environment switches turn them off. An answer is
 * kept for the life of a process, so inChild forks, sets or clears one variable, runs the check
 * and brings the result back as the exit code. The parent keeps its own environment and answers.
 */
#include "media/decoder_availability.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/log_capture.hpp"

namespace orvel::media {
namespace {

TEST(DecoderAvailability, PlatformDecodersOpen) {
  EXPECT_TRUE(h264PlatformDecoderOpens());
  EXPECT_TRUE(av1PlatformDecoderOpens());
}

// Each answer is worked out once per process, so each switch is tried in a child process.
template <class Check>
bool inChild(const char* variable, const char* value, Check check) {
  const pid_t child = fork();
  if (child == 0) {
    if (value)
      setenv(variable, value, 1);
    else
      unsetenv(variable);
    _exit(check() ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child that crashes or is killed counts as "no".
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST(DecoderAvailability, SwitchesTurnDecodersOff) {
  struct Case {
    const char* value;
    bool h264;
  };
  for (const auto c : {Case{nullptr, true}, Case{" 1 ", false}, Case{"1", false},
                       Case{"true", true}, Case{"yes", true}, Case{"11", true}}) {
    EXPECT_EQ(inChild("ORVEL_NO_HW_DECODE", c.value, h264PlatformDecoderAvailable), c.h264)
        << (c.value ? c.value : "unset");
  }
  EXPECT_TRUE(inChild("ORVEL_VIEWER_NO_AV1", nullptr, av1DecodeAvailable));
  EXPECT_FALSE(inChild("ORVEL_VIEWER_NO_AV1", "", av1DecodeAvailable)) << "empty counts";
  EXPECT_FALSE(inChild("ORVEL_VIEWER_NO_AV1", "0", av1DecodeAvailable));
}

// The switch cases ask in children, so they don't use up this process's one log event.
TEST(DecoderAvailability, AskedTwiceLogsOnce) {
  base::LogCapture log;
  unsetenv("ORVEL_VIEWER_NO_AV1");
  EXPECT_TRUE(av1PlatformDecoderAvailable());
  EXPECT_TRUE(av1PlatformDecoderAvailable());
  const auto events = log.withMessage("AV1 decoder");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("available"), "true");
  EXPECT_EQ(events[0].target, "orvel_client::viewer::mf_decode");
}

}  // namespace
}  // namespace orvel::media
