/*
 * Builds the list of monitors from RandR, or a single whole-screen entry when RandR yields none,
 * and picks one from it by name or by position. The list is made in two passes: the first takes
 * names and rectangles from the monitor reply, the second fills in refresh rates for the same
 * entries by index. Lookup by name queries the server again on each call, while the search by
 * rectangle works only on the list it is handed.
 */
#include "media/x11/monitor.hpp"

#include <xcb/randr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace orvel::media::x11 {

namespace {

// Dot clock divided by the dots of one full frame, blanking included: 148500000 / (2200 * 1125)
// gives 60. Interlacing halves the lines, so the result counts fields: 74250000 / (2200 * 562.5)
// is 60 too. Zero totals give 0, the value for unknown.
std::uint32_t rateOf(const xcb_randr_mode_info_t& mode) {
  double vtotal = mode.vtotal;
  if (mode.mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) vtotal *= 2;
  if (mode.mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) vtotal /= 2;
  if (mode.htotal == 0 || vtotal <= 0) return 0;
  return static_cast<std::uint32_t>(std::lround(mode.dot_clock / (mode.htotal * vtotal)));
}

// Refresh rates of the monitors' first outputs, asked in one batch.
void fillRefreshRates(const Connection& conn, std::vector<Monitor>& out,
                      const std::vector<xcb_randr_output_t>& firstOutputs) {
  xcb_connection_t* c = conn.get();
  auto resources = takeReply<xcb_randr_get_screen_resources_current_reply_t>(
      conn, xcb_randr_get_screen_resources_current(c, conn.root()),
      xcb_randr_get_screen_resources_current_reply);
  if (!resources) return;
  const xcb_timestamp_t stamp = resources->config_timestamp;
  // One slot per monitor, empty where there is no output, so that an index means the same monitor
  // in every list here.
  std::vector<std::optional<xcb_randr_get_output_info_cookie_t>> outputCookies;
  for (xcb_randr_output_t output : firstOutputs) {
    if (output == XCB_NONE) {
      outputCookies.emplace_back();
    } else {
      outputCookies.emplace_back(xcb_randr_get_output_info(c, output, stamp));
    }
  }
  std::vector<std::optional<xcb_randr_get_crtc_info_cookie_t>> crtcCookies;
  // All output queries are already sent before the first reply is awaited, and the CRTC queries
  // are likewise sent before their replies are read.
  for (auto& cookie : outputCookies) {
    // The empty slot goes in first, so that skipping a monitor cannot shift the later ones.
    crtcCookies.emplace_back();
    if (!cookie) continue;
    auto info = takeReply<xcb_randr_get_output_info_reply_t>(conn, *cookie,
                                                              xcb_randr_get_output_info_reply);
    if (info && info->crtc != XCB_NONE) {
      crtcCookies.back() = xcb_randr_get_crtc_info(c, info->crtc, stamp);
    }
  }
  const xcb_randr_mode_info_t* modes =
      xcb_randr_get_screen_resources_current_modes(resources.get());
  const int modeCount = xcb_randr_get_screen_resources_current_modes_length(resources.get());
  for (std::size_t i = 0; i < crtcCookies.size(); ++i) {
    if (!crtcCookies[i]) continue;
    auto crtc = takeReply<xcb_randr_get_crtc_info_reply_t>(conn, *crtcCookies[i],
                                                            xcb_randr_get_crtc_info_reply);
    if (!crtc || crtc->mode == XCB_NONE) continue;
    for (int m = 0; m < modeCount; ++m) {
      // A mode missing from the list leaves the rate at 0.
      if (modes[m].id == crtc->mode) out[i].refreshHz = rateOf(modes[m]);
    }
  }
}

}  // namespace

std::vector<Monitor> monitors(const Connection& conn) {
  std::vector<Monitor> out;
  std::vector<xcb_randr_output_t> firstOutputs;
  if (conn.hasRandrMonitors()) {
    // The last argument, 1, asks for active monitors only.
    auto reply = takeReply<xcb_randr_get_monitors_reply_t>(
        conn, xcb_randr_get_monitors(conn.get(), conn.root(), 1), xcb_randr_get_monitors_reply);
    if (reply) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
           xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t& info = *it.data;
        Monitor m;
        m.name = info.name;
        m.rect = Rect{info.x, info.y, info.x + info.width, info.y + info.height};
        m.primary = info.primary != 0;
        out.push_back(m);
        const int count = xcb_randr_monitor_info_outputs_length(it.data);
        firstOutputs.push_back(count > 0 ? xcb_randr_monitor_info_outputs(it.data)[0] : XCB_NONE);
      }
    }
  }
  // A missing extension, a failed reply and an empty list all end in the fallback below, whose
  // name stays kWholeScreenMonitor.
  if (!out.empty()) {
    fillRefreshRates(conn, out, firstOutputs);
    return out;
  }
  const xcb_screen_t& screen = conn.screen();
  Monitor whole;
  whole.rect = Rect{0, 0, screen.width_in_pixels, screen.height_in_pixels};
  whole.primary = true;
  out.push_back(whole);
  return out;
}

std::optional<Monitor> findMonitor(const Connection& conn, xcb_atom_t name) {
  for (const Monitor& m : monitors(conn)) {
    if (m.name == name) return m;
  }
  return std::nullopt;
}

// Any overlap beats any distance; equal candidates keep the earlier monitor, and an empty list
// gives none.
std::optional<Monitor> nearestMonitor(const std::vector<Monitor>& monitors, const Rect& rect) {
  std::optional<Monitor> best;
  std::int64_t bestArea = 0;
  std::int64_t bestDistance = std::numeric_limits<std::int64_t>::max();
  for (const Monitor& m : monitors) {
    const std::int64_t w =
        std::int64_t{std::min(m.rect.right, rect.right)} - std::max(m.rect.left, rect.left);
    const std::int64_t h =
        std::int64_t{std::min(m.rect.bottom, rect.bottom)} - std::max(m.rect.top, rect.top);
    // Both signs are checked, since two negative extents would multiply to a positive area.
    const std::int64_t area = w > 0 && h > 0 ? w * h : 0;
    // Distance between the rectangles along each axis, 0 where they overlap.
    const std::int64_t dx = std::max({std::int64_t{0}, std::int64_t{m.rect.left} - rect.right,
                                      std::int64_t{rect.left} - m.rect.right});
    const std::int64_t dy = std::max({std::int64_t{0}, std::int64_t{m.rect.top} - rect.bottom,
                                      std::int64_t{rect.top} - m.rect.bottom});
    const std::int64_t distance = dx * dx + dy * dy;
    // With monitors spanning x 0..1920 and 1920..3840, a rectangle at 1800..2200 shares 120 and
    // 280 columns, so the second wins. One starting at 4000 touches neither and goes to the second
    // by its gap of 160.
    if (area > bestArea || (bestArea == 0 && area == 0 && distance < bestDistance)) {
      best = m;
      bestArea = area;
      bestDistance = distance;
    }
  }
  return best;
}

}  // namespace orvel::media::x11
