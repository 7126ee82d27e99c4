/*
 * Draws the viewer's controls over the picture with Dear ImGui, afresh for each frame, from the
 * state it is given. setUpViewerLook has to run first: it leaves the loaded fonts in one shared
 * record, with which the drawing code measures and draws. viewerView then opens one bare ImGui
 * window over the whole area and lays out the top bar, the words in the middle and the bottom bar
 * by hand. A press or a drag does not touch the state; it appends a message to `out`, and a later
 * frame shows the result once the state has changed.
 */
#include "helper/watch/viewer_view.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace orvel::helper::watch {
namespace {

// The app's theme colours (app/ui/theme): the same red, grey and accent everywhere.
ImVec4 rgb(unsigned value, float alpha = 1.0f) {
  // Splits 0xRRGGBB into shares of 255: 0xF87171 holds 248, 113 and 113, so it gives about 0.97,
  // 0.44 and 0.44.
  return ImVec4(static_cast<float>((value >> 16) & 0xFF) / 255.0f, static_cast<float>((value >> 8) & 0xFF) / 255.0f,
                static_cast<float>(value & 0xFF) / 255.0f, alpha);
}
const ImVec4 kRed = rgb(0xF87171);        // the live badge, warnings
const ImVec4 kGrey = rgb(0x8B93A1);       // secondary text
const ImVec4 kLight = rgb(0xE6E8EB);      // the phase's words, button labels
const ImVec4 kAccent = rgb(0x34D399);     // the slider
const ImVec4 kBar = rgb(0x0E1013, 0.78f);  // the page colour, over the picture
const ImVec4 kButton = rgb(0x1B1F26);
const ImVec4 kButtonHovered = rgb(0x232830);
const ImVec4 kButtonPressed = rgb(0x2A303A);

// The app's sizes: 14 for controls, 13 for the small texts, 18 for the words in the middle.
struct Fonts {
  // Filled by loadFonts; after it none of the four is null, so the drawing code uses them
  // unchecked.
  ImFont* small = nullptr;
  ImFont* smallBold = nullptr;
  ImFont* control = nullptr;
  ImFont* large = nullptr;
};
Fonts& fonts() {
  static Fonts f;
  return f;
}

constexpr float kBarPadding = 10.0f;

// The system's DejaVu Sans (the app's sans on this desktop) for "●", "×", "·" and "…" too;
// ImGui's own font where it is missing.
void loadFonts() {
  ImGuiIO& io = ImGui::GetIO();
  // Static because ImGui keeps the pointer and reads the ranges later, when it builds the atlas.
  // They are pairs of first and last character, closed by a 0; a new symbol outside them needs its
  // own pair here.
  static const ImWchar ranges[] = {0x0020, 0x00FF, 0x2026, 0x2026, 0x25CF, 0x25CF, 0};
  auto load = [&](const char* file, float size) -> ImFont* {
    for (const char* dir : {"/usr/share/fonts/truetype/dejavu/", "/usr/share/fonts/TTF/"}) {
      const std::string path = std::string(dir) + file;
      std::error_code ec;
      // A missing file, or one that does not load, only moves the search on to the next directory.
      if (!std::filesystem::exists(path, ec)) continue;
      ImFontConfig config;
      config.OversampleH = 3;
      config.OversampleV = 1;
      if (ImFont* font = io.Fonts->AddFontFromFileTTF(path.c_str(), size, &config, ranges)) return font;
    }
    return nullptr;
  };
  auto& f = fonts();
  f.control = load("DejaVuSans.ttf", 14.0f);
  f.small = load("DejaVuSans.ttf", 13.0f);
  f.smallBold = load("DejaVuSans-Bold.ttf", 13.0f);
  f.large = load("DejaVuSans.ttf", 18.0f);
  // The control font is settled first, since the other three fall back to it.
  if (!f.control) f.control = io.Fonts->AddFontDefault();
  for (ImFont** font : {&f.small, &f.smallBold, &f.large}) {
    if (!*font) *font = f.control;
  }
  io.FontDefault = f.control;
}

// The layout reads these sizes too: FramePadding makes a button its caption plus 24 wide and, with
// the 14-pixel font, 14 + 2 × 6 = 26 high; ItemSpacing is the gap between buttons, and GrabMinSize
// enters the slider's fill.
void styleControls() {
  ImGuiStyle& style = ImGui::GetStyle();
  style.FrameRounding = 6.0f;
  style.GrabRounding = 8.0f;
  style.FramePadding = ImVec2(12.0f, 6.0f);
  style.ItemSpacing = ImVec2(10.0f, 6.0f);
  style.WindowPadding = ImVec2(kBarPadding, 0.0f);
  style.GrabMinSize = 14.0f;
  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = kLight;
  c[ImGuiCol_Button] = kButton;
  c[ImGuiCol_ButtonHovered] = kButtonHovered;
  c[ImGuiCol_ButtonActive] = kButtonPressed;
  c[ImGuiCol_FrameBg] = rgb(0x343A44);
  c[ImGuiCol_FrameBgHovered] = rgb(0x3C4350);
  c[ImGuiCol_FrameBgActive] = rgb(0x3C4350);
  c[ImGuiCol_SliderGrab] = kAccent;
  c[ImGuiCol_SliderGrabActive] = rgb(0x6EE7B7);
  c[ImGuiCol_NavHighlight] = kAccent;
}

// CalcTextSize measures with the current font, hence the push. Its `true` leaves out everything
// from "##" on, so the id part of a caption adds no width.
float textWidth(ImFont* font, const std::string& words) {
  ImGui::PushFont(font);
  const float w = ImGui::CalcTextSize(words.c_str(), nullptr, true).x;
  ImGui::PopFont();
  return w;
}

// Words drawn with their middle at `middle`, from `x`; gives where they end.
float label(ImFont* font, const ImVec4& colour, const std::string& words, float x, float middle) {
  ImGui::GetWindowDrawList()->AddText(font, font->FontSize, ImVec2(x, middle - font->FontSize * 0.5f),
                                      ImGui::GetColorU32(colour), words.c_str());
  return x + textWidth(font, words);
}

// Has to equal the width ImGui gives the button, as the hover test and the bottom bar's layout
// count on it.
float buttonWidth(const char* caption) {
  return textWidth(fonts().control, caption) + 2 * ImGui::GetStyle().FramePadding.x;
}

// A button in the overlay's style at (x, middle): light label, red once the mouse is on it.
bool overlayButton(const char* caption, float x, float middle) {
  ImGui::PushFont(fonts().control);
  const ImVec2 at(x, middle - ImGui::GetFrameHeight() * 0.5f);
  // Worked out from the rectangle before the button exists, because the text colour must be pushed
  // before ImGui::Button draws.
  const bool hovered =
      ImGui::IsMouseHoveringRect(at, ImVec2(at.x + buttonWidth(caption), at.y + ImGui::GetFrameHeight()));
  ImGui::SetCursorPos(at);
  ImGui::PushStyleColor(ImGuiCol_Text, hovered ? kRed : kLight);
  const bool pressed = ImGui::Button(caption);
  ImGui::PopStyleColor();
  ImGui::PopFont();
  return pressed;
}

constexpr float kSliderWidth = 120.0f;
constexpr float kSliderHeight = 16.0f;

// The volume at (x, middle): 120 × 16, the accent up to the grab.
void volumeSlider(const ViewerState& state, std::vector<ViewerMessage>& out, float x, float middle) {
  // The state holds the volume as a factor, 1 for 100 %; the slider works in whole percent.
  // `shown` keeps the value from before a drag.
  int value = std::clamp(static_cast<int>(std::lround(state.volume * 100.0f)), 0, 200);
  const int shown = value;
  ImGui::PushFont(fonts().small);
  // Pads the font up to the slider's height: 13 pixels need (16 - 13) / 2 = 1.5 above and below. A
  // larger font gets 0, not a negative padding.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                      ImVec2(0.0f, std::max(0.0f, (kSliderHeight - ImGui::GetFontSize()) * 0.5f)));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 8.0f);
  ImGui::SetCursorPos(ImVec2(x, middle - ImGui::GetFrameHeight() * 0.5f));
  ImGui::SetNextItemWidth(kSliderWidth);
  const bool moved = ImGui::SliderInt("##volume", &value, 0, 200, "");
  const ImVec2 from = ImGui::GetItemRectMin();
  const ImVec2 to = ImGui::GetItemRectMax();
  const float grab = ImGui::GetStyle().GrabMinSize;
  // The grab's middle stays half a grab away from either end: with a width of 120 and a grab of
  // 14, the fill ends at 7 for 0 %, at 60 for 100 % and at 113 for 200 %.
  const float filled = from.x + (to.x - from.x - grab) * static_cast<float>(shown) / 200.0f + grab * 0.5f;
  ImGui::GetWindowDrawList()->AddRectFilled(from, ImVec2(filled, to.y), ImGui::GetColorU32(rgb(0x34D399, 0.45f)),
                                            8.0f);
  if (moved) {
    // Snaps to steps of five: 47 becomes 45 and 48 becomes 50. A drag that lands on the value
    // already shown sends nothing.
    value = (value + 2) / 5 * 5;
    if (value != shown) out.push_back(viewer_message::VolumeChanged{static_cast<float>(value)});
  }
  // Asks about the last item, so no other ImGui item may come between the slider and this line. It
  // holds once, when the slider is let go after an edit.
  if (ImGui::IsItemDeactivatedAfterEdit()) out.push_back(viewer_message::VolumeReleased{});
  ImGui::PopStyleVar(2);
  ImGui::PopFont();
}

// Top: the live badge and the time watched while the stream is live; the statistics at the right.
void topBar(const ViewerState& state, float width, float height) {
  if (!liveBadgeShown(state)) return;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(ImVec2(0, 0), ImVec2(width, height), ImGui::GetColorU32(kBar));
  const float middle = height * 0.5f;
  const float r = 4.5f;
  draw->AddCircleFilled(ImVec2(kBarPadding + r, middle), r, ImGui::GetColorU32(kRed));
  // The dot spans 10 to 19 and the word starts 7 further on, at 26; label gives the word's end,
  // from which the time is placed.
  float x = label(fonts().smallBold, kRed, "LIVE", kBarPadding + 2 * r + 7, middle);
  label(fonts().small, kGrey, timeWatched(state.links.now() - state.windowStart), x + 10, middle);
  if (state.statsShown) {
    const auto line = statsLine(state);
    // Right-aligned by its measured width; a line too wide for the window starts at 0, so its
    // beginning stays in view.
    label(fonts().small, kGrey, line, std::max(0.0f, width - textWidth(fonts().small, line) - kBarPadding), middle);
  }
}

// Centres the words by their measured width and draws nothing when the phase has none. With the
// 18-pixel font the backing is 18 + 2 × 10 = 38 high.
void middleWords(const ViewerState& state, float width, float height) {
  const auto words = phaseText(state);
  if (words.empty()) return;
  const float w = textWidth(fonts().large, words);
  // A backing of the page colour keeps the words readable over a bright picture.
  const ImVec2 at((width - w) * 0.5f, height * 0.5f);
  const float half = fonts().large->FontSize * 0.5f;
  ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(at.x - 16, at.y - half - 10), ImVec2(at.x + w + 16, at.y + half + 10),
                                            ImGui::GetColorU32(kBar), 8.0f);
  label(fonts().large, kLight, words, at.x, at.y);
}

// Bottom: the hint at the left; the sound, fullscreen and stop at the right end, in that order.
void bottomBar(const ViewerState& state, std::vector<ViewerMessage>& out, float width, float height, float top) {
  ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(0, top), ImVec2(width, top + height), ImGui::GetColorU32(kBar));
  const float middle = top + height * 0.5f;
  label(fonts().small, kGrey, "Your voice call keeps running in the main window", kBarPadding, middle);

  // Either link may be null; the sound then counts as having a device and as not muted.
  const bool noDevice = state.links.soundStats && state.links.soundStats->state.load() == SoundOutputState::noDevice;
  const bool muted = state.links.sound && state.links.sound->isMuted();
  // ImGui takes the id from "###" on, so the button stays the same one when its caption changes,
  // even between a press and its release.
  const char* mute = muted ? "Unmute###mute" : "Mute###mute";
  const char* fullscreen = state.fullscreen ? "Leave fullscreen###fullscreen" : "Fullscreen###fullscreen";
  const char* stop = "Stop watching";
  const std::string percent = std::to_string(std::clamp(static_cast<int>(std::lround(state.volume * 100.0f)), 0, 200)) + " %";
  const std::string soundWords = !state.gameSound ? "no sound" : "sound: no output device";
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // Has to add up to what is drawn below, piece by piece. Room for "200 %" is kept at every
  // volume, so the controls do not shift while the figure changes.
  const float soundWidth = !state.gameSound || noDevice
                               ? textWidth(fonts().small, soundWords)
                               : buttonWidth(mute) + spacing + kSliderWidth + 8 + textWidth(fonts().small, "200 %");
  // The group's total width, taken off the right edge, gives its left end; `x` then walks right
  // past the sound, a gap of 18 and the two buttons.
  float x = width - kBarPadding - (soundWidth + 18 + buttonWidth(fullscreen) + spacing + buttonWidth(stop));
  if (!state.gameSound || noDevice) {
    label(fonts().small, state.gameSound ? kRed : kGrey, soundWords, x, middle);
  } else {
    if (overlayButton(mute, x, middle)) out.push_back(viewer_message::ToggleMute{});
    const float slider = x + buttonWidth(mute) + spacing;
    volumeSlider(state, out, slider, middle);
    label(fonts().small, kGrey, percent, slider + kSliderWidth + 8, middle);
  }
  x += soundWidth + 18;
  if (overlayButton(fullscreen, x, middle)) out.push_back(viewer_message::ToggleFullscreen{});
  x += buttonWidth(fullscreen) + spacing;
  if (overlayButton(stop, x, middle)) out.push_back(viewer_message::StopWatching{});
}

}  // namespace

void setUpViewerLook() {
  // Sets the whole colour table, so it has to come before styleControls, which replaces some of
  // its entries.
  ImGui::StyleColorsDark();
  loadFonts();
  styleControls();
}

void viewerView(const ViewerState& state, std::vector<ViewerMessage>& out, float width, float height,
                bool& itemHovered) {
  // The window must start at (0, 0): SetCursorPos counts from the window, the draw list and the
  // hover test from the screen, and the code above uses the same numbers for both.
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(width, height));
  ImGui::Begin("viewer", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                   ImGuiWindowFlags_NoScrollWithMouse);
  const float topHeight = 34.0f;
  const float bottomHeight = 46.0f;
  topBar(state, width, topHeight);
  middleWords(state, width, height);
  bottomBar(state, out, width, bottomHeight, height - bottomHeight);
  // An active item counts too, because a slider drag keeps the mouse even after it has left the
  // slider.
  itemHovered = ImGui::IsAnyItemHovered() || ImGui::IsAnyItemActive();
  ImGui::End();
}

}  // namespace orvel::helper::watch
