#pragma once

// One user's profile in the shell's middle pane. On my own profile I change my picture, status
// line and accent colour through the profile editor; on someone else's I see where they are and
// what they do, join their voice channel, watch their stream, set their volume while we share a
// call, and give them a nickname only I see. The page changes nothing itself: every action goes
// to the controller, the editor, the voice session or the watch controller.

#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace orvel::controller {
class AppController;
}  // namespace orvel::controller

namespace orvel::ui::theme {
class AvatarFiles;
}  // namespace orvel::ui::theme

namespace orvel::ui::pages {

// The per-friend operations the shell gives the page; the ones that need a voice session or a
// stream session are empty without one.
struct FriendActions {
  // Objects with a changed() signal: the friend controls follow them.
  std::vector<QPointer<QObject>> changes;
  std::function<std::optional<std::int64_t>()> myRoom;
  std::function<void(std::int64_t channel)> join;
  std::function<double(std::int64_t user)> volumeOf;
  std::function<void(std::int64_t user, double volume)> setVolume;
  double maxVolume = 2.0;
  std::function<bool(std::int64_t user)> canWatch;
  std::function<void(std::int64_t user)> watch;
  std::function<bool(std::int64_t user)> isWatching;
  bool touch = false;
  std::function<void(std::int64_t user, std::optional<std::string> nickname)> setNickname;
};

struct ProfilePageConfig {
  std::int64_t user = 0;
  std::function<void()> close;
  bool header = true;
  FriendActions friends;
  theme::AvatarFiles* files = nullptr;
};

class ProfilePage : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMaxStatus = 80;
  static constexpr int kMaxNickname = 32;

  ProfilePage(controller::AppController& controller, ProfilePageConfig config,
              QWidget* parent = nullptr);
  ~ProfilePage() override;

  std::int64_t user() const { return config_.user; }
  // The shell shows another user in the same page.
  void showUser(std::int64_t user);
  bool mine() const;
  bool editable() const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private Q_SLOTS:
  void friendsChanged();

 private:
  void rebuild();
  void refreshEditor();
  QWidget* buildIdentity();
  QWidget* buildFriendActions();
  QWidget* buildNickname();
  QWidget* buildControls();
  void pick();
  void paste();
  void saveStatus();
  void saveNickname();
  // Takes the focus off the text fields before an editing action.
  void act(const std::function<void()>& action);

  controller::AppController& controller_;
  ProfilePageConfig config_;
  std::optional<QString> statusText_;
  std::optional<QString> nicknameText_;
  QVBoxLayout* column_;
  QWidget* body_ = nullptr;
  QLineEdit* status_ = nullptr;
  QLabel* statusCount_ = nullptr;
  QPushButton* statusSave_ = nullptr;
  QLineEdit* nickname_ = nullptr;
  std::vector<QMetaObject::Connection> friendSubs_;
};

}  // namespace orvel::ui::pages
