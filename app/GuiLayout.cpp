/*
 * Places and sizes Qt widgets by computed coordinates and drives windows to take pictures of them.
 * Design lengths go through the Scale96 family, which rests on one pixels-per-inch value that
 * tests can replace. The flow layout, label, grid and combo helpers work once on the widget they
 * are given, while an event filter on the application wraps hints and widens drop-downs as events
 * arrive. The snapshot driver uses the same hint rules, gathers its layout and hint lines in
 * memory as it captures windows, and writes them out when SaveReports is called.
 */
#include "app/GuiLayout.h"

#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QFile>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QToolTip>
#include <QVariant>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "imaging/KelvoErrors.h"

#include "app/KelvoFormFit.h"
#include "imaging/TextFormat.h"

namespace {

// A value above 0 replaces the screen's own; 0 means that the real screen is asked.
int gTestPpi = 0;

// Windows' MulDiv: the exact product divided with rounding half away from zero.
int MulDivRounded(int n, int num, int den) {
  // The product is formed in 64 bits because two large int factors would overflow. At 120 PPI, 10
  // design pixels give (1200 + 48) / 96 = 13, and -10 gives -13: the sign is taken off first, as
  // integer division cuts toward zero.
  const std::int64_t p = static_cast<std::int64_t>(n) * num;
  const std::int64_t q = den;
  const std::int64_t r = p >= 0 ? (p + q / 2) / q : -((-p + q / 2) / q);
  return static_cast<int>(r);
}

// A run of neighbouring controls that stays together in one row. First and Last are indices into
// the caller's list, and hidden controls may lie between them.
struct TGroup {
  int First = 0;
  int Last = -1;
  int Width = -1;  // -1: no visible control
  int Height = 0;
  int Row = 0;
  bool BreakBefore = false;
};

// Tests for null and for the marker before it touches the widget. It asks isHidden and not
// isVisible, so controls count while their window has not been shown yet.
bool TakesRoom(const QWidget* w) { return w && !IsFlowBreak(w) && !w->isHidden(); }

}  // namespace

int ScreenPixelsPerInch() {
  if (gTestPpi > 0) return gTestPpi;
  const QScreen* screen = QGuiApplication::primaryScreen();
  // Without a screen, or with a useless reading, 96 makes Scale96 return its argument unchanged.
  if (!screen) return 96;
  const int ppi = static_cast<int>(std::lround(screen->logicalDotsPerInch()));
  return ppi > 0 ? ppi : 96;
}

void SetScreenPixelsPerInchForTesting(int ppi) { gTestPpi = ppi > 0 ? ppi : 0; }

int Scale96(int n) { return MulDivRounded(n, ScreenPixelsPerInch(), 96); }

// A design resolution of 0 or less means the length is not scaled.
int ScaleDesign(int n, int designPpi) { return designPpi > 0 ? MulDivRounded(n, ScreenPixelsPerInch(), designPpi) : n; }

// A marker, never a widget: no real object lives at address 1.
QWidget* FlowBreak() {
  return reinterpret_cast<QWidget*>(static_cast<std::uintptr_t>(1));  // NOLINT(performance-no-int-to-ptr)
}

// Compares the address without dereferencing it. Code that walks a control list must ask this
// before using an entry as a widget.
bool IsFlowBreak(const QWidget* entry) { return reinterpret_cast<std::uintptr_t>(entry) == 1; }

// Works in separate passes, because a control is centred on its row's height and that is known
// only when all groups of the row have been assigned. Returns the bottom edge of the last row,
// without a gap, for the caller to go on from.
int FlowLayoutControls(const std::vector<QWidget*>& controls, int left, int top, int rightLimit, int groupGap,
                       int rowGap, int controlGap) {
  // Cut the list into groups.
  std::vector<TGroup> groups;
  bool pendingBreak = false;
  bool open = false;
  const int count = static_cast<int>(controls.size());
  for (int i = 0; i < count; ++i) {
    QWidget* c = controls[static_cast<std::size_t>(i)];
    // A null entry ends the group; the marker ends it and also asks for a new row. The request
    // waits for the next real control, so several markers in a row act as one.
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
    // Gaps stand between visible controls, one fewer than their number; hidden controls take
    // neither width nor gap.
    g.Width = width + (visible - 1) * controlGap;
    g.Height = height;
    g.BreakBefore = g.BreakBefore || carriedBreak;
    carriedBreak = false;
    placed.push_back(g);
  }
  // With nothing to show no room is used, and the caller's position does not move.
  if (placed.empty()) return top;

  // Rows.
  std::vector<int> rowHeights(1, 0);
  int x = left;
  for (TGroup& g : placed) {
    // The x > left test keeps a group wider than the limit from leaving an empty row before it,
    // and a break before the first group has no effect. With left 8, limit 300 and gap 20, a group
    // of 150 puts the next at 178: one of 120 ends at 298 and stays, one of 130 would end at 308
    // and wraps.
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
      // Centred in the row: a control 24 high in a row of 30 sits 3 lower.
      c->move(x, y + (rowHeight - c->height()) / 2);
      x += c->width() + controlGap;
    }
    // The loop has left one controlGap after the last control; this exchanges it for groupGap, so
    // x agrees with the position the row pass worked with.
    x += groupGap - controlGap;
  }
  return y + rowHeights[static_cast<std::size_t>(row)];
}

int WrappedTextHeight(const QWidget* control, const QString& text, int width) {
  if (!control) return 0;
  const QFontMetrics fm(control->font());
  // The rectangle is far taller than any label, so that width alone decides the wrapping. Widths
  // below 10 are raised to 10, as in PlaceWrappedLabel.
  const QRect r = fm.boundingRect(QRect(0, 0, std::max(width, 10), 1 << 20), Qt::TextWordWrap, text);
  return r.height();
}

int PlaceWrappedLabel(QLabel* label, int x, int y, int w, int minHeight, int maxHeight) {
  if (!label) return y;
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  const int h = WrappedTextHeight(label, label->text(), w);
  // Two pixels of slack are added to the measured text. The upper limit is applied afterwards and
  // so wins over minHeight; 0 means no limit. Text measured at 50 with a limit of 40 gives a label
  // of 40 and the full text as its hint.
  int height = std::max(h + 2, minHeight);
  if (maxHeight > 0 && maxHeight < height) {
    height = maxHeight;
    SetControlHint(label, label->text());
  }
  label->setGeometry(x, y, std::max(w, 10), height);
  return y + height;
}

int HintHideTimeout(const QString& text, int currentMs) {
  // 100 characters give 8000 + 6000 = 14000 ms; from 867 characters on the cap of 60000 applies. A
  // longer time already set by the caller is kept, as the cap covers the computed part alone.
  const long long byLength = 8000LL + 60LL * text.size();
  return std::max(currentMs, static_cast<int>(std::min<long long>(60000, byLength)));
}

void SetControlHint(QWidget* control, const QString& text) {
  if (!control) return;
  control->setToolTip(text);
  // The property is the control's own hint switch, which FormHintLines reads when it reports
  // controls without a hint.
  control->setProperty("ShowHint", !text.isEmpty());
  // For an empty text -1 gives the duration back to Qt.
  control->setToolTipDuration(text.isEmpty() ? -1 : HintHideTimeout(text, 0));
}

void SetControlHint(QWidget* control, const std::string& text) {
  SetControlHint(control, QString::fromStdString(text));
}

void StretchGridColumn(QTableWidget* grid, int column, int minWidth) {
  if (!grid || column < 0 || column >= grid->columnCount()) return;
  int others = 0;
  for (int c = 0; c < grid->columnCount(); ++c)
    if (c != column) others += grid->columnWidth(c);
  // The column takes what the others leave, less 2 pixels: a viewport of 500 with 300 in use gives
  // 198. When minWidth is larger it wins, and the grid then scrolls sideways.
  const int w = std::max(grid->viewport()->width() - others - 2, minWidth);
  if (grid->columnWidth(column) != w) grid->setColumnWidth(column, w);
}

// Measures cell texts alone, not the header, and stops after 200 rows to stay quick on long
// tables. A column without text gives 0, so AutoSizeGridColumns leaves its width alone.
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
    // The limit holds for the measured width; a column that is already wider is not narrowed, as
    // the next line can just widen.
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
    // Widens the opened list and leaves the combo box itself at its size, so the window's layout
    // does not shift.
    if (combo->width() < wanted && combo->view()) combo->view()->setMinimumWidth(wanted);
  }
}

namespace {

// Holds a combo box at least as wide as its longest item. It is a child of the combo, so it is
// deleted with it and its pointer stays valid.
class TComboWidthKeeper : public QObject {
 public:
  explicit TComboWidthKeeper(QComboBox* combo) : QObject(combo), Combo(combo) { Update(); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The width is measured again when the font changes or the style is applied. Adding items
    // alone does not trigger it, so the list should be filled before KeepComboItemsVisible is
    // called.
    if (watched == Combo && (event->type() == QEvent::FontChange || event->type() == QEvent::Polish)) Update();
    // The event is only observed; returning true would withhold it from the combo box.
    return false;
  }

 private:
  void Update() {
    const QFontMetrics fm(Combo->font());
    int widest = 0;
    for (int i = 0; i < Combo->count(); ++i) widest = std::max(widest, fm.horizontalAdvance(Combo->itemText(i)));
    const int wanted = widest + Scale96(32);
    // Setting the width only when it differs avoids needless layout work.
    if (Combo->minimumWidth() != wanted) Combo->setMinimumWidth(wanted);
  }
  QComboBox* Combo;
};

}  // namespace

void KeepComboItemsVisible(QComboBox* combo) {
  if (!combo) return;
  combo->installEventFilter(new TComboWidthKeeper(combo));
}

void SetSystemMenuOnly(QWidget* window) {
  if (!window) return;
  // Replaces all window flags. Qt hides a visible window when its flags change, so this belongs
  // before the window is shown.
  window->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowCloseButtonHint);
}

THintSettings AdjustHintSettings(const QString& text, int screenWidth, int currentTimeoutMs) {
  THintSettings s;
  // At 96 PPI a hint is at most 440 pixels wide, or as wide as the screen if that is narrower.
  s.MaxWidth = std::min(screenWidth, Scale96(440));
  s.HideTimeoutMs = HintHideTimeout(text, currentTimeoutMs);
  return s;
}

QString WrapHintText(const QString& text, const QFont& font, int maxWidth) {
  const QFontMetrics fm(font);
  QStringList out;
  // Both line-end styles are brought to one first, so that no carriage return is measured or shown
  // as part of a word.
  const QString unified = QString(text).replace("\r\n", "\n");
  for (const QString& paragraph : unified.split('\n')) {
    QString line;
    // Dropping empty parts folds repeated spaces into one. An empty paragraph has no words but
    // still adds its empty line below, so blank lines survive.
    for (const QString& word : paragraph.split(' ', Qt::SkipEmptyParts)) {
      const QString candidate = line.isEmpty() ? word : line + ' ' + word;
      // A line breaks before the word that would pass maxWidth. A single word wider than that
      // stays whole on its own line, since an empty line accepts any word.
      if (!line.isEmpty() && fm.horizontalAdvance(candidate) > maxWidth) {
        out << line;
        line = word;
      } else {
        line = candidate;
      }
    }
    out << line;
  }
  return out.join('\n');
}

namespace {

int ScreenWidthOf(const QWidget* w) {
  const QScreen* screen = w && w->screen() ? w->screen() : QGuiApplication::primaryScreen();
  // Without a screen a very large width is returned, which leaves the 440 limit in
  // AdjustHintSettings to decide.
  return screen ? screen->geometry().width() : 1 << 15;
}

// Shows every hint wrapped to a readable width for a time that grows with its
// length, and widens the combo drop-downs of each newly active window.
class THintWrapper : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::WindowActivate) {
      // Done at activation, when the items have usually been filled in. Returning false lets the
      // window handle the event as usual.
      if (auto* w = qobject_cast<QWidget*>(watched); w && w->isWindow()) WidenComboDropDowns(w);
      return false;
    }
    if (event->type() != QEvent::ToolTip) return false;
    auto* w = qobject_cast<QWidget*>(watched);
    // Hints that look like rich text are left to Qt, because breaking them at spaces could cut
    // through their tags.
    if (!w || w->toolTip().isEmpty() || Qt::mightBeRichText(w->toolTip())) return false;
    // A duration of -1 stands for Qt's default and is raised to 0, so that the length rule alone
    // sets the time.
    const THintSettings s = AdjustHintSettings(w->toolTip(), ScreenWidthOf(w), std::max(0, w->toolTipDuration()));
    const auto* help = static_cast<QHelpEvent*>(event);
    QToolTip::showText(help->globalPos(), WrapHintText(w->toolTip(), QToolTip::font(), s.MaxWidth), w, QRect(),
                       s.HideTimeoutMs);
    // True ends the event here; otherwise the widget would show its own unwrapped hint over this
    // one.
    return true;
  }
};

THintWrapper* gHintWrapper = nullptr;

}  // namespace

void InstallHintWrapper() {
  // A second call does nothing. This matters because the font below is multiplied by the factor
  // and would grow with each call.
  if (gHintWrapper || !qApp) return;
  // Owned by the application: it goes when the application does.
  gHintWrapper = new THintWrapper(qApp);
  // Hints are windows of their own: they follow the font factor here.
  if (const double f = FontFitFactor(); f >= 1.03) {
    QFont font = QToolTip::font();
    if (font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * f);
    QToolTip::setFont(font);
  }
  // Forgets the pointer when the application deletes the filter, so that a later application
  // object can install a new one.
  QObject::connect(gHintWrapper, &QObject::destroyed, [] { gHintWrapper = nullptr; });
  qApp->installEventFilter(gHintWrapper);
}

// The timer is set up here but first started by CaptureDialog. The folder name gets its closing
// slash because file names are simply appended to it.
TGuiSnapshotDriver::TGuiSnapshotDriver(const std::string& outputFolder) : timer_(new QTimer(this)) {
  folder_ = outputFolder;
  if (folder_.empty() || folder_.back() != '/') folder_ += '/';
  QDir().mkpath(QString::fromStdString(folder_));
  timer_->setInterval(700);
  connect(timer_, &QTimer::timeout, this, [this] { TimerTick(); });
  const QScreen* screen = QGuiApplication::primaryScreen();
  const QRect g = screen ? screen->geometry() : QRect();
  layout_ << QString::fromStdString(FmtC("Screen %dx%d, %d PPI", g.width(), g.height(), ScreenPixelsPerInch()));
}

TGuiSnapshotDriver::~TGuiSnapshotDriver() = default;

// Replaces each byte outside the plain letters, digits, '-' and '_', so an accented UTF-8 letter
// becomes two or more underscores. Different names can end up as the same file name.
std::string TGuiSnapshotDriver::SafeFileName(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) c = '_';
  }
  return out;
}

void TGuiSnapshotDriver::Pump() {
  // Handling one event often posts others, such as a layout followed by a paint, so several rounds
  // with short waits are run, at least 90 ms in all.
  for (int i = 0; i < 6; ++i) {
    QApplication::processEvents();
    QThread::msleep(15);
  }
}

bool TGuiSnapshotDriver::SavePng(QWidget* w, const std::string& name) {
  if (!w || !w->isVisible()) return false;
  const QPixmap shot = w->grab();
  return !shot.isNull() && shot.save(QString::fromStdString(folder_ + SafeFileName(name) + ".png"), "PNG");
}

// Pumps before the repaint so that a resize or page change has settled, and after it so that the
// results are drawn. The layout is audited even when no picture could be saved.
void TGuiSnapshotDriver::TakeView(QWidget* form, const std::string& name) {
  Pump();
  form->repaint();
  Pump();
  SavePng(form, name);
  std::vector<std::string> lines;
  AuditFormLayout(form, name + FmtC(" [%dx%d]", form->width(), form->height()), lines);
  for (const std::string& l : lines) layout_ << QString::fromStdString(l);
}

QStringList TGuiSnapshotDriver::FormHintLines(const QWidget* form) {
  QStringList lines;
  if (!form) return lines;
  lines << QString::fromStdString(form->objectName().toStdString() + " (" + form->windowTitle().toStdString() + ")");
  for (const QWidget* w : form->findChildren<QWidget*>()) {
    // Controls of other windows (a file dialog the window keeps) are theirs.
    if (w->window() != form) continue;
    // The line edit inside a combo or spin box is that control's own part.
    const QWidget* p = w->parentWidget();
    if (qobject_cast<const QComboBox*>(p) || qobject_cast<const QAbstractSpinBox*>(p)) continue;
    const bool wanted = qobject_cast<const QLineEdit*>(w) || qobject_cast<const QComboBox*>(w) ||
                        qobject_cast<const QDoubleSpinBox*>(w);
    if (!wanted) continue;
    // A tool tip shows unless the control's own hint switch is off.
    const QVariant own = w->property("ShowHint");
    // A control that never had the property counts as hinted when it has a tool tip; one whose
    // property is false does not.
    const bool hinted = !w->toolTip().isEmpty() && (!own.isValid() || own.toBool());
    QString hint = w->toolTip();
    hint.replace("\r\n", " / ");
    lines << QString::fromStdString(
        FmtC("  %-8s %-40s %s", hinted ? "hint" : "NO HINT", ControlPath(w), hint.toStdString()));
  }
  return lines;
}

void TGuiSnapshotDriver::SnapshotForm(QWidget* form, const std::string& name) {
  if (!form) return;
  hints_ << QString();
  hints_ << FormHintLines(form);
  const int W = form->width(), H = form->height();
  // Equal minimum and maximum sizes mean a window that cannot be resized, so the small variant is
  // left out.
  const bool fixed = form->minimumSize() == form->maximumSize();
  std::vector<std::string> sizes{"design"};
  if (!fixed) sizes.push_back("small");
  std::vector<QTabWidget*> tabs;
  for (QTabWidget* t : form->findChildren<QTabWidget*>())
    if (t->window() == form) tabs.push_back(t);
  for (const std::string& size : sizes) {
    // The small size is a share of the design size with a floor: at 96 PPI, 1200 x 800 becomes 864
    // x 640, while 1000 x 650 is held at 800 x 560.
    if (size == "design")
      form->resize(W, H);
    else
      form->resize(std::max(static_cast<int>(std::nearbyint(0.72 * W)), Scale96(800)),
                   std::max(static_cast<int>(std::nearbyint(0.8 * H)), Scale96(560)));
    Pump();
    if (tabs.empty()) {
      TakeView(form, name + "_" + size);
      continue;
    }
    // A page of a QTabWidget lies in an inner stack, so the holder of a nested tab control is
    // looked up two parents above the page. Without bringing the outer pages forward, the inner
    // tabs would be photographed while hidden.
    for (QTabWidget* tab : tabs) {
      // The pages that hold this tab control come to the front first.
      for (QWidget* child = tab; child && child != form; child = child->parentWidget())
        if (auto* holder =
                qobject_cast<QTabWidget*>(child->parentWidget() ? child->parentWidget()->parentWidget() : nullptr))
          if (holder->indexOf(child) >= 0) holder->setCurrentWidget(child);
      for (int k = 0; k < tab->count(); ++k) {
        tab->setCurrentIndex(k);
        TakeView(form, FmtC("%s_%s_%s_%d", name, size, tab->objectName().toStdString(), k));
      }
      tab->setCurrentIndex(0);
    }
  }
  form->resize(W, H);
  Pump();
}

// showModal is expected to block in its own event loop. The timer fires inside that loop, and
// TimerTick photographs and closes the dialog, which lets showModal return.
void TGuiSnapshotDriver::CaptureDialog(const std::function<void()>& showModal, const std::string& title) {
  layout_ << QString::fromStdString("--- " + title);
  // The list holds plain addresses, and a new dialog may be created where an earlier one was;
  // without this it could be taken for done.
  visited_.clear();
  timer_->start();
  try {
    showModal();
  } catch (const std::exception& e) {
    layout_ << QString::fromStdString(title + ": EXCEPTION " + e.what());
  }
  timer_->stop();
}

void TGuiSnapshotDriver::TimerTick() {
  // SnapshotForm pumps events, so the timer can fire again while a window is being photographed.
  // The flag turns such nested calls away.
  if (busy_) return;
  QWidget* f = QApplication::activeModalWidget();
  if (!f) f = QApplication::activeWindow();
  // The main form is passed over because closing it would end the session being captured.
  if (!f || !f->isVisible() || f == mainForm_) return;
  if (std::find(visited_.begin(), visited_.end(), f) != visited_.end()) return;
  busy_ = true;
  visited_.push_back(f);
  SnapshotForm(f, SafeFileName(f->objectName().toStdString()));
  // A modal dialog is rejected, so its caller sees a cancel and not an acceptance.
  if (auto* d = qobject_cast<QDialog*>(f); d && d->isModal())
    d->reject();
  else
    f->close();
  busy_ = false;
}

void TGuiSnapshotDriver::SnapshotHint(QWidget* control, const std::string& name) {
  if (!control) return;
  // Installed first, as this may enlarge the hint font that is used for measuring and drawing
  // below.
  InstallHintWrapper();
  const THintSettings s =
      AdjustHintSettings(control->toolTip(), ScreenWidthOf(control), std::max(0, control->toolTipDuration()));
  // A hint window of our own, drawn like the toolkit's, below the control.
  QLabel tip(nullptr, Qt::ToolTip | Qt::BypassGraphicsProxyWidget);
  tip.setObjectName("HintWindow");
  tip.setForegroundRole(QPalette::ToolTipText);
  tip.setBackgroundRole(QPalette::ToolTipBase);
  tip.setPalette(QToolTip::palette());
  tip.setFont(QToolTip::font());
  tip.setAutoFillBackground(true);
  tip.setMargin(4);
  tip.setFrameStyle(QFrame::Box | QFrame::Plain);
  // Wrapped with the label's own font, so the line widths match what is drawn. adjustSize must
  // follow, as it takes the size from the text.
  tip.setText(WrapHintText(control->toolTip(), tip.font(), s.MaxWidth));
  tip.adjustSize();
  tip.move(control->mapToGlobal(QPoint(0, control->height() + 4)));
  tip.show();
  Pump();
  SavePng(&tip, name);
  layout_ << QString::fromStdString(FmtC("%s: hint window %dx%d (max width %d, hide after %d ms)", name, tip.width(),
                                         tip.height(), s.MaxWidth, s.HideTimeoutMs));
}

// Writes the lines gathered so far and can be called again, since each file is replaced from the
// start. An error on the layout file raises before the hints file is touched.
void TGuiSnapshotDriver::SaveReports() const {
  const auto save = [this](const char* file, const QStringList& lines) {
    const QString path = QString::fromStdString(folder_ + file);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
      throw EKelvoError("Cannot write " + path.toStdString());
    const QByteArray data = (lines.join('\n') + '\n').toUtf8();
    // A short write, as on a full disk, is treated like a file that cannot be opened.
    if (f.write(data) != data.size()) throw EKelvoError("Cannot write " + path.toStdString());
  };
  save("layout.txt", layout_);
  save("hints.txt", hints_);
}
