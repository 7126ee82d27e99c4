#pragma once

// The strip across the top of the home view that offers a newer version: its notes, "Later",
// "Update" (or "Retry" after a failure) and the download's percentage; and the release-notes
// dialog.

#include <QDialog>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "app/update/update_controller.hpp"

class QBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace orvel::ui::update {

using ::orvel::update::AppManifest;
using ::orvel::update::UpdateController;

// Stores a version as the setting "skipped_update".
using SkipOperation = std::function<void(const std::string& version)>;

class UpdateBanner : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWideFrom = 560;

  UpdateBanner(UpdateController* controller, std::optional<std::string> skipped, SkipOperation skip,
               QWidget* parent = nullptr);

  // New values from the home view: the stored skipped version is handed to the controller.
  void setSkipped(std::optional<std::string> skipped);
  // True while the action area sits beside the texts.
  bool wide() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void refresh();
  void restyle();
  void placeActions();

  QPointer<UpdateController> controller_;
  std::optional<std::string> skipped_;
  SkipOperation skip_;
  QWidget* strip_;
  QBoxLayout* row_;
  QLabel* title_;
  QLabel* notes_;
  QLabel* error_;
  QWidget* actions_;
  QPushButton* whatsNew_;
  QPushButton* later_;
  QPushButton* updateButton_;
  QLabel* progress_;
};

// The banner above the rest of the home view.
class UpdateBannerArea : public QWidget {
  Q_OBJECT

 public:
  UpdateBannerArea(UpdateController* controller, QWidget* content,
                   std::optional<std::string> skipped, SkipOperation skip,
                   QWidget* parent = nullptr);
  UpdateBanner* banner() const { return banner_; }

 private:
  UpdateBanner* banner_;
};

class UpdateNotesDialog : public QDialog {
  Q_OBJECT

 public:
  UpdateNotesDialog(UpdateController* controller, const AppManifest& manifest,
                    QWidget* parent = nullptr);

 private:
  void restyle();

  QLabel* heading_;
  QWidget* scroll_;
};

// Opens the release-notes dialog (window-modal; it deletes itself when closed).
UpdateNotesDialog* showUpdateNotes(QWidget* parent, UpdateController* controller,
                                   const AppManifest& manifest);

}  // namespace orvel::ui::update
