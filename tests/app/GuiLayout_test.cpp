/*
 * Checks the layout helpers against exact pixel positions, widths and texts, and the snapshot
 * driver against the images and report lines it leaves in a folder. A shared fixture brings the
 * application up before the first widget exists and pins the screen at 96 PPI, so a design value
 * equals its pixel value and expectations can be plain numbers. Tests that need another resolution
 * override it themselves, and teardown drops the override. Text widths depend on the installed
 * font, so they are compared with QFontMetrics instead of literals.
 */
#include "app/GuiLayout.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>
#include <string>

#include "imaging/KelvoErrors.h"
#include "tests/app/QtTestApp.h"
#include "tests/support/TestHelpers.h"

namespace {

class GuiLayout : public ::testing::Test {
 protected:
  // Before any widget member of a derived fixture exists.
  GuiLayout() { TestApplication(); }
  // Scale96(n) is n at this resolution. A derived fixture that overrides SetUp has to call this
  // one, as GuiLayoutGrid does, or its pixel literals stop holding.
  void SetUp() override { SetScreenPixelsPerInchForTesting(96); }
  void TearDown() override { SetScreenPixelsPerInchForTesting(0); }
};

struct TScaleCase {
  int ppi;
  int n;
  int expected;
};

TEST_F(GuiLayout, Scale96RoundsLikeMulDiv) {
  const TScaleCase cases[] = {
      {96, 440, 440}, {144, 440, 660}, {144, 12, 18}, {144, 1, 2}, {144, -1, -2},   {120, 1, 1},
      {120, 2, 3},    {120, -2, -3},   {72, 3, 2},    {192, 0, 0}, {120, 560, 700},
  };
  for (const auto& c : cases) {
    SetScreenPixelsPerInchForTesting(c.ppi);
    EXPECT_EQ(Scale96(c.n), c.expected) << c.n << " at " << c.ppi << " PPI";
  }
  SetScreenPixelsPerInchForTesting(150);
  EXPECT_EQ(ScaleDesign(120, 120), 150);
  SetScreenPixelsPerInchForTesting(0);
  EXPECT_GT(ScreenPixelsPerInch(), 0);
}

class GuiLayoutFlow : public GuiLayout {
 protected:
  // Owns the boxes and is never shown, so isVisible() is false for all of them. They are still
  // expected to be placed: a box leaves the flow through an explicit hide(), not through its
  // parent's state.
  QWidget parent;
  QWidget* Box(int w, int h) {
    auto* c = new QWidget(&parent);
    c->resize(w, h);
    return c;
  }
};

// A nullptr separates groups, which wrap as a whole. The numbers are left 10, top 5, limit 150,
// then gaps of 8 between groups, 6 between rows and 4 within a group. Row 2 starts at 5 + 30 + 6 =
// 41, and C, 20 high in a row of 24, is moved down by 2.
TEST_F(GuiLayoutFlow, SecondGroupThatDoesNotFitStartsARowAtLeft) {
  QWidget* a = Box(50, 20);
  QWidget* b = Box(40, 30);
  QWidget* c = Box(60, 20);
  QWidget* d = Box(30, 24);
  // Group 1 is 50 + 4 + 40 = 94 wide; group 2 would end at 10 + 94 + 8 + 94 > 150.
  const int bottom = FlowLayoutControls({a, b, nullptr, c, d}, 10, 5, 150, 8, 6, 4);
  EXPECT_EQ(a->pos(), QPoint(10, 5 + 5));  // centred in the row of height 30
  EXPECT_EQ(b->pos(), QPoint(64, 5));
  EXPECT_EQ(c->pos(), QPoint(10, 5 + 30 + 6 + 2));
  EXPECT_EQ(d->pos(), QPoint(74, 41));
  EXPECT_EQ(bottom, 41 + 24);
}

// A hidden control gives up its width and its gap of 4. C then ends at 68 + 60 = 128, within 130;
// with B counted it would end at 10 + 94 + 8 + 60 = 172 and wrap.
TEST_F(GuiLayoutFlow, GroupsThatFitShareARowAndHiddenControlsTakeNoRoom) {
  QWidget* a = Box(50, 20);
  QWidget* b = Box(40, 20);
  QWidget* c = Box(60, 20);
  b->hide();
  // Without B the first group is 50 wide, so C fits at 10 + 50 + 8 = 68.
  const int bottom = FlowLayoutControls({a, b, nullptr, c}, 10, 0, 130, 8, 6, 4);
  EXPECT_EQ(a->pos(), QPoint(10, 0));
  EXPECT_EQ(c->pos(), QPoint(68, 0));
  EXPECT_EQ(bottom, 20);
}

// Each new row starts at the last one's top plus its height plus 2: 12, then 12 + 10 + 2 = 24,
// then 24 + 12 + 2 = 38. The last sum also shows that the hidden control's group opens no empty
// row of its own.
TEST_F(GuiLayoutFlow, BreakForcesANewRowAndWideGroupsArePlacedWhole) {
  QWidget* a = Box(30, 10);
  QWidget* b = Box(30, 10);
  QWidget* wide1 = Box(300, 12);
  QWidget* wide2 = Box(300, 12);
  QWidget* hidden = Box(10, 10);
  hidden->hide();
  QWidget* c = Box(20, 10);
  const int bottom = FlowLayoutControls({a, FlowBreak(), b, nullptr, wide1, wide2, FlowBreak(), hidden, nullptr, c}, 0,
                                        0, 200, 5, 2, 3);
  EXPECT_EQ(a->pos(), QPoint(0, 0));
  EXPECT_EQ(b->pos(), QPoint(0, 12));        // after the break
  EXPECT_EQ(wide1->pos(), QPoint(0, 24));    // too wide for any row: a row of its own
  EXPECT_EQ(wide2->pos(), QPoint(303, 24));  // never split
  EXPECT_EQ(c->pos(), QPoint(0, 38));        // the break before the hidden group still holds
  EXPECT_EQ(bottom, 48);
}

TEST_F(GuiLayoutFlow, NothingVisibleReturnsTop) {
  QWidget* a = Box(30, 10);
  a->hide();
  EXPECT_EQ(FlowLayoutControls({}, 3, 17, 100, 4, 4, 4), 17);
  EXPECT_EQ(FlowLayoutControls({nullptr, a, FlowBreak()}, 3, 17, 100, 4, 4, 4), 17);
}

TEST_F(GuiLayout, WrappedLabelGrowsWithItsTextWithinItsLimits) {
  QWidget parent;
  auto* label = new QLabel(QString("word ").repeated(60), &parent);
  const QFontMetrics fm(label->font());
  const int oneLine = fm.height();

  // The last two arguments are the least and the greatest height. Zero sets no limit, so the label
  // gets what its text needs plus 2 pixels.
  int bottom = PlaceWrappedLabel(label, 7, 11, 120, 0, 0);
  EXPECT_TRUE(label->wordWrap());
  EXPECT_GT(label->height(), 3 * oneLine);
  EXPECT_EQ(label->height(), WrappedTextHeight(label, label->text(), 120) + 2);
  EXPECT_EQ(label->geometry().topLeft(), QPoint(7, 11));
  EXPECT_EQ(label->width(), 120);
  EXPECT_EQ(bottom, 11 + label->height());
  EXPECT_TRUE(label->toolTip().isEmpty());

  // Two lines are too few for 60 words at this width, so the height is cut and the tooltip carries
  // the whole text.
  bottom = PlaceWrappedLabel(label, 0, 0, 120, 0, oneLine * 2);
  EXPECT_EQ(label->height(), oneLine * 2);
  EXPECT_EQ(label->toolTip(), label->text());
  EXPECT_EQ(bottom, oneLine * 2);

  label->setText("x");
  PlaceWrappedLabel(label, 0, 0, 3, 40, 0);
  EXPECT_EQ(label->width(), 10);
  EXPECT_EQ(label->height(), 40);
  EXPECT_EQ(PlaceWrappedLabel(nullptr, 0, 9, 100, 0, 0), 9);
}

// The times follow 8000 ms plus 60 ms a character, capped at 60000: 10 characters give 8600, while
// 900 would give 62000. The second argument is the time already set; it wins when longer, even
// past the cap.
TEST_F(GuiLayout, HintsLastLongerForLongerTexts) {
  EXPECT_EQ(HintHideTimeout(QString(900, 'a'), 0), 60000);
  EXPECT_EQ(HintHideTimeout(QString(10, 'a'), 0), 8600);
  EXPECT_EQ(HintHideTimeout(QString(10, 'a'), 9000), 9000);
  EXPECT_EQ(HintHideTimeout(QString(900, 'a'), 70000), 70000);

  QWidget w;
  SetControlHint(&w, std::string("Some help"));
  EXPECT_EQ(w.toolTip(), "Some help");
  EXPECT_TRUE(w.property("ShowHint").toBool());
  EXPECT_EQ(w.toolTipDuration(), 8540);
  SetControlHint(&w, std::string());
  EXPECT_TRUE(w.toolTip().isEmpty());
  EXPECT_FALSE(w.property("ShowHint").toBool());
  SetControlHint(nullptr, std::string("ignored"));
}

class GuiLayoutGrid : public GuiLayout {
 protected:
  std::unique_ptr<QTableWidget> grid = std::make_unique<QTableWidget>(3, 3);
  void SetUp() override {
    GuiLayout::SetUp();
    grid->resize(400, 200);
    grid->show();
    // The viewport has its real width once the show and resize events are handled, and the stretch
    // test computes from it.
    QApplication::processEvents();
    for (int c = 0; c < 3; ++c) grid->setColumnWidth(c, 50);
  }
  void Cell(int row, int column, const QString& text) { grid->setItem(row, column, new QTableWidgetItem(text)); }
};

// The other two columns and 2 spare pixels come off the viewport width, so a viewport of 380 would
// give 278. Asserting more than 200 keeps that rest well above the minimum of 30.
TEST_F(GuiLayoutGrid, StretchedColumnTakesTheRestOrItsMinimum) {
  const int client = grid->viewport()->width();
  ASSERT_GT(client, 200);
  StretchGridColumn(grid.get(), 1, 30);
  EXPECT_EQ(grid->columnWidth(1), client - 100 - 2);
  EXPECT_EQ(grid->columnWidth(0), 50);

  grid->setColumnWidth(0, client);
  StretchGridColumn(grid.get(), 1, 30);
  EXPECT_EQ(grid->columnWidth(1), 30);

  StretchGridColumn(grid.get(), 3, 30);
  StretchGridColumn(grid.get(), -1, 30);
  StretchGridColumn(nullptr, 0, 30);
  EXPECT_EQ(grid->columnWidth(2), 50);
}

TEST_F(GuiLayoutGrid, ColumnsWidenToTheirWidestTextAndNeverNarrow) {
  const QFontMetrics fm(grid->font());
  const QString longText = "A rather long cell text, wider than fifty pixels";
  Cell(0, 0, "ab");
  Cell(2, 0, longText);
  Cell(1, 2, longText);
  EXPECT_EQ(MeasureGridColumn(grid.get(), 0), fm.horizontalAdvance(longText) + Scale96(12));
  EXPECT_EQ(MeasureGridColumn(grid.get(), 1), 0);
  EXPECT_EQ(MeasureGridColumn(grid.get(), 5), 0);
  EXPECT_EQ(MeasureGridColumn(nullptr, 0), 0);

  grid->setColumnWidth(1, 80);
  // A limit of 0 means none. Column 1 has no items and measures 0, yet keeps its 80, since columns
  // are widened and not narrowed.
  AutoSizeGridColumns(grid.get(), 0);
  EXPECT_EQ(grid->columnWidth(0), fm.horizontalAdvance(longText) + 12);
  EXPECT_EQ(grid->columnWidth(1), 80);

  grid->setColumnWidth(2, 50);
  // Column 2 holds the long text too, but the limit of 70 stops it there.
  AutoSizeGridColumns(grid.get(), 70);
  EXPECT_EQ(grid->columnWidth(2), 70);
}

TEST_F(GuiLayoutGrid, OnlyTheFirst200RowsAreMeasured) {
  grid->setRowCount(250);
  Cell(0, 0, "x");
  Cell(220, 0, "A very long text far down the grid, never measured");
  EXPECT_EQ(MeasureGridColumn(grid.get(), 0), QFontMetrics(grid->font()).horizontalAdvance("x") + 12);
}

// The narrow combo sits inside a holder, so the search has to go deeper than direct children. The
// popup's view gets a minimum of the widest item plus 24; the combo keeps its size.
TEST_F(GuiLayout, NarrowCombosGetAWideDropDown) {
  QWidget window;
  auto* holder = new QWidget(&window);
  auto* narrow = new QComboBox(holder);
  narrow->addItems({"a", "An item text much wider than the combo box itself"});
  narrow->resize(60, 24);
  auto* wide = new QComboBox(&window);
  wide->addItem("b");
  wide->resize(300, 24);
  const int before = wide->view()->minimumWidth();

  WidenComboDropDowns(&window);
  const int widest = QFontMetrics(narrow->font()).horizontalAdvance(narrow->itemText(1));
  EXPECT_EQ(narrow->view()->minimumWidth(), widest + 24);
  EXPECT_EQ(narrow->width(), 60);
  EXPECT_EQ(wide->view()->minimumWidth(), before);
  WidenComboDropDowns(nullptr);
}

// The width is 440 scaled to the resolution but no wider than the screen: 660 at 144 PPI, or 500
// on a screen of 500. 100 characters give 8000 + 6000 = 14000 ms, and a longer present time of
// 20000 is kept.
TEST_F(GuiLayout, HintWrapperWrapsAtAReadableWidthAndTimesByLength) {
  const struct {
    int ppi, screen, current, chars, maxWidth, timeout;
  } cases[] = {
      {144, 1920, 0, 10, 660, 8600},     {96, 1920, 0, 10, 440, 8600},   {144, 500, 0, 900, 500, 60000},
      {96, 1920, 20000, 10, 440, 20000}, {96, 1920, 0, 100, 440, 14000},
  };
  for (const auto& c : cases) {
    SetScreenPixelsPerInchForTesting(c.ppi);
    const THintSettings s = AdjustHintSettings(QString(c.chars, 'a'), c.screen, c.current);
    EXPECT_EQ(s.MaxWidth, c.maxWidth) << c.ppi << " PPI, screen " << c.screen;
    EXPECT_EQ(s.HideTimeoutMs, c.timeout) << c.chars << " characters";
  }
}

TEST_F(GuiLayout, HintTextsBreakIntoLinesNoWiderThanTheLimit) {
  const QFont font;
  const QFontMetrics fm(font);
  const QString text =
      "Distance of each image from the focus [mm] (one side; INTRA and EXTRA at the same distance).\r\n0 = unknown: "
      "derived from the disc diameter, aperture and focal length. Averyveryverylongwordthatcannotbebrokenatall.";
  const QString wrapped = WrapHintText(text, font, 200);
  const QStringList lines = wrapped.split('\n');
  EXPECT_GT(lines.size(), 4);
  // A line without a space is a single word and may pass 200. A line with two words could have
  // been broken, so it has to fit.
  for (const QString& line : lines) {
    if (line.contains(' ')) {
      EXPECT_LE(fm.horizontalAdvance(line), 200) << line.toStdString();
    }
  }
  EXPECT_TRUE(lines.contains("Averyveryverylongwordthatcannotbebrokenatall.")) << "a long word keeps a line of its own";
  EXPECT_EQ(wrapped.simplified(), QString(text).simplified()) << "no word is lost";
  EXPECT_TRUE(lines[0].startsWith("Distance of"));
  // The text's own line break stays one.
  int breakLine = -1;
  for (int i = 0; i < lines.size(); ++i)
    if (lines[i].startsWith("0 = unknown")) breakLine = i;
  EXPECT_GT(breakLine, 0);
}

class GuiSnapshot : public GuiLayout {
 protected:
  TTempDir dir;
  // Two levels below a fresh temporary directory, and neither is made here, so the driver has to
  // create the whole path.
  std::string Folder() const { return dir.File("shots/deeper"); }
  bool Exists(const std::string& file) const {
    return QFileInfo::exists(QString::fromStdString(Folder() + "/" + file));
  }
};

TEST_F(GuiSnapshot, TheDriverMakesItsFolderAndNamesTheScreen) {
  TGuiSnapshotDriver driver(Folder());
  EXPECT_EQ(driver.OutputFolder(), Folder() + "/");
  EXPECT_TRUE(QFileInfo(QString::fromStdString(Folder())).isDir());
  const QRect g = QGuiApplication::primaryScreen()->geometry();
  ASSERT_EQ(driver.LayoutLines().size(), 1);
  EXPECT_EQ(driver.LayoutLines()[0].toStdString(),
            "Screen " + std::to_string(g.width()) + "x" + std::to_string(g.height()) + ", 96 PPI");
  // ASCII letters, digits, - and _ stay, other bytes become _. The last name starts with a
  // character of two UTF-8 bytes, so with the dot it gets three underscores.
  const std::pair<const char*, const char*> names[] = {
      {"Main", "Main"}, {"a b/c", "a_b_c"}, {"x-y_z9", "x-y_z9"}, {"\xc3\xa4.png", "___png"}};
  for (const auto& n : names) EXPECT_EQ(TGuiSnapshotDriver::SafeFileName(n.first), n.second);
}

TEST_F(GuiSnapshot, SizeableWindowsAreTakenTwicePerTabPageFixedOnesOnce) {
  TGuiSnapshotDriver driver(Folder());
  QWidget window;
  window.setObjectName("Win");
  auto* layout = new QVBoxLayout(&window);
  auto* tabs = new QTabWidget(&window);
  tabs->setObjectName("Tabs");
  auto* page0 = new QWidget;
  auto* page1 = new QWidget;
  page1->setObjectName("Page1");
  tabs->addTab(page0, "First");
  tabs->addTab(page1, "Second");
  layout->addWidget(tabs);
  // A fault the audit must find on the second page only.
  auto* a = new QLineEdit(page1);
  a->setObjectName("a");
  // The page has no layout, so these places survive the resize and both sizes report the same
  // overlap, x 50 to 110 and y 20 to 34.
  a->setGeometry(10, 10, 100, 24);
  auto* b = new QLineEdit(page1);
  b->setObjectName("b");
  b->setGeometry(50, 20, 100, 24);
  window.resize(1200, 900);
  window.show();
  driver.SnapshotForm(&window, "Win");
  for (const char* f :
       {"Win_design_Tabs_0.png", "Win_design_Tabs_1.png", "Win_small_Tabs_0.png", "Win_small_Tabs_1.png"})
    EXPECT_TRUE(Exists(f)) << f;
  EXPECT_EQ(window.size(), QSize(1200, 900));
  EXPECT_EQ(tabs->currentIndex(), 0);
  const QStringList& lines = driver.LayoutLines();
  // The small size: max(0.72 x 1200, 800) x max(0.8 x 900, 560).
  EXPECT_TRUE(
      lines.contains("Win_design_Tabs_1 [1200x900]: OVERLAP Tabs.Page1.a (10,10 100x24) x Tabs.Page1.b (50,20 100x24)"))
      << lines.join('\n').toStdString();
  EXPECT_TRUE(
      lines.contains("Win_small_Tabs_1 [864x720]: OVERLAP Tabs.Page1.a (10,10 100x24) x Tabs.Page1.b (50,20 100x24)"))
      << lines.join('\n').toStdString();
  // A window larger than the screen's work area is a finding of every view.
  const QRect work = window.screen()->availableGeometry();
  int screenLines = 0;
  for (const QString& l : lines)
    if (l.contains(": LARGER THAN THE SCREEN window ")) ++screenLines;
  EXPECT_EQ(screenLines, 1200 > work.width() || 900 > work.height() ? 4 : 0) << lines.join('\n').toStdString();
  // What remains is the screen line and one overlap for each size, so the first page added
  // nothing.
  EXPECT_EQ(lines.size() - screenLines, 3);

  QDialog fixed;
  fixed.setFixedSize(300, 200);
  fixed.show();
  driver.SnapshotForm(&fixed, "Fixed");
  EXPECT_TRUE(Exists("Fixed_design.png"));
  EXPECT_FALSE(Exists("Fixed_small.png"));
}

// Inputs are listed in creation order below the window's own line. Paths are padded to 40
// characters, hence 40 - 12 for Panel.edWith, and a line break in a hint becomes a slash. A
// tooltip with ShowHint off counts as no hint, yet its text is printed.
TEST_F(GuiSnapshot, HintLinesNameEveryInputWithOrWithoutItsHint) {
  QWidget window;
  window.setObjectName("Win");
  window.setWindowTitle("Caption");
  auto* panel = new QWidget(&window);
  panel->setObjectName("Panel");
  auto* with = new QLineEdit(panel);
  with->setObjectName("edWith");
  SetControlHint(with, std::string("First line\r\nsecond line"));
  auto* without = new QComboBox(panel);
  without->setObjectName("cbWithout");
  auto* off = new QLineEdit(panel);
  off->setObjectName("edOff");
  off->setToolTip("switched off");
  off->setProperty("ShowHint", false);
  new QLabel("not an input", panel);
  const QStringList lines = TGuiSnapshotDriver::FormHintLines(&window);
  ASSERT_EQ(lines.size(), 4) << lines.join('\n').toStdString();
  EXPECT_EQ(lines[0], "Win (Caption)");
  EXPECT_EQ(lines[1].toStdString(),
            "  hint     Panel.edWith" + std::string(40 - 12, ' ') + " First line / second line");
  EXPECT_EQ(lines[2].toStdString(), "  NO HINT  Panel.cbWithout" + std::string(40 - 15, ' ') + " ");
  EXPECT_EQ(lines[3].toStdString(), "  NO HINT  Panel.edOff" + std::string(40 - 11, ' ') + " switched off");
}

TEST_F(GuiSnapshot, DialogsAreCapturedAndCancelledAndFailuresBecomeLines) {
  TGuiSnapshotDriver driver(Folder());
  int result = -1;
  // exec() blocks in its own event loop, so the driver has to take the picture and reject the
  // dialog from inside that loop. The image is named after the object name, the --- line after the
  // title.
  driver.CaptureDialog(
      [&] {
        QDialog dialog;
        dialog.setObjectName("Probe Dialog");
        dialog.setFixedSize(320, 200);
        result = dialog.exec();
      },
      "Probe");
  EXPECT_EQ(result, QDialog::Rejected);
  EXPECT_TRUE(Exists("Probe_Dialog_design.png"));
  // The exception ends up as a report line, and the capture after it shows that the driver can go
  // on.
  driver.CaptureDialog([] { throw EKelvoError("the window could not be made"); }, "Broken");
  driver.CaptureDialog(
      [&] {
        QDialog dialog;
        dialog.setObjectName("Second");
        result = dialog.exec();
      },
      "Again");
  EXPECT_EQ(result, QDialog::Rejected);
  EXPECT_TRUE(Exists("Second_design.png"));
  EXPECT_TRUE(Exists("Second_small.png"));
  const QStringList& lines = driver.LayoutLines();
  EXPECT_TRUE(lines.contains("--- Probe"));
  EXPECT_TRUE(lines.contains("Broken: EXCEPTION the window could not be made")) << lines.join('\n').toStdString();
  EXPECT_TRUE(lines.contains("--- Again"));
  // Two views are taken of this dialog, but its hints are listed once. The brackets are empty for
  // want of a window title.
  EXPECT_EQ(driver.HintLines().count("Second ()"), 1);
}

TEST_F(GuiSnapshot, HintWindowsAndReportsAreWritten) {
  TGuiSnapshotDriver driver(Folder());
  QWidget window;
  auto* edit = new QLineEdit(&window);
  // 60 times 5 characters are 300, hence 8000 + 300 * 60 = 26000 ms below.
  SetControlHint(edit, std::string(QString("word ").repeated(60).toStdString()));
  window.show();
  driver.SnapshotHint(edit, "Hint edit");
  EXPECT_TRUE(Exists("Hint_edit.png"));
  ASSERT_EQ(driver.LayoutLines().size(), 2);
  const std::string line = driver.LayoutLines()[1].toStdString();
  EXPECT_EQ(line.rfind("Hint edit: hint window ", 0), 0u) << line;
  EXPECT_NE(line.find("(max width 440, hide after 26000 ms)"), std::string::npos) << line;
  driver.SaveReports();
  const std::vector<std::string> layout = Lines(ReadWholeFile(Folder() + "/layout.txt"));
  ASSERT_EQ(layout.size(), 2u);
  EXPECT_EQ(layout[1], line);
  EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(Folder() + "/hints.txt")));
}

}  // namespace
