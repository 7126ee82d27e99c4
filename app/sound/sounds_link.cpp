/*
 * Keeps one connection to the sound server on a thread of its own and hands the ready context to
 * whoever asks. Requests made while it is still connecting are queued, and the state callback
 * answers the queue with the context or with the reason it failed. A lost context is dropped
 * there, and the next request makes a new one.
 */
#include "app/sound/sounds_link.hpp"

#include <utility>

namespace orvel::sound {

std::shared_ptr<SoundsLink> SoundsLink::shared() {
  static std::mutex mutex;
  // Held weakly, so the link and its thread end with the last user and a later call builds a new
  // one.
  static std::weak_ptr<SoundsLink> current;
  std::lock_guard lock(mutex);
  if (auto link = current.lock()) return link;
  std::shared_ptr<SoundsLink> link(new SoundsLink());
  current = link;
  return link;
}

SoundsLink::SoundsLink() {
  loop_ = pa_threaded_mainloop_new();
  pa_threaded_mainloop_set_name(loop_, "orvel-sounds");
  pa_threaded_mainloop_start(loop_);
  Lock lock(*this);
  connect();
}

SoundsLink::~SoundsLink() {
  {
    Lock lock(*this);
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
  }
  // Outside the lock: stopping waits for the loop's thread, which may itself need the lock to
  // finish.
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

void SoundsLink::connect() {
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Orvel sounds");
  if (!context_) return;
  pa_context_set_state_callback(context_, &SoundsLink::onState, this);
  // A failure at once may already have gone through onState, which let go of the context.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 && context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_unref(context_);
    context_ = nullptr;
  }
}

void SoundsLink::onState(pa_context* context, void* self) {
  auto& link = *static_cast<SoundsLink*>(self);
  const auto state = pa_context_get_state(context);
  if (state == PA_CONTEXT_READY) {
    // The queue is emptied before the calls run, so a callback may ask again without changing the
    // list being walked.
    for (auto& w : std::exchange(link.waiting_, {})) w.ready(context);
  } else if (!PA_CONTEXT_IS_GOOD(state)) {
    // Read before the context is let go, as the error belongs to it.
    const std::string why = pa_strerror(pa_context_errno(context));
    // Gone: the next wish connects afresh.
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_unref(context);
    if (link.context_ == context) link.context_ = nullptr;
    for (auto& w : std::exchange(link.waiting_, {})) w.failed("the sound server could not be reached: " + why);
  }
}

void SoundsLink::whenReady(Ready ready, Failed failed) {
  if (!context_) connect();
  if (!context_) return failed("the sound server could not be reached");
  if (pa_context_get_state(context_) == PA_CONTEXT_READY) return ready(context_);
  waiting_.push_back({std::move(ready), std::move(failed)});
}

}  // namespace orvel::sound
