/*
 * Pins down how settings values are read from JSON, written back, copied and compared, without
 * files or an event loop. Readers are lenient in two ways: the stream and voice groups always
 * yield a value and put a default or a limit in place of a bad field, while hot keys, shortcuts
 * and level memories yield none when their essential part is unusable. Writers are compared as
 * dumped text, so the order of keys is fixed too. Most readers are checked with tables, where the
 * trace names the JSON of a failing row.
 */
#include "app/settings/settings_values.hpp"

#include <gtest/gtest.h>

namespace orvel::settings {
namespace {

// Throws on malformed text, so a typing mistake in a case fails the test and is not mistaken for
// odd input.
Json parse(const char* text) {
  return Json::parse(text);
}

TEST(StreamSettings, ReaderClampsAndRejects) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> maxHeight;
    std::int64_t fps;
    std::int64_t maxKbps;
    double watchVolume;
  };
  // Heights and frame rates must be whole numbers from a set of choices: 30.0, 25 and 900 fall
  // back to the defaults. The bit rate is rounded and held between 2000 and 30000, so 1500.4 gives
  // 2000, 2500.5 gives 2501 and 45000 gives 30000. The watch volume is held between 0 and 2. Texts
  // in place of numbers give the default, and a list gives all defaults.
  const Case cases[] = {
      {R"({"fps": 30.0, "max_height": 900, "max_kbps": 1500.4})", std::nullopt, 60, 2000, 1.0},
      {R"({"fps": 30, "max_height": 720, "max_kbps": 45000})", 720, 30, 30000, 1.0},
      {R"({"fps": 25, "max_height": 1080.0, "max_kbps": 2500.5, "watch_volume": 3})", std::nullopt,
       60, 2501, 2.0},
      {R"({"fps": "60", "max_height": 1440, "max_kbps": "9000", "watch_volume": -1})", 1440, 60,
       16000, 0.0},
      {R"({"max_kbps": 2999.5, "watch_volume": 0.25})", std::nullopt, 60, 3000, 0.25},
      {R"([1, 2])", std::nullopt, 60, 16000, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto s = StreamSettings::fromJson(parse(c.json));
    EXPECT_EQ(s.maxHeight, c.maxHeight);
    EXPECT_EQ(s.fps, c.fps);
    EXPECT_EQ(s.maxKbps, c.maxKbps);
    EXPECT_EQ(s.watchVolume, c.watchVolume);
  }
}

TEST(StreamSettings, FlagsChoicesAndViewerWindow) {
  const auto s = StreamSettings::fromJson(parse(R"({
    "game_audio": 0, "encoder": "x264", "decoder": "gpu", "watch_fullscreen": 1, "show_stats": true,
    "viewer_window": {"x": -1920, "y": -5, "width": 1280, "height": 720},
    "last_source_title": "Game", "last_source_exe": 7})"));
  // 0 and 1 are not taken as booleans: game_audio stays true and watch_fullscreen stays false,
  // their defaults. The unknown decoder "gpu" becomes auto in the same way.
  EXPECT_TRUE(s.gameAudio);
  EXPECT_EQ(s.encoder, proto::StreamEncoder::x264);
  EXPECT_EQ(s.decoder, proto::StreamDecoder::auto_);
  EXPECT_FALSE(s.watchFullscreen);
  EXPECT_TRUE(s.showStats);
  // Negative positions are valid, since a screen to the left of the main one has negative
  // coordinates.
  EXPECT_EQ(s.viewerWindow, (proto::WindowRect{-1920, -5, 1280, 720}));
  EXPECT_EQ(s.lastSourceTitle, "Game");
  EXPECT_FALSE(s.lastSourceExe);
  // The size must be above zero, and all four numbers must be present, whole and within 32 bits.
  // 2147483648 is one more than the largest signed value; 4294967296 would turn into 0 if it were
  // simply cut to 32 bits.
  for (const char* window :
       {R"({"x":0,"y":0,"width":0,"height":720})", R"({"x":0,"y":0,"width":10,"height":-1})",
        R"({"x":0.5,"y":0,"width":10,"height":10})", R"({"x":0,"y":0,"width":10})",
        R"({"x":2147483648,"y":0,"width":10,"height":10})",
        R"({"x":0,"y":0,"width":4294967296,"height":10})"}) {
    Json json = Json::object();
    json["viewer_window"] = parse(window);
    EXPECT_FALSE(StreamSettings::fromJson(json).viewerWindow) << window;
  }
}

TEST(StreamSettings, WriterOrderAndCopies) {
  const StreamSettings defaults;
  // Optional fields without a value are left out, not written as null. Once set, max_height comes
  // first and the viewer window and source title come last.
  EXPECT_EQ(defaults.toJson().dump(),
            R"({"fps":60,"max_kbps":16000,"game_audio":true,"encoder":"auto","decoder":"auto",)"
            R"("watch_fullscreen":false,"show_stats":false,"watch_volume":1.0})");
  const auto set = defaults.copyWith({.maxHeight = 1080,
                                      .encoder = proto::StreamEncoder::x264,
                                      .viewerWindow = proto::WindowRect{1, 2, 3, 4},
                                      .lastSourceTitle = "Game"});
  EXPECT_EQ(set.toJson().dump(),
            R"({"max_height":1080,"fps":60,"max_kbps":16000,"game_audio":true,"encoder":"x264",)"
            R"("decoder":"auto","watch_fullscreen":false,"show_stats":false,"watch_volume":1.0,)"
            R"("viewer_window":{"x":1,"y":2,"width":3,"height":4},"last_source_title":"Game"})");
  EXPECT_EQ(StreamSettings::fromJson(set.toJson()), set);

  // Left out keeps, none clears.
  const auto kept = set.copyWith({.fps = 30});
  EXPECT_EQ(kept.maxHeight, 1080);
  EXPECT_EQ(kept.lastSourceTitle, "Game");
  const auto cleared = set.copyWith({.maxHeight = std::nullopt, .viewerWindow = std::nullopt});
  EXPECT_FALSE(cleared.maxHeight);
  EXPECT_FALSE(cleared.viewerWindow);
  EXPECT_EQ(cleared.lastSourceTitle, "Game");

  // copyWith checks nothing; the reader puts such values back to their defaults.
  const auto odd = defaults.copyWith({.maxHeight = 900, .fps = 25});
  const auto reread = StreamSettings::fromJson(odd.toJson());
  EXPECT_FALSE(reread.maxHeight);
  EXPECT_EQ(reread.fps, 60);

  // The order is frame rate, bit rate, height; the first two are still the defaults, as the copy
  // did not set them.
  EXPECT_EQ(set.quality(), (proto::StreamQuality{60, 16000, 1080}));
}

TEST(VoiceProcessing, ReaderTakesTheOlderDenoiseKey) {
  struct Case {
    const char* json;
    NoiseFilter filter;
    CompressorPreset compressor;
    double sensitivity;
  };
  // A known noise_filter wins over denoise. If it is missing or unknown, as with "loud", denoise
  // false means off; a denoise of 0 is no boolean, so the default, strong, applies. The
  // sensitivity is held between 0.1 and 0.95, so 0 gives 0.1 and 1 gives 0.95.
  const Case cases[] = {
      {R"({"denoise": false})", NoiseFilter::off, CompressorPreset::light, 0.6},
      {R"({"noise_filter": "loud", "denoise": false})", NoiseFilter::off, CompressorPreset::light,
       0.6},
      {R"({"noise_filter": "standard", "denoise": false})", NoiseFilter::standard,
       CompressorPreset::light, 0.6},
      {R"({"denoise": 0, "compressor": "heavy"})", NoiseFilter::strong, CompressorPreset::light,
       0.6},
      {R"({"compressor": "off", "vad_sensitivity": 0})", NoiseFilter::strong, CompressorPreset::off,
       0.1},
      {R"({"vad_sensitivity": 1})", NoiseFilter::strong, CompressorPreset::light, 0.95},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto v = VoiceProcessing::fromJson(parse(c.json));
    EXPECT_EQ(v.noiseFilter, c.filter);
    EXPECT_EQ(v.compressor, c.compressor);
    EXPECT_EQ(v.vadSensitivity, c.sensitivity);
  }
  const auto clamped =
      VoiceProcessing::fromJson(parse(R"({"mic_level": 9, "vad_hold_ms": -3, "agc": "no"})"));
  // Numbers out of range move to the nearest limit, 9 to 2.0 and -3 to 0, while the text "no"
  // leaves agc at its default.
  EXPECT_EQ(clamped.micLevel, 2.0);
  EXPECT_EQ(clamped.vadHoldMs, 0.0);
  EXPECT_TRUE(clamped.agc);
}

TEST(VoiceProcessing, WriterCopiesEqualityAndHash) {
  const auto standard = VoiceProcessing{}.copyWith({.noiseFilter = NoiseFilter::standard});
  EXPECT_EQ(
      standard.toJson().dump(),
      R"({"noise_filter":"standard","denoise":true,"click_filter":true,"agc":true,)"
      R"("compressor":"light","echo_cancel":true,"mic_level":1.0,"vad_sensitivity":0.6,"vad_hold_ms":300.0})");
  // The older denoise key is written along with noise_filter and derived from it: true for
  // standard, false for off. A reader that knows only the older key gets a matching answer.
  EXPECT_EQ(VoiceProcessing{}.copyWith({.noiseFilter = NoiseFilter::off}).toJson()["denoise"],
            false);
  // This copyWith does enforce the limits, unlike the one of StreamSettings.
  EXPECT_EQ(VoiceProcessing{}.copyWith({.micLevel = 3.0}).micLevel, 2.0);
  // NAN needs its own check: it compares false with both limits, so an ordinary clamp would let it
  // through.
  EXPECT_EQ(VoiceProcessing{}.copyWith({.vadSensitivity = NAN}).vadSensitivity, 0.6);
  EXPECT_EQ(VoiceProcessing::fromJson(standard.toJson()), standard);
  EXPECT_NE(standard, VoiceProcessing{});
  EXPECT_EQ(std::hash<VoiceProcessing>{}(VoiceProcessing::fromJson(standard.toJson())),
            std::hash<VoiceProcessing>{}(standard));
}

TEST(HotKeyAndShortcut, Readers) {
  // With both parts present a whole key number wins over the mouse button. 2.0 is not a whole
  // number in JSON's types, so the second case falls through to the button.
  EXPECT_EQ(HotKey::fromJson(parse(R"({"key": 20, "mouse": "x1"})")), HotKey::key(20));
  EXPECT_EQ(HotKey::fromJson(parse(R"({"key": 2.0, "mouse": "x2"})")),
            HotKey::mouse(MouseButton::x2));
  EXPECT_FALSE(HotKey::fromJson(parse(R"({"mouse": "x3"})")));
  EXPECT_FALSE(HotKey::fromJson(parse(R"("F9")")));
  EXPECT_EQ(HotKey::mouse(MouseButton::middle).toJson().dump(), R"({"mouse":"middle"})");
  EXPECT_EQ(HotKey::key(20).toString(), "HotKey.key(20)");
  EXPECT_EQ(HotKey::mouse(MouseButton::x1).toString(), "HotKey.mouse(MouseButton.x1)");
  EXPECT_EQ(std::hash<HotKey>{}(HotKey::key(7)), std::hash<HotKey>{}(HotKey::key(7)));

  // A shortcut needs a usable key, but a bad modifier does not spoil it: below, ctrl given as 1
  // just reads as false.
  EXPECT_FALSE(Shortcut::fromJson(parse(R"({"ctrl": true})")));
  EXPECT_FALSE(Shortcut::fromJson(parse(R"({"key": {"mouse": "x9"}})")));
  const auto shortcut =
      Shortcut::fromJson(parse(R"({"key": {"key": 77}, "ctrl": 1, "shift": true})"));
  ASSERT_TRUE(shortcut);
  EXPECT_FALSE(shortcut->ctrl);
  EXPECT_TRUE(shortcut->shift);
  EXPECT_FALSE(shortcut->alt);
  EXPECT_EQ(shortcut->toJson().dump(),
            R"({"key":{"key":77},"ctrl":false,"shift":true,"alt":false})");
  EXPECT_EQ(shortcut->toString(), "Shortcut(HotKey.key(77) shift)");
  const Shortcut all{HotKey::key(77), true, true, true};
  // The caller supplies the name of the key, and the label puts the modifiers in front in a fixed
  // order.
  EXPECT_EQ(all.label([](const HotKey&) { return std::string("M"); }), "Ctrl+Shift+Alt+M");
}

TEST(LevelMemory, ReaderAndChange) {
  const auto clamped = LevelMemory::fromJson(parse(R"({"gain_db": 20, "peak_dbfs": 3})"));
  ASSERT_TRUE(clamped);
  // The gain is held between -15 and 15, so 20 becomes 15. A peak above 0 is dropped, not clamped,
  // and the rest of the memory is kept. The gain is the part that must be there.
  EXPECT_EQ(*clamped, (LevelMemory{15.0, std::nullopt}));
  EXPECT_FALSE(LevelMemory::fromJson(parse(R"({"peak_dbfs": -3})")));
  EXPECT_EQ(LevelMemory::fromJson(parse(R"({"gain_db": -30, "peak_dbfs": -6})")),
            (LevelMemory{-15.0, -6.0}));
  // Whatever the leveller learned comes back after a restart: 13.5 dB stays 13.5 dB.
  for (const double learned : {-15.0, -13.5, 12.5, 13.5, 15.0}) {
    // The values include both limits and are exact in binary, so they can be compared without a
    // tolerance.
    const auto back = LevelMemory::fromJson(LevelMemory{learned, -4.0}.toJson());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->gainDb, learned);
  }
  EXPECT_EQ((LevelMemory{-3.0, std::nullopt}).toString(), "LevelMemory(-3.0 dB, peak null)");
  EXPECT_EQ((LevelMemory{1.5, -10.0}).toJson().dump(), R"({"gain_db":1.5,"peak_dbfs":-10.0})");

  // A gain counts as changed from 0.5 dB on and a peak from 1 dB on. Against -3.4 and -10.9 the
  // differences are 0.4 and 0.9, so nothing changed; with -11.0 the peak differs by exactly 1 and
  // it has. A peak that is newly known counts, one that is no longer known does not.
  const LevelMemory now{-3.0, -10.0};
  EXPECT_TRUE(now.changedFrom(std::nullopt));
  EXPECT_FALSE(now.changedFrom(LevelMemory{-3.4, -10.9}));
  EXPECT_TRUE(now.changedFrom(LevelMemory{-3.4, -11.0}));
  EXPECT_TRUE(now.changedFrom(LevelMemory{-3.0, std::nullopt}));
  EXPECT_TRUE(now.changedFrom(LevelMemory{-3.5, -10.0}));
  EXPECT_FALSE((LevelMemory{-3.0, std::nullopt}).changedFrom(LevelMemory{-3.0, -20.0}));
}

TEST(PttMode, FromWire) {
  const auto read = [](const char* text) {
    const Json json = Json::parse(text);
    // The pointer refers to the local value, which lives just long enough for the call.
    return pttModeFromWire(&json);
  };
  EXPECT_EQ(read(R"("push_to_mute")"), PttMode::pushToMute);
  // Only the form with underscores is read; the enum's own spelling, like a number, falls back to
  // open.
  EXPECT_EQ(read(R"("pushToMute")"), PttMode::open);
  EXPECT_EQ(read("3"), PttMode::open);
  EXPECT_EQ(wire(PttMode::voiceActivity), "voice_activity");
  EXPECT_EQ(printEnum(PttMode::open), "PttMode.open");
}

}  // namespace
}  // namespace orvel::settings
