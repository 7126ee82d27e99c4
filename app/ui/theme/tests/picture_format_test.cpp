#include "app/ui/theme/picture_format.hpp"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QSet>

#include "app/ui/theme/tests/ui_testing.hpp"

namespace orvel::ui::theme {
namespace {

// The image plugins this process has mapped so far.
QSet<QString> codecsMapped() {
  QFile maps(QStringLiteral("/proc/self/maps"));
  QSet<QString> out;
  if (!maps.open(QIODevice::ReadOnly)) return out;
  for (const auto& line : QString::fromUtf8(maps.readAll()).split('\n'))
    if (line.contains(QStringLiteral("/imageformats/"))) out.insert(line.section('/', -1));
  return out;
}

QImage read(const QByteArray& bytes) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  readAsNamed(reader, bytes);
  return reader.read();
}

// A 2 x 1 PNG, written out by hand: Qt's own PNG writer asks every plugin first.
const QByteArray kPng = QByteArray::fromBase64(
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAIAAAB7QOjdAAAADUlEQVR4nGP4zwAE/wEHAAH/4iOeWQAAAABJRU5ErkJggg==");

// A PNG is read by Qt itself, a JPEG by the JPEG plugin alone: no other codec is loaded to be
// asked. Bytes of no known codec are left to the reader's guess.
TEST(PictureFormat, APictureLoadsItsOwnCodecAlone) {
  testing::guiApp();
  EXPECT_EQ(pictureFormat(kPng), "png");
  EXPECT_EQ(pictureFormat(QByteArray("GIF89a......")), "gif");
  EXPECT_EQ(pictureFormat(QByteArray("RIFF\x10\0\0\0WEBPVP8 ", 16)), "webp");
  EXPECT_EQ(pictureFormat(QByteArray("BM not one we name")), "");

  const QSet<QString> before = codecsMapped();
  const QImage png = read(kPng);
  ASSERT_FALSE(png.isNull());
  EXPECT_EQ(png.size(), QSize(2, 1));
  EXPECT_EQ(codecsMapped(), before);

  QByteArray jpeg;
  {
    QBuffer out(&jpeg);
    out.open(QIODevice::WriteOnly);
    QImage picture(16, 8, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    ASSERT_TRUE(QImageWriter(&out, "jpeg").write(picture));
  }
  EXPECT_EQ(pictureFormat(jpeg), "jpeg");
  const QSet<QString> written = codecsMapped();
  EXPECT_EQ(read(jpeg).size(), QSize(16, 8));
  QSet<QString> added = codecsMapped() - written;
  added.remove(QStringLiteral("libqjpeg.so"));
  EXPECT_TRUE(added.isEmpty()) << QStringList(added.begin(), added.end()).join(' ').toStdString();
}

}  // namespace
}  // namespace orvel::ui::theme
