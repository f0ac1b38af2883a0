/*
 * Runs a job on its own thread while the window stays alive, or inline on the caller's thread.
 * Start launches the thread, holds the window's commands and filters the application's events; a
 * timer then polls control_, through which the job reports progress and receives the stop. The
 * thread's end is queued to ThreadEnded, which joins it, takes its error, releases the window and
 * emits Finished. Run builds on Start and waits in a local event loop.
 */
#include "app/RunWorker.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QScrollBar>
#include <QTabBar>
#include <QTimer>
#include <QWidget>

#include <cfenv>
#include <cmath>

#include "analyses/MultiPlaneWorker.h"
#include "imaging/KelvoErrors.h"

namespace {
// Input that only looks: another page, a menu opened, a view scrolled. It
// changes nothing the run works on, so it is answered during a run.
bool OnlyLooks(const QWidget* widget, QEvent::Type type) {
  // The event may go to an inner child, such as a scroll area's viewport, so the parents are
  // searched too, up to but not including the window.
  for (const QWidget* w = widget; w && !w->isWindow(); w = w->parentWidget()) {
    if (qobject_cast<const QTabBar*>(w) || qobject_cast<const QMenuBar*>(w) || qobject_cast<const QScrollBar*>(w))
      return true;
    if (type == QEvent::Wheel && qobject_cast<const QAbstractScrollArea*>(w)) return true;
  }
  return false;
}

// The type behind an exception_ptr shows only by rethrowing it; no error counts as no stop.
bool IsStopError(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const ECalculationStopped&) {
    return true;
  } catch (...) {
    return false;
  }
}

bool IsUserInput(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::Drop: return true;
    default: return false;
  }
}
}  // namespace

TRunWorker::TRunWorker(QObject* owner) : QObject(owner) {
  timer_ = new QTimer(this);
  timer_->setInterval(PollMs);
  connect(timer_, &QTimer::timeout, this, [this] { Poll(); });
}

TRunWorker::~TRunWorker() {
  // The job uses control_ and this object, so the thread has to be joined before the members go.
  // Finished is not emitted here.
  if (!running_) return;
  Stop();
  thread_->Join();
  thread_.reset();
  running_ = false;
  if (qApp) qApp->removeEventFilter(this);
  QApplication::restoreOverrideCursor();
}

void TRunWorker::Attach(QProgressBar* bar, TStatusSink status, QAbstractButton* stop, bool hideWhenIdle) {
  bar_ = bar;
  status_ = std::move(status);
  stop_ = stop;
  hideWhenIdle_ = hideWhenIdle;
  if (bar && hideWhenIdle) bar->setVisible(Running());
  if (stop) {
    stop->setEnabled(Running());
    if (hideWhenIdle) stop->setVisible(Running());
    connect(stop, &QAbstractButton::clicked, this, [this] { Stop(); });
  }
}

// Without a window, or after it is destroyed, the event filter lets everything pass and
// HoldActions finds nothing to hold.
void TRunWorker::GuardWindow(QWidget* window) { window_ = window; }

bool TRunWorker::Start(TJob job) {
  if (running_) return false;
  // Cleared before the thread exists, so that a stop asked of the last run cannot end this one.
  control_.Reset();
  error_ = nullptr;
  stopped_ = false;
  shownRevision_ = -1;
  start_ = end_ = std::chrono::steady_clock::now();
  thread_ = std::make_unique<TRunThread>();
  // The end is told on the thread's own; the window learns it on its own.
  thread_->Start(
      control_, [this, job = std::move(job)] { job(control_); },
      [this] {
        // This callback runs on the worker thread. The call is queued because ThreadEnded joins
        // that thread, which cannot wait for itself.
        QMetaObject::invokeMethod(
            this, [this] { ThreadEnded(); }, Qt::QueuedConnection);
      },
      TRunThread::DefaultStackBytes);
  // Setting this after the thread has started is in time even for a very short job, since its end
  // waits in this thread's event queue.
  running_ = true;
  HoldActions(true);
  if (qApp) qApp->installEventFilter(this);
  if (status_) status_(QString());
  if (bar_) {
    bar_->setRange(0, 0);  // busy until the job counts its work
    bar_->setVisible(true);
  }
  if (stop_) {
    stop_->setEnabled(true);
    stop_->setVisible(true);
  }
  // Override cursors form a stack: this one is taken off once, by ThreadEnded or by the
  // destructor.
  QApplication::setOverrideCursor(Qt::BusyCursor);
  timer_->start();
  return true;
}

void TRunWorker::Run(TJob job, bool onThisThread) {
  // Inline, running_ stays false: no timer, no event filter, no Finished. The stop comes through
  // the outer control.
  if (onThisThread) {
    if (running_) throw EKelvoError("Another calculation of this window is running.");
    control_.Reset();
    error_ = nullptr;
    start_ = std::chrono::steady_clock::now();
    // Inside an unattended job the job's stop reaches this run too.
    const TRunControl* outer = CurrentRunControl();
    // When the current run is already this control, it must not become its own outer.
    control_.SetOuter(outer == &control_ ? nullptr : outer);
    TRunControlScope scope(control_);
    try {
      job(control_);
    } catch (...) {
      // Kept rather than passed on at once, so that end_ and stopped_ are set before the caller
      // sees the exception.
      error_ = std::current_exception();
    }
    end_ = std::chrono::steady_clock::now();
    stopped_ = IsStopError(error_) && control_.OwnStopRequested();
    if (error_) std::rethrow_exception(error_);
    return;
  }
  if (!Start(std::move(job))) throw EKelvoError("Another calculation of this window is running.");
  QEventLoop loop;
  connect(this, &TRunWorker::Finished, &loop, &QEventLoop::quit);
  // If the run has already ended, Finished is past and nothing would quit the loop, so it is not
  // entered.
  if (Running()) loop.exec();
  // An application that ends quits every event loop, this one too, while the
  // job still works on the caller's variables: it is waited for here.
  if (Running()) {
    thread_->Join();
    ThreadEnded();
  }
  if (error_) std::rethrow_exception(error_);
}

void TRunWorker::Stop() {
  if (!running_) return;
  control_.RequestStop();
  if (stop_) stop_->setEnabled(false);
  // Shows the stopping status now instead of at the next timer tick; the job itself is not waited
  // for.
  Poll();
}

double TRunWorker::ElapsedSeconds() const {
  // Counts on during a run and stays at the job's length afterwards.
  const auto end = running_ ? std::chrono::steady_clock::now() : end_;
  return std::chrono::duration<double>(end - start_).count();
}

QString TRunWorker::StatusText() const {
  const TRunProgress p = control_.Snapshot();
  return QString::fromStdString(MultiPlaneRunningStatus(p.StopRequested, ElapsedSeconds(), p.Text));
}

void TRunWorker::ShowProgress(const TRunProgress& p) {
  if (bar_) {
    // A negative fraction means that nothing is counted. 0.256 puts the bar at 256 of 1000; if
    // counting then ceases, the bar keeps that position, and only a bar still at 0 turns busy
    // again.
    if (p.Fraction >= 0) {
      if (bar_->maximum() != 1000) bar_->setRange(0, 1000);
      bar_->setValue(static_cast<int>(std::lround(p.Fraction * 1000)));
    } else if (bar_->maximum() != 0 && bar_->value() <= 0) {
      bar_->setRange(0, 0);
    }
  }
  if (status_ && running_) status_(StatusText());
}

void TRunWorker::Poll() {
  const TRunProgress p = control_.Snapshot();
  ShowProgress(p);
  // The status line is renewed at every tick because its seconds move; the signal goes out only
  // for a new revision.
  if (p.Revision != shownRevision_) {
    shownRevision_ = p.Revision;
    emit ProgressChanged(QString::fromStdString(p.Text), p.Fraction);
  }
}

void TRunWorker::ThreadEnded() {
  // Run may have done this work already; the queued call that arrives later then finds running_
  // false.
  if (!running_) return;
  thread_->Join();
  // Read before the reset, which destroys the thread object holding it.
  error_ = thread_->Error();
  thread_.reset();
  running_ = false;
  end_ = std::chrono::steady_clock::now();
  timer_->stop();
  if (qApp) qApp->removeEventFilter(this);
  HoldActions(false);
  QApplication::restoreOverrideCursor();
  // Stopped by this worker's Stop; a stop error raised otherwise (a job's
  // request, the fit's own flag) is a failure for the caller to report.
  stopped_ = error_ && control_.OwnStopRequested();
  const TRunProgress p = control_.Snapshot();
  if (bar_) {
    bar_->setRange(0, 1000);
    bar_->setValue(error_ ? 0 : 1000);
  }
  if (stop_) {
    stop_->setEnabled(false);
    if (hideWhenIdle_) stop_->setVisible(false);
  }
  if (bar_ && hideWhenIdle_) bar_->setVisible(false);
  shownRevision_ = p.Revision;
  // Comes last, so that a slot sees the final outcome and may call Start again.
  emit Finished();
}

bool TRunWorker::eventFilter(QObject* watched, QEvent* event) {
  if (!running_ || !window_) return false;
  // Tested before IsUserInput, which does not list Close and would let it through.
  if (event->type() == QEvent::Close && watched == window_.data()) {
    event->ignore();
    if (status_) status_("The calculation is running - press Stop first.");
    return true;
  }
  if (!IsUserInput(event->type())) return false;
  // Shortcut events go to actions and shortcut objects, not only to widgets, so the widget test
  // below would let them pass.
  if (event->type() == QEvent::Shortcut) return true;  // the window's actions wait for the end
  auto* widget = qobject_cast<QWidget*>(watched);
  // The filter sits on the whole application; input to other windows, such as dialogs, goes
  // through.
  if (!widget || widget->window() != window_.data()) return false;
  if (stop_ && (widget == stop_.data() || stop_->isAncestorOf(widget))) return false;
  if (OnlyLooks(widget, event->type())) return false;
  return true;
}

void TRunWorker::HoldActions(bool hold) {
  if (hold) {
    // The menus open during a run, their commands wait for its end (greyed).
    held_.clear();
    if (!window_) return;
    for (QAction* a : window_->findChildren<QAction*>()) {
      // Actions already disabled are not recorded, so the end of the run does not enable them.
      // Those that open a menu stay enabled.
      if (!a->isEnabled() || a->isSeparator() || a->menu()) continue;
      a->setEnabled(false);
      held_.push_back(a);
    }
    return;
  }
  // An action deleted during the run reads as null here and is passed over.
  for (const QPointer<QAction>& a : held_)
    if (a) a->setEnabled(true);
  held_.clear();
}
