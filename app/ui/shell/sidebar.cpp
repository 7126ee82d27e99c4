/*
 * Shows the side column: text and voice channels with the people in each call, an optional people
 * list, the voice panel, a feedback row and a footer with the user's own state. Model signals
 * arrive in the follow methods, which choose between a rebuild of the row list, a refill of
 * existing rows and a new footer. A rebuild stores the world snapshot in built_ together with its
 * lookup maps, then hands RowItems to the list, which uses make and fill for the widgets. Clicks
 * go out through actions_, the channel editing or the controller.
 */
#include "app/ui/shell/sidebar.hpp"

#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QToolButton>
#include <QSlider>
#include <QVBoxLayout>
#include <QWidgetAction>
#include <cmath>
#include <set>

#include "app/controller/app_controller.hpp"
#include "app/stream/stream_session.hpp"
#include "app/stream/watch_controller.hpp"
#include "app/ui/pages/health_line.hpp"
#include "app/ui/shell/channel_editing.hpp"
#include "app/ui/shell/sidebar_rows.hpp"
#include "app/ui/theme/avatar.hpp"
#include "app/ui/theme/lucide_glyphs.hpp"
#include "app/ui/theme/theme.hpp"
#include "app/voice/voice_session.hpp"

namespace orvel::ui::shell {

using state::Id;
using state::World;

// Lists the people under each voice channel that has a room, in channel order and sorted by name
// within a room. A user is shown once: if user 7 is in the rooms of the first and the second
// channel, only the first lists them. A room left with nobody still gets an entry with an empty
// list.
std::vector<std::pair<std::int64_t, std::vector<Id>>> roomMembers(const World& world) {
  std::vector<std::pair<std::int64_t, std::vector<Id>>> out;
  std::set<Id> shown;
  // A user without a known name sorts as "user 12", the same fallback that memberName shows.
  const auto name = [&world](Id id) {
    return world.realNameOf(id).value_or("user " + std::to_string(id));
  };
  for (const auto& channel : world.channels) {
    if (channel.kind != proto::ChannelKind::voice) continue;
    const auto* room = world.rooms.find(channel.id);
    if (!room) continue;
    std::vector<Id> members;
    // insert reports false for an id already placed in an earlier room, which drops the repeat.
    for (Id id : sortedByName(room->members, name))
      if (shown.insert(id).second) members.push_back(id);
    out.emplace_back(channel.id, std::move(members));
  }
  return out;
}

namespace {

// Each arg call fills the lowest-numbered marker still open, so the calls must stay in the order
// of the numbers. %5 occurs twice and a single call fills both: the item's side padding and the
// icon's left padding.
QString menuStyle(QRgb background) {
  const theme::Theme& t = theme::Theme::current();
  return QStringLiteral(
             "QMenu { background: %1; border: 1px solid %2; padding: %3px 0; }"
             "QMenu::item { color: %4; padding: 0 %5px; min-height: %6px; }"
             "QMenu::item:selected { background: %7; }"
             "QMenu::item:disabled { color: %8; }"
             "QMenu::icon { padding-left: %5px; }")
      .arg(theme::hex(background), QStringLiteral("#343A44"))
      .arg(t.px(4))
      .arg(theme::hex(theme::colors::text))
      .arg(t.px(16))
      .arg(t.px(48))
      .arg(background == theme::colors::highlight ? QStringLiteral("#2E343E")
                                                  : theme::hex(theme::colors::highlight))
      .arg(QStringLiteral("#5A6170"));
}

QIcon dotIcon(proto::UserStatus status) {
  const int side = theme::Theme::current().px(10);
  QPixmap pixmap(side, side);
  // A new pixmap starts with undefined content, so the corners around the circle must be cleared
  // before drawing.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(statusColor(status));
  painter.drawEllipse(QRectF(0, 0, side, side));
  return QIcon(pixmap);
}

QToolButton* iconButton(char16_t glyph, const QString& key, const QString& tip, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setObjectName(key);
  button->setToolTip(tip);
  button->setProperty("kind", "icon");
  styleIconButton(button, glyph, 18, theme::colors::text);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

}  // namespace

// people_ takes openProfile from the member actions_, since the parameter has been moved from by
// then. This needs actions_ to be declared ahead of people_, because members are initialised in
// declaration order.
Sidebar::Sidebar(controller::AppController& controller, ChannelEditing& editing,
                 theme::AvatarFiles* files, Actions actions, QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      editing_(editing),
      files_(files),
      actions_(std::move(actions)),
      people_(controller, files, actions_.openProfile) {
  setObjectName(QStringLiteral("sidebar"));
  setProperty("surface", "raised");
  setAttribute(Qt::WA_StyledBackground);
  // A focus group of its own: Tab moves within the column.
  setFocusPolicy(Qt::NoFocus);

  // The list calls back for widgets: make creates one for an item and fill puts current values
  // into it. Both read built_ and its maps, which is why rebuild sets those before it passes on
  // the items.
  list_ = new RowList([this](const RowItem& item, QWidget* p) { return make(item, p); },
                      [this](QWidget* row, const RowItem& item) { fill(row, item); }, this);
  list_->setObjectName(QStringLiteral("sidebar-channels"));
  // The inputs are functions rather than values, so the panel gets the current world and health
  // watch each time it asks. The touch flag is the exception and is read once here.
  voicePanel_ = new voice::VoicePanel(
      voice::VoicePanel::Inputs{
          .world = [this] { return controller_.worldModel().world(); },
          .showVideo =
              [this] {
                if (actions_.showVideo) actions_.showVideo();
              },
          // The session's health watch runs while the call is connected.
          .health = [this]() -> orvel::voice::HealthWatch* {
            return voice_ ? voice_->healthWatch() : nullptr;
          },
          .healthLine =
              [](const orvel::voice::HealthLineModel& model, orvel::voice::HealthWatch& watch,
                 bool finger, QWidget* parent) -> QWidget* {
                // The health line may outlive the watch it was made for. The guarded pointer turns
                // null then, and its buttons do nothing.
                QPointer<orvel::voice::HealthWatch> w = &watch;
                return new pages::HealthLine(
                    model,
                    pages::HealthLine::Actions{
                        .fix = [w] { if (w) w->fix(); },
                        .alt = [w] { if (w) w->alt(); },
                        .undo = [w] { if (w) w->undo(); },
                        .dismiss = [w] { if (w) w->dismiss(); },
                    },
                    finger, parent);
              },
          .touch = touch(),
      },
      this);

  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(0);
  // The list alone has a stretch factor, so it takes the spare height while the panel, feedback
  // row and footer stay at the bottom.
  box->addWidget(list_, 1);
  box->addWidget(voicePanel_);
  // This call and the next create the widgets that restyle and fillFooter use without a null
  // check, so both must come before restyle at the end of the constructor.
  box->addWidget(makeFeedbackRow());
  box->addWidget(makeFooter());

  connect(&controller_.worldModel(), &state::WorldModel::changed, this, &Sidebar::followWorld);
  // Unread and mention counts appear on text rows alone, so the other rows are left as they are.
  connect(&controller_.unread(), &state::UnreadModel::changed, this, [this] { refillKind(kText); });
  connect(&controller_, &controller::AppController::changed, this, &Sidebar::followController);
  // Starting or ending an edit adds or removes a name field, which takes a rebuild. The refill
  // then gives the field the current edit, and the heights are measured last, when the content is
  // in place.
  connect(&editing_, &ChannelEditing::changed, this, [this] {
    rebuild();
    refillKind(kNameField);
    list_->remeasure();
  });
  connect(&theme::Theme::current(), &theme::Theme::changed, this, &Sidebar::restyle);
  // Remembered so that followController can tell a flip of this switch from other settings
  // changes.
  showActivity_ = controller_.settings().showActivity;
  // Watch buttons come and go with the call and the watches, not only with the world.
  new WatchableFollow(
      controller_,
      [this] {
        list_->refill([](const RowItem& item) {
          return item.kind == kMember || item.kind == PeopleRows::kOnline;
        });
      },
      this);
  // The session is taken up first, so the rows can already show the call. restyle then ends in the
  // first rebuild and the first fillFooter.
  followVoice();
  restyle();
}

bool Sidebar::touch() const {
  return useTouch(std::nullopt, controller_.capabilities());
}

// Empty without a session or while the call is idle; each other phase counts as being in the
// channel.
std::optional<std::int64_t> Sidebar::myCallChannel() const {
  if (!voice_ || voice_->call().phase() == orvel::voice::CallPhase::idle) return std::nullopt;
  return voice_->call().channel();
}

// The pointer leads into the snapshot held by built_ and is good only until built_ is replaced.
// Code that runs later, such as a menu action, has to copy the channel or look it up again.
const proto::Channel* Sidebar::channelOf(std::int64_t id) const {
  const auto found = channelAt_.find(id);
  if (!built_ || found == channelAt_.end()) return nullptr;
  return &built_->channels[found->second];
}

// Needs built_ to be set.
std::string Sidebar::memberName(Id user) const {
  return built_->realNameOf(user).value_or("user " + std::to_string(user));
}

// --- following the models ------------------------------------------------------------------------

void Sidebar::followWorld() {
  const state::Snapshot& now = controller_.worldModel().world();
  // The same snapshot means nothing changed since the rows were last built or filled.
  if (now == built_) return;
  // The panel reads channel names and the rejoin offer's channel from the world.
  voicePanel_->refresh();
  if (!built_) {
    rebuild();
    fillFooter();
    return;
  }
  // This refers into the snapshot that built_ holds. The flags below must all be worked out before
  // rebuild or the assignment replaces it, since the old world may be freed then.
  const World& before = *built_;
  // Changes to channels, rooms or names can add, remove or reorder rows, so they call for a
  // rebuild. Streams and profiles alter what existing rows show, and a refill is enough for them.
  const bool channels = !before.channels.sameAs(now->channels) || !before.rooms.sameAs(now->rooms);
  const bool names = !before.users.sameAs(now->users) || !before.nicknames.sameAs(now->nicknames);
  // The people rows are compared only while they are shown; a hidden list must not cause work
  // here.
  const bool people = peopleHere_ && PeopleRows::orderChanged(before, *now);
  const bool rows = !before.streams.sameAs(now->streams) ||
                    !before.profiles.sameAs(now->profiles) ||
                    (peopleHere_ && PeopleRows::rowsChanged(before, *now));
  const bool footer = before.me != now->me || !before.profiles.sameAs(now->profiles) ||
                      !before.statuses.sameAs(now->statuses) ||
                      !before.activities.sameAs(now->activities) ||
                      before.statusesSupported != now->statusesSupported;
  if (channels || names || people) {
    rebuild();  // fills the rows it keeps
  } else {
    // channelAt_ and memberIn_ may stay as they are, because this branch is reached only with
    // channels and rooms unchanged, so the stored indices still fit the new snapshot.
    built_ = now;
    if (rows) list_->refill();
  }
  // Kept apart from the row flags: a change of the user's own status or game may touch the footer
  // and no row.
  if (footer) fillFooter();
}

void Sidebar::followController() {
  // Comes first, so that the rows and the footer refilled below see the current session.
  followVoice();
  // Muted channels, my status and game, the feedback mark and the activity switch live in the
  // settings and the presence the controller tells about.
  refillKind(kText);
  if (controller_.settings().showActivity != showActivity_) {
    showActivity_ = controller_.settings().showActivity;
    // With the people list hidden, remembering the new value is enough, since showing the list
    // rebuilds anyway.
    if (peopleHere_) rebuild();
  }
  fillFooter();
}

// Moves the subscriptions from the old voice session to the new one. It runs on each controller
// change, so an unchanged session returns at once and keeps its connections.
void Sidebar::followVoice() {
  orvel::voice::VoiceSession* session = controller_.voice();
  if (session == voice_.data()) return;
  // Both old connections go before the new ones are made; otherwise a session that is still alive
  // would go on refilling rows for a call no longer followed.
  disconnect(voiceSub_);
  disconnect(callSub_);
  voice_ = session;
  // The joined mark, and the members' speaking, links and menus, follow the call.
  const auto refill = [this] {
    list_->refill([](const RowItem& item) { return item.kind == kVoice || item.kind == kMember; });
  };
  if (session) {
    voiceSub_ = connect(session, &orvel::voice::VoiceSession::changed, this, refill);
    callSub_ = connect(&session->call(), &orvel::voice::CallController::changed, this, refill);
  }
  voicePanel_->setSession(session);
  // Run once by hand, since swapping the session does not itself send a changed signal. With no
  // session, this clears the joined mark and the speaking state.
  refill();
}

// Changes only the mark, not the rows: fill compares selected_ with each text row's id, and an
// empty selection matches none.
void Sidebar::setSelected(std::optional<std::int64_t> channel) {
  if (channel == selected_) return;
  selected_ = channel;
  refillKind(kText);
}

// The people rows are appended in rebuild, so showing or hiding them means a new item list.
void Sidebar::setPeopleHere(bool here) {
  if (here == peopleHere_) return;
  peopleHere_ = here;
  rebuild();
}

void Sidebar::refillKind(int kind) {
  list_->refill([kind](const RowItem& item) { return item.kind == kind; });
}

// Makes the full item list from the current world. The snapshot and both lookup maps are renewed
// together before setItems, because filling a row reads all three.
void Sidebar::rebuild() {
  built_ = controller_.worldModel().world();
  const World& world = *built_;
  const theme::Theme& t = theme::Theme::current();
  const bool finger = touch();
  const int row = t.px(finger ? HoverRow::kTouchHeight : kChannelRow);
  const int header = t.px(finger ? 52 : kHeaderRow);
  const int member = t.px(finger ? HoverRow::kTouchHeight : 30);
  const auto& edit = editing_.current();
  // An edit that carries a channel is a rename of it; one without a channel creates a new channel
  // of the edit's kind. The two tests therefore never hold for the same edit.
  const auto renaming = [&edit](std::int64_t id) { return edit && edit->channel == id; };
  const auto creating = [&edit](proto::ChannelKind kind) {
    return edit && !edit->channel && edit->kind == kind;
  };

  channelAt_.clear();
  for (std::size_t i = 0; i < world.channels.size(); ++i) channelAt_[world.channels[i].id] = i;
  // Each user maps to one room, because roomMembers lists nobody twice. fill and the member menu
  // use this to find the room whose badge applies.
  memberIn_.clear();
  std::unordered_map<std::int64_t, const std::vector<Id>*> rooms;
  // Must stay alive for as long as rooms is used, since rooms holds pointers to the lists inside
  // it.
  const auto members = roomMembers(world);
  for (const auto& [channel, ids] : members) {
    rooms[channel] = &ids;
    for (Id id : ids) memberIn_[id] = channel;
  }

  std::vector<RowItem> items;
  items.reserve(world.channels.size() + 8);
  items.push_back({kTextHeader, 0, header});
  // The field for a new channel sits right under its header. No channel exists yet, so a constant
  // takes the place of the id.
  if (creating(proto::ChannelKind::text)) items.push_back({kNameField, kCreateText, 0, true});
  for (const auto& channel : world.channels) {
    if (channel.kind != proto::ChannelKind::text) continue;
    // While a channel is being renamed, the name field stands where its row was.
    if (renaming(channel.id))
      items.push_back({kNameField, channel.id, 0, true});
    else
      items.push_back({kText, channel.id, row});
  }
  items.push_back({kVoiceHeader, 0, header});
  if (creating(proto::ChannelKind::voice)) items.push_back({kNameField, kCreateVoice, 0, true});
  for (const auto& channel : world.channels) {
    if (channel.kind != proto::ChannelKind::voice) continue;
    // A voice channel under rename also drops its member rows from the list until the edit ends,
    // as the loop moves on before reaching them.
    if (renaming(channel.id)) {
      items.push_back({kNameField, channel.id, 0, true});
      continue;
    }
    items.push_back({kVoice, channel.id, row});
    // A channel without a room has no entry here and shows just its own row.
    if (const auto found = rooms.find(channel.id); found != rooms.end())
      for (Id id : *found->second)
        items.push_back({kMember, id,
                         world.streams.find(id)
                             ? member + t.px(MemberRow::liveLine(finger))
                             : member});
  }
  // Goes last, so the people follow the voice channels.
  if (peopleHere_) people_.append(items, world);
  list_->setItems(std::move(items));
}

// --- rows ----------------------------------------------------------------------------------------

QWidget* Sidebar::make(const RowItem& item, QWidget* parent) {
  // The people rows have their own kinds and are made and filled by people_; what follows handles
  // the sidebar's kinds.
  if (PeopleRows::owns(item.kind)) return people_.make(item, parent);
  const std::int64_t id = item.id;
  platform::Clock* clock = &controller_.clock();
  switch (item.kind) {
    case kTextHeader:
    case kVoiceHeader: {
      const auto kind =
          item.kind == kTextHeader ? proto::ChannelKind::text : proto::ChannelKind::voice;
      auto* header = new SidebarHeader(kind, touch(), parent);
      header->setObjectName(item.kind == kTextHeader ? QStringLiteral("text-header")
                                                     : QStringLiteral("voice-header"));
      connect(header->addButton(), &QToolButton::clicked, this,
              [this, kind] { editing_.startCreate(kind); });
      return header;
    }
    case kNameField:
      return new ChannelNameField(editing_, parent);
    case kText: {
      auto* row = new TextRow(touch(), clock, parent);
      // The handlers keep the id the row was made with, and fill does not replace them, so the
      // widget answers for that channel throughout its life.
      row->onTap = [this, id] { actions_.select(id); };
      row->onSecondaryTap = [this, id](QPoint at) { openTextMenu(id, at); };
      if (touch()) {
        // The menu opens at the left edge, halfway down the row, wherever the finger was. On a row
        // 48 pixels high that is 24 below its top.
        row->onLongPress = [this, id, row](QPoint) {
          openTextMenu(id, row->mapToGlobal(QPoint(0, row->height() / 2)));
        };
      }
      return row;
    }
    case kVoice: {
      auto* row = new VoiceRow(touch(), clock, parent);
      row->onTap = [this, id] { actions_.joinVoice(id); };
      // The channel is looked up when the gesture happens, not when the row is made. One that has
      // gone by then starts no edit, and a changed name is current.
      const auto rename = [this, id](QPoint) {
        if (const auto* channel = channelOf(id)) editing_.startRename(*channel);
      };
      row->onSecondaryTap = rename;
      if (touch()) row->onLongPress = rename;
      return row;
    }
    case kMember: {
      auto* row = new MemberRow(touch(), clock, files_, parent);
      row->onTap = [this, id] { actions_.openProfile(id); };
      // The menu opens where it was asked for, in touch and in mouse use alike.
      row->onSecondaryTap = [this, id](QPoint at) { openMemberMenu(id, at); };
      row->onLongPress = [this, id](QPoint at) { openMemberMenu(id, at); };
      return row;
    }
    default:
      // An unknown kind still yields a widget, so the list does not get a null pointer.
      return new QWidget(parent);
  }
}

// Puts the current values into a row that make created. The casts rest on make choosing the
// matching widget class for each kind, so the two switches must change together.
void Sidebar::fill(QWidget* row, const RowItem& item) {
  if (PeopleRows::owns(item.kind)) {
    people_.fill(row, item);
    return;
  }
  switch (item.kind) {
    case kTextHeader:
    case kVoiceHeader:
      static_cast<SidebarHeader*>(row)->setTouch(touch());
      return;
    case kNameField:
      // The edit may have ended while its field is still listed; the field then keeps its last
      // content.
      if (const auto& edit = editing_.current())
        static_cast<ChannelNameField*>(row)->setEdit(*edit);
      return;
    case kText: {
      const auto* channel = channelOf(item.id);
      // Without the channel in the snapshot there is nothing to show, and the row stays as it was.
      if (!channel) return;
      auto& unread = controller_.unread();
      static_cast<TextRow*>(row)->setValues(
          item.id, {.name = QString::fromStdString(channel->name),
                    .selected = selected_ == item.id,
                    .unread = unread.count(item.id),
                    .mentions = unread.mentions(item.id),
                    .muted = controller_.settingsOps().channelMuted(item.id)});
      return;
    }
    case kVoice: {
      const auto* channel = channelOf(item.id);
      if (!channel) return;
      // joined compares an optional with the id, so it is false for each row while there is no
      // call.
      static_cast<VoiceRow*>(row)->setValues(item.id,
                                             {.name = QString::fromStdString(channel->name),
                                              .joined = myCallChannel() == item.id,
                                              .live = built_->liveIn(item.id)});
      return;
    }
    case kMember: {
      // memberIn_ gives the room this row stands under. Someone in no listed room leaves the row
      // unchanged.
      const auto room = memberIn_.find(item.id);
      if (room == memberIn_.end()) return;
      const World& world = *built_;
      const auto* profile = world.profiles.find(item.id);
      const auto* state = world.rooms.find(room->second);
      // A room missing from the world gives a default badge, and the camera and suspended flags
      // below are false.
      const auto badge = state ? state->badge(item.id) : state::VoiceBadge{};
      MemberRow::Values values{
          .name = memberName(item.id),
          .label = world.nameOf(item.id),
          .profile = profile ? std::optional(*profile) : std::nullopt,
          .muted = badge.muted,
          .deafened = badge.deafened,
          .camera = state && state->cameras.contains(item.id),
          .suspended = state && state->suspended.contains(item.id),
      };
      for (Id streamer : world.watchedBy(item.id)) values.watching.push_back(memberName(streamer));
      const bool me = world.me && world.me->id == item.id;
      // Speaking is read from the user's own call, so outside a call the values keep their
      // defaults.
      if (voice_ && myCallChannel()) {
        const auto& call = voice_->call();
        values.speaking = call.speakers().contains(item.id);
        // Link figures and trouble only for friends in the user's own call.
        if (myCallChannel() == room->second && !me) {
          values.trouble = call.troubled().contains(item.id);
          // The link figures are left out in touch use; the trouble mark is set in both.
          if (!touch())
            if (const auto link = call.friendLinks().find(item.id); link != call.friendLinks().end())
              values.link = link->second;
        }
      }
      auto* member = static_cast<MemberRow*>(row);
      member->setMember(room->second, item.id, values);
      std::optional<QString> title;
      // Stays empty unless the stream can be watched right now, so a title may be passed on
      // without a watch action.
      std::function<void()> watch;
      if (const auto* stream = built_->streams.find(item.id)) {
        title = QString::fromStdString(stream->title);
        auto* streams = controller_.streams();
        if (streams && streams->watch().canWatch(item.id)) {
          // The stream session is fetched again on the tap, since the one checked above may be
          // gone by then.
          watch = [this, user = item.id] {
            if (auto* s = controller_.streams()) s->watch().watch(user);
          };
        }
      }
      member->setLive(item.id, title, std::move(watch), touch(),
                      useWatchInApp(std::nullopt, controller_.capabilities()));
      return;
    }
    default:
      return;
  }
}

// Others get a menu when there is a voice session, for the volume, or when the user is an admin.
// The user's own row offers one only to an admin, as nobody sets their own volume.
bool Sidebar::memberMenuOffered(Id user) const {
  const bool me = built_->me && built_->me->id == user;
  return (voice_ && !me) || built_->amAdmin();
}

QMenu* Sidebar::openMemberMenu(Id user, QPoint global) {
  // built_ is tested first because memberMenuOffered reads it without a check.
  if (!built_ || !memberMenuOffered(user)) return nullptr;
  // One member menu at a time: the earlier one closes before the new one is built.
  if (memberMenu_) memberMenu_->close();
  const World& world = *built_;
  const QString name = QString::fromStdString(memberName(user));
  const bool me = world.me && world.me->id == user;
  const bool admin = world.amAdmin();
  const auto room = memberIn_.find(user);
  const auto* state = room != memberIn_.end() ? world.rooms.find(room->second) : nullptr;
  const bool muted = state && state->badge(user).muted;

  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("member-menu"));
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->setStyleSheet(menuStyle(theme::colors::raised));
  if (voice_ && !me) {
    // The session can end while the menu is open. The slider then moves without effect instead of
    // calling a deleted object.
    QPointer<orvel::voice::VoiceSession> session = voice_;
    auto* entry = new VolumeEntry(user, world.nameOf(user), voice_->volumeOf(user), kMaxVolume,
                                  [session, user](double volume) {
                                    if (session) session->setVolume(user, volume);
                                  },
                                  menu);
    entry->setObjectName(QStringLiteral("member-volume-") + name);
    auto* action = new QWidgetAction(menu);
    // The action takes ownership of the entry, and the menu owns the action, so the whole goes
    // when the menu closes.
    action->setDefaultWidget(entry);
    menu->addAction(action);
    // The gap separates the volume from the admin entries, so it is added only when both are
    // present.
    if (admin) {
      auto* gap = new QWidget(menu);
      gap->setFixedHeight(theme::Theme::current().px(16));
      auto* divider = new QWidgetAction(menu);
      divider->setDefaultWidget(gap);
      menu->addAction(divider);
    }
  }
  if (admin) {
    auto* mute = menu->addAction(QStringLiteral("Mute"));
    mute->setObjectName(QStringLiteral("member-mute-") + name);
    // An already muted member keeps the entry, greyed out; this menu can mute but not unmute.
    mute->setEnabled(!muted);
    connect(mute, &QAction::triggered, this, [this, user] { controller_.admin().mute(user); });
    auto* kick = menu->addAction(QStringLiteral("Remove from voice"));
    kick->setObjectName(QStringLiteral("member-kick-") + name);
    connect(kick, &QAction::triggered, this, [this, user] { controller_.admin().kick(user); });
  }
  memberMenu_ = menu;
  // Returns at once, while the menu is open, so the choices arrive later through the triggered
  // connections.
  menu->popup(global);
  return menu;
}

// Returns null when the channel is no longer in the snapshot, and otherwise the open menu. As with
// the member menu, an earlier one is closed first.
QMenu* Sidebar::openTextMenu(std::int64_t channel, QPoint global) {
  const auto* found = channelOf(channel);
  if (!found) return nullptr;
  if (textMenu_) textMenu_->close();
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("channel-menu"));
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->setStyleSheet(menuStyle(theme::colors::raised));
  const QString id = QString::number(channel);
  // Read once when the menu opens. The label and the action use the same value, so the click does
  // what the label says even if the setting changed in between.
  const bool muted = controller_.settingsOps().channelMuted(channel);
  auto* mute =
      menu->addAction(muted ? QStringLiteral("Unmute channel") : QStringLiteral("Mute channel"));
  mute->setObjectName(QStringLiteral("channel-mute-") + id);
  connect(mute, &QAction::triggered, this,
          [this, channel, muted] { controller_.settingsOps().setChannelMuted(channel, !muted); });
  auto* rename = menu->addAction(QStringLiteral("Rename channel"));
  rename->setObjectName(QStringLiteral("channel-rename-") + id);
  // Copied, because found points into the snapshot, which a world change may replace while the
  // menu is open.
  const proto::Channel target = *found;
  connect(rename, &QAction::triggered, this, [this, target] { editing_.startRename(target); });
  textMenu_ = menu;
  menu->popup(global);
  return menu;
}

// --- feedback and footer -------------------------------------------------------------------------

QWidget* Sidebar::makeFeedbackRow() {
  feedback_ = new HoverRow(touch(), &controller_.clock(), this);
  feedback_->setObjectName(QStringLiteral("open-feedback"));
  feedback_->onTap = [this] {
    actions_.openFeedback();
    fillFooter();  // the page marks the feedback seen without telling anyone
  };
  feedbackIcon_ =
      new LineText(QString(QChar(glyph::feedback)), theme::Theme::current().iconFont(16),
                   theme::color(theme::colors::secondary), feedback_);
  feedbackText_ = new LineText(QStringLiteral("Feedback"), theme::Theme::current().font(14),
                               theme::color(theme::colors::text), feedback_);
  feedbackDot_ = new StatusDot(proto::UserStatus::online, 8, feedback_);
  feedbackDot_->setObjectName(QStringLiteral("feedback-new-dot"));
  auto* box = new QHBoxLayout(feedback_);
  box->addWidget(feedbackIcon_);
  box->addWidget(feedbackText_);
  box->addWidget(feedbackDot_);
  box->addStretch(1);
  return feedback_;
}

QWidget* Sidebar::makeFooter() {
  footer_ = new QWidget(this);
  footer_->setObjectName(QStringLiteral("sidebar-footer"));
  auto* column = new QVBoxLayout(footer_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* line = new QFrame(footer_);
  line->setProperty("role", "divider");
  line->setFixedHeight(1);
  column->addWidget(line);
  auto* row = new QHBoxLayout;
  column->addLayout(row);

  me_ = new HoverRow(false, nullptr, footer_);
  me_->setObjectName(QStringLiteral("open-profile"));
  myAvatar_ = new theme::Avatar("", 26, files_, me_);
  myAvatar_->setObjectName(QStringLiteral("my-avatar"));
  myName_ = new LineText(QString(), theme::Theme::current().font(14),
                         theme::color(theme::colors::white), me_);
  myName_->setObjectName(QStringLiteral("my-name"));
  myStatus_ = new LineText(QString(), theme::Theme::current().font(12),
                           theme::color(theme::colors::amber), me_);
  myStatus_->setObjectName(QStringLiteral("my-status"));
  myPlaying_ = playingLine("", QStringLiteral("my-playing"), me_);
  auto* meBox = new QHBoxLayout(me_);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(0);
  // With a stretch above and below, the visible lines stay centred together when the status or
  // game line is hidden.
  lines->addStretch(1);
  lines->addWidget(myName_);
  lines->addWidget(myStatus_);
  lines->addWidget(myPlaying_);
  lines->addStretch(1);
  meBox->addWidget(myAvatar_, 0, Qt::AlignVCenter);
  meBox->addLayout(lines, 1);
  row->addWidget(me_, 1);

  statusButton_ = new QToolButton(footer_);
  statusButton_->setObjectName(QStringLiteral("status-menu"));
  statusButton_->setToolTip(QStringLiteral("Status"));
  statusButton_->setProperty("kind", "icon");
  // The button has no action of its own, so a press opens the menu right away.
  statusButton_->setPopupMode(QToolButton::InstantPopup);
  statusButton_->setCursor(Qt::PointingHandCursor);
  statusButton_->setStyleSheet(
      QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
  statusDot_ = new StatusDot(proto::UserStatus::online, 12, statusButton_);
  // The dot lies on top of the button as its child; without this it would take the clicks meant
  // for the button.
  statusDot_->setAttribute(Qt::WA_TransparentForMouseEvents);
  statusMenu_ = new QMenu(statusButton_);
  statusMenu_->setObjectName(QStringLiteral("status-menu-list"));
  // Online and do not disturb are the two states of one switch: the first entry sends
  // setDnd(false), the second setDnd(true). Away is shown in the footer but cannot be picked here.
  const auto item = [this](const char* key, const char* label, bool dnd) {
    auto* action =
        statusMenu_->addAction(dotIcon(dnd ? proto::UserStatus::dnd : proto::UserStatus::online),
                               QString::fromUtf8(label));
    action->setObjectName(QString::fromUtf8(key));
    connect(action, &QAction::triggered, this, [this, dnd] { controller_.setDnd(dnd); });
  };
  item("status-online", "Online", false);
  item("status-dnd", "Do not disturb", true);
  statusButton_->setMenu(statusMenu_);
  row->addWidget(statusButton_);

  settings_ = iconButton(glyph::settings, QStringLiteral("open-settings"),
                         QStringLiteral("Settings"), footer_);
  connect(settings_, &QToolButton::clicked, this, [this] { actions_.openSettings(); });
  row->addWidget(settings_);
  return footer_;
}

// Brings the feedback dot and the user's own lines up to date. It reads the controller's current
// world rather than built_, so it does not depend on a rebuild having run.
void Sidebar::fillFooter() {
  const World& world = *controller_.worldModel().world();
  feedbackDot_->setVisible(!controller_.settings().feedbackSeen);

  const auto& me = world.me;
  myName_->setText(me ? QString::fromStdString(me->username) : QString());
  myAvatar_->setVisible(me.has_value());
  if (me) {
    myAvatar_->setUserName(me->username);
    myAvatar_->setProfile(world.myProfile());
    const Id id = me->id;
    me_->onTap = [this, id] { actions_.openProfile(id); };
  } else {
    // Without a known user there is no profile to open, and the handler with the former id must
    // not remain.
    me_->onTap = nullptr;
  }

  const auto status = controller_.myStatus();
  const bool away = status == proto::UserStatus::away;
  const bool dnd = status == proto::UserStatus::dnd;
  // Online has no line of its own: the label is hidden below and its old text does not matter.
  if (away || dnd) {
    QString text = away ? QStringLiteral("Away") : QStringLiteral("Do not disturb");
    if (controller_.dndElsewhere()) text += QStringLiteral(" (another device)");
    myStatus_->setText(text);
    myStatus_->setColor(theme::color(away ? theme::colors::amber : theme::colors::red));
  }
  myStatus_->setVisible(away || dnd);

  // With the activity switch off the game counts as absent, so the line hides even if one is
  // running.
  const auto game =
      controller_.settings().showActivity ? controller_.myActivityShown() : std::nullopt;
  if (game) myPlaying_->setText(QStringLiteral("Playing ") + QString::fromStdString(*game));
  myPlaying_->setVisible(game.has_value());

  // Only a server that keeps statuses gets the menu; the line above shows either way.
  statusButton_->setVisible(world.statusesSupported);
  statusDot_->setStatus(status);
}

// Applies the sizes that depend on the theme's scale. It runs at the end of construction and on
// each theme change, so sizes set here must not be fixed elsewhere.
void Sidebar::restyle() {
  const theme::Theme& t = theme::Theme::current();
  // The status menu lives as long as the button and needs new colours and sizes here. The channel
  // and member menus are built on each opening and pick up the theme then.
  statusMenu_->setStyleSheet(menuStyle(theme::colors::highlight));
  const int minimum = t.px(touch() ? HoverRow::kTouchHeight : 36);
  feedback_->setMinimumHeight(minimum);
  feedback_->layout()->setContentsMargins(t.px(16), 0, t.px(16), 0);
  footer_->setMinimumHeight(t.px(48));
  me_->layout()->setContentsMargins(t.px(12), t.px(6), t.px(4), t.px(6));
  const int button = t.px(touch() ? 48 : 32);
  statusButton_->setFixedSize(button, button);
  // The dot is in no layout, so it is centred by hand: a dot 12 wide in a button of 32 starts at
  // (32 - 12) / 2 = 10.
  const QSize dot = statusDot_->sizeHint();
  statusDot_->setGeometry((button - dot.width()) / 2, (button - dot.height()) / 2, dot.width(),
                          dot.height());
  settings_->setFixedSize(button, button);
  styleIconButton(settings_, glyph::settings, 18, theme::colors::text);
  // Row heights are stored in the items as scaled pixels, so a change of scale needs new items and
  // not just a refill.
  rebuild();
  fillFooter();
}

}  // namespace orvel::ui::shell
