#pragma once

// The pieces the settings sections are made of: cards holding rows, captions and hints, switch
// rows, slider rows that save once when a drag ends, drop-down menus whose entries carry their
// own names, and the style of the pages, taken from the theme.

#include <QAbstractButton>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>
#include <functional>
#include <optional>
#include <vector>

#include "app/ui/theme/elided_label.hpp"
#include "app/ui/theme/switch_button.hpp"

class QMenu;
class QAction;

namespace orvel::ui::pages {

// The style sheet of the pages at the theme's scale; set on each page's root.
QString pagesStyle();

// A rounded panel holding a column of rows.
class Card : public QFrame {
  Q_OBJECT

 public:
  explicit Card(QWidget* parent = nullptr);
  QVBoxLayout* rows() const { return rows_; }
  // A caption: the first one of a card is white and semibold, any later one grey.
  QLabel* addLabel(const QString& text);
  // A small grey line.
  QLabel* addHint(const QString& text);
  void addRow(QWidget* row) { rows_->addWidget(row); }
  void addRow(QLayout* row) { rows_->addLayout(row); }

 private:
  QVBoxLayout* rows_;
  bool labelled_ = false;
};

QLabel* hintLabel(const QString& text, QWidget* parent = nullptr);
// Amber text: warnings of the pages.
QLabel* warningLabel(const QString& text, QWidget* parent = nullptr);

using SwitchButton = theme::SwitchButton;

// A switch with its text (and, below the text, an optional hint); toggling calls `changed`
// with the new position. The switch carries the identifier.
class SwitchRow : public QWidget {
  Q_OBJECT

 public:
  SwitchRow(const QString& id, const QString& text, std::function<void(bool)> changed,
            const QString& hint = {}, QWidget* parent = nullptr);
  SwitchButton* button() const { return button_; }
  // Shows the saved position without calling `changed`.
  void show(bool on);
  void setHint(const QString& hint);

 private:
  SwitchButton* button_;
  QLabel* hint_;
  std::function<void(bool)> changed_;
};

// A slider over `steps` + 1 values from `min` to `max`, with its value text beside it. While the
// handle is dragged only the shown value moves; the value is handed to `done` once, when the
// drag ends (a click or a key step hands it at once).
class SliderRow : public QWidget {
  Q_OBJECT

 public:
  struct Spec {
    QString id;
    QString valueId;
    double min = 0;
    double max = 1;
    int steps = 20;
    std::function<QString(double)> text;    // the value text of a shown value
    std::function<double(double)> dragged;  // what a dragged value shows as (default: as is)
    std::function<void(double)> done;
    int maxWidth = 0;  // logical pixels; 0: no limit
  };
  explicit SliderRow(Spec spec, QWidget* parent = nullptr);

  QSlider* slider() const { return slider_; }
  QLabel* valueText() const { return value_; }
  // The value the user is dragging, or none.
  std::optional<double> dragValue() const { return drag_; }
  // Shows the saved value; left alone while a drag runs.
  void showSaved(double value);
  double valueAt(int tick) const;
  int tickOf(double value) const;

 private:
  void showValue(double value);
  void restyle();

  Spec spec_;
  QSlider* slider_;
  QLabel* value_;
  std::optional<double> drag_;
  double saved_ = 0;
};

// A drop-down button whose menu entries are actions named after the button's identifier,
// "-option-" and the entry's value word; choosing an entry calls `chosen` with its word.
class MenuBox : public QPushButton {
  Q_OBJECT

 public:
  struct Entry {
    QString word;
    QString text;
    bool enabled = true;
  };
  MenuBox(const QString& id, std::vector<Entry> entries, std::function<void(QString)> chosen,
          bool expanded, QWidget* parent = nullptr);
  void showChoice(const QString& word);
  QString choice() const { return choice_; }
  QAction* entry(const QString& word) const;
  QMenu* menu() const { return menu_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void restyle();

  QString id_;
  std::vector<Entry> entries_;
  std::function<void(QString)> chosen_;
  bool expanded_;
  QMenu* menu_;
  QString choice_;
};

// " %" after the rounded percentage: 0.35 → "35 %".
QString percentText(double value);

// A choice chip: outlined, or drawn in the accent colour when selected.
QPushButton* choiceChip(const QString& text, const QString& id, bool selected,
                        QWidget* parent = nullptr);
// The capturing style: an outlined button drawn in the accent colour while its action runs.
void setCapturing(QPushButton* button, bool capturing);

// Re-reads the style of a widget after one of its style properties changed.
void repolish(QWidget* widget);

// A round icon button of the icon font: tooltip and identifier given.
QPushButton* iconButton(char16_t glyph, const QString& id, const QString& tooltip,
                        QWidget* parent = nullptr);

}  // namespace orvel::ui::pages
