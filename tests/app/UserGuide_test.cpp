// The user guide: Help > User guide opens the built guide or says where it is
// missing, and every control, menu entry, command, variable and file name the
// guide's source names exists in the program.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>

#include <QAbstractButton>
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QTabWidget>
#include <QToolButton>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include <unistd.h>

#include "app/ChromaticFormUnit.h"
#include "app/DefocusCalculatorUnit.h"
#include "app/DocumentViewer.h"
#include "app/FullFrameFormUnit.h"
#include "app/KelvoMessages.h"
#include "app/MainUnit.h"
#include "app/ManualDiskMeasureUnit.h"
#include "app/MultiFrameFormUnit.h"
#include "app/MultiPlaneFormUnit.h"
#include "imaging/ConfigPaths.h"
#include "tests/app/QtTestApp.h"
#include "tests/support/ProcessRunner.h"
#include "tests/support/TestHelpers.h"

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& p) { return ReadWholeFile(p.string()); }

// The full path of a program on PATH, or empty.
std::string FindExecutable(const std::string& name) {
  // getenv returns null when PATH is unset, and a stream cannot be built from a null pointer, so
  // that case becomes an empty list and an empty result.
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  std::string d;
  // Directories are tried in PATH order and the first match wins. Empty entries are skipped, so a
  // stray "::" does not make the search look in the current folder.
  while (std::getline(dirs, d, ':'))
    if (!d.empty() && ::access((fs::path(d) / name).c_str(), X_OK) == 0) return (fs::path(d) / name).string();
  return std::string();
}

// Read from the source tree at run time, so the tests compare the Markdown text itself and not the
// built PDF. The callers check for empty text or for too few matches.
std::string GuideSource() { return ReadAll(fs::path(SourceDir()) / "docs" / "user-guide.md"); }

// Control texts without their accelerator marks and trailing colons.
std::string Plain(const QString& text) {
  std::string s = text.toStdString();
  std::string out;
  // Qt marks an accelerator with "&" and writes a literal ampersand as "&&". So "&Save && close:"
  // becomes "Save & close": the single mark is dropped, the pair gives one "&" and skips its
  // second half, and the colon goes in the trimming below.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      if (i + 1 < s.size() && s[i + 1] == '&') out += '&', ++i;
      continue;
    }
    out += s[i];
  }
  while (!out.empty() && (out.back() == ':' || out.back() == ' ')) out.pop_back();
  while (!out.empty() && out.front() == ' ') out.erase(out.begin());
  return out;
}

// Everything in the non-test source that a user could be told about.
std::string ProgramSourceText() {
  std::string all;
  for (const char* folder :
       {"app", "imaging", "compute", "roddier", "presentation", "diffraction", "analyses", "gpu"}) {
    const fs::path dir = fs::path(SourceDir()) / folder;
    // recursive_directory_iterator throws on a path that does not exist, so an absent folder is
    // passed over and adds nothing to the text.
    if (!fs::is_directory(dir)) continue;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      const std::string ext = e.path().extension().string();
      if (e.is_regular_file() && (ext == ".cpp" || ext == ".h" || ext == ".c" || ext == ".cu"))
        all += ReadAll(e.path());
    }
  }
  return all;
}

// Gives each test its own main window, with the program path set inside a fresh temporary folder.
// Message boxes and document opening go to hooks that record the call and return a preset answer,
// so a test can press a menu entry and then inspect what the user would have seen.
class UserGuideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt widgets need an application object before the first one is constructed, so this comes
    // ahead of the form.
    TestApplication();
    // The hook captures this and reads boxAnswer when it is called, not when it is installed, so a
    // test may change the answer between two triggers.
    SetMessageBoxHookForTesting([this](const TKelvoMessageBox& b) {
      boxes.push_back(b);
      return boxAnswer;
    });
    SetDocumentOpenHookForTesting([this](const std::string& path) {
      opened.push_back(path);
      return viewerAnswer;
    });
    dir = fs::path(temp.Path());
    // Set before the form is made, so the form never sees another program path. No file named
    // skelvane is created; only its folder matters to the guide test.
    SetProgramPathForTesting((dir / "skelvane").string());
    form = std::make_unique<TMainForm>();
  }
  void TearDown() override {
    // The form goes first, while the hooks and the program path are still in place. The hooks must
    // then be cleared because they hold a pointer to this fixture, which is destroyed after the
    // test.
    form.reset();
    SetProgramPathForTesting("");
    SetDocumentOpenHookForTesting(nullptr);
    SetMessageBoxHookForTesting(nullptr);
  }
  QAction* GuideAction() {
    // findChildren searches all descendants, so submenus are visited as well as the top-level
    // menus. A null result means the entry is missing, and the caller has to check for it before
    // triggering.
    for (QMenu* m : form->menuBar()->findChildren<QMenu*>())
      if (Plain(m->title()) == "Help")
        for (QAction* a : m->actions())
          if (Plain(a->text()) == "User guide") return a;
    return nullptr;
  }
  TTempDir temp;
  fs::path dir;
  std::unique_ptr<TMainForm> form;
  std::vector<TKelvoMessageBox> boxes;
  std::vector<std::string> opened;
  bool viewerAnswer = true;
  int boxAnswer = mrOK;
};

// Presses the same entry four times while the surroundings change: no guide file, a guide that
// opens, a viewer that fails, and a viewer that fails with "Yes" answered. The recorded lists are
// never cleared, so the expected sizes are running totals.
TEST_F(UserGuideTest, HelpMenuOpensTheGuideBesideTheProgramOrSaysWhereItIsMissing) {
  QAction* guide = GuideAction();
  ASSERT_NE(guide, nullptr) << "Help > User guide";
  const std::string path = (dir / "Help" / "Skelvane-UserGuide.pdf").string();

  guide->trigger();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Caption, "User guide");
  EXPECT_EQ(boxes[0].Text, "User guide not found:\n" + path);
  EXPECT_EQ(boxes[0].Type, TMsgDlgType::mtError);
  EXPECT_TRUE(opened.empty());

  fs::create_directories(dir / "Help");
  // The header line alone is enough, because the hook stands in for the viewer and nothing here
  // parses the file.
  std::ofstream(path) << "%PDF-1.4\n";
  guide->trigger();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], path);
  // Still one box, the one from the first press: a successful opening must stay silent.
  EXPECT_EQ(boxes.size(), 1u);

  viewerAnswer = false;
  guide->trigger();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].Caption, "User guide");
  EXPECT_EQ(boxes[1].Text, "No program for PDF files opened the user guide. It is here:\n" + path +
                               "\n\nCopy this path to the clipboard?");
  EXPECT_EQ(boxes[1].Buttons, mbYes | mbNo);
  // "Yes" puts the path on the clipboard.
  QGuiApplication::clipboard()->setText("before");
  // The clipboard was given a different text just above, so finding the path there shows that this
  // press put it there.
  boxAnswer = mrYes;
  guide->trigger();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), path);
}

TEST_F(UserGuideTest, EveryControlAndMenuEntryTheGuideNamesExists) {
  // The main window and the dialogs it opens.
  TManualDiskMeasureForm manualDisc;
  TDefocusCalculatorForm calculator;
  TMultiFrameOptions multiFrameOptions;
  // The options are filled in before the two forms below receive them.
  DefaultMultiFrameOptions(multiFrameOptions);
  TMultiFrameForm multiFrame(nullptr, TInstrumentParams{}, 0, 0, 1, multiFrameOptions);
  TFullFrameForm fullFrame(nullptr, TInstrumentParams{}, 0, 1, multiFrameOptions);
  TMultiPlaneForm multiPlane;
  TChromaticForm chromatic;
  std::set<std::string> controls;
  // The list type is spelled out because the pointers have different classes, from which a plain
  // braced list could not deduce one element type.
  for (QWidget* window : std::initializer_list<QWidget*>{form.get(), &manualDisc, &calculator, &multiFrame, &fullFrame,
                                                         &multiPlane, &chromatic}) {
    for (QAction* a : window->findChildren<QAction*>()) controls.insert(Plain(a->text()));
    for (QAbstractButton* b : window->findChildren<QAbstractButton*>()) controls.insert(Plain(b->text()));
    for (QLabel* l : window->findChildren<QLabel*>()) controls.insert(Plain(l->text()));
    // Tab titles are held by the tab widget and are not labels of their own, so they are read by
    // index.
    for (QTabWidget* t : window->findChildren<QTabWidget*>())
      for (int i = 0; i < t->count(); ++i) controls.insert(Plain(t->tabText(i)));
  }

  const std::string text = GuideSource();
  ASSERT_FALSE(text.empty());
  // Matches [Name] on one line, but not when "(" follows, which would make it a Markdown link:
  // "[Calculate]" is checked and "[site](address)" is not.
  const std::regex ref(R"(\[([^\]\n]+)\](?!\())");
  int checked = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), ref); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1];
    const auto arrow = name.rfind(" > ");
    if (arrow == std::string::npos) {
      EXPECT_TRUE(controls.count(name)) << "the guide names a control the window does not have: [" << name << "]";
    } else {
      // The entry is looked up in its own menu: "File > Export > X" in the submenu "Export".
      std::string menu = name.substr(0, arrow);
      // For "File > Export > X" the last arrow is at 13, leaving "File > Export". The arrow in
      // that is at 4, so the text from 7 on, "Export", is the menu, and the item starts at 16.
      const auto parent = menu.rfind(" > ");
      if (parent != std::string::npos) menu = menu.substr(parent + 3);
      const std::string item = name.substr(arrow + 3);
      bool found = false;
      for (QMenu* m : form->menuBar()->findChildren<QMenu*>())
        if (Plain(m->title()) == menu)
          // An entry that opens a window ends in "...", which a sentence ends before.
          for (QAction* a : m->actions()) found = found || Plain(a->text()) == item || Plain(a->text()) == item + "...";
      EXPECT_TRUE(found) << "the guide names a menu entry the window does not have: [" << name << "]";
    }
    ++checked;
  }
  // Without a minimum, a changed notation in the guide would match nothing and the test would pass
  // without checking anything.
  EXPECT_GT(checked, 20);
}

// Splits each backquoted span into words and sorts every word by its form; the first matching
// branch decides how it is looked up. The order matters: a word with a slash is taken apart before
// the file name branch could search for it whole.
TEST(UserGuideSource, EveryCommandVariableAndFileNameTheGuideNamesExists) {
  const std::string text = GuideSource();
  const std::string source = ProgramSourceText();
  ASSERT_FALSE(source.empty());
  const std::regex code("`([^`\n]+)`");
  const std::regex variable("^[A-Z][A-Z0-9_]*$");
  int checked = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), code); it != std::sregex_iterator(); ++it) {
    const std::string span = (*it)[1];
    std::istringstream words(span);
    std::string word;
    while (words >> word) {
      std::string what = word;
      if (what.rfind("--", 0) == 0) {
        // A command-line switch: the parser must know it by this spelling.
        what = what.substr(0, what.find('=') + (what.find('=') == std::string::npos ? what.size() : 1));
        EXPECT_NE(source.find("\"" + what.substr(0, what.find('=')), 0), std::string::npos) << what;
      } else if (std::regex_match(what, variable) && what.find('_') != std::string::npos) {
        // Both quotes are part of the search, so the name must be a complete string literal and
        // not just the start of a longer one. The underscore demanded above keeps ordinary
        // capitals out of this branch.
        EXPECT_NE(source.find("\"" + what + "\""), std::string::npos) << "environment variable " << what;
      } else if (what == "skelvane") {
        EXPECT_TRUE(fs::exists(fs::path(BinaryDir()) / "bin" / "skelvane")) << "the program's own name";
      } else if (what.find('/') != std::string::npos) {
        // A folder path: each fixed component is a name the program uses.
        std::istringstream parts(what);
        std::string part;
        // "~/abc/x.txt" gives "~", which is skipped, then "abc" and "x.txt", each searched for
        // separately. A leading slash yields an empty first part, skipped too, as are shell
        // variables and the placeholder DIR.
        while (std::getline(parts, part, '/')) {
          if (!part.empty() && part[0] != '$' && part[0] != '~' && part != "DIR") {
            EXPECT_NE(source.find(part), std::string::npos) << "path component " << part << " of " << what;
          }
        }
      } else if (what.find('.') != std::string::npos && what.find('=') == std::string::npos &&
                 what.rfind("my.", 0) != 0) {
        // A file name the program reads or writes (or an extension it uses).
        EXPECT_NE(source.find(what), std::string::npos) << "file name " << what;
      } else {
        // Ordinary words, assignments and sample names starting with "my." end up here. They are
        // not counted, so the minimum below reflects real lookups only.
        continue;
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 20);
}

TEST(UserGuidePdf, BuiltBesideTheProgramWithEveryChapter) {
  const fs::path pdf = fs::path(BinaryDir()) / "bin" / "Help" / "Skelvane-UserGuide.pdf";
  // Stands ahead of the tool search, so a missing PDF fails the test even on a machine where the
  // rest is skipped.
  ASSERT_TRUE(fs::exists(pdf)) << pdf;
  const std::string text = GuideSource();
  std::vector<std::string> chapters;
  std::istringstream lines(text);
  // Second-level headings count as chapters. A "### " line does not match, since its third
  // character is not a space.
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind("## ", 0) == 0) chapters.push_back(line.substr(3));
  ASSERT_GE(chapters.size(), 6u);

  TTempDir out;
  const std::string qpdf = FindExecutable("qpdf"), pdftotext = FindExecutable("pdftotext");
  if (qpdf.empty() || pdftotext.empty()) GTEST_SKIP() << "qpdf and pdftotext (poppler-utils) are not installed";
  // qpdf also returns a nonzero code for mere warnings, so those fail too. This is an EXPECT so
  // that the chapter check still runs, whereas the text extraction below must succeed because its
  // output is read next.
  EXPECT_EQ(RunTestProcess(qpdf, {"--check", pdf.string()}, {}, 60).ExitCode, 0) << "qpdf --check " << pdf;
  ASSERT_EQ(RunTestProcess(pdftotext, {pdf.string(), out.File("guide.txt")}, {}, 60).ExitCode, 0);
  std::string pdfText = ReadAll(out.File("guide.txt"));
  // Collapse runs of white space so a title broken by the layout still matches.
  pdfText = std::regex_replace(pdfText, std::regex(R"(\s+)"), " ");
  // Titles are searched for literally, as written in the Markdown, so a heading with inline markup
  // or doubled spaces would not be found.
  for (const std::string& c : chapters) EXPECT_NE(pdfText.find(c), std::string::npos) << "chapter " << c;

  // Pages for a person to look at, kept in the build folder.
  const std::string pdftoppm = FindExecutable("pdftoppm");
  // Optional: without this tool the test still passes. It renders pages 1 to 5 as PNG images at 80
  // dpi.
  if (!pdftoppm.empty()) {
    EXPECT_EQ(RunTestProcess(pdftoppm,
                             {"-r", "80", "-png", "-f", "1", "-l", "5", pdf.string(),
                              (fs::path(BinaryDir()) / "userguide_page").string()},
                             {}, 60)
                  .ExitCode,
              0);
  }
}

}  // namespace

namespace {

// Every "Menu -> Entry" a text of the window names, looked up in its menu bar.
void ExpectCommandsExist(TMainForm& form, const std::string& text, const std::string& where) {
  // The entry name is matched lazily and stops before one of the three verbs, a full stop or the
  // end of the text. "Tools -> Some entry shows the result." gives "Tools" and "Some entry". A
  // text that continues with another verb needs that verb added here, or the words after the name
  // are taken as part of it.
  const std::regex ref(R"(([A-Z][A-Za-z]+) -> ([A-Z][A-Za-z -]+?)(?= (shows|measures|calculates)|[.]|$))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), ref); it != std::sregex_iterator(); ++it) {
    const std::string menu = (*it)[1], item = (*it)[2];
    bool found = false;
    for (QMenu* m : form.menuBar()->findChildren<QMenu*>())
      if (Plain(m->title()) == menu)
        // An entry that opens a window ends in "...", which a sentence ends before.
        for (QAction* a : m->actions()) found = found || Plain(a->text()) == item || Plain(a->text()) == item + "...";
    EXPECT_TRUE(found) << where << " names " << menu << " -> " << item << ", which the window does not have: " << text;
  }
}

TEST_F(UserGuideTest, HintsAndStatusTextsNameOnlyCommandsThatExist) {
  int hints = 0;
  for (QWidget* w : form->findChildren<QWidget*>()) {
    const std::string tip = w->toolTip().toStdString();
    // Counted separately from the lookup, which passes silently on a text without any arrow.
    if (tip.find(" -> ") != std::string::npos) ++hints;
    ExpectCommandsExist(*form, tip, "the hint of " + w->objectName().toStdString());
  }
  EXPECT_GE(hints, 2);  // the disc and defocus hints point at the Tools menu
  // A set of another analysis points at that analysis's window only when it is there.
  const std::string intra = SourceDir() + "/examples/newtonian200_intra.fits";
  const std::string extra = SourceDir() + "/examples/newtonian200_extra.fits";
  for (const char* method : {"multiframe", "fullframe", "multiplane"}) {
    // One set file per method, in the temporary folder. The images are therefore named by their
    // path in the source tree and not relative to the set.
    const std::string set = temp.File(std::string(method) + ".roddierset");
    WriteWholeFile(set, std::string("[Set]\nMethod=") + method + "\n[Images]\nCount=2\n[Image1]\nFile=" + intra +
                            "\nSide=intra\nDefocusMm=2\n[Image2]\nFile=" + extra + "\nSide=extra\nDefocusMm=2\n");
    std::string err;
    EXPECT_TRUE(form->LoadSetFile(set, err)) << method << ": " << err;
    ExpectCommandsExist(*form, form->StatusText(), std::string("the status after opening a ") + method + " set");
    // The path differs for each method, so a status left over from the previous set cannot satisfy
    // this, and the lookup above is known to have read the new text.
    EXPECT_NE(form->StatusText().find("set opened: " + set), std::string::npos) << form->StatusText();
  }
}

}  // namespace
