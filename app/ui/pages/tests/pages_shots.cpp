// Screenshots of the settings page's sections (wide and narrow) and of the profile and feedback
// pages, logged in to the stand-in server: pages_shots <folder>. Run under Xvfb to look at them.

#include <QApplication>
#include <QDir>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include "app/controller/app_controller.hpp"
#include "app/controller/feedback_book.hpp"
#include "app/controller/profile_editor.hpp"
#include "app/net/tests/stand_in.hpp"
#include "app/platform/qt_clock.hpp"
#include "app/settings/secure_store.hpp"
#include "app/ui/pages/feedback_page.hpp"
#include "app/ui/pages/profile_page.hpp"
#include "app/ui/pages/settings_page.hpp"
#include "app/ui/theme/avatar.hpp"
#include "app/ui/theme/fonts.hpp"
#include "app/ui/theme/theme.hpp"

using namespace orvel;
using net::testing::finish;
using net::testing::waitUntil;

namespace {

void settle(int ms = 150) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// save() returns false when the file cannot be written. The failure is printed and passed back,
// and the run goes on to the next picture.
bool shoot(QWidget& window, const QString& path) {
  settle();
  const bool ok = window.grab().save(path);
  std::fprintf(stderr, "%s %s\n", ok ? "saved" : "FAILED", qPrintable(path));
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ui::theme::loadFonts();
  ui::theme::Theme::current().apply();
  const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
  // Creates missing parent folders too; save() would fail on a folder that does not exist.
  QDir().mkpath(out);

  // The controller is declared after the objects it is built on, so it is destroyed before them.
  net::testing::StandIn server;
  QTemporaryDir tmp;
  QNetworkAccessManager http;
  diag::DetailedLogsIo io;
  // Settings go to a temporary folder that is deleted at the end, and the login to memory, so a
  // run leaves the user's own settings and keyring alone.
  settings::SettingsStore settingsStore(tmp.path().toStdString(),
                                        tmp.path().toStdString() + "/old.json");
  settings::MemorySecureStore secrets;
  settings::SessionStore sessions("orvel.session", secrets);
  platform::QtClock clock;
  controller::AppController controller(platform::Capabilities::current(), io, http, "shots",
                                       sessions, settingsStore, nullptr,
                                       std::make_shared<orvel::voice::VoiceKit>(), clock);
  finish(controller.start());
  finish(controller.login(server.url().toString(), "demo", "demo", false, {}), 20000);
  // The pages read the user's own entry from the world, which can arrive after the login itself
  // has finished.
  waitUntil([&] { return controller.worldModel().world()->me.has_value(); }, 20000);
  server.control("feedback",
                 {{"title", "Push-to-talk key forgets itself after sleep"},
                  {"body", "After the laptop wakes, the key does nothing until I set it again."},
                  {"kind", "bug"},
                  {"votes", 3}});
  server.control(
      "feedback",
      {{"title", "Show who is watching my stream"}, {"status", "planned"}, {"votes", 7}});
  // Another author and a date three days back, so that the picture has a row with a date in place
  // of a time.
  server.control("feedback",
                 {{"title", "Dark scrollbars everywhere"},
                  {"username", "bob"},
                  {"status", "done"},
                  {"votes", 2},
                  {"created_at", QDateTime::currentDateTime().addDays(-3).toMSecsSinceEpoch()}});
  server.control("feedback",
                 {{"title", "Voice effects"}, {"status", "declined"}, {"kind", "feature"}});

  QWidget window;
  window.setWindowTitle(QStringLiteral("Orvel"));
  window.setProperty("surface", "page");
  window.setAttribute(Qt::WA_StyledBackground);
  auto* box = new QVBoxLayout(&window);
  box->setContentsMargins(0, 0, 0, 0);
  // The shell opens the shortcuts list; here the button only shows as it does in the app.
  auto* page = new ui::pages::SettingsPage(
      controller, {.close = [] {}, .header = true, .showShortcuts = [] {}}, &window);
  box->addWidget(page);
  window.resize(900, 760);
  window.show();
  settle(400);
  bool ok = true;
  // The section's id goes into the file name, so a new section gets a picture of its own without a
  // change here.
  for (const auto section : ui::pages::kSettingsSections) {
    page->select(section);
    ok &= shoot(window, out + "/settings-" + ui::pages::sectionInfo(section).id + ".png");
  }
  window.resize(560, 760);
  // At the narrow width the list and a section get separate pictures: back() leaves the section
  // for the list, and select() opens one again.
  page->back();
  ok &= shoot(window, out + "/settings-narrow-list.png");
  page->select(ui::pages::SettingsSection::sounds);
  ok &= shoot(window, out + "/settings-narrow-sounds.png");
  // The extra height brings more of a long section into one picture.
  window.resize(900, 1400);
  page->select(ui::pages::SettingsSection::app);
  ok &= shoot(window, out + "/settings-app-tall.png");
  window.resize(900, 1100);
  page->select(ui::pages::SettingsSection::streaming);
  ok &= shoot(window, out + "/settings-streaming-tall.png");

  // The feedback page, with a vote of mine.
  {
    QWidget frame;
    frame.setProperty("surface", "page");
    frame.setAttribute(Qt::WA_StyledBackground);
    auto* frameBox = new QVBoxLayout(&frame);
    frameBox->setContentsMargins(0, 0, 0, 0);
    auto* feedback =
        new ui::pages::FeedbackPage(controller, {.close = [] {}, .header = true}, &frame);
    frameBox->addWidget(feedback);
    frame.resize(760, 900);
    frame.show();
    // All four sample entries must have arrived, as at(1) below throws on a shorter list.
    waitUntil([&] { return controller.feedbackBook().items().size() >= 4; });
    std::fprintf(stderr, "%zu entries\n", controller.feedbackBook().items().size());
    finish(controller.feedbackBook().vote(controller.feedbackBook().items().at(1).id));
    feedback->findChild<QPlainTextEdit*>("feedback-text")
        ->setPlainText(
            "Camera tiles flicker\nWhen a friend turns the camera on, every tile blinks once.");
    ok &= shoot(frame, out + "/feedback.png");
    frame.resize(480, 900);
    ok &= shoot(frame, out + "/feedback-narrow.png");
  }
  // My profile and a friend's.
  const auto world = controller.worldModel().world();
  std::int64_t bob = 0;
  for (const auto& u : world->userList())
    if (u.username == "bob") bob = u.id;
  ui::theme::AvatarFiles files(http);
  files.setMaker([&](const std::string& id) { return controller.api()->fileUri(id); }, &controller);
  server.control("config", {{"profile_interval_ms", 0}});
  finish(controller.profileEditor().setAccent("#A78BFA"));
  finish(controller.profileEditor().setStatus("tuning my microphone"));
  std::int64_t lounge = 0;
  // The test on `lounge` keeps the first voice channel found; later ones are passed over.
  for (const auto& ch : world->channels)
    if (ch.kind == proto::ChannelKind::voice && !lounge) lounge = ch.id;
  // Mine, a friend in a room, and that friend with me in the room (the volume).
  for (const int shot : {0, 1, 2}) {
    // Shot 0 is my own profile, shots 1 and 2 are bob's.
    const std::int64_t user = shot == 0 ? world->me->id : bob;
    QWidget frame;
    frame.setProperty("surface", "page");
    frame.setAttribute(Qt::WA_StyledBackground);
    auto* frameBox = new QVBoxLayout(&frame);
    frameBox->setContentsMargins(0, 0, 0, 0);
    ui::pages::FriendActions friends;
    // Puts me in the room for shot 2 by saying so, without joining a call. Both values are
    // captured by copy, so the callback does not depend on the loop's variables.
    friends.myRoom = [shot, lounge]() -> std::optional<std::int64_t> {
      if (shot == 2) return lounge;
      return std::nullopt;
    };
    friends.volumeOf = [](std::int64_t) { return 1.3; };
    friends.setVolume = [](std::int64_t, double) {};
    friends.join = [](std::int64_t) {};
    friends.setNickname = [](std::int64_t, std::optional<std::string>) {};
    auto* profile = new ui::pages::ProfilePage(
        controller,
        {.user = user, .close = [] {}, .header = true, .friends = friends, .files = &files},
        &frame);
    frameBox->addWidget(profile);
    frame.resize(760, 640);
    frame.show();
    if (shot == 1) {
      // Bob joins in shot 1 and nothing makes him leave, so shot 2 finds him still in the room;
      // the order of the shots matters.
      server.control(
          "act",
          {{"username", "bob"},
           {"frame", {{"t", "voice_join"}, {"d", {{"channel_id", lounge}, {"livekit", true}}}}}});
      // The join button appears once the news of bob's joining has reached the page.
      waitUntil([&] { return profile->findChild<QWidget*>("profile-join") != nullptr; });
    } else if (shot == 0) {
      // Puts a refusal on my own profile, so that its error line is in the picture as well.
      controller.profileEditor().refuse(QStringLiteral("That picture is too large."));
    }
    settle(600);
    const char* names[] = {"/profile-mine.png", "/profile-friend.png",
                           "/profile-friend-in-call.png"};
    ok &= shoot(frame, out + names[shot]);
  }

  // Ends the session while the HTTP client, the stores and the server still exist.
  finish(controller.shutdown());
  return ok ? 0 : 1;
}
