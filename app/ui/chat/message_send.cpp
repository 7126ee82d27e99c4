#include "app/ui/chat/message_send.hpp"

#include "app/log/logging.hpp"
#include "app/net/orvel_api.hpp"
#include "app/state/image_rules.hpp"

namespace orvel::ui::chat {

namespace {

const QString kWaiting = QStringLiteral("Not sent: waiting for the server.");

// The attachment of one file, uploaded unless an earlier try did.
QCoro::Task<proto::Attachment> uploadOnce(const SendOps& ops, const state::PendingImage& file) {
  if (!*file.uploaded) {
    const QByteArray type = QByteArray::fromStdString(file.contentType);
    const std::optional<std::string> name = file.name;
    proto::Attachment attachment = co_await ops.upload(file.bytes, type, name);
    *file.uploaded = std::move(attachment);
  }
  // A copy: the task's result is moved from what is given to co_return.
  proto::Attachment kept = file.uploaded->value();
  co_return kept;
}

// The refusal of an upload as the user reads it.
QString refusalOf(const net::ApiException& error, bool voice) {
  if (!voice && error.code() == QStringLiteral("too_large"))
    return QString::fromLatin1(state::kTooLarge);
  if (!voice && error.code() == QStringLiteral("unsupported_media_type"))
    return QString::fromLatin1(state::kWrongType);
  return error.message().value_or(error.code());
}

QCoro::Task<SendOutcome> attempt(const SendOps& ops, const Outgoing& message) {
  using Kind = SendOutcome::Kind;
  // Nothing is uploaded while the link waits: the message could not go out anyway.
  if (ops.offline) co_return SendOutcome{Kind::waiting, kWaiting};
  const bool voice = message.voice.has_value();
  std::vector<std::string> ids;
  std::vector<state::PendingImage> files = message.images;
  if (voice) files.push_back(*message.voice);
  std::optional<SendOutcome> failed;
  // One at a time, never in parallel.
  for (const auto& file : files) {
    try {
      const proto::Attachment attachment = co_await uploadOnce(ops, file);
      ids.push_back(attachment.id);
    } catch (const net::ApiException& error) {
      if (error.code() == QStringLiteral("unauthorized")) {
        if (ops.sessionRejected) ops.sessionRejected();
        failed = SendOutcome{Kind::rejected, std::nullopt};
      } else {
        failed = SendOutcome{Kind::refused, refusalOf(error, voice)};
      }
    } catch (const std::exception& error) {
      log::Logger("chat").warning((voice ? "voice message upload failed: " : "upload failed: ") +
                                  log::errorTypeName(error));
      failed = SendOutcome{Kind::refused, voice ? QStringLiteral("Could not upload the voice message.")
                                                : QStringLiteral("Could not upload the image.")};
    }
    if (failed) co_return *failed;
  }
  proto::ClientMsgSend frame;
  frame.channelId = message.channel;
  frame.content = message.content;
  frame.attachments = ids;
  frame.replyTo = message.reply;
  // A link that is not ready drops the frame: the message stays, with its uploads.
  if (!ops.send || !ops.send(frame)) co_return SendOutcome{Kind::waiting, kWaiting};
  co_return SendOutcome{Kind::sent, std::nullopt};
}

}  // namespace

SendOps SendOps::of(const ChatDeps& deps) {
  return SendOps{deps.send, deps.upload, deps.sessionRejected, deps.drafts, deps.offline};
}

state::ChatDraft<state::PendingImage> keptDraft(const Outgoing& message) {
  state::ChatDraft<state::PendingImage> draft;
  if (message.voice) {
    draft.voices = {*message.voice};
    return draft;
  }
  draft.value = message.value;
  draft.pending = message.images;
  draft.reply = message.reply;
  return draft;
}

QCoro::Task<SendOutcome> sendMessage(SendOps ops, Outgoing message,
                                     std::shared_ptr<const bool> starter) {
  const SendOutcome outcome = co_await attempt(ops, message);
  const bool kept = outcome.kind == SendOutcome::Kind::waiting ||
                    (outcome.kind != SendOutcome::Kind::sent && !message.voice);
  if (kept && !*starter && ops.drafts) ops.drafts->giveBack(message.channel, keptDraft(message));
  co_return outcome;
}

}  // namespace orvel::ui::chat
