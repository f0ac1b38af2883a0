// Font fitting and the layout audit on the offscreen platform.
#include "app/KelvoFormFit.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QWidget>

#include <cmath>
#include <string>
#include <vector>

#include "tests/app/QtTestApp.h"

namespace {

// The pixels a text takes on one line: its exact advance, rounded up.
int Advance(const QFont& font, const QString& text) {
  return static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(text)));
}

// The constructor calls TestApplication() because Qt needs an application object before the first
// widget exists, and the test bodies run after it. The helpers run the audit and join its lines
// for failure messages.
class FormFit : public ::testing::Test {
 protected:
  FormFit() { TestApplication(); }
  // "T" is the title given to the audit, and it begins each expected line below, as in "T:
  // OVERLAP".
  static std::vector<std::string> Audit(QWidget& form) {
    std::vector<std::string> lines;
    AuditFormLayout(&form, "T", lines);
    return lines;
  }
  static std::string Joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};

// Blanks around the number are accepted, but a comma, an empty text or left-over letters give 1.0,
// which means no scaling. 1.02 comes back as it is: the lower limit belongs to FitFormToFont, not
// to the parser.
TEST_F(FormFit, FactorTextsParseWithAPointOnly) {
  const struct {
    const char* text;
    double factor;
  } cases[] = {{"1.5", 1.5}, {" 1.03 ", 1.03}, {"1.02", 1.02}, {"1,25", 1.0}, {"", 1.0}, {"abc", 1.0}, {"1.5x", 1.0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(ParseFontFitFactor(c.text), c.factor) << '"' << c.text << '"';
}

TEST_F(FormFit, FactorsBelowThreeHundredthsChangeNothing) {
  QWidget form;
  form.resize(400, 300);
  auto* child = new QLabel("x", &form);
  child->setGeometry(10, 20, 100, 30);
  const double pt = form.font().pointSizeF();
  // The return value is the factor really applied, so 1.0 reports that nothing was done. A factor
  // below 1 does not shrink the window either.
  for (double f : {1.0, 1.02, 0.5}) {
    EXPECT_DOUBLE_EQ(FitFormToFont(&form, f), 1.0) << f;
    EXPECT_EQ(form.size(), QSize(400, 300));
    EXPECT_EQ(child->geometry(), QRect(10, 20, 100, 30));
    EXPECT_DOUBLE_EQ(form.font().pointSizeF(), pt);
  }
  // No form is handled like a factor too small to matter.
  EXPECT_DOUBLE_EQ(FitFormToFont(nullptr, 1.5), 1.0);
}

TEST_F(FormFit, WindowFontsFixedSizesAndFreeControlsGrowByTheFactor) {
  QWidget form;
  form.resize(400, 300);
  auto* free = new QLabel("free", &form);
  free->setGeometry(10, 20, 100, 31);
  auto* own = new QLabel("own font", &form);
  // A size set on the label itself no longer follows the window font, so the fitting has to scale
  // it separately.
  QFont bold = own->font();
  bold.setPointSizeF(8);
  own->setFont(bold);
  auto* fixed = new QLineEdit(&form);
  fixed->setMaximumWidth(140);
  fixed->setMinimumHeight(20);
  auto* table = new QTableWidget(2, 2, &form);
  table->setColumnWidth(0, 60);
  table->setColumnWidth(1, 35);
  // Read before the fitting, since the form's own font is changed by it.
  const double pt = form.font().pointSizeF();

  EXPECT_DOUBLE_EQ(FitFormToFont(&form, 1.5), 1.5);
  EXPECT_EQ(form.size(), QSize(600, 450));
  EXPECT_EQ(free->geometry(), QRect(15, 30, 150, 46));  // 46.5 rounds to even
  EXPECT_DOUBLE_EQ(form.font().pointSizeF(), pt * 1.5);
  // This label inherits the window font and so has already grown with it. Scaling it a second time
  // would give 2.25 times the size instead of 1.5.
  EXPECT_DOUBLE_EQ(free->font().pointSizeF(), pt * 1.5);
  EXPECT_DOUBLE_EQ(own->font().pointSizeF(), 12.0);
  EXPECT_EQ(fixed->maximumWidth(), 210);
  EXPECT_EQ(fixed->minimumHeight(), 30);
  // QWIDGETSIZE_MAX is Qt's value for no limit and must stay as it is; only limits that were
  // really set, such as the width of 140, are multiplied.
  EXPECT_EQ(fixed->maximumHeight(), QWIDGETSIZE_MAX);
  EXPECT_EQ(table->columnWidth(0), 90);
  EXPECT_EQ(table->columnWidth(1), 52);  // 52.5 rounds to even
}

TEST_F(FormFit, ControlsInALayoutAreLeftToIt) {
  QWidget form;
  auto* layout = new QVBoxLayout(&form);
  // The label is a child widget of the form but is placed by the inner layout, so looking at the
  // outer layout's direct items would not show that it is managed.
  auto* inner = new QVBoxLayout;
  auto* label = new QLabel("in a nested layout", &form);
  inner->addWidget(label);
  layout->addLayout(inner);
  form.resize(300, 200);
  // The form is not shown, so the layout has to be run by hand to give the label the position
  // remembered next.
  layout->activate();
  const QRect before = label->geometry();
  FitFormToFont(&form, 2.0);
  // The layout places it again at the next activation; the fitting does not move it.
  EXPECT_EQ(label->pos(), before.topLeft());
}

TEST_F(FormFit, TheWorkAreaLimitsTheWindowButNotItsControls) {
  const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
  QWidget form;
  // Times 1.5 this is larger than the work area whenever that is over 300 pixels wide and high:
  // with 800 pixels, 700 would become 1050 and is held at 800.
  form.resize(work.width() - 100, work.height() - 100);
  auto* free = new QLabel("x", &form);
  free->setGeometry(0, 0, 200, 100);
  // The full factor is returned although the window was limited, since fonts and controls did grow
  // by it.
  EXPECT_DOUBLE_EQ(FitFormToFont(&form, 1.5), 1.5);
  EXPECT_EQ(form.width(), work.width());
  EXPECT_EQ(form.height(), work.height());
  EXPECT_EQ(free->size(), QSize(300, 150));
}

TEST_F(FormFit, TheMarkerRecordsTheScaleOnce) {
  QWidget form;
  // With false the marker is only looked up; with true a missing one is created and belongs to
  // that form.
  EXPECT_EQ(FindFontFitMarker(&form, false), nullptr);
  EXPECT_DOUBLE_EQ(GetFontFitScale(&form), 1.0);
  TFontFitMarker* m = FindFontFitMarker(&form, true);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->objectName(), "KelvoFontFitDone");
  m->Scale = 1.5;
  // A scale counts once Done is set, so a fitting still under way reads as 1.0.
  EXPECT_DOUBLE_EQ(GetFontFitScale(&form), 1.0) << "not done yet";
  m->Done = true;
  EXPECT_DOUBLE_EQ(GetFontFitScale(&form), 1.5);
  // Asking again must return the same object, or a second marker could hide the recorded scale.
  EXPECT_EQ(FindFontFitMarker(&form, true), m);
  EXPECT_EQ(FindFontFitMarker(nullptr, true), nullptr);
  EXPECT_DOUBLE_EQ(GetFontFitScale(nullptr), 1.0);
}

TEST_F(FormFit, AWindowShownAgainIsNotFittedAgainAndMessageBoxesNever) {
  QWidget form;
  form.resize(300, 200);
  EXPECT_TRUE(FitShownWindow(&form, 1.5));
  EXPECT_EQ(form.size(), QSize(450, 300));
  EXPECT_DOUBLE_EQ(GetFontFitScale(&form), 1.5);
  // The marker from the first call stops a second fitting, which would otherwise make the window
  // 675 by 450.
  EXPECT_FALSE(FitShownWindow(&form, 1.5));
  EXPECT_EQ(form.size(), QSize(450, 300));

  QWidget small;
  small.resize(300, 200);
  // True means that the window was taken care of, not that it grew: 1.02 is under the limit, so
  // the size stays and the recorded scale is 1.0.
  EXPECT_TRUE(FitShownWindow(&small, 1.02));
  EXPECT_EQ(small.size(), QSize(300, 200));
  EXPECT_DOUBLE_EQ(GetFontFitScale(&small), 1.0);

  QMessageBox box;
  box.resize(300, 200);
  EXPECT_FALSE(FitShownWindow(&box, 1.5));
  // A message box is turned away before a marker is made, so it carries no trace of the attempt.
  EXPECT_EQ(FindFontFitMarker(&box, false), nullptr);
  QWidget parent;
  auto* child = new QWidget(&parent);
  EXPECT_FALSE(FitShownWindow(child, 1.5)) << "only windows";
  EXPECT_FALSE(FitShownWindow(nullptr, 1.5));
}

TEST_F(FormFit, TextsAreMeasuredInTheControlsFont) {
  QLabel label;
  QFont big = label.font();
  big.setPointSizeF(20);
  label.setFont(big);
  const QFontMetrics fm(big);
  // A limit of 0 means no wrapping: the width is the exact advance, rounded up, in the label's 20
  // point font and not in the application's.
  EXPECT_EQ(MeasureControlText(&label, "Aperture", 0).width(), Advance(big, "Aperture"));
  const int twoLines = MeasureControlText(&label, "a\nb", 0).height();
  // Line spacing and rounding differ between fonts, so the height is held between about two lines
  // and three instead of to one number.
  EXPECT_GE(twoLines, 2 * fm.height() - 1);
  EXPECT_LT(twoLines, 3 * fm.height());
  const QString words = QString("word ").repeated(20);
  // Twenty words cannot fit into 100 pixels at this size, so the text must wrap, and the result
  // has to stay within the limit while growing in height.
  const QSize wrapped = MeasureControlText(&label, words, 100);
  EXPECT_LE(wrapped.width(), 100);
  EXPECT_GE(wrapped.height(), 5 * fm.height());
  // A default QSize is invalid, -1 by -1, and so differs from an empty text measured as 0 by 0.
  EXPECT_EQ(MeasureControlText(nullptr, "x", 0), QSize());
}

TEST_F(FormFit, ControlPathsStopBelowTheWindow) {
  QWidget form;
  form.setObjectName("MainForm");
  auto* panel = new QWidget(&form);
  panel->setObjectName("Panel");
  auto* unnamed = new QGroupBox(panel);
  auto* edit = new QLineEdit(unnamed);
  edit->setObjectName("edX");
  // A control without a name appears as its class in angle brackets, and the window's own name is
  // left out.
  EXPECT_EQ(ControlPath(edit), "Panel.<QGroupBox>.edX");
  auto* inner = new QWidget(panel);
  // Names starting with "qt_" mark Qt's internal parts. Such a parent is skipped, so the label's
  // path goes from Panel straight to <QLabel>.
  inner->setObjectName("qt_inner_part");
  auto* deep = new QLabel(inner);
  EXPECT_EQ(ControlPath(deep), "Panel.<QLabel>");
  EXPECT_EQ(ControlPath(panel), "Panel");
  // The window has nothing above it to leave out, so its own name is the answer.
  EXPECT_EQ(ControlPath(&form), "MainForm");
  EXPECT_EQ(ControlPath(nullptr), "");
}

TEST_F(FormFit, AuditReportsOverlapsBeyondTwoPixelsOnPanelsOnly) {
  QWidget form;
  form.resize(400, 300);
  auto* panel = new QWidget(&form);
  panel->setObjectName("Panel");
  panel->setGeometry(0, 0, 400, 300);
  auto* a = new QLineEdit(panel);
  a->setObjectName("a");
  auto* b = new QLineEdit(panel);
  b->setObjectName("b");
  auto* c = new QLineEdit(&form);
  auto* d = new QLineEdit(&form);
  c->setGeometry(10, 200, 100, 24);
  d->setGeometry(105, 200, 100, 24);  // 5 px into c, directly on the form
  // The audit passes over hidden controls, and child widgets become visible only with their
  // window.
  form.show();
  const struct {
    int overlap;
    bool reported;
  } cases[] = {{2, false}, {3, true}, {0, false}};
  for (const auto& k : cases) {
    a->setGeometry(10, 10, 100, 24);
    // Places b so that it covers the lower right corner of a by the same amount both ways. The
    // edges of a lie at 110 and 34, so an overlap of 3 puts b at (107,31), and with 0 the two just
    // touch.
    b->setGeometry(110 - k.overlap, 10 + 24 - k.overlap, 100, 24);
    const std::vector<std::string> lines = Audit(form);
    if (k.reported) {
      // The one line is for a and b; c and d overlap by more but lie directly on the form and must
      // stay out of the report.
      ASSERT_EQ(lines.size(), 1u) << Joined(lines);
      EXPECT_EQ(lines[0], "T: OVERLAP Panel.a (10,10 100x24) x Panel.b (107,31 100x24)");
    } else {
      EXPECT_TRUE(lines.empty()) << k.overlap << "\n" << Joined(lines);
    }
  }
}

TEST_F(FormFit, AuditReportsControlsOutsideTheirPanelButNotInScrollAreas) {
  QWidget form;
  form.resize(400, 300);
  auto* panel = new QWidget(&form);
  panel->setObjectName("Panel");
  panel->setGeometry(0, 0, 200, 100);
  auto* out = new QLineEdit(panel);
  out->setObjectName("edOut");
  // 150 + 53 = 203 against a panel 200 wide. One pixel less is within the two pixels allowed, as
  // checked further down.
  out->setGeometry(150, 10, 53, 20);  // right edge 3 px beyond
  auto* hidden = new QLineEdit(panel);
  // Lies far outside the panel, so the single line expected below also proves that hidden controls
  // are skipped.
  hidden->setGeometry(500, 500, 50, 20);
  hidden->hide();
  auto* scroll = new QScrollArea(&form);
  scroll->setGeometry(200, 100, 150, 150);
  auto* content = new QWidget;
  // Much larger than its scroll area of 150 by 150; there this is normal and must not be reported.
  content->resize(600, 600);
  scroll->setWidget(content);
  form.show();
  std::vector<std::string> lines = Audit(form);
  ASSERT_EQ(lines.size(), 1u) << Joined(lines);
  EXPECT_EQ(lines[0], "T: OUTSIDE Panel.edOut (150,10 53x20) parent client 200x100");
  out->setGeometry(150, 10, 52, 20);  // 2 px beyond is tolerated
  EXPECT_TRUE(Audit(form).empty()) << Joined(Audit(form));
  // The left edge is checked as well, with the same limit of two pixels.
  out->setGeometry(-3, 10, 40, 20);
  lines = Audit(form);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("OUTSIDE Panel.edOut (-3,10 40x20)"), std::string::npos);
}

TEST_F(FormFit, AuditReportsTextsTheirControlsCut) {
  QWidget form;
  form.resize(600, 400);
  auto* panel = new QWidget(&form);
  panel->setObjectName("Panel");
  panel->setGeometry(0, 0, 600, 400);
  const QString caption = "A caption that needs some room";
  const QFontMetrics fm(panel->font());
  const int textWidth = Advance(panel->font(), caption);

  auto* label = new QLabel(caption, panel);
  label->setObjectName("lbl");
  label->setGeometry(0, 0, textWidth - 3, 20);
  auto* wrapped = new QLabel(QString("word ").repeated(30), panel);
  wrapped->setObjectName("lblWrapped");
  wrapped->setWordWrap(true);
  // The height of a single line, while thirty words in 100 pixels need several. For a wrapped
  // label the height decides, not the width.
  wrapped->setGeometry(0, 30, 100, fm.height());
  auto* check = new QCheckBox("&Tilt X/Y", panel);
  check->setObjectName("cbTilt");
  // A check box needs room for its indicator and the gap beside it as well as the text. The sizes
  // are asked from the style, since they vary with it, and the "&" is left out because it is not
  // drawn.
  const int checkNeeds = Advance(panel->font(), "Tilt X/Y") +
                         check->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, check) +
                         check->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, check);
  // One pixel more than needed, so this control must be missing from the first report.
  check->setGeometry(0, 200, checkNeeds + 1, 20);
  auto* button = new QPushButton("&Evaluate", panel);
  button->setObjectName("btEval");
  // Five pixels over the bare text are still too few, since a button also needs room for its
  // frame.
  button->setGeometry(0, 230, Advance(panel->font(), "Evaluate") + 5, 24);
  auto* combo = new QComboBox(panel);
  combo->setObjectName("cbKind");
  combo->addItems({"short", "A much longer item of the combo box"});
  combo->setGeometry(0, 260, 60, 24);
  auto* group = new QGroupBox("Group caption that is long", panel);
  group->setObjectName("gbX");
  group->setGeometry(0, 300, 40, 60);
  form.show();

  const std::vector<std::string> lines = Audit(form);
  // Lines follow the order in which the controls were created, so the fixed indexes below depend
  // on it: label, wrapped label, button, combo box, group box.
  ASSERT_EQ(lines.size(), 5u) << Joined(lines);
  EXPECT_EQ(lines[0], "T: TEXT CUT Panel.lbl (one line needs " + std::to_string(textWidth) + " px, width " +
                          std::to_string(textWidth - 3) + "): \"" + caption.toStdString() + "\"");
  EXPECT_NE(lines[1].find("T: TEXT CUT Panel.lblWrapped (wrapped text needs "), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("T: TEXT CUT Panel.btEval (needs "), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("): \"Evaluate\""), std::string::npos) << "measured without the accelerator mark";
  EXPECT_NE(lines[3].find("T: combo items wider than Panel.cbKind (needs "), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find(", width 60)"), std::string::npos);
  EXPECT_NE(lines[4].find("T: TEXT CUT Panel.gbX caption (needs "), std::string::npos) << lines[4];

  // Now five pixels short. The check box was created between the wrapped label and the button, so
  // its line appears at index 2 and moves the later ones down.
  check->setGeometry(0, 200, checkNeeds - 5, 20);
  const std::vector<std::string> more = Audit(form);
  ASSERT_EQ(more.size(), 6u) << Joined(more);
  EXPECT_EQ(more[2].rfind("T: TEXT CUT Panel.cbTilt (needs ", 0), 0u) << more[2];
  EXPECT_NE(more[2].find(" px, width " + std::to_string(checkNeeds - 5) + "): \"Tilt X/Y\""), std::string::npos)
      << "measured without the accelerator mark: " << more[2];
}

}  // namespace
