// The chat against the stand-in on loopback (a timing harness; it starts the stand-in in a
// network namespace of its own): a key press to the character painted in the composer, Enter to
// the own message's row painted in the list, scrolling a channel of 200 pictures (the repaint of
// each step and the resident memory), and a burst of 100,000 new messages from the server (the
// longest turn of the UI thread while they arrive).

#include <QApplication>
#include <QElapsedTimer>
#include <QBuffer>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>
#include <fstream>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <vector>

#include <QScrollBar>

#include "app/ui/chat/chat_list.hpp"
#include "app/ui/chat/composer.hpp"
#include "app/ui/chat/tests/chat_session.hpp"
#include "app/ui/theme/fonts.hpp"
#include "app/ui/theme/theme.hpp"

using namespace orvel;
using namespace orvel::ui::chat;

namespace {

// Takes the samples by value, so sorting them leaves the caller's order alone. The percentiles are
// plain indexes into the sorted list: 300 samples give the median at index 150 and p95 at index
// 285, with no interpolation. At least one sample is needed, since the mean divides by the count
// and the last element is read.
void report(const char* name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  std::printf("%-34s n=%zu mean=%.3f ms median=%.3f ms p95=%.3f ms max=%.3f ms\n", name, ms.size(),
              sum / static_cast<double>(ms.size()), ms[ms.size() / 2], ms[ms.size() * 95 / 100],
              ms.back());
}

// Runs the event loop without sleeping until `done` holds (at most 5 s).
template <class F>
bool spin(F done) {
  // The condition is tested before the first turn, so one that already holds returns without
  // processing events. The limit is looked at only between turns, so a single long turn can run
  // past 5 s.
  QElapsedTimer limit;
  limit.start();
  while (!done()) {
    if (limit.elapsed() > 5000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
  return true;
}

double residentMb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  // The second field of statm counts resident pages, not bytes: 25,600 pages of 4,096 bytes come
  // out as 100 MB.
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

QByteArray picture(int n) {
  QImage image(1200, 800, QImage::Format_RGB32);
  // Steps of 37 degrees share no factor with 360, so a hue comes back only after 360 pictures;
  // number 10 gets 370 % 360 = 10. With the number drawn on top, the 200 pictures all differ.
  image.fill(QColor::fromHsv((n * 37) % 360, 140, 200));
  QPainter painter(&image);
  painter.setPen(Qt::white);
  for (int x = 0; x < 1200; x += 40) painter.drawLine(x, 0, 1200 - x, 800);
  painter.setFont(QFont(QStringLiteral("DejaVu Sans"), 120));
  painter.drawText(image.rect(), Qt::AlignCenter, QString::number(n));
  // Painting has to end before the image is encoded below.
  painter.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", 85);
  return bytes;
}

}  // namespace

// All phases share one session, and the order matters: the burst comes last because its 100,000
// messages would otherwise already sit in the resident memory the picture phase starts from.
int main(int argc, char** argv) {
  // Must be set before QApplication is constructed, which picks its platform plugin then. A value
  // already in the environment wins, so the harness can also run on a real display.
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  QApplication app(argc, argv);
  ui::theme::loadFonts();
  ui::theme::Theme::current().apply();
  testing::ChatSession session;
  if (!session.logIn()) return 1;
  ChatPane* pane = session.open(session.channelId("general"), QSize(900, 720));
  if (!session.waitLoaded(pane)) return 1;
  // A condition that never holds turns this into a 5 s settling period, so work left from loading
  // stays out of the first key samples.
  spin([] { return false; }) ;
  ComposerEdit* edit = pane->composer()->edit();
  edit->setFocus();

  std::vector<double> keys;
  for (int i = 0; i < 300; ++i) {
    QElapsedTimer t;
    t.start();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QApplication::sendEvent(edit, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QApplication::sendEvent(edit, &release);
    // repaint() draws at once, where update() would only queue a paint, so the drawing falls
    // inside the sample.
    edit->viewport()->repaint();
    keys.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    // Clearing after the sample is taken, at i = 59, 119 and so on, keeps the text at 60
    // characters or fewer, so late keys cost no more layout than early ones.
    if (i % 60 == 59) edit->clear();
  }
  report("key press to character painted", keys);
  edit->clear();

  std::vector<double> sends;
  ChatList* list = pane->list();
  for (int i = 0; i < 60; ++i) {
    const QString text = QStringLiteral("round trip %1").arg(i);
    edit->insertPlainText(text);
    // The text is inserted and the rows counted before the clock starts; only Enter and what
    // follows is timed.
    const auto before = list->rows().size();
    QElapsedTimer t;
    t.start();
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(edit, &enter);
    // Until the row is in the list and a paint drew it.
    const bool ok = spin([&] { return list->rows().size() > before; }) &&
                    spin([&] {
                      // The first wait guarantees a row, so back() is valid here. Rows are read
                      // afresh on each turn, and a last row that is not a message gives null and
                      // keeps the wait going.
                      const auto& rows = list->rows();
                      const auto* last = std::get_if<state::MsgRow>(&rows.back());
                      return last && list->painted(last->message->id);
                    });
    if (!ok) {
      std::printf("message %d not painted\n", i);
      return 1;
    }
    sends.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
  }
  report("Enter to own message row painted", sends);
  session.closePanes();

  // 200 pictures, each its own file.
  const auto api = session.controller().apiOrOffline();
  const auto channel = net::testing::finish(api.createChannel("pictures", proto::ChannelKind::text));
  spin([&] { return session.channelId("pictures") == channel.id; });
  for (int n = 0; n < 200; ++n) {
    // Each upload finishes before the post, which needs the file's id for its attachment.
    const auto file = net::testing::finish(api.upload(picture(n), "image/jpeg", "p.jpg"));
    session.server().control("post", {{"channel_id", channel.id},
                                      {"username", "alice"},
                                      {"content", "picture " + std::to_string(n)},
                                      {"attachments", proto::Json::array({file.id})}});
  }
  // Taken before the pane opens, so the growth includes the pane, its history and the decoded
  // pictures.
  const double before = residentMb();
  ChatPane* pictures = session.open(channel.id, QSize(900, 720));
  session.waitLoaded(pictures);
  ChatList* plist = pictures->list();
  std::vector<double> steps;
  double peak = before;
  const int notch = plist->verticalScrollBar()->singleStep() * 3;
  // Up from the end to the first picture (older pages load on the way), then down again.
  for (int pass = 0; pass < 2; ++pass) {
    // The cap ends a pass even if its stop condition is never met.
    for (int i = 0; i < 20000; ++i) {
      const bool up = pass == 0;
      // Offset zero alone is not the top of the channel: an older page may be loading or still be
      // unrequested. The upward pass ends only when neither is the case.
      if (up && plist->offset() <= 0 && !session.controller().historyLoads().count({channel.id, true}) &&
          !session.controller().worldModel().world()->logs.find(channel.id)->hasMore)
        break;
      if (!up && plist->offset() >= plist->maxOffset()) break;
      QElapsedTimer t;
      t.start();
      plist->jumpTo(plist->offset() + (up ? -notch : notch));
      plist->viewport()->repaint();
      // The sample closes before the 16 ms of event handling below, so decodes and page loads
      // handled there count towards memory but not towards the step's time.
      steps.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
      // A frame's time for the decodes and the pages to come in.
      QElapsedTimer frame;
      frame.start();
      while (frame.elapsed() < 16) QCoreApplication::processEvents(QEventLoop::AllEvents, 4);
      // Sampled once per step, so this is the highest of those readings, not the kernel's own
      // high-water mark.
      peak = std::max(peak, residentMb());
    }
  }
  report("scroll step repaint, 200 pictures", steps);
  std::printf("%-34s before=%.1f MB peak=%.1f MB growth=%.1f MB decoded=%.1f MB fetched=%.1f MB\n",
              "resident memory, 200 pictures", before, peak, peak - before,
              static_cast<double>(session.images().decodedBytes()) / 1048576.0,
              static_cast<double>(session.images().fetchedBytes()) / 1048576.0);
  session.closePanes();

  // 100,000 new messages from the server into the open channel.
  ChatPane* open = session.open(session.channelId("general"), QSize(900, 720));
  session.waitLoaded(open);
  const auto rowsBefore = open->list()->rows().size();
  double longest = 0;
  int turns = 0;
  QElapsedTimer all;
  all.start();
  session.server().control("burst", {{"count", 100000}, {"channel_id", session.channelId("general")}});
  std::size_t framesInLongest = 0;
  std::size_t mostFrames = 0;
  std::uint64_t changes = 0;
  QObject::connect(&session.controller().worldModel(), &state::WorldModel::changed,
                   [&changes] { ++changes; });
  spin([&] {
    QElapsedTimer turn;
    turn.start();
    const auto before = changes;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    const double ms = static_cast<double>(turn.nsecsElapsed()) / 1e6;
    // The counter is a running total, so the difference belongs to this turn alone: 1,200 before
    // and 1,250 after means 50 changes.
    const std::size_t frames = changes - before;
    mostFrames = std::max(mostFrames, frames);
    if (ms > longest) {
      longest = ms;
      // Kept apart from the maximum above, because the slowest turn need not be the one with the
      // most changes.
      framesInLongest = frames;
    }
    ++turns;
    return open->list()->rows().size() >= rowsBefore + 100000;
  });
  std::printf("%-34s all=%.0f ms turns=%d longest turn=%.1f ms (%zu frames in it, at most %zu "
              "in one turn)\n",
              "burst of 100,000 messages", static_cast<double>(all.nsecsElapsed()) / 1e6, turns,
              longest, framesInLongest, mostFrames);
  return 0;
}
