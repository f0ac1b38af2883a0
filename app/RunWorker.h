// The one way a window runs long work: on a worker thread, with its progress
// shown as it moves, a Stop that ends it at the calculation's next check, and
// the window painting and answering all the while.
//
// The job runs on a TRunThread (imaging/RunThread.h) and gets the run's
// TRunControl (the current run of the job's thread, so the solvers' stop
// check sees the window's Stop, and the window's own run, when it runs inside
// a job, stops with that job); it must not touch widgets: it
// computes into its own variables, and the window takes them over only when
// the job returned normally, so a stopped or failed run leaves the previous
// result as it was. While a job runs, user input to the guarded window other
// than to the Stop button is ignored (painting, timers and moving the window
// go on); closing it says to press Stop first.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "imaging/RunControl.h"
#include "imaging/RunThread.h"

class QAbstractButton;
class QAction;
class QProgressBar;
class QTimer;
class QWidget;

class TRunWorker : public QObject {
  Q_OBJECT

 public:
  using TJob = std::function<void(TRunControl& control)>;

  explicit TRunWorker(QObject* owner = nullptr);
  // A running job is asked to stop and waited for.
  ~TRunWorker() override;

  using TStatusSink = std::function<void(const QString& text)>;
  // Where the run shows itself (each may be empty): the bar follows the
  // reported fraction (busy while nothing is counted) and shows only during a
  // run when hideWhenIdle; the status line is cleared at the start and then
  // reads the running status; the Stop button is enabled (and shown) only
  // while a job runs, and stops it.
  void Attach(QProgressBar* bar, TStatusSink status, QAbstractButton* stop, bool hideWhenIdle = false);
  // The window whose input is held while a job runs: its pages, menus and
  // scroll bars still answer, its commands are greyed until the run ends.
  void GuardWindow(QWidget* window);

  // Starts the job on a new thread; false when one runs already. Finished
  // follows on this object's thread.
  bool Start(TJob job);
  // Starts the job and waits for it in a local event loop, so the caller's
  // code goes on in its order after the job; rethrows the job's exception
  // (ECalculationStopped or the fit's stop error after a Stop).
  // With onThisThread the job runs inline instead (an unattended job keeps
  // its single-threaded order of events); the stop still reaches it.
  void Run(TJob job, bool onThisThread = false);
  // Asks the running job to stop at its next check.
  void Stop();

  bool Running() const { return running_; }
  TRunControl& Control() { return control_; }
  // The outcome of the last run.
  bool Stopped() const { return stopped_; }
  std::exception_ptr Error() const { return error_; }
  // Seconds since the start of the running (or last) job.
  double ElapsedSeconds() const;
  // "Calculating (n s): <progress>", "Stopping (n s): ..." after a Stop.
  QString StatusText() const;

  // Interval of the progress poll, milliseconds.
  static constexpr int PollMs = 100;

 signals:
  void ProgressChanged(const QString& text, double fraction);
  void Finished();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Poll();
  void ThreadEnded();
  void ShowProgress(const TRunProgress& progress);
  // The guarded window's enabled commands disabled for the run, and back.
  void HoldActions(bool hold);

  TRunControl control_;
  std::unique_ptr<TRunThread> thread_;
  bool running_ = false;
  QTimer* timer_ = nullptr;
  QPointer<QProgressBar> bar_;
  TStatusSink status_;
  bool hideWhenIdle_ = false;
  QPointer<QAbstractButton> stop_;
  QPointer<QWidget> window_;
  std::vector<QPointer<QAction>> held_;
  std::exception_ptr error_;
  bool stopped_ = false;
  int shownRevision_ = -1;
  std::chrono::steady_clock::time_point start_{};
  std::chrono::steady_clock::time_point end_{};
};
