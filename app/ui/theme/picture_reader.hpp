#pragma once

// Pictures decoded no larger than they are drawn: the codec scales while it reads where it can,
// and nothing comes out larger than a number of pixels, whatever the file says of its size.

#include <QByteArray>
#include <QImage>
#include <QSize>

namespace orvel::ui::theme {

// `bytes` decoded at most `width` pixels wide (never wider than the file) and at most `pixels`
// pixels in all. A null image when they are no picture.
QImage readPicture(const QByteArray& bytes, int width, qint64 pixels);
// `bytes` decoded just large enough to cover a `side` by `side` square (as an avatar's circle
// is filled), never larger than the file. A null image when they are no picture.
QImage readCovering(const QByteArray& bytes, int side);

}  // namespace orvel::ui::theme
