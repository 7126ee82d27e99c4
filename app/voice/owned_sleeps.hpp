#pragma once

// Sleeps of one owner's coroutines on the app's clock. Each ends after its time, answering true,
// or at once with false when the owner goes (or wakes them all), so that no coroutine is left
// waiting for a timer that will never fire. A woken coroutine must not touch its owner again.

#include <coroutine>
#include <memory>
#include <vector>

#include "app/platform/clock.hpp"

namespace orvel::voice {

class OwnedSleeps {
 public:
  explicit OwnedSleeps(platform::Clock& clock) : clock_(clock) {}
  ~OwnedSleeps() { wakeAll(); }
  OwnedSleeps(const OwnedSleeps&) = delete;
  OwnedSleeps& operator=(const OwnedSleeps&) = delete;

 private:
  struct Entry {
    std::coroutine_handle<> waiting;
    platform::Timer timer;
    bool done = false;
    bool slept = false;
  };

 public:
  class Awaiter {
   public:
    Awaiter(OwnedSleeps& owner, platform::Millis delay) : owner_(owner), delay_(delay) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) {
      entry_ = std::make_shared<Entry>();
      entry_->waiting = waiting;
      owner_.entries_.push_back(entry_);
      std::weak_ptr<Entry> weak = entry_;
      OwnedSleeps* owner = &owner_;
      entry_->timer = owner_.clock_.start(delay_, [weak, owner] {
        const auto entry = weak.lock();
        if (!entry || entry->done) return;
        entry->done = true;
        entry->slept = true;
        owner->forget(entry.get());
        entry->waiting.resume();
      });
    }
    // True when the whole time passed; false when the owner went first.
    bool await_resume() const noexcept { return entry_ && entry_->slept; }

   private:
    OwnedSleeps& owner_;
    platform::Millis delay_;
    std::shared_ptr<Entry> entry_;
  };

  Awaiter sleep(platform::Millis delay) { return Awaiter(*this, delay); }

  // Ends every waiting sleep with false.
  void wakeAll() {
    auto entries = std::move(entries_);
    entries_.clear();
    for (const auto& entry : entries) {
      if (entry->done) continue;
      entry->done = true;
      entry->timer.cancel();
      entry->waiting.resume();
    }
  }

  std::size_t waiting() const { return entries_.size(); }

 private:
  void forget(Entry* entry) {
    std::erase_if(entries_, [entry](const std::shared_ptr<Entry>& e) { return e.get() == entry; });
  }

  platform::Clock& clock_;
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace orvel::voice
