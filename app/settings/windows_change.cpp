/*
 * Converts recorded audio setting changes to and from JSON, words them for display and removes
 * them from a list. A change's kind decides which type its two values are read as and how they are
 * shown, so the kind is parsed before the values. Records are matched by time and kind alone, and
 * removal from a list rests on that.
 */
#include "app/settings/windows_change.hpp"

#include <cmath>

namespace orvel::settings {

namespace lj = lenient;

namespace {

// A value the lenient reader does not accept for this kind becomes monostate, so one bad value
// does not cost the whole record.
ChangeValue readValue(WindowsChangeKind kind, const Json* value) {
  if (isUnmuteKind(kind)) {
    if (auto flag = lj::boolean(value)) return *flag;
  } else if (isVolumeKind(kind)) {
    if (auto real = lj::number(value)) return *real;
  } else if (auto integer = lj::integer(value)) {
    return *integer;
  }
  return std::monostate{};
}

Json writeValue(const ChangeValue& value) {
  return std::visit(
      [](const auto& held) -> Json {
        if constexpr (std::is_same_v<std::decay_t<decltype(held)>, std::monostate>) {
          return nullptr;
        } else {
          return held;
        }
      },
      value);
}

}  // namespace

std::optional<WindowsChange> WindowsChange::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto kind = fromStoredText<WindowsChangeKind>(lj::find(value, "kind"));
  auto label = lj::text(lj::find(value, "label"));
  auto at = lj::integer(lj::find(value, "at"));
  // Kind, label and time are required; a record without a device or without usable values is still
  // kept.
  if (!kind || !label || !at) return std::nullopt;
  return WindowsChange{*kind,
                       lj::text(lj::find(value, "device")),
                       std::move(*label),
                       readValue(*kind, lj::find(value, "before")),
                       readValue(*kind, lj::find(value, "after")),
                       *at};
}

Json WindowsChange::toJson() const {
  Json json = Json::object();
  json["kind"] = storedText(kind);
  if (device) json["device"] = *device;
  json["label"] = label;
  json["before"] = writeValue(before);
  json["after"] = writeValue(after);
  json["at"] = at;
  return json;
}

std::string showChangeValue(WindowsChangeKind kind, const ChangeValue& value) {
  if (isUnmuteKind(kind)) return flagOf(value).value_or(false) ? "muted" : "on";
  if (isVolumeKind(kind)) {
    const auto real = realOf(value);
    if (!real) return "?";
    // Rounded before the cast, which would cut the fraction off: 0.456 shows as 46 %, not 45 %.
    return std::to_string(static_cast<long long>(std::round(*real * 100))) + " %";
  }
  // A missing integer becomes -1 and lands in the default text, together with 1 and every value
  // not listed.
  switch (integerOf(value).value_or(-1)) {
    case 0:
      return "mute other sounds";
    case 2:
      return "reduce by 50 %";
    case 3:
      return "do nothing";
    default:
      return "reduce by 80 %";
  }
}

std::string WindowsChange::describe() const {
  return label + ": " + showChangeValue(kind, before) + " \u2192 " + showChangeValue(kind, after);
}

std::string WindowsChange::identity() const {
  // The name is looked up by the kind's numeric value, so the members table must keep the enum's
  // order without gaps.
  return std::to_string(at) + "|" +
         std::string(
             proto::WireEnum<WindowsChangeKind>::members[static_cast<std::size_t>(kind)].name);
}

std::vector<WindowsChange> withoutChange(const std::vector<WindowsChange>& changes,
                                         const WindowsChange& change) {
  const auto identity = change.identity();
  std::vector<WindowsChange> kept;
  for (const auto& each : changes) {
    // Compares identities rather than whole records, so a duplicate with another label or other
    // values goes too.
    if (each.identity() != identity) kept.push_back(each);
  }
  return kept;
}

}  // namespace orvel::settings
