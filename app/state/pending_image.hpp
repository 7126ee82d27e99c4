#pragma once

// An image waiting to be sent with the next message; also what a draft keeps of its pictures,
// and of a recorded voice message that has not gone out yet ("audio/ogg", with its length).

#include <QByteArray>
#include <memory>
#include <optional>
#include <string>

#include "proto/chat_records.hpp"

namespace orvel::state {

struct PendingImage {
  std::string name;
  QByteArray bytes;
  std::string contentType;  // "image/png", "image/jpeg", "image/gif", "image/webp" or "audio/ogg"
  std::int64_t durationMs = 0;  // a voice message's
  // What the upload answered. Shared by every copy of the image (the composer's list, the draft
  // kept for a failed send), so that a retried send uploads each image at most once.
  std::shared_ptr<std::optional<proto::Attachment>> uploaded =
      std::make_shared<std::optional<proto::Attachment>>();
};

}  // namespace orvel::state
