#pragma once

// The left column of the main window: text channels with their unread and mention pills, voice
// channels with the people in each room, the people themselves when the window has no people
// column, and below the scrolling part the voice panel's place, the "Feedback" row and the footer
// with the user's avatar, name, status, status menu and settings button. It keeps no copy of the
// world: rows read the current models when they are filled, and a change fills again only the
// rows it touches (a new message fills the pills, a new channel the channel rows).

#include <QMenu>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/ui/shell/people_list.hpp"
#include "app/ui/shell/row_list.hpp"
#include "app/ui/voice/voice_panel.hpp"
// moc trips over the wire-record templates; it needs none of them.
#ifndef Q_MOC_RUN
#include "app/state/world.hpp"
#endif

class QMenu;
class QToolButton;

namespace orvel::controller {
class AppController;
}  // namespace orvel::controller

namespace orvel::ui::theme {
class Avatar;
class AvatarFiles;
}  // namespace orvel::ui::theme

namespace orvel::ui::shell {

class ChannelEditing;
class LineText;
class StatusDot;

// The people shown under each voice channel, in channel order, each room ordered by user name
// (not nickname); someone listed in two rooms shows only under the first.
std::vector<std::pair<std::int64_t, std::vector<state::Id>>> roomMembers(const state::World& world);

class Sidebar : public QWidget {
  Q_OBJECT

 public:
  enum Kind { kTextHeader = 1, kVoiceHeader, kNameField, kText, kVoice, kMember };
  // Name field ids of a create; a rename's field takes the channel's id.
  static constexpr std::int64_t kCreateText = -1;
  static constexpr std::int64_t kCreateVoice = -2;

  struct Actions {
    std::function<void(std::int64_t channel)> select;
    std::function<void(std::int64_t channel)> joinVoice;
    std::function<void()> openSettings;
    std::function<void()> openFeedback;
    std::function<void(std::int64_t user)> openProfile;
    std::function<void()> showVideo;
  };

  Sidebar(controller::AppController& controller, ChannelEditing& editing, theme::AvatarFiles* files,
          Actions actions, QWidget* parent = nullptr);

  // The text channel the middle pane shows.
  void setSelected(std::optional<std::int64_t> channel);
  std::optional<std::int64_t> selected() const { return selected_; }
  // Lists the people below the channels (when the window has no people column).
  void setPeopleHere(bool here);
  bool peopleHere() const { return peopleHere_; }

  voice::VoicePanel* voicePanel() const { return voicePanel_; }
  RowList* list() const { return list_; }
  // Opens the text channel menu with its corner at a global position; its entries read the
  // muted flag now.
  QMenu* openTextMenu(std::int64_t channel, QPoint global);
  // The open text channel menu, or none.
  QMenu* textMenu() const { return textMenu_; }
  QMenu* statusMenu() const { return statusMenu_; }
  // Opens the member menu of a voice-room member with its corner at a global position: the
  // volume slider for a friend while a voice session exists, and "Mute" and "Remove from voice"
  // for admins. None when it would be empty.
  QMenu* openMemberMenu(state::Id user, QPoint global);
  QMenu* memberMenu() const { return memberMenu_; }

 private:
  bool touch() const;
  std::optional<std::int64_t> myCallChannel() const;
  const proto::Channel* channelOf(std::int64_t id) const;
  std::string memberName(state::Id user) const;
  // Whether a member's row opens the member menu: a friend's volume or an admin's entries.
  bool memberMenuOffered(state::Id user) const;

  void followWorld();
  void followController();
  void followVoice();
  void rebuild();
  void restyle();
  void fillFooter();
  QWidget* make(const RowItem& item, QWidget* parent);
  void fill(QWidget* row, const RowItem& item);
  void refillKind(int kind);
  QWidget* makeFeedbackRow();
  QWidget* makeFooter();

  controller::AppController& controller_;
  ChannelEditing& editing_;
  theme::AvatarFiles* files_;
  Actions actions_;
  PeopleRows people_;
  RowList* list_;
  voice::VoicePanel* voicePanel_;

  HoverRow* feedback_ = nullptr;
  LineText* feedbackIcon_ = nullptr;
  LineText* feedbackText_ = nullptr;
  StatusDot* feedbackDot_ = nullptr;

  QWidget* footer_ = nullptr;
  HoverRow* me_ = nullptr;
  theme::Avatar* myAvatar_ = nullptr;
  LineText* myName_ = nullptr;
  LineText* myStatus_ = nullptr;
  LineText* myPlaying_ = nullptr;
  QToolButton* statusButton_ = nullptr;
  StatusDot* statusDot_ = nullptr;
  QMenu* statusMenu_ = nullptr;
  QToolButton* settings_ = nullptr;

  QPointer<QMenu> textMenu_;
  QPointer<QMenu> memberMenu_;
  std::optional<std::int64_t> selected_;
  bool peopleHere_ = false;
  bool showActivity_ = true;
  // The snapshot the rows were built from, to tell what a new one changed, and where each
  // channel and voice-room member stands in it.
  state::Snapshot built_;
  std::unordered_map<std::int64_t, std::size_t> channelAt_;
  std::unordered_map<state::Id, std::int64_t> memberIn_;
  QPointer<orvel::voice::VoiceSession> voice_;
  QMetaObject::Connection voiceSub_;
  QMetaObject::Connection callSub_;
};

}  // namespace orvel::ui::shell
