#pragma once

namespace orvel::sound {

// Ends the process once everything of its own has ended, without the exit handlers. The media
// library's sound engine is a static that lets go of its sound server connection in an exit
// handler without its loop's lock, while that loop's thread still runs: some quits then abort
// inside the sound server library. Output is flushed and, in sanitizer builds, the leak check
// the exit handlers would have made is made first.
[[noreturn]] void quitProcess(int status);

}  // namespace orvel::sound
