// Any JSON value reads as settings without failing, and the written form of what was read reads
// back to the same written form. (The record itself may lose what is never written, such as a
// rejoin game without the rejoin flag.)

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/settings/app_settings.hpp"
#include "proto/json_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Read as the settings store reads the file.
  orvel::settings::Json json;
  try {
    json = orvel::proto::parseJson(text);
  } catch (const orvel::proto::JsonSyntaxError&) {
    return 0;
  }
  const auto settings = orvel::settings::AppSettings::fromJson(json);
  const auto written =
      settings.toJson().dump(2, ' ', false, orvel::settings::Json::error_handler_t::replace);
  const auto again = orvel::settings::AppSettings::fromJson(orvel::settings::Json::parse(written));
  if (again.toJson().dump(2, ' ', false, orvel::settings::Json::error_handler_t::replace) !=
      written)
    std::abort();
  return 0;
}
