/*
 * Keeps at most one edit in edit_ and announces its changes with changed(). submit() lets the edit
 * check itself against the world, then starts the send() coroutine with the current generation
 * number. The number goes up when an edit is opened or closed, not when it is typed in or refused,
 * so send() can tell on return whether its edit is still the open one.
 */
#include "app/ui/shell/channel_editing.hpp"

#include <QPointer>

#include "app/controller/app_controller.hpp"
#include "app/log/logging.hpp"

namespace orvel::ui::shell {

namespace {

const log::Logger& shellLog() {
  static const log::Logger log("shell");
  return log;
}

}  // namespace

ChannelEditing::ChannelEditing(controller::AppController& controller, controller::ChannelOps ops,
                               QObject* parent)
    : QObject(parent), controller_(controller), ops_(std::move(ops)) {}

// Replaces an open edit without asking. If edit 4 is being sent and a rename opens as 5, the
// answer for 4 no longer matches.
void ChannelEditing::open(state::ChannelEdit edit) {
  edit_ = std::move(edit);
  ++generation_;
  emit changed();
}

void ChannelEditing::startCreate(proto::ChannelKind kind) {
  open(state::ChannelEdit::creating(kind));
}

void ChannelEditing::startRename(const proto::Channel& channel) {
  open(state::ChannelEdit::renaming(channel));
}

void ChannelEditing::edit(std::string text) {
  if (!edit_ || edit_->busy) return;
  // Unchanged text still passes while an error shows, so that the error gets cleared.
  if (edit_->text == text && !edit_->error) return;
  edit_->edit(std::move(text));
  emit changed();
}

// Works during a request too; the request runs on and its result is dropped.
void ChannelEditing::cancel() {
  if (!edit_) return;
  edit_.reset();
  ++generation_;
  emit changed();
}

void ChannelEditing::submit() {
  if (!edit_) return;
  const auto answer = edit_->submit(*controller_.worldModel().world());
  if (std::holds_alternative<state::ChannelClose>(answer)) {
    cancel();
    return;
  }
  emit changed();  // the error shows, or the field turns read-only
  // The local variable hides the member function of the same name, hence the qualified call.
  if (const auto* send = std::get_if<state::ChannelSend>(&answer))
    ChannelEditing::send(this, *send, generation_);
}

QCoro::Task<> ChannelEditing::send(ChannelEditing* self, state::ChannelSend send,
                                   std::uint64_t generation) {
  QPointer<ChannelEditing> alive(self);
  const bool creating = !send.channel.has_value();
  const std::string what = creating ? "create" : "rename";
  // A copy, because this object may be destroyed while the request is awaited. After the await,
  // use `alive`, not `self`.
  const auto ops = self->ops_;
  std::optional<std::string> failure;
  std::optional<proto::Channel> made;
  try {
    if (creating) {
      auto call = ops.create(send.name, send.kind.value_or(proto::ChannelKind::text));
      made = co_await std::move(call);
    } else {
      auto call = ops.rename(*send.channel, send.name);
      co_await std::move(call);
    }
  } catch (const net::ApiException& e) {
    const std::string code = e.code().toStdString();
    shellLog().warning("channel " + what + " refused: " + log::logExcerpt(code));
    failure = state::channelErrorText(code, e.message().value_or(QString()).toStdString());
  } catch (const std::exception& e) {
    // Not a refusal of the server; the field must not stay busy for ever.
    shellLog().warning("channel " + what + " failed: " + log::errorTypeName(e));
    failure = state::channelErrorText("", "");
  }
  if (!alive || alive->generation_ != generation || !alive->edit_) co_return;
  if (failure) {
    alive->edit_->failed(*failure);
    emit alive->changed();
    co_return;
  }
  alive->edit_.reset();
  ++alive->generation_;
  emit alive->changed();
  // Checked again, since a slot of changed() may have deleted the object. A rename leaves `made`
  // empty and emits nothing here.
  if (made && alive) emit alive->created(made->id, made->kind == proto::ChannelKind::text);
}

}  // namespace orvel::ui::shell
