#pragma once

// The logged-in window below the app-wide layers: the sidebar, the middle pane and the people
// column, laid out by the width of the scaled page, and the user's navigation state (which text
// channel, page or video pane fills the middle). The panes are containers that the sidebar,
// chat, people, voice and page views fill; the shell decides which one shows.

#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/platform/clock.hpp"
#include "app/ui/shell/back_entries.hpp"
// moc trips over the wire-record templates; it needs none of them.
#ifndef Q_MOC_RUN
#include "app/state/world.hpp"
#endif

class QDialog;
class QFrame;
class QHBoxLayout;
class QLabel;
class QStackedWidget;
class QVBoxLayout;

namespace orvel::controller {
class AppController;
}  // namespace orvel::controller
namespace orvel {
namespace voice {
class VoiceSession;
}
}  // namespace orvel

namespace orvel::stream {
class WatchController;
}  // namespace orvel::stream

namespace orvel::ui::chat {
class ImageCache;
}  // namespace orvel::ui::chat

namespace orvel::ui::stream {
class WatchEndNote;
}  // namespace orvel::ui::stream

namespace orvel::ui::pages {
class FeedbackPage;
class ProfilePage;
class SettingsPage;
struct FriendActions;
}  // namespace orvel::ui::pages

namespace orvel::ui::voice {
class VideoPane;
}  // namespace orvel::ui::voice

namespace orvel::ui::theme {
class AvatarFiles;
}  // namespace orvel::ui::theme

namespace orvel::ui::shell {

class ChannelEditing;
class DrawerLayout;
class PeopleList;
class ViewerLayer;
class QuickSwitcherKey;
class ShortcutsHelpKey;
class Sidebar;

class Shell : public QWidget {
  Q_OBJECT

 public:
  // The width (in logical pixels of the scaled page) from which the people column shows.
  static constexpr int kPeopleFrom = 822;
  static constexpr platform::Millis kNoticeFor{4000};

  Shell(controller::AppController& controller, theme::AvatarFiles* files,
        QWidget* parent = nullptr);
  ~Shell() override;

  // Puts `banner` above the whole row, full width; while it shows the columns move down.
  void setBanner(QWidget* banner);

  // --- navigation ---
  void select(std::int64_t channelId);
  void openSettings();
  void closeSettings();
  void openFeedback();
  void closeFeedback();
  void openProfile(std::int64_t userId);
  void closeProfile();
  void showVideo();
  void closeVideo();
  // Joins a voice channel; without voice it only logs.
  void joinVoice(std::int64_t channelId);
  // Ctrl+K: the quick switcher over the window; a chosen text channel opens, a voice channel is
  // joined.
  QDialog* quickSwitch();
  // True while a key is being captured: the window-wide keys stay silent.
  bool capturing() const;
  // Where the keyboard goes when the control that had it went away (a closed dialog or card, a
  // switched page): the open channel's composer, else the page the middle shows.
  void focusMiddle();
  // Where the open channel's composer lies on the screen; none while no chat shows.
  QRect composerArea() const;

  std::optional<std::int64_t> selectedChannel() const { return selected_; }
  // The text channel the middle shows: the selected one while it is a visible text channel,
  // else the first text channel, else none.
  std::optional<std::int64_t> currentChannel() const;
  bool settingsShown() const { return settingsShown_; }
  bool feedbackShown() const { return feedbackShown_; }
  std::optional<std::int64_t> profileUser() const { return profileUser_; }
  bool videoShown() const;
  // The object name of what fills the middle: "settings-page", "feedback-page",
  // "profile-page", "video-pane", "no-text-channels" or "chat-pane".
  QString middleShown() const;
  bool peopleColumnShown() const;
  // Phone builds, narrow or phone-sized: the sidebar is in a drawer under a top bar.
  bool drawerShown() const;
  DrawerLayout* drawerLayout() const { return drawer_; }
  // The in-app viewer's layer, on builds that watch inside the app.
  ViewerLayer* viewerLayer() const { return viewer_; }
  // The system back action's entries of this shell.
  BackEntries& backEntries() { return back_; }
  // The width the layout goes by: the window's width divided by the UI scale.
  double logicalWidth() const;

  Sidebar* sidebar() const { return sidebar_; }
  // The strip over the chat while cameras are on and the video pane is not shown.
  QWidget* cameraStrip() const { return cameraStrip_; }
  PeopleList* people() const { return people_; }
  ChannelEditing& editing() const { return *editing_; }

 signals:
  // The navigation changed what fills the middle.
  void navigated();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  // Tab and Shift+Tab go round the column that has the focus, never into the next one.
  bool focusNextPrevChild(bool next) override;

 private:
  void worldChanged();
  void followVoice();
  // The watches of the login's stream session, for the note when a watched stream ends.
  void followWatches();
  // The first camera that comes on opens the video pane, the last that goes off closes it.
  void cameraRule();
  // After the frame: the call hears whether the video pane is on screen.
  void syncPane();
  QWidget* videoPane();
  void updateStrip();
  void updateMiddle();
  void updateColumns();
  // `name` is the notice's object name: "admin-problem", "watch-ended".
  void showNotice(const QString& text, const QString& name);
  void restyle();
  QWidget* pane(const char* name);
  // The page while its flag is on; made when it opens, dropped when it closes.
  QWidget* settingsPage();
  QWidget* feedbackPage();
  QWidget* profilePage();
  pages::FriendActions friendActions();
  // Drops the pages whose flag is off, or with `all` every page and pane made for a header.
  void dropPages(bool all = false);
  void closeDrawer();
  // Pages and panes carry their own header only in the column layout.
  bool headers() const { return !drawerShown(); }
  // The column (sidebar, middle or people) that holds `w`, or none.
  QWidget* columnOf(const QWidget* w) const;

  controller::AppController& controller_;
  theme::AvatarFiles* files_;
  // The chat's pictures, kept across channel switches.
  chat::ImageCache* images_;

  std::optional<std::int64_t> selected_;
  bool settingsShown_ = false;
  bool feedbackShown_ = false;
  std::optional<std::int64_t> profileUser_;
  bool videoFlag_ = false;
  int lastCameraCount_ = 0;
  bool paneSyncQueued_ = false;

  state::Snapshot world_;
  // The channel the chat pane was made for.
  std::optional<std::int64_t> paneChannel_;

  ChannelEditing* editing_;
  Sidebar* sidebar_;
  QWidget* voicePanel_;
  QFrame* leftDivider_;
  QStackedWidget* middle_;
  QWidget* chatPane_;
  QLabel* noTextChannels_;
  QPointer<voice::VideoPane> videoPane_;
  QWidget* cameraStrip_;
  QLabel* cameraStripText_;
  QPointer<orvel::voice::VoiceSession> voice_;
  std::vector<QMetaObject::Connection> voiceLinks_;
  QHBoxLayout* row_;
  DrawerLayout* drawer_ = nullptr;
  ViewerLayer* viewer_ = nullptr;
  BackEntries back_;
  SystemBack* systemBack_ = nullptr;
  QFrame* rightDivider_;
  PeopleList* people_;
  QPointer<pages::SettingsPage> settingsPage_;
  QPointer<pages::FeedbackPage> feedbackPage_;
  QPointer<pages::ProfilePage> profilePage_;
  QuickSwitcherKey* switcherKey_;
  ShortcutsHelpKey* helpKey_;
  bool keysOn_ = false;
  bool shownOnce_ = false;
  QPointer<QWidget> banner_;
  QVBoxLayout* column_;
  QLabel* notice_;
  platform::Timer noticeTimer_;
  QPointer<orvel::stream::WatchController> watch_;
  QMetaObject::Connection watchLink_;
  std::unique_ptr<stream::WatchEndNote> watchEnd_;
};

}  // namespace orvel::ui::shell
