// The result export of the main window on the bundled sample: the provenance's
// relaxation is the one the SOR used, and the export writes the text, the
// pictures and a PDF protocol holding exactly the pictures of this export.
#include <gtest/gtest.h>

#include <QComboBox>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <regex>
#include <vector>

#include "app/KelvoMessages.h"
#include "app/MainUnit.h"
#include "presentation/WavefrontMapKinds.h"
#include "tests/app/QtTestApp.h"
#include "tests/support/ProcessRunner.h"
#include "tests/support/TestHelpers.h"

namespace fs = std::filesystem;

namespace {

class ResultExport : public ::testing::Test {
 protected:
  // One solved sample for the whole suite: solving it is the slow part.
  static void SetUpTestSuite() {
    TestApplication();
    SetMessageBoxHookForTesting([](const TKelvoMessageBox& b) {
      Boxes().push_back(b);
      return mrOK;
    });
    form_ = new TMainForm;
    std::string err;
    if (!form_->LoadSetFile(SourceDir() + "/examples/sample.roddierset", err)) FAIL() << err;
    form_->actRegisterExecute();
    form_->actSolveResultExecute();
    SetMessageBoxHookForTesting(nullptr);
  }
  static void TearDownTestSuite() {
    delete form_;
    form_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(form_ && form_->HasResult);
    ASSERT_TRUE(Boxes().empty()) << Boxes()[0].Caption << ": " << Boxes()[0].Text;
    SetMessageBoxHookForTesting([this](const TKelvoMessageBox& b) {
      boxes.push_back(b);
      return mrOK;
    });
  }
  void TearDown() override {
    SetMessageBoxHookForTesting(nullptr);
    SetResultExportChooserForTesting(nullptr);
  }
  static std::vector<TKelvoMessageBox>& Boxes() {
    static std::vector<TKelvoMessageBox> b;
    return b;
  }
  static TMainForm* form_;
  std::vector<TKelvoMessageBox> boxes;
  TTempDir dir;
};
TMainForm* ResultExport::form_ = nullptr;

TEST_F(ResultExport, RelaxationIsTheOneTheSolverUsed) {
  // The automatic relaxation for a disc mask of N pixels: the optimal SOR factor
  // of the Neumann problem on a disc of radius sqrt(N / pi), from the lowest
  // Neumann eigenvalue 1.8412 of the unit disc, capped at 1.95 and never below
  // the requested 1.65.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(form_->ResultNotes, m, std::regex(R"(([0-9]+) active map px)"))) << form_->ResultNotes;
  const double n = std::stod(m[1]);
  const double a = 1.8412 / std::sqrt(n / M_PI), rho = 1 - a * a / 4, z = 1 - rho * rho;
  const double expected = std::max(std::min(2 / (1 + std::sqrt(z)), 1.95), 1.65);
  ASSERT_GT(expected, 1.66);  // the sample's disc is large enough for the automatic choice to matter

  const std::string text = form_->BuildProvenanceText();
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(relaxation ([0-9.,]+))"))) << text;
  std::string shown = m[1];
  std::replace(shown.begin(), shown.end(), ',', '.');
  EXPECT_NEAR(std::stod(shown), expected, 0.0005) << text;
}

// The provenance names the result-changing switches the program found set at
// its start, and says nothing of them when none is.
TEST_F(ResultExport, ProvenanceListsTheSetEnvironmentSwitches) {
  const TRunSwitches saved = form_->RunSwitches;
  form_->RunSwitches = TRunSwitches{};
  EXPECT_EQ(form_->BuildProvenanceText().find("Environment switches"), std::string::npos);
  form_->RunSwitches.Set = {{"RODDIER_SOR_FORWARD", "3"}, {"RODDIER_MP_WARM", "0"}};
  const std::string text = form_->BuildProvenanceText();
  form_->RunSwitches = saved;
  EXPECT_NE(text.find("\r\nEnvironment switches: RODDIER_SOR_FORWARD=3, RODDIER_MP_WARM=0\r\n"), std::string::npos)
      << text;
}

TEST_F(ResultExport, TextPicturesAndPdfProtocolOfThisExport) {
  const std::string base = form_->ResultBaseName();
  // A picture of an earlier export under the same name stays out of the PDF.
  const std::string stale = dir.File("report_OLD.png");
  WriteWholeFile(stale, "not a picture");
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(1));
  std::string suggested;
  SetResultExportChooserForTesting([&](const std::string&, const std::string&, const std::string& name) {
    suggested = name;
    return dir.File("report");
  });
  form_->ExportResultFiles();
  ASSERT_TRUE(boxes.empty()) << boxes[0].Caption << ": " << boxes[0].Text;
  EXPECT_EQ(suggested, base + "_RESULTS.txt");
  EXPECT_TRUE(fs::exists(dir.File("report.txt")));
  ASSERT_TRUE(fs::exists(dir.File("report.pdf")));
  EXPECT_EQ(form_->StatusText(), "Results are exported to: " + dir.File("report.txt") + " + PDF");
  int pngs = 0;
  for (const char* kind : {"_WAVEFRONT", "_INTERFEROGRAM", "_PROFILE", "_PSF", "_RONCHI", "_MTF"})
    pngs += fs::exists(dir.File(std::string("report") + kind + ".png"));
  EXPECT_GE(pngs, 4);
  // Every picture of this export is an image object of the PDF, the old one is not.
  const std::string pdf = ReadWholeFile(dir.File("report.pdf"));
  EXPECT_EQ(pdf.rfind("%PDF-1.4", 0), 0u);
  int images = 0;
  for (std::size_t at = pdf.find("/Subtype /Image"); at != std::string::npos; at = pdf.find("/Subtype /Image", at + 1))
    ++images;
  EXPECT_EQ(images, pngs);
  // Its pages for a person to look at, in the build folder.
  if (fs::exists("/usr/bin/pdftoppm")) {
    EXPECT_EQ(RunTestProcess("/usr/bin/pdftoppm",
                             {"-r", "60", "-png", dir.File("report.pdf"),
                              (fs::path(BinaryDir()) / "result_protocol_page").string()},
                             {}, 60)
                  .ExitCode,
              0);
  }
}

// Two exports of different results into one folder under two typed names:
// each keeps its own pictures (named after the typed name, not the INTRA
// file) and each PDF holds the pictures of its own export.
TEST_F(ResultExport, TwoExportsIntoOneFolderKeepTheirOwnPictures) {
  std::string answer;
  SetResultExportChooserForTesting([&](const std::string&, const std::string&, const std::string&) { return answer; });
  answer = dir.File("first.txt");
  form_->ExportResultFiles();
  ASSERT_TRUE(boxes.empty()) << boxes[0].Caption << ": " << boxes[0].Text;
  ASSERT_TRUE(fs::exists(dir.File("first_WAVEFRONT.png")));
  const std::string firstPicture = ReadWholeFile(dir.File("first_WAVEFRONT.png"));
  // Another map kind gives another picture.
  const int kind = form_->cbMapKind->currentIndex();
  form_->cbMapKind->setCurrentIndex(static_cast<int>(TMapKind::mkResidual));
  answer = dir.File("second");
  form_->ExportResultFiles();
  form_->cbMapKind->setCurrentIndex(kind);
  ASSERT_TRUE(boxes.empty()) << boxes[0].Caption << ": " << boxes[0].Text;
  ASSERT_TRUE(fs::exists(dir.File("second.txt")));
  ASSERT_TRUE(fs::exists(dir.File("second_WAVEFRONT.png")));
  EXPECT_EQ(ReadWholeFile(dir.File("first_WAVEFRONT.png")), firstPicture) << "the second export overwrote the first";
  EXPECT_NE(ReadWholeFile(dir.File("second_WAVEFRONT.png")), firstPicture);
  EXPECT_FALSE(fs::exists(dir.File(form_->ResultBaseName() + "_WAVEFRONT.png")));
  for (const char* name : {"first.pdf", "second.pdf"}) {
    const std::string pdf = ReadWholeFile(dir.File(name));
    int images = 0;
    for (std::size_t at = pdf.find("/Subtype /Image"); at != std::string::npos;
         at = pdf.find("/Subtype /Image", at + 1))
      ++images;
    int pngs = 0;
    const std::string stem = std::string(name).substr(0, std::string(name).size() - 4);
    for (const char* k : {"_WAVEFRONT", "_INTERFEROGRAM", "_PROFILE", "_PSF", "_RONCHI", "_MTF"})
      pngs += fs::exists(dir.File(stem + k + ".png"));
    EXPECT_EQ(images, pngs) << name;
  }
}

TEST_F(ResultExport, FailuresEndWithTheExportBox) {
  // The text file's folder does not exist: the box names the failure, no PDF appears.
  SetResultExportChooserForTesting(
      [&](const std::string&, const std::string&, const std::string&) { return dir.File("missing/report.txt"); });
  form_->ExportResultFiles();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Caption, "Result export");
  EXPECT_FALSE(fs::exists(dir.File("missing/report.pdf")));
  // Cancelling the dialog writes nothing and says nothing.
  SetResultExportChooserForTesting([](const std::string&, const std::string&, const std::string&) { return ""; });
  form_->ExportResultFiles();
  EXPECT_EQ(boxes.size(), 1u);
}

}  // namespace
