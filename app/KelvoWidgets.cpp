#include "app/KelvoWidgets.h"

#include <QButtonGroup>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QRadioButton>
#include <QResizeEvent>

#include <algorithm>

TRadioGroup::TRadioGroup(const QString& caption, const std::vector<std::string>& items, int columns, QWidget* parent)
    : QGroupBox(caption, parent), group_(new QButtonGroup(this)), items_(items) {
  auto* grid = new QGridLayout(this);
  if (columns < 1) columns = 1;
  const int n = static_cast<int>(items.size());
  const int rows = (n + columns - 1) / columns;
  for (int i = 0; i < n; ++i) {
    auto* b = new QRadioButton(QString::fromStdString(items[static_cast<std::size_t>(i)]), this);
    group_->addButton(b, i);
    // Filled column by column, as the original control lays out its items.
    grid->addWidget(b, rows > 0 ? i % rows : 0, rows > 0 ? i / rows : 0);
  }
  connect(group_, &QButtonGroup::idClicked, this, [this](int) { emit clicked(); });
}

int TRadioGroup::ItemIndex() const { return group_->checkedId(); }

void TRadioGroup::SetItemIndex(int index) {
  if (index < 0) {
    group_->setExclusive(false);
    for (auto* b : group_->buttons()) b->setChecked(false);
    group_->setExclusive(true);
    emit clicked();
    return;
  }
  if (index >= Count()) return;
  if (auto* b = group_->button(index)) {
    b->setChecked(true);
    emit clicked();
  }
}

std::string TRadioGroup::Item(int index) const {
  if (index < 0 || index >= Count()) return std::string();
  return items_[static_cast<std::size_t>(index)];
}

std::string TRadioGroup::SelectedText() const { return Item(ItemIndex()); }

TStringGrid::TStringGrid(QWidget* parent) : QTableWidget(parent) {
  // Row 0 holds the titles, as in the original grid; Qt's own headers stay hidden.
  horizontalHeader()->hide();
  verticalHeader()->hide();
}

void TStringGrid::SetSize(int columns, int rows) {
  setColumnCount(columns);
  setRowCount(rows);
}

std::string TStringGrid::Cell(int column, int row) const {
  const QTableWidgetItem* it = item(row, column);
  return it ? it->text().toStdString() : std::string();
}

void TStringGrid::SetCell(int column, int row, const std::string& text) {
  QTableWidgetItem* it = item(row, column);
  if (!it) {
    it = new QTableWidgetItem;
    setItem(row, column, it);
  }
  it->setText(QString::fromStdString(text));
}

TSimpleStatusBar::TSimpleStatusBar(QWidget* parent) : QStatusBar(parent), label_(new QLabel(this)) {
  label_->setObjectName("StatusText");
  // A long status text wraps instead of widening the window beyond the screen.
  label_->setWordWrap(true);
  addWidget(label_, 1);
}

void TSimpleStatusBar::SetSimpleText(const std::string& text) {
  text_ = text;
  QString shown = QString::fromStdString(text);
  shown.replace("\r\n", "\n");
  label_->setText(shown);
  // The whole text is hinted as well, for one that needs more lines than shown.
  label_->setToolTip(shown.contains('\n') || shown.size() > 80 ? shown : QString());
  FitTextHeight();
}

void TSimpleStatusBar::FitTextHeight() {
  // A text of several lines (a warning with its advice) gets the lines it
  // needs at the label's width, up to four; the bar grows with it. Measured
  // by the font, as the label's own measure counts its present height in.
  const QFontMetrics fm(label_->font());
  const int width = std::max(label_->contentsRect().width(), 100);
  const int needed =
      fm.boundingRect(QRect(0, 0, width, 1 << 20), Qt::TextWordWrap | Qt::AlignLeft, label_->text()).height();
  const int lines = std::clamp((needed + fm.lineSpacing() - 1) / std::max(1, fm.lineSpacing()), 1, 4);
  const int height = lines * fm.lineSpacing() + 2;
  if (label_->minimumHeight() != height || label_->maximumHeight() != height) label_->setFixedHeight(height);
}

void TSimpleStatusBar::resizeEvent(QResizeEvent* event) {
  QStatusBar::resizeEvent(event);
  FitTextHeight();
}
