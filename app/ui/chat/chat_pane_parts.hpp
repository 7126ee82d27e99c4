#pragma once

// What the source files of the chat pane share: its logger, the string helper and the wait for
// the next frame. Only the pane's own files include this.

#include <QString>
#include <coroutine>
#include <string>

#include "app/log/logging.hpp"
#include "app/ui/chat/chat_pane.hpp"

namespace orvel::ui::chat {

namespace detail {

const log::Logger& chatLog();

inline QString qs(const std::string& utf8) {
  return QString::fromStdString(utf8);
}

}  // namespace detail

// Resumes a coroutine after the next turn's layout.
class ChatPane::NextFrame {
 public:
  explicit NextFrame(ChatPane* pane) : pane_(pane) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiting) {
    pane_->frameWaiters_.push_back(waiting);
    pane_->postTurn();
  }
  void await_resume() const noexcept {}

 private:
  ChatPane* pane_;
};

}  // namespace orvel::ui::chat
