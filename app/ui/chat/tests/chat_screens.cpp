// Pictures of the chat pane against the stand-in, for looking at under Xvfb:
//   chat_screens <folder>
// writes chat-general.png (a link, a mention, a reply, a picture, a spoiler and code in one
// view) and the other views the chat has.

#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QToolButton>
#include <cmath>
#include <cstdio>

#include "app/sound/voice_player.hpp"
#include "app/ui/chat/chat_list.hpp"
#include "app/ui/chat/composer.hpp"
#include "app/ui/chat/emoji_picker.hpp"
#include "app/ui/chat/panels.hpp"
#include "app/ui/chat/tests/chat_session.hpp"
#include "app/ui/theme/fonts.hpp"
#include "app/ui/theme/theme.hpp"

using namespace orvel;
using namespace orvel::ui::chat;
using net::testing::waitUntil;

namespace {

// The predicate is false on each poll, so waitUntil keeps the event loop running for the whole of
// `ms`. Running out is the normal end here, and the result is dropped.
void settle(int ms = 400) {
  waitUntil([] { return false; }, ms);
}

// What the X server shows over the window: top-level windows on it (the emoji picker) included.
bool save(QWidget* window, const QString& folder, const QString& name) {
  // Layouts, repaints and the X server's own drawing take a few turns of the event loop. Read
  // straight away, the pixels could be those of the state before.
  settle();
  const QString path = QDir(folder).filePath(name);
  // Window id 0 stands for the whole screen, so the area to read has to be given in global
  // coordinates. The grab() used on other platforms renders this widget and its children, without
  // other top-level windows such as the emoji picker.
  const QPoint at = window->mapToGlobal(QPoint(0, 0));
  QPixmap shot = QGuiApplication::platformName() == QStringLiteral("xcb")
                     ? window->screen()->grabWindow(0, at.x(), at.y(), window->width(),
                                                    window->height())
                     : window->grab();
  // The folder has to exist already, because saving a pixmap creates no directories. A picture
  // that could not be written is reported in the printed line, and main goes on with the next one.
  const bool ok = shot.save(path);
  std::printf("%s %s\n", ok ? "saved" : "NOT saved", qPrintable(path));
  return ok;
}

}  // namespace

// A recorder and a sound output for the voice-message picture.
class PictureNotes final : public native::VoiceNotes {
 public:
  // Each recording gets a fresh stream. The handle returned and the member stand for the same
  // stream: main pushes into `events` what the pane reads from its own handle.
  native::Stream<native::NoteEvent> record(std::optional<std::string>) override {
    events = native::Stream<native::NoteEvent>();
    return events;
  }
  void finish() override {}
  void cancel() override {}
  // The player in main gets lengths and waveforms from a lambda of its own, so the clip here can
  // stay empty.
  QCoro::Task<native::DecodedClip> decode(native::Bytes) override { co_return native::DecodedClip{}; }
  native::Stream<native::NoteEvent> events;
};
// Each call completes at once and makes no sound, so a message can be shown as playing on a
// machine without an audio device.
class PictureClips final : public sound::ClipPlayer {
 public:
  QCoro::Task<> play(QString, platform::Millis) override { co_return; }
  QCoro::Task<> pause() override { co_return; }
  QCoro::Task<> resume() override { co_return; }
  QCoro::Task<> seek(platform::Millis) override { co_return; }
  QCoro::Task<> stop() override { co_return; }
  QCoro::Task<> setVolume(double) override { co_return; }
};

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // Without an argument the pictures go to the current directory.
  const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
  // Fonts and theme are set before the first pane is made, so its rows are measured with the fonts
  // they are drawn in.
  ui::theme::loadFonts();
  ui::theme::Theme::current().apply();
  testing::ChatSession session;
  // The channel ids and logs used from here on come from the world that the login fills, so
  // nothing below can run without it.
  if (!session.logIn()) {
    std::fprintf(stderr, "login failed\n");
    return 1;
  }
  ChatPane* pane = session.open(session.channelId("general"), QSize(900, 720));
  if (!session.waitLoaded(pane)) {
    std::fprintf(stderr, "general did not load\n");
    return 1;
  }
  settle(1500);  // the pictures
  // From the first message with a link on: the mention, the reply with its picture, the spoiler
  // and the code follow it.
  const auto* general = session.controller().worldModel().world()->logs.find(pane->channel());
  for (const auto& m : general->messages) {
    if (m.content.find("https://") == std::string::npos) continue;
    // Twice: the rows near it are measured after the first jump.
    for (int i = 0; i < 2; ++i) {
      // A message without a known position leaves the view where it is. The 4 taken off the top
      // leaves a small gap above the row.
      if (const auto top = pane->list()->anyTop(m.id)) pane->list()->jumpTo(*top - 4);
      settle(200);
    }
    break;
  }
  save(session.window(), folder, QStringLiteral("chat-general.png"));
  // No wait is needed after the jump, since save settles before it reads the pixels.
  pane->list()->jumpTo(0);
  save(session.window(), folder, QStringLiteral("chat-general-top.png"));

  // The composer replying, with a picture waiting and the mention list open.
  pane->list()->jumpTo(pane->list()->maxOffset());
  // There is no break in the loop below, so startReply runs for each of theo's messages and the
  // last call is for the latest one in the log.
  const auto* log = session.controller().worldModel().world()->logs.find(pane->channel());
  for (const auto& m : log->messages)
    if (m.author == "theo") pane->startReply(m.id);
  QImage picture(320, 200, QImage::Format_RGB32);
  picture.fill(QColor(0x5E, 0xB8, 0xF5));
  QByteArray png;
  // The buffer writes into `png`, so the pane gets encoded file bytes and nothing goes over the
  // disk.
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  picture.save(&buffer, "PNG");
  pane->addImages({{"sky.png", png, false}});
  pane->composer()->edit()->setFocus();
  // The bare @ at the end is what brings up the mention list, with no letters after it to narrow
  // the names.
  pane->composer()->edit()->insertPlainText(QStringLiteral("sure, here it is @"));
  save(session.window(), folder, QStringLiteral("chat-composer.png"));

  // The emoji picker over the pane.
  pane->escape();
  pane->composer()->emojiButton()->click();
  save(session.window(), folder, QStringLiteral("chat-emoji-picker.png"));
  // The picker is a top-level window of its own, so it is looked up among the application's
  // windows. It is dismissed before the pane under it goes.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* picker = qobject_cast<EmojiPicker*>(w)) picker->reject();
  // This destroys the windows with their panes, so `pane` must not be used from here on. Each view
  // below opens its own.
  session.closePanes();

  // A selection in a message with the text menu open, then the reaction picker over the newest
  // message at the bottom.
  {
    ChatPane* lounge = session.open(session.channelId("games"), QSize(900, 560));
    session.waitLoaded(lounge);
    lounge->focusComposer();
    settle(800);
    ChatList* list = lounge->list();
    const auto* log = session.controller().worldModel().world()->logs.find(lounge->channel());
    // 0 stands for "none found yet".
    Id chosen = 0;
    // The last match wins, as the loop has no break. A message fits with more than 30 bytes of
    // UTF-8, no backtick and no spoiler marks, and with a row target in the list, because the
    // row's rectangle and layout are needed below.
    for (const auto& m : log->messages)
      if (m.content.size() > 30 && m.content.find('`') == std::string::npos &&
          m.content.find("||") == std::string::npos && list->target(QStringLiteral("message-") + QString::number(m.id)))
        chosen = m.id;
    if (const auto row = list->target(QStringLiteral("message-") + QString::number(chosen))) {
      QWidget* viewport = list->viewport();
      // The layout's text rectangle is relative to its row, so it is moved by the row's corner to
      // get viewport coordinates.
      const QRectF text = list->layoutOf(chosen)->textRect().translated(row->rect.topLeft());
      // Both ends lie 8 below the top of the text, so the drag is level. It runs from 60 to 230
      // past the left edge and so covers 170 pixels.
      const QPointF from(text.left() + 60, text.top() + 8);
      const QPointF to(text.left() + 230, text.top() + 8);
      // Qt reports a move with no button of its own; what makes it a drag is the left button in
      // `held`. For the release `held` is empty, since the button is already up by then.
      const auto mouse = [&](QEvent::Type type, QPointF at, Qt::MouseButtons held) {
        QMouseEvent e(type, at, viewport->mapToGlobal(at),
                      type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, held, Qt::NoModifier);
        QApplication::sendEvent(viewport, &e);
      };
      mouse(QEvent::MouseButtonPress, from, Qt::LeftButton);
      mouse(QEvent::MouseMove, to, Qt::LeftButton);
      mouse(QEvent::MouseButtonRelease, to, Qt::NoButton);
      // The menu is asked for where the drag ended, at the edge of the selected text.
      QContextMenuEvent menu(QContextMenuEvent::Mouse, to.toPoint(), viewport->mapToGlobal(to.toPoint()));
      QApplication::sendEvent(viewport, &menu);
      save(session.window(), folder, QStringLiteral("chat-selection.png"));
      if (list->textMenu()) list->textMenu()->close();
    }
    list->clearSelection();
    session.closePanes();
  }
  {
    ChatPane* archive = session.open(session.channelId("archive"), QSize(900, 560));
    session.waitLoaded(archive);
    archive->focusComposer();
    settle(800);
    ChatList* list = archive->list();
    const auto* log = session.controller().worldModel().world()->logs.find(archive->channel());
    // back() needs a log with at least one message, which is why the wait for rows comes first.
    const Id newest = log->messages.back().id;
    if (const auto row = list->target(QStringLiteral("message-") + QString::number(newest))) {
      QWidget* viewport = list->viewport();
      // A move with no button held is a hover. It puts the pointer on the row before that row's
      // reaction action is activated.
      QMouseEvent move(QEvent::MouseMove, row->rect.center(), viewport->mapToGlobal(row->rect.center()),
                       Qt::NoButton, Qt::NoButton, Qt::NoModifier);
      QApplication::sendEvent(viewport, &move);
      list->activate(QStringLiteral("react-") + QString::number(newest));
      save(session.window(), folder, QStringLiteral("chat-reaction-picker.png"));
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* picker = qobject_cast<EmojiPicker*>(w)) picker->reject();
    }
    session.closePanes();
  }

  // Emoji in colour: in a row, in its reaction pills and in the composer.
  {
    ChatPane* games = session.open(session.channelId("games"), QSize(900, 560));
    session.waitLoaded(games);
    const QString faces = QStringLiteral("😀 😂 🤣 🎉");
    // The text mixes single code points with sequences: ❤️ and 🇩🇪 are two code points each and 1️⃣
    // is three, and each has to come out as one picture.
    session.act("alice", {{"t", "msg_send"},
                          {"d", {{"channel_id", games->channel()},
                                 {"content", "that round 😀 😂 🤣 🎉 **gg** ⚡ ❤️ 1️⃣ 🇩🇪"}}}});
    // The message goes through the server, and its id can be read only after it has come back into
    // the log.
    settle(500);
    const auto* log = session.controller().worldModel().world()->logs.find(games->channel());
    const Id last = log->messages.back().id;
    for (const char* e : {"😀", "😂", "🎉"})
      session.act("bob", {{"t", "react"}, {"d", {{"id", last}, {"emoji", e}, {"on", true}}}});
    // This one is sent as the logged-in user, so the row shows a pill of the viewer's own beside
    // the three from bob.
    session.controller().send(proto::ClientReact{last, "🤣", true});
    settle(500);
    games->composer()->edit()->setFocus();
    games->composer()->edit()->insertPlainText(faces + QStringLiteral(" same here"));
    save(session.window(), folder, QStringLiteral("chat-emoji.png"));
    session.closePanes();
  }

  // A channel of pictures.
  ChatPane* shots = session.open(session.channelId("screenshots"), QSize(900, 720));
  session.waitLoaded(shots);
  // waitLoaded looks at the log and its rows, not at the images in them, so the downloads get time
  // of their own.
  settle(1500);
  save(session.window(), folder, QStringLiteral("chat-pictures.png"));
  session.closePanes();

  // The search panel with results, over the archive.
  ChatPane* archive = session.open(session.channelId("archive"), QSize(900, 720));
  session.waitLoaded(archive);
  archive->openSearch();
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* panel = qobject_cast<SearchPanel*>(w)) {
      panel->field()->setText(QStringLiteral("waterfall"));
      panel->go();
      // go() returns before the results are there. The wait ends when the panel shows its list or
      // after 5 seconds, and the picture is taken either way.
      waitUntil([&] { return panel->state() == QStringLiteral("list"); }, 5000);
    }
  }
  save(session.window(), folder, QStringLiteral("chat-search.png"));
  session.closePanes();

  // Voice messages: two sent, one playing, and a recording under way.
  auto notes = std::make_shared<PictureNotes>();
  // Declared before the player that refers to it, so it is destroyed after the player.
  PictureClips clips;
  sound::VoicePlayer player(
      [](QString) -> QCoro::Task<QByteArray> { co_return QByteArray("OggS"); },
      [](QString, QByteArray) -> QCoro::Task<sound::VoiceNoteMeta> {
        QByteArray wave;
        // The levels lie between 30 and 210: a sine arch scaled by a sawtooth of seven steps from
        // 3/9 to 9/9. For i = 6 that is 30 + 176 * 9 / 9 = 206, and for i = 7 it is 30 + 179 * 3 /
        // 9 = 89 in whole numbers.
        for (int i = 0; i < 120; ++i)
          wave.append(static_cast<char>(30 + static_cast<int>(180 * std::abs(std::sin(i * 0.23))) * ((i % 7) + 3) / 9 % 220));
        // The file need not exist, because PictureClips ignores the path. The length is the same
        // for each message, whatever was recorded.
        co_return sound::VoiceNoteMeta{QStringLiteral("/tmp/none.wav"), 14200, wave};
      },
      clips);
  // Recorder and player are set before the pane is opened, so it has both from the start.
  session.controller().setVoiceNotes(notes);
  session.controller().setVoicePlayer(&player);
  ChatPane* voice = session.open(session.channelId("games"), QSize(900, 720));
  session.waitLoaded(voice);
  for (std::int64_t ms : {14200, 6800}) {
    // This has to come before the push: record() replaces `events`, and a clip pushed earlier
    // would land in a stream the pane does not read.
    voice->startRecording();
    native::VoiceClip clip;
    clip.ogg = native::Bytes{'O', 'g', 'g', 'S'};
    clip.durationMs = ms;
    notes->events.push(native::NoteDone{clip});
    notes->events.end();
    // The clip has to be sent before the next round starts another recording.
    waitUntil([&] { return !voice->busy(); }, 5000);
    settle(300);
  }
  settle(500);
  const auto* games = session.controller().worldModel().world()->logs.find(voice->channel());
  QString first;
  for (const auto& m : games->messages)
    if (!m.attachments.empty() && first.isEmpty()) first = QString::fromStdString(m.attachments[0].id);
  // This is the call that sets the player going, at 0.35 of the length: 4970 of 14200 ms.
  if (!first.isEmpty()) player.seek(first, QString(), 0.35);
  // No NoteDone follows this time, so the strip stays open for the picture.
  voice->startRecording();
  notes->events.push(native::NoteLevel{-14});
  // The session runs on the real clock, as fakeClock is false by default, so this wait also moves
  // the strip's time on.
  settle(1300);
  save(session.window(), folder, QStringLiteral("chat-voice.png"));
  voice->cancelRecording();
  player.stop();
  session.closePanes();
  // The player is declared after the session and so is destroyed before it. The controller must
  // not hold the pointer by then.
  session.controller().setVoicePlayer(nullptr);
  return 0;
}
