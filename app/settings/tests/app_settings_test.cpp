/*
 * Pins down how settings survive the trip from JSON to AppSettings and back. Most tests send text
 * through fromJson and toJson and compare what is written, so the reader's rules show in the
 * writer's output. Others build records with the copying methods, whose result has to be taken up
 * because the record they are called on stays as it was. The last test joins both ways: it builds
 * a full record by copies, writes it, reads it back and expects the same record and the same text.
 * The tests share no state, only the small helpers.
 */
#include "app/settings/app_settings.hpp"

#include <gtest/gtest.h>

namespace orvel::settings {
namespace {

AppSettings read(const std::string& text) {
  return AppSettings::fromJson(Json::parse(text));
}

// The object {"<key>": <value>} read as settings.
AppSettings readKey(const std::string& key, const std::string& value) {
  // Both parts are pasted in unescaped, so the value must itself be JSON: "1" is the number 1,
  // while a text needs its own quotes, as in "\"1\"".
  return read("{\"" + key + "\": " + value + "}");
}

// Keeps the order in which the object holds its keys, so comparing the result with a vector checks
// the order of writing as well as the set of keys.
std::vector<std::string> keysOf(const Json& json) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  return keys;
}

TEST(AppSettings, EmptyObjectReadsAsDefaultsAndWritesOnlyTheAlwaysKeys) {
  EXPECT_EQ(read("{}"), AppSettings{});
  const Json json = AppSettings{}.toJson();
  // A key that is missing from this list, such as input_device or setup_check, is written only
  // once its field holds something.
  EXPECT_EQ(keysOf(json),
            (std::vector<std::string>{
                "server",         "ui_scale",      "ptt_mode",          "friend_volume",
                "flash_taskbar",  "mute_on_lock",  "voice_notify",      "voice_notify_sound",
                "mention_notify", "status_dnd",    "ptt_release_ms",    "sounds_volume",
                "run_at_startup", "start_in_tray", "level_voices",      "shortcuts",
                "cue_switches",   "streaming",     "voice_processing",  "voice_defaults",
                "share_activity", "show_activity", "activity_defaults", "friend_levels"}));
  EXPECT_EQ(json["friend_volume"], Json::object());
  EXPECT_EQ(json["shortcuts"], Json::object());
  EXPECT_EQ(json["friend_levels"], Json::object());
  // The record keeps the groups that are switched off, the JSON a flag for each group. An empty
  // soundsOff therefore comes out as eight true values, in the order of the enum's members.
  EXPECT_EQ(json["cue_switches"].dump(),
            R"({"my_joins":true,"friend_joins":true,"friend_live":true,"mute":true,"deafen":true,)"
            R"("push_to_talk":true,"messages":true,"connection":true})");
  EXPECT_EQ(json["server"], std::string(kDefaultServer));
  // The dumped text tells a real from an integer: "1.0" would not match "1".
  EXPECT_EQ(json["ui_scale"].dump(), "1.0");
}

// The reader's clamping and kind rules, key by key.
TEST(AppSettings, NumbersAreClampedOrReplacedByTheirDefault) {
  struct Case {
    const char* key;
    const char* value;
    std::string written;  // how the field is written back
  };
  // The scale moves in steps of 0.05 within 0.8..1.5, so 0.83 becomes 0.85 and 2.0 becomes 1.5.
  // The release time is rounded, then held in 0..500; 2.5 giving 3 proves the rounding, as 149.6
  // lands on 150, which is also the default. The integer fields are stricter: setup_check clamps 5
  // to 1 but drops 0.5, and a whole real is still the wrong kind, so activity_defaults 1.0 gives 0
  // and detailed_logs_until 1.7e12 is left out.
  const Case cases[] = {
      {"ui_scale", "0.83", "0.85"},
      {"ui_scale", "2.0", "1.5"},
      {"ui_scale", "0.5", "0.8"},
      {"ui_scale", "1.23", "1.25"},
      {"ui_scale", "1", "1.0"},
      {"ui_scale", "\"1.2\"", "1.0"},
      {"ui_scale", "1e308", "1.5"},
      {"ptt_release_ms", "149.6", "150"},
      {"ptt_release_ms", "-5", "0"},
      {"ptt_release_ms", "900", "500"},
      {"ptt_release_ms", "2.5", "3"},
      {"ptt_release_ms", "\"200\"", "150"},
      {"ptt_release_ms", "null", "150"},
      {"sounds_volume", "1.5", "1.0"},
      {"sounds_volume", "-0.2", "0.0"},
      {"sounds_volume", "0.4", "0.4"},
      {"sounds_volume", "true", "1.0"},
      {"setup_check", "5", "1"},
      {"setup_check", "-2", "0"},
      {"setup_check", "0.5", "absent"},
      {"voice_defaults", "\"1\"", "0"},
      {"voice_defaults", "7", "1"},
      {"activity_defaults", "-1", "0"},
      {"activity_defaults", "1.0", "0"},
      {"detailed_logs_until", "1700000000000", "1700000000000"},
      {"detailed_logs_until", "1.7e12", "absent"},
      {"detailed_logs_ack", "\"soon\"", "absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    const Json json = readKey(c.key, c.value).toJson();
    const auto it = json.find(c.key);
    // The bare word cannot be mistaken for a written value, because a JSON text would be dumped
    // with its quotes.
    EXPECT_EQ(it == json.end() ? std::string("absent") : it->dump(), c.written);
  }
}

TEST(AppSettings, TextsFlagsAndModesByKind) {
  struct Case {
    const char* key;
    const char* value;
    std::string written;
  };
  // An empty server text is kept, while a number gives the default. The talk mode is known only by
  // its wire text, so the member name "pushToTalk" falls back to open. Flags take nothing but true
  // and false: 0 leaves flash_taskbar at its default, true. With both a key and a mouse button,
  // the key wins. Lists and maps lose just their bad entries: the volume 2.5 is clamped to 2.0,
  // "x" is no user id, and the dismissed list comes back sorted without its duplicate. A map of
  // gains with no usable entry is not written at all.
  const Case cases[] = {
      {"server", "\"\"", "\"\""},
      {"server", "42", std::string("\"") + std::string(kDefaultServer) + "\""},
      {"input_device", "\"usb-1\"", "\"usb-1\""},
      {"input_device", "7", "absent"},
      {"ptt_mode", "\"push_to_talk\"", "\"push_to_talk\""},
      {"ptt_mode", "\"pushToTalk\"", "\"open\""},
      {"ptt_key", "{\"key\": 20, \"mouse\": \"x1\"}", "{\"key\":20}"},
      {"ptt_key", "{\"mouse\": \"x9\"}", "absent"},
      {"flash_taskbar", "false", "false"},
      {"flash_taskbar", "0", "true"},
      {"mute_on_lock", "\"true\"", "false"},
      {"run_at_startup", "true", "true"},
      {"feedback_seen", "1", "absent"},
      {"feedback_seen", "true", "true"},
      {"auto_rejoin", "\"yes\"", "absent"},
      {"skipped_update", "\"0.189.0\"", "\"0.189.0\""},
      {"last_call", "{\"server\": \"s\", \"channel\": 3, \"at\": 9}",
       "{\"server\":\"s\",\"channel\":3,\"at\":9}"},
      {"last_call", "{\"server\": \"s\", \"channel\": -3, \"at\": 9}", "absent"},
      {"health_dismissed", "[\"b\", 3, \"a\", \"b\"]", "[\"a\",\"b\"]"},
      {"health_dismissed", "[]", "absent"},
      {"health_reported", "{\"k\": \"2026-01-02\", \"n\": 5}", "{\"k\":\"2026-01-02\"}"},
      {"friend_volume", "{\"5\": 2.5, \"x\": 1, \"6\": \"loud\", \"-7\": 0.5}",
       "{\"5\":2.0,\"-7\":0.5}"},
      {"mic_gains", "{\"usb\": 3, \"bt\": \"x\"}", "{\"usb\":3.0}"},
      {"mic_gains", "{\"bt\": null}", "absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    const Json json = readKey(c.key, c.value).toJson();
    const auto it = json.find(c.key);
    EXPECT_EQ(it == json.end() ? std::string("absent") : it->dump(), c.written);
  }
}

TEST(AppSettings, CueSwitchesAndShortcuts) {
  // The 0 for mute is not a boolean, so that group stays on, and the unknown "other" is ignored.
  // Only a real false switches a group off.
  const auto s = readKey("cue_switches", R"({"mute": 0, "messages": false, "other": false})");
  EXPECT_EQ(s.soundsOff, std::set<SoundGroup>{SoundGroup::messages});
  EXPECT_TRUE(readKey("cue_switches", "false").soundsOff.empty());

  // "bogus" names no action and "deafen" has no key, so two of the four remain. The text lists
  // leave before mute, yet mute comes first after reading.
  const auto keys = readKey("shortcuts", R"({
    "leave": {"key": {"key": 3}}, "bogus": {"key": {"key": 1}},
    "mute": {"key": {"key": 1}, "ctrl": true}, "deafen": {"ctrl": true}})");
  // This has to stop the test on failure, since begin() is dereferenced next.
  ASSERT_EQ(keys.shortcuts.size(), 2u);
  EXPECT_EQ(keys.shortcuts.begin()->first, ShortcutAction::mute);
  EXPECT_EQ(keysOf(keys.toJson()["shortcuts"]), (std::vector<std::string>{"mute", "leave"}));
}

TEST(AppSettings, PerServerMapsDropWhatDoesNotFit) {
  // Of the muted channels [3, 3, -1, "7", 1] just 1 and 3 stay: the duplicate collapses, and the
  // negative number and the text are dropped. A level needs gain_db, so "4" goes and "5" stays.
  // Names are trimmed, and a blank one or one under a key that is no id is lost.
  const auto s = read(R"({
    "muted_channels": {"https://a": [3, 3, -1, "7", 1], "https://b": [], "https://c": 5},
    "friend_levels": {"https://a": {"x": {"gain_db": 1}}, "https://b": {"4": {"peak_dbfs": -1}, "5": {"gain_db": 2}}},
    "nicknames": {"https://a": {"1": "  Bo  ", "2": "   ", "z": "Al"}, "https://b": {"3": 4}}})");
  EXPECT_EQ(s.mutedChannels.size(), 1u);
  EXPECT_EQ(s.mutedIn("https://a"), (std::set<ChannelId>{1, 3}));
  EXPECT_TRUE(s.mutedIn("https://b").empty());
  EXPECT_TRUE(s.levelsFor("https://a").empty());
  // Unlike muted channels and nicknames, a server whose levels were all dropped keeps its empty
  // entry, and it is written back as {}.
  EXPECT_TRUE(s.friendLevels.contains("https://a"));
  EXPECT_EQ(s.levelsFor("https://b").size(), 1u);
  EXPECT_EQ(s.nicknames.size(), 1u);
  EXPECT_EQ(*s.nicknamesIn("https://a").get(1), "Bo");

  const Json json = s.toJson();
  EXPECT_EQ(json["friend_levels"].dump(), R"({"https://a":{},"https://b":{"5":{"gain_db":2.0}}})");
  EXPECT_EQ(json["muted_channels"].dump(), R"({"https://a":[1,3]})");
  EXPECT_EQ(json["nicknames"].dump(), R"({"https://a":{"1":"Bo"}})");
  // These two maps are left out when empty, whereas friend_levels is written even then.
  EXPECT_FALSE(AppSettings{}.toJson().contains("muted_channels"));
  EXPECT_FALSE(AppSettings{}.toJson().contains("nicknames"));
}

TEST(AppSettings, WindowsChangesKeepTheUsableOnesInOrder) {
  // The second entry has an unknown kind, the third no label, and the fourth the real 4.0 as its
  // time where the kept ones have integers. Before and after may be numbers, as in A, or booleans,
  // as in D.
  const auto s = readKey("windows_changes", R"([
    {"kind": "micVolume", "label": "A", "before": 0.3, "after": 0.75, "at": 1},
    {"kind": "micBoost", "label": "B", "at": 2},
    {"kind": "ducking", "at": 3},
    {"kind": "ducking", "label": "C", "before": null, "after": 3, "at": 4.0},
    {"kind": "speakerUnmute", "label": "D", "before": true, "after": false, "at": 5}])");
  ASSERT_EQ(s.windowsChanges.size(), 2u);
  EXPECT_EQ(s.windowsChanges[0].label, "A");
  EXPECT_EQ(s.windowsChanges[1].label, "D");
}

TEST(AppSettings, NicknameRule) {
  const std::string forty(40, 'n');
  EXPECT_EQ(settingsNickname(forty), std::string(32, 'n'));
  EXPECT_EQ(settingsNickname("  Bo \t"), "Bo");
  // Trimming also covers the no-break space and the ideographic space, and a name with nothing
  // left counts as none.
  EXPECT_EQ(settingsNickname("\u00a0\u3000"), std::nullopt);
  EXPECT_EQ(settingsNickname(std::nullopt), std::nullopt);
  // Code points, not bytes; the cut is trimmed again on the right.
  const std::string wide = std::string(31, 'a') + " \u00e9\u00e9";
  // The text has 34 code points; the first 32 are the 31 letters and the space, which the second
  // trim removes.
  EXPECT_EQ(settingsNickname(wide), std::string(31, 'a'));
  std::string accents;
  for (int i = 0; i < 40; ++i) accents += "\u00e9";
  // The 40 accents are cut to 32, each two bytes long in UTF-8, hence 64.
  EXPECT_EQ(settingsNickname(accents)->size(), 64u);
}

TEST(AppSettings, NicknameCopies) {
  auto s = AppSettings{}.withNickname("https://a", 1, "Bo").withNickname("https://b", 2, " Al ");
  s = s.withNickname("https://a", 3, std::string(40, 'x'));
  EXPECT_EQ(keysOf(s.toJson()["nicknames"]), (std::vector<std::string>{"https://b", "https://a"}));
  EXPECT_EQ(*s.nicknamesIn("https://b").get(2), "Al");
  EXPECT_EQ(s.nicknamesIn("https://a").get(3)->size(), 32u);
  // A blank name removes the entry just as std::nullopt does, and a server left without names goes
  // with it.
  s = s.withNickname("https://b", 2, "   ");
  EXPECT_FALSE(s.nicknames.contains("https://b"));
  s = s.withNickname("https://a", 1, std::nullopt).withNickname("https://a", 3, std::nullopt);
  EXPECT_TRUE(s.nicknames.empty());
}

TEST(AppSettings, MutedLevelsAndGainCopies) {
  // Each call replaces the server's whole set instead of adding to it, and puts that server last.
  auto s = AppSettings{}
               .withMuted("https://a", {2})
               .withMuted("https://b", {5})
               .withMuted("https://a", {2, 3});
  EXPECT_EQ(keysOf(s.toJson()["muted_channels"]),
            (std::vector<std::string>{"https://b", "https://a"}));
  s = s.withMuted("https://b", {});
  EXPECT_FALSE(s.mutedChannels.contains("https://b"));

  s = s.withLevels("https://a", {{1, LevelMemory{2.0, std::nullopt}}})
          .withLevels("https://b", {})
          .withLevels("https://a", {});
  EXPECT_EQ(s.toJson()["friend_levels"].dump(), R"({"https://a":{},"https://b":{}})");

  // The second gain for "usb" replaces 4.5 with 5 but holds its place before "bt".
  s = s.withMicGain("usb", 4.5).withMicGain("bt", -2).withMicGain("usb", 5);
  EXPECT_EQ(s.micGainFor("usb"), 5.0);
  EXPECT_EQ(s.micGainFor("none"), std::nullopt);
  EXPECT_EQ(s.toJson()["mic_gains"].dump(), R"({"usb":5.0,"bt":-2.0})");
}

TEST(AppSettings, CopyTellsLeftOutFromNone) {
  const auto set =
      AppSettings{}.copyWith({.inputDevice = "usb", .setupCheck = 0, .autoRejoinGame = "G"});
  // A field that is not named keeps its value, and 0 counts as a value here, distinct from none.
  const auto kept = set.copyWith({.uiScale = 1.2});
  EXPECT_EQ(kept.inputDevice, "usb");
  EXPECT_EQ(kept.setupCheck, 0);
  EXPECT_EQ(kept.uiScale, 1.2);
  const auto cleared = set.copyWith({.inputDevice = std::nullopt, .setupCheck = std::nullopt});
  EXPECT_FALSE(cleared.inputDevice);
  EXPECT_FALSE(cleared.setupCheck);
  EXPECT_EQ(cleared.autoRejoinGame, "G");
  // The game is carried only together with the rejoin flag.
  EXPECT_FALSE(set.toJson().contains("auto_rejoin_game"));
  EXPECT_EQ(set.copyWith({.autoRejoin = true}).toJson()["auto_rejoin_game"], "G");
}

TEST(AppSettings, Migrations) {
  // Migration turns the open mode into voice activity when the argument is true, but leaves a mode
  // that was already chosen.
  const auto ptt = AppSettings{}.copyWith({.pttMode = PttMode::pushToTalk});
  const auto migrated = ptt.migrated(true);
  EXPECT_EQ(migrated.pttMode, PttMode::pushToTalk);
  EXPECT_EQ(migrated.voiceDefaults, 1);
  EXPECT_EQ(AppSettings{}.migrated(true).pttMode, PttMode::voiceActivity);
  EXPECT_EQ(AppSettings{}.migrated(false).pttMode, PttMode::open);
  // With voiceDefaults at 1 the migration has been done, so the record comes back unchanged and
  // its open mode stays open.
  const auto done = AppSettings{}.copyWith({.voiceDefaults = 1});
  EXPECT_EQ(done.migrated(true), done);

  // An undecided setup check takes the value of voiceDefaults, here 0 and then 1; one already
  // decided is kept, even as 0 beside a voiceDefaults of 1.
  EXPECT_EQ(AppSettings{}.withSetupCheckDecided().setupCheck, 0);
  EXPECT_EQ(done.withSetupCheckDecided().setupCheck, 1);
  const auto decided = AppSettings{}.copyWith({.setupCheck = 0, .voiceDefaults = 1});
  EXPECT_EQ(decided.withSetupCheckDecided(), decided);
}

TEST(AppSettings, WriteThenReadGivesTheSameRecord) {
  // The numbers already fit the reader's ranges and steps, such as 1.15 for the scale, because
  // reading would otherwise change them and the comparison would fail. autoRejoin must be true for
  // the game to be written.
  AppSettings s = AppSettings{}.copyWith({
      .server = "https://chat.example:8443",
      .uiScale = 1.15,
      .inputDevice = "in",
      .outputDevice = "out",
      .cameraDevice = "cam",
      .pttMode = PttMode::pushToMute,
      .pttKey = HotKey::mouse(MouseButton::x2),
      .friendVolume = OrderedMap<UserId, double>{{9, 0.5}, {2, 1.5}},
      .flashTaskbar = false,
      .muteOnLock = true,
      .pttReleaseMs = 320,
      .soundsVolume = 0.25,
      .runAtStartup = true,
      .soundsOff = std::set<SoundGroup>{SoundGroup::friendLive, SoundGroup::connection},
      .streaming =
          StreamSettings{}.copyWith({.maxHeight = 720, .fps = 30, .lastSourceExe = "game"}),
      .voice =
          VoiceProcessing{}.copyWith({.compressor = CompressorPreset::strong, .vadHoldMs = 450}),
      .skippedUpdate = "0.190.0",
      .lastCall = LastCall{"https://chat.example:8443", 4, 1700},
      .detailedLogsUntil = 99,
      .detailedLogsAck = 98,
      .feedbackSeen = true,
      .windowsChanges =
          std::vector<WindowsChange>{{WindowsChangeKind::micVolume, "d", "Mic", 0.3, 0.75, 5}},
      .healthReported =
          OrderedMap<std::string, std::string>{{"z", "2026-01-01"}, {"a", "2026-01-02"}},
      .healthDismissed = std::set<std::string>{"b", "a"},
      .setupCheck = 1,
      .autoRejoin = true,
      .autoRejoinGame = "Chess",
      .voiceDefaults = 1,
      .shareActivity = false,
      .activityDefaults = 1,
  });
  // Shortcuts written in another order come back as mute, deafen, leave.
  OrderedMap<ShortcutAction, Shortcut> keys;
  keys.set(ShortcutAction::leave, Shortcut{HotKey::key(3), false, false, true});
  keys.set(ShortcutAction::mute, Shortcut{HotKey::key(1), true, false, false});
  s = s.copyWith({.shortcuts = keys}).withNickname("https://chat.example:8443", 7, "Kim");
  s = s.withMuted("https://chat.example:8443", {4, 2})
          .withLevels("x", {{7, LevelMemory{-1.5, -20.0}}});

  const auto back = AppSettings::fromJson(s.toJson());
  // Only the shortcuts are put in a new order. The other maps must return as they were filled, for
  // instance user 9 before 2 and report "z" before "a", which the comparison of the dumped texts
  // would reveal.
  auto expected = s;
  OrderedMap<ShortcutAction, Shortcut> ordered;
  ordered.set(ShortcutAction::mute, *keys.get(ShortcutAction::mute));
  ordered.set(ShortcutAction::leave, *keys.get(ShortcutAction::leave));
  expected.shortcuts = ordered;
  EXPECT_EQ(back, expected);
  EXPECT_EQ(back.toJson().dump(), expected.toJson().dump());
}

}  // namespace
}  // namespace orvel::settings
