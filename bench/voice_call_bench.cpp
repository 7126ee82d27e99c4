// Two real apps in a call through the stand-in servers, in a network namespace of its own, on a
// private sound server where each app has a microphone fed by a "mouth" sink and a speaker
// sink, its "ear". What Alice's app hears is played into her mouth; what Bob's app plays is
// recorded from his ear (parec into sox, a WAV file). Figures, one scenario per word:
//
//   latency  mouth-to-ear: clicks into Alice's mouth, their onsets at Bob's ear, 50 clicks
//   loss     speech from espeak-ng, once with no loss and once with each loss share on Alice's
//            leg to the room: zero-filled gaps in what Bob hears, and the log-spectral distance
//            of each lossy run to the loss-free one
//   drift    Alice's microphone a pipe source paced at 1.005x real time (a sound card 0.5 %
//            fast against Bob's): Bob's playout queue against its target from his app's log
//   cues     Alice's cues recorded from the default sink, then from the output she chose: the
//            deafen cue (8160 samples) whole, and how long after the click it starts
//
//   orvel_bench_voice_call [--app PATH] [--seconds N] [--drift-seconds N] [--loss 0.05,0.1]
//                          [--keep DIR] [latency] [loss] [drift] [cues]
//
// --app runs another build of the app (an earlier one, for the figures before a change). With
// no scenario named, all run. The machine's load is printed with the figures.

#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <time.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "app/sound/note_renderer.hpp"
#include "app/sound/tests/sink_sound.hpp"
#include "app/testing/app_process.hpp"
#include "app/voice/tests/voice_rig.hpp"
#include "proto/json_text.hpp"

namespace {

using namespace orvel;
using orvel::sound::testing::SinkPlayer;
using orvel::voice::testing::SoundServer;
using orvel::voice::testing::VoiceServer;
using orvel::voice::testing::waitUntil;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;

double nowUs() {
  return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count();
}

void idle(int ms) {
  waitUntil([] { return false; }, ms);
}

std::string loadLine() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

void runTool(const QString& program, const QStringList& args) {
  QProcess tool;
  tool.setProcessChannelMode(QProcess::ForwardedChannels);
  tool.start(program, args);
  if (!tool.waitForFinished(20000) || tool.exitCode() != 0)
    throw std::runtime_error((program + " " + args.join(' ') + " failed").toStdString());
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * double(v.size() - 1) + 0.5))];
}

// --- the two apps ----------------------------------------------------------------------------

struct Options {
  QString app = QStringLiteral(ORVEL_APP_BINARY);
  int seconds = 60;
  int driftSeconds = 600;
  std::vector<double> losses{0.05, 0.10};
  QString keep;  // where the recordings stay
};

// One app: its data folder with the stand-in's address and its devices, logged in and in the
// voice channel.
class CallApp {
 public:
  CallApp(const Options& o, VoiceServer& server, const QString& user, proto::Json devices,
          std::vector<std::pair<QString, QString>> env = {}) {
    proto::Json settings = {{"server", server.standIn().url().toString().toStdString()},
                            {"ptt_mode", "open"},
                            {"voice_defaults", 1},
                            {"setup_check", 1}};
    for (const auto& [k, v] : devices.items()) settings[k] = v;
    QDir().mkpath(dir_.path() + "/data");
    QFile f(dir_.path() + "/data/settings.json");
    if (!f.open(QIODevice::WriteOnly)) throw std::runtime_error("no settings file");
    f.write(QByteArray::fromStdString(settings.dump()));
    f.close();
    env.emplace_back("ORVEL_VOICE_STATS", "1");
    process_ = std::make_unique<testing::AppProcess>(o.app, dir_.path(), QStringList{}, env);
    if (!process_->waitFor({"route=login"}, 30000)) throw std::runtime_error("no login page");
    // Once more when the first one is lost to a form not ready yet (seen now and then).
    for (int attempt = 0; attempt < 2; ++attempt) {
      process_->command("login " + server.standIn().url().toString() + " " + user + " " + user);
      if (process_->waitFor({"route=home", "link=ready"}, 15000)) break;
      if (attempt == 1) throw std::runtime_error("no login: " + process_->text().right(600).toStdString());
    }
    process_->command(QStringLiteral("tap voice-%1").arg(server.channel()));
    if (!process_->waitFor({"call phase=connected", "reconnecting=0"}, 30000))
      throw std::runtime_error("not in the call");
  }
  ~CallApp() { process_->stop(); }

  testing::AppProcess& process() { return *process_; }
  QStringList log() const {
    QDir logs(dir_.path() + "/data/logs");
    QStringList out;
    for (const auto& name : logs.entryList({"orvel-app-*.log"}, QDir::Files, QDir::Name)) {
      QFile f(logs.filePath(name));
      if (f.open(QIODevice::ReadOnly)) out << QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    return out;
  }

 private:
  QTemporaryDir dir_;
  std::unique_ptr<testing::AppProcess> process_;
};

// The call: the servers, the sound server, Alice and Bob.
struct Call {
  explicit Call(const Options& o, proto::Json aliceDevices = {}) {
    // Users of their own: the stand-in's demo already has an Alice and a Bob.
    for (const char* name : {"caller-a", "caller-b"})
      server.standIn().control("user", {{"username", name}, {"password", name}});
    if (aliceDevices.empty()) aliceDevices = {{"input_device", "mic_a"}, {"output_device", "ear_a"}};
    alice = std::make_unique<CallApp>(o, server, "caller-a", aliceDevices);
    bob = std::make_unique<CallApp>(o, server, "caller-b",
                                    proto::Json{{"input_device", "mic_b"}, {"output_device", "ear_b"}});
    idle(2000);  // both subscribed, the first cues played out
  }
  VoiceServer server;
  std::unique_ptr<CallApp> alice;
  std::unique_ptr<CallApp> bob;
};

// --- recording and playing -------------------------------------------------------------------

// Bob's ear through parec into sox: a 48 kHz mono float WAV file.
class EarRecording {
 public:
  EarRecording(const std::string& sink, QString file) : file_(std::move(file)) {
    parec_.setStandardOutputProcess(&sox_);
    sox_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sox_.start("sox", {"-t", "raw", "-r", "48000", "-e", "floating-point", "-b", "32", "-c", "1", "-",
                       "-t", "wav", file_});
    parec_.start("parec", {"-d", QString::fromStdString(sink + ".monitor"), "--format=float32le",
                           "--rate=48000", "--channels=1", "--latency-msec=10"});
    if (!sox_.waitForStarted(5000) || !parec_.waitForStarted(5000))
      throw std::runtime_error("parec or sox did not start");
  }
  // Ends the recording; its samples.
  std::vector<float> finish() {
    parec_.terminate();
    parec_.waitForFinished(5000);
    sox_.closeWriteChannel();
    sox_.waitForFinished(10000);
    return readFloatWav(file_);
  }
  static std::vector<float> readFloatWav(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = f.readAll();
    const int data = bytes.indexOf("data");
    if (data < 0) return {};
    std::vector<float> out(static_cast<std::size_t>(bytes.size() - data - 8) / sizeof(float));
    std::memcpy(out.data(), bytes.constData() + data + 8, out.size() * sizeof(float));
    return out;
  }

 private:
  QString file_;
  QProcess parec_;
  QProcess sox_;
};

// Records a source in 2 ms pieces and notes, for every click onset, when it was captured.
class OnsetRecorder {
 public:
  explicit OnsetRecorder(const std::string& source, float onset = 0.05f) : onset_(onset) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
    const pa_buffer_attr attr{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                              static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                              96 * sizeof(float)};
    int error = 0;
    pa_ = pa_simple_new(nullptr, "orvel-bench", PA_STREAM_RECORD, source.c_str(), "onsets", &spec,
                        nullptr, &attr, &error);
    if (!pa_) throw std::runtime_error(std::string("recorder: ") + pa_strerror(error));
    thread_ = std::thread([this] { run(); });
  }
  ~OnsetRecorder() {
    stop_ = true;
    thread_.join();
    pa_simple_free(pa_);
  }
  std::vector<double> onsets() {
    std::lock_guard lock(mutex_);
    return onsets_;
  }

 private:
  void run() {
    std::vector<float> piece(96);
    std::int64_t quiet = 0;
    while (!stop_) {
      int error = 0;
      if (pa_simple_read(pa_, piece.data(), piece.size() * sizeof(float), &error) < 0) break;
      const double readAt = nowUs();
      const double latency = static_cast<double>(pa_simple_get_latency(pa_, &error));
      // The last sample of the piece was captured `latency` before now.
      const double lastAt = readAt - latency;
      for (std::size_t i = 0; i < piece.size(); ++i) {
        if (std::fabs(piece[i]) < onset_) {
          ++quiet;
          continue;
        }
        if (quiet > kRate / 5) {
          std::lock_guard lock(mutex_);
          onsets_.push_back(lastAt - double(piece.size() - 1 - i) * 1e6 / kRate);
        }
        quiet = 0;
      }
    }
  }

  float onset_;
  pa_simple* pa_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<double> onsets_;
};

// Speech from espeak-ng as 48 kHz mono float samples, about `seconds` long.
std::vector<float> speech(const QString& dir, int seconds) {
  static const char* const kLines[] = {
      "Can you hear me now? We are going to the north side of the map.",
      "Two of them are behind the wall, one is on the roof. Watch the left door.",
      "I have the key, meet me at the bridge after this round.",
      "Seven, eight, nine, ten. Everyone ready? Let's go on three.",
  };
  QString text;
  for (int i = 0; i < seconds / 3 + 1; ++i) text += QString::fromLatin1(kLines[i % 4]) + " ";
  const QString wav = dir + "/speech.wav";
  const QString raw = dir + "/speech.f32";
  runTool("espeak-ng", {"-w", wav, "-s", "165", text});
  runTool("sox", {wav, "-r", "48000", "-e", "floating-point", "-b", "32", "-c", "1", "-t", "raw", raw});
  QFile f(raw);
  f.open(QIODevice::ReadOnly);
  const QByteArray bytes = f.readAll();
  std::vector<float> out(static_cast<std::size_t>(bytes.size()) / 4);
  std::memcpy(out.data(), bytes.constData(), out.size() * 4);
  out.resize(std::min(out.size(), static_cast<std::size_t>(seconds) * kRate));
  return out;
}

// --- what a recording shows ------------------------------------------------------------------

double rmsOf(const std::vector<float>& s, std::size_t from, std::size_t n) {
  double sum = 0;
  for (std::size_t i = from; i < from + n && i < s.size(); ++i) sum += double(s[i]) * s[i];
  return std::sqrt(sum / double(std::max<std::size_t>(1, n)));
}

// Runs of at least 1 ms of exact zeros inside sound (above -40 dBFS in the millisecond right
// before and right after): a hole, heard as a click, not a fade into silence or a word that
// starts after one.
std::size_t zeroGaps(const std::vector<float>& s) {
  constexpr std::size_t kMin = 48;
  constexpr double kSounding = 0.01;
  std::size_t gaps = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != 0.0f) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < s.size() && s[end] == 0.0f) ++end;
    if (end - i >= kMin && i >= 48 && end + 48 <= s.size() &&
        rmsOf(s, i - 48, 48) > kSounding && rmsOf(s, end, 48) > kSounding)
      ++gaps;
    i = end;
  }
  return gaps;
}

// 10 ms levels of `s`, for placing two recordings of the same speech against each other.
std::vector<double> envelope(const std::vector<float>& s) {
  std::vector<double> out;
  for (std::size_t i = 0; i + 480 <= s.size(); i += 480) out.push_back(rmsOf(s, i, 480));
  return out;
}

// How far `b` lags `a`, in samples: the best match of their levels within 3 s, then of their
// samples within 10 ms of that.
std::ptrdiff_t lagOf(const std::vector<float>& a, const std::vector<float>& b) {
  const auto ea = envelope(a);
  const auto eb = envelope(b);
  std::ptrdiff_t best = 0;
  double bestScore = -1;
  for (std::ptrdiff_t lag = -300; lag <= 300; ++lag) {
    double cross = 0, pa = 0, pb = 0;
    for (std::size_t i = 0; i < ea.size(); ++i) {
      const auto j = static_cast<std::ptrdiff_t>(i) + lag;
      if (j < 0 || static_cast<std::size_t>(j) >= eb.size()) continue;
      cross += ea[i] * eb[static_cast<std::size_t>(j)];
      pa += ea[i] * ea[i];
      pb += eb[static_cast<std::size_t>(j)] * eb[static_cast<std::size_t>(j)];
    }
    const double score = pa > 0 && pb > 0 ? cross / std::sqrt(pa * pb) : -1;
    if (score > bestScore) {
      bestScore = score;
      best = lag;
    }
  }
  std::ptrdiff_t fine = best * 480;
  double fineScore = -INFINITY;
  for (std::ptrdiff_t lag = best * 480 - 480; lag <= best * 480 + 480; lag += 2) {
    double cross = 0;
    for (std::size_t i = 0; i < a.size(); i += 7) {
      const auto j = static_cast<std::ptrdiff_t>(i) + lag;
      if (j >= 0 && static_cast<std::size_t>(j) < b.size()) cross += double(a[i]) * b[static_cast<std::size_t>(j)];
    }
    if (cross > fineScore) {
      fineScore = cross;
      fine = lag;
    }
  }
  return fine;
}

void fft(std::vector<std::complex<double>>& a) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2 * M_PI / double(len);
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (std::size_t k = 0; k < len / 2; ++k, w *= step) {
        const auto u = a[i + k];
        const auto v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

// The power spectrum of 1024 samples from `at`, Hann-windowed, 0..8 kHz (the speech band).
std::vector<double> spectrum(const std::vector<float>& s, std::size_t at) {
  std::vector<std::complex<double>> a(1024);
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(a.size()));
    a[i] = at + i < s.size() ? double(s[at + i]) * w : 0.0;
  }
  fft(a);
  std::vector<double> out(171);  // 8 kHz at 46.9 Hz a bin
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = std::norm(a[k + 1]) + 1e-10;
  return out;
}

// The log-spectral distance (dB) of `b` to `a` over the 20 ms frames where `a` speaks, with
// `b` placed where it best matches and brought to `a`'s overall level (the voice processing
// levels each run a little differently; that is no damage to the sound).
double spectralDistance(const std::vector<float>& a, const std::vector<float>& b) {
  const std::ptrdiff_t lag = lagOf(a, b);
  double ea = 0, eb = 0;
  std::vector<std::size_t> frames;
  for (std::size_t at = 0; at + 1024 < a.size(); at += 960) {
    const auto bt = static_cast<std::ptrdiff_t>(at) + lag;
    if (bt < 0 || static_cast<std::size_t>(bt) + 1024 >= b.size()) continue;
    if (rmsOf(a, at, 1024) < 0.01) continue;
    frames.push_back(at);
    ea += rmsOf(a, at, 1024);
    eb += rmsOf(b, static_cast<std::size_t>(bt), 1024);
  }
  if (frames.empty() || eb <= 0) return NAN;
  const double level = 20 * std::log10(ea / eb);
  double sum = 0;
  for (const std::size_t at : frames) {
    const auto pa = spectrum(a, at);
    const auto pb = spectrum(b, static_cast<std::size_t>(static_cast<std::ptrdiff_t>(at) + lag));
    double d = 0;
    for (std::size_t k = 0; k < pa.size(); ++k) {
      const double r = 10 * std::log10(pa[k] / pb[k]) - level;
      d += r * r;
    }
    sum += std::sqrt(d / double(pa.size()));
  }
  return sum / double(frames.size());
}

// --- the scenarios ---------------------------------------------------------------------------

void latency(const Options& o) {
  Call call(o);
  constexpr int kClicks = 50;
  constexpr int kEveryMs = 400;
  std::vector<float> clicks(static_cast<std::size_t>(kClicks + 2) * kRate * kEveryMs / 1000, 0.0f);
  for (int c = 0; c < kClicks + 2; ++c)
    for (int i = 0; i < kRate / 200; ++i)
      clicks[static_cast<std::size_t>(c * kRate * kEveryMs / 1000 + i)] =
          0.7f * static_cast<float>(std::sin(2 * M_PI * 1000 * i / kRate));
  std::vector<double> mouth;
  std::vector<double> ear;
  {
    OnsetRecorder mouthRecorder("mouth_a.monitor");
    OnsetRecorder earRecorder("ear_b.monitor");
    {
      SinkPlayer player("mouth_a", clicks);
      idle((kClicks + 4) * kEveryMs);
    }
    mouth = mouthRecorder.onsets();
    ear = earRecorder.onsets();
  }
  std::vector<double> delays;
  std::size_t e = 0;
  for (double m : mouth) {
    while (e < ear.size() && ear[e] < m) ++e;
    if (e < ear.size() && ear[e] - m < 300'000) delays.push_back((ear[e] - m) / 1000.0);
  }
  if (delays.size() < kClicks / 2) {
    std::printf("latency: only %zu of %zu clicks heard\n", delays.size(), mouth.size());
    return;
  }
  // Bob's playout meanwhile, when his app tells it.
  const QStringList queue = call.bob->log().filter("voice queue");
  if (!queue.isEmpty()) std::printf("latency: Bob's playout: %s\n", queue.back().section("voice queue", 1).toUtf8().constData());
  std::printf("latency: mouth-to-ear over %zu clicks: median %.1f ms, p95 %.1f ms, min %.1f, max %.1f\n",
              delays.size(), percentile(delays, 0.5), percentile(delays, 0.95),
              *std::min_element(delays.begin(), delays.end()),
              *std::max_element(delays.begin(), delays.end()));
}

// Alice speaks; what Bob hears.
std::vector<float> heardByBob(const std::vector<float>& words, const QString& file) {
  EarRecording ear("ear_b", file);
  idle(500);
  {
    SinkPlayer player("mouth_a", words);
  }
  idle(1500);  // the tail on its way
  return ear.finish();
}

void loss(const Options& o, const QString& dir) {
  const auto words = speech(dir, o.seconds);
  std::printf("loss: %.1f s of speech into Alice's microphone per run\n", double(words.size()) / kRate);
  std::vector<float> clean;
  // The loss-free run twice: the second one's distance to the first is what two runs differ by
  // anyway.
  std::vector<double> shares{0.0, 0.0};
  shares.insert(shares.end(), o.losses.begin(), o.losses.end());
  for (std::size_t run = 0; run < shares.size(); ++run) {
    const double share = shares[run];
    Call call(o);
    call.server.room("ingress", {{"drop", share}});
    const auto heard = heardByBob(words, QStringLiteral("%1/heard-%2-%3.wav").arg(dir).arg(run).arg(share));
    const auto dropped = call.server.room("counters")["rtp_ingress_dropped"];
    if (run == 0) {
      clean = heard;
      std::printf("loss %4.1f %%: %zu zero-filled gaps (the reference run)\n", share * 100, zeroGaps(heard));
      continue;
    }
    std::printf("loss %4.1f %%: %zu zero-filled gaps, spectral distance to the loss-free run %.2f dB, "
                "%s packets dropped\n",
                share * 100, zeroGaps(heard), spectralDistance(clean, heard), dropped.dump().c_str());
    std::fflush(stdout);
  }
}

// Alice's microphone: a pipe source that this thread feeds 1.005 times as fast as real time.
class PacedSource {
 public:
  PacedSource(const QString& fifo, std::vector<float> sound, double pace) {
    thread_ = std::thread([this, fifo, sound = std::move(sound), pace] {
      const int fd = ::open(fifo.toLocal8Bit().constData(), O_WRONLY);
      if (fd < 0) return;
      timespec at{};
      clock_gettime(CLOCK_MONOTONIC, &at);
      const auto period = static_cast<long>(10'000'000 / pace);  // 10 ms of samples, sooner
      std::vector<float> chunk(480);
      std::uint64_t n = 0;
      std::mt19937 noise(3);
      std::normal_distribution<float> floor(0.0f, 0.0005f);  // a microphone's own hiss
      while (!stop_) {
        for (auto& v : chunk) v = sound[n++ % sound.size()] + floor(noise);
        if (::write(fd, chunk.data(), chunk.size() * 4) < 0) break;
        at.tv_nsec += period;
        while (at.tv_nsec >= 1'000'000'000) {
          at.tv_nsec -= 1'000'000'000;
          ++at.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
      }
      ::close(fd);
    });
  }
  ~PacedSource() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

void drift(const Options& o, const QString& dir) {
  // The module makes the pipe itself, and fails on one that is there.
  const QString fifo = dir + "/paced.fifo";
  runTool("pactl", {"load-module", "module-pipe-source", "source_name=paced_a", "file=" + fifo,
                    "format=float32le", "rate=48000", "channels=1"});
  // Speech without a pause longer than the sender's own, so the queue has to hold through it.
  const auto words = speech(dir, 30);
  PacedSource source(fifo, words, 1.005);
  Call call(o, proto::Json{{"input_device", "paced_a"}, {"output_device", "ear_a"}});
  std::printf("drift: Alice's microphone 0.5 %% fast, %d s\n", o.driftSeconds);
  std::fflush(stdout);
  idle(o.driftSeconds * 1000);
  const QStringList lines = call.bob->log().filter("voice queue");
  double worst = 0;
  double skipped = 0, cut = 0, overflow = 0;
  long underruns = 0;
  std::map<std::string, double> last;
  for (int i = 0; i < lines.size(); ++i) {
    std::map<std::string, double> f;
    for (const auto& word : lines[i].split(' ')) {
      const auto kv = word.split('=');
      if (kv.size() == 2) f[kv[0].toStdString()] = kv[1].toDouble();
    }
    if (i >= 3) worst = std::max({worst, std::fabs(f["off_min_ms"]), std::fabs(f["off_max_ms"])});
    last = f;
  }
  skipped = last["skipped_ms"];
  cut = last["cut_ms"];
  overflow = last["overflow_ms"];
  underruns = static_cast<long>(last["underruns"]);
  if (lines.isEmpty()) {
    std::printf("drift: Bob's app logs no playout queue (an app without them)\n");
    return;
  }
  std::printf("drift: %lld windows of 10 s; after the first 30 s the queue stayed within %.1f ms of its "
              "target (last target %.1f ms, queue %.1f ms), ratio %.5f; cut %.0f ms, skipped %.0f ms, "
              "overflow %.0f ms, %ld times dry\n",
              static_cast<long long>(lines.size()), worst, last["target_ms"], last["queue_ms"],
              last["ratio"], cut, skipped, overflow, underruns);
}

// The deafen cue on `sink`: its samples heard as rendered, and from the click to its first sound.
void cueHeard(Call& call, const std::string& sink, const char* where) {
  const auto rendered = sound::renderNotes(sound::cueNotes(sound::Cue::deafened),
                                           sound::cueGain(sound::Cue::deafened));
  std::vector<float> recorded;
  std::vector<double> onsets;
  double clickAt = 0;
  {
    const auto keeper = SinkPlayer::keeper(sink);
    idle(300);
    EarRecording rec(sink, QString::fromStdString("/tmp/orvel-bench-cue-" + sink + ".wav"));
    OnsetRecorder onset(sink + ".monitor", 0.01f);
    idle(500);
    clickAt = nowUs();
    call.alice->process().command("click deafen");
    idle(1000);
    recorded = rec.finish();
    onsets = onset.onsets();
    call.alice->process().command("click deafen");
    idle(300);
  }
  std::size_t first = 0;
  while (first < recorded.size() && std::fabs(recorded[first]) < 1e-3f) ++first;
  std::size_t matching = 0;
  for (std::size_t shift = first > 200 ? first - 200 : 0; shift <= first + 200 && shift < recorded.size(); ++shift) {
    std::size_t m = 0;
    for (std::size_t i = 0; i < rendered.size() && shift + i < recorded.size(); ++i)
      if (std::fabs(recorded[shift + i] - rendered[i] / 32768.0) <= 2.0 / 32768.0) ++m;
    matching = std::max(matching, m);
  }
  const auto after = std::find_if(onsets.begin(), onsets.end(), [&](double t) { return t > clickAt; });
  char when[32] = "never";
  if (after != onsets.end()) std::snprintf(when, sizeof when, "%.1f ms", (*after - clickAt) / 1000.0);
  std::printf("cues %s: the deafen cue heard, %zu of its %zu samples as rendered; it sounded %s after "
              "the click\n",
              where, matching, rendered.size(), when);
}

void cues(const Options& o) {
  {
    Call call(o, proto::Json{{"input_device", "mic_a"}});
    cueHeard(call, "ear_desk", "on the default output (nothing chosen)");
  }
  {
    Call call(o, proto::Json{{"input_device", "mic_a"}, {"output_device", "ear_a"}});
    cueHeard(call, "ear_a", "on the chosen output");
  }
}

}  // namespace

int main(int argc, char** argv) {
  net::testing::app();  // into the network namespace first
  Options o;
  std::vector<std::string> scenarios;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--app") o.app = QString::fromStdString(value());
    else if (a == "--seconds") o.seconds = std::stoi(value());
    else if (a == "--drift-seconds") o.driftSeconds = std::stoi(value());
    else if (a == "--keep") o.keep = QString::fromStdString(value());
    else if (a == "--loss") {
      o.losses.clear();
      for (const auto& part : QString::fromStdString(value()).split(','))
        o.losses.push_back(part.toDouble());
    } else {
      scenarios.push_back(a);
    }
  }
  if (scenarios.empty()) scenarios = {"latency", "loss", "drift", "cues"};
  QTemporaryDir tmp;
  const QString dir = o.keep.isEmpty() ? tmp.path() : o.keep;
  QDir().mkpath(dir);
  std::printf("app %s; load %s\n", o.app.toUtf8().constData(), loadLine().c_str());
  SoundServer sound({"a", "b", "desk"});
  // The default output is not the first one the server lists.
  runTool("pactl", {"set-default-sink", "ear_desk"});
  for (const auto& s : scenarios) {
    try {
      if (s == "latency") latency(o);
      else if (s == "loss") loss(o, dir);
      else if (s == "drift") drift(o, dir);
      else if (s == "cues") cues(o);
      else std::printf("unknown scenario %s\n", s.c_str());
    } catch (const std::exception& e) {
      std::printf("%s: failed: %s\n", s.c_str(), e.what());
    }
    std::printf("load %s\n", loadLine().c_str());
    std::fflush(stdout);
  }
  return 0;
}
