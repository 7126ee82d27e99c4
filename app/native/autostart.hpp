#pragma once

// Starting with the desktop session, optionally hidden in the tray: the command line under the
// Run value "Orvel" and its StartupApproved mark, through the native registry operations (which
// keep them in the XDG autostart entry).

#include <qcoro/qcorotask.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "native/native_record.hpp"

namespace orvel::native {

// The start-with-the-desktop entry as the controller uses it; failures are thrown.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual QCoro::Task<bool> enabled() = 0;
  virtual QCoro::Task<> set(bool on, bool inTray) = 0;
  // True after rewriting the entry for this executable.
  virtual QCoro::Task<bool> heal(bool inTray) = 0;
};

inline constexpr std::string_view kRunKeyPath = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kApprovalKeyPath =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
inline constexpr std::string_view kValueName = "Orvel";

// The executable in double quotes, then " --tray" when starting in the tray.
std::string autostartCommand(const std::filesystem::path& exe, bool inTray);
// The path between the double quotes that open the command; none without them.
std::optional<std::string> commandExecutable(std::string_view command);
// A mark that is not empty and whose first byte is odd switches the entry off.
bool markDisables(const Bytes& mark);

class NativeAutostart final : public Autostart {
 public:
  // `exe`: the resolved path of the running executable.
  explicit NativeAutostart(std::filesystem::path exe) : exe_(std::move(exe)) {}

  // The Run value.
  QCoro::Task<std::optional<std::string>> command();
  QCoro::Task<bool> enabled() override;
  QCoro::Task<> set(bool on, bool inTray) override;
  QCoro::Task<bool> heal(bool inTray) override;

 private:
  std::filesystem::path exe_;
};

}  // namespace orvel::native
