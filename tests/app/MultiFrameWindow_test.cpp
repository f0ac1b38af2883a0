// The multi-frame window driven offscreen (frames from set lines and files,
// pairing preview, analysis, the rejected pair in the tables, removal) and its
// launcher in the main window, on generated pairs of one telescope.
#include <gtest/gtest.h>

#include <QAction>
#include <QPlainTextEdit>
#include <QTabWidget>

#include <memory>
#include <sstream>

#include "app/KelvoWidgets.h"
#include "app/MainUnit.h"
#include "app/MultiFrameFormUnit.h"
#include "imaging/TextFormat.h"
#include "tests/app/QtTestApp.h"
#include "tests/support/SynthStar.h"
#include "tests/support/TestHelpers.h"

namespace {

struct TWindowFiles {
  TTempDir Dir;
  TSynthOptics Optics;
  std::vector<std::string> Lines;  // frame lines: three pairs, then one with its labels exchanged
};

TWindowFiles& Files() {
  static std::unique_ptr<TWindowFiles> files = [] {
    auto p = std::make_unique<TWindowFiles>();
    TSynthWavefront wf;
    wf.Terms = {{2, 2, 25}, {4, 0, 20}};
    for (int i = 0; i < 4; ++i) {
      TSynthOptions opt;
      opt.IntraCentreX = 127.5 + 3 * i;
      opt.ExtraCentreY = 127.5 - 2 * i;
      opt.PeakLevel = 3000;
      opt.SkyLevel = 100;
      opt.PhotonNoise = true;
      opt.Seed = 40 + i;
      const TSynthPair pair = GenerateSynthPair(p->Optics, wf, opt);
      const std::string intra = p->Dir.File("i" + std::to_string(i + 1) + ".fits");
      const std::string extra = p->Dir.File("e" + std::to_string(i + 1) + ".fits");
      WriteSynthFits(intra, pair.Intra, ESynthFitsFormat::UInt16, {});
      WriteSynthFits(extra, pair.Extra, ESynthFitsFormat::UInt16, {});
      const bool swapped = i == 3;
      p->Lines.push_back("INTRA " + (swapped ? extra : intra));
      p->Lines.push_back(swapped ? "DEFOCUS 2.5" : "DEFOCUS -2.5");
      p->Lines.push_back("EXTRA " + (swapped ? intra : extra));
      p->Lines.push_back(swapped ? "DEFOCUS -2.5" : "DEFOCUS 2.5");
    }
    return p;
  }();
  return *files;
}

TInstrumentParams Instrument() {
  const TSynthOptics o = Files().Optics;
  TInstrumentParams in;
  in.ApertureMm = o.ApertureMm;
  in.FocalLengthMm = o.FocalLengthMm;
  in.PixelSizeUm = o.PixelSizeUm;
  in.Binning = 1;
  in.WavelengthNm = o.WavelengthNm;
  in.DefocusMm = o.DefocusMm;
  return in;
}

TEST(MultiFrameWindow, AddPairAnalyseRejectAndRemove) {
  TestApplication();
  SetDisplayDecimalSeparator('.');
  TMultiFrameOptions options;
  DefaultMultiFrameOptions(options);
  TMultiFrameForm form(nullptr, Instrument(), 0, 0, 1, options);
  EXPECT_EQ(form.StatusText(), "No result yet.");
  std::vector<std::string> lines = Files().Lines;
  lines.push_back("INTRA " + Files().Dir.File("missing.fits"));
  form.ImportFrameLines(lines);
  ASSERT_EQ(form.Frames.size(), 8u);
  ASSERT_EQ(form.Log.size(), 1u);
  EXPECT_EQ(form.StringGridFrames->rowCount(), 8);
  EXPECT_EQ(form.StringGridFrames->Cell(2, 1), "EXTRA");
  EXPECT_EQ(form.StringGridFrames->Cell(3, 0), "2.500000");

  form.PreviewPairs();
  const std::string preview = form.MemoProtocol->toPlainText().toStdString();
  EXPECT_NE(preview.find("pair 4: #7 INTRA e4.fits + #8 EXTRA i4.fits"), std::string::npos) << preview;
  EXPECT_NE(preview.find("Sign check: #7 INTRA e4.fits: defocus sign +2.5000 mm contradicts the INTRA label"),
            std::string::npos);

  form.Analyze();
  ASSERT_TRUE(form.HasResult) << form.StatusText();
  EXPECT_EQ(form.Statistics.PairsUsed, 3);
  EXPECT_EQ(form.StatusText().rfind("Finished (SOR Neumann): 3 of 4 pairs used; combined map RMS ", 0), 0u);
  EXPECT_EQ(form.PageControlMain->currentIndex(), 1);
  ASSERT_EQ(form.GridPairs->rowCount(), 4);
  EXPECT_EQ(form.GridPairs->Cell(2, 3), "no");
  EXPECT_NE(form.GridPairs->Cell(7, 3).find("swapped planes"), std::string::npos);
  EXPECT_EQ(form.StringGridFrames->Cell(7, 6), "Rejected");
  EXPECT_EQ(form.StringGridFrames->Cell(7, 0), "Analyzed");
  EXPECT_GT(form.GridStatistics->rowCount(), 10);
  EXPECT_NE(form.MemoProtocol->toPlainText().toStdString().find("MULTIFRAME PROTOCOL"), std::string::npos);

  form.resize(1128, 700);
  form.show();
  QApplication::processEvents();
  form.grab().save(QString::fromStdString(BinaryDir() + "/multiframe_window.png"));

  form.RemoveRow(7);
  EXPECT_EQ(form.Frames.size(), 7u);
  EXPECT_FALSE(form.HasResult);
  EXPECT_EQ(form.GridPairs->rowCount(), 0);
  form.RemoveRow(99);  // no such row: nothing
  EXPECT_EQ(form.Frames.size(), 7u);
  form.ClearFrames();
  EXPECT_EQ(form.StringGridFrames->rowCount(), 0);
}

TEST(MultiFrameWindow, LauncherTakesTheCombinedResultIntoTheMainWindow) {
  TestApplication();
  SetDisplayDecimalSeparator('.');
  const TSynthOptics o = Files().Optics;
  std::ostringstream s;
  s << "[Set]\r\nFormat=SkelvaneSet\r\nVersion=1\r\nMethod=multiframe\r\n\r\n[Instrument]\r\nApertureMm="
    << FloatToStrC(o.ApertureMm) << "\r\nFocalLengthMm=" << FloatToStrC(o.FocalLengthMm)
    << "\r\nPixelSizeUm=" << FloatToStrC(o.PixelSizeUm) << "\r\nWavelengthNm=" << FloatToStrC(o.WavelengthNm)
    << "\r\nObstructionPct=0\r\nBinning=1\r\nDefocusMm=" << FloatToStrC(o.DefocusMm)
    << "\r\nDiscDiameterPx=0\r\n\r\n[MultiFrame]\r\nResidualWeights=0\r\n\r\n[Images]\r\nCount=4\r\n";
  for (int i = 0; i < 4; ++i)
    s << "\r\n[Image" << i + 1 << "]\r\nFile=" << (i % 2 ? "e" : "i") << i / 2 + 1 << ".fits\r\nSide="
      << (i % 2 ? "extra" : "intra") << "\r\n";
  const std::string set = Files().Dir.File("window.roddierset");
  WriteWholeFile(set, s.str());
  TMainForm main;
  ASSERT_NE(main.findChild<QAction*>("mnMultiFrame"), nullptr);
  std::string err;
  ASSERT_TRUE(main.LoadSetFile(set, err)) << err;
  int frames = -1;
  main.TestMultiFrameHook = [&](TMultiFrameForm& form) {
    frames = static_cast<int>(form.Frames.size());
    EXPECT_EQ(form.Options.CombineWeighting, cwEqual);  // from the set's option lines
    form.Analyze();
  };
  main.MultiFrameClick();
  EXPECT_EQ(frames, 4);
  EXPECT_TRUE(main.HasResult);
  EXPECT_EQ(main.ResultOrigin, 2);
  EXPECT_EQ(main.MultiFramePairsUsed, 2);
  EXPECT_GT(main.Result.FilteredRmsNm, 0);
  ASSERT_FALSE(main.SetFrameLines.empty());
  EXPECT_EQ(main.SetFrameLines[0], "INTRA " + Files().Dir.File("i1.fits"));
  EXPECT_NE(std::find(main.SetMultiFrameOptions.begin(), main.SetMultiFrameOptions.end(), "ResidualWeights=0"),
            main.SetMultiFrameOptions.end());
}

}  // namespace

namespace {

TEST(MultiFrameWindow, TestScriptAddsRemovesAnalysesAndLogs) {
  TestApplication();
  SetDisplayDecimalSeparator('.');
  TTempDir dir;
  const std::string script = dir.File("script.txt");
  std::string text;
  for (int i = 0; i < 2; ++i) {
    const std::string n = std::to_string(i + 1);
    text += "INTRA " + Files().Dir.File("i" + n + ".fits") + "\r\nEXTRA " + Files().Dir.File("e" + n + ".fits") + "\r\n";
  }
  text += "INTRA " + dir.File("missing.fits") + "\r\nREMOVE 0\r\nREMOVE 9\r\n";
  WriteWholeFile(script, text);
  setenv("RODDIER_TEST_MULTIFRAME", script.c_str(), 1);
  TMainForm main;
  main.MultiFrameClick();
  unsetenv("RODDIER_TEST_MULTIFRAME");
  const std::vector<std::string> log = Lines(ReadWholeFile(script + ".result.txt"));
  ASSERT_EQ(log.size(), 5u) << ReadWholeFile(script + ".result.txt");
  EXPECT_EQ(log[0].rfind("LOAD ERROR " + dir.File("missing.fits") + ": ", 0), 0u);
  EXPECT_EQ(log[1], "after REMOVE 0: 4 frames, grid rows 4, row 1 file \"" + Files().Dir.File("i1.fits") + "\"");
  EXPECT_EQ(log[2], "after REMOVE 9: 4 frames, grid rows 4, row 1 file \"" + Files().Dir.File("i1.fits") + "\"");
  EXPECT_EQ(log[3], "4 frames");
  EXPECT_EQ(log[4].rfind("RESULT Model: SOR Neumann; pairs: 2 used / 2 total;", 0), 0u) << log[4];
  EXPECT_EQ(main.ResultOrigin, 2);
}

}  // namespace
