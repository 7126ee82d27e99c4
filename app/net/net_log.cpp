/*
 * Sends log lines to a Qt logging category and reduces an exception's type to a short readable
 * name for them.
 */
#include "net_log.hpp"

#include <cxxabi.h>

#include <QLoggingCategory>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace orvel::net {

LogFn qtLog(const char* logger) {
  // One category per logger name, alive for the whole process as Qt requires.
  auto category = std::make_shared<QLoggingCategory>(logger);
  // The category keeps the logger pointer without copying the text, so that text must outlive it.
  return [category](LogLevel level, const QString& message) {
    switch (level) {
      case LogLevel::fine:
        qCDebug(*category).noquote() << message;
        break;
      case LogLevel::info:
        qCInfo(*category).noquote() << message;
        break;
      case LogLevel::warning:
        qCWarning(*category).noquote() << message;
        break;
      case LogLevel::severe:
        qCCritical(*category).noquote() << message;
        break;
    }
  };
}

static QString shortName(const char* mangled) {
  int status = 0;
  // The demangler allocates with malloc, hence std::free; if it fails, the mangled name is used.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  QString name = QString::fromUtf8(status == 0 && demangled ? demangled.get() : mangled);
  // Drop namespaces and template arguments: "orvel::net::WsConnectError" is "WsConnectError".
  if (const auto angle = name.indexOf('<'); angle >= 0) name.truncate(angle);
  // Must follow the cut at the angle bracket: "a::Box<b::Item>" gives "Box", while the other order
  // would give "Item>".
  if (const auto colons = name.lastIndexOf("::"); colons >= 0) name = name.mid(colons + 2);
  return name;
}

QString typeName(const std::exception& e) {
  // Through the reference, typeid sees the thrown type, not std::exception.
  return shortName(typeid(e).name());
}

QString typeName(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return typeName(ex);
  } catch (...) {
    return QStringLiteral("unknown");
  }
}

}  // namespace orvel::net
