// The result export's sections of a multi-frame and of a full-frame result:
// the provenance's multi-frame lines, the MULTIFRAME block and the two
// full-frame lines, compared with golden texts (tests/app/data/export_*.golden;
// "{name}" stands for a text made by another unit, filled in here).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "analyses/MultiFrameUnit.h"
#include "app/MainUnit.h"
#include "imaging/TextFormat.h"
#include "tests/app/QtTestApp.h"
#include "tests/support/TestHelpers.h"

namespace {

std::string Golden(const std::string& name) { return ReadWholeFile(SourceDir() + "/tests/app/data/" + name); }

// Replaces the first "{key}" in the text. The + 2 covers the two braces, so key "options" takes
// out the nine characters of "{options}". A text without that placeholder comes back unchanged and
// is then compared as it stands.
std::string Fill(std::string text, const std::string& key, const std::string& value) {
  const std::size_t at = text.find("{" + key + "}");
  if (at != std::string::npos) text.replace(at, key.size() + 2, value);
  return text;
}

// Cuts trailing blanks, tabs and line ends, which are all bytes up to the space character. The
// cast matters where char is signed: a UTF-8 byte such as 0xB5 would otherwise be negative, count
// as smaller than the space and be cut off.
std::string TrimRightText(std::string s) {
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.pop_back();
  return s;
}

// A main window holding a result with two coefficients.
std::unique_ptr<TMainForm> WindowWithResult(const TShownAnalysisResult& analysis) {
  auto form = std::make_unique<TMainForm>();
  TZernikeCoefficient z;
  z.N = 4;
  z.M = 0;
  z.Name = "Spherical aberration (3rd order)";
  z.ValueNm = 20.5;
  z.Use = true;
  form->Result.Coefficients = {z};
  form->Result.FilteredRmsNm = 20.5;
  form->PairGeometry.DiscDiameterPx = 128;
  form->PairGeometry.DiscRadiusPx = 64;
  form->PairGeometry.DefocusMm = 2.5;
  form->PairGeometry.FNumber = 5;
  form->PairGeometry.EffectivePixelUm = 3.76;
  form->HasResult = true;
  // The kind of analysis stored here decides which special section the export writes. The tests
  // later put a TShownPair into the same window to see that section vanish.
  form->Shown.Analysis = analysis;
  return form;
}

class ResultExportSections : public ::testing::Test {
 protected:
  // The application object has to exist before a test body builds its TMainForm, and the decimal
  // point is fixed so that numbers such as 20.5 match the golden texts.
  void SetUp() override {
    TestApplication();
    SetDisplayDecimalSeparator('.');
  }
};

TEST_F(ResultExportSections, MultiFrameProvenanceAndBlock) {
  auto st = std::make_shared<TMultiFrameStatistics>();
  st->PairsUsed = 3;
  st->PairsTotal = 4;
  st->AnalysisTime = "2026-01-02 03:04:05";
  st->Backends = "CPU lexicographic SOR";
  DefaultMultiFrameOptions(st->Options);
  st->Options.RegistrationMethod = TRegistrationMethod::rmDiscEdge;
  TShownMultiFrame shown;
  shown.Statistics = st;
  auto form = WindowWithResult(shown);

  std::string options, summary, protocol;
  // The options, summary and protocol are built here from the same statistics and filled into the
  // goldens, so the goldens themselves pin just the layout around them.
  ListMultiFrameOptions(options, st->Options);
  MultiFrameSummaryLine(summary, *st);
  BuildMultiFrameProtocol(protocol, *st);
  const std::string provenance = form->BuildProvenanceText();
  const std::string wantProvenance =
      TrimRightText(Fill(Golden("export_multiframe_provenance.golden"), "options", TrimRightText(options)));
  // The multi-frame lines must end the provenance, so its tail is compared. The length check has
  // to stop the test first: with a shorter provenance the unsigned subtraction would wrap and
  // substr would throw.
  ASSERT_GE(provenance.size(), wantProvenance.size());
  EXPECT_EQ(provenance.substr(provenance.size() - wantProvenance.size()), wantProvenance) << provenance;

  const std::string text = form->ResultExportText();
  std::string block = Golden("export_multiframe_block.golden");
  block = Fill(block, "maps report", TrimRightText(form->DisplayedMapReport()));
  block = Fill(block, "summary", summary);
  block = Fill(block, "protocol", TrimRightText(protocol));
  EXPECT_NE(text.find(block), std::string::npos) << text;
  EXPECT_EQ(text.find("FullFrame:"), std::string::npos);

  // Any other result has no multi-frame section.
  form->Shown.Analysis = TShownPair{};
  EXPECT_EQ(form->ResultExportText().find("MULTIFRAME"), std::string::npos);
  EXPECT_EQ(form->BuildProvenanceText().find("MultiFrame:"), std::string::npos);
}

TEST_F(ResultExportSections, FullFrameLines) {
  TShownFullFrame shown;
  shown.StarsSolved = 3;
  shown.StarsSelected = 4;
  shown.StarsCandidates = 12;
  shown.MeanRmsNm = 21.5;
  shown.RmsSpreadNm = 1.25;
  auto form = WindowWithResult(shown);
  form->SetFullFrameIntra = "/data/night/field_intra.fits";
  form->SetFullFrameExtra = "/data/night/field_extra.fits";
  const std::string text = form->ResultExportText();
  const std::string block =
      Fill(Golden("export_fullframe_block.golden"), "maps report", TrimRightText(form->DisplayedMapReport()));
  EXPECT_NE(text.find(block), std::string::npos) << text;
  EXPECT_EQ(text.find("MULTIFRAME"), std::string::npos);
  form->Shown.Analysis = TShownPair{};
  EXPECT_EQ(form->ResultExportText().find("FullFrame:"), std::string::npos);
}

}  // namespace
