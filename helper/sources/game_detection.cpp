/*
 * Picks a game from the desktop's process records and Steam's running app. Records that are not
 * excluded have to lie in a game folder or fill their monitor in the foreground; those that do
 * become candidates with a cleaned name. The choice falls first on a foreground candidate, then on
 * the previous detection while it still runs, then on the first candidate, so the answer stays put
 * when the player switches to another program. Nothing is remembered here: the caller carries the
 * previous result from scan to scan.
 */
#include "helper/sources/game_detection.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "helper/sources/game_name.hpp"
#include "helper/sources/unicode_text.hpp"
#include "helper/sources/vdf.hpp"

namespace orvel::helper::sources {

namespace {

// Entries are lower case because isExcludedProcess lowers the name before comparing, and the whole
// name has to match. The array size must equal the number of entries: a larger one leaves empty
// strings at the end, which would exclude an empty file name.
constexpr std::array<std::string_view, 81> kExcludedProcesses{"explorer.exe",
                                                              "dwm.exe",
                                                              "lockapp.exe",
                                                              "logonui.exe",
                                                              "searchhost.exe",
                                                              "searchapp.exe",
                                                              "shellexperiencehost.exe",
                                                              "startmenuexperiencehost.exe",
                                                              "applicationframehost.exe",
                                                              "textinputhost.exe",
                                                              "screenclippinghost.exe",
                                                              "snippingtool.exe",
                                                              "taskmgr.exe",
                                                              "chrome.exe",
                                                              "msedge.exe",
                                                              "firefox.exe",
                                                              "opera.exe",
                                                              "brave.exe",
                                                              "vivaldi.exe",
                                                              "iexplore.exe",
                                                              "arc.exe",
                                                              "vlc.exe",
                                                              "mpv.exe",
                                                              "mpc-hc.exe",
                                                              "mpc-hc64.exe",
                                                              "mpc-be64.exe",
                                                              "potplayermini64.exe",
                                                              "wmplayer.exe",
                                                              "microsoft.media.player.exe",
                                                              "obs64.exe",
                                                              "winword.exe",
                                                              "excel.exe",
                                                              "powerpnt.exe",
                                                              "outlook.exe",
                                                              "onenote.exe",
                                                              "acrobat.exe",
                                                              "acrord32.exe",
                                                              "windowsterminal.exe",
                                                              "cmd.exe",
                                                              "powershell.exe",
                                                              "pwsh.exe",
                                                              "conhost.exe",
                                                              "wezterm-gui.exe",
                                                              "alacritty.exe",
                                                              "mintty.exe",
                                                              "code.exe",
                                                              "devenv.exe",
                                                              "discord.exe",
                                                              "slack.exe",
                                                              "teams.exe",
                                                              "ms-teams.exe",
                                                              "zoom.exe",
                                                              "spotify.exe",
                                                              "steam.exe",
                                                              "steamwebhelper.exe",
                                                              "epicgameslauncher.exe",
                                                              "epicwebhelper.exe",
                                                              "riotclientservices.exe",
                                                              "riotclientux.exe",
                                                              "riotclientuxrender.exe",
                                                              "riot client.exe",
                                                              "battle.net.exe",
                                                              "battle.net launcher.exe",
                                                              "galaxyclient.exe",
                                                              "upc.exe",
                                                              "ubisoftconnect.exe",
                                                              "eadesktop.exe",
                                                              "wallpaper32.exe",
                                                              "wallpaper64.exe",
                                                              "webwallpaper32.exe",
                                                              "losslessscaling.exe",
                                                              "vrmonitor.exe",
                                                              "vrserver.exe",
                                                              "vrcompositor.exe",
                                                              "vrwebhelper.exe",
                                                              "vc_redist.x64.exe",
                                                              "vc_redist.x86.exe",
                                                              "dxsetup.exe",
                                                              "unitycrashhandler64.exe",
                                                              "unitycrashhandler32.exe",
                                                              "crashreportclient.exe"};

// The backslashes at both ends tie each entry to whole folder names, so a folder "mygog games"
// does not match "\gog games\". An array size above the number of entries would leave an empty
// string, which is found in every path.
constexpr std::array<std::string_view, 10> kGameFolders{
    "\\steamapps\\common\\", "\\epic games\\",
    "\\gog galaxy\\games\\", "\\gog games\\",
    "\\riot games\\",        "\\ea games\\",
    "\\origin games\\",      "\\ubisoft game launcher\\games\\",
    "\\xboxgames\\",         "\\battle.net\\"};

// Also the first of kGameFolders; tested apart because only a process under this folder may take
// on Steam's running app id.
constexpr std::string_view kSteamLibrary = "\\steamapps\\common\\";

// Checked ahead of the name, so these ids are excluded even when Steam gives no name for the app.
constexpr std::array<std::uint32_t, 9> kSteamToolIds{7,      753,     228980,  250820, 431960,
                                                     993090, 1070560, 1391110, 1628350};

// Paths here use "/"; the folder names are written with "\".
std::string backslashed(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// A possible answer before the choice is made: the fields of a GameDetection plus the foreground
// flag that ranks it. The entry made from Steam alone has neither exe nor pid.
struct Candidate {
  std::string name;
  std::optional<std::string> exe;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint32_t> steamAppId;
  bool foreground = false;
};

// Touching edges count as covered, so a window equal to the monitor passes.
bool covers(const ScreenRect& window, const ScreenRect& monitor) {
  return window.left <= monitor.left && window.top <= monitor.top &&
         window.right >= monitor.right && window.bottom >= monitor.bottom;
}

bool fullScreenForeground(const ProcessRecord& r) {
  // The check for an empty monitor matters because an all-zero rectangle would be covered by any
  // window that contains the origin, such as one from 0,0 to 800,600.
  if (!r.foreground || r.monitor.empty() || !covers(r.window, r.monitor)) return false;
  // A framed window must match its monitor exactly; a borderless one may reach past it.
  return !r.decorated || r.window == r.monitor;
}

std::string nameFromRecord(const ProcessRecord& r) {
  // The file name serves only when cleaning leaves nothing of the title. The result is empty when
  // both fail, and chooseGame then drops the record.
  std::string name = cleanGameTitle(r.title);
  if (name.empty() && r.exe) {
    const std::string_view file = lastPathComponent(*r.exe);
    if (!file.empty()) name = nameFromExe(file);
  }
  return name;
}

GameDetection detectionOf(const Candidate& c) {
  return GameDetection{c.name, c.exe, c.pid, c.steamAppId};
}

}  // namespace

bool isExcludedProcess(std::string_view fileName) {
  const std::string file = asciiLower(trim(fileName));
  // Screen savers are recognised by their extension, since their names are open-ended and they
  // fill the screen as a game does.
  if (file.ends_with(".scr")) return true;
  // An exact lookup, tried up to twice below: "steam" is not listed as it stands but matches as
  // "steam.exe", while a name that already ends in ".exe" is looked up once.
  auto listed = [](std::string_view name) {
    return std::find(kExcludedProcesses.begin(), kExcludedProcesses.end(), name) !=
           kExcludedProcesses.end();
  };
  // Programs here carry no ".exe"; "firefox" is the same program as "firefox.exe".
  return listed(file) || (!file.ends_with(".exe") && listed(file + ".exe"));
}

// Expects a path already in lower case, as processImagePath returns it; only the slashes are
// converted here. "/games/steamapps/common/foo/foo" becomes "\games\steamapps\common\foo\foo" and
// matches the first entry.
bool inGameFolder(std::string_view path) {
  const std::string p = backslashed(path);
  return std::any_of(kGameFolders.begin(), kGameFolders.end(),
                     [&](std::string_view folder) { return p.find(folder) != std::string::npos; });
}

bool isExcludedTool(const SteamRunning& steam) {
  if (steam.appId &&
      std::find(kSteamToolIds.begin(), kSteamToolIds.end(), *steam.appId) != kSteamToolIds.end()) {
    return true;
  }
  if (!steam.name) return false;
  // Tools that carry a version in their name are caught by prefix, as "Proton 9.0" is by "proton".
  // The word "steam" has to match whole, so that other titles beginning with it are not caught.
  const std::string name = toLower(trim(*steam.name));
  return name == "steam" || name == "wallpaper engine" || name == "lossless scaling" ||
         name.starts_with("steamworks") || name.starts_with("steamvr") ||
         name.starts_with("proton") || name.starts_with("steam linux runtime");
}

std::optional<GameDetection> chooseGame(const std::vector<ProcessRecord>& records,
                                         const std::optional<std::string>& ownExeName,
                                         const SteamRunning& steam,
                                         const std::optional<GameDetection>& previous) {
  // A tool's app id must neither label a candidate nor produce one. The comparison with previous
  // further down reads steam.appId directly and does not depend on this flag.
  const bool steamUsable = steam.appId && !isExcludedTool(steam);
  std::optional<std::string> steamName;
  if (steamUsable && steam.name) {
    // A name that cleans to nothing leaves steamName unset. Processes in the Steam library then
    // take their name from the title or file name, and no candidate is made from Steam alone.
    if (std::string cleaned = cleanGameTitle(*steam.name); !cleaned.empty()) {
      steamName = std::move(cleaned);
    }
  }

  std::vector<Candidate> candidates;
  for (const ProcessRecord& r : records) {
    if (r.own) continue;
    const std::string_view file = r.exe ? lastPathComponent(*r.exe) : std::string_view();
    // Without a readable path the exclusions cannot apply, and the record can become a candidate
    // only by filling its monitor in the foreground.
    if (!file.empty()) {
      if (isExcludedProcess(file)) continue;
      if (ownExeName && equalsAsciiNocase(file, *ownExeName)) continue;
    }
    Candidate c;
    // When Steam reports no usable app, a process in its library falls through to inGameFolder,
    // which lists the same folder, and becomes a candidate without an app id. Otherwise it takes
    // the running app's id, and Steam's name for the app goes ahead of the window title.
    if (steamUsable && r.exe && backslashed(*r.exe).find(kSteamLibrary) != std::string::npos) {
      c.steamAppId = steam.appId;
      if (steamName) c.name = *steamName;
    } else if (!(r.exe && inGameFolder(*r.exe)) && !fullScreenForeground(r)) {
      continue;
    }
    if (c.name.empty()) c.name = nameFromRecord(r);
    if (c.name.empty()) continue;
    c.exe = r.exe;
    c.pid = r.pid;
    c.foreground = r.foreground;
    candidates.push_back(std::move(c));
  }
  // Covers a running app that no process candidate stands for, for example when there is no
  // display. It is appended last, so that process candidates come before it when the first one is
  // taken.
  if (steamUsable && steamName &&
      std::none_of(candidates.begin(), candidates.end(),
                   [&](const Candidate& c) { return c.steamAppId == steam.appId; })) {
    candidates.push_back(Candidate{*steamName, std::nullopt, std::nullopt, steam.appId, false});
  }

  // A game in front wins over the previous one, so a switch from one game to another shows at the
  // next scan.
  for (const Candidate& c : candidates) {
    if (c.foreground) return detectionOf(c);
  }
  if (previous) {
    const GameDetection& p = *previous;
    for (const Candidate& c : candidates) {
      // A pid can be reused by another program, so the path has to agree too. A shared app id also
      // means the same game, as when it restarts with a new pid or gets a window after being known
      // only from Steam. Testing p.steamAppId first keeps two missing ids from comparing equal.
      const bool matches = p.pid ? ((c.pid == p.pid && c.exe == p.exe) ||
                                    (p.steamAppId && c.steamAppId == p.steamAppId))
                                 : (p.steamAppId && c.steamAppId == p.steamAppId);
      // The fresh candidate is returned, not the old detection, so a changed title or a newly
      // known pid reaches the caller.
      if (matches) return detectionOf(c);
    }
    // Holds a game for as long as Steam reports its id, even after its windows stop qualifying.
    const bool steamStillRuns = p.steamAppId && steam.appId == p.steamAppId;
    if (p.pid) {
      // The previous game may still run without being a candidate. One accepted only for filling
      // its monitor loses that when the player switches to a browser; while its pid and path are
      // still among the records, the earlier detection is returned unchanged.
      const bool processRuns =
          std::any_of(records.begin(), records.end(),
                      [&](const ProcessRecord& r) { return r.pid == *p.pid && r.exe == p.exe; });
      if (processRuns || steamStillRuns) return p;
    } else if (steamStillRuns) {
      return p;
    }
  }
  // With no game in front and none carried over, the topmost process candidate is taken, or the
  // Steam entry when it stands alone.
  if (!candidates.empty()) return detectionOf(candidates.front());
  return std::nullopt;
}

SteamRunning steamRunningFromRegistry(std::string_view registryText) {
  SteamRunning out;
  const auto values = parseVdf(registryText);
  if (!values) return out;
  // Lookup keys are the nested section names in lower case, joined by backslashes.
  const std::string steamKey = "registry\\hkcu\\software\\valve\\steam";
  const auto running = values->find(steamKey + "\\runningappid");
  if (running == values->end()) return out;
  std::uint32_t id = 0;
  const std::string& text = running->second;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The whole text has to be one decimal number that fits 32 bits: "1234" passes, while "", "12x",
  // "-5" and "4294967296" do not. 0 stands for no running app and is turned away as well.
  if (error != std::errc() || end != text.data() + text.size() || id == 0) return out;
  out.appId = id;
  // The id is printed anew rather than copied from the text, so "0012" finds the entry of app 12.
  // Without such an entry the id is still returned, only without a name.
  const auto name = values->find(steamKey + "\\apps\\" + std::to_string(id) + "\\name");
  if (name != values->end()) {
    // Zero characters at the end go first, so that trim can reach blanks in front of them.
    std::string value = name->second;
    while (!value.empty() && value.back() == '\0') value.pop_back();
    value = trim(value);
    if (!value.empty()) out.name = std::move(value);
  }
  return out;
}

}  // namespace orvel::helper::sources
