#pragma once

// Server frames and history pages turn one snapshot into the next. A frame that names nothing
// the snapshot holds, or repeats what it holds, gives back the very same snapshot.

#include <optional>
#include <vector>

#include "proto/server_frames.hpp"
#include "app/state/world.hpp"

namespace orvel::state {

Snapshot reduce(const Snapshot& world, const proto::ServerMsg& frame);

// Merges one page of a channel's history: `older` for a page before the oldest loaded message,
// else the newest page. Always a new snapshot.
Snapshot withHistory(const Snapshot& world, Id channel, const std::vector<proto::Message>& page,
                     bool pageHasMore, bool older);

// The page rule: old messages inside the page's id range (stretched up to `bound`) that the page
// lacks are dropped; the page's messages replace old ones with their ids.
MessageList mergePage(const MessageList& old, const std::vector<proto::Message>& page,
                      std::optional<Id> bound);

}  // namespace orvel::state
