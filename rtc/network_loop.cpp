#include "rtc/network_loop.hpp"
#include "base/thread_name.hpp"

#include <glib.h>

#include <atomic>
#include <future>
#include <mutex>

namespace orvel::rtc {
namespace {

std::mutex gMutex;
std::weak_ptr<NetworkLoop> gLoop;
std::atomic<int> gThreads{0};

}  // namespace

std::shared_ptr<NetworkLoop> NetworkLoop::shared() {
  std::lock_guard lock(gMutex);
  auto loop = gLoop.lock();
  if (!loop) {
    loop = std::shared_ptr<NetworkLoop>(new NetworkLoop());
    gLoop = loop;
  }
  return loop;
}

bool NetworkLoop::running() {
  return gThreads.load() > 0;
}

NetworkLoop::NetworkLoop() {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  // The thread keeps its own references, so it may outlive this object when it is detached.
  GMainContext* ctx = g_main_context_ref(context_);
  GMainLoop* loop = g_main_loop_ref(loop_);
  ++gThreads;
  thread_ = std::thread([ctx, loop, &started] {
    base::nameThisThread("orvel-rtc-net");
    g_main_context_push_thread_default(ctx);
    started.set_value(std::this_thread::get_id());
    g_main_loop_run(loop);
    // Let sources that were destroyed on the way out finish their clean-up.
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    g_main_context_pop_thread_default(ctx);
    g_main_loop_unref(loop);
    g_main_context_unref(ctx);
    --gThreads;
  });
  thread_id_ = id.get();
}

NetworkLoop::~NetworkLoop() {
  g_main_loop_quit(loop_);
  g_main_context_wakeup(context_);
  if (std::this_thread::get_id() == thread_id_) {
    thread_.detach();  // the last holder let go from a task on the loop itself
  } else {
    thread_.join();
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

bool NetworkLoop::onLoopThread() const {
  return std::this_thread::get_id() == thread_id_;
}

void NetworkLoop::post(std::function<void()> task) {
  // An idle source, not g_main_context_invoke: that would run a task posted from the loop thread
  // at once, ahead of the tasks already waiting.
  auto* boxed = new std::function<void()>(std::move(task));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, context_);
  g_source_unref(source);
}

}  // namespace orvel::rtc
