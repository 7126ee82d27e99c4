// The main of the test programs that play through the media library's sound engine: they end
// the way the app does, past the engine's racy clean-up at exit.

#include <gtest/gtest.h>

#include "app/sound/process_quit.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  orvel::sound::quitProcess(status);
}
