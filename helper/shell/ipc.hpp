#pragma once

// Lines between the app and the helper. Input: one reader thread per session cuts standard
// input into lines, trims them and delivers each accepted message. Output: every line of the
// process goes through one queue to the one thread that writes standard output, "ipc-writer".

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/channel.hpp"
#include "helper/lines/line_reader.hpp"
#include "helper/shell/session_queues.hpp"

namespace orvel::helper::shell {

inline constexpr std::chrono::seconds kFinalFlushLimit{5};

// --- Input ----------------------------------------------------------------------------------

// A file descriptor read through an 8192-byte buffer, cut into lines at LF. The line buffer is
// reused and grows to the longest line; the bytes need not be UTF-8.
class StdinLineReader {
 public:
  enum class Result { line, end, error };

  explicit StdinLineReader(int fd = 0) : fd_(fd) {}

  // The next line, with its LF when it had one; `end` at the end of input.
  Result readLine();
  const std::string& line() const { return line_; }
  // errno of the failed read after Result::error.
  int error() const { return error_; }

 private:
  int fd_;
  char buffer_[8192];
  std::size_t start_ = 0;
  std::size_t filled_ = 0;
  std::string line_;
  int error_ = 0;
};

// Trims space, tab, LF, form feed and CR from both ends; a vertical tab stays.
std::string_view trimLine(std::string_view line);

// The next accepted message, or none at the end of input or on a read error. Blank lines are
// skipped silently; a refused line is logged by its length and refusal, never by its text.
std::optional<proto::ToLive> readToLive(StdinLineReader& reader);
std::optional<proto::ToWatch> readToWatch(StdinLineReader& reader);

// Until the first hello: the hello, or "eof" when the input ends first, "stop" when a stop comes
// first; other messages before it are logged by kind and dropped.
FirstWatchMessage forwardWatchLines(StdinLineReader& reader);

// Body of "live-stdin".
void liveStdinReader(base::Sender<LiveInput> queue, int fd = 0);
// The same for a session whose queue carries more than the lines: `post` hands one input on and
// answers false once the session's queue is closed.
void liveStdinReader(const std::function<bool(LiveInput)>& post, int fd = 0);
// Body of "watch-stdin".
void watchStdinReader(base::Sender<FirstWatchMessage> firstMessage, base::Sender<WatchCommand> commands,
                        int fd = 0);

// --- Output ---------------------------------------------------------------------------------

// A line without its line end, or a flush request answered once every earlier item is handled.
using OutputItem = std::variant<std::string, std::shared_ptr<std::promise<void>>>;

// The process-wide output queue; the first use starts "ipc-writer" on standard output.
base::Sender<OutputItem>& ipcSender();

// Writes each line with one LF and flushes; after the first failed write every later line is
// dropped (logged once), and flush requests are still answered.
void ipcWriterLoop(base::Receiver<OutputItem> queue, int fd);

// Serialise and queue; never blocks and never fails to the caller.
void sendFromLive(base::Sender<OutputItem>& queue, const proto::FromLive& message);
void sendFromWatch(const proto::FromWatch& message);
void printProbe(const proto::Probe& probe);
void printSourceList(const proto::SourceList& list);

// True when every line queued before the call was handled by the writer within `limit`.
bool flushIpcOutput(std::chrono::milliseconds limit);
bool flushIpcOutput(base::Sender<OutputItem>& queue, std::chrono::milliseconds limit);

// Flushes for at most 5 s and ends the process with status 0 whatever the flush gave.
[[noreturn]] void finishAndExit();

}  // namespace orvel::helper::shell
