// A pair set run by the set job, which builds no window, says what the main
// window says of the same set opened and solved by its buttons: the same
// export text (time stamp aside), the same coefficients bit for bit and the
// same pictures byte for byte; and it builds no window. (The full-frame and
// multi-plane windows' tests run their saved sets through the same job.)
#include <gtest/gtest.h>

#include <QCheckBox>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/JobRunner.h"
#include "app/KelvoMessages.h"
#include "app/MainUnit.h"
#include "app/ResultExport.h"
#include "app/SetJobWork.h"
#include "imaging/IniDocument.h"
#include "imaging/TextFormat.h"
#include "presentation/ReportUnit.h"
#include "tests/app/QtTestApp.h"
#include "tests/support/TestHelpers.h"

namespace {

std::string SampleSetText() { return ReadWholeFile(SourceDir() + "/examples/sample.roddierset"); }

// The sample set with one value changed (or added to its section), its images
// named by their full paths.
std::string SampleSetWith(const std::string& section, const std::string& key, const std::string& value) {
  TIniDocument set;
  set.LoadFromString(SampleSetText());
  if (!key.empty()) set.WriteString(section, key, value);
  for (const char* image : {"Image1", "Image2"})
    set.WriteString(image, "File", SourceDir() + "/examples/" + set.ReadString(image, "File"));
  return set.ToString();
}

// The export text without its time stamp, the one line two runs differ in.
std::string WithoutTime(const std::string& text) {
  std::string out;
  for (const std::string& line : SplitTextLines(text))
    if (line.rfind("Result time: ", 0) != 0) out += line + "\n";
  return out;
}

class SetJobWork : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApplication();
    SetDisplayDecimalSeparator('.');
    SetMessageBoxHookForTesting([](const TKelvoMessageBox&) { return mrOK; });
  }
  void TearDown() override { SetMessageBoxHookForTesting(nullptr); }
  TTempDir dir;
};

TEST_F(SetJobWork, SaysWhatTheWindowSaysOfTheSameSet) {
  const struct {
    const char* Name;
    std::string Section, Key, Value;
  } cases[] = {
      {"sample as bundled", "", "", ""},
      {"registration off", "Registration", "Enabled", "0"},
      {"gradient registration", "Registration", "Method", "2"},
      {"unreadable sub-pixel step", "Registration", "SubPixelStep", "fine"},
      {"raw dense map shown", "Display", "MapKind", "0"},
      {"residual map shown", "Display", "MapKind", "3"},
      {"tilt kept", "Display", "KeepTilt", "1"},
      {"autocollimation", "Instrument", "Autocollimation", "1"},
      {"defocus derived from the disc", "Instrument", "DefocusMm", "0"},
      {"Zernike order 12", "Solver", "ZernikeOrder", "12"},
  };
  const int windowsBefore = WindowsBuilt();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string set = dir.File("case.roddierset");
    WriteWholeFile(set, SampleSetWith(c.Section, c.Key, c.Value));

    const int built = WindowsBuilt();
    TSetJob job(TRunSwitches{}, "test version");
    std::string err;
    ASSERT_TRUE(job.OpenSet(set, err)) << err;
    ASSERT_TRUE(job.Analyse(err)) << err;
    ASSERT_TRUE(job.HasResult) << job.Message();
    EXPECT_EQ(job.Message(), "");
    EXPECT_EQ(WindowsBuilt(), built) << "the job built a window";
    TWavefrontResult jobShown;
    const TResultExportInputs in = job.ExportInputs(jobShown);

    auto form = std::make_unique<TMainForm>();
    form->VersionText = "test version";
    ASSERT_TRUE(form->LoadSetFile(set, err)) << err;
    if (form->cbZarovnat->isChecked()) form->actRegisterExecute();
    form->actSolveResultExecute();
    ASSERT_TRUE(form->HasResult) << form->StatusText();

    // Every coefficient, bit for bit, and the figures the partner reads.
    ASSERT_EQ(job.Result.Coefficients.size(), form->Result.Coefficients.size());
    for (std::size_t i = 0; i < form->Result.Coefficients.size(); ++i)
      EXPECT_EQ(job.Result.Coefficients[i].ValueNm, form->Result.Coefficients[i].ValueNm) << "mode " << i + 1;
    EXPECT_EQ(job.Result.FilteredRmsNm, form->Result.FilteredRmsNm);
    EXPECT_EQ(in.ReliabilityGrade, form->ShownReliabilityGrade);
    EXPECT_EQ(WithoutTime(ResultExportDocument(in)), WithoutTime(form->ResultExportText()));

    // The pictures, byte for byte.
    const std::string jobBase = dir.File("job"), windowBase = dir.File("window");
    EXPECT_TRUE(WriteResultPictures(in, jobBase).empty());
    form->SaveResultPictures(windowBase);
    for (const char* picture : {"_WAVEFRONT", "_INTERFEROGRAM", "_PROFILE", "_PSF", "_RONCHI", "_MTF"}) {
      const std::string a = ReadWholeFile(jobBase + picture + ".png"), b = ReadWholeFile(windowBase + picture + ".png");
      EXPECT_FALSE(a.empty()) << picture;
      EXPECT_TRUE(a == b) << picture << " differs";
    }
  }
  // The main windows of the comparison are the only windows built.
  EXPECT_EQ(WindowsBuilt() - windowsBefore, static_cast<int>(std::size(cases)));
}

// A set the job cannot use ends before any analysis with the sentence the
// window's opening gives, and a refused value is the job's message.
TEST_F(SetJobWork, SetThatCannotBeUsedSaysWhy) {
  const std::string missingImage = dir.File("missing_image.roddierset");
  {
    TIniDocument set;
    set.LoadFromString(SampleSetWith("", "", ""));
    set.WriteString("Image2", "File", dir.File("gone_extra.fits"));
    WriteWholeFile(missingImage, set.ToString());
  }
  const std::string unknown = dir.File("unknown.roddierset");
  WriteWholeFile(unknown, "[Set]\r\nFormat=SkelvaneSet\r\nMethod=chromatic\r\n");
  const struct {
    std::string Set, Sentence;
  } cases[] = {
      {dir.File("none.roddierset"), "set not found: " + dir.File("none.roddierset")},
      {unknown, "unknown method of the set: chromatic"},
      {missingImage, "EXTRA image not found: " + dir.File("gone_extra.fits")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Set);
    TSetJob job(TRunSwitches{}, "test version");
    std::string err;
    EXPECT_FALSE(job.OpenSet(c.Set, err));
    EXPECT_EQ(err, c.Sentence);
    EXPECT_FALSE(job.HasResult);
  }

  // An obstruction larger than the aperture is refused before the calculation.
  const std::string absurd = dir.File("absurd.roddierset");
  WriteWholeFile(absurd, SampleSetWith("Instrument", "ObstructionPct", "200"));
  TSetJob job(TRunSwitches{}, "test version");
  std::string err;
  ASSERT_TRUE(job.OpenSet(absurd, err)) << err;
  ASSERT_TRUE(job.Analyse(err)) << err;
  EXPECT_FALSE(job.HasResult);
  EXPECT_NE(job.Message().find("ObstructionPct"), std::string::npos) << job.Message();
}

}  // namespace
