// Set files in the main window: the round trip of the whole window state, the
// keys a set leaves out, the refusals, and the base name of output files.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>

#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include "app/KelvoMessages.h"
#include "app/KelvoWidgets.h"
#include "app/MainUnit.h"
#include "imaging/ConfigPaths.h"
#include "imaging/IniDocument.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "roddier/InstrumentGeometry.h"
#include "tests/app/QtTestApp.h"
#include "tests/support/TestHelpers.h"

namespace fs = std::filesystem;

namespace {

// Catches the program's message boxes for as long as it lives. The hook keeps each box in order
// and answers mrOK at once, so a test can read the texts afterwards and no test waits for a user
// to close a dialog.
class TBoxLog {
 public:
  TBoxLog() {
    SetMessageBoxHookForTesting([this](const TKelvoMessageBox& b) {
      boxes.push_back(b);
      return mrOK;
    });
  }
  ~TBoxLog() { SetMessageBoxHookForTesting(nullptr); }
  // The hook holds this object's address. A copy would keep a separate list that the hook never
  // fills, and the copy's destructor would remove the hook the first object still relies on.
  TBoxLog(const TBoxLog&) = delete;
  TBoxLog& operator=(const TBoxLog&) = delete;
  std::vector<TKelvoMessageBox> boxes;
};

// Every control a set carries, read straight from the window, with a value of
// its own for the round trip (none of them the window's start value).
struct TControlState {
  // Object name and value as text, in the fixed order in which ReadControls fills it: edits, check
  // boxes, combo boxes, radio groups, then edZernikeOrder1. The tests compare two states index by
  // index and treat the last entry apart, so a new control belongs before that last one.
  std::vector<std::pair<std::string, std::string>> Values;
  bool operator==(const TControlState& o) const { return Values == o.Values; }
};

// Each text has to differ from what the field shows when a window starts. Otherwise the round trip
// could pass on a field that was never saved, which is why SaveThenOpenCarriesTheWholeWindowState
// checks the difference before it saves.
std::vector<std::pair<QLineEdit*, const char*>> Edits(TMainForm& f) {
  return {{f.edApertureMm, "254"},  {f.edFocalLengthMm, "1270"},   {f.edPixelSizeUm, "4.63"},
          {f.edBinning, "2"},       {f.edWavelengthNm, "656.3"},   {f.edCentralObstructionPct, "33.5"},
          {f.edDefocusMm, "1.75"},  {f.edDiskDiameterPx, "141.5"}, {f.edArtificialStarDistanceM, "25"},
          {f.edMaxShift, "14"},     {f.edSubPixel, "0.25"},        {f.edIterations, "3100"},
          {f.edZernikeOrder, "10"}, {f.edIterations_Adv, "5"},     {f.edIniStep, "2.5"},
          {f.edMinStep, "0.25"},    {f.edGridSize, "256"}};
}

// These carry no test value of their own, as ChangeEveryControl inverts whatever state it finds.
std::vector<QCheckBox*> Boxes(TMainForm& f) {
  return {f.cbAutocolimation, f.cbCompensateStar, f.cbZarovnat,        f.cbRotateExtra180,   f.cbRemoveTilt,
          f.cbRemoveDefocus,  f.cbRemoveComa,     f.cbRemoveSpherical, f.cbRemoveAstigmatism};
}

// Compared by index and not by item text, so a reordered list would go unnoticed here.
std::vector<QComboBox*> Combos(TMainForm& f) {
  return {f.cbDefocusSign, f.ComboRegMethod, f.cbGridProfile, f.cbOptimizer, f.cbDMKernel, f.cbMapKind};
}

std::vector<TRadioGroup*> Groups(TMainForm& f) { return {f.rbMode, f.rgSorEdge, f.rgGpuPrecision}; }

// Only the edit pointers of Edits are used here; the paired test text is ignored, and what counts
// is what the window shows at this moment.
TControlState ReadControls(TMainForm& f) {
  TControlState s;
  for (auto [edit, value] : Edits(f))
    s.Values.push_back({edit->objectName().toStdString(), edit->text().toStdString()});
  for (QCheckBox* b : Boxes(f)) s.Values.push_back({b->objectName().toStdString(), b->isChecked() ? "1" : "0"});
  for (QComboBox* c : Combos(f)) s.Values.push_back({c->objectName().toStdString(), std::to_string(c->currentIndex())});
  for (TRadioGroup* g : Groups(f)) s.Values.push_back({g->objectName().toStdString(), std::to_string(g->ItemIndex())});
  // Read on its own because it is not in Edits: it follows edZernikeOrder, so ChangeEveryControl
  // does not set it. Being last, it can be dropped with pop_back.
  s.Values.push_back({"edZernikeOrder1", f.edZernikeOrder1->text().toStdString()});
  return s;
}

// Changes every control away from its start value.
void ChangeEveryControl(TMainForm& f) {
  for (auto [edit, value] : Edits(f)) edit->setText(value);
  for (QCheckBox* b : Boxes(f)) b->setChecked(!b->isChecked());
  // Moves to the next item and wraps round at the end: in a list of two, index 0 becomes 1 and 1
  // becomes 0. A list with a single item would stay where it is, and the round trip's comparison
  // with the start state would report it.
  for (QComboBox* c : Combos(f)) c->setCurrentIndex((c->currentIndex() + 1) % c->count());
  for (TRadioGroup* g : Groups(f)) g->SetItemIndex((g->ItemIndex() + 1) % g->Count());
}

std::string SampleFile(const char* name) { return SourceDir() + "/examples/" + name; }

class MainWindowSet : public ::testing::Test {
 protected:
  // The application object has to exist before the first widget is made, so TestApplication comes
  // before the form.
  void SetUp() override {
    TestApplication();
    form = std::make_unique<TMainForm>();
  }
  // Takes the window as a parameter so that a test with more than one can choose. It returns
  // nothing because the ASSERT macros need a void function.
  void LoadSamplePair(TMainForm& f) {
    f.LoadIntraFile(SampleFile("newtonian200_intra.fits"));
    f.LoadExtraFile(SampleFile("newtonian200_extra.fits"));
    ASSERT_TRUE(f.HasIntraImage() && f.HasExtraImage());
  }
  TTempDir dir;
  // Declared before the form and therefore destroyed after it: a box shown while the form closes
  // down is still caught by a living log.
  TBoxLog boxes;
  std::unique_ptr<TMainForm> form;
};

TEST_F(MainWindowSet, SaveThenOpenCarriesTheWholeWindowState) {
  LoadSamplePair(*form);
  const TControlState start = ReadControls(*form);
  ChangeEveryControl(*form);
  const TControlState changed = ReadControls(*form);
  // Guards the test itself: a control that kept its start value would look restored in the second
  // window even if the set had lost it. The bound leaves out the last entry, edZernikeOrder1,
  // which ChangeEveryControl does not set.
  for (std::size_t i = 0; i < start.Values.size() - 1; ++i)
    ASSERT_NE(start.Values[i].second, changed.Values[i].second) << start.Values[i].first;

  const std::string set = dir.File("round trip.roddierset");
  std::string err;
  ASSERT_TRUE(form->SaveSetFile(set, err)) << err;
  EXPECT_EQ(form->CurrentSetFile, set);
  // The name a temporary file would have beside the set; after a successful save nothing may be
  // left there.
  EXPECT_FALSE(FileExists(set + ".tmp"));

  // Forgets any boxes from loading and saving, so that the check at the end speaks only of opening
  // the set in the second window.
  boxes.boxes.clear();
  TMainForm other;
  ASSERT_TRUE(other.LoadSetFile(set, err)) << err;
  TControlState opened = ReadControls(other);
  // The instrument page's Zernike order follows the result page's.
  EXPECT_EQ(opened.Values.back().second, "10");
  // The follower field is taken out of both states: in the first window it was not set by
  // ChangeEveryControl, so only its value in the opened window, checked above, says something. The
  // remaining entries must agree in order and text.
  opened.Values.pop_back();
  TControlState expected = changed;
  expected.Values.pop_back();
  EXPECT_EQ(opened.Values, expected.Values);
  EXPECT_EQ(other.Pair.IntraPath, form->Pair.IntraPath);
  EXPECT_EQ(other.Pair.ExtraPath, form->Pair.ExtraPath);
  EXPECT_TRUE(other.HasIntraImage() && other.HasExtraImage());
  EXPECT_EQ(other.CurrentSetFile, set);
  // With a start position of 0, rfind can match only at the beginning, so this tests a prefix and
  // leaves the rest of the status text free.
  EXPECT_EQ(other.StatusText().rfind("Set opened: " + set + ". ", 0), 0u) << other.StatusText();
  EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(MainWindowSet, KeysTheSetDoesNotHoldLeaveTheirFields) {
  // The fields are moved off their start values first. A load that reset missing keys to defaults
  // would then show up, which it could not in a fresh window.
  ChangeEveryControl(*form);
  const TControlState before = ReadControls(*form);
  const std::string set = dir.File("partial.roddierset");
  // Three kinds of value in one set: a number with blanks round it, which is read as 130; a
  // SorEdge beyond the last choice, which is clamped; and a GridProfile that is no item of its
  // list, which leaves the combo box as it was and so falls under the last branch of the loop
  // below.
  WriteWholeFile(set, "[Set]\nMethod=pair\n[Instrument]\nApertureMm= 130 \n[Solver]\nSorEdge=7\nGridProfile=5\n"
                      "[Images]\nCount=2\n[Image1]\nFile=" +
                          SampleFile("newtonian200_intra.fits") +
                          "\nSide=intra\n[Image2]\nFile=" + SampleFile("newtonian200_extra.fits") + "\nSide=extra\n");
  std::string err;
  ASSERT_TRUE(form->LoadSetFile(set, err)) << err;
  TControlState after = ReadControls(*form);
  for (std::size_t i = 0; i < before.Values.size(); ++i) {
    const std::string& name = before.Values[i].first;
    if (name == "edApertureMm")
      EXPECT_EQ(after.Values[i].second, "130");
    else if (name == "rgSorEdge")
      EXPECT_EQ(after.Values[i].second, "2");  // clamped to Robust
    else if (name == "edZernikeOrder1")
      EXPECT_EQ(after.Values[i].second, "10");  // always follows the result page's order
    else
      EXPECT_EQ(after.Values[i].second, before.Values[i].second) << name;
  }
}

// Values the window cannot read keep its defaults and are noted; the user's
// own entry in a field drops its note, and the next set starts afresh.
TEST_F(MainWindowSet, UnreadableValuesAreNotedUntilTheUserEntersTheirFields) {
  const std::string set = dir.File("unreadable.roddierset");
  const std::string images = "[Images]\nCount=2\n[Image1]\nFile=" + SampleFile("newtonian200_intra.fits") +
                             "\nSide=intra\n[Image2]\nFile=" + SampleFile("newtonian200_extra.fits") + "\nSide=extra\n";
  // One way of being unreadable for each key: not a finite number, blank, letters, a number too
  // large for a double, and a fraction where a whole mode number is needed. CompensateStar=0 puts
  // the star distance out of use, so its bad value must not appear among the notes.
  WriteWholeFile(set, "[Set]\nMethod=pair\n[Instrument]\nWavelengthNm=nan\nObstructionPct= \nDefocusSign=x\n"
                      "ArtificialStarDistanceM=far\nCompensateStar=0\n[Registration]\nEnabled=1\nSubPixelStep=1e999\n"
                      "[Solver]\nMode=2.5\n" +
                          images);
  std::string err;
  ASSERT_TRUE(form->LoadSetFile(set, err)) << err;
  const std::vector<std::string> expected = {
      "set value WavelengthNm \"nan\" cannot be read as a number: the wavelength 555 nm is used",
      "set value ObstructionPct \"\" cannot be read as a number: no central obstruction (0 %) is used",
      "set value DefocusSign \"x\" cannot be read as a number: the sign +1 is used",
      "set value SubPixelStep \"1e999\" cannot be read as a number: a sub-pixel step of 0.5 px is used",
      "set value Mode \"2.5\" cannot be read as a number: the SOR mode is used",
  };
  // The notes are expected in the order of the keys in the set, joined by a semicolon and a blank,
  // so their order is part of what is tested.
  std::string joined;
  for (const std::string& w : expected) joined += (joined.empty() ? "" : "; ") + w;
  EXPECT_EQ(form->SetValueWarningsText(), joined);  // the unused star distance is not named

  // Qt sends textEdited only for typing, not for setText. Emitting it by hand stands for the
  // user's entry; the setText on the obstruction field below is the opposite case.
  emit form->edWavelengthNm->textEdited("550");
  EXPECT_EQ(form->SetValueWarningsText().find("WavelengthNm"), std::string::npos);
  EXPECT_NE(form->SetValueWarningsText().find("ObstructionPct"), std::string::npos);
  form->edCentralObstructionPct->setText("20");  // set by the program, not by the user: the note stays
  EXPECT_NE(form->SetValueWarningsText().find("ObstructionPct"), std::string::npos);

  // The note on ObstructionPct is still standing at this point, and the clean set does not hold
  // that key. The empty text afterwards shows both that old notes go with a new set and that an
  // absent key makes none.
  const std::string clean = dir.File("clean.roddierset");
  WriteWholeFile(clean, "[Set]\nMethod=pair\n[Instrument]\nWavelengthNm=550\n" + images);
  ASSERT_TRUE(form->LoadSetFile(clean, err)) << err;
  EXPECT_EQ(form->SetValueWarningsText(), "");
}

// The address space this process uses now, in bytes (VmSize).
std::uintmax_t AddressSpaceInUse() {
  // The line reads like "VmSize:   500000 kB". Cutting 7 characters removes the label, stoull
  // skips the blanks and stops before the unit, and 500000 times 1024 gives 512000000 bytes.
  for (const std::string& line : Lines(ReadWholeFile("/proc/self/status")))
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  // Zero means that no such line was found; the caller asserts a value above it before building a
  // limit on it.
  return 0;
}

// Images too large for the memory the process may have: the set is not
// opened, and the reason is the program's sentence, not "std::bad_alloc".
TEST_F(MainWindowSet, ImagesTooLargeForTheMemoryGiveTheOutOfMemorySentence) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#endif
  // 20000 x 20000 is 400 million pixels, which at 8 bytes each makes 3.2 GB, about three times the
  // room left below. The first image alone is already too much.
  for (const char* name : {"huge_intra.fits", "huge_extra.fits"}) WriteSparseFits(dir.File(name), 20000, 20000);
  const std::string set = dir.File("huge.roddierset");
  WriteWholeFile(set, "[Set]\nMethod=pair\n[Images]\nCount=2\n[Image1]\nFile=huge_intra.fits\nSide=intra\n"
                      "[Image2]\nFile=huge_extra.fits\nSide=extra\n");
  // The limit counts the whole address space of the process, including what the application and
  // the form have taken, so it must be set relative to the present use.
  const std::uintmax_t inUse = AddressSpaceInUse();
  ASSERT_GT(inUse, 0u);
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &before), 0);
  // Copying keeps the hard limit, and only the soft one is lowered. A process may raise its soft
  // limit again up to the hard one without special rights, which makes the restoring call
  // possible.
  struct rlimit limited = before;
  limited.rlim_cur = inUse + (1ull << 30);  // 1 GiB more; one image needs 3.2 GB
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &limited), 0);
  std::string err;
  // The outcome is only stored here and checked after the old limit is back, so that neither the
  // checks nor the following tests run short of memory.
  const bool opened = form->LoadSetFile(set, err);
  ::setrlimit(RLIMIT_AS, &before);
  EXPECT_FALSE(opened);
  EXPECT_EQ(err, OutOfMemorySentence());
  EXPECT_FALSE(form->HasIntraImage());
}

TEST_F(MainWindowSet, SaveWritesDerivedValuesAsZeroAndTextAsItIs) {
  LoadSamplePair(*form);
  // A field counts as derived while its text equals the one the program last wrote. The defocus
  // matches its AutoDefocusText and is saved as 0, to be derived again; the disc shows 150.5
  // against a remembered 149, so it is the user's own and is saved as it stands.
  form->edDefocusMm->setText("2.875");
  form->Pair.AutoDefocusText = "2.875";
  form->edDiskDiameterPx->setText("150.5");
  form->Pair.AutoDiscText = "149";  // changed by the user since the program wrote it
  // Text that is no number is not replaced by one: it comes back as entered, without the outer
  // blanks.
  form->edApertureMm->setText(" two hundred ");
  const std::string set = dir.File("derived.roddierset");
  std::string err;
  ASSERT_TRUE(form->SaveSetFile(set, err)) << err;
  TIniDocument ini;
  ASSERT_TRUE(ini.LoadFromFile(set, err)) << err;
  EXPECT_EQ(ini.ReadString("Instrument", "DefocusMm"), "0");
  EXPECT_EQ(ini.ReadString("Instrument", "DiscDiameterPx"), "150.5");
  EXPECT_EQ(ini.ReadString("Instrument", "ApertureMm"), "two hundred");
  EXPECT_EQ(ini.ReadString("Set", "Method"), "pair");
  EXPECT_EQ(ini.ReadString("Image1", "File"), SampleFile("newtonian200_intra.fits"));
}

TEST_F(MainWindowSet, SaveOverAnOlderSetKeepsItsOwnSections) {
  LoadSamplePair(*form);
  const std::string set = dir.File("older.roddierset");
  // Holds a section the window knows nothing of, which must survive, and an aperture that the
  // window's own value must replace.
  WriteWholeFile(set, "[Set]\nMethod=pair\n[Tarkwell]\nJobId=42\n[Instrument]\nApertureMm=1\n");
  std::string err;
  ASSERT_TRUE(form->SaveSetFile(set, err)) << err;
  TIniDocument ini;
  ASSERT_TRUE(ini.LoadFromFile(set, err)) << err;
  EXPECT_EQ(ini.ReadString("Tarkwell", "JobId"), "42");
  EXPECT_EQ(ini.ReadString("Instrument", "ApertureMm"), "200");
  // Looks through the whole folder, so a temporary file left under some other name is found too.
  for (const auto& entry : fs::directory_iterator(dir.Path())) EXPECT_NE(entry.path().extension(), ".tmp");
}

TEST_F(MainWindowSet, RefusalsAndFailuresLeaveTheirTexts) {
  std::string err;
  const std::string set = dir.File("nothing.roddierset");
  EXPECT_FALSE(form->SaveSetFile(set, err));
  EXPECT_EQ(err, "load the INTRA and EXTRA images first");
  EXPECT_FALSE(FileExists(set));

  const std::string missing = dir.File("missing.roddierset");
  EXPECT_FALSE(form->LoadSetFile(missing, err));
  EXPECT_EQ(err, "set not found: " + missing);
  // LoadSetFile has just failed on the same file and reported it through err alone. The single box
  // counted below therefore comes from the command-line route, which shows the same sentence to
  // the user.
  form->OpenSetFromCommandLine(missing);
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].Caption, "Open set");
  EXPECT_EQ(boxes.boxes[0].Text, "set not found: " + missing);
  EXPECT_EQ(boxes.boxes[0].Type, TMsgDlgType::mtError);

  // A damaged EXTRA: the settings are applied, the window is reset.
  const std::string damaged = dir.File("damaged.fits");
  // A lone header card without an END card or any image data, so the file exists but cannot be
  // read as an image.
  WriteWholeFile(damaged, "SIMPLE  =                    T");
  const std::string pairSet = dir.File("damaged.roddierset");
  WriteWholeFile(pairSet, "[Set]\nMethod=pair\n[Instrument]\nApertureMm=123\n[Images]\nCount=2\n[Image1]\nFile=" +
                              SampleFile("newtonian200_intra.fits") +
                              "\nSide=intra\n[Image2]\nFile=damaged.fits\n"
                              "Side=extra\n");
  EXPECT_FALSE(form->LoadSetFile(pairSet, err));
  EXPECT_FALSE(err.empty());
  // The aperture shows that settings are applied before the images are read. The intact INTRA does
  // not stay either, since half a pair is of no use, yet the window still names the set it tried
  // to open.
  EXPECT_EQ(form->edApertureMm->text().toStdString(), "123");
  EXPECT_FALSE(form->HasIntraImage());
  EXPECT_EQ(form->CurrentSetFile, pairSet);
}

TEST_F(MainWindowSet, MultiFrameSetKeepsItsImagesForItsWindow) {
  const std::string set = dir.File("series.roddierset");
  const std::string intra = SampleFile("newtonian200_intra.fits"), extra = SampleFile("newtonian200_extra.fits");
  WriteWholeFile(set, "[Set]\nMethod=multiframe\n[MultiFrame]\nPairing=auto\n[Images]\nCount=2\n[Image1]\nFile=" +
                          intra + "\nSide=intra\nDefocusMm=2\n[Image2]\nFile=" + extra + "\nSide=extra\n");
  std::string err;
  ASSERT_TRUE(form->LoadSetFile(set, err)) << err;
  EXPECT_EQ(form->OpenedSetMethod, TRoddierSetMethod::smMultiFrame);
  EXPECT_FALSE(form->HasIntraImage());
  // Asserted before the first line is indexed.
  ASSERT_GE(form->SetFrameLines.size(), 2u);
  EXPECT_EQ(form->SetFrameLines[0], "INTRA " + intra);
  EXPECT_EQ(form->SetMultiFrameOptions, std::vector<std::string>{"Pairing=auto"});
  EXPECT_EQ(form->StatusText().rfind("MultiFrame set opened: " + set + ". ", 0), 0u) << form->StatusText();

  // Saved again as a multi-frame set with its images and options.
  const std::string again = dir.File("series again.roddierset");
  // Saving works here although no pair is loaded, which for a single-pair set is refused: the
  // frames and options kept from opening are what gets written.
  ASSERT_TRUE(form->SaveSetFile(again, err)) << err;
  TIniDocument ini;
  ASSERT_TRUE(ini.LoadFromFile(again, err)) << err;
  EXPECT_EQ(ini.ReadString("Set", "Method"), "multiframe");
  EXPECT_EQ(ini.ReadString("MultiFrame", "Pairing"), "auto");
  EXPECT_EQ(ini.ReadString("Image1", "Side"), "intra");
  EXPECT_EQ(ini.ReadString("Image2", "Side"), "extra");
}

// Needs no window, as the function is static. The cases show that INTRA is found in either letter
// case and goes together with the separator after it, so "Jupiter-intra_2" gives "Jupiter-2". It
// is removed as often as it occurs, a dot in a folder name is no extension, and a name with
// nothing left becomes "Roddier".
TEST(ResultBaseName, FromTheIntraFileName) {
  struct TCase {
    const char* intra;
    const char* base;
  } cases[] = {{"/data/intra_Vega.fits", "Vega"}, {"M42 INTRA-3.png", "M42 3"}, {"", "Roddier"},
               {"/x/INTRA_M13.fit", "M13"},       {"intra .fits", "Roddier"},   {"Jupiter-intra_2.tif", "Jupiter-2"},
               {"INTRA-INTRA_x.fits", "x"},       {"/a.b/star", "star"}};
  for (const TCase& c : cases) EXPECT_EQ(TMainForm::ResultBaseNameOf(c.intra), c.base) << c.intra;
}

}  // namespace

namespace {

// A small made-up single-pair result: astigmatism on a disc of radius 28 px.
TWavefrontResult MadeUpResult(double nonFiniteFraction) {
  TWavefrontResult r;
  const int n = 64;
  r.RawMap.Assign(n, n, 0.0);
  r.FilteredMap.Assign(n, n, 0.0);
  r.Mask.Assign(n, n, 0);
  int inside = 0, spoiled = 0;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      // 31.5 is the middle of the pixel indices 0 to 63. Dividing by 28 makes the disc a unit
      // circle, and its diameter of 56 px is the one ShowResult enters in the geometry.
      const double dx = (x - 31.5) / 28, dy = (y - 31.5) / 28;
      if (dx * dx + dy * dy > 1) continue;
      r.Mask[y][x] = 1;
      ++inside;
      // Runs from -40 to 40 nm over the disc, hence the peak-to-valley of 80 below. The RMS of
      // this form over a unit disc is 40 divided by the square root of 6, about 16.3.
      double v = 40 * (dx * dx - dy * dy);
      // Spreads the spoiled pixels evenly over the disc. With a fraction of 0.10 the first pixel
      // is spoiled (0 < 0.1), the second to the tenth are not, and the eleventh is again (1 <
      // 1.1). A fraction of 0 spoils none. The mask stays set, so these pixels still belong to the
      // pupil.
      if (spoiled < nonFiniteFraction * inside) {
        v = std::nan("");
        ++spoiled;
      }
      r.RawMap[y][x] = r.FilteredMap[y][x] = v;
    }
  r.Coefficients = {{0, 0, "Piston", 0, false}, {2, 2, "Astigmatism 0 deg", 16.3, true}};
  r.FilteredRmsNm = r.ModalRmsNm = 16.3;
  r.FilteredPvNm = r.ModalPvNm = 80;
  return r;
}

class InteractiveJobOutputs : public MainWindowSet {
 protected:
  // The protocol names the compute backend; on the CPU path no GPU library is
  // looked for (the CPU Vulkan driver's end-of-process memory is not ours).
  void SetUp() override {
    setenv("RODDIER_FORCE_CPU", "1", 1);
    MainWindowSet::SetUp();
  }
  void TearDown() override { unsetenv("RODDIER_FORCE_CPU"); }
  // Puts a result into the window without calculating one, filling the fields that the output
  // files and warnings are made from. Each call counts as a new result, even with the same
  // numbers, which EachNewResultIsWrittenOnce relies on.
  void ShowResult(double nonFiniteFraction) {
    form->Result = MadeUpResult(nonFiniteFraction);
    form->HasResult = true;
    form->Shown.Analysis = TShownPair{};
    form->PairGeometry.DiscDiameterPx = 56;
    form->PairGeometry.DefocusMm = 2.5;
    form->PairGeometry.FNumber = 5;
    form->SetResultProvenance("single pair, SOR (TIE)", "CPU lexicographic SOR");
  }
  // Ends in a slash so that file names can be appended directly.
  std::string Out() const { return dir.Path() + "job/"; }
  // An output folder alone makes the contract active without making it a batch job. The folder is
  // created here, before anything is written to it.
  void StartInteractiveJob() {
    form->JobContract = ParseContractArgs({"--out=" + Out()});
    ASSERT_TRUE(form->JobContract.Active);
    ASSERT_FALSE(form->JobContract.Batch);
    std::filesystem::create_directories(Out());
  }
};

TEST_F(InteractiveJobOutputs, EachNewResultIsWrittenOnce) {
  StartInteractiveJob();
  ShowResult(0);
  form->UpdateJobOutputs();
  TIniDocument result;
  std::string err;
  ASSERT_TRUE(result.LoadFromFile(Out() + "result.ini", err)) << err;
  EXPECT_EQ(result.ReadString("Result", "Status"), "ok");
  EXPECT_EQ(result.ReadString("Files", "Protocol"), "protocol.txt");
  EXPECT_TRUE(FileExists(Out() + "protocol.txt"));
  EXPECT_TRUE(FileExists(Out() + "protocol_WAVEFRONT.png"));
  EXPECT_TRUE(FileExists(Out() + "wavefront.wft"));

  // The same result again writes nothing; a changed result writes again.
  std::filesystem::remove(Out() + "result.ini");
  form->UpdateJobOutputs();
  EXPECT_FALSE(FileExists(Out() + "result.ini"));
  // Writes by itself, with no call of UpdateJobOutputs after it.
  form->NoteResultChanged();
  EXPECT_TRUE(FileExists(Out() + "result.ini"));
  std::filesystem::remove(Out() + "result.ini");
  ShowResult(0);
  form->UpdateJobOutputs();
  EXPECT_TRUE(FileExists(Out() + "result.ini"));
}

TEST_F(InteractiveJobOutputs, NonFinitePupilPixelsAreNotedAndLimitTheGrade) {
  StartInteractiveJob();
  ShowResult(0.10);
  // Set by hand to the best grade, so that the LIMITED read back can come only from the spoiled
  // pixels' effect on the output.
  form->ShownReliabilityGrade = 3;  // HIGH
  std::string err;
  ASSERT_TRUE(form->WriteContractOutputs(err)) << err;
  TIniDocument result;
  ASSERT_TRUE(result.LoadFromFile(Out() + "result.ini", err)) << err;
  EXPECT_EQ(result.ReadString("Result", "Reliability"), "LIMITED");
  const std::string warnings = result.ReadString("Result", "Warnings");
  EXPECT_NE(warnings.find("pixels of the pupil ("), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("%) are not finite and were left out of RMS / PV"), std::string::npos) << warnings;
  // The RMS is that of the finite samples.
  EXPECT_TRUE(std::isfinite(result.ReadFloat("Result", "RmsNm", NAN)));
}

TEST_F(InteractiveJobOutputs, WithoutAResultNothingIsWritten) {
  StartInteractiveJob();
  std::string err;
  EXPECT_FALSE(form->WriteContractOutputs(err));
  EXPECT_EQ(err, "no wavefront result");
  EXPECT_FALSE(FileExists(Out() + "result.ini"));
}

}  // namespace

namespace {

TEST_F(InteractiveJobOutputs, ResultWarningsAreJoinedOnOneLine) {
  ShowResult(0);
  form->ResultWarning = "caustics in INTRA\r\nand in EXTRA";
  // Asked of the same geometry instead of being written out, so the expected text holds whether or
  // not this defocus earns a warning. The line break in ResultWarning must become a single blank.
  const std::string smallDefocus = SmallDefocusWarning(form->PairGeometry);
  const std::string prefix = (smallDefocus.empty() ? "" : smallDefocus + " | ") + "caustics in INTRA and in EXTRA";
  // The residual is named at 0.002 but not at 0.0005, so the threshold lies between them. A
  // residual that is not a number adds nothing.
  struct TCase {
    int mode;
    double residual;
    std::string expected;
  } cases[] = {
      {0, 0.002, prefix + " | SOR " + FloatToStr(0.002)},
      {0, 0.0005, prefix},
      {0, std::nan(""), prefix},
      {1, 0.002, prefix},  // DM results have no SOR residual of their own
  };
  for (const TCase& c : cases) {
    form->Shown.Provenance.ModeIndex = c.mode;
    form->Shown.Provenance.SorResidual = c.residual;
    EXPECT_EQ(form->CollectResultWarnings(), c.expected) << c.mode << " " << c.residual;
  }
  // A full-frame result says what lowers its grade (here: no star solved,
  // and a survey repeats no measurement).
  form->Shown.Analysis = TShownFullFrame{};
  EXPECT_EQ(form->CollectResultWarnings().rfind("no solved star | field survey: one measurement per star", 0), 0u)
      << form->CollectResultWarnings();
}

// The DM settings of a set are named only when a DM fit runs them: the
// window's mode, or the model of the set's multi-frame section; a check box
// the window would bend is named in every kind of set, and the user's click
// on the box drops its note.
TEST_F(MainWindowSet, DmSettingsAreNamedOnlyWhereADmFitRunsThem) {
  const std::string frames = "[Images]\nCount=2\n[Image1]\nFile=" + SampleFile("newtonian200_intra.fits") +
                             "\nSide=intra\n[Image2]\nFile=" + SampleFile("newtonian200_extra.fits") + "\nSide=extra\n";
  const std::string set = dir.File("dm.roddierset");
  const std::string note = "set value GridProfile \"5\" is no item of the list (0 to 1): the list keeps its choice";
  std::string err;
  // Mode=0 stays the same in both rounds, so only the model of the multi-frame section can make
  // the difference. The SOR round comes first in the same window, and each load starts its notes
  // afresh.
  for (const char* model : {"SOR", "DM"}) {
    SCOPED_TRACE(model);
    WriteWholeFile(set, std::string("[Set]\nMethod=multiframe\n[Solver]\nMode=0\nGridProfile=5\n"
                                    "[Display]\nKeepAstigmatism=nan\n[MultiFrame]\nModel=") +
                            model + "\n" + frames);
    ASSERT_TRUE(form->LoadSetFile(set, err)) << err;
    const std::string notes = form->SetValueWarningsText();
    // Compares two truth values: the note must be there for DM and must be missing for SOR.
    EXPECT_EQ(notes.find(note) != std::string::npos, std::string(model) == "DM") << notes;
    EXPECT_NE(notes.find("set value KeepAstigmatism \"nan\" cannot be read as 0 or 1: 0 is used"), std::string::npos)
        << notes;
  }
  // click acts like the user and sends the clicked signal, which setChecked would not.
  form->cbRemoveAstigmatism->click();
  EXPECT_EQ(form->SetValueWarningsText().find("KeepAstigmatism"), std::string::npos);
}

}  // namespace
