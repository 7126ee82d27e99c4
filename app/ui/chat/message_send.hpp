#pragma once

// Sending one new message, text with its pictures or a voice message: the send owns its channel,
// the app operations it needs and what it sends, so it runs to its end whatever the pane that
// started it does meanwhile. The pane starts it and shows its outcome; a send whose pane has gone
// gives back what did not go out to the channel's draft (the pane that shows the channel by then,
// or the stored draft).

#include <qcoro/qcorotask.h>

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifndef Q_MOC_RUN
#include "app/ui/chat/chat_deps.hpp"
#endif

namespace orvel::ui::chat {

// What goes out. A voice message is empty text with one "audio/ogg" file and no reply.
struct Outgoing {
  Id channel = 0;
  state::ComposerValue value;  // given back as it was typed
  std::string content;         // trimmed
  std::vector<state::PendingImage> images;
  std::optional<state::PendingImage> voice;
  std::optional<Id> reply;
};

// Every file is uploaded at most once: its upload's answer is shared by every copy of it.
struct SendOutcome {
  enum class Kind {
    sent,
    waiting,   // the link was not ready: nothing went out, the message is kept
    refused,   // an upload failed: pictures are kept with the text, a voice message is not
    rejected,  // the login is no longer valid
  };
  Kind kind = Kind::sent;
  std::optional<QString> notice;
};

// The operations a send needs, taken from the pane's dependencies when it starts.
struct SendOps {
  std::function<bool(const proto::ClientMsg& frame)> send;
  decltype(ChatDeps::upload) upload;
  std::function<void()> sessionRejected;
  std::shared_ptr<ChatDeps::Drafts> drafts;
  bool offline = false;

  static SendOps of(const ChatDeps& deps);
};

// Runs the send. `starter` turns false when the pane that started it is gone; what is kept then
// goes back to the channel's draft instead of to the pane.
QCoro::Task<SendOutcome> sendMessage(SendOps ops, Outgoing message,
                                     std::shared_ptr<const bool> starter);

// The draft of what a send keeps: text, pictures and reply, or the voice message.
state::ChatDraft<state::PendingImage> keptDraft(const Outgoing& message);

}  // namespace orvel::ui::chat
