#pragma once

// Where the network layer's log lines go. The app hands in its own named logger; without one,
// lines go to Qt's logging under the logger's name.

#include <QString>
#include <exception>
#include <functional>

namespace orvel::net {

enum class LogLevel { fine, info, warning, severe };

using LogFn = std::function<void(LogLevel level, const QString& message)>;

// Qt's logging under the category `logger` (FINE as debug).
LogFn qtLog(const char* logger);

// The short name of an exception's type ("ApiException", "WsConnectError"), for log lines that
// name a failure without its text.
QString typeName(const std::exception& e);
QString typeName(std::exception_ptr e);

}  // namespace orvel::net
