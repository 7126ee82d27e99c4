#pragma once

// The text of the state error a write raises, or "" when it writes.

#include <functional>
#include <string>

#include "proto/wire_error.hpp"

namespace orvel::proto {

inline std::string stateErrorOf(const std::function<void()>& write) {
  try {
    write();
  } catch (const StateError& e) {
    return e.what();
  }
  return "";
}

}  // namespace orvel::proto
