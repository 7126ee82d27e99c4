/*
 * Turns a byte stream into typed messages for the session threads, and messages back into lines on
 * standard output. Inbound, a reader loop cuts lines, parses them and queues the results until the
 * input ends or the receiver is gone. Outbound, callers serialize on their own thread and queue
 * the text; one writer thread, started by the first use of the process-wide sender, does the
 * writing, so queued lines don't mix. A flush is a promise sent through that same queue, so it
 * covers only what was queued before it.
 */
#include "ipc.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

#include "line_writer.hpp"
#include "log.hpp"
#include "named_thread.hpp"

namespace orvel::stream {
namespace {

constexpr const char* kTarget = "orvel_stream::ipc";

std::string errnoText(int error) {
  return std::strerror(error);
}

// Blank and refused lines are passed over, so one bad line doesn't end the session. None stands
// for both the end of input and a failed read; callers can't tell them apart.
template <class Message>
std::optional<Message> readMessage(StdinLineReader& reader,
                                   LineParse<Message> (*parse)(std::string_view)) {
  while (true) {
    const auto result = reader.readLine();
    if (result == StdinLineReader::Result::error) {
      log_event(Level::warn, kTarget, "ipc: reading stdin failed; taking it as the end",
                {{"error", errnoText(reader.error())}});
      return std::nullopt;
    }
    if (result == StdinLineReader::Result::end) return std::nullopt;
    const auto text = trim_line(reader.line());
    if (text.empty()) continue;
    auto parsed = parse(text);
    if (auto* message = std::get_if<Message>(&parsed)) return std::move(*message);
    const auto& refusal = std::get<LineRefusal>(parsed);
    // Never the text: "start" and "hello" carry a room token.
    log_event(Level::warn, kTarget, "ipc: skipped a line that is not a message",
              {{"bytes", static_cast<std::uint64_t>(text.size())},
               {"category", category_name(refusal.category)},
               {"line", static_cast<std::uint64_t>(refusal.line)},
               {"column", static_cast<std::uint64_t>(refusal.column)}});
  }
}

// A write may take only part of the data: if 4 of 10 bytes go out, the loop goes on at byte 4 with
// 6 left. `error` is set only when this returns false.
bool writeAll(int fd, const char* data, std::size_t size, int& error) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// A message that fails to serialize costs just itself: it is logged, nothing is queued, and the
// caller isn't told.
template <class Message>
void queueMessage(Sender<OutputItem>& queue, const Message& message,
                  std::string (*write)(const Message&)) {
  std::string text;
  try {
    text = write(message);
  } catch (const std::exception& error) {
    log_event(Level::error, kTarget, "ipc: a message did not serialize", {{"error", error.what()}});
    return;
  }
  queue.send(std::move(text));  // a gone writer drops it silently
}

std::string_view kindName(const proto::ToWatch& message) {
  return std::visit([](const auto& kind) -> std::string_view { return kind.kTag; }, message);
}

}  // namespace

// --- Input ----------------------------------------------------------------------------------

StdinLineReader::Result StdinLineReader::readLine() {
  // Ends the life of the text handed out before: views into `line()` must not be kept across
  // calls.
  line_.clear();
  while (true) {
    // Bytes left from the last read come first. With "ab\ncd" in the buffer, one call takes 3
    // bytes and returns; the next takes "cd" and reads on for the rest of that line.
    if (start_ < filled_) {
      const char* begin = buffer_ + start_;
      const auto* lf = static_cast<const char*>(std::memchr(begin, '\n', filled_ - start_));
      const std::size_t take = lf ? static_cast<std::size_t>(lf - begin) + 1 : filled_ - start_;
      line_.append(begin, take);
      start_ += take;
      if (lf) return Result::line;
    }
    const ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
    if (got < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return Result::error;
    }
    start_ = 0;
    filled_ = static_cast<std::size_t>(got);
    // Text without a closing newline still counts as a line; the call after it reads again and
    // reports the end.
    if (got == 0) return line_.empty() ? Result::end : Result::line;
  }
}

// The result points into the argument, without a copy. " {}\r\n" gives "{}"; a line of blanks
// gives an empty view, which readMessage skips.
std::string_view trim_line(std::string_view line) {
  const auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  };
  while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
  while (!line.empty() && isSpace(line.back())) line.remove_suffix(1);
  return line;
}

std::optional<proto::ToLive> read_to_live(StdinLineReader& reader) {
  return readMessage<proto::ToLive>(reader, parse_to_live);
}

std::optional<proto::ToWatch> read_to_watch(StdinLineReader& reader) {
  return readMessage<proto::ToWatch>(reader, parse_to_watch);
}

// Yields the hello itself or, as a string, the reason there will be none: "stop" or "eof".
FirstWatchMessage forward_watch_lines(StdinLineReader& reader) {
  while (auto message = read_to_watch(reader)) {
    if (auto* hello = std::get_if<proto::ToWatchHello>(&*message)) return std::move(*hello);
    if (std::holds_alternative<proto::ToWatchStop>(*message)) return std::string("stop");
    log_event(Level::info, "orvel_stream::watch", "watch: a line before hello; ignored",
              {{"kind", kindName(*message)}});
  }
  return std::string("eof");
}

void live_stdin_reader(Sender<LiveInput> queue, int fd) {
  StdinLineReader reader(fd);
  while (auto message = read_to_live(reader)) {
    // A closed queue means the session is over: the message in hand is dropped.
    if (!queue.send(LiveInput{std::move(*message)})) return;
  }
  queue.send(LiveInput{InputEnded{}});
}

void watch_stdin_reader(Sender<FirstWatchMessage> firstMessage, Sender<WatchCommand> commands,
                        int fd) {
  StdinLineReader reader(fd);
  auto first = forward_watch_lines(reader);
  const bool hello = std::holds_alternative<proto::ToWatchHello>(first);
  firstMessage.send(std::move(first));
  // Lets the receiver see the end of this channel now, not when the thread finishes reading
  // commands.
  firstMessage.reset();
  if (!hello) return;  // nothing more is read after a close reason
  while (auto message = read_to_watch(reader)) {
    if (!commands.send(to_watch_command(*message))) return;
  }
  // A failed read arrives here too, so the session gets Eof either way.
  commands.send(watch_command::Eof{});
}

// --- Output ---------------------------------------------------------------------------------

void ipc_writer_loop(Receiver<OutputItem> queue, int fd) {
  bool outputFailed = false;
  while (auto item = queue.recv()) {
    // Answered in queue order, once the lines ahead were written or dropped.
    if (auto* reply = std::get_if<std::shared_ptr<std::promise<void>>>(&*item)) {
      (*reply)->set_value();
      continue;
    }
    // After a failure the loop keeps draining, so the queue doesn't grow and flushes still get
    // their answer.
    if (outputFailed) continue;
    auto& line = std::get<std::string>(*item);
    line += '\n';
    int error = 0;
    if (!writeAll(fd, line.data(), line.size(), error)) {
      log_event(Level::warn, kTarget, "ipc: output closed; dropping lines",
                {{"error", errnoText(error)}});
      outputFailed = true;
    }
  }
}

Sender<OutputItem>& ipc_sender() {
  // Kept for the life of the process: the writer's queue is never closed.
  static Sender<OutputItem>* sender = [] {
    auto [tx, rx] = makeChannel<OutputItem>();
    auto* kept = new Sender<OutputItem>(std::move(tx));
    // Receiver can't be copied; the shared pointer keeps the lambda copyable.
    auto receiver = std::make_shared<Receiver<OutputItem>>(std::move(rx));
    spawn_named_thread(
        "ipc-writer", [receiver] { ipc_writer_loop(std::move(*receiver), STDOUT_FILENO); },
        "ipc writer thread");
    return kept;
  }();
  return *sender;
}

void send_from_live(Sender<OutputItem>& queue, const proto::FromLive& message) {
  queueMessage(queue, message, write_from_live);
}

void send_from_watch(const proto::FromWatch& message) {
  queueMessage(ipc_sender(), message, write_from_watch);
}

void print_probe(const proto::Probe& probe) {
  queueMessage(ipc_sender(), probe, write_probe);
}

void print_source_list(const proto::SourceList& list) {
  queueMessage(ipc_sender(), list, write_source_list);
}

bool flush_ipc_output(Sender<OutputItem>& queue, std::chrono::milliseconds limit) {
  auto reply = std::make_shared<std::promise<void>>();
  auto done = reply->get_future();
  // The queue gets the only reference. If the item is discarded unanswered, the promise dies with
  // it and `get` below throws at once instead of the wait running to its limit. After a time-out
  // the writer can still answer it harmlessly.
  if (!queue.send(std::move(reply))) return false;
  if (done.wait_for(limit) != std::future_status::ready) return false;
  try {
    done.get();
    return true;
  } catch (const std::future_error&) {
    return false;  // dropped unanswered
  }
}

bool flush_ipc_output(std::chrono::milliseconds limit) {
  return flush_ipc_output(ipc_sender(), limit);
}

// The flush result is ignored: output that is stuck delays the exit by kFinalFlushLimit at most,
// and the status is 0 regardless.
void finish_and_exit() {
  flush_ipc_output(kFinalFlushLimit);
  exit_process(0);
}

}  // namespace orvel::stream
