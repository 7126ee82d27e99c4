// Voice messages against the stand-in: the record button and the strip, a clip of 499 ms refused
// and one of 500 ms sent as a message with empty text and one Ogg attachment, Enter finishing a
// recording, a closed pane cancelling it, a recorder failure, a link that drops before the
// message goes out keeping the recording until it is sent (with the channel's draft, across a
// switch), a message sent just before a switch still arriving; and the message's pill with its
// player: prepare, play, seek from the waveform, a failed message, no player, another platform.

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QApplication>
#include <QMouseEvent>

#include "app/sound/voice_player.hpp"
#include "app/ui/chat/chat_list.hpp"
#include "app/ui/chat/composer.hpp"
#include "app/ui/chat/tests/chat_session.hpp"
#include "app/ui/theme/tests/ui_testing.hpp"
#include "app/ui/theme/theme.hpp"

namespace orvel::ui::chat {
namespace {

using net::testing::waitUntil;
using proto::Json;
using ui::testing::find;
using ui::testing::pressKey;

// `p` is in the widget's own coordinates. sendEvent delivers directly, so both handlers have run
// when this returns. The release carries no held button, because the left one is up by then.
void click(QWidget* w, QPoint p) {
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(p), w->mapToGlobal(QPointF(p)), Qt::LeftButton,
                    Qt::LeftButton, {});
  QApplication::sendEvent(w, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(p), w->mapToGlobal(QPointF(p)),
                      Qt::LeftButton, Qt::NoButton, {});
  QApplication::sendEvent(w, &release);
}

// The microphone: a recording the test speaks for.
class ScriptedNotes final : public native::VoiceNotes {
 public:
  // Each recording replaces the stream, so a test pushes only after the pane has started
  // recording. The counter tells how often the pane asked.
  native::Stream<native::NoteEvent> record(std::optional<std::string> device) override {
    ++records;
    this->device = device;
    events = native::Stream<native::NoteEvent>();
    return events;
  }
  // Counts and does nothing more: the clip comes when the test calls done(). That leaves the time
  // in between, when the pane waits for the clip, open to checks.
  void finish() override { ++finishes; }
  void cancel() override { ++cancels; }
  QCoro::Task<native::DecodedClip> decode(native::Bytes) override { co_return native::DecodedClip{}; }

  // Ends a recording the way a recorder does, with the clip followed by the end of the stream. The
  // pane goes by `durationMs`, so a test picks any length without real audio. Tests look at the
  // pane right after this call, so it has to react to the push without another turn of the event
  // loop.
  void done(std::int64_t ms) {
    native::VoiceClip clip;
    clip.ogg = native::Bytes{'O', 'g', 'g', 'S', 0, 2};
    clip.durationMs = ms;
    events.push(native::NoteDone{clip});
    events.end();
  }

  native::Stream<native::NoteEvent> events;
  std::optional<std::string> device;
  int records = 0;
  int finishes = 0;
  int cancels = 0;
};

// The sound output of the player.
class SilentClips final : public sound::ClipPlayer {
 public:
  // Notes the file and the start position before it completes, so a test can see where playback
  // was asked to begin.
  QCoro::Task<> play(QString path, platform::Millis position) override {
    played.push_back({path, position});
    co_return;
  }
  QCoro::Task<> pause() override { co_return; }
  QCoro::Task<> resume() override { co_return; }
  QCoro::Task<> seek(platform::Millis position) override {
    seeks.push_back(position);
    co_return;
  }
  QCoro::Task<> stop() override { co_return; }
  QCoro::Task<> setVolume(double) override { co_return; }
  std::vector<std::pair<QString, platform::Millis>> played;
  std::vector<platform::Millis> seeks;
};

// Gives each test its own server, login and recorder. The session is on a fake clock, so the app's
// timers move with fake()->advance(), while the network and waitUntil take real time. open() sets
// pane_, which control() and voiceMessage() rely on.
class ChatVoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sizes checked in pixels below hold at this scale.
    theme::Theme::current().setScale(1.0);
    ASSERT_TRUE(session_.logIn());
    general_ = session_.channelId("general");
    // Set before any pane is opened; without a recorder the record button stays hidden.
    session_.controller().setVoiceNotes(notes_);
  }
  // Runs even when a failed ASSERT has left the test early. The player is a local of the test and
  // gone by then, so the controller must not keep its pointer into the session's teardown.
  void TearDown() override { session_.controller().setVoicePlayer(nullptr); }

  ChatPane* open() {
    pane_ = session_.open(general_);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one to
    // return.
    EXPECT_TRUE(session_.waitLoaded(pane_));
    return pane_;
  }
  template <class W = QWidget>
  W* control(const char* name) {
    return find<W>(pane_, QString::fromLatin1(name));
  }
  // The log has to be in the world already, which holds once open() has waited for it. It is
  // always the general channel's, whatever pane_ shows.
  const state::ChannelLog& log() {
    return *session_.controller().worldModel().world()->logs.find(general_);
  }
  // The newest voice message of the channel, once it arrived.
  const proto::Message* voiceMessage(int ms = 10000) {
    const proto::Message* found = nullptr;
    waitUntil(
        [&] {
          // No break, so a later match replaces an earlier one. Empty text with a single Ogg
          // attachment is what marks a voice message. The pointer goes into the log itself and is
          // not a copy.
          for (const auto& m : log().messages)
            if (m.content.empty() && m.attachments.size() == 1 && m.attachments[0].mime == "audio/ogg")
              found = &m;
          return found != nullptr;
        },
        ms);
    if (found) pane_->flush();
    return found;
  }
  // Counts what the server has seen since the last reset_counters, so a test resets before the
  // step it wants to measure.
  int requestsTo(const std::string& path) {
    int n = 0;
    const Json counters = session_.server().control("counters");
    for (const auto& r : counters["requests"])
      if (r["path"].get<std::string>() == path) ++n;
    return n;
  }
  // These 50 ms are real time. They give an upload that should not happen the chance to show
  // before a test asserts that there was none.
  void settle() { waitUntil([] { return false; }, 50); }

  testing::ChatSession session_{true};
  std::shared_ptr<ScriptedNotes> notes_ = std::make_shared<ScriptedNotes>();
  Id general_ = 0;
  ChatPane* pane_ = nullptr;
};

TEST_F(ChatVoiceTest, RecordsAndSendsFromFiveHundredMilliseconds) {
  open();
  auto* record = control<QToolButton>("record-voice");
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->isVisible());
  EXPECT_EQ(record->toolTip(), "Record a voice message");

  // 499 ms: refused, nothing uploaded.
  session_.server().control("reset_counters");
  record->click();
  ASSERT_TRUE(pane_->recording());
  EXPECT_TRUE(control("recording-strip")->isVisible());
  EXPECT_FALSE(control<QToolButton>("attach")->isEnabled());
  EXPECT_FALSE(record->isEnabled());
  notes_->events.push(native::NoteLevel{-30});
  // 1.6 seconds show as 0:02, so the label rounds and does not cut off.
  session_.fake()->advance(platform::Millis(1600));
  EXPECT_EQ(control<QLabel>("record-time")->text(), "0:02");
  // One millisecond under the limit. The pane drops the clip by itself, with a notice and no
  // upload.
  notes_->done(499);
  EXPECT_FALSE(pane_->recording());
  EXPECT_EQ(pane_->notice(), QStringLiteral("Too short to send."));
  settle();
  EXPECT_EQ(requestsTo("/upload"), 0);

  // 500 ms through Enter: the text stays in the composer, the message has no text.
  record->click();
  pane_->composer()->edit()->setFocus();
  pane_->composer()->edit()->insertPlainText(QStringLiteral("stays here"));
  // The key goes to the composer, which holds text, yet during a recording it finishes the
  // recording and does not send that text.
  pressKey(pane_->composer()->edit(), Qt::Key_Return, Qt::NoModifier);
  EXPECT_EQ(notes_->finishes, 1);
  // The recorder has been asked to finish but has given no clip yet. In this state the strip
  // already says it is sending, and cancelling is no longer possible.
  EXPECT_TRUE(pane_->finishing());
  EXPECT_EQ(control<QPushButton>("record-send")->text(), "Sending…");
  EXPECT_FALSE(control<QPushButton>("record-cancel")->isEnabled());
  // Exactly the limit, which is still accepted.
  notes_->done(500);
  const proto::Message* sent = voiceMessage();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->content, "");
  ASSERT_EQ(sent->attachments.size(), 1u);
  EXPECT_EQ(sent->attachments[0].mime, "audio/ogg");
  EXPECT_EQ(sent->reply, std::nullopt);
  EXPECT_EQ(pane_->composer()->edit()->toPlainText(), "stays here");
  // The message can be in the log before the pane has closed the send on its side, so the checks
  // on the pane wait for busy() to end.
  ASSERT_TRUE(waitUntil([&] { return !pane_->busy(); }));
  EXPECT_FALSE(pane_->voiceKept());
  EXPECT_EQ(pane_->notice(), std::nullopt);
}

TEST_F(ChatVoiceTest, CancelFailureAndClosingEndTheRecordingWithoutAMessage) {
  open();
  session_.server().control("reset_counters");
  // The strip's cancel.
  control<QToolButton>("record-voice")->click();
  ASSERT_TRUE(pane_->recording());
  EXPECT_EQ(pane_->dropBlocked(), QStringLiteral("Finish the voice message first"));
  control<QPushButton>("record-cancel")->click();
  EXPECT_EQ(notes_->cancels, 1);
  EXPECT_FALSE(pane_->recording());
  EXPECT_FALSE(control("recording-strip")->isVisible());
  // A refused microphone.
  control<QToolButton>("record-voice")->click();
  // A failure also ends the stream. The pane leaves the recording state and puts the recorder's
  // own words into its notice.
  notes_->events.push(native::NoteFailed{"no microphone"});
  notes_->events.end();
  EXPECT_FALSE(pane_->recording());
  EXPECT_EQ(pane_->notice(), QStringLiteral("Could not record: no microphone"));
  // The pane closes during a recording.
  control<QToolButton>("record-voice")->click();
  ASSERT_TRUE(pane_->recording());
  session_.closePanes();
  // closePanes has destroyed the pane, so the pointer is cleared with it.
  pane_ = nullptr;
  // Two in all: one from the strip's button and one from closing the pane. The failed recording in
  // between added none.
  EXPECT_EQ(notes_->cancels, 2);
  notes_->done(2000);  // nobody listens any more
  settle();
  EXPECT_EQ(requestsTo("/upload"), 0);
}

TEST_F(ChatVoiceTest, NoRecordButtonWithoutARecorder) {
  // Takes away the recorder that SetUp has set, before the pane is made.
  session_.controller().setVoiceNotes(nullptr);
  open();
  EXPECT_FALSE(control<QToolButton>("record-voice")->isVisible());
  // Called directly, past the hidden button, to show that the pane itself refuses to record
  // without a recorder.
  pane_->startRecording();
  EXPECT_FALSE(pane_->recording());
}

TEST_F(ChatVoiceTest, ALinkThatDropsBeforeTheSendKeepsTheRecording) {
  open();
  control<QToolButton>("record-voice")->click();
  // The upload is slow; the link drops meanwhile.
  session_.server().control("fault", {{"path", "/upload"}, {"delay_ms", 400}, {"times", 1}});
  notes_->done(1500);
  ASSERT_TRUE(pane_->busy());
  session_.server().control("drop", {{"user", "demo"}});
  // The upload still ends, as it is an HTTP request apart from the link. What cannot go out is the
  // message that would carry it, so the recording is kept.
  ASSERT_TRUE(waitUntil([&] { return !pane_->busy(); }));
  EXPECT_EQ(pane_->notice(), QStringLiteral("Not sent: waiting for the server."));
  ASSERT_TRUE(pane_->voiceKept());
  EXPECT_TRUE(control("recording-strip")->isVisible());
  EXPECT_EQ(control<QLabel>("record-time")->text(), "0:02");

  // Back on the link, the kept recording goes out without a second upload.
  ASSERT_TRUE(waitUntil(
      [&] {
        // Reconnecting waits on the app's clock, so each poll moves it by a second. The 30000 is a
        // limit in real time.
        session_.fake()->advance(platform::Millis(1000));
        return session_.controller().connection()->state() == net::LinkState::ready;
      },
      30000));
  settle();
  // Reset after the reconnect, so that any upload counted below could come only from sending the
  // kept recording.
  session_.server().control("reset_counters");
  control<QPushButton>("record-send")->click();
  ASSERT_TRUE(voiceMessage());
  EXPECT_EQ(requestsTo("/upload"), 0);
  ASSERT_TRUE(waitUntil([&] { return !pane_->voiceKept(); }));
  EXPECT_FALSE(control("recording-strip")->isVisible());
}

// The send owns the message: the pane that started it may go at once.
TEST_F(ChatVoiceTest, AVoiceMessageSentJustBeforeAChannelSwitchArrives) {
  open();
  control<QToolButton>("record-voice")->click();
  session_.server().control("fault", {{"path", "/upload"}, {"delay_ms", 300}, {"times", 1}});
  notes_->done(1500);
  ASSERT_TRUE(pane_->busy());
  // Closed while the upload is still held back, so the pane that started the send is gone before
  // the message exists.
  session_.closePanes();
  pane_ = session_.open(session_.channelId("games"));
  // log() still reads the general channel, although pane_ now shows another one.
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& m : log().messages)
      if (m.attachments.size() == 1 && m.attachments[0].mime == "audio/ogg") return true;
    return false;
  }));
  EXPECT_FALSE(session_.controller().chatDrafts()->of(general_)) << "nothing is kept once sent";
}

// A recording that could not go out waits with the channel's draft, not with the pane.
TEST_F(ChatVoiceTest, AKeptRecordingStaysWithTheChannelAcrossASwitch) {
  open();
  session_.server().control("drop", {{"user", "demo"}});
  // The drop is made on the server's side and the app learns of it a little later. A recording
  // ended before that would take the path of the test above.
  ASSERT_TRUE(waitUntil([&] {
    return session_.controller().connection()->state() != net::LinkState::ready;
  }));
  settle();
  control<QToolButton>("record-voice")->click();
  notes_->done(2400);
  // Without a link the recording is kept at once, with no wait for busy() in between.
  ASSERT_TRUE(pane_->voiceKept());
  EXPECT_EQ(pane_->notice(), QStringLiteral("Not sent: waiting for the server."));
  session_.closePanes();
  // The pane is gone, so what is found here is held by the controller's drafts and not by a
  // widget.
  const auto draft = session_.controller().chatDrafts()->of(general_);
  ASSERT_TRUE(draft);
  ASSERT_EQ(draft->voices.size(), 1u);
  EXPECT_EQ(draft->voices[0].durationMs, 2400);

  ASSERT_TRUE(waitUntil(
      [&] {
        session_.fake()->advance(platform::Millis(1000));
        return session_.controller().connection()->state() == net::LinkState::ready;
      },
      30000));
  open();
  ASSERT_TRUE(pane_->voiceKept());
  // The new pane takes the clip over from the draft. 2400 ms show as 0:02, here rounded down.
  EXPECT_EQ(control<QLabel>("record-time")->text(), "0:02");
  control<QPushButton>("record-send")->click();
  ASSERT_TRUE(voiceMessage());
  ASSERT_TRUE(waitUntil([&] { return !pane_->voiceKept(); }));
  // Once the message has gone out the draft is removed altogether, not left behind empty.
  EXPECT_FALSE(session_.controller().chatDrafts()->of(general_));
}

TEST_F(ChatVoiceTest, ThePillPlaysThroughThePlayer) {
  // A voice message in the channel first.
  open();
  control<QToolButton>("record-voice")->click();
  notes_->done(65300);
  const proto::Message* m = voiceMessage();
  ASSERT_TRUE(m);
  const QString id = QString::fromStdString(m->attachments[0].id);
  // The send has to be over before the pane closes, or a draft could still hold the clip.
  ASSERT_TRUE(waitUntil([&] { return !pane_->busy(); }));
  session_.closePanes();

  // No player: a plain line, and on a platform without playback the other line.
  open();
  ASSERT_TRUE(waitUntil([&] { return pane_->list()->target(QStringLiteral("message-") +
                                                          QString::number(m->id)).has_value(); }));
  // Neither target exists while there is no player: the row is there, but has nothing to press.
  EXPECT_FALSE(pane_->list()->target(QStringLiteral("voice-note-") + id));
  EXPECT_FALSE(pane_->list()->target(QStringLiteral("voice-elsewhere-") + id));
  // Starts from the controller's own set and changes one flag, so the difference in the row comes
  // from that flag alone.
  ChatDeps elsewhere = ChatDeps::of(session_.controller());
  elsewhere.voicePlaysHere = false;
  pane_->setDeps(elsewhere);
  ASSERT_TRUE(waitUntil([&] {
    return pane_->list()->target(QStringLiteral("voice-elsewhere-") + id).has_value();
  }));
  session_.closePanes();

  // With a player: 20 waveform levels, a scripted download and decode.
  int downloads = 0;
  bool failDecode = false;
  SilentClips clips;
  // The lambdas refer to `downloads` and `failDecode`, and the player to `clips`. All three are
  // declared before it and so outlive it.
  sound::VoicePlayer player(
      [&](QString) -> QCoro::Task<QByteArray> {
        ++downloads;
        co_return QByteArray("OggS");
      },
      [&](QString, QByteArray) -> QCoro::Task<sound::VoiceNoteMeta> {
        if (failDecode) throw sound::VoiceNoteFailure("not a voice message");
        QByteArray wave;
        // 20 levels in steps of 12, from 0 to 228, so the highest still fits into a byte.
        for (int i = 0; i < 20; ++i) wave.append(static_cast<char>(i * 12));
        co_return sound::VoiceNoteMeta{QStringLiteral("/tmp/none.wav"), 65300, wave};
      },
      clips);
  session_.controller().setVoicePlayer(&player);
  open();
  // No tap is needed: showing the row is enough for the player to fetch and decode the message.
  ASSERT_TRUE(waitUntil([&] { return player.metaOf(id).has_value(); }));
  EXPECT_EQ(downloads, 1) << "prepared once";
  auto play = pane_->list()->target(QStringLiteral("voice-play-") + id);
  ASSERT_TRUE(play);
  EXPECT_EQ(play->tooltip, "Play");
  const auto wave = pane_->list()->target(QStringLiteral("voice-wave-") + id);
  ASSERT_TRUE(wave);
  EXPECT_NEAR(wave->rect.width(), 159, 0.5);
  EXPECT_NEAR(wave->rect.height(), 24, 0.5);
  ASSERT_TRUE(pane_->list()->target(QStringLiteral("voice-note-") + id));
  ASSERT_TRUE(pane_->list()->target(QStringLiteral("voice-time-") + id));

  // A tap at the right end of the waveform starts it at the end.
  click(pane_->list()->viewport(), QPoint(static_cast<int>(wave->rect.right() - 0.5),
                                         static_cast<int>(wave->rect.center().y())));
  ASSERT_TRUE(waitUntil([&] { return player.current() == id; }));
  ASSERT_FALSE(clips.played.empty());
  EXPECT_GE(clips.played.back().second.count(), 64000) << "at the end";
  // Fetched again, since the target taken earlier still describes the row as it was before
  // playback.
  play = pane_->list()->target(QStringLiteral("voice-play-") + id);
  EXPECT_EQ(play->tooltip, "Pause");
  ASSERT_TRUE(pane_->list()->activate(QStringLiteral("voice-play-") + id));
  ASSERT_TRUE(waitUntil([&] { return !player.playing(); }));
  EXPECT_EQ(pane_->list()->target(QStringLiteral("voice-play-") + id)->tooltip, "Play");
  // The player is stopped and the pane closed before the controller lets go of it, so the next
  // pane starts with nothing from this player.
  player.stop();
  session_.closePanes();
  session_.controller().setVoicePlayer(nullptr);

  // A message that cannot be decoded: neither the button nor the waveform reacts.
  SilentClips clips2;
  failDecode = true;
  sound::VoicePlayer failing(
      [&](QString) -> QCoro::Task<QByteArray> { co_return QByteArray("x"); },
      [&](QString, QByteArray) -> QCoro::Task<sound::VoiceNoteMeta> {
        throw sound::VoiceNoteFailure("not a voice message");
        // Not reached, but a co_return is what makes the lambda a coroutine. Without one the
        // exception would leave the call itself and not arrive through the task.
        co_return sound::VoiceNoteMeta{};
      },
      clips2);
  session_.controller().setVoicePlayer(&failing);
  open();
  // The failure comes out of the task some time after the pane opens, and until then the row does
  // not show it.
  ASSERT_TRUE(waitUntil([&] { return failing.failureOf(id).has_value(); }));
  settle();
  // Both targets are still there, so the pill is drawn as before, but their action is none and
  // activate() reports that nothing was done.
  EXPECT_EQ(pane_->list()->target(QStringLiteral("voice-play-") + id)->action, RowAction::none);
  EXPECT_EQ(pane_->list()->target(QStringLiteral("voice-wave-") + id)->action, RowAction::none);
  EXPECT_FALSE(pane_->list()->activate(QStringLiteral("voice-play-") + id));
  EXPECT_TRUE(clips2.played.empty());
  session_.closePanes();
  // `failing` is a local and ends with this test, so the controller is cleared first.
  session_.controller().setVoicePlayer(nullptr);
}

}  // namespace
}  // namespace orvel::ui::chat
