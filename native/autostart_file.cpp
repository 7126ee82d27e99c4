/*
 * Keeps the start-with-the-desktop setting in an XDG autostart file and answers the app's
 * registry-style reads and writes from it. Each registry function first checks that the key and
 * value name fit its kind, then works on the file at the path the environment gives at that
 * moment, so nothing is cached between calls. A read loads the lines and looks up keys in the
 * "[Desktop Entry]" group; a write changes single keys in the loaded lines and replaces the whole
 * file, which keeps unrelated lines and groups. Command lines pass through two layers of escaping,
 * and reading has to undo them in the reverse order.
 */
#include "native/autostart_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "native/native_runtime.hpp"

namespace orvel::native {

namespace {

// Compared with the whole line, so a header with trailing spaces does not open the group.
constexpr std::string_view kGroup = "[Desktop Entry]";
// Together with "Hidden" this carries the on/off mark; readApproval looks at both, so
// writeApproval has to keep the two in agreement.
constexpr std::string_view kEnabledKey = "X-GNOME-Autostart-enabled";
constexpr std::string_view kHiddenKey = "Hidden";

// Characters that make an Exec argument need quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// Quotes one argument for an Exec line. An empty argument becomes a pair of quotes, as it would
// otherwise vanish between the spaces. "%" is doubled with or without quotes because a single one
// starts a field code: the argument 5% $x becomes "5%% \$x" with its quotes.
std::string quoteArgument(std::string_view arg) {
  std::string out;
  const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  if (quote) out += '"';
  for (char c : arg) {
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

// The general escapes of a string value.
std::string escapeValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Undoes escapeValue and also reads "\s" as a space. A backslash at the very end stays as it is.
std::string unescapeValue(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      // An unknown escape keeps its backslash, so a sequence such as \$ reaches execArguments
      // whole and is resolved there.
      default:
        out += '\\';
        out += text[i];
    }
  }
  return out;
}

// The arguments of an Exec line; field codes (%f, %u, ...) are dropped, "%%" is a "%".
std::vector<std::string> execArguments(std::string_view exec) {
  std::vector<std::string> args;
  std::string current;
  bool inArg = false;
  // Set when an argument begins with a field code; if nothing else joins it, flush drops the
  // argument.
  bool fieldOnly = false;
  auto flush = [&] {
    // An empty quoted argument is kept, since fieldOnly is false for it, while a lone %u leaves no
    // argument at all.
    if (inArg && !(fieldOnly && current.empty())) args.push_back(current);
    current.clear();
    inArg = false;
    fieldOnly = false;
  };
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      flush();
    } else if (c == '"') {
      inArg = true;
      // Stops on the closing quote, which the outer loop then steps over; without one, the rest of
      // the text belongs to the argument. Text right after the quote joins the same argument, so
      // "a"b reads as ab.
      for (++i; i < exec.size() && exec[i] != '"'; ++i) {
        // The backslash is skipped only before the four characters that quoteArgument escapes;
        // before any other it is ordinary text.
        if (exec[i] == '\\' && i + 1 < exec.size() &&
            std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos)
          ++i;
        if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == '%') ++i;
        current += exec[i];
      }
    } else if (c == '%' && i + 1 < exec.size()) {
      if (exec[i + 1] == '%') {
        current += '%';
      } else if (!inArg) {
        fieldOnly = true;
      }
      // A field code inside an argument is cut out and the text around it stays joined: a%fb reads
      // as ab. A "%" that ends the line does not come here and is kept as a character.
      inArg = true;
      ++i;
    } else {
      inArg = true;
      current += c;
    }
  }
  flush();
  return args;
}

// "key=" lines of the entry's group: the index of the key's line, or none.
std::optional<std::size_t> findKey(const std::vector<std::string>& lines, std::string_view key) {
  bool inGroup = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (!line.empty() && line[0] == '[') {
      // Any other header closes the group, so an Exec line of a desktop action is not taken for
      // the entry's own.
      inGroup = line == kGroup;
      continue;
    }
    if (!inGroup) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string_view name(line.data(), eq);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    // The first of several equal keys wins. A localized key such as "Name[de]" is a different name
    // and does not match "Name".
    if (name == key) return i;
  }
  return std::nullopt;
}

// Gives the raw text after the first "=", without leading spaces but with its escapes. A key with
// nothing after the "=" yields an empty string, not none.
std::optional<std::string> keyValue(const std::vector<std::string>& lines, std::string_view key) {
  const auto at = findKey(lines, key);
  if (!at) return std::nullopt;
  std::string_view value(lines[*at]);
  value.remove_prefix(value.find('=') + 1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return std::string(value);
}

// Replaces the key's line in place, adds it when absent, or removes it when there is no value. The
// value goes in as given, so the caller must have escaped it.
void setKey(std::vector<std::string>& lines, std::string_view key,
            const std::optional<std::string>& value) {
  const auto at = findKey(lines, key);
  if (!value) {
    if (at) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*at));
    return;
  }
  std::string line = std::string(key) + "=" + *value;
  if (at) {
    lines[*at] = std::move(line);
    return;
  }
  // After the group's last key.
  std::size_t group = lines.size();
  for (std::size_t i = 0; i < lines.size() && group == lines.size(); ++i)
    if (lines[i] == kGroup) group = i;
  // Without the group its header goes in at the top; an empty file thus becomes the header
  // followed by the key.
  if (group == lines.size()) {
    lines.insert(lines.begin(), std::string(kGroup));
    group = 0;
  }
  // Runs to the next header or the end, then back over blank lines. With the header at 0, a key at
  // 1, a blank at 2 and another header at 3, the new line goes in at 2.
  std::size_t insert = group + 1;
  while (insert < lines.size() && !(!lines[insert].empty() && lines[insert][0] == '[')) ++insert;
  while (insert > group + 1 && lines[insert - 1].empty()) --insert;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insert), std::move(line));
}

// Only the exact text "true" counts; "True" or "1" does not.
bool isTrue(const std::optional<std::string>& value) {
  return value && *value == "true";
}

// Reads errno, so it has to be called before any cleanup call that could change it.
std::string systemError(const std::string& step) {
  return step + ": " + std::strerror(errno);
}

}  // namespace

std::filesystem::path autostartFilePath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  // A relative XDG_CONFIG_HOME is ignored, as the base directory specification asks.
  if (config && *config == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && *home ? home : ".") / ".config";
  }
  return base / "autostart" / "Orvel.desktop";
}

// A leading quoted part is taken whole as the program, so its path may hold spaces; what follows
// is split at spaces and tabs. The command "/opt/My App/Orvel" --tray gives two arguments, and
// only the first needs quotes again.
std::string execOfCommand(std::string_view command) {
  std::vector<std::string> args;
  std::string_view rest = command;
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (!rest.empty() && rest.front() == '"') {
    const auto close = rest.find('"', 1);
    // Without a closing quote everything after the opening one is the program.
    if (close == std::string_view::npos) {
      args.emplace_back(rest.substr(1));
      rest = {};
    } else {
      args.emplace_back(rest.substr(1, close - 1));
      rest.remove_prefix(close + 1);
    }
  }
  std::string current;
  for (char c : rest) {
    if (c == ' ' || c == '\t') {
      // Runs of blanks add no empty arguments. The clear that follows gives the moved-from string
      // a known state.
      if (!current.empty()) args.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) args.push_back(std::move(current));
  std::string exec;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) exec += ' ';
    exec += quoteArgument(args[i]);
  }
  // Quoting comes first and the general escapes last: the argument a$b becomes "a\$b" and is
  // stored as "a\\$b".
  return escapeValue(exec);
}

// Undoes the general escapes before splitting, the reverse of execOfCommand. The program is quoted
// even without spaces, so /opt/Orvel --tray %u comes back as "/opt/Orvel" --tray.
std::string commandOfExec(std::string_view exec) {
  const std::vector<std::string> args = execArguments(unescapeValue(exec));
  std::string command;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i == 0) {
      command += '"' + args[0] + '"';
      continue;
    }
    command += ' ';
    if (args[i].find(' ') != std::string::npos)
      command += '"' + args[i] + '"';
    else
      command += args[i];
  }
  return command;
}

std::optional<std::vector<std::string>> AutostartFile::readLines() const {
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    // A missing file is an ordinary answer, none; a file that exists but cannot be opened is a
    // Failure, so a write does not mistake it for an empty entry.
    if (!std::filesystem::exists(path_)) return std::nullopt;
    throw Failure(systemError("open " + path_.string()));
  }
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    // Lines ending in CR LF lose the CR here, and writeLines puts back a plain newline.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

void AutostartFile::writeLines(const std::vector<std::string>& lines) const {
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  if (ec) throw Failure("create " + path_.parent_path().string() + ": " + ec.message());
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  // A reader never sees half a file: write beside it, flush to disk, then rename over it.
  const std::string temp = path_.string() + ".tmp-" + std::to_string(::getpid());
  // The temporary file lies in the same folder, so the rename stays within one file system.
  // O_TRUNC empties a leftover with the same name.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw Failure(systemError("open " + temp));
  std::size_t written = 0;
  while (written < text.size()) {
    // write may take only part of the text or be interrupted by a signal; the loop goes on from
    // what was written.
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string error = systemError("write " + temp);
      ::close(fd);
      ::unlink(temp.c_str());
      throw Failure(error);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const std::string error = systemError("sync " + temp);
    ::unlink(temp.c_str());
    throw Failure(error);
  }
  // Until this succeeds the old entry is untouched, so the failures above leave it as it was.
  if (::rename(temp.c_str(), path_.c_str()) != 0) {
    const std::string error = systemError("rename " + temp);
    ::unlink(temp.c_str());
    throw Failure(error);
  }
}

// None means either no file or an entry without an Exec line.
std::optional<std::string> AutostartFile::readRun() const {
  const auto lines = readLines();
  if (!lines) return std::nullopt;
  const auto exec = keyValue(*lines, "Exec");
  if (!exec) return std::nullopt;
  return commandOfExec(*exec);
}

void AutostartFile::writeRun(const std::optional<std::string>& command) const {
  if (!command) {
    // Removing an entry that is already gone counts as done.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) throw Failure(systemError("remove " + path_.string()));
    return;
  }
  // Starts from the existing lines, so the enabled mark and keys set by others outlive a new
  // command.
  auto lines = readLines().value_or(std::vector<std::string>{});
  setKey(lines, "Type", std::string("Application"));
  // A name already in the entry is kept.
  if (!keyValue(lines, "Name")) setKey(lines, "Name", std::string("Orvel"));
  setKey(lines, "Exec", execOfCommand(*command));
  writeLines(lines);
}

std::optional<Bytes> AutostartFile::readApproval() const {
  const auto lines = readLines();
  if (!lines) return std::nullopt;
  const auto enabled = keyValue(*lines, kEnabledKey);
  Bytes mark(12, 0);
  // Either sign of being off wins: an entry with "Hidden=true" reads as off even when its enabled
  // key says "true". The first byte is then 3, whose low bit is the one writeApproval tests.
  if (isTrue(keyValue(*lines, kHiddenKey)) || (enabled && *enabled == "false")) {
    mark[0] = 3;
    return mark;
  }
  if (isTrue(enabled)) {
    mark[0] = 2;
    return mark;
  }
  // Neither key says anything recognised, which differs from an entry that is explicitly on.
  return std::nullopt;
}

void AutostartFile::writeApproval(const std::optional<Bytes>& mark) const {
  auto lines = readLines();
  if (!lines) return;
  // Only the low bit of the first byte counts: 3 switches off, 2 switches on, and an empty mark
  // switches on as well.
  const bool disabled = mark && !mark->empty() && ((*mark)[0] & 1);
  if (!mark) {
    setKey(*lines, kEnabledKey, std::nullopt);
    setKey(*lines, kHiddenKey, std::nullopt);
  } else if (disabled) {
    setKey(*lines, kEnabledKey, std::string("false"));
    setKey(*lines, kHiddenKey, std::string("true"));
  } else {
    setKey(*lines, kEnabledKey, std::string("true"));
    // "Hidden" has to go as well, or readApproval would still report the entry as off.
    setKey(*lines, kHiddenKey, std::nullopt);
  }
  writeLines(*lines);
}

namespace {

enum class Which { run, approval };

// Maps a key and value name to what the file can hold; any other pair throws, so no write is
// silently lost.
Which which(const std::string& key, const std::string& name) {
  if (name == kAutostartValue) {
    if (key == kRunKey) return Which::run;
    if (key == kApprovalKey) return Which::approval;
  }
  throw Failure("registry value not kept on this system: " + key + "\\" + name);
}

}  // namespace

std::optional<std::string> registryReadString(const std::string& key, const std::string& name) {
  // The command is text and the mark is bytes; asking for one through the other's function fails
  // before the file is touched.
  if (which(key, name) != Which::run) throw Failure("registry value is not a string: " + key + "\\" + name);
  return AutostartFile(autostartFilePath()).readRun();
}

void registryWriteString(const std::string& key, const std::string& name,
                         const std::optional<std::string>& value) {
  if (which(key, name) != Which::run) throw Failure("registry value is not a string: " + key + "\\" + name);
  AutostartFile(autostartFilePath()).writeRun(value);
}

std::optional<Bytes> registryReadBytes(const std::string& key, const std::string& name) {
  if (which(key, name) != Which::approval) throw Failure("registry value is not binary: " + key + "\\" + name);
  return AutostartFile(autostartFilePath()).readApproval();
}

void registryWriteBytes(const std::string& key, const std::string& name,
                        const std::optional<Bytes>& value) {
  if (which(key, name) != Which::approval) throw Failure("registry value is not binary: " + key + "\\" + name);
  AutostartFile(autostartFilePath()).writeApproval(value);
}

}  // namespace orvel::native
