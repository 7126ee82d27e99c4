#include "app/ui/chat/links.hpp"

#include <QDesktopServices>

#include "app/log/logging.hpp"

namespace orvel::ui::chat {

namespace {

bool isHex(QChar c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// A "%" that starts no escape stands for itself; the escapes written out stay as they are.
QString encodeStrayPercents(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == u'%' && !(i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])))
      out += QStringLiteral("25");
  }
  return out;
}

}  // namespace

std::optional<QUrl> linkUri(const QString& text) {
  QString address = text;
  if (text.startsWith(QStringLiteral("www."), Qt::CaseInsensitive))
    address = QStringLiteral("https://") + text;
  // Parsed as a browser reads an address typed in: characters a URI may not hold as they are
  // ("|", "{", "^", ...) are percent-encoded rather than refused.
  const QUrl url(encodeStrayPercents(address), QUrl::TolerantMode);
  if (!url.isValid()) return std::nullopt;
  const QString scheme = url.scheme().toLower();
  if (scheme != QStringLiteral("http") && scheme != QStringLiteral("https")) return std::nullopt;
  return url;
}

void launchLink(const QUrl& address) {
  const log::Logger log("links");
  try {
    if (!QDesktopServices::openUrl(address)) log.warning("link not opened");
  } catch (const std::exception& error) {
    log.warning("link not opened: " + log::errorTypeName(error));
  }
}

LinkOpener& openLink() {
  static LinkOpener opener = launchLink;
  return opener;
}

}  // namespace orvel::ui::chat
