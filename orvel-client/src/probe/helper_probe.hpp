#pragma once

// The stream helper's `probe` command: the media library logs through the helper's log, then
// gives the answer to print.

#include "log/helper_log_bridge.hpp"
#include "probe/build_probe.hpp"

namespace orvel::client {

inline proto::Probe probe_for_helper() {
  install_helper_log_bridge();
  return build_probe();
}

}  // namespace orvel::client
