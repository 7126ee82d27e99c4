/*
 * Moves messages between the standard streams and the sessions' queues. On the way in, a reader
 * thread pulls a line, trims it, parses it and posts the result, until input ends or the receiving
 * side has closed. On the way out, the calling thread serialises a message and queues the text,
 * and a single writer loop adds the line end and writes it. Flush requests go through that same
 * queue, so their place in it is what shows that the earlier lines were handled.
 */
#include "helper/shell/ipc.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

#include "helper/lines/line_writer.hpp"
#include "helper/shell/helper_log.hpp"
#include "helper/shell/named_thread.hpp"

namespace orvel::helper::shell {
namespace {

constexpr const char* kTarget = "orvel_stream::ipc";

std::string errnoText(int error) {
  return std::strerror(error);
}

// Common loop of readToLive and readToWatch. It ends only with a message, the end of input or a
// read error; a blank or refused line costs just itself and the next one is tried.
template <class Message>
std::optional<Message> readMessage(StdinLineReader& reader,
                                   lines::LineParse<Message> (*parse)(std::string_view)) {
  while (true) {
    const auto result = reader.readLine();
    if (result == StdinLineReader::Result::error) {
      // A read error ends the loop just as the end of input does, so callers have one way to stop;
      // only this log entry tells the two apart.
      base::logEvent(base::LogLevel::warn, kTarget, "ipc: reading stdin failed; taking it as the end",
                {{"error", errnoText(reader.error())}});
      return std::nullopt;
    }
    if (result == StdinLineReader::Result::end) return std::nullopt;
    // `text` points into the reader's line buffer, so it holds only until the next readLine(),
    // which clears that buffer.
    const auto text = trimLine(reader.line());
    if (text.empty()) continue;
    auto parsed = parse(text);
    if (auto* message = std::get_if<Message>(&parsed)) return std::move(*message);
    const auto& refusal = std::get<lines::LineRefusal>(parsed);
    // Never the text: "start" and "hello" carry a room token.
    base::logEvent(base::LogLevel::warn, kTarget, "ipc: skipped a line that is not a message",
              {{"bytes", static_cast<std::uint64_t>(text.size())},
               {"category", categoryName(refusal.category)},
               {"line", static_cast<std::uint64_t>(refusal.line)},
               {"column", static_cast<std::uint64_t>(refusal.column)}});
  }
}

// write() may take fewer bytes than asked: with 10 bytes to go and 4 written, `data` moves on by 4
// and 6 remain for the next round. `error` is set only when the answer is false.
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

// Serialises before queueing, so the writer needs nothing of `message` once this returns. A
// message whose writer throws is logged and lost, and the caller goes on.
template <class Message>
void queueMessage(base::Sender<OutputItem>& queue, const Message& message,
                  std::string (*write)(const Message&)) {
  std::string text;
  try {
    text = write(message);
  } catch (const std::exception& error) {
    base::logEvent(base::LogLevel::error, kTarget, "ipc: a message did not serialize", {{"error", error.what()}});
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
  // Clearing here ends the life of every view taken from the previous line().
  line_.clear();
  while (true) {
    // Bytes left over from the last read are used up before reading again. With "ab\ncd" buffered,
    // the first call returns "ab\n" and leaves start_ at 3; the second takes "cd", finds no LF and
    // reads on, appending to the same line.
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
    // A last line without LF still counts as a line; the call after it reads again, gets nothing
    // and returns `end`.
    if (got == 0) return line_.empty() ? Result::end : Result::line;
  }
}

std::string_view trimLine(std::string_view line) {
  const auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  };
  while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
  while (!line.empty() && isSpace(line.back())) line.remove_suffix(1);
  return line;
}

std::optional<proto::ToLive> readToLive(StdinLineReader& reader) {
  return readMessage<proto::ToLive>(reader, lines::parseToLive);
}

std::optional<proto::ToWatch> readToWatch(StdinLineReader& reader) {
  return readMessage<proto::ToWatch>(reader, lines::parseToWatch);
}

FirstWatchMessage forwardWatchLines(StdinLineReader& reader) {
  while (auto message = readToWatch(reader)) {
    if (auto* hello = std::get_if<proto::ToWatchHello>(&*message)) return std::move(*hello);
    if (std::holds_alternative<proto::ToWatchStop>(*message)) return std::string("stop");
    base::logEvent(base::LogLevel::info, "orvel_stream::watch", "watch: a line before hello; ignored",
              {{"kind", kindName(*message)}});
  }
  return std::string("eof");
}

// Capturing `queue` by reference is enough, because the overload called here runs to its end
// before this function returns.
void liveStdinReader(base::Sender<LiveInput> queue, int fd) {
  liveStdinReader([&queue](LiveInput input) { return queue.send(std::move(input)); }, fd);
}

void liveStdinReader(const std::function<bool(LiveInput)>& post, int fd) {
  StdinLineReader reader(fd);
  while (auto message = readToLive(reader)) {
    // A closed queue means the session is over: the message in hand is dropped.
    if (!post(LiveInput{std::move(*message)})) return;
  }
  // Reached only when input ended or failed, so InputEnded comes after every message that was
  // posted.
  post(LiveInput{InputEnded{}});
}

void watchStdinReader(base::Sender<FirstWatchMessage> firstMessage, base::Sender<WatchCommand> commands,
                        int fd) {
  StdinLineReader reader(fd);
  auto first = forwardWatchLines(reader);
  const bool hello = std::holds_alternative<proto::ToWatchHello>(first);
  // Sent exactly once, whether it holds the hello or a close reason, and before anything goes out
  // on `commands`.
  firstMessage.send(std::move(first));
  firstMessage.reset();
  if (!hello) return;  // nothing more is read after a close reason
  // A stop read here is passed on like the other commands and does not end the loop; only the end
  // of input or a refused send does.
  while (auto message = readToWatch(reader)) {
    if (!commands.send(toWatchCommand(*message))) return;
  }
  commands.send(watch_command::Eof{});
}

// --- Output ---------------------------------------------------------------------------------

void ipcWriterLoop(base::Receiver<OutputItem> queue, int fd) {
  bool outputFailed = false;
  while (auto item = queue.recv()) {
    // One thread takes the items in order, so by the time a reply is reached every line queued
    // before it has been written or dropped. The check stands before the outputFailed test, so
    // that a failed output cannot leave a flush waiting.
    if (auto* reply = std::get_if<std::shared_ptr<std::promise<void>>>(&*item)) {
      (*reply)->set_value();
      continue;
    }
    if (outputFailed) continue;
    auto& line = std::get<std::string>(*item);
    // The LF joins the text before writing, so a line and its end go out in one write() unless the
    // kernel takes only part of it.
    line += '\n';
    int error = 0;
    if (!writeAll(fd, line.data(), line.size(), error)) {
      base::logEvent(base::LogLevel::warn, kTarget, "ipc: output closed; dropping lines",
                {{"error", errnoText(error)}});
      outputFailed = true;
    }
  }
}

// The static's initialiser runs once even when several threads make the first call together; the
// others wait for it, so there is only one writer thread.
base::Sender<OutputItem>& ipcSender() {
  // Kept for the life of the process: the writer's queue is never closed.
  static base::Sender<OutputItem>* sender = [] {
    auto [tx, rx] = base::makeChannel<OutputItem>();
    auto* kept = new base::Sender<OutputItem>(std::move(tx));
    // std::function needs a copyable callable; holding the receiver through a shared_ptr makes the
    // lambda one, whatever the receiver itself allows.
    auto receiver = std::make_shared<base::Receiver<OutputItem>>(std::move(rx));
    spawnNamedThread(
        "ipc-writer", [receiver] { ipcWriterLoop(std::move(*receiver), STDOUT_FILENO); },
        "ipc writer thread");
    return kept;
  }();
  return *sender;
}

void sendFromLive(base::Sender<OutputItem>& queue, const proto::FromLive& message) {
  queueMessage(queue, message, lines::writeFromLive);
}

void sendFromWatch(const proto::FromWatch& message) {
  queueMessage(ipcSender(), message, lines::writeFromWatch);
}

void printProbe(const proto::Probe& probe) {
  queueMessage(ipcSender(), probe, lines::writeProbe);
}

void printSourceList(const proto::SourceList& list) {
  queueMessage(ipcSender(), list, lines::writeSourceList);
}

bool flushIpcOutput(base::Sender<OutputItem>& queue, std::chrono::milliseconds limit) {
  auto reply = std::make_shared<std::promise<void>>();
  // The future has to be taken first, since `reply` is empty once it has been moved into the
  // queue.
  auto done = reply->get_future();
  if (!queue.send(std::move(reply))) return false;
  // After a timeout the request stays queued and owns its promise, so a late set_value() still has
  // a valid target.
  if (done.wait_for(limit) != std::future_status::ready) return false;
  // Being ready is not yet an answer: a promise destroyed without a value also makes the future
  // ready, and get() then throws.
  try {
    done.get();
    return true;
  } catch (const std::future_error&) {
    return false;  // dropped unanswered
  }
}

bool flushIpcOutput(std::chrono::milliseconds limit) {
  return flushIpcOutput(ipcSender(), limit);
}

// The flush has to come first, because exitProcess ends the process without waiting for the writer
// thread, and lines still queued would be lost.
void finishAndExit() {
  flushIpcOutput(kFinalFlushLimit);
  exitProcess(0);
}

}  // namespace orvel::helper::shell
