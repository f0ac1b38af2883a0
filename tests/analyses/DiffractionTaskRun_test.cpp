// A task turned into measurement planes and run: generator planes written as
// FITS files and read through a loader, the coefficients against the truth;
// and the worker thread with its progress, stop and failures.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "analyses/DiffractionTask.h"
#include "analyses/MultiPlaneWorker.h"
#include "diffraction/DiffractionSolver.h"
#include "imaging/ConfigPaths.h"
#include "imaging/FitsSimple.h"
#include "synth/SynthPlanes.h"
#include "tests/support/TestHelpers.h"

namespace {

// The override only forwards to the base class. Anything added to it must keep that call, or the
// clean-up of TDecimalPointTest is lost.
class TaskRun : public TDecimalPointTest {
 protected:
  void TearDown() override { TDecimalPointTest::TearDown(); }
};

// Sets seven of the twelve modes of orders 2 to 4. The other five are not put in, so a fit that
// spills one mode into another shows up there.
TSynthWavefront LowOrderAberrations() {
  TSynthWavefront wf;
  wf.Terms = {{2, -2, 18.0}, {2, 2, -25.0}, {3, -1, 15.0}, {3, 1, -22.0}, {2, 0, 12.0}, {3, 3, -14.0}, {4, 0, 30.0}};
  return wf;
}

// The instrument of the generator and options that keep a fit to seconds:
// order 4, the smallest grid the planning accepts, 2 x 2 pixel integration.
TDiffractionTaskData TaskFor(const TSynthPlaneSet& set) {
  TDiffractionTaskData t;
  DefaultDiffractionTask(t);
  t.ApertureMm = set.Optics.ApertureMm;
  t.FocalLengthMm = set.Optics.FocalLengthMm;
  t.PixelSizeUm = set.Optics.PixelSizeUm;
  t.Binning = set.Optics.Binning;
  t.WavelengthNm = set.Optics.WavelengthNm;
  t.Obstruction = set.Optics.Obstruction;
  t.GainElectronsPerADU = 1;
  TDiffractionOptions& o = t.Options;
  o.Order = 4;
  o.Start = TDiffractionInitialization::dinGiven;
  o.Variance = TDiffractionVarianceModel::dvmUniform;
  o.EstimateGain = false;
  o.OutputRadiusPx = 60;
  o.GridSize = 576;
  o.MinPad = 2;
  o.PixelSubsamples = 2;
  o.MaxIterations = 60;
  for (std::size_t i = 0; i < set.PositionsMm.size(); ++i) {
    // A set that was not written to disk can have fewer file names than positions. Its planes then
    // get an empty name, and the images have to be handed over in memory, as the worker tests do.
    AddTaskPlane(t.Planes, i < set.Files.size() ? set.Files[i] : std::string());
    t.Planes.back().PositionKnown = true;
    t.Planes.back().PositionMm = set.PositionsMm[i];
    t.Planes.back().PositionSource = TPlanePositionSource::ppsExplicit;
  }
  return t;
}

// Adapts LoadFitsMono to the loader's signature: an exception becomes false plus its text, so a
// file that cannot be read is reported by the return value.
bool LoadFits(const std::string& file, TDoubleImage& image, std::string& error) {
  try {
    TFitsHeader header;
    return LoadFitsMono(file, image, header);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

// The truth is evaluated on the mask of the result itself, so both sets of coefficients refer to
// the same pupil area. Terms below order 2, piston and tilts, are left out of the comparison.
void CompareWithTruth(const TSynthPlaneSet& set, const TWavefrontResult& r, int order, double toleranceNm) {
  const auto truth = SynthPlaneTruth(set, r.Mask, order);
  int compared = 0;
  for (const TZernikeCoefficient& z : r.Coefficients) {
    if (z.N < 2 || z.N > order) continue;
    const auto it = truth.find({z.N, z.M});
    // Guards the use of the iterator below. A failed ASSERT leaves only this helper; the calling
    // test goes on.
    ASSERT_NE(it, truth.end()) << z.N << "," << z.M;
    std::printf("Z(%d,%+d) truth %8.3f fit %8.3f diff %+7.3f\n", z.N, z.M, it->second, z.ValueNm,
                z.ValueNm - it->second);
    EXPECT_NEAR(z.ValueNm, it->second, toleranceNm) << "Z(" << z.N << "," << z.M << ")";
    ++compared;
  }
  // Without this count a result with missing modes would pass unnoticed. Orders 2, 3 and 4 have 3
  // + 4 + 5 = 12 modes, so the helper as it stands fits order 4 only.
  EXPECT_EQ(compared, 12);
}

}  // namespace

TEST_F(TaskRun, MeasurementPlanesFromATask) {
  TDiffractionTaskData t;
  DefaultDiffractionTask(t);
  t.PixelSizeUm = 2.5;
  t.Binning = 0;
  t.GainElectronsPerADU = 0.7;
  t.ReadNoiseElectrons = 2.1;
  t.SaturationADU = 60000;
  t.Obstruction = 0.3;
  AddTaskPlane(t.Planes, "/data/a.fits");
  t.Planes[0].PositionKnown = true;
  t.Planes[0].PositionMm = -2;
  // A known position whose source is unknown: the measurement plane is expected to come out as
  // ppsExplicit.
  t.Planes[0].PositionSource = TPlanePositionSource::ppsUnknown;
  t.Planes[0].PositionSigmaMm = 0.1;
  t.Planes[0].Weight = 0.5;
  t.Planes[0].WavelengthNm = 600;
  AddTaskPlane(t.Planes, "");
  AddTaskPlane(t.Planes, "/data/off.fits");
  t.Planes[2].Use = false;
  // One image for three planes: the first plane uses it, the second has no entry and goes to the
  // loader, the third is disabled and gets neither. The sizes, 8 x 6 here and 4 x 4 from the
  // loader, tell later where an image came from.
  std::vector<TDoubleImage> images(1);
  images[0].Assign(8, 6, 1.0);
  std::vector<std::string> loaded;
  const TPlaneImageLoader loader = [&](const std::string& f, TDoubleImage& img, std::string&) {
    loaded.push_back(f);
    img.Assign(4, 4, 2.0);
    return true;
  };
  TMeasurementPlaneArray planes;
  TPupilModel pupil;
  BuildMeasurementPlanes(t, images, loader, planes, pupil);
  // The disabled plane keeps its place in the array, so a plane's index is the same in the task
  // and in the measurement planes.
  ASSERT_EQ(planes.size(), 3u);
  EXPECT_EQ(planes[0].Name, "a.fits");
  EXPECT_EQ(planes[0].FileName, "/data/a.fits");
  EXPECT_TRUE(planes[0].PositionKnown);
  EXPECT_EQ(planes[0].PositionMm, -2);
  EXPECT_EQ(planes[0].PositionSource, TPlanePositionSource::ppsExplicit);
  EXPECT_EQ(planes[0].PositionSigmaMm, 0.1);
  EXPECT_EQ(planes[0].PitchXUm, 2.5);  // binning 0 counts as 1
  EXPECT_EQ(planes[0].PitchYUm, 2.5);
  EXPECT_EQ(planes[0].Gain, 0.7);
  EXPECT_EQ(planes[0].ReadNoise, 2.1);
  EXPECT_EQ(planes[0].Saturation, 60000);
  EXPECT_EQ(planes[0].Weight, 0.5);
  EXPECT_EQ(planes[0].WavelengthNm, 600);
  EXPECT_EQ(planes[0].Image.Width(), 8);  // the given image, not the loader's
  EXPECT_TRUE(std::isnan(planes[0].CenterX));
  EXPECT_EQ(planes[1].Name, "plane 2");
  EXPECT_FALSE(planes[1].PositionKnown);
  EXPECT_EQ(planes[1].Image.Width(), 4);  // loaded
  EXPECT_FALSE(planes[2].Enabled);
  EXPECT_EQ(planes[2].Image.Height(), 0);
  ASSERT_EQ(loaded.size(), 1u);  // the disabled plane never calls the loader
  EXPECT_EQ(loaded[0], "");
  EXPECT_EQ(pupil.Samples, 16);
  EXPECT_EQ(pupil.Obstruction, 0.3);
  // The test never sets the aperture or the task's wavelength, so 200 mm and 550 nm are the task's
  // defaults. The 600 nm of the first plane stays with that plane and does not reach the pupil.
  EXPECT_EQ(pupil.DiameterMm, 200);
  EXPECT_EQ(pupil.WavelengthNm, 550);
  // The second call fills the same arrays again. The pitch is pixel size times binning: 2.5 x 2 =
  // 5.0 um.
  t.Binning = 2;
  BuildMeasurementPlanes(t, images, loader, planes, pupil);
  EXPECT_EQ(planes[0].PitchXUm, 5.0);
}

TEST_F(TaskRun, ImagesThatCannotBeHad) {
  TDiffractionTaskData t;
  DefaultDiffractionTask(t);
  AddTaskPlane(t.Planes, "/nowhere/p1.fits");
  TMeasurementPlaneArray planes;
  TPupilModel pupil;
  EXPECT_EQ(ThrownText([&] { BuildMeasurementPlanes(t, {}, TPlaneImageLoader(), planes, pupil); }),
            "No image loader for /nowhere/p1.fits");
  // An empty given image counts as none.
  EXPECT_EQ(ThrownText([&] { BuildMeasurementPlanes(t, {TDoubleImage()}, TPlaneImageLoader(), planes, pupil); }),
            "No image loader for /nowhere/p1.fits");
  // The loader's own text is not passed on: the exception expected below names only the file.
  const TPlaneImageLoader failing = [](const std::string&, TDoubleImage&, std::string& e) {
    e = "the loader's own words";
    return false;
  };
  EXPECT_EQ(ThrownText([&] { BuildMeasurementPlanes(t, {}, failing, planes, pupil); }), "Cannot load /nowhere/p1.fits");
  // The full run lets the same exception out to its caller, with the text unchanged.
  EXPECT_EQ(ThrownText([&] {
              TWavefrontResult r;
              TDiffractionDiagnostics d;
              RunDiffractionTask(r, t, {}, TPlaneImageLoader(), d);
            }),
            "No image loader for /nowhere/p1.fits");
}

TEST_F(TaskRun, TaskOnGeneratorFitsPlanesRecoversTheWavefront) {
  // The directory has to outlive RunDiffractionTask, because the plane files are read only during
  // that call.
  TTempDir dir;
  TSynthPlaneSet set = GenerateSynthPlaneSet(SynthPlaneOptics(), LowOrderAberrations(), {-3, -1.5, 1.5, 3});
  // Must come before TaskFor, which copies the file names from the set into the task.
  WriteSynthPlaneFiles(set, dir.Path(), "plane");
  // Through the task file, as a user would hand it over.
  SaveDiffractionTask(TaskFor(set), dir.File("task.mpd"));
  TDiffractionTaskData task;
  LoadDiffractionTask(task, dir.File("task.mpd"));
  ASSERT_EQ(task.Planes.size(), 4u);
  EXPECT_EQ(task.Planes[2].File, dir.File("plane3.fits"));
  TWavefrontResult result;
  TDiffractionDiagnostics d;
  const auto t0 = std::chrono::steady_clock::now();
  // No images are handed over, so every plane goes through LoadFits.
  RunDiffractionTask(result, task, {}, LoadFits, d);
  std::printf("task run: %.1f s, %d evaluations, stop: %s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), d.Evaluations,
              d.StopReason.c_str());
  EXPECT_EQ(d.PlaneCount, 4);
  EXPECT_EQ(d.OptimisedModes, 12);
  ASSERT_EQ(d.Planes.size(), 4u);
  EXPECT_EQ(d.Planes[0].Name, "plane1.fits");
  EXPECT_EQ(d.Planes[3].ZMm, 3);
  // 1 nm is small against the 12 to 30 nm of the modes that were put in, so a lost or swapped mode
  // or a wrong sign fails.
  CompareWithTruth(set, result, 4, 1.0);
}

TEST_F(TaskRun, WorkerRunsReportsAndEnds) {
  TSynthPlaneSet set = GenerateSynthPlaneSet(SynthPlaneOptics(), LowOrderAberrations(), {-3, -1.5, 1.5, 3});
  TDiffractionTaskData task = TaskFor(set);
  // The thread, not the accuracy, is under test here.
  task.Options.Order = 2;
  task.Options.MaxIterations = 3;
  std::mutex m;
  std::vector<std::string> texts;
  std::thread::id progressThread, endThread;
  TMultiPlaneWorker worker(task, set.Images);
  // Both callbacks run on the worker's thread and hold references to locals of this test, so Wait
  // has to come before these go out of scope. After Wait the test reads them without the lock.
  worker.Start(
      [&](const std::string& text) {
        std::lock_guard<std::mutex> lock(m);
        texts.push_back(text);
        progressThread = std::this_thread::get_id();
      },
      [&] { endThread = std::this_thread::get_id(); });
  worker.Wait();
  EXPECT_TRUE(worker.Ended());
  EXPECT_TRUE(worker.Succeeded) << worker.ErrorText;
  EXPECT_FALSE(worker.Cancelled);
  EXPECT_EQ(worker.ErrorText, "");
  EXPECT_EQ(worker.Diagnostics.PlaneCount, 4);
  EXPECT_GT(worker.Result.ModalRmsNm, 0);
  ASSERT_FALSE(texts.empty());
  // Watchers without a listener count the same reports, on the run's record.
  EXPECT_EQ(worker.Control.Steps(), static_cast<int>(texts.size()));
  EXPECT_GT(worker.Control.Evaluations(), 0);
  // Progress has to come from a thread other than the test's, and the end callback from the same
  // one as the progress. A user interface therefore has to pass both on to its own thread.
  EXPECT_NE(progressThread, std::this_thread::get_id());
  EXPECT_EQ(endThread, progressThread);
  EXPECT_FALSE(worker.Control.StopRequested());
}

TEST_F(TaskRun, WorkerStopsAtTheNextCheck) {
  TSynthPlaneSet set = GenerateSynthPlaneSet(SynthPlaneOptics(), LowOrderAberrations(), {-3, -1.5, 1.5, 3});
  TDiffractionTaskData task = TaskFor(set);
  task.Options.MaxIterations = 100000;  // would run for minutes
  // Without the measurements in the discs the first report is the fit's own.
  task.Options.DiscScale = task.Options.ObstructionFromDiscs = task.Options.PupilShapeFromDiscs =
      task.Options.ObstructionOffsetFromDiscs = 0;
  TMultiPlaneWorker worker(task, set.Images);
  // Counted up on the worker's thread and polled here, hence atomic.
  std::atomic<int> reports{0};
  worker.Start([&](const std::string&) { ++reports; }, nullptr);
  while (reports.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Lets the run get past its first report, so that the stop meets a fit in progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto stopAt = std::chrono::steady_clock::now();
  // Stop only places the request and does not wait for the thread. The time is therefore taken
  // until Ended() turns true, and Wait follows after the measurement.
  worker.Stop();
  while (!worker.Ended()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopAt).count();
  worker.Wait();
  std::printf("stopped %.3f s after the request\n", seconds);
  EXPECT_LT(seconds, 2.0);
  EXPECT_FALSE(worker.Succeeded);
  // A stop is not a success, but it is told apart from a failure by Cancelled; ErrorText carries a
  // message in both cases.
  EXPECT_TRUE(worker.Cancelled);
  EXPECT_EQ(worker.ErrorText, "Calculation stopped by the user.");
}

// Each run has its own stop: a fit stopped while another one starts and runs
// beside it leaves that one to finish with its result.
TEST_F(TaskRun, TwoRunsDoNotSeeEachOthersStop) {
  TSynthPlaneSet set = GenerateSynthPlaneSet(SynthPlaneOptics(), LowOrderAberrations(), {-3, -1.5, 1.5, 3});
  TDiffractionTaskData longTask = TaskFor(set);
  longTask.Options.MaxIterations = 100000;
  longTask.Options.DiscScale = longTask.Options.ObstructionFromDiscs = longTask.Options.PupilShapeFromDiscs =
      longTask.Options.ObstructionOffsetFromDiscs = 0;
  TDiffractionTaskData shortTask = TaskFor(set);
  shortTask.Options.Order = 2;
  shortTask.Options.MaxIterations = 3;
  TMultiPlaneWorker stopped(longTask, set.Images);
  TMultiPlaneWorker finished(shortTask, set.Images);
  std::atomic<int> reports{0};
  stopped.Start([&](const std::string&) { ++reports; }, nullptr);
  while (reports.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stopped.Stop();
  // With a shared stop flag this start could go wrong in two ways: the short run would see the
  // request and be cancelled, or starting it would clear the request and the long run would go on.
  // The checks below cover both.
  finished.Start(nullptr, nullptr);  // while the first one is still stopping
  finished.Wait();
  stopped.Wait();
  EXPECT_TRUE(stopped.Cancelled);
  EXPECT_FALSE(stopped.Succeeded);
  EXPECT_TRUE(finished.Succeeded) << finished.ErrorText;
  EXPECT_FALSE(finished.Cancelled);
  EXPECT_FALSE(finished.Control.StopRequested());
  EXPECT_GT(finished.Result.ModalRmsNm, 0);
}

TEST_F(TaskRun, WorkerFailureOfAPlaneWithoutImage) {
  TDiffractionTaskData task;
  DefaultDiffractionTask(task);
  AddTaskPlane(task.Planes, "/gone/intra.fits");
  AddTaskPlane(task.Planes, "/gone/extra.fits");
  task.Planes[1].Use = false;
  TMultiPlaneWorker worker(task, {});
  // The constructor received no images at all; the list is brought to the number of planes, the
  // unused one included, so it can be indexed by plane.
  EXPECT_EQ(worker.Images.size(), 2u);  // one entry per plane, empty
  bool ended = false;
  // The end callback has to come after a failure too, or a caller waiting for it would never learn
  // that the run is over. A plain bool is enough, as it is read only after Wait.
  worker.Start(nullptr, [&] { ended = true; });
  worker.Wait();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(worker.Succeeded);
  EXPECT_FALSE(worker.Cancelled);
  EXPECT_EQ(worker.ErrorText, "No image loader for /gone/intra.fits");
}

TEST_F(TaskRun, WorkerKeepsTheFloatingPointEnvironmentOfItsCreator) {
  TDiffractionTaskData task;
  DefaultDiffractionTask(task);
  const int saved = fegetround();
  // The unusual rounding mode is in force only while the worker is constructed and is put back
  // before Start. Seeing it on the worker's thread therefore proves that the environment is taken
  // at construction, not at the start.
  fesetround(FE_DOWNWARD);
  TMultiPlaneWorker worker(task, {});
  fesetround(saved);
  // -1 differs from the expected mode, so the test also fails if the end callback is never called.
  int seen = -1;
  worker.Start(nullptr, [&] { seen = fegetround(); });
  worker.Wait();
  EXPECT_EQ(seen, FE_DOWNWARD);
  // The worker's mode must not leak back into the thread that started it.
  EXPECT_EQ(fegetround(), saved);
}

TEST_F(TaskRun, StatusTextsAndBatchProtocolFile) {
  EXPECT_EQ(MultiPlaneRunningStatus(false, 12.4, "optimisation ..."), "Calculating (12 s): optimisation ...");
  EXPECT_EQ(MultiPlaneRunningStatus(true, 0.2, "x"), "Stopping (0 s): x");
  // 3.25 lies exactly halfway between two tenths and is expected to go up to 3.3; rounding halves
  // to even would give 3.2.
  EXPECT_EQ(MultiPlaneStoppedStatus(3.25), "Calculation stopped after 3.3 s.");
  EXPECT_EQ(BatchProtocolFileName("/jobs/out/multiplane_task.mpd"), "/jobs/out/multiplane_task.protocol.txt");
  // With no extension to replace, the suffix is simply appended.
  EXPECT_EQ(BatchProtocolFileName("/jobs/task"), "/jobs/task.protocol.txt");
  TTempDir dir;
  WriteBatchProtocol(dir.File("t.mpd"), "ERROR: x\r\n");
  EXPECT_EQ(ReadWholeFile(dir.File("t.protocol.txt")), "ERROR: x\r\n");
  // A missing directory is not created; the failed write reaches the caller as an exception.
  EXPECT_THROW(WriteBatchProtocol(dir.File("none/t.mpd"), "x"), std::exception);
}
