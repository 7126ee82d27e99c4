/*
 * Tests how a game is chosen among process records, the exclusion and folder checks, and the
 * reading of Steam's registry text. Records come from `windowed`, and `foreground` turns one into
 * the active window on a monitor. chooseGame then gets the records, our own executable name, what
 * Steam reports and the previous detection. All inputs are literals, so no real process or desktop
 * is involved.
 */
#include "helper/sources/game_detection.hpp"

#include <gtest/gtest.h>

#include "helper/sources/vdf.hpp"

namespace orvel::helper::sources {
namespace {

// Rectangles hold edges (left, top, right, bottom), not a size; the tests below place windows
// exactly on, past or short of these.
const ScreenRect kMonitor{0, 0, 1920, 1080};

// The window is 800 × 600 with no monitor set, so a record made by this alone exercises the folder
// and Steam rules, not the full-screen one.
ProcessRecord windowed(std::uint32_t pid, std::string title, std::optional<std::string> exe) {
  ProcessRecord r;
  r.pid = pid;
  r.title = std::move(title);
  r.exe = std::move(exe);
  r.window = {100, 100, 900, 700};
  return r;
}

// Takes the record by value, so the caller's one stays as it was.
ProcessRecord foreground(ProcessRecord r, ScreenRect window, bool decorated) {
  r.foreground = true;
  r.window = window;
  r.monitor = kMonitor;
  r.decorated = decorated;
  return r;
}

const std::optional<std::string> kOwn = std::string("orvel-stream");
const SteamRunning kNoSteam{};

TEST(GameDetection, ExcludedProgramsFoldersAndSteamTools) {
  // These vary the case, add spaces around the name, leave out ".exe" and use a ".scr" ending;
  // each must still be caught.
  for (const char* name : {"explorer.exe", "FIREFOX.EXE", " chrome.exe ", "firefox", "code",
                           "steamwebhelper", "photos.scr", "battle.net launcher.exe"}) {
    EXPECT_TRUE(isExcludedProcess(name)) << name;
  }
  // Near misses: "firefox-esr2" merely begins like an excluded name, and "scr" has no dot before
  // it.
  for (const char* name : {"deep_cave.exe", "deep_cave", "firefox-esr2", "scr"}) {
    EXPECT_FALSE(isExcludedProcess(name)) << name;
  }
  EXPECT_TRUE(inGameFolder("/home/u/.local/share/steam/steamapps/common/deep cave/deep_cave"));
  EXPECT_TRUE(inGameFolder("c:\\program files\\epic games\\x\\x.exe"));
  EXPECT_TRUE(inGameFolder("/mnt/games/ubisoft game launcher/games/x/x.exe"));
  // "steamapps" counts only with "common" below it, and "epic games" in the next case is the last
  // component, so not a folder on the way to the program.
  EXPECT_FALSE(inGameFolder("/home/u/steamapps/x.exe"));
  EXPECT_FALSE(inGameFolder("/usr/bin/epic games"));

  // The number alone excludes this one, as there is no name. The cases after it share the id 5, so
  // there the name has to decide.
  EXPECT_TRUE(isExcludedTool({228980, std::nullopt}));
  EXPECT_TRUE(isExcludedTool({5, std::string(" SteamVR beta ")}));
  EXPECT_TRUE(isExcludedTool({5, std::string("Proton 8.0")}));
  EXPECT_TRUE(isExcludedTool({5, std::string("Steam Linux Runtime 3.0 (sniper)")}));
  EXPECT_TRUE(isExcludedTool({5, std::string("Wallpaper Engine")}));
  // Sharing the word "Steam" with the tools is not enough.
  EXPECT_FALSE(isExcludedTool({5, std::string("Steam Dreams")}));
  EXPECT_FALSE(isExcludedTool({5, std::nullopt}));
}

TEST(GameDetection, NothingQualifies) {
  // Neither lies in a game folder. The second has the same full-screen shape that makes "Arena" a
  // game further down, so its exclusion has to keep it out.
  const std::vector<ProcessRecord> records{
      windowed(10, "News - Browser", "/usr/lib/firefox/firefox"),
      foreground(windowed(11, "bash", "/usr/bin/alacritty"), kMonitor, false)};
  EXPECT_EQ(chooseGame(records, kOwn, kNoSteam, std::nullopt), std::nullopt);
}

TEST(GameDetection, SteamNamesTheGameInItsLibrary) {
  // The folder makes this a candidate, while the name comes from Steam rather than the title,
  // cleaned of the trademark sign and " - DX12".
  const std::vector<ProcessRecord> records{
      windowed(20, "DC main window", "/games/steamapps/common/deep cave/deep_cave")};
  const auto game =
      chooseGame(records, kOwn, {4000, std::string("Deep Cave\u2122 - DX12")}, std::nullopt);
  // Stops the test here on an empty result, which the next line would dereference.
  ASSERT_TRUE(game);
  EXPECT_EQ(*game, (GameDetection{"Deep Cave", records[0].exe, 20u, 4000u}));

  // A Steam tool is not usable: the library folder still counts, the title names it.
  const auto untagged =
      chooseGame(records, kOwn, {228980, std::string("Steamworks Common")}, std::nullopt);
  EXPECT_EQ(*untagged, (GameDetection{"DC main window", records[0].exe, 20u, std::nullopt}));

  // Steam without a name tags the game; the title names it.
  const auto nameless = chooseGame(records, kOwn, {4000, std::nullopt}, std::nullopt);
  EXPECT_EQ(*nameless, (GameDetection{"DC main window", records[0].exe, 20u, 4000u}));
}

TEST(GameDetection, SteamAloneGivesACandidateWithoutProcess) {
  // The mail program is no game, so the app id is all there is to go by. The result then has no
  // executable or process id.
  const std::vector<ProcessRecord> records{windowed(20, "Mail", "/usr/bin/thunderbird")};
  const auto game = chooseGame(records, kOwn, {4000, std::string("Deep Cave")}, std::nullopt);
  EXPECT_EQ(*game, (GameDetection{"Deep Cave", std::nullopt, std::nullopt, 4000u}));
}

TEST(GameDetection, TheForegroundGameWins) {
  // Both are in game folders and the first comes earlier in the list, so being in the foreground
  // is what decides. The second window is far smaller than the monitor, so the full-screen rule
  // plays no part.
  const std::vector<ProcessRecord> records{
      windowed(30, "First Game", "/g/steamapps/common/first/first"),
      foreground(windowed(31, "Second Game", "/g/epic games/second/second"), {10, 10, 800, 600},
                 true)};
  EXPECT_EQ(chooseGame(records, kOwn, kNoSteam, std::nullopt)->name, "Second Game");
}

TEST(GameDetection, FullScreenWindowsOutsideGameFolders) {
  // Outside a game folder the foreground window must cover its monitor. The cases change one thing
  // at a time: a borderless window may be larger, while a framed one counts when it matches the
  // monitor exactly.
  const auto borderless = foreground(windowed(40, "Arena", "/opt/arena/arena"), kMonitor, false);
  EXPECT_EQ(chooseGame({borderless}, kOwn, kNoSteam, std::nullopt)->name, "Arena");

  const auto larger =
      foreground(windowed(40, "Arena", "/opt/arena/arena"), {-5, -5, 1925, 1085}, false);
  EXPECT_TRUE(chooseGame({larger}, kOwn, kNoSteam, std::nullopt)) << "borderless may reach past";

  const auto framedExact = foreground(windowed(40, "Arena", "/opt/arena/arena"), kMonitor, true);
  EXPECT_TRUE(chooseGame({framedExact}, kOwn, kNoSteam, std::nullopt));

  // Eight pixels over on each side, with a frame, is the shape of a maximised window and not of a
  // full-screen game.
  const auto maximised =
      foreground(windowed(40, "Editor", "/opt/ed/ed"), {-8, -8, 1928, 1088}, true);
  EXPECT_FALSE(chooseGame({maximised}, kOwn, kNoSteam, std::nullopt))
      << "a framed window past the edges";

  // The lower edge stops at 1000, 80 short of the monitor's 1080.
  const auto smaller =
      foreground(windowed(40, "Arena", "/opt/arena/arena"), {0, 0, 1920, 1000}, false);
  EXPECT_FALSE(chooseGame({smaller}, kOwn, kNoSteam, std::nullopt));

  auto noMonitor = borderless;
  // An empty rectangle would be covered by practically any window, so an unknown monitor must not
  // count as filled.
  noMonitor.monitor = {};
  EXPECT_FALSE(chooseGame({noMonitor}, kOwn, kNoSteam, std::nullopt));

  // Same shape as `borderless`; the excluded program name outweighs it.
  const auto browser =
      foreground(windowed(41, "Video", "/usr/lib/firefox/firefox"), kMonitor, false);
  EXPECT_FALSE(chooseGame({browser}, kOwn, kNoSteam, std::nullopt));
}

TEST(GameDetection, OurOwnProcessAndExecutableAreNeverGames) {
  auto own = foreground(windowed(50, "", std::nullopt), kMonitor, false);
  own.own = true;
  EXPECT_FALSE(chooseGame({own}, kOwn, kNoSteam, std::nullopt));
  // The `own` flag is not set here, so the executable name must rule it out, despite the different
  // case, the Steam folder and the full-screen window.
  const auto helper =
      foreground(windowed(51, "Stream", "/g/steamapps/common/x/ORVEL-STREAM"), kMonitor, false);
  EXPECT_FALSE(chooseGame({helper}, kOwn, kNoSteam, std::nullopt));
}

TEST(GameDetection, NamedFromTheExecutableWhenTheTitleIsEmpty) {
  // With no title, the name is built from the last path component, "deep_cave".
  const auto game =
      chooseGame({windowed(60, "", "/home/u/.steam/steamapps/common/deep cave/deep_cave")}, kOwn,
                  kNoSteam, std::nullopt);
  ASSERT_TRUE(game);
  EXPECT_EQ(game->name, "Deep Cave");
  // Nothing to name it by: no candidate.
  EXPECT_FALSE(chooseGame({foreground(windowed(61, " ", std::nullopt), kMonitor, false)}, kOwn,
                           kNoSteam, std::nullopt));
}

TEST(GameDetection, KeepsToThePreviousDetectionWhileItRuns) {
  // Neither is in the foreground, and without a usable previous detection the first one, A, is
  // taken, as the checks further down show. Getting B therefore proves that the previous choice
  // was kept.
  const auto a = windowed(70, "Game A", "/g/epic games/a/a");
  const auto b = windowed(71, "Game B", "/g/epic games/b/b");
  const GameDetection previousB{"Game B", b.exe, 71u, std::nullopt};
  EXPECT_EQ(chooseGame({a, b}, kOwn, kNoSteam, previousB)->name, "Game B");

  // Its process runs but gives no candidate any more: it stays as it was.
  auto renamed = b;
  // No title and a path outside the game folders: this record could not be chosen afresh, yet
  // process 71 is still in the list.
  renamed.title = "";
  renamed.exe = "/usr/bin/b";
  const GameDetection previousRenamed{"Game B", "/usr/bin/b", 71u, std::nullopt};
  EXPECT_EQ(chooseGame({a, renamed}, kOwn, kNoSteam, previousRenamed), previousRenamed);

  // Gone, and Steam no longer reports it: start afresh.
  const GameDetection gone{"Old", "/g/epic games/old/old", 99u, 123u};
  EXPECT_EQ(chooseGame({a, b}, kOwn, kNoSteam, gone)->name, "Game A");
  // Steam still reports it.
  EXPECT_EQ(chooseGame({a, b}, kOwn, {123, std::nullopt}, gone), gone);

  // A Steam-only detection follows the app id.
  const GameDetection steamOnly{"Steam Game", std::nullopt, std::nullopt, 4000u};
  EXPECT_EQ(chooseGame({a}, kOwn, {4000, std::string("Steam Game")}, steamOnly), steamOnly);
  EXPECT_EQ(chooseGame({a}, kOwn, kNoSteam, steamOnly)->name, "Game A");
}

TEST(SteamRegistry, ReadsTheRunningAppAndItsName) {
  // Key case is mixed on purpose to show it does not matter: "RunningAppID" here, all lower case
  // in the shorter texts below. The name must come from the block of app 4000, without its
  // trailing spaces, and not from the other app listed.
  const char* registry = R"("Registry"
{
	"HKCU"
	{
		"Software"
		{
			"Valve"
			{
				"Steam"
				{
					"language"		"english"
					"RunningAppID"		"4000"
					"apps"
					{
						"4000"
						{
							"name"		"Deep Cave  "
							"Running"		"1"
						}
						"228980"
						{
							"Name"		"Steamworks Common Redistributables"
						}
					}
				}
			}
		}
	}
}
)";
  const SteamRunning steam = steamRunningFromRegistry(registry);
  EXPECT_EQ(steam.appId, 4000u);
  EXPECT_EQ(steam.name, "Deep Cave");

  // An id of 0 means that nothing is running.
  EXPECT_FALSE(steamRunningFromRegistry(R"("registry" { "hkcu" { "software" { "valve" {
      "steam" { "runningappid" "0" } } } } })")
                   .appId);
  // Without an "apps" block the id is still reported, just with no name.
  const auto nameless = steamRunningFromRegistry(R"("registry" { "hkcu" { "software" {
      "valve" { "steam" { "runningappid" "17" } } } } })");
  EXPECT_EQ(nameless.appId, 17u);
  EXPECT_FALSE(nameless.name);
  // The whole value must be a number; "12x" is not read as 12.
  EXPECT_FALSE(steamRunningFromRegistry(R"("registry" { "hkcu" { "software" { "valve" {
      "steam" { "runningappid" "12x" } } } } })")
                   .appId);
  EXPECT_FALSE(steamRunningFromRegistry("\"registry\" { \"hkcu\" {").appId) << "cut short";
  EXPECT_FALSE(steamRunningFromRegistry("").appId);
}

TEST(Vdf, QuotedAndBareTokensEscapesCommentsAndConditions) {
  // Nested keys come out in lower case, joined by backslashes, so "Path" inside "Root" is found as
  // root\path. The condition in square brackets is skipped and does not become a key or value.
  const auto values = parseVdf(R"(// a comment
"Root" {
  Bare value
  "Path" "C:\\Games\\\"x\""  [$WIN32]
  "Nested" { "Deep" "1" }
  "bare" "second"
})");
  ASSERT_TRUE(values);
  // "Bare" and "bare" are one key once the case is dropped, and "second" does not replace the
  // earlier value.
  EXPECT_EQ(values->at("root\\bare"), "value") << "the first of repeated keys";
  EXPECT_EQ(values->at("root\\path"), "C:\\Games\\\"x\"");
  EXPECT_EQ(values->at("root\\nested\\deep"), "1");
  // Malformed texts give no result at all instead of the part read so far: a stray closing brace,
  // a block left open, a string without its end.
  EXPECT_FALSE(parseVdf("\"a\" }"));
  EXPECT_FALSE(parseVdf("\"a\" { \"b\""));
  EXPECT_FALSE(parseVdf("\"a\" \"unterminated"));
  std::string deep;
  // The 100 opening braces are matched by 100 closing ones, so the depth alone must make the parse
  // fail.
  for (int i = 0; i < 100; ++i) deep += "\"k\" { ";
  deep += "\"x\" \"1\" " + std::string(100, '}');
  EXPECT_FALSE(parseVdf(deep)) << "nested too deep";
}

}  // namespace
}  // namespace orvel::helper::sources
