#pragma once

// The stream helper's `probe` command: the answer to print. The helper has sent the media
// library's log into its own by then (install_helper_log_bridge).

#include "media/build_probe.hpp"

namespace orvel::media {

inline proto::Probe probeForHelper() { return buildProbe(); }

}  // namespace orvel::media
