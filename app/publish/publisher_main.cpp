// `orvel-publish`: the publisher the stream service starts. Its lines with the service travel on
// standard input and output, one JSON object each ({"method": "ready"}, {"method": "line",
// "argument": text}); its diagnostics go to standard error, which the service logs.

#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <iostream>

#include "app/platform/qt_clock.hpp"
#include "app/publish/publisher.hpp"
#include "proto/json_text.hpp"

namespace {

void say(const std::string& text) {
  std::fprintf(stderr, "orvel stream: %s\n", text.c_str());
  std::fflush(stderr);
}

void call(const orvel::proto::Json& message) {
  const std::string line = orvel::proto::dumpJson(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  say("process up");
  orvel::platform::QtClock clock;
  auto publisher = std::make_shared<orvel::publish::Publisher>(orvel::publish::Publisher::Deps{
      .output =
          [](const std::string& line) {
            call({{"method", "line"}, {"argument", line}});
          },
      .say = say,
      .clock = &clock});

  // The service's calls, a line at a time; the end of input stops the stream and the process.
  std::string pending;
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char chunk[4096];
    const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) {
      input.setEnabled(false);
      publisher->take(R"({"t":"stop"})");
      QTimer::singleShot(0, &app, &QCoreApplication::quit);
      return;
    }
    pending.append(chunk, static_cast<std::size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      try {
        const auto message = orvel::proto::parseJson(line);
        if (message.is_object() && message.value("method", std::string()) == "line") {
          const auto argument = message.find("argument");
          publisher->take(argument != message.end() && argument->is_string()
                              ? argument->get<std::string>()
                              : std::string());
        }
      } catch (const std::exception&) {
        say("call not understood");
      }
    }
  });
  call({{"method", "ready"}});
  say("ready");
  return app.exec();
}
