#include "app/WorkAreaFit.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QEvent>
#include <QLayout>
#include <QMainWindow>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace {

constexpr const char* kWrappedProperty = "KelvoWorkAreaScroll";

// The toolkit's own dialogs (message boxes, file dialogs) size themselves.
bool IsProgramWindow(const QWidget* w) {
  if (!w || !w->isWindow()) return false;
  const Qt::WindowType type = w->windowType();
  if (type == Qt::ToolTip || type == Qt::Popup || type == Qt::SplashScreen || type == Qt::Desktop) return false;
  const QByteArray cls = w->metaObject()->className();
  return !cls.startsWith('Q') || cls == "QDialog" || cls == "QWidget";
}

bool HoldsCloseButton(const QWidget* w) {
  if (!w) return false;
  auto isClose = [](const QAbstractButton* b) { return b->text().remove('&').trimmed() == "Close"; };
  if (auto* b = qobject_cast<const QAbstractButton*>(w); b && isClose(b)) return true;
  for (const QAbstractButton* b : w->findChildren<QAbstractButton*>())
    if (isClose(b)) return true;
  return false;
}

// A row of the layout (a widget or a layout of its own) that holds the Close button.
bool ItemHoldsCloseButton(QLayoutItem* item) {
  if (!item) return false;
  if (item->widget()) return HoldsCloseButton(item->widget());
  if (QLayout* l = item->layout())
    for (int i = 0; i < l->count(); ++i)
      if (ItemHoldsCloseButton(l->itemAt(i))) return true;
  return false;
}

// Moves the window's layout into a scrolling panel; the first or last row of
// the layout that holds the Close button stays outside, where it was.
void WrapInScrollArea(QWidget* w) {
  QLayout* old = w->layout();
  if (!old || old->count() == 0 || w->property(kWrappedProperty).toBool()) return;
  w->setProperty(kWrappedProperty, true);
  QLayoutItem* keep = nullptr;
  bool keepOnTop = false;
  for (int index : {old->count() - 1, 0}) {
    if (old->count() > 1 && ItemHoldsCloseButton(old->itemAt(index))) {
      keepOnTop = index == 0;
      keep = old->takeAt(index);
      break;
    }
  }
  auto* inner = new QWidget;
  inner->setObjectName("WorkAreaPanel");
  inner->setLayout(old);  // takes the layout and its widgets over from the window
  auto* scroll = new QScrollArea;
  scroll->setObjectName("WorkAreaScroll");
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setWidget(inner);
  auto* outer = new QVBoxLayout(w);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  // The kept row's widgets stay the window's children, beside the panel.
  auto addKept = [&] {
    if (!keep) return;
    if (QWidget* kw = keep->widget()) {
      outer->addWidget(kw);
      delete keep;
    } else if (QLayout* kl = keep->layout()) {
      kl->setParent(nullptr);  // no longer the old layout's child
      outer->addLayout(kl);
    }
  };
  if (keepOnTop) addKept();
  outer->addWidget(scroll, 1);
  if (!keepOnTop) addKept();
}

// The window manager's frame (title bar and borders) around the window. It is
// known only once the manager has framed the shown window; before that a frame
// of a usual size is reserved, so that the first placement already leaves room
// for it. Platforms that draw no frame (offscreen, minimal) report theirs at once.
QMargins FrameMargins(const QWidget* w) {
  const QRect frame = w->frameGeometry(), inner = w->geometry();
  const QMargins known(inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
                       frame.bottom() - inner.bottom());
  if (!known.isNull()) return known;
  const QString platform = QGuiApplication::platformName();
  if (platform == "offscreen" || platform == "minimal" || w->windowFlags().testFlag(Qt::FramelessWindowHint))
    return known;
  return ReservedFrameMargins();
}

constexpr const char* kShownAtProperty = "KelvoWorkAreaShownAt";

// The frame arrives with the manager's answer, after the first fit: until it
// is known (or for a few seconds), a window that now sticks out is fitted again.
bool AwaitsItsFrame(const QWidget* w) {
  const QVariant shownAt = w->property(kShownAtProperty);
  if (!shownAt.isValid()) return false;
  return QDateTime::currentMSecsSinceEpoch() - shownAt.toLongLong() < 5000;
}

bool SticksOut(const QWidget* w) {
  const QScreen* screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
  if (!screen || w->isMaximized() || w->isFullScreen()) return false;
  const QRect frame = w->geometry().marginsAdded(FrameMargins(w));
  return !screen->availableGeometry().contains(frame);
}

// A window manager may tell the frame it added without moving or resizing
// the window (the frame's size arrives as a property of its own): no event
// then asks for a second fit, and a window placed at the work area's top
// before its frame was known keeps its title bar above the screen. So the
// window is looked at on a short timer until the time for its frame is over.
void WatchForItsFrame(QWidget* w) {
  auto* timer = new QTimer(w);
  timer->setInterval(50);
  QPointer<QWidget> guarded(w);
  QObject::connect(timer, &QTimer::timeout, timer, [guarded, timer] {
    if (!guarded || !AwaitsItsFrame(guarded)) {
      timer->deleteLater();
      return;
    }
    if (guarded->isVisible() && SticksOut(guarded)) FitWindowToWorkArea(guarded);
  });
  timer->start();
}

class TWorkAreaFitHandler : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (type != QEvent::Show && type != QEvent::Move && type != QEvent::Resize) return false;
    auto* w = qobject_cast<QWidget*>(watched);
    if (!IsProgramWindow(w)) return false;
    if (type == QEvent::Show) {
      w->setProperty(kShownAtProperty, QDateTime::currentMSecsSinceEpoch());
      WatchForItsFrame(w);
    } else if (!w->isVisible() || !AwaitsItsFrame(w) || !SticksOut(w)) {
      return false;
    }
    // After the font fitting of the same show event has enlarged it.
    QPointer<QWidget> guarded(w);
    QTimer::singleShot(0, w, [guarded] {
      if (guarded) FitWindowToWorkArea(guarded);
    });
    return false;
  }
};

}  // namespace

QMargins ReservedFrameMargins() {
  // A title bar of about 30 px and borders of a few pixels at 96 PPI.
  const QScreen* screen = QGuiApplication::primaryScreen();
  const double k = screen ? screen->logicalDotsPerInch() / 96.0 : 1.0;
  const int side = static_cast<int>(std::lround(6 * k)), top = static_cast<int>(std::lround(32 * k));
  return QMargins(side, top, side, side);
}

void InstallWorkAreaFit() {
  static bool installed = false;
  if (installed || !qApp) return;
  installed = true;
  // Never freed: it serves every window until the program ends.
  qApp->installEventFilter(new TWorkAreaFitHandler(qApp));
}

void FitWindowToWorkArea(QWidget* w) {
  if (!IsProgramWindow(w)) return;
  const QScreen* screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect work = screen->availableGeometry();
  const QMargins margins = FrameMargins(w);
  const int marginW = std::max(0, margins.left() + margins.right()),
            marginH = std::max(0, margins.top() + margins.bottom());
  const QSize room(std::max(100, work.width() - marginW), std::max(100, work.height() - marginH));
  const bool mainWindow = qobject_cast<QMainWindow*>(w) != nullptr;
  QSize need = w->minimumSizeHint().expandedTo(w->minimumSize());
  if (!mainWindow && (need.width() > room.width() || need.height() > room.height())) WrapInScrollArea(w);
  // The window may shrink to the room: a layout's larger minimum no longer holds it past the edge.
  if (w->minimumWidth() > room.width() || w->minimumHeight() > room.height())
    w->setMinimumSize(std::min(w->minimumWidth(), room.width()), std::min(w->minimumHeight(), room.height()));
  if (QLayout* l = w->layout(); l && l->sizeConstraint() == QLayout::SetDefaultConstraint &&
                                (need.width() > room.width() || need.height() > room.height()))
    l->setSizeConstraint(QLayout::SetNoConstraint);
  w->setMaximumSize(w->maximumSize().boundedTo(room).expandedTo(w->minimumSize()));
  if (w->isMaximized() || w->isFullScreen()) return;
  const QSize size = w->size().boundedTo(room);
  if (size != w->size()) w->resize(size);
  // Inside the work area, left and top first. A window's position is its
  // frame's top left corner (also where the manager puts a frame yet to come).
  const int fw = size.width() + marginW, fh = size.height() + marginH;
  const int left = w->x(), top = w->y();
  const int x = std::max(work.left(), std::min(left, work.right() + 1 - fw));
  const int y = std::max(work.top(), std::min(top, work.bottom() + 1 - fh));
  if (x != left || y != top) w->move(x, y);
}
