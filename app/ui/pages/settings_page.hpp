#pragma once

// The settings screen in the shell's middle pane. It decides which of its five sections exist
// here and now, lays them out as a navigation column beside the content from 600 logical pixels
// on, and below that as a list of sections that opens one section at a time, and closes on Esc
// unless the Esc belongs to a key capture. The page stores no setting: every control calls one
// operation of the controller or the voice session, and the controls follow their notifications.

#include <QPointer>
#include <QWidget>
#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "app/platform/clock.hpp"

class QVBoxLayout;

namespace orvel::controller {
class AppController;
}  // namespace orvel::controller
namespace orvel {
namespace voice {
class VoiceSession;
}
}  // namespace orvel

namespace orvel::ui::pages {

enum class SettingsSection { voice, sounds, streaming, invite, app };

struct SectionInfo {
  QString id;     // in control identifiers: "settings-nav-" + id
  QString title;  // in the navigation, the list, the sub-page header and above the content
  char16_t icon;  // a glyph of the icon font
};
SectionInfo sectionInfo(SettingsSection section);
inline constexpr std::array<SettingsSection, 5> kSettingsSections{
    SettingsSection::voice, SettingsSection::sounds, SettingsSection::streaming,
    SettingsSection::invite, SettingsSection::app};

struct SettingsPageConfig {
  std::function<void()> close;
  // The page draws its own title row with a Close button.
  bool header = true;
  // Opens the keyboard-shortcuts list; none where the window has no such dialog.
  std::function<void()> showShortcuts;
};

class SettingsPage : public QWidget {
  Q_OBJECT

 public:
  // Logical pixels from which the navigation stands beside the content.
  static constexpr double kWideFrom = 600;
  static constexpr double kNavWidth = 200;
  static constexpr platform::Millis kEscGuard{500};

  SettingsPage(controller::AppController& controller, SettingsPageConfig config,
               QWidget* parent = nullptr);
  ~SettingsPage() override;

  std::vector<SettingsSection> visibleSections() const;
  std::optional<SettingsSection> shownSection() const { return shown_; }
  std::optional<SettingsSection> chosenSection() const { return chosen_; }
  bool subPage() const { return subPage_; }
  bool wide() const;
  // The width the layout goes by: the page's width divided by the UI scale.
  double logicalWidth() const;

  void select(SettingsSection section);
  // Back from a section's sub-page to the list.
  void back();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  enum class Mode { single, wide, list, subPage };
  struct Built {
    Mode mode;
    std::optional<SettingsSection> shown;
    std::vector<SettingsSection> visible;
    friend bool operator==(const Built&, const Built&) = default;
  };

  void layoutPass(bool force = false);
  void build(const Built& built);
  QWidget* buildHeader();
  QWidget* buildNav(const Built& built);
  QWidget* buildList(const Built& built);
  QWidget* buildSubHeader(SettingsSection section);
  QWidget* buildContent(SettingsSection section, bool titled);
  QWidget* buildSection(SettingsSection section);
  QWidget* buildVoice();
  void followController();
  void followVoice();
  void restyle();

  controller::AppController& controller_;
  SettingsPageConfig config_;
  QPointer<orvel::voice::VoiceSession> voice_;
  QMetaObject::Connection voiceSub_;
  bool capturing_ = false;
  platform::Timer escGuard_;
  std::optional<SettingsSection> chosen_;
  std::optional<SettingsSection> shown_;
  bool subPage_ = false;
  std::optional<Built> built_;
  QVBoxLayout* outer_;
  QWidget* header_ = nullptr;
  QWidget* body_ = nullptr;
};

}  // namespace orvel::ui::pages
