// A process whose GStreamer finds no plugins, so webrtcbin cannot be made: the join fails with a
// text at once instead of joining a room that could carry no media.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "rtc/room.hpp"

using namespace std::chrono_literals;

TEST(RoomEngine, AJoinWithoutWebrtcbinFailsWithAText) {
  const auto dir = std::filesystem::temp_directory_path() / ("orvel-no-plugins-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // Before the engine starts: no plugin anywhere, a registry of its own.
  setenv("GST_PLUGIN_SYSTEM_PATH_1_0", dir.c_str(), 1);
  setenv("GST_PLUGIN_PATH_1_0", dir.c_str(), 1);
  setenv("GST_PLUGIN_PATH", dir.c_str(), 1);
  setenv("GST_REGISTRY_1_0", (dir / "registry.bin").c_str(), 1);
  {
    auto pending = orvel::rtc::connect("ws://127.0.0.1:9", "token", {});
    auto result = pending.wait_for(5s);
    ASSERT_TRUE(result);
    auto* error = std::get_if<std::string>(&*result);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "the WebRTC engine (webrtcbin) cannot be created");
  }
  for (int i = 0; i < 200 && orvel::rtc::liveRoomCount() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(orvel::rtc::liveRoomCount(), 0);
  std::filesystem::remove_all(dir);
}
