#include "app/WorkAreaFit.h"

#include <QAbstractButton>
#include <QApplication>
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

class TWorkAreaFitHandler : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) {
      auto* w = qobject_cast<QWidget*>(watched);
      if (IsProgramWindow(w)) {
        // After the font fitting of the same show event has enlarged it.
        QPointer<QWidget> guarded(w);
        QTimer::singleShot(0, w, [guarded] {
          if (guarded) FitWindowToWorkArea(guarded);
        });
      }
    }
    return false;
  }
};

}  // namespace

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
  const QRect frame = w->frameGeometry();
  const int marginW = std::max(0, frame.width() - w->width()), marginH = std::max(0, frame.height() - w->height());
  const QSize room(std::max(100, work.width() - marginW), std::max(100, work.height() - marginH));
  const bool mainWindow = qobject_cast<QMainWindow*>(w) != nullptr;
  QSize need = w->minimumSizeHint().expandedTo(w->minimumSize());
  if (!mainWindow && (need.width() > room.width() || need.height() > room.height())) {
    WrapInScrollArea(w);
    w->setMinimumSize(std::min(w->minimumWidth(), room.width()), std::min(w->minimumHeight(), room.height()));
  }
  w->setMaximumSize(w->maximumSize().boundedTo(room).expandedTo(w->minimumSize()));
  if (w->isMaximized() || w->isFullScreen()) return;
  const QSize size = w->size().boundedTo(room);
  if (size != w->size()) w->resize(size);
  // Inside the work area, left and top first.
  const int fw = size.width() + marginW, fh = size.height() + marginH;
  const int x = std::max(work.left(), std::min(w->frameGeometry().left(), work.right() + 1 - fw));
  const int y = std::max(work.top(), std::min(w->frameGeometry().top(), work.bottom() + 1 - fh));
  if (x != w->frameGeometry().left() || y != w->frameGeometry().top()) w->move(x, y);
}
