#pragma once

// The records the save child writes: each one tells its number, and their sizes vary widely so
// that a kill lands in the middle of writes of every length.

#include <string>

#include "app/settings/app_settings.hpp"

namespace orvel::testing {

inline constexpr int kChildSaves = 1000;

inline settings::AppSettings childRecord(int index) {
  settings::OrderedMap<settings::UserId, std::string> names;
  const int friends = (index * 37) % 400;
  for (int user = 0; user < friends; ++user)
    names.set(user, "friend " + std::to_string(user * index));
  settings::OrderedMap<std::string, settings::OrderedMap<settings::UserId, std::string>> nicknames;
  if (!names.empty()) nicknames.set("https://chat.example", std::move(names));
  return settings::AppSettings{}.copyWith(
      {.skippedUpdate = "v" + std::to_string(index), .nicknames = nicknames});
}

}  // namespace orvel::testing
