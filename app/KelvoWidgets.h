// The small widget kit every window of the program uses on top of Qt: a radio
// group with an item index, a string grid over QTableWidget, and a status bar
// with one simple text that tests can read.
#pragma once

#include <QGroupBox>
#include <QStatusBar>
#include <QTableWidget>

#include <string>
#include <vector>

class QButtonGroup;
class QGridLayout;
class QLabel;

class TRadioGroup : public QGroupBox {
  Q_OBJECT
 public:
  TRadioGroup(const QString& caption, const std::vector<std::string>& items, int columns, QWidget* parent = nullptr);
  int ItemIndex() const;
  // -1 clears the selection; an index outside the items is ignored.
  void SetItemIndex(int index);
  int Count() const { return static_cast<int>(items_.size()); }
  std::string Item(int index) const;
  std::string SelectedText() const;

 signals:
  // The user (or SetItemIndex) changed the selection.
  void clicked();

 private:
  QButtonGroup* group_;
  std::vector<std::string> items_;
};

// A string grid: cells by column and row like the original control.
class TStringGrid : public QTableWidget {
  Q_OBJECT
 public:
  explicit TStringGrid(QWidget* parent = nullptr);
  void SetSize(int columns, int rows);
  std::string Cell(int column, int row) const;
  void SetCell(int column, int row, const std::string& text);
};

// The status bar of a window: one simple text, always readable.
class TSimpleStatusBar : public QStatusBar {
  Q_OBJECT
 public:
  explicit TSimpleStatusBar(QWidget* parent = nullptr);
  std::string SimpleText() const { return text_; }
  void SetSimpleText(const std::string& text);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void FitTextHeight();
  QLabel* label_;
  std::string text_;
};
