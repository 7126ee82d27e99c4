#pragma once

// The stream quality controls: the size, frame-rate, encoder and decoder menus and the bitrate
// slider, each given its identifier, the current value and what to do with a change. The
// streaming settings use them; the go-live dialog offers the same choices.

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

#ifndef Q_MOC_RUN
#include "proto/helper_lines.hpp"
#endif

class QWidget;

namespace orvel::ui::pages {

class MenuBox;
class SliderRow;

// "Native" (no height) and 1440, 1080, 720 as "1080p".
MenuBox* sizeMenu(const QString& id, std::optional<std::int64_t> height,
                  std::function<void(std::optional<std::int64_t>)> changed, bool expanded,
                  QWidget* parent);
// 60 and 30 as "60 fps".
MenuBox* fpsMenu(const QString& id, std::int64_t fps, std::function<void(std::int64_t)> changed,
                 bool expanded, QWidget* parent);
// "GPU (auto)" and "x264 (CPU)"; the x264 entry greyed when it is not available, and a saved x264
// then shows as auto.
MenuBox* encoderMenu(const QString& id, proto::StreamEncoder encoder, bool x264Available,
                     std::function<void(proto::StreamEncoder)> changed, bool expanded,
                     QWidget* parent);
// "stream-decoder": "GPU (auto)" and "CPU (H.264 only)".
MenuBox* decoderMenu(proto::StreamDecoder decoder,
                     std::function<void(proto::StreamDecoder)> changed, QWidget* parent);

// "16 Mbps" for 16000 kbps; 2499 reads 2 and 2500 reads 3.
QString mbpsLabel(std::int64_t kbps);

// 2 to 30 Mbps in steps of 1, at most 320 wide, its label named after the slider with "-label";
// `done` gets whole kbps (2000 to 30000) when a drag ends.
SliderRow* kbpsSlider(const QString& id, std::int64_t kbps, std::function<void(std::int64_t)> done,
                      QWidget* parent);

}  // namespace orvel::ui::pages
