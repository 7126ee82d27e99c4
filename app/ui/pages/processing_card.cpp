#include "app/ui/pages/processing_card.hpp"

#include <QHBoxLayout>
#include <QPushButton>

#include "app/ui/pages/settings_kit.hpp"
#include "app/ui/theme/theme.hpp"

namespace orvel::ui::pages {

std::optional<std::pair<QString, bool>> strongLine(settings::NoiseFilter filter,
                                                   std::optional<voice::StrongState> state) {
  using voice::StrongState;
  switch (filter) {
    case settings::NoiseFilter::off:
      return std::nullopt;
    case settings::NoiseFilter::standard:
      return std::pair{QStringLiteral("RNNoise: light on the processor."), false};
    case settings::NoiseFilter::strong:
      if (state == StrongState::loading) return std::pair{QStringLiteral("Strong is loading…"), false};
      if (state == StrongState::fellBehind)
        return std::pair{QStringLiteral("Strong fell behind in this call (the processor is busy): "
                                        "Standard until the next call."),
                         true};
      if (state == StrongState::unavailable)
        return std::pair{QStringLiteral("Strong could not start on this PC: Standard is used."), true};
      return std::pair{QStringLiteral("DeepFilterNet3: removes more noise, about 30 ms later than "
                                      "Standard and a few % of one processor core."),
                       false};
  }
  return std::nullopt;
}

// --- strong-filter line --------------------------------------------------------------------------

StrongStateLine::StrongStateLine(settings::NoiseFilter filter, StateReader read,
                                 platform::Clock& clock, QWidget* parent)
    : QLabel(parent), filter_(filter), read_(std::move(read)) {
  setObjectName(QStringLiteral("strong-state"));
  setWordWrap(true);
  held_ = read_ ? read_() : std::nullopt;
  draw();
  timer_ = clock.startRepeating(kRead, [this] {
    const auto now = read_ ? read_() : std::nullopt;
    if (now == held_) return;
    held_ = now;
    draw();
  });
}

void StrongStateLine::setFilter(settings::NoiseFilter filter) {
  filter_ = filter;
  held_ = read_ ? read_() : std::nullopt;
  draw();
}

void StrongStateLine::draw() {
  const auto line = strongLine(filter_, held_);
  setVisible(line.has_value());
  if (!line) return;
  setText(line->first);
  setProperty("role", line->second ? "warning" : "hint");
  setProperty("warning", line->second);
  repolish(this);
}

// --- card ----------------------------------------------------------------------------------------

namespace {

template <class E>
struct Choice {
  E value;
  const char* word;
  const char* text;
};

}  // namespace

ProcessingCard::ProcessingCard(settings::VoiceProcessing processing,
                               std::function<void(settings::VoiceProcessing)> set,
                               StrongStateLine::StateReader strongState, platform::Clock& clock,
                               QWidget* parent)
    : QWidget(parent), processing_(processing), set_(std::move(set)) {
  setObjectName(QStringLiteral("mic-processing-card"));
  const theme::Theme& theme = theme::Theme::current();
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* card = new Card(this);
  outer->addWidget(card);
  const auto change = [this](settings::VoiceProcessing::With with) {
    if (set_) set_(processing_.copyWith(with));
  };

  card->addLabel(QStringLiteral("Microphone processing"));
  card->addLabel(QStringLiteral("Noise filter"));
  auto* filters = new QWidget(card);
  filters->setObjectName(QStringLiteral("noise-filter"));
  auto* filterRow = new QHBoxLayout(filters);
  filterRow->setContentsMargins(0, 0, 0, 0);
  filterRow->setSpacing(theme.px(8));
  for (const auto& c :
       {Choice<settings::NoiseFilter>{settings::NoiseFilter::off, "off", "Off"},
        Choice<settings::NoiseFilter>{settings::NoiseFilter::standard, "standard", "Standard"},
        Choice<settings::NoiseFilter>{settings::NoiseFilter::strong, "strong", "Strong"}}) {
    auto* chip = choiceChip(QString::fromLatin1(c.text),
                            QStringLiteral("noise-filter-") + QLatin1String(c.word),
                            processing_.noiseFilter == c.value, filters);
    connect(chip, &QPushButton::clicked, this, [change, filter = c.value] {
      settings::VoiceProcessing::With with;
      with.noiseFilter = filter;
      change(with);
    });
    filterRow->addWidget(chip);
  }
  filterRow->addStretch(1);
  card->addRow(filters);
  if (processing_.noiseFilter != settings::NoiseFilter::off)
    card->addRow(new StrongStateLine(processing_.noiseFilter, std::move(strongState), clock, card));

  const bool filtering = processing_.noiseFilter != settings::NoiseFilter::off;
  const auto switchRow = [&](const char* id, const char* text, bool on,
                             std::optional<bool> settings::VoiceProcessing::With::*field) {
    auto* row = new SwitchRow(
        QLatin1String(id), QString::fromUtf8(text),
        [change, field](bool value) {
          settings::VoiceProcessing::With with;
          with.*field = value;
          change(with);
        },
        {}, card);
    row->show(on);
    card->addRow(row);
    return row;
  };
  // Without a filter the switch reads off; the saved choice stays for when one is picked again.
  auto* click =
      switchRow("click-filter", "Filter keyboard clicks", processing_.clickFilter && filtering,
                &settings::VoiceProcessing::With::clickFilter);
  click->button()->setEnabled(filtering);
  switchRow("auto-gain", "Auto gain", processing_.agc, &settings::VoiceProcessing::With::agc);
  switchRow("echo-cancel", "Echo cancellation", processing_.echoCancel,
            &settings::VoiceProcessing::With::echoCancel);
  card->addHint(QStringLiteral(
      "Each switch cleans your voice before it is sent. A compressor and a limiter follow."));

  card->addLabel(QStringLiteral("Compressor"));
  auto* presets = new QHBoxLayout();
  presets->setSpacing(theme.px(8));
  for (const auto& c :
       {Choice<settings::CompressorPreset>{settings::CompressorPreset::off, "off", "Off"},
        Choice<settings::CompressorPreset>{settings::CompressorPreset::light, "light", "Light"},
        Choice<settings::CompressorPreset>{settings::CompressorPreset::strong, "strong",
                                           "Strong"}}) {
    auto* chip = choiceChip(QString::fromLatin1(c.text),
                            QStringLiteral("compressor-") + QLatin1String(c.word),
                            processing_.compressor == c.value, card);
    connect(chip, &QPushButton::clicked, this, [change, preset = c.value] {
      settings::VoiceProcessing::With with;
      with.compressor = preset;
      change(with);
    });
    presets->addWidget(chip);
  }
  presets->addStretch(1);
  card->addRow(presets);

  card->addLabel(QStringLiteral("Mic level"));
  micLevel_ = new SliderRow(SliderRow::Spec{.id = QStringLiteral("mic-level"),
                                            .valueId = QStringLiteral("mic-level-value"),
                                            .min = 0,
                                            .max = 2,
                                            .steps = 40,
                                            .text = percentText,
                                            .dragged = {},
                                            .done =
                                                [change](double v) {
                                                  settings::VoiceProcessing::With with;
                                                  with.micLevel = v;
                                                  change(with);
                                                },
                                            .maxWidth = 0},
                            card);
  micLevel_->showSaved(processing_.micLevel);
  card->addRow(micLevel_);
  card->addHint(processing_.agc ? QStringLiteral("How loud you sound next to everyone else: 100 % "
                                                 "is the common level, 0 % mutes you.")
                                : QStringLiteral("How loud your microphone is sent; 0 % mutes you."));
}

}  // namespace orvel::ui::pages
