#pragma once

// Everything the chat pane uses of the rest of the app, in one record made anew from the
// controller on every rebuild. The pane never reaches the controller otherwise. The API-backed
// members look the API client up when they are called: logged out, they fail with
// ApiException(0, "network", "Logged out.").

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QMetaObject>
#include <QObject>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifndef Q_MOC_RUN
#include "app/controller/app_controller.hpp"
#endif

namespace orvel::ui::chat {

using state::Id;

struct ChatDeps {
  using Drafts = controller::AppController::ChatDrafts;

  std::function<QCoro::Task<proto::HistoryResponse>(Id channel, std::optional<Id> before)> history;
  std::function<void(Id channel, const proto::HistoryResponse& page, bool older)> onHistory;
  // True when the frame went out.
  std::function<bool(const proto::ClientMsg& frame)> send;
  // Subscribes to the server's error frames; the connection ends with `receiver`.
  std::function<QMetaObject::Connection(QObject* receiver,
                                        std::function<void(const proto::ServerError&)>)>
      serverErrors;
  std::function<void()> sessionRejected;
  controller::HistoryLoads* historyLoads = nullptr;
  std::function<QCoro::Task<proto::Attachment>(QByteArray bytes, QByteArray type,
                                               std::optional<std::string> name)>
      upload;
  std::function<QUrl(const std::string& attachmentId)> fileUri;
  std::function<void(Id channel, bool atEnd)> showing;
  std::function<void(Id channel)> hidden;
  std::function<std::optional<state::UnreadMark>(Id channel)> markOf;
  bool touch = false;
  std::shared_ptr<Drafts> drafts;
  // A snapshot at this rebuild: the link exists and waits or connects.
  bool offline = false;
  // Files may be dropped onto the pane (desktop, not touch).
  bool dropZone = false;
  state::TypingModel* typing = nullptr;
  std::function<std::vector<std::string>(Id channel)> typersIn;
  std::function<void(Id channel)> typingIn;
  std::function<QCoro::Task<proto::HistoryResponse>(Id channel)> pins;
  std::function<QCoro::Task<proto::HistoryResponse>(Id channel, std::string query)> search;
  // The voice-note recorder and the microphone it records from (none: the default), when this
  // build records voice messages.
  std::shared_ptr<native::VoiceNotes> voiceNotes;
  std::function<std::optional<std::string>()> voiceNoteInput;
  // The app's voice-message player (may be absent) and whether voice messages play here.
  sound::VoicePlayer* voicePlayer = nullptr;
  bool voicePlaysHere = true;

  static ChatDeps of(controller::AppController& controller);
};

}  // namespace orvel::ui::chat
