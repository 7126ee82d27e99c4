/*
 * Builds the menus and the slider for stream size, frame rate, encoder, decoder and bitrate. Each
 * builder translates between a typed setting and what the control works with, a word or a number
 * of megabits, then shows the current value and returns the control. Nothing is stored here: a
 * choice reaches the caller only through the callback, which moves into the control.
 */
#include "app/ui/pages/stream_quality.hpp"

#include <algorithm>
#include <cmath>

#include "app/ui/pages/settings_kit.hpp"

namespace orvel::ui::pages {

MenuBox* sizeMenu(const QString& id, std::optional<std::int64_t> height,
                  std::function<void(std::optional<std::int64_t>)> changed, bool expanded,
                  QWidget* parent) {
  // No height at all stands for native, in both directions: nullopt shows "native", and choosing
  // "native" reports nullopt. A height of 1080 travels as the word "1080".
  std::vector<MenuBox::Entry> entries{{QStringLiteral("native"), QStringLiteral("Native")}};
  for (const int h : {1440, 1080, 720})
    entries.push_back({QString::number(h), QString::number(h) + QStringLiteral("p")});
  auto* menu = new MenuBox(
      id, std::move(entries),
      [changed = std::move(changed)](const QString& word) {
        if (word == u"native")
          changed(std::nullopt);
        else
          changed(word.toLongLong());
      },
      expanded, parent);
  menu->showChoice(height ? QString::number(*height) : QStringLiteral("native"));
  return menu;
}

MenuBox* fpsMenu(const QString& id, std::int64_t fps, std::function<void(std::int64_t)> changed,
                 bool expanded, QWidget* parent) {
  std::vector<MenuBox::Entry> entries;
  for (const int f : {60, 30})
    entries.push_back({QString::number(f), QString::number(f) + QStringLiteral(" fps")});
  auto* menu = new MenuBox(
      id, std::move(entries),
      [changed = std::move(changed)](const QString& word) {
        // An empty word would convert to 0 fps, so it is not reported.
        if (!word.isEmpty()) changed(word.toLongLong());
      },
      expanded, parent);
  menu->showChoice(QString::number(fps));
  return menu;
}

MenuBox* encoderMenu(const QString& id, proto::StreamEncoder encoder, bool x264Available,
                     std::function<void(proto::StreamEncoder)> changed, bool expanded,
                     QWidget* parent) {
  auto* menu = new MenuBox(
      id,
      {{QStringLiteral("auto"), QStringLiteral("GPU (auto)")},
       {QStringLiteral("x264"), QStringLiteral("x264 (CPU)"), x264Available}},
      [changed = std::move(changed)](const QString& word) {
        if (word.isEmpty()) return;
        changed(word == u"x264" ? proto::StreamEncoder::x264 : proto::StreamEncoder::auto_);
      },
      expanded, parent);
  // A saved x264 is shown as auto where x264 is not available. Only the display falls back; the
  // callback is not called here.
  const bool x264 = encoder == proto::StreamEncoder::x264 && x264Available;
  menu->showChoice(x264 ? QStringLiteral("x264") : QStringLiteral("auto"));
  return menu;
}

// Unlike the other menus it has a fixed id and is always expanded.
MenuBox* decoderMenu(proto::StreamDecoder decoder,
                     std::function<void(proto::StreamDecoder)> changed, QWidget* parent) {
  auto* menu = new MenuBox(
      QStringLiteral("stream-decoder"),
      {{QStringLiteral("auto"), QStringLiteral("GPU (auto)")},
       {QStringLiteral("cpu"), QStringLiteral("CPU (H.264 only)")}},
      [changed = std::move(changed)](const QString& word) {
        if (word.isEmpty()) return;
        changed(word == u"cpu" ? proto::StreamDecoder::cpu : proto::StreamDecoder::auto_);
      },
      true, parent);
  menu->showChoice(decoder == proto::StreamDecoder::cpu ? QStringLiteral("cpu")
                                                        : QStringLiteral("auto"));
  return menu;
}

QString mbpsLabel(std::int64_t kbps) {
  // Half a megabit rounds up, as a person reads it: 2500 is 3.
  const auto mbps = static_cast<std::int64_t>(std::floor(static_cast<double>(kbps) / 1000 + 0.5));
  return QString::number(mbps) + QStringLiteral(" Mbps");
}

SliderRow* kbpsSlider(const QString& id, std::int64_t kbps, std::function<void(std::int64_t)> done,
                      QWidget* parent) {
  // Rounds to whole megabits and holds the result within 2000..30000: 7.6 becomes 8000, and 31
  // becomes 30000. The label and the reported value both go through it, so the user reads the
  // figure that is handed on.
  const auto toKbps = [](double mbps) {
    return std::clamp<std::int64_t>(std::llround(mbps) * 1000, 2000, 30000);
  };
  auto* row = new SliderRow(
      SliderRow::Spec{
          .id = id,
          .valueId = id + QStringLiteral("-label"),
          .min = 2,
          .max = 30,
          .steps = 28,
          .text = [toKbps](double mbps) { return mbpsLabel(toKbps(mbps)); },
          .dragged = {},
          .done = [toKbps, done = std::move(done)](double mbps) { done(toKbps(mbps)); },
          .maxWidth = 320 + 80,
      },
      parent);
  // The saved value is clamped to the slider's range but not rounded: 500 shows as 2, while 2500
  // is passed as 2.5 and labelled 3 Mbps.
  row->showSaved(std::clamp(static_cast<double>(kbps) / 1000, 2.0, 30.0));
  return row;
}

}  // namespace orvel::ui::pages
