// What a server sends cannot freeze the chat: a stand-in that relays what it would refuse sends
// a message of 10 MB (the pane, and the real app asked to quit), and picture bodies that run far
// past any picture or past the size the message declares.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QMouseEvent>
#include <QTemporaryDir>

#include "app/state/text16.hpp"
#include "app/testing/app_process.hpp"
#include "app/ui/chat/chat_list.hpp"
#include "app/ui/chat/image_cache.hpp"
#include "app/ui/chat/message_text.hpp"
#include "app/ui/chat/tests/chat_session.hpp"
#include "app/ui/theme/tests/ui_testing.hpp"
#include "app/ui/theme/theme.hpp"

namespace orvel::ui::chat {
namespace {

using net::testing::waitUntil;
using proto::Json;

class ChatHostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    theme::Theme::current().setScale(1.0);
    ASSERT_TRUE(session_.logIn());
    general_ = session_.channelId("general");
    session_.server().control("config", {{"unchecked_content", true}});
  }
  const state::ChannelLog& log() {
    return *session_.controller().worldModel().world()->logs.find(general_);
  }
  // Hovers the row, as the mouse does, so its hover bar shows.
  void hover(ChatPane* pane, Id id) {
    const auto row = pane->list()->target(QStringLiteral("message-") + QString::number(id));
    ASSERT_TRUE(row);
    const QPointF at = row->rect.center();
    QMouseEvent move(QEvent::MouseMove, at, pane->list()->viewport()->mapToGlobal(at),
                     Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(pane->list()->viewport(), &move);
  }

  testing::ChatSession session_;
  Id general_ = 0;
};

TEST_F(ChatHostileTest, ATenMegabyteMessageShowsCutAndCopiesItsWholeText) {
  ChatPane* pane = session_.open(general_);
  ASSERT_TRUE(session_.waitLoaded(pane));
  std::string huge(10 * 1024 * 1024, 'w');
  huge.replace(0, 6, "start ");
  session_.act("alice", {{"t", "msg_send"}, {"d", {{"channel_id", general_}, {"content", huge}}}});
  ASSERT_TRUE(waitUntil([&] {
    return log().messages.back().content.size() == huge.size() &&
           pane->list()->painted(log().messages.back().id);
  }, 20000));
  const Id id = log().messages.back().id;

  const MessageLayout* layout = pane->list()->layoutOf(id);
  ASSERT_TRUE(layout && layout->text());
  QString shown;
  for (const auto& piece : layout->text()->pieces()) shown += piece.text;
  EXPECT_EQ(shown.size(), 4001);
  EXPECT_TRUE(shown.startsWith(QStringLiteral("start w")));
  EXPECT_TRUE(shown.endsWith(QStringLiteral("w…")));
  EXPECT_LT(layout->height(), 20000) << "a bounded row, not ten megabytes of lines";

  hover(pane, id);
  ASSERT_TRUE(pane->list()->activate(QStringLiteral("copy-") + QString::number(id)));
  EXPECT_EQ(QApplication::clipboard()->text().size(), static_cast<qsizetype>(huge.size()));
  EXPECT_EQ(pane->notice(), QStringLiteral("Copied to the clipboard."));
}

// A picture's body that runs far past what a picture may be, or past what the server declared of
// it: the fetch stops and the tile shows the broken picture.
TEST_F(ChatHostileTest, APictureBodyPastItsLimitsStopsWithTheBrokenTile) {
  // Noise, so that the file is some kilobytes: far more than the 100 bytes one message declares.
  QImage small(40, 30, QImage::Format_RGB32);
  for (int y = 0; y < small.height(); ++y)
    for (int x = 0; x < small.width(); ++x) small.setPixel(x, y, qRgb(x * 37 % 256, y * 91 % 256, (x * y * 13) % 256));
  const QByteArray png = ui::testing::encodedPicture(small);
  auto api = session_.controller().apiOrOffline();
  ASSERT_GT(png.size(), 500);
  const proto::Attachment real = net::testing::finish(api.upload(png, "image/png", "real.png"));
  const std::string pngHead = QByteArray(png.left(64)).toBase64().toStdString();
  const long long huge = 600LL * 1024 * 1024;
  const struct {
    const char* name;
    Json fault;           // what the server answers for the file, or null: the file itself
    std::int64_t declared;  // the size the message gives
  } cases[] = {
      {"600 MiB with its length", {{"status", 200}, {"body_base64", pngHead}, {"body_bytes", huge}}, 0},
      {"600 MiB without a length",
       {{"status", 200}, {"body_base64", pngHead}, {"body_bytes", huge}, {"no_length", true}},
       0},
      {"longer than declared", nullptr, 100},
  };
  ChatPane* pane = session_.open(general_);
  ASSERT_TRUE(session_.waitLoaded(pane));
  Id id = 900000;
  for (const auto& c : cases) {
    const proto::Attachment file =
        net::testing::finish(api.upload(png, "image/png", "shot.png"));
    const QUrl url = api.fileUri(file.id);
    session_.server().control("reset_counters");
    if (!c.fault.is_null()) {
      Json fault = c.fault;
      fault["path"] = url.path().toStdString();
      session_.server().control("fault", fault);
    }
    Json attachment = {{"id", file.id}, {"name", "shot.png"}, {"mime", "image/png"},
                       {"size", c.declared > 0 ? c.declared : file.size}, {"width", 40},
                       {"height", 30}};
    session_.server().control(
        "inject", {{"frames", Json::array({{{"t", "msg_new"},
                                            {"d", {{"id", ++id}, {"channel_id", general_},
                                                   {"author_id", 2}, {"author", "alice"},
                                                   {"content", c.name}, {"created_at", 1},
                                                   {"attachments", Json::array({attachment})}}}}})}});
    ASSERT_TRUE(waitUntil([&] {
      pane->list()->viewport()->repaint();
      return session_.images().picture(url, 360).state == ImageCache::State::failed;
    }, 20000)) << c.name;
    const auto streamed = session_.server().control("counters")["streamed_bytes"].get<long long>();
    EXPECT_LT(streamed, 64LL * 1024 * 1024) << c.name << ": the rest was never read";
  }
  // A body that keeps to both shows.
  EXPECT_TRUE(waitUntil([&] {
    return session_.images().picture(api.fileUri(real.id), 360).state == ImageCache::State::ready;
  }));
  session_.server().control("clear_faults");
}

// The real app, asked to quit (as a closed terminal asks) while a 10 MB message is on screen.
TEST(ChatHostileApp, TheAppQuitsOnRequestWhileATenMegabyteMessageIsShown) {
  net::testing::app();
  net::testing::StandIn server;
  server.control("config", {{"unchecked_content", true}});
  QTemporaryDir tmp;
  orvel::testing::AppProcess app(QStringLiteral(ORVEL_APP_BINARY), tmp.path());
  ASSERT_TRUE(app.waitFor({"route=login", "shown=1"})) << app.text().toStdString();
  app.command("login " + server.url().toString() + " demo demo");
  ASSERT_TRUE(app.waitFor({"route=home", "link=ready", "shell=1"})) << app.text().toStdString();
  app.command("tap channel-2");
  ASSERT_TRUE(waitUntil([&] {
    app.command("text chat-title");
    return app.waitFor({"widget chat-title text=", "games"}, 200).has_value();
  }, 10000)) << app.text().toStdString();
  server.control("act", {{"username", "alice"},
                         {"frame", {{"t", "msg_send"},
                                    {"d", {{"channel_id", 2},
                                           {"content", std::string(10 * 1024 * 1024, 'w')}}}}}});
  // A later message in another channel counts once the long one was taken and laid out: frames
  // are read in order and the pane lays out in the turn after its own.
  server.control("act", {{"username", "alice"},
                         {"frame", {{"t", "msg_send"}, {"d", {{"channel_id", 1}, {"content", "hi"}}}}}});
  ASSERT_TRUE(app.waitFor({"title=(1) Orvel"}, 20000)) << app.text().toStdString();
  EXPECT_TRUE(app.quitsCleanly(10000));
}

}  // namespace
}  // namespace orvel::ui::chat
