#pragma once

// A snapshot as JSON, keys in the snapshot's own order, for logs of the world and for tests that
// compare a whole world with an expected file.

#include "proto/wire.hpp"
#include "app/state/world.hpp"

namespace orvel::state {

proto::Json worldToJson(const World& world);

}  // namespace orvel::state
