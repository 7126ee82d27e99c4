/*
 * Takes in pictures from the file picker, the clipboard and drag and drop, and brings them all to
 * addImages, which admits them to the pending list. The three sources are coroutines that wait for
 * slow work, so each copies the alive flag first and tests it before touching the pane again. A
 * drop is tested twice against the states that forbid it, before and after its files are read.
 */
#include "app/ui/chat/chat_pane.hpp"

#include <algorithm>

#include "app/state/image_rules.hpp"
#include "app/ui/chat/chat_pane_parts.hpp"
#include "app/ui/chat/drop_zone.hpp"
#include "app/ui/chat/image_source.hpp"
#include "app/voice/off_thread.hpp"

namespace orvel::ui::chat {

using detail::chatLog;
using detail::qs;

// --- pictures: picker, clipboard, drops -----------------------------------------------------------

std::optional<QString> ChatPane::addImages(const std::vector<state::PickedImage>& images) {
  // An empty result means only that there is no refusal to report; a busy pane gives it too,
  // although nothing was added.
  if (busy_) return std::nullopt;
  const auto admitted = state::admitImages(pending_.size(), images, world_->uploadTypes.items());
  for (const auto& image : admitted.added) pending_.push_back(image);
  // Both can happen at once: some pictures are admitted and the rest refused. The notice then
  // stands, while the admitted ones are still drawn and saved below.
  if (admitted.refusal) {
    showNotice(qs(*admitted.refusal));
  } else if (!admitted.added.empty()) {
    clearNotice();
  }
  if (!admitted.added.empty()) {
    renderComposer();
    saveDraft();
  }
  if (admitted.refusal) return qs(*admitted.refusal);
  return std::nullopt;
}

QCoro::Task<> ChatPane::pick() {
  // The pane may be destroyed while the picker is open. The copied flag outlives it, and the
  // handler below logs without using the pane.
  const auto alive = alive_;
  const auto source = imageSource();
  try {
    auto picked = co_await source->pickImages(this);
    if (!*alive) co_return;
    addImages(picked);
  } catch (const std::exception& error) {
    chatLog().warning("pick failed: " + log::errorTypeName(error));
    if (*alive) showNotice(QStringLiteral("Could not open the file."));
  }
}

QCoro::Task<> ChatPane::paste() {
  if (editing_ || busy_) co_return;
  const auto alive = alive_;
  const auto source = imageSource();
  const auto bytes = co_await source->pasteImage();
  if (!bytes || !*alive) co_return;
  addImages({state::PickedImage{state::pastedName(state::imageType(*bytes)), *bytes, false}});
}

// The reasons carry no full stop because the overlay shows them bare; onDrop adds one for the
// notice.
std::optional<QString> ChatPane::dropBlocked() const {
  if (editing_) return QStringLiteral("Finish the edit first");
  if (recording()) return QStringLiteral("Finish the voice message first");
  if (busy_) return QStringLiteral("Wait until the message is sent");
  return std::nullopt;
}

void ChatPane::dropHover(bool hovering) {
  // A drag over a pane that lies under a dialog counts as no hover, which also hides an overlay
  // already showing.
  if (hovering && underDialog()) hovering = false;
  if (hovering == dropHovering_) return;
  dropHovering_ = hovering;
  dropOverlay_->setText(dropBlocked().value_or(QStringLiteral("Drop to attach")));
  dropOverlay_->setGeometry(rect());
  dropOverlay_->setVisible(hovering);
  if (hovering) dropOverlay_->raise();
}

QCoro::Task<> ChatPane::onDrop(std::vector<DroppedItem> items) {
  dropHover(false);
  if (underDialog()) co_return;
  if (auto blocked = dropBlocked()) {
    showNotice(*blocked + QLatin1Char('.'));
    co_return;
  }
  const auto alive = alive_;
  // Both sides are made signed before subtracting, since an unsigned difference would wrap instead
  // of going below zero.
  const int room = std::max(
      0, static_cast<int>(state::kMaxPendingImages) - static_cast<int>(pending_.size()));
  // Up to ten files of 8 MiB, perhaps on a slow disk: read beside the event loop.
  ++dropsReading_;
  // The items move into the closure, so the reading thread never reaches into the pane.
  auto read = [items = std::move(items), room] { return readDropped(items, room); };
  const DropResult result = co_await voice::offThread(std::move(read));
  if (!*alive) co_return;
  --dropsReading_;
  // An edit, a recording or a send may have started while the files were read.
  if (auto blocked = dropBlocked()) {
    showNotice(*blocked + QLatin1Char('.'));
    co_return;
  }
  std::optional<QString> summary;
  // One notice for the whole drop, the first kind that applies: with two files too many and one of
  // a wrong type, only the excess is reported.
  if (result.more >= 1)
    summary = QString::fromLatin1(state::kTooMany);
  else if (result.wrongType >= 1)
    summary = QString::fromLatin1(state::kWrongType);
  else if (result.unreadable >= 1)
    summary = result.images.empty() ? QStringLiteral("Could not open the file.")
                                    : QStringLiteral("A folder or a file could not be attached.");
  if (!result.images.empty()) {
    // This runs before the summary is shown, because adding pictures without a refusal clears the
    // current notice.
    if (addImages(result.images)) co_return;  // its refusal stands
  }
  if (summary) showNotice(*summary);
}

}  // namespace orvel::ui::chat
