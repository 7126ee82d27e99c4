/*
 * Asks the X server which top-level windows there are and turns what it says about each into a
 * WindowFacts. topLevelWindows picks the source of the list, a running window manager's or the
 * root's children, and its window ids and managed flag are what windowFacts takes as arguments.
 * Both send their first questions as a batch before they read an answer, so the wait does not grow
 * with each question. Property bytes are attacked by no assumption about their encoding: titles
 * come out as well-formed UTF-8. frameOf and activeWindow stand alone and query the server afresh
 * on each call.
 */
#include "media/x11/window_facts.hpp"

#include <xcb/res.h>

#include <algorithm>

namespace orvel::media::x11 {

namespace {

constexpr std::uint32_t kIconicState = 3;  // ICCCM WM_STATE

// Does not check cp: callers pass a single byte, a code point that sanitizeUtf8 has decoded, or
// U+FFFD. For example 0xE9 is below 0x800 and becomes C3 A9.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Keeps well-formed UTF-8 and puts U+FFFD for each maximal ill-formed part.
std::string sanitizeUtf8(const std::vector<std::uint8_t>& in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const std::uint8_t b = in[i];
    std::size_t need = 0;
    std::uint32_t cp = 0;
    // The range allowed for the next continuation byte. Some lead bytes narrow it for the byte
    // right after them; the loop then widens it again.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      // C0 and C1 are left out because they could only start overlong forms of ASCII.
      need = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0F;
      // E0 followed by less than A0 would be an overlong form of something below U+0800; ED
      // followed by more than 9F would be a surrogate.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      cp = b & 0x07;
      // The same for four bytes: F0 with less than 90 is overlong, F4 with more than 8F lies
      // beyond U+10FFFF.
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // A stray continuation byte, or one that can start no sequence, is replaced on its own.
      appendUtf8(out, 0xFFFD);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      const std::uint8_t c = j < in.size() ? in[j] : 0;
      if (j >= in.size() || c < lo || c > hi) {
        ok = false;
        break;
      }
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 over 0x82 to 0x20AC.
      cp = (cp << 6) | (c & 0x3F);
      lo = 0x80;
      hi = 0xBF;
    }
    // On failure j stands on the byte that did not fit, which is not consumed and gets its own
    // turn as a start: E2 82 41 gives one U+FFFD and then "A".
    if (!ok) {
      appendUtf8(out, 0xFFFD);
      i = j;  // the bytes taken so far form the ill-formed part
      continue;
    }
    appendUtf8(out, cp);
    i = j;
  }
  return out;
}

// The outer loop runs over the window's own list, so its order decides and not the table's.
// Unknown types are skipped; if nothing matches the result is none, which toolWindow treats like a
// normal window.
WindowType typeOf(const Connection& conn, const Property& prop) {
  struct Known {
    Atom atom;
    WindowType type;
  };
  static constexpr Known kKnown[] = {
      {Atom::netWmWindowTypeNormal, WindowType::normal},
      {Atom::netWmWindowTypeDialog, WindowType::dialog},
      {Atom::netWmWindowTypeDesktop, WindowType::desktop},
      {Atom::netWmWindowTypeDock, WindowType::dock},
      {Atom::netWmWindowTypeToolbar, WindowType::toolbar},
      {Atom::netWmWindowTypeMenu, WindowType::menu},
      {Atom::netWmWindowTypeUtility, WindowType::utility},
      {Atom::netWmWindowTypeSplash, WindowType::splash},
      {Atom::netWmWindowTypeDropdownMenu, WindowType::dropdownMenu},
      {Atom::netWmWindowTypePopupMenu, WindowType::popupMenu},
      {Atom::netWmWindowTypeTooltip, WindowType::tooltip},
      {Atom::netWmWindowTypeNotification, WindowType::notification},
      {Atom::netWmWindowTypeCombo, WindowType::combo},
      {Atom::netWmWindowTypeDnd, WindowType::dnd},
  };
  // The list is in order of preference; the first type we know wins.
  for (std::uint32_t a : prop.items32()) {
    for (const Known& k : kKnown) {
      if (conn.atom(k.atom) == a) return k.type;
    }
  }
  return WindowType::none;
}

bool hasAtom(const Property& prop, xcb_atom_t atom) {
  const auto items = prop.items32();
  return std::find(items.begin(), items.end(), atom) != items.end();
}

// Windows whose program does not say its process id (_NET_WM_PID): the X server knows the
// process behind each local client, and any resource of the client (the window) names it.
void askServerForPids(const Connection& conn, std::vector<WindowFacts>& facts) {
  if (!conn.hasClientIds()) return;
  // Holds pointers into facts, so that vector must not grow or shrink until the replies are read.
  std::vector<std::pair<WindowFacts*, xcb_res_query_client_ids_cookie_t>> asked;
  for (WindowFacts& f : facts) {
    // A pid of 0 means not known; one that the window gave itself is kept.
    if (!f.exists || f.pid != 0) continue;
    const xcb_res_client_id_spec_t spec{f.window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    asked.emplace_back(&f, xcb_res_query_client_ids(conn.get(), 1, &spec));
  }
  for (auto& [f, cookie] : asked) {
    auto reply =
        takeReply<xcb_res_query_client_ids_reply_t>(conn, cookie, xcb_res_query_client_ids_reply);
    if (!reply) continue;
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem > 0;
         xcb_res_client_id_value_next(&it)) {
      // A client of another machine has no process id here and gives no such value.
      if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID)) continue;
      // The length counts 32-bit values, so below 1 there is no element 0 to read.
      if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
      f->pid = xcb_res_client_id_value_value(it.data)[0];
      break;
    }
  }
}

}  // namespace

// The two flags win over the type: even a normal window is a tool window when it skips the
// taskbar. Types outside the three listed count as tools.
bool WindowFacts::toolWindow() const {
  if (overrideRedirect || skipTaskbar) return true;
  switch (type) {
    case WindowType::none:
    case WindowType::normal:
    case WindowType::dialog:
      return false;
    default:
      return true;
  }
}

// Text of any type but UTF8_STRING is read as Latin-1, where each byte is its own code point.
std::string propertyText(const Connection& conn, const Property& property) {
  if (property.type == conn.atom(Atom::utf8String)) return sanitizeUtf8(property.bytes);
  std::string out;
  out.reserve(property.bytes.size());
  for (std::uint8_t b : property.bytes) appendUtf8(out, b);
  return out;
}

TopLevels topLevelWindows(const Connection& conn) {
  const xcb_window_t root = conn.root();
  auto checkCookie = conn.askProperty(root, Atom::netSupportingWmCheck, XCB_ATOM_WINDOW, 1);
  auto stackingCookie = conn.askProperty(root, Atom::netClientListStacking, XCB_ATOM_WINDOW, 65536);
  auto listCookie = conn.askProperty(root, Atom::netClientList, XCB_ATOM_WINDOW, 65536);
  auto treeCookie = xcb_query_tree(conn.get(), root);

  const auto check = conn.property(checkCookie).items32();
  const auto stacking = conn.property(stackingCookie).items32();
  const auto list = conn.property(listCookie).items32();
  auto tree = takeReply<xcb_query_tree_reply_t>(conn, treeCookie, xcb_query_tree_reply);

  // A window manager proves it runs by naming a window that names itself back; a client list
  // left behind by one that has gone must not be trusted.
  bool wmRuns = false;
  if (!check.empty() && check[0] != XCB_WINDOW_NONE) {
    // This needs a second round trip, since the window to ask is known only from the first answer.
    // An empty answer leaves wmRuns false.
    const auto self =
        conn.property(conn.askProperty(check[0], Atom::netSupportingWmCheck, XCB_ATOM_WINDOW, 1))
            .items32();
    wmRuns = !self.empty() && self[0] == check[0];
  }

  TopLevels out;
  if (wmRuns && (!stacking.empty() || !list.empty())) {
    out.managed = true;
    if (!stacking.empty()) {
      out.windows.assign(stacking.rbegin(), stacking.rend());  // bottom to top on the wire
    } else {
      // The plain client list is in mapping order, so here the result says nothing about which
      // window is on top.
      out.windows = list;
    }
    return out;
  }
  // Without a proven window manager the root's direct children serve, unmapped ones included. If
  // the query failed too, the list stays empty.
  if (tree) {
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    out.windows.assign(children, children + count);
    // The server lists children bottom to top; reversing puts the topmost first, as with the
    // stacking list.
    std::reverse(out.windows.begin(), out.windows.end());
  }
  return out;
}

// Gives one entry per window in the order asked, also for windows that no longer exist.
std::vector<WindowFacts> windowFacts(const Connection& conn, std::span<const xcb_window_t> windows,
                                     bool managed) {
  struct Asked {
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
    // The window's own (0, 0) in root coordinates. The position in the geometry reply is relative
    // to the parent, which may be a frame.
    xcb_translate_coordinates_cookie_t origin;
    xcb_get_property_cookie_t pid, netName, name, wmState, netState, type, extents;
  };
  xcb_connection_t* c = conn.get();
  std::vector<Asked> asked;
  asked.reserve(windows.size());
  // Only sends; the replies are read in the second loop, where asked[i] belongs to windows[i].
  for (xcb_window_t w : windows) {
    asked.push_back(Asked{
        xcb_get_window_attributes(c, w),
        xcb_get_geometry(c, w),
        xcb_translate_coordinates(c, w, conn.root(), 0, 0),
        conn.askProperty(w, Atom::netWmPid, XCB_ATOM_CARDINAL, 1),
        conn.askProperty(w, Atom::netWmName, conn.atom(Atom::utf8String)),
        conn.askProperty(w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY),
        conn.askProperty(w, Atom::wmState, conn.atom(Atom::wmState), 2),
        conn.askProperty(w, Atom::netWmState, XCB_ATOM_ATOM, 64),
        conn.askProperty(w, Atom::netWmWindowType, XCB_ATOM_ATOM, 64),
        conn.askProperty(w, Atom::netFrameExtents, XCB_ATOM_CARDINAL, 4),
    });
  }

  std::vector<WindowFacts> out;
  out.reserve(windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const Asked& a = asked[i];
    WindowFacts f;
    f.window = windows[i];
    f.managed = managed;
    auto attributes = takeReply<xcb_get_window_attributes_reply_t>(conn, a.attributes,
                                                                   xcb_get_window_attributes_reply);
    auto geometry = takeReply<xcb_get_geometry_reply_t>(conn, a.geometry, xcb_get_geometry_reply);
    auto origin = takeReply<xcb_translate_coordinates_reply_t>(conn, a.origin,
                                                               xcb_translate_coordinates_reply);
    const Property pid = conn.property(a.pid);
    const Property netName = conn.property(a.netName);
    const Property name = conn.property(a.name);
    const auto wmState = conn.property(a.wmState).items32();
    const Property netState = conn.property(a.netState);
    const Property type = conn.property(a.type);
    const auto extents = conn.property(a.extents).items32();
    // The window is gone, but its entry stays, with only the id and managed filled in. All its
    // cookies have been used by now, so no reply is left waiting in XCB's queue.
    if (!attributes) {
      out.push_back(std::move(f));
      continue;
    }
    f.exists = true;
    f.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    f.overrideRedirect = attributes->override_redirect != 0;
    // Either sign is enough, the WM_STATE value or the hidden atom.
    f.iconic = (!wmState.empty() && wmState[0] == kIconicState) ||
               hasAtom(netState, conn.atom(Atom::netWmStateHidden));
    f.fullscreen = hasAtom(netState, conn.atom(Atom::netWmStateFullscreen));
    f.skipTaskbar = hasAtom(netState, conn.atom(Atom::netWmStateSkipTaskbar));
    f.type = typeOf(conn, type);
    if (const auto items = pid.items32(); !items.empty()) f.pid = items[0];
    // Presence decides, not the resulting text: WM_NAME is used only when _NET_WM_NAME is not
    // present.
    if (netName.present()) {
      f.title = propertyText(conn, netName);
    } else if (name.present()) {
      f.title = propertyText(conn, name);
    }
    if (geometry && origin) {
      std::int32_t left = 0, right = 0, top = 0, bottom = 0;
      // The order is left, right, top, bottom. Any other number of values counts as no frame.
      if (extents.size() == 4) {
        left = static_cast<std::int32_t>(extents[0]);
        right = static_cast<std::int32_t>(extents[1]);
        top = static_cast<std::int32_t>(extents[2]);
        bottom = static_cast<std::int32_t>(extents[3]);
        f.decorated = left > 0 || right > 0 || top > 0 || bottom > 0;
      }
      const std::int32_t border = geometry->border_width;
      Rect r;
      // The origin lies inside the border and the size excludes it, so border and frame are added
      // on each side. With origin (105, 130), size 640 × 480, no border and extents 5, 5, 30, 5
      // the rectangle runs from (100, 100) to (750, 615), right and bottom exclusive.
      r.left = origin->dst_x - border - left;
      r.top = origin->dst_y - border - top;
      r.right = origin->dst_x + geometry->width + border + right;
      r.bottom = origin->dst_y + geometry->height + border + bottom;
      f.rect = r;
    }
    out.push_back(std::move(f));
  }
  // Runs after the loop because it keeps pointers into out, which must be complete by then.
  askServerForPids(conn, out);
  return out;
}

// A missing property and an explicit None both give no window.
std::optional<xcb_window_t> activeWindow(const Connection& conn) {
  const auto items =
      conn.property(conn.askProperty(conn.root(), Atom::netActiveWindow, XCB_ATOM_WINDOW, 1))
          .items32();
  if (items.empty() || items[0] == XCB_WINDOW_NONE) return std::nullopt;
  return items[0];
}

// Climbs until the parent is the root: a client inside one frame yields the frame on the second
// step, and a window directly under the root yields itself. Each step is a round trip, and a
// failed query gives nothing.
std::optional<xcb_window_t> frameOf(const Connection& conn, xcb_window_t window) {
  // Frames nest a few levels at most; the bound only guards against a server that lies.
  for (int depth = 0; depth < 32; ++depth) {
    auto tree = takeReply<xcb_query_tree_reply_t>(conn, xcb_query_tree(conn.get(), window),
                                                  xcb_query_tree_reply);
    if (!tree) return std::nullopt;
    if (tree->parent == conn.root() || tree->parent == XCB_WINDOW_NONE) return window;
    window = tree->parent;
  }
  return std::nullopt;
}

}  // namespace orvel::media::x11
