#pragma once

// The sound threads' priority: real-time where the system lets this process set it, through the
// desktop's real-time service where one runs, a raised nice level otherwise, else as it was.

#include <string>

namespace orvel::voice {

// Raises the calling thread; answers what it got, for the log ("real-time priority 10",
// "nice -11", "normal priority: ...").
std::string raiseSoundThread();

}  // namespace orvel::voice
