#pragma once

namespace orvel::stream {

// The program: logging, command line, the chosen mode, the final flush; the exit status.
int helper_main(int argc, const char* const* argv);

}  // namespace orvel::stream
