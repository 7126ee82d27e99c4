// The chat's rules that need no server: link addresses, the drawn message text (spoiler covers,
// mention colours, code), the composer's counter and mention window, the emoji picker's
// placement and insertion, the picture checks and tile sizes, dropped files, the search field's
// limit.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QPainter>
#include <QTemporaryDir>

#include "app/state/image_rules.hpp"
#include "app/state/scalar_limit.hpp"
#include "app/state/split_links.hpp"
#include "app/state/text16.hpp"
#include "app/ui/chat/composer.hpp"
#include "app/ui/chat/drop_zone.hpp"
#include "app/ui/chat/emoji_picker.hpp"
#include "app/ui/chat/links.hpp"
#include "app/ui/chat/message_text.hpp"
#include "app/ui/chat/panels.hpp"
#include "app/ui/chat/recording_strip.hpp"
#include "app/ui/chat/voice_note.hpp"
#include "app/ui/theme/tests/ui_testing.hpp"

namespace orvel::ui::chat {
namespace {

using state::ComposerValue;

// Runs written "<plain>" and "[link -> address]", the address as it goes to the browser.
std::string linkShape(std::u16string_view text) {
  std::string out;
  for (const auto& run : state::splitLinks(text)) {
    const QString t = QString::fromStdU16String(run.text);
    if (!run.link) {
      out += "<" + t.toStdString() + ">";
      continue;
    }
    const auto uri = linkUri(t);
    out += "[" + t.toStdString() + " -> " + (uri ? uri->toEncoded().toStdString() : "none") + "]";
  }
  return out;
}

TEST(ChatLinks, EdgeCases) {
  const struct {
    std::u16string_view text;
    const char* shape;
  } cases[] = {
      {u"see https://a.example/x.", "<see >[https://a.example/x -> https://a.example/x]<.>"},
      {u"(see https://w.example/Foo_(bar))",
       "<(see >[https://w.example/Foo_(bar) -> https://w.example/Foo_(bar)]<)>"},
      {u"xhttps://a.example and 9www.b.example", "<xhttps://a.example and 9www.b.example>"},
      {u"*https://a.example/b**", "<*>[https://a.example/b -> https://a.example/b]<**>"},
      // The text as written behind "https://" (the host's letter case means nothing).
      {u"WWW.CAPS.EXAMPLE", "[WWW.CAPS.EXAMPLE -> https://www.caps.example]"},
      {u"https:// www. https://!!", "<https:// www. https://!!>"},
      {u"www.a", "[www.a -> https://www.a]"},
      {u"x http://a.example/`b`", "<x >[http://a.example/ -> http://a.example/]<`b`>"},
      {u"say \"http://q.example\"", "<say \">[http://q.example -> http://q.example]<\">"},
      {u"<https://angle.example>", "<<>[https://angle.example -> https://angle.example]<>>"},
      {u"ftp://files.example/x", "<ftp://files.example/x>"},
      // Characters an address may not hold as written are percent-encoded, as a browser does;
      // a "%" that starts no escape is itself, the escapes written stay.
      {u"pick https://a.example/q?x=a|b|",
       "<pick >[https://a.example/q?x=a|b -> https://a.example/q?x=a%7Cb]<|>"},
      {u"https://a.example/{id}/^top",
       "[https://a.example/{id}/^top -> https://a.example/%7Bid%7D/%5Etop]"},
      {u"https://a.example/50%off", "[https://a.example/50%off -> https://a.example/50%25off]"},
      {u"https://a.example/a%20b%zz?q=100%",
       "[https://a.example/a%20b%zz?q=100% -> https://a.example/a%20b%25zz?q=100%25]"},
      {u"www.a.example/a%2Fb%", "[www.a.example/a%2Fb% -> https://www.a.example/a%2Fb%25]"},
      // What still does not parse stays plain text.
      {u"https://a.example:99999/x", "[https://a.example:99999/x -> none]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(linkShape(c.text), c.shape) << state::toUtf8(c.text);
  EXPECT_FALSE(linkUri(QStringLiteral("javascript:alert(1)")));
}

TEST(ChatLinks, OpeningGoesThroughTheHook) {
  std::vector<QUrl> opened;
  const LinkOpener saved = openLink();
  openLink() = [&](const QUrl& url) { opened.push_back(url); };
  openLink()(QUrl(QStringLiteral("https://a.example")));
  openLink() = saved;
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].host(), "a.example");
}

std::unique_ptr<MessageText> text(std::u16string content, std::set<int> revealed = {},
                                  bool edited = false) {
  MessageText::Inputs inputs;
  inputs.text = std::move(content);
  inputs.lookup = state::userLookup({{1, "me"}, {2, "bob"}});
  inputs.myId = 1;
  inputs.edited = edited;
  return std::make_unique<MessageText>(inputs, revealed);
}

TEST(ChatMessageText, SpoilerCovers) {
  // Six letters show six bars; 50 code points show 40; an emoji counts once.
  EXPECT_EQ(spoilerCover(QStringLiteral("secret")), QString(6, QChar(0x2588)));
  EXPECT_EQ(spoilerCover(QString(50, QLatin1Char('x'))).size(), 40);
  EXPECT_EQ(spoilerCover(QStringLiteral("😀")), QString(1, QChar(0x2588)));

  auto two = text(u"a ||one|| b ||two||");
  std::vector<TextPiece> covered;
  for (auto& p : two->pieces())
    if (p.covered) covered.push_back(p);
  ASSERT_EQ(covered.size(), 2u);
  EXPECT_EQ(covered[0].text, QString(3, QChar(0x2588)));
  EXPECT_EQ(two->spoilers(), (std::set<int>{0, 1}));
  // Revealing one leaves the other covered.
  auto one = text(u"a ||one|| b ||two||", {0});
  int stillCovered = 0;
  for (auto& p : one->pieces()) {
    if (p.covered) ++stillCovered;
    if (p.text == QStringLiteral("one")) {
      EXPECT_TRUE(p.revealed);
    }
  }
  EXPECT_EQ(stillCovered, 1);

  // A fenced block in spoiler marks is covered whole and opens with its one id.
  auto block = text(u"||\n```\nline one\nline two\n```\n||");
  EXPECT_EQ(block->blockCount(), 1);
  EXPECT_EQ(block->coveredBlockCount(), 1);
  EXPECT_EQ(text(u"||\n```\nline one\n```\n||", {0})->coveredBlockCount(), 0);
}

TEST(ChatMessageText, MentionsLinksAndCode) {
  auto t = text(u"@everyone @me @bob @nobody **see https://a.example** `https://c.example`");
  int mentions = 0;
  for (const auto& p : t->pieces()) {
    if (p.text == QStringLiteral("@everyone")) {
      ASSERT_TRUE(p.mention);
      EXPECT_TRUE(p.mentionsMe) << "everyone is amber";
      EXPECT_EQ(p.mention->id, 0) << "and not tappable";
    }
    if (p.text == QStringLiteral("@me")) {
      EXPECT_TRUE(p.mention && p.mentionsMe);
    }
    if (p.text == QStringLiteral("@bob")) {
      EXPECT_TRUE(p.mention && !p.mentionsMe);
    }
    if (p.text.contains(QStringLiteral("@nobody"))) {
      EXPECT_FALSE(p.mention) << "plain text";
    }
    if (p.text == QStringLiteral("https://a.example")) {
      EXPECT_TRUE(p.bold) << "a link in bold stays bold";
      EXPECT_TRUE(p.link);
    }
    if (p.text == QStringLiteral("https://c.example")) {
      EXPECT_TRUE(p.code);
      EXPECT_FALSE(p.link) << "a link inside code is code";
    }
    if (p.mention) ++mentions;
  }
  EXPECT_EQ(mentions, 3);
}

TEST(ChatMessageText, HitsAndTheEditedMark) {
  auto t = text(u"||hidden||");
  t->layout(400);
  const auto hit = t->hitAt(QPointF(3, 3));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->kind, TextHit::Kind::spoiler);
  EXPECT_EQ(hit->spoiler, 0);

  // An edited message ending in a block shows the mark on a line of its own below it.
  EXPECT_GT(text(u"```\ncode\n```", {}, true)->layout(400), text(u"```\ncode\n```")->layout(400));
}

// Strongly coloured pixels in a picture: an emoji drawn from the colour font has them, one drawn
// in outline in the text's grey has none.
int colouredPixels(const QImage& image) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.hsvSaturation() > 120 && c.value() > 120) ++n;
    }
  return n;
}

// The faces the text fonts also carry in outline show in colour in a message and in the
// composer.
TEST(ChatEmoji, FacesShowInColourInMessagesAndTheComposer) {
  auto faces = text(u"😀 😂");
  faces->layout(300);
  QImage shown(300, 40, QImage::Format_ARGB32_Premultiplied);
  shown.fill(Qt::black);
  {
    QPainter painter(&shown);
    faces->paint(painter, QPointF(0, 0));
  }
  EXPECT_GT(colouredPixels(shown), 20);

  ComposerEdit composer;
  composer.resize(300, 40);
  composer.setStyleSheet(QStringLiteral("background: black; color: #C3C9D3;"));
  composer.setPlainText(QStringLiteral("😀 😂"));
  EXPECT_GT(colouredPixels(composer.grab().toImage()), 20);
}

TEST(ChatComposerRules, CounterAndMentionWindow) {
  EXPECT_FALSE(counterText(std::u16string(1800, u'a')));
  EXPECT_EQ(counterText(std::u16string(1801, u'a')), QStringLiteral("1801 / 2000"));
  std::u16string emoji;
  for (int i = 0; i < 2001; ++i) emoji += u"😀";
  EXPECT_EQ(counterText(emoji), QStringLiteral("2001 / 2000")) << "code points, not units";

  const struct {
    double maxHeight;
    int candidates, selected;
    bool touch;
    MentionWindow window;
  } windows[] = {
      {120, 6, 0, false, {0, 3}},   // (120 - 14) / 30 rows
      {20, 6, 0, false, {0, 1}},    // at least one
      {120, 6, 4, false, {2, 3}},   // the selection is the last row shown
      {1e12, 6, 5, false, {0, 6}},  // unbounded: all
      {120, 6, 0, true, {0, 2}},    // 48 px rows
      {500, 2, 1, false, {0, 2}},
  };
  for (const auto& w : windows)
    EXPECT_EQ(mentionWindow(w.maxHeight, w.candidates, w.selected, w.touch), w.window)
        << w.maxHeight << " " << w.selected;
}

TEST(ChatEmoji, PlacementTable) {
  const struct {
    QSizeF window;
    std::optional<QRectF> anchor;
    QRectF placed;
  } cases[] = {
      // 300 wide: 284 wide; an anchor near the top of a tall window opens below it.
      {{300, 900}, QRectF(200, 40, 30, 30), QRectF(8, 70, 284, 360)},
      // Near the bottom: above.
      {{1000, 900}, QRectF(900, 840, 30, 30), QRectF(570, 472, 360, 360)},
      // Without an anchor: above the bottom edge, right-aligned 16 in.
      {{1000, 700}, std::nullopt, QRectF(624, 268, 360, 360)},
      // Little room either way: still 120 high, the top edge 8 inside the window.
      {{400, 150}, QRectF(100, 60, 30, 30), QRectF(8, 8, 360, 120)},
  };
  for (const auto& c : cases) EXPECT_EQ(pickerPlacement(c.window, c.anchor), c.placed);
}

TEST(ChatEmoji, InsertionAtTheCaret) {
  // Appended without a selection; the caret after it.
  EXPECT_EQ(state::insertAtCursor(ComposerValue{u"", -1, -1}, u"😀"),
            ComposerValue::collapsed(u"😀", 2));
  // Three middle characters of five replaced by a character outside the BMP: caret at 3.
  EXPECT_EQ(state::insertAtCursor(ComposerValue{u"abcde", 1, 4}, u"😀"),
            ComposerValue::collapsed(u"a😀e", 3));
  // Picks in a row go in order.
  ComposerValue v = ComposerValue::collapsed(u"hi ", 3);
  for (auto e : {u"1", u"2", u"3"}) v = state::insertAtCursor(v, e);
  EXPECT_EQ(v, ComposerValue::collapsed(u"hi 123", 6));
}

TEST(ChatEmoji, PackagedData) {
  const auto& groups = emojiGroups();
  ASSERT_EQ(groups.size(), 9u);
  std::size_t all = 0;
  bool tones = false;
  for (const auto& g : groups) {
    all += g.emojis.size();
    for (const auto& e : g.emojis) tones = tones || e.skins.size() == 5;
  }
  EXPECT_GT(all, 1500u);
  EXPECT_TRUE(tones);
  EXPECT_EQ(groups[0].emojis.front().text, QStringLiteral("😀"));
}

QByteArray bytes(const char* data, int n) {
  return QByteArray(data, n);
}

TEST(ChatImages, TypeByMagicBytes) {
  const struct {
    QByteArray data;
    std::optional<std::string> type;
  } cases[] = {
      {bytes("\x89PNG\r\n\x1a\n....", 12), "image/png"},
      {bytes("\xff\xd8\xff", 3), "image/jpeg"},
      {bytes("\xff\xd8", 2), std::nullopt},
      {bytes("GIF87a..", 8), "image/gif"},
      {bytes("GIF89a..", 8), "image/gif"},
      {bytes("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {bytes("RIFF\0\0\0\0WAVEfmt ", 16), std::nullopt},
      {bytes("RIFF\0\0\0\0WEB", 11), std::nullopt},
      // A file named like a PNG whose bytes are text is no picture.
      {QByteArray("just some text, named picture.png"), std::nullopt},
      {QByteArray(), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(state::imageType(c.data), c.type) << c.data.toHex().toStdString();
}

TEST(ChatImages, TileSizes) {
  const struct {
    std::int64_t w, h;
    std::optional<double> room;
    state::TileSize tile;
  } cases[] = {
      {1200, 800, 500, {360, 240}},   {100, 1000, 500, {32, 320}}, {50, 40, 500, {50, 40}},
      {0, 0, 500, {240, 160}},        {0, 10, std::nullopt, {240, 160}},
      {0, 0, 120, {120, 80}},         {10000, 1, 360, {360, 1}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(state::tileSize(c.w, c.h, c.room), c.tile) << c.w << "x" << c.h;
}

TEST(ChatImages, AdmissionLimits) {
  const QByteArray png = bytes("\x89PNG\r\n\x1a\n", 8);
  const QByteArray jpeg = bytes("\xff\xd8\xff", 3);
  QByteArray atLimit = png;
  atLimit.resize(state::kMaxImageBytes, 'x');
  const QByteArray overLimit = atLimit + "x";
  const auto picked = [](QByteArray b) { return state::PickedImage{"p", std::move(b), false}; };

  auto a = state::admitImages(0, {picked(atLimit), picked(overLimit)}, {});
  EXPECT_EQ(a.added.size(), 1u) << "8388608 bytes pass";
  EXPECT_EQ(a.refusal, state::kTooLarge) << "8388609 do not";

  a = state::admitImages(0, {picked(jpeg)}, {"image/png"});
  EXPECT_EQ(a.refusal, state::kWrongType) << "a server that lists only PNG refuses a JPEG";
  EXPECT_EQ(state::admitImages(0, {picked(jpeg)}, {}).added.size(), 1u);

  a = state::admitImages(9, {picked(png), picked(png)}, {});
  EXPECT_EQ(a.added.size(), 1u);
  EXPECT_EQ(a.refusal, state::kTooMany);

  a = state::admitImages(0, {state::PickedImage{"big", {}, true}, picked(png)}, {});
  EXPECT_EQ(a.added.size(), 1u) << "after a refusal the rest still go in";
  EXPECT_EQ(a.refusal, state::kTooLarge);
  EXPECT_EQ(state::pastedName(std::nullopt), "pasted-image.webp");
  EXPECT_EQ(state::pastedName("image/jpeg"), "pasted-image.jpg");
}

TEST(ChatDrops, ReadingDroppedItems) {
  QTemporaryDir dir;
  const auto file = [&](const QString& name, const QByteArray& data) {
    QFile f(dir.filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
    return DroppedItem{false, f.fileName(), std::nullopt, std::nullopt};
  };
  const QByteArray png = bytes("\x89PNG\r\n\x1a\n", 8);
  QDir(dir.path()).mkdir(QStringLiteral("folder"));
  std::vector<DroppedItem> items{{true, dir.filePath(QStringLiteral("folder"))}};
  for (int i = 0; i < 12; ++i) items.push_back(file(QStringLiteral("p%1.png").arg(i), png));

  auto r = readDropped(items, 10);
  EXPECT_EQ(r.images.size(), 10u);
  EXPECT_EQ(r.more, 2);
  EXPECT_EQ(r.unreadable, 1);
  r = readDropped(items, 7);  // three already pending
  EXPECT_EQ(r.images.size(), 7u);
  EXPECT_EQ(r.more, 5);

  r = readDropped({file(QStringLiteral("notes.txt"), "hi"), file(QStringLiteral("x.PNG"), png)}, 1);
  EXPECT_EQ(r.wrongType, 1) << "a text file does not use up room";
  ASSERT_EQ(r.images.size(), 1u);
  EXPECT_EQ(r.images[0].name, "x.PNG");

  r = readDropped({file(QStringLiteral("shot.png?raw=1"), png), file(QStringLiteral("noext"), png),
                   file(QStringLiteral(".hidden"), png)},
                  10);
  EXPECT_EQ(r.images.size(), 3u) << "a ? part, no dot, a leading dot: the bytes decide";
  EXPECT_EQ(r.images[0].name, "shot.png?raw=1");

  DroppedItem big{false, dir.filePath(QStringLiteral("big.png")), state::kMaxImageBytes + 1, {}};
  r = readDropped({big, {false, dir.filePath(QStringLiteral("missing.png"))}}, 10);
  ASSERT_EQ(r.images.size(), 1u);
  EXPECT_TRUE(r.images[0].tooLarge) << "not read";
  EXPECT_EQ(r.unreadable, 1);
}

TEST(ChatSearch, ScalarLimit) {
  const auto v = [](std::u16string t, std::int64_t at) {
    return ComposerValue::collapsed(std::move(t), at);
  };
  const std::u16string hundred(100, u'x');
  const std::u16string ninetyNine(99, u'y');
  // 100 stand; a 101st typed at the end leaves the 100.
  EXPECT_EQ(state::scalarLimit(v(u"", 0), v(hundred, 100), 100), v(hundred, 100));
  EXPECT_EQ(state::scalarLimit(v(hundred, 100), v(hundred + u"z", 101), 100), v(hundred, 100));
  // 150 pasted into an empty field: the first 100, the caret after them.
  EXPECT_EQ(state::scalarLimit(v(u"", 0), v(std::u16string(150, u'p'), 150), 100),
            v(std::u16string(100, u'p'), 100));
  // "ab" pasted before a full 99: "a", the caret after it, then the 99.
  EXPECT_EQ(state::scalarLimit(v(ninetyNine, 0), v(u"ab" + ninetyNine, 2), 100),
            v(u"a" + ninetyNine, 1));
  // A flag (two regional indicators) goes whole, leaving 99.
  EXPECT_EQ(state::scalarLimit(v(ninetyNine, 99), v(ninetyNine + u"🇩🇪", 103), 100),
            v(ninetyNine, 99));
}

// An input method's commit into a full field is cut like typing, the composition after it is no
// text yet.
TEST(ChatSearch, FittingCommit) {
  const std::u16string ninetyNine(99, u'q');
  EXPECT_EQ(state::fittingCommit(ninetyNine, 99, 99, u"日本", 100), u"日");
  EXPECT_EQ(state::fittingCommit(ninetyNine, 0, 0, u"日本", 100), u"日");
  EXPECT_EQ(state::fittingCommit(ninetyNine + u"q", 100, 100, u"日", 100), u"");
  EXPECT_EQ(state::fittingCommit(ninetyNine, 10, 20, u"日本", 100), u"日本") << "over a selection";
  EXPECT_EQ(state::fittingCommit(std::u16string(98, u'q'), 98, 98, u"a🇩🇪", 100), u"a")
      << "a flag is dropped whole";
}

// In a full search field the composition goes on after a commit is cut: it is not dropped.
TEST(ChatSearch, AFullFieldKeepsTheCompositionGoing) {
  SearchPanel panel(
      nullptr, QStringLiteral("general"),
      [](std::string) -> QCoro::Task<proto::HistoryResponse> { co_return proto::HistoryResponse{}; },
      [](const proto::Message&) { return QString(); });
  QLineEdit* field = panel.field();
  field->resize(400, 30);
  const QString ninetyNine(99, QLatin1Char('q'));
  field->setText(ninetyNine);
  QInputMethodEvent partial(QStringLiteral("ごはん"), {});
  partial.setCommitString(QStringLiteral("日本"));
  QCoreApplication::sendEvent(field, &partial);
  EXPECT_EQ(field->text(), ninetyNine + QStringLiteral("日"));
  // The composition still shows: ending it changes what the field shows.
  const QImage composing = field->grab().toImage();
  QInputMethodEvent end;
  QCoreApplication::sendEvent(field, &end);
  EXPECT_FALSE(field->grab().toImage() == composing) << "the composition was dropped";
  EXPECT_EQ(field->text(), ninetyNine + QStringLiteral("日"));
}

TEST(VoiceNoteRules, ClockRoundsToWholeSecondsHalfAwayFromZero) {
  const std::vector<std::pair<std::int64_t, const char*>> cases = {
      {0, "0:00"},       {499, "0:00"},    {500, "0:01"},     {65300, "1:05"},
      {59499, "0:59"},   {59500, "1:00"},  {3599600, "60:00"}, {3600000, "60:00"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(clock(ms), QString::fromLatin1(text)) << ms;
}

TEST(VoiceNoteRules, LevelsReduceToFortyBars) {
  std::array<int, kVoiceBars> flat{};
  EXPECT_EQ(reduceLevels(std::vector<int>{}), flat);
  // 20 levels: every level twice.
  std::vector<int> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(i * 10);
  const auto stretched = reduceLevels(twenty);
  for (std::size_t i = 0; i < kVoiceBars; ++i) EXPECT_EQ(stretched[i], twenty[i / 2]) << i;
  // 400 levels: the loudest of each run of 10.
  std::vector<int> many(400, 0);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<int>((i * 37) % 256);
  const auto reduced = reduceLevels(many);
  for (std::size_t i = 0; i < kVoiceBars; ++i)
    EXPECT_EQ(reduced[i], *std::max_element(many.begin() + static_cast<long>(i * 10),
                                            many.begin() + static_cast<long>(i * 10 + 10)))
        << i;
  // One level fills every bar; bytes read as 0..255.
  EXPECT_EQ(reduceLevels(std::vector<int>{7})[39], 7);
  EXPECT_EQ(reduceLevels(QByteArray(1, static_cast<char>(0xFF)))[0], 255);
}

TEST(VoiceNoteRules, MeterFillsFromMinusSixtyToZero) {
  const std::vector<std::pair<double, double>> cases = {
      {-120, 0}, {-60, 0}, {-30, 0.5}, {0, 1}, {6, 1}};
  for (const auto& [db, fill] : cases) EXPECT_DOUBLE_EQ(meterFill(db), fill) << db;
}

}  // namespace
}  // namespace orvel::ui::chat
