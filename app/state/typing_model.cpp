#include "app/state/typing_model.hpp"

#include <algorithm>

#include "app/state/world.hpp"

namespace orvel::state {

void TypingModel::onTyping(Id channel, Id user, Micros now) {
  auto it = std::find_if(channels_.begin(), channels_.end(),
                         [&](const auto& entry) { return entry.channel == channel; });
  if (it == channels_.end()) {
    channels_.push_back({channel, {}});
    it = channels_.end() - 1;
  }
  auto& typers = it->typers;
  const auto typer =
      std::find_if(typers.begin(), typers.end(), [&](const auto& t) { return t.user == user; });
  if (typer != typers.end()) {
    typer->expiry = now + kTypingLasts;  // a repeated notice only moves the expiry
    return;
  }
  typers.push_back({user, now + kTypingLasts});
  emit changed();
}

void TypingModel::onMessage(Id channel, Id user) {
  const auto it = std::find_if(channels_.begin(), channels_.end(),
                               [&](const auto& entry) { return entry.channel == channel; });
  if (it == channels_.end()) return;
  if (std::erase_if(it->typers, [&](const auto& t) { return t.user == user; }) == 0) return;
  if (it->typers.empty()) channels_.erase(it);
  emit changed();
}

void TypingModel::onOffline(Id user) {
  std::size_t removed = 0;
  for (auto& entry : channels_) {
    removed += std::erase_if(entry.typers, [&](const auto& t) { return t.user == user; });
  }
  std::erase_if(channels_, [](const auto& entry) { return entry.typers.empty(); });
  if (removed > 0) emit changed();
}

std::vector<Id> TypingModel::typers(Id channel, Micros now) const {
  std::vector<Id> ids;
  for (const auto& entry : channels_) {
    if (entry.channel != channel) continue;
    for (const auto& typer : entry.typers) {
      if (typer.expiry > now) ids.push_back(typer.user);
    }
  }
  return ids;
}

std::optional<Micros> TypingModel::nextExpiry() const {
  std::optional<Micros> next;
  for (const auto& entry : channels_) {
    for (const auto& typer : entry.typers) {
      if (!next || typer.expiry < *next) next = typer.expiry;
    }
  }
  return next;
}

void TypingModel::prune(Micros now) {
  std::size_t removed = 0;
  for (auto& entry : channels_) {
    removed += std::erase_if(entry.typers, [&](const auto& t) { return t.expiry <= now; });
  }
  std::erase_if(channels_, [](const auto& entry) { return entry.typers.empty(); });
  if (removed > 0) emit changed();
}

void TypingModel::reset() {
  if (channels_.empty()) return;
  channels_.clear();
  emit changed();
}

bool TypingSender::admit(Id channel, Micros now) {
  if (const auto* last = lastSent_.find(channel); last && now - *last < kTypingThrottle) {
    return false;
  }
  lastSent_ = lastSent_.set(channel, now);
  return true;
}

void TypingSender::sent(Id channel) {
  lastSent_ = lastSent_.erase(channel);
}

void TypingTimer::follow() {
  timer_.cancel();
  const auto next = model_.nextExpiry();
  if (!next) return;
  const auto wait = std::max(Micros::zero(), *next - now());
  // Round up, so that the timer never fires before the expiry it waits for.
  const auto delay = std::chrono::ceil<platform::Millis>(wait);
  timer_ = clock_.start(delay, [this] {
    model_.prune(now());
    follow();
  });
}

std::vector<std::string> typerNames(const World& world, const std::vector<Id>& typers) {
  std::vector<std::string> names;
  names.reserve(typers.size());
  for (Id user : typers) {
    std::string fallback = "#";  // appended, not operator+: g++ 12 warns falsely on the latter
    fallback += std::to_string(user);
    names.push_back(world.nameOf(user, fallback));
  }
  return names;
}

std::optional<std::string> typingLine(const std::vector<std::string>& names) {
  switch (names.size()) {
    case 0:
      return std::nullopt;
    case 1:
      return names[0] + " is typing…";
    case 2:
      return names[0] + " and " + names[1] + " are typing…";
    case 3:
      return names[0] + ", " + names[1] + " and " + names[2] + " are typing…";
    default:
      return "Several people are typing…";
  }
}

}  // namespace orvel::state
