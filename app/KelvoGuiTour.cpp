/*
 * A timer walks the window through its tab pages. The first tick lists the pages and audits the
 * window as it stands; each later tick audits the page that the tick before brought to the front
 * and then moves on, so a page has one interval to lay itself out before it is measured. The list
 * is made once, so pages added later are not visited. When it is used up, the timer stops, the
 * form closes and the end hook or the event loop's exit ends the run.
 */
#include "app/KelvoGuiTour.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QTabWidget>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "app/KelvoFormFit.h"
#include "imaging/EnvSettings.h"
#include "imaging/TextFormat.h"

namespace {

std::function<void()> gEndHook;

// Appends one line; a file that cannot be written loses the line, the tour goes on.
void AppendLine(const std::string& file, const std::string& line) {
  if (file.empty()) return;
  QFile f(QString::fromStdString(file));
  if (!f.open(QIODevice::WriteOnly | QIODevice::Append)) return;
  const QByteArray data = QByteArray::fromStdString(line + "\n");
  f.write(data);
}

std::string Now() { return QTime::currentTime().toString("hh:mm:ss.zzz").toStdString(); }

struct TTabPath {
  std::string Path;
  QWidget* Page;
};

// Depth first: a page is listed before the pages nested in it, with paths such as
// "/outer:Images/inner:Detail". Other widgets add nothing to the path. The pages of a tab control
// are reached through widget(i), and the continue keeps its inner children from listing them
// again.
void CollectTabPaths(QWidget* parent, const std::string& prefix, std::vector<TTabPath>& out) {
  for (QObject* o : parent->children()) {
    auto* w = qobject_cast<QWidget*>(o);
    if (!w || w->isWindow()) continue;
    if (auto* tabs = qobject_cast<QTabWidget*>(w)) {
      for (int i = 0; i < tabs->count(); ++i) {
        if (!tabs->isTabVisible(i)) continue;
        QString caption = tabs->tabText(i);
        const std::string line = prefix + "/" + tabs->objectName().toStdString() + ":" + caption.toStdString();
        out.push_back({line, tabs->widget(i)});
        CollectTabPaths(tabs->widget(i), line, out);
      }
      continue;
    }
    CollectTabPaths(w, prefix, out);
  }
}

// The page and every page above it come to the front of their tab controls.
void ShowPage(QWidget* page) {
  for (QWidget* w = page; w && !w->isWindow(); w = w->parentWidget()) {
    QWidget* stack = w->parentWidget();
    // QTabWidget keeps its pages in an inner stack, so the tab control of a page is its
    // grandparent.
    auto* tabs = stack ? qobject_cast<QTabWidget*>(stack->parentWidget()) : nullptr;
    if (tabs && tabs->indexOf(w) >= 0) tabs->setCurrentWidget(w);
  }
}

class TGuiTour : public QObject {
 public:
  TGuiTour(QWidget* form, TGuiTourExtraStep extra)
      : QObject(form), form_(form), timer_(new QTimer(this)), extra_(std::move(extra)) {
    log_ = EnvString("KELVO_GUI_TOUR");
    audit_ = EnvString("KELVO_LAYOUT_AUDIT");
    timer_->setInterval(EnvInt("KELVO_GUI_TOUR_MS", 2500));
    connect(timer_, &QTimer::timeout, this, [this] { Tick(); });
    timer_->start();
  }

 private:
  void Tick() {
    if (!started_) {
      started_ = true;
      AppendLine(log_, FmtC("0 %s %s (start, %dx%d)", Now(), form_->windowTitle().toStdString(), form_->width(),
                            form_->height()));
      CollectTabPaths(form_, std::string(), tabs_);
      index_ = -1;
      AuditStep("start");
    } else if (!current_.empty()) {
      AuditStep(current_);
    }
    ++index_;
    current_.clear();
    if (index_ < static_cast<int>(tabs_.size())) {
      try {
        ShowPage(tabs_[static_cast<std::size_t>(index_)].Page);
      } catch (const std::exception& e) {
        AppendLine(log_, std::string("  ") + e.what());
      }
      current_ = tabs_[static_cast<std::size_t>(index_)].Path;
    }
    if (!current_.empty()) {
      ++steps_;
      AppendLine(log_, FmtC("%d %s %s", steps_, Now(), current_));
      return;
    }
    // Reached once the pages run out; for a form without tab pages that is the first tick, right
    // after the "start" audit.
    timer_->stop();
    if (!audit_.empty()) AppendLine(audit_, FmtC("%d finding(s)", findings_));
    AppendLine(log_, FmtC("%d %s end", steps_ + 1, Now()));
    form_->close();
    if (gEndHook)
      gEndHook();
    else
      QCoreApplication::exit(0);
  }

  void AuditStep(const std::string& step) {
    if (!audit_.empty()) {
      std::vector<std::string> lines;
      const std::string title = form_->objectName().toStdString();
      try {
        AuditFormLayout(form_, title, lines);
      } catch (const std::exception& e) {
        lines.push_back(title + ": audit failed: " + e.what());
      }
      for (const std::string& l : lines) {
        // The set holds the finding without its step, so one that shows on three pages is written
        // and counted once, under the step where it first appeared.
        if (!seen_.insert(l).second) continue;
        AppendLine(audit_, l + "   [" + step + "]");
        ++findings_;
      }
    }
    // Runs without an audit file as well.
    if (extra_) extra_(form_, step);
  }

  QWidget* form_;
  QTimer* timer_;
  TGuiTourExtraStep extra_;
  std::string log_, audit_;
  std::vector<TTabPath> tabs_;
  int index_ = -1;
  std::string current_;
  std::set<std::string> seen_;
  int findings_ = 0;
  int steps_ = 0;
  bool started_ = false;
};

}  // namespace

void SetGuiTourEndHookForTesting(std::function<void()> hook) { gEndHook = std::move(hook); }

bool StartGuiTour(QWidget* form, TGuiTourExtraStep extraStep) {
  if (!form || !EnvIsSet("KELVO_GUI_TOUR")) return false;
  new TGuiTour(form, std::move(extraStep));
  return true;
}
