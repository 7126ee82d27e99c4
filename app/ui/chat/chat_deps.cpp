/*
 * Fills the chat's set of dependencies from the application controller. Most entries are callbacks
 * that hold a plain pointer to the controller, which must outlive them, and ask it anew on each
 * call. The touch, offline and drop zone flags are read once here and do not follow later changes.
 */
#include "app/ui/chat/chat_deps.hpp"

namespace orvel::ui::chat {

ChatDeps ChatDeps::of(controller::AppController& c) {
  ChatDeps d;
  controller::AppController* app = &c;
  d.history = [app](Id channel, std::optional<Id> before) -> QCoro::Task<proto::HistoryResponse> {
    // The api object is a local of the coroutine, so it lives across the await. `app` is read
    // before the first suspension because captures belong to the closure, not to the coroutine's
    // frame.
    const net::OrvelApi api = app->apiOrOffline();
    co_return co_await api.history(channel, before);
  };
  d.onHistory = [app](Id channel, const proto::HistoryResponse& page, bool older) {
    app->onHistory(channel, page, older);
  };
  d.send = [app](const proto::ClientMsg& frame) { return app->send(frame); };
  d.serverErrors = [app](QObject* receiver, std::function<void(const proto::ServerError&)> f) {
    // With the receiver as context, Qt drops the connection when the receiver is destroyed.
    return QObject::connect(app, &controller::AppController::serverError, receiver, std::move(f));
  };
  d.sessionRejected = [app] { app->sessionRejected(); };
  d.historyLoads = &c.historyLoads();
  d.upload = [app](QByteArray bytes, QByteArray type,
                   std::optional<std::string> name) -> QCoro::Task<proto::Attachment> {
    const net::OrvelApi api = app->apiOrOffline();
    co_return co_await api.upload(std::move(bytes), std::move(type), std::move(name));
  };
  d.fileUri = [app](const std::string& id) { return app->apiOrOffline().fileUri(id); };
  d.showing = [app](Id channel, bool atEnd) { app->unread().showing(channel, atEnd); };
  d.hidden = [app](Id channel) { app->unread().hidden(channel); };
  d.markOf = [app](Id channel) { return app->unread().markOf(channel); };
  d.touch = c.capabilities().touch;
  d.drafts = c.chatDrafts();
  // Without a connection object `offline` keeps its default.
  if (const auto* link = c.connection()) {
    const auto state = link->state();
    d.offline = state == net::LinkState::waiting || state == net::LinkState::connecting;
  }
  d.dropZone = c.capabilities().fileDrop && !c.capabilities().touch;
  d.typing = &c.typing();
  d.typersIn = [app](Id channel) { return app->typersIn(channel); };
  d.typingIn = [app](Id channel) { app->typingIn(channel); };
  d.pins = [app](Id channel) -> QCoro::Task<proto::HistoryResponse> {
    const net::OrvelApi api = app->apiOrOffline();
    co_return co_await api.pins(channel);
  };
  d.search = [app](Id channel, std::string query) -> QCoro::Task<proto::HistoryResponse> {
    const net::OrvelApi api = app->apiOrOffline();
    co_return co_await api.search(channel, std::move(query));
  };
  d.voiceNotes = c.voiceNotes();
  // The input callback is set only when voice notes exist, so check for it before calling.
  if (d.voiceNotes) d.voiceNoteInput = [app] { return app->voiceNoteInput(); };
  d.voicePlayer = c.voicePlayer();
  d.voicePlaysHere = c.capabilities().voiceNotes;
  return d;
}

}  // namespace orvel::ui::chat
