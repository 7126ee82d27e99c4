#pragma once

// Opening the addresses found in message text. Every view opens an address through `openLink`,
// a hook that tests replace; it holds `launchLink`, which asks the desktop.

#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

namespace orvel::ui::chat {

// The address of a link run: "https://" put before a "www." text; only http and https
// addresses are opened, anything else stays plain text.
std::optional<QUrl> linkUri(const QString& text);

// Asks the desktop to open the address with its default handler; failures are logged on
// "links" and never reach the caller.
void launchLink(const QUrl& address);

// The hook every view opens addresses through.
using LinkOpener = std::function<void(const QUrl&)>;
LinkOpener& openLink();

}  // namespace orvel::ui::chat
