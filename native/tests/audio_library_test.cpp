// The built library's audio operations on a private sound server with a null sink "speakers"
// and a 440 Hz sine source "sine".

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "media/x11/testing/child_process.hpp"
#include "native/audio_recording.hpp"
#include "native/pulse_audio.hpp"
#include "native/tests/native_client.hpp"
#include "native/tests/sound_server.hpp"

namespace orvel::native {
namespace {

using namespace std::chrono_literals;
using testing::NativeClient;

// Drives the built library through NativeClient against two kinds of sound server and checks what
// its audio operations return. The first fixture shares one working server and one client among
// its tests, so mute, volume and the server itself carry over from test to test and have to be put
// back. The second fixture offers a socket that is connected to but never answers, for the time
// limits. Operations are awaited for a single result, called with sync, or started as a stream
// whose items are read until its end, and most waits are bounded by kWait. State that settles
// late, such as sessions and volumes, is polled instead of read once.
constexpr auto kWait = 5s;

class AudioLibraryTest : public ::testing::Test {
 protected:
  // The server is up before the client initialises the library, and the teardown goes the other
  // way, so the library never outlives the server it talks to except where a test takes the server
  // away itself.
  static void SetUpTestSuite() {
    server_ = new testing::SoundServer();
    client_ = new NativeClient(ORVEL_NATIVE_LIBRARY);
    client_->await<op::InitApp>(kWait);
  }
  static void TearDownTestSuite() {
    delete client_;
    delete server_;
  }
  // Returns the text of the exception that `f` throws, or an empty string when it returns
  // normally. Checks for a failure therefore look for text: an exception with no text would look
  // like success.
  static std::string error(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  static testing::SoundServer* server_;
  static NativeClient* client_;
};

testing::SoundServer* AudioLibraryTest::server_ = nullptr;
NativeClient* AudioLibraryTest::client_ = nullptr;

// Mono sine at a fixed 48000 Hz, so players must be told that rate. tone(660, 0.5, 0.25) gives
// 24000 samples that peak near 0.25 * 32767, about 8192. Keep the amplitude within 0..1: a larger
// one no longer fits 16 bits.
std::vector<std::int16_t> tone(double hz, double seconds, double amplitude) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(48000 * seconds));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int16_t>(std::lround(amplitude * 32767 * std::sin(2 * M_PI * hz * double(i) / 48000)));
  return out;
}

TEST_F(AudioLibraryTest, MicrophonesWithoutMonitorsAndTheDefaults) {
  const auto mics = client_->await<op::CaptureEndpoints>(kWait);
  ASSERT_EQ(mics.size(), 1u) << "the sine; the speakers' monitor is not a microphone";
  EXPECT_EQ(mics[0].id, "sine");
  EXPECT_FALSE(mics[0].muted);
  EXPECT_GT(mics[0].peak, 0.05f) << "the sine sounds";
  EXPECT_EQ(client_->await<op::AudioDefaultOutput>(kWait), "speakers");
  EXPECT_EQ(client_->await<op::AudioDefaultInput>(kWait), "sine");
}

TEST_F(AudioLibraryTest, MuteAndVolumeWriteAndAMissingEndpointFailsInTime) {
  client_->await<op::EndpointSetMute>(kWait, std::string("sine"), true);
  EXPECT_TRUE(client_->await<op::EndpointStateOf>(kWait, std::string("sine"), true).muted);
  // Unmuted again because later tests record the same source and expect to hear it.
  client_->await<op::EndpointSetMute>(kWait, std::string("sine"), false);
  client_->await<op::EndpointSetVolume>(kWait, std::string("speakers"), 0.5f);
  EXPECT_NEAR(client_->await<op::EndpointStateOf>(kWait, std::string("speakers"), false).volume, 0.5f, 0.01f);
  // Back to full volume for the tests that follow: the mixer test expects 0 dB before it sets any
  // volume itself.
  client_->await<op::EndpointSetVolume>(kWait, std::string("speakers"), 1.0f);

  const auto started = std::chrono::steady_clock::now();
  // The await's own limit of 3 s lies above the 2.5 s checked below, so a call that merely ran out
  // its wait would not pass as a prompt failure.
  const std::string text = error([] { client_->await<op::EndpointSetMute>(3s, std::string("nowhere"), true); });
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  EXPECT_FALSE(text.empty());
  EXPECT_NE(error([] { client_->await<op::EndpointStateOf>(kWait, std::string("nowhere"), true); }).find("nowhere"),
            std::string::npos);
}

TEST_F(AudioLibraryTest, TheTestToneIsHeardOnTheSpeakers) {
  // Listen on the speakers' monitor with a connection of this test's own.
  std::mutex mutex;
  // Written on the sound server's thread and read on this one, hence the mutex. Both are declared
  // before the stream, whose callback holds references to them, so they are destroyed after it.
  float peak = 0;
  RecordStream monitor("speakers.monitor", 48000, 1, [&](std::span<const float> s) {
    std::lock_guard lock(mutex);
    for (float v : s) peak = std::max(peak, std::fabs(v));
  });
  // The stream has to be recording before the tone starts, or the tone could be over before
  // anything listens.
  monitor.waitReady();
  const auto started = std::chrono::steady_clock::now();
  client_->await<op::TestTonePlay>(kWait, std::optional<std::string>("speakers"), std::optional<std::string>(),
                                   tone(660, 0.5, 0.25), std::uint32_t{48000});
  // The tone lasts 500 ms; the bound leaves 100 ms of slack while still catching a call that
  // returns as soon as the samples are handed over.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms) << "complete once played";
  std::lock_guard lock(mutex);
  std::printf("tone peak on the speakers' monitor: %.3f\n", peak);
  EXPECT_NEAR(peak, 0.25f, 0.05f);
  EXPECT_NE(error([] {
              client_->await<op::TestTonePlay>(kWait, std::optional<std::string>("nowhere"), std::optional<std::string>(),
                                               tone(660, 0.1, 0.25), std::uint32_t{48000});
            }).find("no such playback device"),
            std::string::npos);
}

TEST_F(AudioLibraryTest, AVoiceNoteRecordsWithLevelsAndDecodesBack) {
  const auto note = client_->start<op::VoiceNoteStart>(std::optional<std::string>("sine"));
  int levels = 0;
  // Each level event stands for 50 ms of sound, so twenty of them prove that at least 1000 ms were
  // recorded before the finish.
  for (; levels < 20; ++levels) {
    const auto event = client_->nextItem<VoiceNoteEvent>(note, kWait);
    ASSERT_TRUE(event && std::holds_alternative<NoteLevelEvent>(*event));
    EXPECT_GT(std::get<NoteLevelEvent>(*event).db, -20.0f);
  }
  client_->sync<op::VoiceNoteFinish>();
  std::optional<NoteDoneEvent> done;
  // Level events queued before the finish may still arrive ahead of the recording, so they are
  // passed over. If the stream ends or stays quiet for kWait, no item comes and the assertion
  // stops the loop.
  while (!done) {
    const auto event = client_->nextItem<VoiceNoteEvent>(note, kWait);
    ASSERT_TRUE(event);
    if (auto* d = std::get_if<NoteDoneEvent>(&*event)) done = *d;
  }
  EXPECT_GE(done->durationMs, 1000u) << "twenty level events of 50 ms";
  ASSERT_GT(done->ogg.size(), 100u);
  EXPECT_EQ(std::string(done->ogg.begin(), done->ogg.begin() + 4), "OggS");
  const auto decoded = client_->await<op::VoiceNoteDecode>(kWait, done->ogg);
  EXPECT_NEAR(double(decoded.durationMs), double(done->durationMs), 50.0);
  EXPECT_EQ(std::string(decoded.audio.begin(), decoded.audio.begin() + 4), "RIFF");
  // The waveform holds about one value per 50 ms: a note of 1000 ms should give 20 values, give or
  // take 2.
  EXPECT_NEAR(double(decoded.waveform.size()), decoded.durationMs / 50.0, 2.0);
  EXPECT_NE(error([] { client_->await<op::VoiceNoteDecode>(kWait, Bytes{1, 2, 3}); }).find("not an Ogg Opus"),
            std::string::npos);

  // A source that is not there: one failure on the stream.
  const auto missing = client_->start<op::VoiceNoteStart>(std::optional<std::string>("nowhere"));
  const auto failed = client_->nextItem<VoiceNoteEvent>(missing, kWait);
  ASSERT_TRUE(failed && std::holds_alternative<NoteFailedEvent>(*failed));
  // The failure is an ordinary item on the stream; the end is still delivered separately after it.
  const auto end = client_->next(missing, kWait);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, ORVEL_NATIVE_END);
}

TEST_F(AudioLibraryTest, ACancelledVoiceNoteEndsWithoutItsRecording) {
  const auto cancelled = client_->start<op::VoiceNoteStart>(std::optional<std::string>("sine"));
  for (int i = 0; i < 10; ++i) {
    const auto event = client_->nextItem<VoiceNoteEvent>(cancelled, kWait);
    ASSERT_TRUE(event && std::holds_alternative<NoteLevelEvent>(*event));
  }
  client_->sync<op::VoiceNoteCancel>();
  // Levels already on their way may still come; then the end, with no recording and no failure.
  for (;;) {
    // Uses next instead of nextItem because the kind of each delivery matters here: the end has to
    // be told apart from an item, and items are decoded by hand.
    const auto d = client_->next(cancelled, kWait);
    ASSERT_TRUE(d) << "the stream ends";
    if (d->kind == ORVEL_NATIVE_END) break;
    ASSERT_EQ(d->kind, ORVEL_NATIVE_ITEM);
    EXPECT_TRUE(std::holds_alternative<NoteLevelEvent>(decodeWhole<VoiceNoteEvent>(d->data)));
  }
  EXPECT_FALSE(client_->next(cancelled, 300ms)) << "nothing after the end";
  // A cancel with no recording under way must be accepted quietly; an exception here would fail
  // the test.
  client_->sync<op::VoiceNoteCancel>();  // nothing left to cancel

  // The next recording starts from nothing: its length is that of its own levels alone.
  const auto next = client_->start<op::VoiceNoteStart>(std::optional<std::string>("sine"));
  std::uint32_t levels = 0;
  for (; levels < 4; ++levels) ASSERT_TRUE(client_->nextItem<VoiceNoteEvent>(next, kWait));
  client_->sync<op::VoiceNoteFinish>();
  std::optional<NoteDoneEvent> done;
  while (!done) {
    const auto event = client_->nextItem<VoiceNoteEvent>(next, kWait);
    ASSERT_TRUE(event);
    // Levels that arrive after the finish are counted too, since they belong to the same
    // recording. The total is what the duration is compared with.
    if (auto* d = std::get_if<NoteDoneEvent>(&*event))
      done = *d;
    else if (std::holds_alternative<NoteLevelEvent>(*event))
      ++levels;
  }
  // The recording may end in a piece shorter than 50 ms that has no level of its own. With 6
  // levels the length must lie from 300 ms up to, but not including, 350 ms; sound left over from
  // the cancelled note would push it past that.
  EXPECT_GE(done->durationMs, levels * 50);
  EXPECT_LT(done->durationMs, (levels + 1) * 50);
}

// Plays a WAV file on the speakers from a child process of its own.
class Player {
 public:
  Player(const std::filesystem::path& wav)
      : process_(
            {.argv = {"/usr/bin/paplay", "--device=speakers", wav.string()}, .pipeStdin = false}) {}
  // The mixer's sessions carry the process id of the program that plays, so this is the key for
  // finding a player's session.
  std::uint32_t pid() const { return static_cast<std::uint32_t>(process_.pid()); }

 private:
  media::x11::testing::ChildProcess process_;
};

// Returns the first session with this pid, or null when there is none. The pointer leads into
// `mixer` and is valid only until that vector is reassigned or destroyed, so never pass a
// temporary and keep the result.
const AudioSessionSnapshot* sessionOf(const std::vector<AudioEndpointSnapshot>& mixer,
                                      std::uint32_t pid) {
  for (const auto& e : mixer)
    for (const auto& s : e.sessions)
      if (s.pid == pid) return &s;
  return nullptr;
}

// Snapshots until `done` holds for one, for at most the wait.
template <class F>
std::vector<AudioEndpointSnapshot> snapshotUntil(NativeClient& client, F done) {
  // At least one snapshot is taken, and the last one is returned even when `done` never held, so
  // callers must check the result again. The deadline is looked at only between snapshots, and an
  // exception from a snapshot goes straight to the caller.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  std::vector<AudioEndpointSnapshot> mixer;
  do {
    mixer = client.await<op::AudioSessionsSnapshot>(kWait);
    if (done(mixer)) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return mixer;
}

TEST_F(AudioLibraryTest, TheMixerMetersEachSessionAndReadsTheMasterVolumeInDb) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("orvel-mixer-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto write = [&](const char* name, const std::vector<std::int16_t>& samples) {
    const Bytes wav = wavFile(samples, 48000, 1);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file, so it is complete before a player opens it.
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    return dir / name;
  };
  // Thirty seconds of sound keep both sessions alive while the steps below poll and change the
  // volume.
  const auto tonePath = write("tone.wav", tone(440, 30, 0.3));
  const auto silencePath = write("silence.wav", std::vector<std::int16_t>(48000 * 30, 0));
  auto playing = std::make_unique<Player>(tonePath);
  auto quiet = std::make_unique<Player>(silencePath);
  // The pids are copied because they are still looked up after the players have been destroyed.
  const std::uint32_t tonePid = playing->pid();
  const std::uint32_t quietPid = quiet->pid();

  // The mix is heard a little after the sessions: it passes through the sink.
  auto mixer = snapshotUntil(*client_, [&](const auto& m) {
    const auto* t = sessionOf(m, tonePid);
    // The order of the tests matters: `t` is checked before its peak is read, and the size before
    // m[0]. The 0.2 threshold is below the tone's 0.3, so the wait ends once the meter has risen
    // and the closer checks follow.
    return t && t->peak > 0.2f && sessionOf(m, quietPid) && m.size() == 1 && m[0].mixPeak > 0.2f;
  });
  ASSERT_EQ(mixer.size(), 1u);
  const auto* heard = sessionOf(mixer, tonePid);
  const auto* silent = sessionOf(mixer, quietPid);
  ASSERT_TRUE(heard && silent);
  std::printf("tone session peak %.3f, silent session peak %.5f, mix peak %.3f\n", heard->peak,
              silent->peak, mixer[0].mixPeak);
  // The exe link names the file the process really runs, which differs from the paplay in its
  // arguments where that is itself a symbolic link.
  EXPECT_EQ(heard->processName,
            std::filesystem::read_symlink("/proc/" + std::to_string(tonePid) + "/exe")
                .filename()
                .string());
  EXPECT_EQ(heard->state, AudioSessionState::active);
  EXPECT_NEAR(heard->peak, 0.3f, 0.05f);
  EXPECT_NEAR(heard->volume, 1.0f, 0.01f);
  // The tone plays on the same sink at the same time, so a meter on the whole mix would show about
  // 0.3 here.
  EXPECT_LT(silent->peak, 0.001f) << "each session is metered alone, not the whole mix";
  EXPECT_NEAR(mixer[0].mixPeak, 0.3f, 0.05f);
  // masterPeak carries the master volume in dB, not a measured level; the loop below checks it
  // against each volume that is set.
  EXPECT_NEAR(mixer[0].masterPeak, 0.0f, 0.01f) << "full volume is 0 dB";

  // The master volume in dB follows what is set, the sound server's scale (cubic in the scalar).
  const std::pair<float, float> volumes[] = {{0.5f, -18.06f}, {0.0f, -120.0f}, {1.0f, 0.0f}};
  for (const auto& [scalar, db] : volumes) {
    client_->await<op::EndpointSetVolume>(kWait, std::string("speakers"), scalar);
    // The mixer may show a new volume a little after it was set, so this polls until the snapshot
    // has caught up.
    mixer = snapshotUntil(*client_, [&](const auto& m) {
      return m.size() == 1 && std::fabs(m[0].masterVolume - scalar) < 0.01f;
    });
    ASSERT_EQ(mixer.size(), 1u);
    EXPECT_NEAR(mixer[0].masterVolume, scalar, 0.01f);
    EXPECT_NEAR(mixer[0].masterPeak, db, 0.1f) << "volume " << scalar;
  }

  // A player that ends leaves the mixer.
  playing.reset();
  // Only the tone's session may go: the silent player is still running and has to stay listed.
  mixer = snapshotUntil(*client_, [&](const auto& m) { return !sessionOf(m, tonePid); });
  EXPECT_FALSE(sessionOf(mixer, tonePid));
  EXPECT_TRUE(sessionOf(mixer, quietPid));
  quiet.reset();
  mixer = snapshotUntil(*client_, [&](const auto& m) { return !sessionOf(m, quietPid); });
  EXPECT_FALSE(sessionOf(mixer, quietPid));
  std::filesystem::remove_all(dir);
}

TEST_F(AudioLibraryTest, TheMixerStartsOverWhenTheSoundServerComesBack) {
  // One good snapshot first, so the mixer is already following the server when it disappears.
  ASSERT_EQ(client_->await<op::AudioSessionsSnapshot>(kWait).size(), 1u);
  delete server_;
  // Cleared so that the suite's teardown does not delete the server a second time if the test
  // stops before the new one is made.
  server_ = nullptr;
  // The watch learns of the loss when its connection's end is read; until then it still shows
  // what it last knew, which a busy machine makes last a moment.
  bool failed = false;
  // Up to 100 tries with 20 ms between them, about 2 s besides the calls themselves.
  for (int i = 0; i < 100 && !failed; ++i) {
    try {
      client_->await<op::AudioSessionsSnapshot>(kWait);
      std::this_thread::sleep_for(20ms);
    } catch (const std::runtime_error&) {
      failed = true;
    }
  }
  EXPECT_TRUE(failed) << "no server";
  // The client stays the same, so the library has to connect afresh on its own. The suite's
  // teardown deletes this new server.
  server_ = new testing::SoundServer();
  const auto mixer = client_->await<op::AudioSessionsSnapshot>(kWait);
  ASSERT_EQ(mixer.size(), 1u);
  EXPECT_EQ(mixer[0].id, "speakers");
  EXPECT_TRUE(mixer[0].consoleDefault);
}

TEST_F(AudioLibraryTest, TheProbeHearsTheSineAndTheMixerShowsThePlayingTone) {
  const auto mics = client_->await<op::MicProbeStart>(kWait, std::vector<std::string>{}, false);
  ASSERT_EQ(mics.size(), 1u);
  EXPECT_EQ(mics[0].id, "sine");
  std::vector<ProbeReading> readings;
  // Sound gathers in real time, so the reading is polled for about 2 s until it covers 300 ms.
  for (int i = 0; i < 100; ++i) {
    readings = client_->sync<op::MicProbeRead>();
    if (!readings.empty() && readings[0].soundMs >= 300) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(readings.size(), 1u);
  EXPECT_GT(readings[0].peakDb, -10.0f);
  EXPECT_GE(readings[0].soundMs, 300u);
  EXPECT_FALSE(readings[0].onlyZeros);
  EXPECT_FALSE(readings[0].failed);
  client_->await<op::MicProbeStop>(kWait);
  EXPECT_TRUE(client_->sync<op::MicProbeRead>().empty());
  // With no names given the probe above started on the sine; with the sine named in the list it
  // starts on nothing.
  EXPECT_TRUE(client_->await<op::MicProbeStart>(kWait, std::vector<std::string>{"sine"}, false).empty());

  // While the tone plays, the speakers show a session of this process.
  const auto playing = client_->start<op::TestTonePlay>(std::optional<std::string>(), std::optional<std::string>(),
                                                        tone(440, 1.0, 0.2), std::uint32_t{48000});
  // The sound server lists the tone's stream a moment after it starts: look for up to 5 s.
  std::vector<AudioEndpointSnapshot> mixer;
  for (int i = 0; i < 100; ++i) {
    mixer = client_->await<op::AudioSessionsSnapshot>(kWait);
    if (!mixer.empty() && !mixer[0].sessions.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(mixer.size(), 1u);
  EXPECT_EQ(mixer[0].id, "speakers");
  EXPECT_TRUE(mixer[0].consoleDefault);
  ASSERT_EQ(mixer[0].sessions.size(), 1u);
  // The library runs inside this test's process, so its own playback carries this pid.
  EXPECT_EQ(mixer[0].sessions[0].pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(mixer[0].sessions[0].state, AudioSessionState::active);
  // Takes the tone's answer before the test ends, so the playback is not left running into
  // whatever comes next.
  ASSERT_TRUE(client_->next(playing, kWait));
}

// A sound server that takes the connection and never says a word.
class SilentSoundServer : public ::testing::Test {
 protected:
  // Listening without accepting is enough: the kernel completes connections into the backlog, so
  // the library connects and then waits for a reply. The address is put in the environment before
  // the client exists, so the library finds it on its first connection.
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() /
           ("orvel-silent-sound-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const std::string path = (dir_ / "native").string();
    socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path has to fit into sun_path, 108 bytes on Linux, because snprintf cuts a longer one
    // and the socket would then not be where PULSE_SERVER points.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(socket_, 8), 0);
    ::setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
    client_ = new NativeClient(ORVEL_NATIVE_LIBRARY);
    client_->await<op::InitApp>(kWait);
  }
  static void TearDownTestSuite() {
    delete client_;
    ::unsetenv("PULSE_SERVER");
    ::close(socket_);
    // The overload with an error code does not throw for file system errors, so leftovers in the
    // directory do not fail the suite.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // The next connection to the server, taken and kept open; -1 when none came in time.
  static int acceptOne() {
    // Connections wait in the backlog, so one made earlier is returned at once and accept4 does
    // not block. The caller owns the descriptor and keeps it open, since closing it would show the
    // library a lost server instead of a silent one.
    pollfd waiting{socket_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) != 1)
      return -1;
    return ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
  }

  static std::filesystem::path dir_;
  static int socket_;
  static NativeClient* client_;
};

std::filesystem::path SilentSoundServer::dir_;
int SilentSoundServer::socket_ = -1;
NativeClient* SilentSoundServer::client_ = nullptr;

TEST_F(SilentSoundServer, AVoiceNoteStartsAtOnceAndItsStreamSaysTheServerDidNotAnswer) {
  // The connection is tried off the caller's thread: the call is back long before the server's
  // time limit runs out, and the failure comes on the stream.
  auto started = std::chrono::steady_clock::now();
  const auto note = client_->start<op::VoiceNoteStart>(std::optional<std::string>());
  EXPECT_LT(std::chrono::steady_clock::now() - started, kPulseLimit);
  const auto failed = client_->nextItem<VoiceNoteEvent>(note, kWait);
  ASSERT_TRUE(failed && std::holds_alternative<NoteFailedEvent>(*failed));
  EXPECT_NE(std::get<NoteFailedEvent>(*failed).message.find("no answer within"), std::string::npos)
      << std::get<NoteFailedEvent>(*failed).message;
  const auto end = client_->next(note, kWait);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, ORVEL_NATIVE_END);

  // Cancelled while the library waits on the server: the cancel is back at once too, and the
  // stream just ends.
  const int first = acceptOne();
  EXPECT_GE(first, 0) << "the first start did connect";
  const auto cancelled = client_->start<op::VoiceNoteStart>(std::optional<std::string>("sine"));
  // Having this connection in hand shows that the second start has reached the server, so the
  // cancel below lands while the library is waiting for an answer.
  const int second = acceptOne();
  ASSERT_GE(second, 0) << "the second start connects";
  started = std::chrono::steady_clock::now();
  client_->sync<op::VoiceNoteCancel>();
  EXPECT_LT(std::chrono::steady_clock::now() - started, kPulseLimit);
  // The very first delivery has to be the end: a cancelled start must not report the missing
  // answer as a failure item.
  const auto ended = client_->next(cancelled, kWait);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->kind, ORVEL_NATIVE_END) << ended->text();
  ::close(first);
  ::close(second);
}

}  // namespace
}  // namespace orvel::native
