#include "app/native/autostart.hpp"

#include "app/native/native_bridge.hpp"

namespace orvel::native {

namespace {

const std::string kRun(kRunKeyPath);
const std::string kApproval(kApprovalKeyPath);
const std::string kName(kValueName);

// The enabled mark: 2 followed by eleven 0 bytes.
Bytes enabledMark() {
  Bytes mark(12, 0);
  mark[0] = 2;
  return mark;
}

}  // namespace

std::string autostartCommand(const std::filesystem::path& exe, bool inTray) {
  return "\"" + exe.string() + "\"" + (inTray ? " --tray" : "");
}

std::optional<std::string> commandExecutable(std::string_view command) {
  if (command.empty() || command.front() != '"') return std::nullopt;
  const auto close = command.find('"', 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(command.substr(1, close - 1));
}

bool markDisables(const Bytes& mark) {
  return !mark.empty() && (mark[0] & 1) != 0;
}

QCoro::Task<std::optional<std::string>> NativeAutostart::command() {
  co_return co_await registryReadString(kRun, kName);
}

QCoro::Task<bool> NativeAutostart::enabled() {
  if (!co_await registryReadString(kRun, kName)) co_return false;
  const auto mark = co_await registryReadBytes(kApproval, kName);
  co_return !mark || !markDisables(*mark);
}

QCoro::Task<> NativeAutostart::set(bool on, bool inTray) {
  if (!on) {
    co_await registryWriteString(kRun, kName, std::optional<std::string>());
    co_return;
  }
  co_await registryWriteString(kRun, kName, std::optional<std::string>(autostartCommand(exe_, inTray)));
  const auto mark = co_await registryReadBytes(kApproval, kName);
  if (mark && (mark->empty() || markDisables(*mark)))
    co_await registryWriteBytes(kApproval, kName, std::optional<Bytes>(enabledMark()));
}

QCoro::Task<bool> NativeAutostart::heal(bool inTray) {
  const std::string expected = autostartCommand(exe_, inTray);
  const auto current = co_await registryReadString(kRun, kName);
  if (current == expected) co_return false;
  if (current) {
    // Another copy of the app that is still there keeps its entry. Paths are compared as they
    // are: this file system tells case apart.
    const auto other = commandExecutable(*current);
    std::error_code ignored;
    if (other && *other != exe_.string() && std::filesystem::exists(*other, ignored)) co_return false;
  }
  co_await registryWriteString(kRun, kName, std::optional<std::string>(expected));
  co_return true;
}

}  // namespace orvel::native
