#pragma once

// The update manifest the server offers ("version.json"), its reader, the fetch from the logged-in
// server, and the version comparison.

#include <qcoro/qcorotask.h>

#include <QNetworkAccessManager>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/clock.hpp"
#include "proto/wire.hpp"

namespace orvel::update {

struct AppManifest {
  std::string version;  // "1.2.3", without surrounding white space
  QUrl url;             // absolute after fetchManifest
  std::string sha256;   // lower-case hexadecimal
  std::int64_t size = 0;
  std::string date;  // shown as the server wrote it
  std::vector<std::string> notes;

  friend bool operator==(const AppManifest&, const AppManifest&) = default;
};

// Reads a decoded manifest; throws ManifestFormatError ("manifest field \"size\"", ...).
// The version is kept trimmed: the checked text is the one that later names files and folders.
AppManifest readManifest(const proto::Json& json);

// Whether `version` is newer than `own`; both must be major.minor.patch (surrounding white
// space ignored), otherwise false.
bool isNewer(const std::string& version, const std::string& own);

inline constexpr const char* kDesktopManifestPath = "/dl/app/version.json";

// The server's manifest, or none: the server is not https, has no manifest, redirects, or names
// a file that is not https on its own host and port. Throws on network failures, time limits,
// other statuses ("manifest status 500") and malformed manifests.
QCoro::Task<std::optional<AppManifest>> fetchManifest(QNetworkAccessManager& http,
                                                      platform::Clock& clock, QUrl server,
                                                      QString path = kDesktopManifestPath);

// The port of an https or http address, with the scheme's default when it has none.
int effectivePort(const QUrl& url);

}  // namespace orvel::update
