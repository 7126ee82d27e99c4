#pragma once

// Pictures read with the codec their bytes name. A reader left to guess asks every image plugin
// Qt has (ten of them, each loaded with its libraries) before it tries the built-in PNG reader;
// told the codec, it loads that codec's plugin alone, or none for PNG.

#include <QByteArray>

class QImageReader;

namespace orvel::ui::theme {

// "png", "jpeg", "gif" or "webp" when the bytes start as one; empty otherwise.
QByteArray pictureFormat(const QByteArray& bytes);

// Sets `reader` to the codec of `bytes`, without guessing; bytes of no known codec are left to
// the reader's guess.
void readAsNamed(QImageReader& reader, const QByteArray& bytes);

}  // namespace orvel::ui::theme
