#pragma once

// The stream helper's `probe` command: the answer to print. The helper has sent the media
// library's log into its own by then (install_helper_log_bridge).

#include "helper/media/build_probe.hpp"

namespace orvel::helper::media {

inline proto::Probe probeForHelper() { return buildProbe(); }

}  // namespace orvel::helper::media
