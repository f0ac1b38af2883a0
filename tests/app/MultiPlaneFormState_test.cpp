// The multi-plane window's logic without a display: defaults, the typed
// numbers, the planes grid (positions, sources, kinds, sigma, weight), the
// option controls, the instrument label, images that fail to load, removal,
// the status texts of a run's end and the result columns.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "analyses/DiffractionTask.h"
#include "app/MultiPlaneFormState.h"
#include "tests/support/TestHelpers.h"

namespace {

// Drives the state object through the texts a user would type and checks the task behind them. A
// test writes into Grid or Controls, calls the method that reads those texts (GridEdited,
// SourcePicked or ControlsToOptions), and then compares the task's fields and the texts written
// back. Row 0 of Grid is the header, so plane i stands in row i + 1, and cells are addressed by
// fixed column numbers. Runs are not computed here: FinishCalculation gets ready-made results and
// turns them into status, protocol and result columns.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A state with planes a.fits, b.fits, c.fits (not loadable: no loader).
TMultiPlaneFormState ThreePlanes() {
  TMultiPlaneFormState s;
  // With no ImageLoader set, adding the files still creates planes and grid rows; the image column
  // then reads "not loaded".
  s.AddImages({"/data/a.fits", "/data/b.fits", "/data/c.fits"});
  return s;
}

TEST(MultiPlaneState, DefaultsOfTheWindow) {
  TMultiPlaneFormState s;
  EXPECT_EQ(s.Status,
            "Add at least two images at two different known positions (z < 0 intra, z = 0 focus, z > 0 extra).");
  // An empty window already has its header row, so the grid's size is the number of planes plus
  // one.
  ASSERT_EQ(s.Grid.size(), 1u);
  EXPECT_EQ(s.Grid[0][2], "Position z [mm]");
  EXPECT_EQ(s.Grid[0][13], "dz [um]");
  // Disc measurements scale in the window (a task file's default is check).
  EXPECT_EQ(s.Task.Options.DiscScale, 2);
  EXPECT_EQ(s.Task.Options.ObstructionFromDiscs, 2);
  EXPECT_EQ(s.Task.Options.PupilShapeFromDiscs, 2);
  EXPECT_EQ(s.Task.Options.ObstructionOffsetFromDiscs, 2);
  const auto& k = s.Controls.Checks;
  for (int i = 0; i < mpcCount; ++i) {
    // The five boxes ticked at the start are listed by name and every other index must be off, so
    // a check box added with a ticked default fails here until it is listed.
    const bool ticked = i == mpcFitShifts || i == mpcDiscScale || i == mpcObstructionFromDiscs || i == mpcPupilShape ||
                        i == mpcObstructionOffset;
    EXPECT_EQ(k[static_cast<size_t>(i)], ticked) << MultiPlaneCheckInfo()[static_cast<size_t>(i)].Name;
  }
  EXPECT_EQ(s.Controls.Order, "8");
  EXPECT_EQ(s.Controls.Gain, "0");
  EXPECT_EQ(s.Controls.Variance, 0);  // the task's VarianceAuto
  EXPECT_FALSE(s.SaveProtocolEnabled);
  EXPECT_FALSE(s.UseResultEnabled);
}

TEST(MultiPlaneState, TypedNumbers) {
  // A comma counts as the decimal point, so "1,25" is 1.25, but a second separator makes the text
  // invalid. "nan", "inf" and "1e999", which overflows a double, are refused too, so an accepted
  // number is finite.
  struct Case {
    const char* Text;
    bool Ok;
    double Value;
  } cases[] = {{"1,25", true, 1.25}, {" 2.5 ", true, 2.5}, {"-3", true, -3},    {"+4", true, 4},
               {"", false, 0},       {"abc", false, 0},    {"1.2.3", false, 0}, {"1,2,3", false, 0},
               {"nan", false, 0},    {"inf", false, 0},    {"1e999", false, 0}};
  for (const Case& c : cases) {
    double v = 0;
    EXPECT_EQ(ReadTypedNumber(c.Text, v), c.Ok) << c.Text;
    // The value is compared for accepted texts only; what a refused text leaves in v is not fixed
    // by this test.
    if (c.Ok) {
      EXPECT_DOUBLE_EQ(v, c.Value) << c.Text;
    }
  }
  int n = 0;
  EXPECT_TRUE(ReadTypedInteger(" 12 ", n));
  EXPECT_EQ(n, 12);
  // A fraction is refused rather than cut to 12.
  EXPECT_FALSE(ReadTypedInteger("12.5", n));
  EXPECT_EQ(MultiPlaneNumber("0.###", kNaN), "n/a");
  EXPECT_EQ(MultiPlaneNumber("0.###", INFINITY), "inf");
  // The format asks for at least one decimal and allows up to four, so -2.5 gets no trailing
  // zeros.
  EXPECT_EQ(MultiPlaneNumber("0.0###", -2.5), "-2.5");
}

TEST(MultiPlaneState, OrderAndMeasurementEntries) {
  // Numbers outside 2 to 20 are moved to the nearer end (25 gives 20, 1 gives 2), while a text
  // that is no number falls back to the default 8.
  struct Case {
    const char* Order;
    int Expected;
  } orders[] = {{"25", 20}, {"1", 2}, {"x", 8}, {"6", 6}, {" 12 ", 12}};
  for (const Case& c : orders) {
    TMultiPlaneFormState s;
    s.Controls.Order = c.Order;
    s.ControlsToOptions();
    EXPECT_EQ(s.Task.Options.Order, c.Expected) << c.Order;
  }
  TMultiPlaneFormState s;
  s.Controls.Gain = "1,25";
  // A negative number and a word both end as 0 in the task, unlike the order, which is limited to
  // its range.
  s.Controls.ReadNoise = "-3";
  s.Controls.Saturation = "nonsense";
  s.ControlsToOptions();
  EXPECT_DOUBLE_EQ(s.Task.GainElectronsPerADU, 1.25);
  EXPECT_EQ(s.Task.ReadNoiseElectrons, 0.0);
  EXPECT_EQ(s.Task.SaturationADU, 0.0);
  s.OptionsToControls();
  // Writing the options back replaces the typed comma with a point.
  EXPECT_EQ(s.Controls.Gain, "1.25");
}

TEST(MultiPlaneState, NoiseStartAndPropagationItemsBothWays) {
  // One list item sets three task fields, and the way back needs all three: items 0, 2 and 4 share
  // the gain and read-noise model, item 0 differing by VarianceAuto and item 4 by Criterion 1.
  struct Case {
    int Item;
    bool Auto;
    int Criterion;
    TDiffractionVarianceModel Model;
  } cases[] = {{0, true, 0, TDiffractionVarianceModel::dvmGainReadNoise},
               {1, false, 0, TDiffractionVarianceModel::dvmBackground},
               {2, false, 0, TDiffractionVarianceModel::dvmGainReadNoise},
               {3, false, 0, TDiffractionVarianceModel::dvmUniform},
               {4, false, 1, TDiffractionVarianceModel::dvmGainReadNoise},
               {5, false, 0, TDiffractionVarianceModel::dvmBalanced}};
  for (const Case& c : cases) {
    TMultiPlaneFormState s;
    s.Controls.Variance = c.Item;
    s.Controls.Start = 2;
    s.Controls.Propagation = 1;
    s.Controls.Checks[mpcPrecise] = true;
    s.Controls.Checks[mpcDiscScale] = false;
    s.Controls.Checks[mpcUnknownOffset] = true;
    s.ControlsToOptions();
    EXPECT_EQ(s.Task.VarianceAuto, c.Auto) << c.Item;
    EXPECT_EQ(s.Task.Options.Criterion, c.Criterion) << c.Item;
    EXPECT_EQ(s.Task.Options.Variance, c.Model) << c.Item;
    EXPECT_EQ(s.Task.Options.Start, TDiffractionInitialization::dinMultiStart);
    EXPECT_EQ(s.Task.Options.Propagation, 1);
    // The single box mpcPrecise sets both this and PixelSubsamples.
    EXPECT_EQ(s.Task.Options.MinPad, 8);
    EXPECT_EQ(s.Task.Options.PixelSubsamples, 8);
    // Unticking the box gives 1, where the ticked default gives 2.
    EXPECT_EQ(s.Task.Options.DiscScale, 1);
    EXPECT_EQ(s.Task.Options.PositionMode, 1);
    // And back: the same item shows again.
    s.Controls = TMultiPlaneControls{};
    // The controls were just reset to their defaults, so the items checked below are rebuilt from
    // the task and are not left over from the settings above.
    s.OptionsToControls();
    EXPECT_EQ(s.Controls.Variance, c.Item);
    EXPECT_EQ(s.Controls.Start, 2);
    EXPECT_EQ(s.Controls.Propagation, 1);
    EXPECT_TRUE(s.Controls.Checks[mpcPrecise]);
    EXPECT_FALSE(s.Controls.Checks[mpcDiscScale]);
    EXPECT_TRUE(s.Controls.Checks[mpcUnknownOffset]);
  }
}

TEST(MultiPlaneState, InstrumentLabelFromTheMainWindow) {
  TMultiPlaneFormState s;
  TInstrumentParams in;
  in.ApertureMm = 254;
  in.FocalLengthMm = 1200;
  in.PixelSizeUm = 2.9;
  in.Binning = 0;  // counts as 1
  in.WavelengthNm = 532;
  in.DefocusMm = 7;  // not used
  // The obstruction goes in as a fraction and is shown in percent, 0.275 as 27.5 %. The order 30
  // is over the limit, so the task, the order box and the label all have to say 20.
  s.SetupFromMainWindow(in, 0.275, 30, true, true, false, false, true, false, nullptr, "title");
  EXPECT_EQ(s.Task.Binning, 1.0);
  EXPECT_EQ(s.Task.Options.Order, 20);
  EXPECT_TRUE(s.Task.Options.Autocollimation);
  EXPECT_TRUE(s.Task.Options.RemoveTilt);
  EXPECT_FALSE(s.Task.Options.RemoveDefocus);
  EXPECT_TRUE(s.Task.Options.RemoveAstigmatism);
  EXPECT_EQ(s.Controls.Order, "20");
  // f/ = 1200 / 254 = 4.724...
  EXPECT_EQ(s.InstrumentLabel,
            "Aperture 254 mm, focal length 1200 mm (f/4.72)\r\nCentral obstruction 27.5 %\r\nPixel 2.9 um x binning "
            "1\r\nWavelength 532 nm (a plane may set its own)\r\nOutput: order 20, autocollimation yes");
}

TEST(MultiPlaneState, PositionsSourcesAndKindsInTheGrid) {
  TMultiPlaneFormState s = ThreePlanes();
  ASSERT_EQ(s.Grid.size(), 4u);
  EXPECT_EQ(s.Grid[1][1], "a.fits");
  EXPECT_EQ(s.Grid[1][3], "unknown");
  EXPECT_EQ(s.Grid[1][4], "enter z");
  EXPECT_EQ(s.Grid[1][8], "not loaded");
  EXPECT_EQ(s.Status, "Enter the signed position z [mm] of every image (z < 0 intra, 0 = focus, z > 0 extra).");

  // The sign of z decides the kind shown in column 3, and the cell is rewritten in the point
  // notation: "-2,5" becomes "-2.5".
  s.Grid[1][2] = "-2,5";
  s.Grid[2][2] = "0";
  s.Grid[3][2] = "3";
  s.GridEdited();
  EXPECT_EQ(s.Grid[1][2], "-2.5");
  EXPECT_EQ(s.Grid[1][3], "intra");
  EXPECT_EQ(s.Grid[2][3], "focus");
  EXPECT_EQ(s.Grid[3][3], "extra");
  EXPECT_EQ(s.Grid[1][4], "explicit");
  EXPECT_EQ(s.Task.Planes[0].PositionSource, TPlanePositionSource::ppsExplicit);

  // A source picked for an unchanged position stays.
  s.Grid[1][4] = "Focuser";
  // The source word is matched whatever its case; after the next GridEdited the cell shows it in
  // lower case.
  s.SourcePicked();
  EXPECT_EQ(s.Task.Planes[0].PositionSource, TPlanePositionSource::ppsFocuser);
  s.Grid[1][2] = "-2.5";
  // The cell holds the same -2.5 as the stored position, so this edit counts as no move and must
  // not turn the source back into explicit.
  s.GridEdited();
  EXPECT_EQ(s.Task.Planes[0].PositionSource, TPlanePositionSource::ppsFocuser);
  EXPECT_EQ(s.Grid[1][4], "focuser");
  // An unknown word keeps the stored source.
  s.Grid[1][4] = "telepathy";
  s.GridEdited();
  EXPECT_EQ(s.Task.Planes[0].PositionSource, TPlanePositionSource::ppsFocuser);
  // A new position resets it to explicit.
  s.Grid[1][2] = "-2.6";
  s.GridEdited();
  EXPECT_EQ(s.Task.Planes[0].PositionSource, TPlanePositionSource::ppsExplicit);
  // A word that is no number makes the plane unknown, never a NaN position.
  s.Grid[3][2] = "nan";
  s.GridEdited();
  EXPECT_FALSE(s.Task.Planes[2].PositionKnown);
  EXPECT_EQ(s.Grid[3][3], "unknown");
  // Clearing the cell makes the plane unknown.
  s.Grid[1][2] = " ";
  s.GridEdited();
  EXPECT_FALSE(s.Task.Planes[0].PositionKnown);
  // An unknown position is stored as NaN together with PositionKnown false, so code that reads
  // PositionMm has to look at the flag first.
  EXPECT_TRUE(std::isnan(s.Task.Planes[0].PositionMm));
  EXPECT_EQ(s.Grid[1][3], "unknown");
  EXPECT_EQ(s.Grid[1][4], "enter z");
}

TEST(MultiPlaneState, SigmaWeightWavelengthAndUse) {
  TMultiPlaneFormState s = ThreePlanes();
  // Sigma 0, weight 0 and wavelength -5 are not usable entries: the weight falls back to 1, the
  // other two become 0, and a 0 in those two is shown as an empty cell.
  s.Grid[1][5] = "0";
  s.Grid[1][6] = "0";
  s.Grid[1][7] = "-5";
  s.Grid[2][5] = "0,012";
  s.Grid[2][6] = "2.5";
  s.Grid[2][7] = "656.3";
  // Column 0 is the plane's use mark; "0" takes the plane out of the run but keeps its row.
  s.Grid[3][0] = "0";
  s.GridEdited();
  EXPECT_EQ(s.Task.Planes[0].PositionSigmaMm, 0.0);
  EXPECT_EQ(s.Task.Planes[0].Weight, 1.0);
  EXPECT_EQ(s.Task.Planes[0].WavelengthNm, 0.0);
  EXPECT_EQ(s.Grid[1][5], "");
  EXPECT_EQ(s.Grid[1][6], "1");
  EXPECT_EQ(s.Grid[1][7], "");
  EXPECT_DOUBLE_EQ(s.Task.Planes[1].PositionSigmaMm, 0.012);
  EXPECT_EQ(s.Grid[2][5], "0.012");
  EXPECT_EQ(s.Grid[2][6], "2.5");
  EXPECT_EQ(s.Grid[2][7], "656.3");
  EXPECT_FALSE(s.Task.Planes[2].Use);
  EXPECT_EQ(s.Grid[3][0], "0");
}

TEST(MultiPlaneState, RemoveMovesTheFollowingPlanesUp) {
  TMultiPlaneFormState s = ThreePlanes();
  // These two lists run parallel to the planes, one entry per plane, so a removal has to take the
  // same index out of each or the notes would shift to the wrong image.
  s.ImageInfo = {"A", "B", "C"};
  s.CalibrationNotes = {"", "nb", ""};
  s.RemoveRow(0);  // the header row: nothing
  EXPECT_EQ(s.Task.Planes.size(), 3u);
  s.RemoveRow(4);  // past the planes: nothing
  EXPECT_EQ(s.Task.Planes.size(), 3u);
  // Row 2 is plane 1, b.fits; its info "B" and its note "nb" must go with it.
  s.RemoveRow(2);
  ASSERT_EQ(s.Task.Planes.size(), 2u);
  EXPECT_EQ(s.Task.Planes[1].File, "/data/c.fits");
  EXPECT_EQ(s.ImageInfo, (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(s.CalibrationNotes, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(s.Grid.size(), 3u);
  EXPECT_EQ(s.Grid[2][1], "c.fits");
  EXPECT_EQ(s.Grid[2][8], "C");
}

TEST(MultiPlaneState, ImagesThatCannotBeLoadedAndTheCalibrationSummary) {
  TTempDir dir;
  TMultiPlaneFormState s;
  int calls = 0;
  // The loader ends in three ways: it throws, returns false with an error text, or fills the
  // image. None of the files exists on disk, since only the name decides.
  s.ImageLoader = [&calls](const std::string& file, TDoubleImage& image, std::string& error) {
    ++calls;
    if (file.find("boom") != std::string::npos) throw std::runtime_error("disk on fire");
    if (file.find("bad") != std::string::npos) {
      error = "not an image";
      return false;
    }
    image.Assign(30, 20, 1.0);
    return true;
  };
  s.AddImages({dir.File("good.fits"), dir.File("bad.fits"), dir.File("boom.fits")});
  // One failure does not end the loop: the loader is called for all three files, even though the
  // second fails and the third throws.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(s.Grid[1][8], "30 x 20 px");
  // A loader that returns false gives this fixed text, while an exception puts its own message
  // into the cell.
  EXPECT_EQ(s.Grid[2][8], "load error");
  EXPECT_EQ(s.Grid[3][8], "error: disk on fire");
  EXPECT_EQ(s.Images[0].Width(), 30);
  // A failed load leaves an empty image at the plane's index, so images and planes stay aligned.
  EXPECT_EQ(s.Images[1].Height(), 0);
  EXPECT_EQ(s.ReloadImages(), "boom.fits: error: disk on fire\r\n");
  // The summary counts each distinct note of the used planes in order.
  s.CalibrationNotes = {"dark 3", "flat 1", "dark 3"};
  EXPECT_EQ(s.CalibrationSummary(),
            "Photometric calibration: dark 3 - 2 images\r\nPhotometric calibration: flat 1 - 1 images\r\n");
  // Leaving plane 1 out removes the only "flat 1", so its line disappears; "dark 3" is still
  // counted twice, for planes 0 and 2.
  s.Task.Planes[1].Use = false;
  EXPECT_EQ(s.CalibrationSummary(), "Photometric calibration: dark 3 - 2 images\r\n");
}

TEST(MultiPlaneState, LoadTaskKeepsTheWindowOnFailureAndMarksUnloadableImages) {
  TTempDir dir;
  TMultiPlaneFormState s = ThreePlanes();
  // The exception reaches the caller, and the three planes already listed must survive it.
  EXPECT_THROW(s.LoadTaskFile(dir.File("missing.mpd")), std::exception);
  EXPECT_EQ(s.Task.Planes.size(), 3u);

  TDiffractionTaskData task;
  DefaultDiffractionTask(task);
  task.ApertureMm = 150;
  AddTaskPlane(task.Planes, dir.File("p1.fits"));
  AddTaskPlane(task.Planes, dir.File("p2.fits"));
  task.Planes[0].PositionKnown = true;
  task.Planes[0].PositionMm = -2;
  // This source is neither the default nor explicit, so finding it in the grid later shows that it
  // went through the file and that loading did not reset it.
  task.Planes[0].PositionSource = TPlanePositionSource::ppsDiscEstimate;
  SaveDiffractionTask(task, dir.File("t.mpd"));
  s.ImageLoader = [](const std::string&, TDoubleImage&, std::string&) { return false; };
  s.LoadTaskFile(dir.File("t.mpd"));
  ASSERT_EQ(s.Grid.size(), 3u);
  EXPECT_EQ(s.Grid[1][8], "load error");
  EXPECT_EQ(s.Grid[2][8], "load error");
  EXPECT_EQ(s.Grid[1][4], "disc estimate");
  EXPECT_EQ(s.Task.ApertureMm, 150.0);
  // Searching backwards from position 0 can match only there, which makes this a test for the
  // start of the label.
  EXPECT_EQ(s.InstrumentLabel.rfind("Aperture 150 mm", 0), 0u) << s.InstrumentLabel;
  EXPECT_EQ(s.Status, "Task loaded: " + dir.File("t.mpd") + " (instrument of the task is used).");
}

TEST(MultiPlaneState, RunEndTextsInsideAndOutsideABatch) {
  TMultiPlaneFormState s = ThreePlanes();
  s.ProgressText = "iteration 3";
  // Seconds are rounded to whole numbers, 12.4 to 12 and 12.6 to 13; the second argument changes
  // the wording to stopping.
  EXPECT_EQ(s.RunningStatus(12.4, false), "Calculating (12 s): iteration 3");
  EXPECT_EQ(s.RunningStatus(12.6, true), "Stopping (13 s): iteration 3");

  // The returned text is what the caller has to show in a message box. A stop by the user returns
  // nothing and reports only in the status, with 2.46 s rounded to 2.5.
  EXPECT_EQ(s.FinishCalculation(false, true, "Calculation stopped by the user.", {}, {}, 2.46), "");
  EXPECT_EQ(s.Status, "Calculation stopped after 2.5 s.");
  EXPECT_EQ(s.ProtocolText, "");
  EXPECT_EQ(s.FinishCalculation(false, false, "No image loader for /data/a.fits", {}, {}, 1),
            "No image loader for /data/a.fits");
  EXPECT_EQ(s.Status, "Calculation failed.");
  EXPECT_FALSE(s.HasResult);

  // A set batch file changes where errors go: the return stays empty, so no box holds up an
  // unattended run, and the protocol text carries the error instead, for a stop as well.
  s.BatchTaskFile = "/jobs/t.mpd";
  EXPECT_EQ(s.BatchProtocolPath(), "/jobs/t.protocol.txt");
  EXPECT_EQ(s.FinishCalculation(false, false, "Cannot load x", {}, {}, 1), "");
  EXPECT_EQ(s.ProtocolText, "ERROR: Cannot load x");
  EXPECT_EQ(s.FinishCalculation(false, true, "Calculation stopped by the user.", {}, {}, 1), "");
  EXPECT_EQ(s.ProtocolText, "ERROR: Calculation stopped by the user.");
}

TEST(MultiPlaneState, ResultColumnsOfTheUsedPlanesOnly) {
  TMultiPlaneFormState s = ThreePlanes();
  // Rows 1 to 3 get z = -1, 0 and 1; the middle plane is then switched off, leaving a gap between
  // the used planes.
  for (int r = 1; r <= 3; ++r) s.Grid[static_cast<size_t>(r)][2] = std::to_string(r - 2);
  s.Grid[2][0] = "0";
  s.GridEdited();
  TDiffractionDiagnostics d;
  d.PlaneCount = 2;
  d.ElapsedMs = 4321;
  d.FocusOffsetMm = -0.01234;
  d.GainEstimated = true;
  d.EstimatedGain = 1.23456;
  TPlaneDiagnostics p;
  p.PlaneIndex = 0;
  p.ChiSquarePerDof = 1.23456;
  p.Alpha = 12345.6;
  p.BackgroundAdu = 99.96;
  // A tie at the second decimal is rounded away from zero, so -0.125 shows as -0.13.
  p.ShiftXPx = -0.125;
  p.ShiftYPx = 2.0;
  p.SigmaZMm = 0.05;
  // The correction is in mm but its column is in um, so 0.0123 shows as +12.3 with its sign.
  p.PositionCorrectionMm = 0.0123;
  d.Planes.push_back(p);
  // PlaneIndex counts all planes of the task, not just the used ones: this second entry belongs in
  // grid row 3, and row 2 stays empty.
  p.PlaneIndex = 2;
  p.SigmaZMm = 0;
  p.PositionCorrectionMm = 0.5;
  d.Planes.push_back(p);
  TWavefrontResult r;
  r.ModalRmsNm = 21.456;
  r.FilteredRmsNm = 19.994;
  // Values, N and M are parallel lists, so the second term is Z(4,0) with 48.82. The map's own
  // Z(4,0) is 40.08, which lets the checks below tell the two lists apart.
  d.CoefficientsNm = {12.5, 48.82};  // the fit's circle terms
  d.ZernikeN = {2, 4};
  d.ZernikeM = {2, 0};
  r.Coefficients = {{0, 0, "Piston", 1.0, false},
                    {1, 1, "Tilt", 3.0, false},
                    {2, 2, "Astigmatism", 12.25, true},
                    {4, 0, "Spherical", 40.08, true}};  // the map's annular terms
  s.FinishCalculation(true, false, "", r, d, 4.3);
  ASSERT_TRUE(s.HasResult);
  EXPECT_EQ(s.Grid[1][9], "1.235");
  EXPECT_EQ(s.Grid[1][10], "1.235E+04");
  EXPECT_EQ(s.Grid[1][11], "100.0");
  EXPECT_EQ(s.Grid[1][12], "-0.13 / 2.00");
  EXPECT_EQ(s.Grid[1][13], "+12.3");
  for (int c = 9; c < 14; ++c) EXPECT_EQ(s.Grid[2][static_cast<size_t>(c)], "") << c;  // not in use
  EXPECT_EQ(s.Grid[3][13], "");                                                        // sigma 0: no correction column
  EXPECT_EQ(s.Status, "Done: quality map RMS 19.99 nm (all fitted modes 21.46 nm), 2 images, 4.3 s; focus offset "
                      "-0.0123 mm; gain estimated "
                      "1.235 e/ADU");
  EXPECT_FALSE(s.ProtocolText.empty());
  EXPECT_EQ(s.Memo, s.ProtocolText);
  // Both kinds of terms, each under its own name: the fit's circle terms, then
  // the map's annular terms (no piston or tilt) that the main window lists.
  const std::size_t circle = s.ProtocolText.find("circle Zernike terms of the fit");
  const std::size_t annular = s.ProtocolText.find("annular Zernike terms of the result map");
  ASSERT_NE(circle, std::string::npos) << s.ProtocolText;
  ASSERT_NE(annular, std::string::npos) << s.ProtocolText;
  EXPECT_LT(circle, annular);
  EXPECT_NE(s.ProtocolText.find("  Z(4,0) 48.82"), std::string::npos);
  // The search starts at the annular heading, so a match must come from that list; the line end
  // after 40.08 also proves that no further term follows.
  EXPECT_NE(s.ProtocolText.find("pupil):\r\n  Z(2,2) 12.25  Z(4,0) 40.08\r\n", annular), std::string::npos)
      << s.ProtocolText.substr(annular);
  EXPECT_EQ(MultiPlaneMapTermsText(TWavefrontResult{}), "");
  EXPECT_TRUE(s.SaveProtocolEnabled);
  EXPECT_TRUE(s.UseResultEnabled);
  // Any edit clears the result and its columns.
  s.GridEdited();
  EXPECT_FALSE(s.HasResult);
  EXPECT_EQ(s.Grid[1][9], "");
  EXPECT_FALSE(s.SaveProtocolEnabled);
}

}  // namespace
