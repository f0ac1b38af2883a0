#include "app/GuiLayout.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QScreen>
#include <QTableWidget>
#include <QVariant>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

int gTestPpi = 0;

// Windows' MulDiv: the exact product divided with rounding half away from zero.
int MulDivRounded(int n, int num, int den) {
  const std::int64_t p = static_cast<std::int64_t>(n) * num;
  const std::int64_t q = den;
  const std::int64_t r = p >= 0 ? (p + q / 2) / q : -((-p + q / 2) / q);
  return static_cast<int>(r);
}

struct TGroup {
  int First = 0;
  int Last = -1;
  int Width = -1;  // -1: no visible control
  int Height = 0;
  int Row = 0;
  bool BreakBefore = false;
};

bool TakesRoom(const QWidget* w) { return w && !IsFlowBreak(w) && !w->isHidden(); }

}  // namespace

int ScreenPixelsPerInch() {
  if (gTestPpi > 0) return gTestPpi;
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return 96;
  const int ppi = static_cast<int>(std::lround(screen->logicalDotsPerInch()));
  return ppi > 0 ? ppi : 96;
}

void SetScreenPixelsPerInchForTesting(int ppi) { gTestPpi = ppi > 0 ? ppi : 0; }

int Scale96(int n) { return MulDivRounded(n, ScreenPixelsPerInch(), 96); }

int ScaleDesign(int n, int designPpi) {
  return designPpi > 0 ? MulDivRounded(n, ScreenPixelsPerInch(), designPpi) : n;
}

QWidget* FlowBreak() { return reinterpret_cast<QWidget*>(static_cast<std::uintptr_t>(1)); }

bool IsFlowBreak(const QWidget* entry) { return reinterpret_cast<std::uintptr_t>(entry) == 1; }

int FlowLayoutControls(const std::vector<QWidget*>& controls, int left, int top, int rightLimit, int groupGap,
                       int rowGap, int controlGap) {
  // Cut the list into groups.
  std::vector<TGroup> groups;
  bool pendingBreak = false;
  bool open = false;
  const int count = static_cast<int>(controls.size());
  for (int i = 0; i < count; ++i) {
    QWidget* c = controls[static_cast<std::size_t>(i)];
    if (!c || IsFlowBreak(c)) {
      open = false;
      if (c) pendingBreak = true;
      continue;
    }
    if (!open) {
      TGroup g;
      g.First = i;
      g.BreakBefore = pendingBreak;
      pendingBreak = false;
      groups.push_back(g);
      open = true;
    }
    groups.back().Last = i;
  }

  // Measure; a group without a visible control is dropped, and a row break
  // before it passes on to the next group.
  std::vector<TGroup> placed;
  bool carriedBreak = false;
  for (TGroup g : groups) {
    int visible = 0;
    int width = 0;
    int height = 0;
    for (int i = g.First; i <= g.Last; ++i) {
      const QWidget* c = controls[static_cast<std::size_t>(i)];
      if (!TakesRoom(c)) continue;
      ++visible;
      width += c->width();
      height = std::max(height, c->height());
    }
    if (visible == 0) {
      carriedBreak = carriedBreak || g.BreakBefore;
      continue;
    }
    g.Width = width + (visible - 1) * controlGap;
    g.Height = height;
    g.BreakBefore = g.BreakBefore || carriedBreak;
    carriedBreak = false;
    placed.push_back(g);
  }
  if (placed.empty()) return top;

  // Rows.
  std::vector<int> rowHeights(1, 0);
  int x = left;
  for (TGroup& g : placed) {
    if (x > left && (g.BreakBefore || x + g.Width > rightLimit)) {
      rowHeights.push_back(0);
      x = left;
    }
    g.Row = static_cast<int>(rowHeights.size()) - 1;
    rowHeights.back() = std::max(rowHeights.back(), g.Height);
    x += g.Width + groupGap;
  }

  // Place.
  int y = top;
  int row = 0;
  x = left;
  for (const TGroup& g : placed) {
    if (g.Row != row) {
      y += rowHeights[static_cast<std::size_t>(row)] + rowGap;
      row = g.Row;
      x = left;
    }
    const int rowHeight = rowHeights[static_cast<std::size_t>(row)];
    for (int i = g.First; i <= g.Last; ++i) {
      QWidget* c = controls[static_cast<std::size_t>(i)];
      if (!TakesRoom(c)) continue;
      c->move(x, y + (rowHeight - c->height()) / 2);
      x += c->width() + controlGap;
    }
    x += groupGap - controlGap;
  }
  return y + rowHeights[static_cast<std::size_t>(row)];
}

int WrappedTextHeight(const QWidget* control, const QString& text, int width) {
  if (!control) return 0;
  const QFontMetrics fm(control->font());
  const QRect r = fm.boundingRect(QRect(0, 0, std::max(width, 10), 1 << 20), Qt::TextWordWrap, text);
  return r.height();
}

int PlaceWrappedLabel(QLabel* label, int x, int y, int w, int minHeight, int maxHeight) {
  if (!label) return y;
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  const int h = WrappedTextHeight(label, label->text(), w);
  int height = std::max(h + 2, minHeight);
  if (maxHeight > 0 && maxHeight < height) {
    height = maxHeight;
    SetControlHint(label, label->text());
  }
  label->setGeometry(x, y, std::max(w, 10), height);
  return y + height;
}

int HintHideTimeout(const QString& text, int currentMs) {
  const long long byLength = 8000LL + 60LL * text.size();
  return std::max(currentMs, static_cast<int>(std::min<long long>(60000, byLength)));
}

void SetControlHint(QWidget* control, const QString& text) {
  if (!control) return;
  control->setToolTip(text);
  control->setProperty("ShowHint", !text.isEmpty());
  control->setToolTipDuration(text.isEmpty() ? -1 : HintHideTimeout(text, 0));
}

void SetControlHint(QWidget* control, const std::string& text) { SetControlHint(control, QString::fromStdString(text)); }

void StretchGridColumn(QTableWidget* grid, int column, int minWidth) {
  if (!grid || column < 0 || column >= grid->columnCount()) return;
  int others = 0;
  for (int c = 0; c < grid->columnCount(); ++c)
    if (c != column) others += grid->columnWidth(c);
  const int w = std::max(grid->viewport()->width() - others - 2, minWidth);
  if (grid->columnWidth(column) != w) grid->setColumnWidth(column, w);
}

int MeasureGridColumn(const QTableWidget* grid, int column) {
  if (!grid || column < 0 || column >= grid->columnCount()) return 0;
  const QFontMetrics fm(grid->font());
  const int rows = std::min(grid->rowCount(), 200);
  int widest = 0;
  for (int r = 0; r < rows; ++r) {
    const QTableWidgetItem* it = grid->item(r, column);
    if (it) widest = std::max(widest, fm.horizontalAdvance(it->text()));
  }
  return widest > 0 ? widest + Scale96(12) : 0;
}

void AutoSizeGridColumns(QTableWidget* grid, int maxWidth) {
  if (!grid) return;
  for (int c = 0; c < grid->columnCount(); ++c) {
    int m = MeasureGridColumn(grid, c);
    if (maxWidth > 0) m = std::min(m, maxWidth);
    if (grid->columnWidth(c) < m) grid->setColumnWidth(c, m);
  }
}

void WidenComboDropDowns(QWidget* window) {
  if (!window) return;
  const auto combos = window->findChildren<QComboBox*>();
  for (QComboBox* combo : combos) {
    const QFontMetrics fm(combo->font());
    int widest = 0;
    for (int i = 0; i < combo->count(); ++i) widest = std::max(widest, fm.horizontalAdvance(combo->itemText(i)));
    const int wanted = widest + Scale96(24);
    if (combo->width() < wanted && combo->view()) combo->view()->setMinimumWidth(wanted);
  }
}

void SetSystemMenuOnly(QWidget* window) {
  if (!window) return;
  window->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowCloseButtonHint);
}
