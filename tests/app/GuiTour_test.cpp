// The GUI tour: its walk over the tab pages, its log and audit files, and the
// program's tour and GUI snapshots at 1280 x 720 and 1920 x 1080 with the font
// factors 1 and 1.5 (offscreen screens of those sizes; under Xvfb the real
// X server's screen).
#include "app/KelvoGuiTour.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/app/QtTestApp.h"
#include "tests/support/ProcessRunner.h"
#include "tests/support/TestHelpers.h"

namespace {

// Sets the tour's variables for one test and removes them afterwards.
class TTourEnv {
 public:
  // An empty value removes the variable instead of setting it to nothing, which is how a test asks
  // for no audit file or for the default interval.
  TTourEnv(const std::string& log, const std::string& audit, const std::string& ms) {
    Set("KELVO_GUI_TOUR", log);
    Set("KELVO_LAYOUT_AUDIT", audit);
    Set("KELVO_GUI_TOUR_MS", ms);
  }
  // Left set, the variables would reach the tests that follow in this process. The object has to
  // be alive when StartGuiTour runs, so tests create it before RunTour.
  ~TTourEnv() {
    for (const char* n : {"KELVO_GUI_TOUR", "KELVO_LAYOUT_AUDIT", "KELVO_GUI_TOUR_MS"}) unsetenv(n);
  }

 private:
  static void Set(const char* name, const std::string& value) {
    if (value.empty())
      unsetenv(name);
    else
      setenv(name, value.c_str(), 1);
  }
};

// Runs the event loop until the tour ends the application's loops (or 20 s).
bool RunTour(QWidget& form) {
  QEventLoop loop;
  // Ends this loop only: ending the application would end every later loop too.
  SetGuiTourEndHookForTesting([&loop] { loop.quit(); });
  if (!StartGuiTour(&form)) return false;
  bool timedOut = false;
  // The loop is the timer's context object, so a tour that ends in time takes the pending call
  // with it, and the lambda cannot write to timedOut after this function has returned.
  QTimer::singleShot(20000, &loop, [&] {
    timedOut = true;
    loop.quit();
  });
  loop.exec();
  SetGuiTourEndHookForTesting(nullptr);
  return !timedOut;
}

std::vector<std::string> FileLines(const std::string& path) { return Lines(ReadWholeFile(path)); }

// "n hh:mm:ss.zzz text": the number and the text; the time must have its form.
std::pair<int, std::string> Step(const std::string& line) {
  // "2 10:15:30.125 /Pages:A/Inner:X" gives {2, "/Pages:A/Inner:X"}. A line of another form gives
  // -1 and the line itself, which matches no expected step and shows up whole in the failure
  // message.
  static const QRegularExpression re("^(\\d+) \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d (.*)$");
  const QRegularExpressionMatch m = re.match(QString::fromStdString(line));
  if (!m.hasMatch()) return {-1, line};
  return {m.captured(1).toInt(), m.captured(2).toStdString()};
}

class GuiTour : public ::testing::Test {
 protected:
  GuiTour() { TestApplication(); }
  TTempDir dir;

  // Two top-level pages; the first holds a tab control with a visible and a
  // hidden page; a third top-level page is hidden and holds one more tab control.
  void BuildNested(QWidget& form) {
    form.setObjectName("TourForm");
    form.setWindowTitle("Tour window");
    auto* layout = new QVBoxLayout(&form);
    auto* pages = new QTabWidget(&form);
    pages->setObjectName("Pages");
    auto* first = new QWidget;
    auto* firstLayout = new QVBoxLayout(first);
    auto* inner = new QTabWidget(first);
    inner->setObjectName("Inner");
    inner->addTab(new QWidget, "X");
    inner->addTab(new QWidget, "Hidden Y");
    // Stays in the tab control but must not be visited; the same goes for page C below, whose
    // inner tab control would otherwise add a line for Z.
    inner->setTabVisible(1, false);
    firstLayout->addWidget(inner);
    pages->addTab(first, "A");
    pages->addTab(new QWidget, "B");
    auto* hidden = new QWidget;
    auto* hiddenInner = new QTabWidget(hidden);
    hiddenInner->setObjectName("NeverSeen");
    hiddenInner->addTab(new QWidget, "Z");
    pages->addTab(hidden, "C");
    pages->setTabVisible(2, false);
    layout->addWidget(pages);
    form.resize(400, 300);
  }
};

// The start line has number 0, and a page is logged before the tabs inside it: A is 1, its inner X
// is 2, then comes B with 3. Y, C and Z take no number, so the end is 4. An audit without findings
// still writes its count line.
TEST_F(GuiTour, WalksEveryVisiblePageDepthFirstAndEndsTheLoop) {
  QWidget form;
  BuildNested(form);
  form.show();
  const TTourEnv env(dir.File("tour.log"), dir.File("audit.txt"), "20");
  ASSERT_TRUE(RunTour(form));
  EXPECT_FALSE(form.isVisible()) << "the tour closes its window";
  const std::vector<std::string> lines = FileLines(dir.File("tour.log"));
  const std::vector<std::pair<int, std::string>> expected = {
      {0, "Tour window (start, 400x300)"}, {1, "/Pages:A"}, {2, "/Pages:A/Inner:X"}, {3, "/Pages:B"}, {4, "end"}};
  ASSERT_EQ(lines.size(), expected.size()) << ReadWholeFile(dir.File("tour.log"));
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(Step(lines[i]), expected[i]) << lines[i];
  EXPECT_EQ(FileLines(dir.File("audit.txt")), std::vector<std::string>{"0 finding(s)"});
}

// The panel lies beside the tab control and stays in view at each step, so the same fault is met
// again and again. It is written once, marked with the step that saw it first, and the count is 1
// and not the number of sightings.
TEST_F(GuiTour, AFindingSeenOnEveryPageIsWrittenOnceWithItsFirstStep) {
  QWidget form;
  BuildNested(form);
  auto* panel = new QWidget(&form);
  panel->setObjectName("Panel");
  form.layout()->addWidget(panel);
  panel->setMinimumSize(100, 40);
  auto* out = new QLineEdit(panel);
  out->setObjectName("edOut");
  form.show();
  out->setGeometry(-20, 0, 50, 20);  // no layout puts it back
  const TTourEnv env(dir.File("tour.log"), dir.File("audit.txt"), "20");
  ASSERT_TRUE(RunTour(form));
  const std::vector<std::string> audit = FileLines(dir.File("audit.txt"));
  ASSERT_EQ(audit.size(), 2u) << ReadWholeFile(dir.File("audit.txt"));
  EXPECT_EQ(audit[0].rfind("TourForm: OUTSIDE Panel.edOut (-20,0 50x20) parent client ", 0), 0u) << audit[0];
  EXPECT_NE(audit[0].find("   [start]"), std::string::npos) << audit[0];
  EXPECT_EQ(audit[1], "1 finding(s)");
}

TEST_F(GuiTour, WithoutAnAuditFileTheWalkIsLoggedOnly) {
  QWidget form;
  BuildNested(form);
  form.show();
  const TTourEnv env(dir.File("tour.log"), "", "20");
  ASSERT_TRUE(RunTour(form));
  EXPECT_EQ(FileLines(dir.File("tour.log")).size(), 5u);
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(dir.File("audit.txt"))));
}

TEST_F(GuiTour, AWindowWithoutPagesGivesTheStartAndTheEndLine) {
  QWidget form;
  form.setWindowTitle("Plain");
  form.resize(200, 100);
  form.show();
  const TTourEnv env(dir.File("tour.log"), "", "20");
  ASSERT_TRUE(RunTour(form));
  const std::vector<std::string> lines = FileLines(dir.File("tour.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Step(lines[0]), (std::pair<int, std::string>{0, "Plain (start, 200x100)"}));
  EXPECT_EQ(Step(lines[1]), (std::pair<int, std::string>{1, "end"}));
}

// Each walk writes 5 lines, so two give 10. Index 4 is the end of the first run and index 5 the
// start of the second, numbered from 0 again.
TEST_F(GuiTour, ASecondRunAppendsToTheSameLog) {
  for (int run = 0; run < 2; ++run) {
    QWidget form;
    BuildNested(form);
    form.show();
    const TTourEnv env(dir.File("tour.log"), "", "20");
    ASSERT_TRUE(RunTour(form));
  }
  const std::vector<std::string> lines = FileLines(dir.File("tour.log"));
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(Step(lines[4]).second, "end");
  EXPECT_EQ(Step(lines[5]).first, 0);
}

// The log's folder is not created for it, but the walk, the closing of the window and the audit
// file go on as usual.
TEST_F(GuiTour, ALogThatCannotBeWrittenDoesNotStopTheTour) {
  QWidget form;
  BuildNested(form);
  form.show();
  const TTourEnv env(dir.File("missing/folder/tour.log"), dir.File("audit.txt"), "20");
  ASSERT_TRUE(RunTour(form));
  EXPECT_FALSE(form.isVisible());
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(dir.File("missing/folder/tour.log"))));
  EXPECT_EQ(FileLines(dir.File("audit.txt")), std::vector<std::string>{"0 finding(s)"});
}

TEST_F(GuiTour, StartsOnlyWhenAskedAndTakesItsIntervalFromTheEnvironment) {
  QWidget form;
  {
    const TTourEnv env("", "", "");
    EXPECT_FALSE(StartGuiTour(&form));
  }
  const struct {
    const char* ms;
    int interval;
  } cases[] = {{"", 2500}, {"abc", 2500}, {"300", 300}};
  for (const auto& c : cases) {
    QWidget w;
    const TTourEnv env(dir.File("tour.log"), "", c.ms);
    ASSERT_TRUE(StartGuiTour(&w));
    // The bare widget has no timers of its own, so the one found below it belongs to the tour.
    // Text that is no number falls back to 2500 ms, as an empty value does.
    const auto timers = w.findChildren<QTimer*>();
    ASSERT_EQ(timers.size(), 1);
    EXPECT_EQ(timers[0]->interval(), c.interval) << '"' << c.ms << '"';
    EXPECT_TRUE(timers[0]->isActive());
    // The timer's parent is the tour object; deleting it takes the timer along while w is still
    // alive.
    delete timers[0]->parent();  // the tour goes before it ticks
  }
  // Starting alone writes nothing: the log first appears when the timer ticks, which no case here
  // has waited for.
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(dir.File("tour.log"))));
}

// --- The program itself -------------------------------------------------------

struct TScreenCase {
  int Width, Height;
  // Kept as text because it goes unchanged into KELVO_FONT_FIT and, with its dot replaced, into
  // the test's name.
  const char* Fit;
  // The main window's size once shown: as designed (1440 x 900) within the
  // screen, enlarged by the factor within the screen.
  int WindowWidth, WindowHeight;
};

// GoogleTest allows letters, digits and underscores in parameter names, so 1.5 becomes 1_5 and the
// case reads 1280x720_fit1_5. The same name is the case's output folder, which keeps the cases'
// images apart.
std::string CaseName(const TScreenCase& c) {
  std::string fit = c.Fit;
  for (char& ch : fit)
    if (ch == '.') ch = '_';
  return std::to_string(c.Width) + "x" + std::to_string(c.Height) + "_fit" + fit;
}

// The environment of a program run on a screen of the case's size: an
// offscreen screen of that size, or, under Xvfb, the X server's own screen.
std::vector<std::pair<std::string, std::string>> ScreenEnv(const TScreenCase& c, const TTempDir& dir) {
  const char* platform = std::getenv("SKELVANE_GUI_PLATFORM");
  std::string qpa;
  if (platform && *platform) {
    qpa = platform;
  } else {
    const std::string config = dir.File("screen.json");
    // The stream is a temporary that ends with this statement, so the file is flushed and closed
    // before the program is started. It lies in the caller's directory, which has to outlive the
    // run.
    std::ofstream(config)
        << "{\"windowFrameMargins\": false, \"screens\": [{\"name\": \"screen\", \"x\": 0, \"y\": 0, \"width\": "
        << c.Width << ", \"height\": " << c.Height << ", \"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": 1}]}";
    qpa = "offscreen:configfile=" + config;
  }
  return {{"QT_QPA_PLATFORM", qpa}, {"KELVO_CONFIG_DIR", dir.File("config")}, {"KELVO_FONT_FIT", c.Fit}};
}

std::string ProgramPath() { return std::string(SKELVANE_TEST_BINARY_DIR) + "/bin/skelvane"; }

// Pictures and reports go here and not into the temporary directory, so they can still be looked
// at after the test has ended.
std::string ShotsRoot() {
  const char* s = std::getenv("SKELVANE_SHOTS_DIR");
  return s && *s ? std::string(s) : BinaryDir();
}

// A window manager (SKELVANE_WINDOW_MANAGER: its program) in the X server of
// the test for the life of one test: windows then get the manager's frame.
class TWindowManager {
 public:
  TWindowManager() {
    const char* wm = std::getenv("SKELVANE_WINDOW_MANAGER");
    if (!wm || !*wm) return;
    process_.setProgram(QString::fromLocal8Bit(wm));
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start();
    if (process_.waitForStarted(5000)) QThread::msleep(1500);  // until it has taken the screen over
  }
  ~TWindowManager() {
    if (process_.state() == QProcess::NotRunning) return;
    // The manager is asked to end first and is killed after 3 seconds if it has not. The last wait
    // lets the process be gone before QProcess is destroyed.
    process_.terminate();
    if (!process_.waitForFinished(3000)) process_.kill();
    process_.waitForFinished(1000);
  }
  bool Running() const { return process_.state() == QProcess::Running; }

 private:
  QProcess process_;
};

// "(start, WxH)" of the tour's first line: the main window as shown.
QSize StartSize(const std::string& line) {
  // Without a match the size is invalid, -1 x -1. It would pass both upper limits in the tour
  // test, but fails the check on the least height.
  static const QRegularExpression re("\\(start, (\\d+)x(\\d+)\\)");
  const QRegularExpressionMatch m = re.match(QString::fromStdString(line));
  return m.hasMatch() ? QSize(m.captured(1).toInt(), m.captured(2).toInt()) : QSize();
}

// GoogleTest builds a new fixture for each test, so the window manager is up before the program
// starts and is stopped once the test body is done.
class ProgramTour : public ::testing::TestWithParam<TScreenCase> {
 protected:
  TWindowManager wm;
};

TEST_P(ProgramTour, EveryTabIsVisitedAndTheAuditIsEmpty) {
  const TScreenCase& c = GetParam();
  TTempDir dir;
  const std::string shots = ShotsRoot() + "/gui_tour/" + CaseName(c);
  // Images of an earlier run would satisfy the checks for existing files, so the folder is emptied
  // first and made again before the program writes its audit there.
  QDir(QString::fromStdString(shots)).removeRecursively();
  auto env = ScreenEnv(c, dir);
  env.push_back({"KELVO_GUI_TOUR", dir.File("tour.log")});
  env.push_back({"KELVO_GUI_TOUR_MS", "250"});
  env.push_back({"KELVO_LAYOUT_AUDIT", shots + "/audit.txt"});
  env.push_back({"KELVO_GUI_TOUR_SHOTS", shots});
  QDir().mkpath(QString::fromStdString(shots));
  const TProcessRun run = RunTestProcess(ProgramPath(), {}, env, 90);
  ASSERT_FALSE(run.TimedOut);
  EXPECT_EQ(run.ExitCode, 0);
  const std::vector<std::string> log = FileLines(dir.File("tour.log"));
  // Start and end leave 7 pages, the 4 main tabs checked below and 3 more. The images are numbered
  // 0 to 7, one for the start and one for each page; the end line has none.
  ASSERT_EQ(log.size(), 9u) << ReadWholeFile(dir.File("tour.log"));
  if (std::getenv("SKELVANE_GUI_PLATFORM") == nullptr) {
    EXPECT_NE(Step(log[0]).second.find("(start, " + std::to_string(c.WindowWidth) + "x" +
                                       std::to_string(c.WindowHeight) + ")"),
              std::string::npos)
        << log[0];
  } else {
    // On an X server room is kept for a frame the window manager adds (the
    // audit below finds any window past the screen's edge with its frame).
    const QSize start = StartSize(log[0]);
    EXPECT_LE(start.width(), c.WindowWidth) << log[0];
    EXPECT_LE(start.height(), c.WindowHeight) << log[0];
    // At most 60 pixels may go to the frame: a window of 720 has to be at least 660 high.
    EXPECT_GE(start.height(), c.WindowHeight - 60) << log[0];
  }
  const char* tabs[] = {"/PageControl1:1. Instrument and calibration", "/PageControl1:2. Images and registration",
                        "/PageControl1:3. Results: wavefront and Zernike",
                        "/PageControl1:4. Results: PSF, Ronchigram and MTF"};
  const std::string all = ReadWholeFile(dir.File("tour.log"));
  // The added line break makes the tab's name end its line, so a page nested below that tab cannot
  // stand in for it.
  for (const char* t : tabs) EXPECT_NE(all.find(std::string(t) + "\n"), std::string::npos) << t;
  EXPECT_EQ(Step(log.back()).second, "end");
  EXPECT_EQ(FileLines(shots + "/audit.txt"), std::vector<std::string>{"0 finding(s)"})
      << ReadWholeFile(shots + "/audit.txt");
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(shots + "/tour_" + std::to_string(i) + ".png"))) << i;
}

TEST_P(ProgramTour, TheGuiSnapshotsFindNoFaultInAnyWindow) {
  const TScreenCase& c = GetParam();
  TTempDir dir;
  const std::string out = ShotsRoot() + "/gui_snapshots/" + CaseName(c);
  QDir(QString::fromStdString(out)).removeRecursively();
  auto env = ScreenEnv(c, dir);
  env.push_back({"RODDIER_TEST_GUI", out});
  const TProcessRun run = RunTestProcess(ProgramPath(), {}, env, 120);
  ASSERT_FALSE(run.TimedOut);
  EXPECT_EQ(run.ExitCode, 0);
  const std::vector<std::string> layout = FileLines(out + "/layout.txt");
  ASSERT_FALSE(layout.empty());
  EXPECT_EQ(layout[0].rfind("Screen " + std::to_string(c.Width) + "x" + std::to_string(c.Height) + ", ", 0), 0u)
      << layout[0];
  // Titles, the screen line and hint measurements are plain information. Whatever else is in the
  // report counts as a fault, including a dialog that failed with an exception, and comparing with
  // an empty text prints them all.
  std::string findings;
  for (const std::string& l : layout)
    if (l.rfind("---", 0) != 0 && l.rfind("Screen ", 0) != 0 && l.find(": hint window ") == std::string::npos)
      findings += l + "\n";
  EXPECT_EQ(findings, "");
  for (const char* title : {"--- DefocusCalculator", "--- ManualDisc", "--- About", "--- FrameCalibration"})
    EXPECT_NE(std::find(layout.begin(), layout.end(), title), layout.end()) << title;
  for (const char* png : {"Main_design_PageControl1_0.png", "Main_design_PageControl1_3.png",
                          "Main_small_pgSettings_2.png", "HintMain_edDefocusMm.png", "DefocusCalculatorForm_design.png",
                          "ManualDiskMeasureForm_design.png", "About_design.png", "FrameCalibrationForm_design.png"})
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(out + "/" + png))) << png;
  const std::string hints = ReadWholeFile(out + "/hints.txt");
  EXPECT_NE(hints.find("MainForm (Skelvane"), std::string::npos);
  EXPECT_NE(hints.find("  hint     "), std::string::npos);
  EXPECT_NE(hints.find("PanelInstrument.edDefocusMm"), std::string::npos);
}

// The 1440 x 900 design is too large for 1280 x 720, so both factors fill that screen. On 1920 x
// 1080 it fits at factor 1; at 1.5 it would need 2160 x 1350 and is held to the screen.
INSTANTIATE_TEST_SUITE_P(Screens, ProgramTour,
                         ::testing::Values(TScreenCase{1280, 720, "1", 1280, 720},
                                           TScreenCase{1280, 720, "1.5", 1280, 720},
                                           TScreenCase{1920, 1080, "1", 1440, 900},
                                           TScreenCase{1920, 1080, "1.5", 1920, 1080}),
                         [](const ::testing::TestParamInfo<TScreenCase>& p) { return CaseName(p.param); });

}  // namespace
