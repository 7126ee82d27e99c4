// A stand-in for `orvel-stream` in the app's tests: the same command line, lines in and out, and
// a behaviour chosen by ORVEL_FAKE_HELPER. Every input line is appended to the file named by
// ORVEL_FAKE_HELPER_RECORD (one line each, "EOF" when the input ends), so a test can see what
// the app sent.
//
// ORVEL_FAKE_HELPER_LIVE, _WATCH, _PROBE and _SOURCES choose the mode of one command alone.
//
//   live    normal | silent | ended:<reason> | exit | error | slow-end | stats
//   watch   normal | closed:<reason> | prefs-back | exit | ignore-stop | report
//   probe   normal | silent | exit | bad      (ORVEL_FAKE_PROBE replaces the answer)
//   sources normal | empty | bad              (ORVEL_FAKE_SOURCES replaces the answer)
//   any     two-lines-exit | grandchild | ignore-eof | bad-utf8 | long-line | deaf

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace {

std::string env(const char* name, const char* fallback = "") {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

void record(const std::string& line) {
  const std::string path = env("ORVEL_FAKE_HELPER_RECORD");
  if (path.empty()) return;
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
}

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

bool readLine(std::string& line) {
  if (!std::getline(std::cin, line)) {
    record("EOF");
    return false;
  }
  record(line);
  return true;
}

bool has(const std::string& line, const char* tag) {
  return line.find(std::string("\"t\":\"") + tag + "\"") != std::string::npos;
}

void sleepFor(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Waits for the kill, whatever comes in.
[[noreturn]] void hang() {
  std::string line;
  while (readLine(line)) {
  }
  for (;;) sleepFor(1000);
}

int live(const std::string& mode) {
  std::string line;
  bool started = false;
  while (readLine(line)) {
    if (has(line, "start") && !started) {
      started = true;
      if (mode == "silent") continue;
      say(R"({"t":"state","d":{"state":"starting","reason":null}})");
      say(R"({"t":"state","d":{"state":"live","reason":null}})");
      if (mode.rfind("ended:", 0) == 0) {
        say(R"({"t":"state","d":{"state":"ended","reason":")" + mode.substr(6) + R"("}})");
        return 0;
      }
      if (mode.rfind("error-ended:", 0) == 0) {
        say(R"({"t":"error","d":{"message":"The stream did not start."}})");
        say(R"({"t":"state","d":{"state":"ended","reason":")" + mode.substr(12) + R"("}})");
        return 0;
      }
      if (mode == "exit") return 0;
      if (mode == "error") say(R"({"t":"error","d":{"message":"Game sound cannot be captured."}})");
      if (mode == "stats")
        say(R"({"t":"stats","d":{"codec":"h264","width":1916,"height":1078,"fps":29.5,"kbps":5400,"target_kbps":6000,"keyframes":3,"game_audio":false,"encoder":"x264"}})");
      continue;
    }
    if (has(line, "stop")) {
      if (mode == "slow-end") hang();
      if (mode != "silent") say(R"({"t":"state","d":{"state":"ended","reason":"stop"}})");
      return 0;
    }
  }
  if (mode != "silent") say(R"({"t":"state","d":{"state":"ended","reason":"stop"}})");
  return 0;
}

int watch(const std::string& mode) {
  std::string line;
  bool hello = false;
  while (readLine(line)) {
    if (has(line, "hello") && !hello) {
      hello = true;
      if (mode.rfind("closed:", 0) == 0) {
        say(R"({"t":"closed","d":{"reason":")" + mode.substr(7) + R"("}})");
        return 0;
      }
      if (mode == "exit") return 0;
      if (mode == "prefs-back") {
        say(R"({"t":"window","d":{"rect":{"x":-1920,"y":40,"width":1280,"height":720}}})");
        say(R"({"t":"window","d":{"rect":{"x":10,"y":10,"width":0,"height":720}}})");
        say(R"({"t":"volume","d":{"volume":3.5}})");
      }
      if (mode == "report") {
        say(R"({"t":"net","d":{"packets":1000,"lost":0,"nacks":0,"plis":0,"jitter_ms":2.5,"route":"host","after_gap":0,"window_lag_ms":8,"window_handle_ms":2}})");
      } else {
        say(R"({"t":"status","d":{"width":0,"height":0,"fps":0.0,"kbps":0,"codec":null,"frames":0,"freezes":0}})");
      }
      continue;
    }
    if (has(line, "prefs") && mode == "report") {
      say(R"({"t":"status","d":{"width":1280,"height":720,"fps":60.0,"kbps":8000,"codec":"h264","frames":60,"freezes":0,"decoder":"cpu"}})");
      continue;
    }
    if (has(line, "stop")) {
      if (mode == "ignore-stop") continue;
      say(R"({"t":"closed","d":{"reason":"stop"}})");
      return 0;
    }
  }
  if (mode != "ignore-stop") say(R"({"t":"closed","d":{"reason":"eof"}})");
  return 0;
}

int probe(const std::string& mode) {
  if (mode == "silent") hang();
  if (mode == "exit") return 0;
  if (mode == "bad") {
    say(R"({"encoders":"h264"})");
    return 0;
  }
  say(env("ORVEL_FAKE_PROBE",
          R"({"encoders":["h264","av1"],"decoders":["h264","av1"],"x264":true})"));
  return 0;
}

int sources(const std::string& mode) {
  if (mode == "empty") {
    say(R"({"sources":[]})");
  } else if (mode == "bad") {
    say(R"({"sources":[5]})");
  } else {
    say(env(
        "ORVEL_FAKE_SOURCES",
        R"({"sources":[{"id":"m:1","kind":"monitor","title":"Screen 1","exe":null,"width":1920,"height":1080,"detected":false},)"
        R"({"id":"w:42","kind":"window","title":"Blockfall","exe":"blockfall","width":1280,"height":720,"detected":true}]})"));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  std::string upper = command;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string mode =
      env(("ORVEL_FAKE_HELPER_" + upper).c_str(), env("ORVEL_FAKE_HELPER", "normal").c_str());
  std::fprintf(stderr, "fake helper %s %s\n", command.c_str(), mode.c_str());
  std::fflush(stderr);

  if (mode == "two-lines-exit") {
    say(R"({"t":"state","d":{"state":"starting","reason":null}})");
    say(R"({"t":"state","d":{"state":"live","reason":null}})");
    return 0;
  }
  if (mode == "grandchild") {
    // The grandchild keeps the output open well after this process has gone.
    const pid_t child = ::fork();
    if (child == 0) {
      sleepFor(30000);
      _exit(0);
    }
    record("grandchild " + std::to_string(child));
    say(R"({"t":"state","d":{"state":"live","reason":null}})");
    return 0;
  }
  if (mode == "ignore-eof") {
    ::signal(SIGTERM, SIG_IGN);
    say(R"({"t":"state","d":{"state":"live","reason":null}})");
    hang();
  }
  if (mode == "bad-utf8") {
    std::fputs("{\"t\":\"error\",\"d\":{\"message\":\"caf\xE9\"}}\n", stdout);
    say(R"({"t":"error","d":{"message":"caf\u00e9"}})");
    say(R"([1,2])");
    say(R"({"t":"pause","d":{"x":1}})");
    std::fputs("line one\r\nline two\rline three", stderr);
    return 0;
  }

  if (mode == "long-line") {
    // Past the app's line limit on both outputs, each followed by a line of normal size.
    const std::string filler(5 << 20, 'x');
    say(R"({"t":"error","d":{"message":")" + filler + R"("}})");
    say(R"({"t":"state","d":{"state":"live","reason":null}})");
    std::fputs((filler + "\nafter the long one\n").c_str(), stderr);
    return 0;
  }
  if (mode == "deaf") {
    // Never reads its input: what the app sends piles up on its side.
    say(R"({"t":"state","d":{"state":"live","reason":null}})");
    for (;;) sleepFor(1000);
  }

  if (command == "live") return live(mode);
  if (command == "watch") return watch(mode);
  if (command == "probe") return probe(mode);
  if (command == "sources") return sources(mode);
  return 2;
}
