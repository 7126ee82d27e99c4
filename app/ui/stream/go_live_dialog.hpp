#pragma once

// Where a user in a call picks what to stream and how: the helper's windows and screens with
// thumbnails (the running game first), size, frame rate, encoder, game audio and bitrate. Only
// a confirmation saves anything: the choices as the stream settings, then the live controller
// goes live with the chosen source.

#include <QByteArray>
#include <QDialog>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#ifndef Q_MOC_RUN
#include "app/settings/settings_values.hpp"
#include "app/stream/live_controller.hpp"
#include "proto/helper_lines.hpp"
#endif

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace orvel::ui::stream {


// The row to select first: the detected game, else the last program, else the last title, else 0.
std::size_t preselectSource(const std::vector<proto::SourceInfo>& sources,
                            const settings::StreamSettings& settings);

// The thumbnail's picture bytes (Base64, standard or URL-safe alphabet); none for no text, a text
// that is not Base64, or one that gives no bytes.
std::optional<QByteArray> thumbnailBytes(const proto::SourceInfo& source);

class GoLiveDialog : public QDialog {
  Q_OBJECT

 public:
  static constexpr double kMaxWidth = 560;
  static constexpr double kThumbWidth = 96;
  static constexpr double kThumbHeight = 54;

  using Save = std::function<void(const settings::StreamSettings&)>;

  GoLiveDialog(orvel::stream::LiveController& live, Save save,
               std::vector<std::string> otherMembers, std::string channelName,
               settings::StreamSettings settings, QWidget* parent = nullptr);

  // The helper's answer arrived; also for tests that have a list at hand.
  void showSources(std::vector<proto::SourceInfo> sources);
  std::optional<std::size_t> selected() const;
  void select(std::size_t index);
  // How many thumbnails were decoded so far (each record once).
  int thumbnailsDecoded() const { return decoded_; }

 private:
  void buildRows();
  void confirm();
  QWidget* sourceRow(std::size_t index);

  orvel::stream::LiveController& live_;
  Save save_;
  std::string channelName_;
  settings::StreamSettings settings_;

  std::optional<std::vector<proto::SourceInfo>> sources_;
  std::vector<std::optional<QByteArray>> thumbnails_;
  std::size_t selected_ = 0;
  int decoded_ = 0;

  // The choices, taken from the opening settings.
  std::optional<std::int64_t> height_;
  std::int64_t fps_;
  std::int64_t kbps_;
  bool gameAudio_;
  proto::StreamEncoder encoder_;

  QVBoxLayout* list_;
  QLabel* listText_;
  std::vector<QWidget*> rows_;
  QPushButton* confirm_;
};

// Opens the dialog over `parent` (window-modal); it deletes itself when it closes. The outcome is
// seen through the live controller.
GoLiveDialog* showGoLiveDialog(QWidget* parent, orvel::stream::LiveController& live,
                               GoLiveDialog::Save save, std::vector<std::string> otherMembers,
                               std::string channelName, settings::StreamSettings settings);

}  // namespace orvel::ui::stream
