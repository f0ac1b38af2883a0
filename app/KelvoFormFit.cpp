/*
 * Enlarges program windows by a factor from the environment, and separately audits windows for cut
 * texts and misplaced controls. InstallFontFit reads the factor and hooks a filter into the
 * application; a Show event then leads through FitShownWindow to FitFormToFont. A marker object
 * owned by the window records that the fitting is done and at what scale, so showing the window
 * again does not enlarge it twice. The audit changes nothing: AuditFormLayout walks down the
 * visible controls and appends a line of text for what it finds.
 */
#include "app/KelvoFormFit.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QErrorMessage>
#include <QEvent>
#include <QFileDialog>
#include <QFontDialog>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLayout>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QScreen>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabWidget>
#include <QTableView>
#include <QTextDocument>
#include <QToolBar>
#include <QToolButton>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "app/GuiLayout.h"
#include "imaging/EnvSettings.h"
#include "imaging/TextFormat.h"

namespace {

double gFactor = 1.0;
bool gInstalled = false;
// Slack in pixels for the audit. Position and size are rounded separately when scaled, so an edge
// can land a pixel off without anything being wrong.
constexpr int kTolerance = 2;

// nearbyint follows the rounding mode, by default halves to even: 22.5 gives 22 and 151.5 gives
// 152.
int RoundEven(double v) { return static_cast<int>(std::nearbyint(v)); }

// Qt's own dialogs keep their size: they lay themselves out for the font.
bool IsToolkitDialog(const QWidget* w) {
  return qobject_cast<const QMessageBox*>(w) || qobject_cast<const QFileDialog*>(w) ||
         qobject_cast<const QInputDialog*>(w) || qobject_cast<const QColorDialog*>(w) ||
         qobject_cast<const QFontDialog*>(w) || qobject_cast<const QProgressDialog*>(w) ||
         qobject_cast<const QErrorMessage*>(w);
}

// Containers that place their children in their own code (not by a layout the
// window made): their children are not moved by the fitting.
bool ArrangesChildrenItself(const QWidget* parent) {
  // A control without a parent counts as arranged, so the fitting leaves its place alone.
  if (!parent) return true;
  if (qobject_cast<const QTabWidget*>(parent) || qobject_cast<const QStackedWidget*>(parent) ||
      qobject_cast<const QAbstractScrollArea*>(parent) || qobject_cast<const QSplitter*>(parent) ||
      qobject_cast<const QToolBar*>(parent) || qobject_cast<const QMainWindow*>(parent) ||
      qobject_cast<const QStatusBar*>(parent) || qobject_cast<const QMenuBar*>(parent) ||
      qobject_cast<const QAbstractSpinBox*>(parent) || qobject_cast<const QComboBox*>(parent))
    return true;
  // The viewport of a scrolling area holds the area's content.
  return qobject_cast<const QAbstractScrollArea*>(parent->parentWidget()) != nullptr;
}

// Searches nested layouts too, since a widget in an inner row is an item of that row and not of
// the outer layout. No layout at all gives false, which marks the widget as placed by hand.
bool LayoutContains(const QLayout* layout, const QWidget* w) {
  if (!layout) return false;
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (!item) continue;
    if (item->widget() == w) return true;
    if (item->layout() && LayoutContains(item->layout(), w)) return true;
  }
  return false;
}

// Direct children without those that are windows themselves: a dialog owned by this window gets
// its own Show event and must not be scaled along with its owner.
std::vector<QWidget*> ChildWidgets(const QWidget* parent) {
  std::vector<QWidget*> out;
  for (QObject* o : parent->children())
    if (auto* w = qobject_cast<QWidget*>(o); w && !w->isWindow()) out.push_back(w);
  return out;
}

// A parent comes before its own children in the list, the order in which sizes and fonts are later
// applied.
void CollectDepthFirst(QWidget* parent, std::vector<QWidget*>& out) {
  for (QWidget* c : ChildWidgets(parent)) {
    out.push_back(c);
    CollectDepthFirst(c, out);
  }
}

int ScaledConstraint(int v, double f) {
  // 0 means no minimum and QWIDGETSIZE_MAX no maximum; scaling either would turn "no limit" into a
  // real one. A limit of 100 at 1.25 becomes 125.
  if (v <= 0 || v >= QWIDGETSIZE_MAX) return v;
  return std::min(QWIDGETSIZE_MAX, RoundEven(v * f));
}

void ScaleConstraints(QWidget* w, double f) {
  const QSize mn = w->minimumSize();
  const QSize mx = w->maximumSize();
  w->setMinimumSize(ScaledConstraint(mn.width(), f), ScaledConstraint(mn.height(), f));
  w->setMaximumSize(ScaledConstraint(mx.width(), f), ScaledConstraint(mx.height(), f));
}

void ScaleFont(QWidget* w, double f) {
  QFont font = w->font();
  // A font is sized in points or in pixels, and the measure not in use reads -1. Scaling the one
  // in use keeps the font's kind.
  if (font.pointSizeF() > 0)
    font.setPointSizeF(font.pointSizeF() * f);
  else if (font.pixelSize() > 0)
    font.setPixelSize(std::max(1, RoundEven(font.pixelSize() * f)));
  w->setFont(font);
}

QRect WorkArea(const QWidget* form) {
  const QScreen* screen = form->screen() ? form->screen() : QGuiApplication::primaryScreen();
  // Without a screen a square of 32768 pixels stands in, large enough that the limits of the
  // fitting hardly matter.
  return screen ? screen->availableGeometry() : QRect(0, 0, 1 << 15, 1 << 15);
}

// The program's own widgets lay out their children when they are resized:
// they get a resize event once the fitting is done, the window first.
void RerunOwnLayouts(QWidget* form) {
  std::vector<QWidget*> all{form};
  CollectDepthFirst(form, all);
  for (QWidget* w : all) {
    // Toolkit classes are told by the leading Q and skipped, but the window itself gets the event
    // even when it is a plain QDialog.
    if (w != form && QByteArray(w->metaObject()->className()).startsWith('Q')) continue;
    // Old and new size are equal. Calling resize with an unchanged size would send nothing, so the
    // event is built and delivered directly.
    QResizeEvent event(w->size(), w->size());
    QCoreApplication::sendEvent(w, &event);
  }
}

// Shows every program window fitted to the factor the first time it appears.
class TFontFitHandler : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The filter sits on the application and sees the events of objects that are not widgets too;
    // the cast gives null for those, and FitShownWindow refuses it. It runs before the widget
    // handles its Show, and false lets the event go on.
    if (event->type() == QEvent::Show) FitShownWindow(qobject_cast<QWidget*>(watched), gFactor);
    return false;
  }
};

// Removes the mnemonic marks, which are not drawn as characters: "&Save && close" becomes "Save &
// close".
QString Stripped(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (int i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') {
        out += '&';
        ++i;
      }
      continue;
    }
    out += text[i];
  }
  return out;
}

std::string Quoted(const QString& text) { return text.left(60).toStdString(); }

std::string Bounds(const QWidget* w) { return FmtC("(%d,%d %dx%d)", w->x(), w->y(), w->width(), w->height()); }

bool Counted(const QWidget* w, const QWidget* form) {
  // Asks whether the control would show if the form did, so a form that is still hidden can be
  // audited. Controls on a tab page behind the current one are left out.
  return w->isVisibleTo(form) && w->width() > 0 && w->height() > 0;
}

// Direct children of windows, tab controls and scrolling areas are placed by
// them and may lie beyond the visible part on purpose.
bool PlacesChildrenFreely(const QWidget* parent) {
  if (parent->isWindow()) return true;
  if (qobject_cast<const QTabWidget*>(parent) || qobject_cast<const QStackedWidget*>(parent)) return true;
  if (qobject_cast<const QAbstractScrollArea*>(parent)) return true;
  return qobject_cast<const QAbstractScrollArea*>(parent->parentWidget()) != nullptr;  // a viewport
}

QString PlainText(const QLabel* label) {
  QString t = label->text();
  // Decides as the label does whether its text is markup; the tags must go before measuring, or
  // they would count as visible width.
  if (label->textFormat() == Qt::RichText || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(t))) {
    QTextDocument doc;
    doc.setHtml(t);
    return doc.toPlainText();
  }
  return t;
}

// Width a check box or radio button needs besides its text, as the style draws it.
int IndicatorRoom(const QAbstractButton* b) {
  // The style keeps separate measures for radio buttons and check boxes, so the kind is settled
  // first.
  const bool radio = qobject_cast<const QRadioButton*>(b) != nullptr;
  const QStyle* s = b->style();
  const int indicator =
      s->pixelMetric(radio ? QStyle::PM_ExclusiveIndicatorWidth : QStyle::PM_IndicatorWidth, nullptr, b);
  const int spacing =
      s->pixelMetric(radio ? QStyle::PM_RadioButtonLabelSpacing : QStyle::PM_CheckBoxLabelSpacing, nullptr, b);
  return indicator + spacing;
}

void AuditTexts(const QWidget* w, const std::string& title, std::vector<std::string>& lines) {
  const std::string path = ControlPath(w);
  if (const auto* label = qobject_cast<const QLabel*>(w)) {
    const QString text = PlainText(label);
    // A label that shows a picture has no text to cut.
    if (text.isEmpty() || label->pixmap().isNull() == false) return;
    const QRect cr = label->contentsRect();
    const int margin = 2 * label->margin();
    // Wrapped text is cut in height, a single line in width. With 100 pixels of room, a line that
    // needs 102 passes and one that needs 103 is reported.
    if (label->wordWrap()) {
      const int needed = MeasureControlText(label, text, cr.width() - margin).height();
      if (cr.height() + kTolerance < needed)
        lines.push_back(FmtC("%s: TEXT CUT %s (wrapped text needs %d px, height %d): \"%s\"", title, path, needed,
                             cr.height(), Quoted(text)));
    } else {
      const int needed = MeasureControlText(label, text, 0).width();
      if (cr.width() - margin + kTolerance < needed)
        lines.push_back(FmtC("%s: TEXT CUT %s (one line needs %d px, width %d): \"%s\"", title, path, needed,
                             cr.width() - margin, Quoted(text)));
    }
    return;
  }
  if (qobject_cast<const QCheckBox*>(w) || qobject_cast<const QRadioButton*>(w)) {
    const auto* b = static_cast<const QAbstractButton*>(w);
    const QString text = Stripped(b->text());
    if (text.isEmpty()) return;
    const int needed = MeasureControlText(b, text, 0).width() + IndicatorRoom(b);
    if (b->width() + kTolerance < needed)
      lines.push_back(
          FmtC("%s: TEXT CUT %s (needs %d px, width %d): \"%s\"", title, path, needed, b->width(), text.toStdString()));
    return;
  }
  if (qobject_cast<const QPushButton*>(w) || qobject_cast<const QToolButton*>(w)) {
    const auto* b = static_cast<const QAbstractButton*>(w);
    if (const auto* tb = qobject_cast<const QToolButton*>(w); tb && tb->toolButtonStyle() == Qt::ToolButtonIconOnly)
      return;
    const QString text = Stripped(b->text());
    if (text.isEmpty()) return;
    const int needed = MeasureControlText(b, text, 0).width() + 6;
    if (b->width() < needed)
      lines.push_back(
          FmtC("%s: TEXT CUT %s (needs %d px, width %d): \"%s\"", title, path, needed, b->width(), text.toStdString()));
    return;
  }
  if (const auto* combo = qobject_cast<const QComboBox*>(w)) {
    // The widest item counts, not the current one, because the user may choose it later.
    int widest = 0;
    for (int i = 0; i < combo->count(); ++i)
      widest = std::max(widest, MeasureControlText(combo, combo->itemText(i), 0).width());
    if (widest == 0) return;
    const int needed = widest + Scale96(26);
    if (combo->width() + kTolerance < needed)
      lines.push_back(
          FmtC("%s: combo items wider than %s (needs %d px, width %d)", title, path, needed, combo->width()));
    return;
  }
  if (const auto* group = qobject_cast<const QGroupBox*>(w)) {
    const QString text = Stripped(group->title());
    if (text.isEmpty()) return;
    const int needed = MeasureControlText(group, text, 0).width() + 16;
    if (group->width() < needed)
      lines.push_back(FmtC("%s: TEXT CUT %s caption (needs %d px, width %d)", title, path, needed, group->width()));
  }
}

void AuditChildren(const QWidget* parent, const QWidget* form, const std::string& title,
                   std::vector<std::string>& lines) {
  std::vector<const QWidget*> counted;
  for (const QWidget* c : ChildWidgets(parent))
    if (Counted(c, form)) counted.push_back(c);
  // Skips the checks of position and overlap where children may lie outside on purpose; their
  // texts and their own children are still audited below.
  if (!PlacesChildrenFreely(parent)) {
    // A child's geometry is relative to its parent, so the parent's own size is the limit and its
    // position plays no part.
    const int cw = parent->width(), ch = parent->height();
    for (const QWidget* c : counted) {
      const QRect g = c->geometry();
      if (g.x() + g.width() > cw + kTolerance || g.y() + g.height() > ch + kTolerance || g.x() < -kTolerance ||
          g.y() < -kTolerance)
        lines.push_back(FmtC("%s: OUTSIDE %s %s parent client %dx%d", title, ControlPath(c), Bounds(c), cw, ch));
    }
    for (std::size_t i = 0; i < counted.size(); ++i) {
      // The toolkit may lay a splitter handle over the edges of its neighbours to make it easier
      // to grab, so such an overlap is no finding.
      if (qobject_cast<const QSplitterHandle*>(counted[i])) continue;
      for (std::size_t j = i + 1; j < counted.size(); ++j) {
        if (qobject_cast<const QSplitterHandle*>(counted[j])) continue;
        const QRect a = counted[i]->geometry(), b = counted[j]->geometry();
        // The length shared on one axis, negative when there is a gap. A control from 0 to 100 and
        // one starting at 90 share 10; an overlap needs more than the slack on both axes, so
        // neighbours that just touch pass.
        const int ox = std::min(a.x() + a.width(), b.x() + b.width()) - std::max(a.x(), b.x());
        const int oy = std::min(a.y() + a.height(), b.y() + b.height()) - std::max(a.y(), b.y());
        if (ox > kTolerance && oy > kTolerance)
          lines.push_back(FmtC("%s: OVERLAP %s %s x %s %s", title, ControlPath(counted[i]), Bounds(counted[i]),
                               ControlPath(counted[j]), Bounds(counted[j])));
      }
    }
  }
  // Goes down through counted controls alone, so whatever lies inside a hidden panel is not
  // reported.
  for (const QWidget* c : counted) {
    AuditTexts(c, title, lines);
    AuditChildren(c, form, title, lines);
  }
}

}  // namespace

// Fits a window once and tells whether this call did it. Embedded widgets, tool tips, popups,
// splash screens and the toolkit's dialogs are refused before a marker is created for them.
bool FitShownWindow(QWidget* w, double factor) {
  if (!w || !w->isWindow()) return false;
  const Qt::WindowType type = w->windowType();
  if (type == Qt::ToolTip || type == Qt::Popup || type == Qt::SplashScreen) return false;
  if (IsToolkitDialog(w)) return false;
  TFontFitMarker* existing = FindFontFitMarker(w, false);
  if (existing && existing->Done) return false;
  TFontFitMarker* marker = FindFontFitMarker(w, true);
  // Set before the fitting starts, for two reasons: a Show during the fitting must not start it
  // again, and GetFontFitScale answers 1.0 until Done is set.
  marker->Done = true;
  // The window's own layout code reads the scale while the fitting resizes it.
  marker->Scale = factor;
  // Replaces the provisional scale with the one applied, which is 1.0 when the fitting declined,
  // for instance for a window of zero width.
  marker->Scale = FitFormToFont(w, factor);
  if (marker->Scale > 1) RerunOwnLayouts(w);
  return true;
}

// FindFontFitMarker looks for this very name, so both must change together. As a child of the
// window, the marker is freed with it.
TFontFitMarker::TFontFitMarker(QObject* owner) : QObject(owner) { setObjectName("KelvoFontFitDone"); }

double ParseFontFitFactor(const std::string& text) {
  const std::string t = Trim(text);
  if (t.empty()) return 1.0;
  double v = 0;
  // Reads with '.' whatever the locale, and the whole text must be a number: "1.25" gives 1.25,
  // while "1,25" stops at the comma and gives 1.0. The size of the number is not checked here; the
  // callers compare it with 1.03.
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v)) return 1.0;
  return v;
}

double FontFitFactor() { return gFactor; }

bool InstallFontFit() {
  // The environment is read at the first call; later calls answer from the stored factor and do
  // not add a second filter, which would see the same events again.
  if (gInstalled) return gFactor >= 1.03;
  gInstalled = true;
  gFactor = ParseFontFitFactor(EnvString("KELVO_FONT_FIT"));
  if (gFactor < 1.03 || !qApp) return false;
  // Never freed: it serves every window until the program ends.
  qApp->installEventFilter(new TFontFitHandler(qApp));
  return true;
}

TFontFitMarker* FindFontFitMarker(QWidget* form, bool create) {
  if (!form) return nullptr;
  // Searches direct children alone, so that a marker belonging to a dialog owned by this window is
  // not mistaken for the window's own.
  if (auto* m = form->findChild<TFontFitMarker*>("KelvoFontFitDone", Qt::FindDirectChildrenOnly)) return m;
  return create ? new TFontFitMarker(form) : nullptr;
}

double GetFontFitScale(QWidget* form) {
  const TFontFitMarker* m = FindFontFitMarker(form, false);
  return m && m->Done && m->Scale > 0 ? m->Scale : 1.0;
}

double FitFormToFont(QWidget* form, double f) {
  // Written as a negated comparison so that NaN is refused as well; f < 1.03 would let it through.
  if (!form || form->width() <= 0 || form->height() <= 0 || !(f >= 1.03)) return 1.0;
  const QRect work = WorkArea(form);
  const QRect frame = form->frameGeometry();
  // width() leaves out the title bar and borders, but the work area must hold them too. With 1920
  // pixels of room, borders of 10 and a form of 1600 at 1.25, the target is 1910 instead of 2000.
  const int extraW = frame.width() - form->width(), extraH = frame.height() - form->height();
  const int targetW = std::min(RoundEven(form->width() * f), work.width() - extraW);
  const int targetH = std::min(RoundEven(form->height() * f), work.height() - extraH);

  // Everything is recorded before anything moves or grows.
  std::vector<QWidget*> controls;
  // Changing fonts and minimum sizes can resize controls at once and make layouts run. Bounds read
  // after that would already be partly enlarged and would then be scaled a second time.
  CollectDepthFirst(form, controls);
  struct TRecord {
    QWidget* w;
    QRect bounds;
    bool freePlaced;
    bool ownFont;
  };
  std::vector<TRecord> records;
  records.reserve(controls.size());
  for (QWidget* w : controls) {
    QWidget* p = w->parentWidget();
    // True when neither the parent's own code nor a layout places the control, so its position has
    // to be scaled by hand.
    const bool free = !ArrangesChildrenItself(p) && !LayoutContains(p->layout(), w);
    records.push_back({w, w->geometry(), free, w->testAttribute(Qt::WA_SetFont)});
  }

  // Controls without a font of their own inherit the scaled one from here. Scaling them too would
  // apply the factor twice: 10 points at 1.5 would end at 22.5 instead of 15.
  ScaleFont(form, f);
  for (const TRecord& r : records)
    if (r.ownFont) ScaleFont(r.w, f);
  // Limits grow before sizes, here and in the loop below; otherwise an old maximum would hold back
  // the resize that follows.
  ScaleConstraints(form, f);
  for (const TRecord& r : records) {
    ScaleConstraints(r.w, f);
    if (auto* table = qobject_cast<QTableView*>(r.w)) {
      // Column widths set by the user or the program are scaled. Stretched columns and those sized
      // to their contents are left out, since the header works them out itself.
      QHeaderView* h = table->horizontalHeader();
      for (int c = 0; h && c < h->count(); ++c)
        if (h->sectionResizeMode(c) == QHeaderView::Interactive || h->sectionResizeMode(c) == QHeaderView::Fixed)
          h->resizeSection(c, RoundEven(h->sectionSize(c) * f));
    }
    // Uses the recorded bounds, not the present ones. At 1.5 a control at x 15 with width 101 goes
    // to 22 with width 152; a size does not fall below 1.
    if (r.freePlaced)
      r.w->setGeometry(RoundEven(r.bounds.x() * f), RoundEven(r.bounds.y() * f),
                       std::max(1, RoundEven(r.bounds.width() * f)), std::max(1, RoundEven(r.bounds.height() * f)));
  }
  form->resize(std::max(1, targetW), std::max(1, targetH));

  // A window that now sticks out of the work area moves back into it.
  const QRect now = form->frameGeometry();
  int x = now.x(), y = now.y();
  // right() is the last pixel inside, hence the + 1: with a work area ending at 1919 and a frame
  // of 1000, x becomes 920 and the frame ends at 1919. The max keeps the left edge reachable when
  // the frame is wider than the area.
  if (now.right() > work.right()) x = std::max(work.left(), work.right() - now.width() + 1);
  if (now.bottom() > work.bottom()) y = std::max(work.top(), work.bottom() - now.height() + 1);
  if (x != now.x() || y != now.y()) form->move(x, y);
  return f;
}

// A width below 1 measures without wrapping, though line breaks in the text still count. An '&' is
// measured like any other character, which is why button texts and group captions pass through
// Stripped first.
QSize MeasureControlText(const QWidget* control, const QString& text, int width) {
  if (!control) return {};
  const QFontMetrics fm(control->font());
  if (width < 1) return fm.boundingRect(QRect(0, 0, 10000, 10000), Qt::AlignLeft | Qt::AlignTop, text).size();
  // The height of about a million pixels leaves wrapped text room to grow, so the result tells how
  // high it really is at this width.
  return fm.boundingRect(QRect(0, 0, width, 1 << 20), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, text).size();
}

// Names a control by its way down from the window, whose own name is left out: a button "ok" in a
// panel "bottom" gives "bottom.ok". A control without a name appears as its class, such as
// "<QLabel>".
std::string ControlPath(const QWidget* control) {
  if (!control) return std::string();
  std::string own = control->objectName().isEmpty() ? "<" + std::string(control->metaObject()->className()) + ">"
                                                    : control->objectName().toStdString();
  const QWidget* parent = control->parentWidget();
  // The toolkit's own inner parts (a tab control's page stack, a scrolling
  // area's viewport) add nothing a reader would look for.
  while (parent && !parent->isWindow() && parent->objectName().startsWith("qt_")) parent = parent->parentWidget();
  if (control->isWindow() || !parent || parent->isWindow()) return own;
  return ControlPath(parent) + "." + own;
}

namespace {
// A window must lie inside its screen's work area (the screen without the
// task bar), so that all of it, its Close button included, can be reached.
void AuditWindowOnScreen(QWidget* form, const std::string& title, std::vector<std::string>& lines) {
  if (!form->isWindow() || !form->isVisible()) return;
  QScreen* screen = form->screen();
  if (!screen) return;
  const QRect work = screen->availableGeometry();
  const QRect frame = form->frameGeometry();
  // Size is tested before position, because a window larger than the work area must stick out
  // somewhere; one line then tells the cause.
  if (frame.width() > work.width() + kTolerance || frame.height() > work.height() + kTolerance)
    lines.push_back(FmtC("%s: LARGER THAN THE SCREEN window %dx%d, work area %dx%d", title, frame.width(),
                         frame.height(), work.width(), work.height()));
  else if (frame.left() < work.left() - kTolerance || frame.top() < work.top() - kTolerance ||
           frame.right() > work.right() + kTolerance || frame.bottom() > work.bottom() + kTolerance)
    lines.push_back(FmtC("%s: OFF THE SCREEN window (%d,%d %dx%d), work area (%d,%d %dx%d)", title, frame.left(),
                         frame.top(), frame.width(), frame.height(), work.left(), work.top(), work.width(),
                         work.height()));
}
}  // namespace

// Appends to lines without clearing them, so one list can collect several windows. A form without
// a size is skipped, since nothing in it has been laid out.
void AuditFormLayout(QWidget* form, const std::string& title, std::vector<std::string>& lines) {
  if (!form || form->width() <= 0 || form->height() <= 0) return;
  AuditWindowOnScreen(form, title, lines);
  AuditChildren(form, form, title, lines);
}
