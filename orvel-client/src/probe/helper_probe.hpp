#pragma once

// The stream helper's `probe` command: the answer to print. The helper has sent the media
// library's log into its own by then (install_helper_log_bridge).

#include "probe/build_probe.hpp"

namespace orvel::client {

inline proto::Probe probe_for_helper() { return build_probe(); }

}  // namespace orvel::client
