#pragma once

#include <string_view>

namespace orvel::client {

// Names the calling thread; the kernel keeps 15 bytes, so longer names are cut for it.
void name_this_thread(std::string_view name);

}  // namespace orvel::client
