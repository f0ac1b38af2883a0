// The propagator's GPU road through the program's real binding, against a CPU
// stand-in of the multi-plane exports. Each group runs in its own process with
// the library variant (and injected failure) that CTest gives it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>

#include "compute/DiffractionGpuBackend.h"
#include "compute/WfsolveCudaBackend.h"
#include "diffraction/DiffractionPropagation.h"
#include "imaging/KelvoErrors.h"

namespace {

// Small shared setup for the tests: a 32 x 32 pupil grid, two 24 x 20 pixel planes on opposite
// sides of position zero, and a plan that fits both. The members are plain copies, so a test can
// alter a plane before it builds a propagator.
struct TwoPlanes {
  TPupilModel pupil;
  TPlaneGeometryArray planes;
  TPropagationPlan plan;
  TwoPlanes() {
    BuildCircularPupil(pupil, 40, 0.25, 300, 550, 32, 4);
    // The negative position gives a plain plane and the positive one a plane with rotation 0.3 and
    // MirrorY set, so comparing both planes covers both kinds of geometry.
    for (double z : {-0.3, 0.35}) {
      TPlaneGeometry g;
      g.Width = 24;
      g.Height = 20;
      g.PitchXUm = g.PitchYUm = 3.0;
      g.CenterX = 11.3;
      g.CenterY = 9.6;
      g.Rotation = z > 0 ? 0.3 : 0.0;
      g.MirrorY = z > 0;
      g.PositionMm = z;
      planes.push_back(g);
    }
    // These values repeat the 32 samples and the 40 given to BuildCircularPupil above, so the two
    // must change together. The step is 40 / 32 = 1.25 mm.
    plan.PupilSamples = 32;
    plan.FftSize = 64;
    plan.PixelSubsamples = 2;
    plan.PupilStepMm = 40.0 / 32;
    plan.FftStepUm = {1.3, 1.3};
  }
};

// Only the first three coefficients follow scale; the fourth stays 15. A scale of 0.5 gives {20,
// -12.5, 15, 15}, which is a different shape and not just a weaker copy of the map for 1.0.
TDoubleImage Opd(const TPupilModel& pupil, double scale) {
  TDoubleImage opd;
  ZernikeMapOnPupil(opd, pupil, {2, 2, 3, 4}, {-2, 2, 1, 0}, {40.0 * scale, -25.0 * scale, 30.0 * scale, 15.0});
  return opd;
}

// Signed noise in the planes' 24 x 20 size, fixed by the seed, so both propagators can be given
// identical weights and a failure repeats.
TDoubleImage Weights(int seed) {
  TDoubleImage w(24, 20, 0.0);
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0, 1);
  for (double& v : w.Flat()) v = g(rng);
  return w;
}

// A propagator built with the GPU switched off, for the reference results.
std::unique_ptr<TMultiPlanePropagator> CpuPropagator(const TwoPlanes& s) {
  // The variable takes effect through ReadDiffractionGpuSetting, so it must be set and read before
  // the constructor runs. Unsetting it and reading again lets propagators built later in the same
  // process use the GPU.
  setenv("RODDIER_MP_GPU", "0", 1);
  ReadDiffractionGpuSetting();
  auto p = std::make_unique<TMultiPlanePropagator>(s.pupil, s.planes, s.plan);
  unsetenv("RODDIER_MP_GPU");
  ReadDiffractionGpuSetting();
  // The bare text "CPU" means switched off by choice; a failed GPU would show "CPU fallback: " and
  // a reason.
  EXPECT_EQ(p->BackendText(), "CPU");
  return p;
}

int Calls(const char* name) {
  void* module = BackendModuleHandle();
  if (module == nullptr) return -1;
  auto fn = reinterpret_cast<int (*)(const char*)>(dlsym(module, "fake_mp_calls"));
  return fn ? fn(name) : -1;
}

// The tolerance is rel times the largest magnitude in b, not a per-pixel ratio, so pixels near
// zero are not held to an impossible limit. With a peak of 200 and rel = 1e-10, each pixel may
// differ by 2e-8.
void ExpectNear(const TDoubleImage& a, const TDoubleImage& b, double rel) {
  ASSERT_EQ(a.Width(), b.Width());
  ASSERT_EQ(a.Height(), b.Height());
  double scale = 0;
  for (double v : b.Flat()) scale = std::max(scale, std::fabs(v));
  for (std::size_t i = 0; i < a.Size(); ++i) EXPECT_NEAR(a.Data()[i], b.Data()[i], rel * scale) << i;
}

// Forward and adjoint of plane j on both propagators.
void CompareRoads(TMultiPlanePropagator& gpu, TMultiPlanePropagator& cpu, int j, const TDoubleImage& opd) {
  TDoubleImage mg, mc, gg(32, 32, 0.0), gc(32, 32, 0.0);
  // The last argument keeps the plane's fields, which Adjoint of the same plane needs below. In
  // the tests with injected failures, either call on gpu may change over to the CPU midway, and
  // the results must still agree.
  gpu.Simulate(mg, j, opd, true);
  cpu.Simulate(mc, j, opd, true);
  ExpectNear(mg, mc, 1e-10);
  const TDoubleImage w = Weights(j + 3);
  double gx, gy, cx, cy;
  gpu.Adjoint(j, w, gg, gx, gy);
  cpu.Adjoint(j, w, gc, cx, cy);
  ExpectNear(gg, gc, 1e-9);
  EXPECT_NEAR(gx, cx, 1e-9 * std::fabs(cx));
  EXPECT_NEAR(gy, cy, 1e-9 * std::fabs(cy));
}

TEST(GpuRoad, ResultsEqualTheCpuRoad) {
  TwoPlanes s;
  TMultiPlanePropagator gpu(s.pupil, s.planes, s.plan);
  ASSERT_TRUE(gpu.UsesGpu()) << gpu.BackendText();
  // rfind with start position 0 can match only at the beginning, so this checks that the text
  // starts with the backend name.
  EXPECT_EQ(gpu.BackendText().rfind(GpuBackendName() + ": ", 0), 0u) << gpu.BackendText();
  EXPECT_EQ(gpu.BackendText().substr(gpu.BackendText().size() - 5), " FP64");
  auto cpu = CpuPropagator(s);
  const TDoubleImage opd = Opd(s.pupil, 1.0);
  for (int j = 0; j < 2; ++j) CompareRoads(gpu, *cpu, j, opd);
  // A moved axis goes to the GPU as a new geometry.
  TPlaneGeometry g = s.planes[1];
  g.CenterX += 0.7;
  g.MirrorX = true;
  // Both propagators must get the same new geometry, or the comparison below would measure the
  // move itself.
  gpu.SetPlane(1, g);
  cpu->SetPlane(1, g);
  CompareRoads(gpu, *cpu, 1, opd);
  EXPECT_TRUE(gpu.UsesGpu());
}

TEST(GpuRoad, OpdUploadIsCachedAcrossPlanes) {
  TwoPlanes s;
  TMultiPlanePropagator gpu(s.pupil, s.planes, s.plan);
  ASSERT_TRUE(gpu.UsesGpu());
  // Taken after construction, so only uploads caused by the simulations below are counted.
  const int before = Calls("mp_set_opd");
  TDoubleImage opd = Opd(s.pupil, 1.0), model;
  gpu.Simulate(model, 0, opd, false);
  gpu.Simulate(model, 1, opd, false);
  EXPECT_EQ(Calls("mp_set_opd"), before + 1);
  // A copy lives at another address, so no new upload here shows that the cache goes by the
  // values. The in-place edit below tests the opposite case: same object, new values.
  const TDoubleImage same = opd;  // another image with the same values
  gpu.Simulate(model, 0, same, false);
  EXPECT_EQ(Calls("mp_set_opd"), before + 1);
  opd[16][4] += 5.0;  // changed in place (a pupil point): uploaded again
  gpu.Simulate(model, 0, opd, false);
  EXPECT_EQ(Calls("mp_set_opd"), before + 2);
}

TEST(GpuRoad, ModalRoadAndItsCaches) {
  TwoPlanes s;
  TMultiPlanePropagator gpu(s.pupil, s.planes, s.plan);
  ASSERT_TRUE(gpu.ModesSupported());
  // The basis over every mask sample of the pupil grid.
  TIntArray cols, rows, n{2, 2, 3, 4}, m{-2, 2, 1, 0};
  // Sample i lies at row rows[i], column cols[i]. The mode values below and the reference sum use
  // the same index i, so this order must hold throughout.
  for (int r = 0; r < 32; ++r)
    for (int c = 0; c < 32; ++c)
      if (s.pupil.Mask[r][c]) {
        cols.push_back(c);
        rows.push_back(r);
      }
  std::vector<TDoubleVector> modes(4);
  for (int k = 0; k < 4; ++k) {
    TDoubleImage map;
    // A unit coefficient isolates mode k, so the modes weighted by the coefficients add up to the
    // same OPD that the CPU reference gets as an image.
    TDoubleVector unit(4, 0.0);
    unit[k] = 1.0;
    ZernikeMapOnPupil(map, s.pupil, n, m, unit);
    for (std::size_t i = 0; i < cols.size(); ++i) modes[k].push_back(map[rows[i]][cols[i]]);
  }
  // Only the address of this variable matters: it identifies who set the modes, and ReleaseModes
  // gets the same address.
  int owner = 0;
  // A sample set that misses one pupil point uploads nothing.
  TIntArray shortCols(cols.begin() + 1, cols.end()), shortRows(rows.begin() + 1, rows.end());
  std::vector<TDoubleVector> shortModes = modes;
  // The mode rows lose the same first sample as cols and rows, so all lengths still agree and the
  // refusal comes from the uncovered pupil point.
  for (auto& row : shortModes) row.erase(row.begin());
  const int setModesBefore = Calls("mp_set_modes");
  EXPECT_FALSE(gpu.SetModes(&owner, shortModes, shortCols, shortRows, 32));
  EXPECT_EQ(Calls("mp_set_modes"), setModesBefore);
  ASSERT_TRUE(gpu.SetModes(&owner, modes, cols, rows, 32));

  const TDoubleVector coefficients{40.0, -25.0, 30.0, 15.0};
  TDoubleImage opd;
  ZernikeMapOnPupil(opd, s.pupil, n, m, coefficients);
  auto cpu = CpuPropagator(s);
  // The expected projection, built by hand: for each mode, the CPU gradient times the mode values,
  // summed over the pupil points and over both planes.
  TDoubleVector modal(4, 0.0);
  const int coefBefore = Calls("mp_set_coefficients");
  for (int j = 0; j < 2; ++j) {
    TDoubleImage mg, mc, gc(32, 32, 0.0);
    gpu.SimulateModes(mg, j, coefficients);
    cpu->Simulate(mc, j, opd, true);
    ExpectNear(mg, mc, 1e-10);
    const TDoubleImage w = Weights(j + 11);
    double gx, gy, cx, cy;
    // Unlike Adjoint, this returns no gradient image. The gradient of each plane adds up inside
    // the propagator until ProjectModes reads it.
    ASSERT_TRUE(gpu.AdjointModes(j, w, gx, gy));
    cpu->Adjoint(j, w, gc, cx, cy);
    EXPECT_NEAR(gx, cx, 1e-9 * std::fabs(cx));
    for (int k = 0; k < 4; ++k)
      for (std::size_t i = 0; i < cols.size(); ++i) modal[k] += gc[rows[i]][cols[i]] * modes[k][i];
  }
  EXPECT_EQ(Calls("mp_set_coefficients"), coefBefore + 1);  // both planes, one upload
  TDoubleVector projected;
  // One projection after both planes must equal the two-plane sum in modal, which shows that the
  // second adjoint added to the first and did not replace it.
  ASSERT_TRUE(gpu.ProjectModes(projected));
  ASSERT_EQ(projected.size(), 4u);
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(projected[k], modal[k], 1e-9 * std::fabs(modal[k])) << k;

  // An OPD simulation in between forces the coefficients up again.
  TDoubleImage model;
  gpu.Simulate(model, 0, opd, false);
  gpu.SimulateModes(model, 0, coefficients);
  EXPECT_EQ(Calls("mp_set_coefficients"), coefBefore + 2);
  // The modal adjoint of a plane other than the last one computed declines and keeps the GPU.
  double gx, gy;
  EXPECT_FALSE(gpu.AdjointModes(1, Weights(1), gx, gy));
  EXPECT_TRUE(gpu.UsesGpu());
  gpu.ReleaseModes(&owner);
  // With the modes released there is nothing to simulate from, and the call reports this through
  // an empty image, not an exception.
  gpu.SimulateModes(model, 0, coefficients);
  EXPECT_TRUE(model.Empty());
}

TEST(GpuRoad, AdjointOfAnotherPlaneFindsNoKeptFields) {
  TwoPlanes s;
  TMultiPlanePropagator gpu(s.pupil, s.planes, s.plan);
  ASSERT_TRUE(gpu.UsesGpu());
  TDoubleImage model, grad(32, 32, 0.0);
  // Only plane 0 is kept. The adjoint of plane 1 must throw instead of using plane 0's fields.
  gpu.Simulate(model, 0, Opd(s.pupil, 1.0), true);
  double gx, gy;
  try {
    gpu.Adjoint(1, Weights(2), grad, gx, gy);
    ADD_FAILURE();
  } catch (const EKelvoError& e) {
    EXPECT_STREQ(e.what(), "Propagator.Adjoint: the plane was not simulated with Keep = True");
  }
}

TEST(GpuRoad, LogAmplitudeEndsTheGpuPath) {
  TwoPlanes s;
  TMultiPlanePropagator gpu(s.pupil, s.planes, s.plan);
  ASSERT_TRUE(gpu.UsesGpu());
  // A log amplitude of zero is a factor of exp(0) = 1, so the results should not change and can be
  // compared with a CPU propagator that has none set. The GPU path ends even so.
  gpu.SetLogAmplitude(TDoubleImage(32, 32, 0.0));
  EXPECT_FALSE(gpu.UsesGpu());
  EXPECT_EQ(gpu.BackendText(), "CPU fallback: pupil amplitude fitted (the GPU library has a fixed amplitude)");
  auto cpu = CpuPropagator(s);
  CompareRoads(gpu, *cpu, 0, Opd(s.pupil, 1.0));
}

TEST(GpuRoad, PlaneWavelengthsAndSpectralPlansHaveNoModalRoad) {
  TwoPlanes s;
  // Must come before the constructor. One plane with its own wavelength is enough to rule out the
  // modal road, while the plain GPU road stays in use.
  s.planes[1].WavelengthNm = 600;
  TMultiPlanePropagator own(s.pupil, s.planes, s.plan);
  ASSERT_TRUE(own.UsesGpu());
  EXPECT_FALSE(own.ModesSupported());
  // The scaled OPD still gives the CPU result.
  auto cpu = CpuPropagator(s);
  CompareRoads(own, *cpu, 1, Opd(s.pupil, 1.0));
}

TEST(GpuRoad, BindingChecksSizesBeforeCalling) {
  TwoPlanes s;
  TDiffractionGpuContext context;
  // Four cells mean four points, so each per-point array below needs four values; the refused ones
  // hold three.
  std::vector<int> cells{0, 1, 2, 65};
  std::vector<double> amplitudes{1, 1, 1, 1};
  ASSERT_TRUE(context.Initialize(64, 4, cells, amplitudes, 550, 1)) << context.ErrorText();
  EXPECT_TRUE(context.HasModes());
  const int before = Calls("mp_set_opd");
  EXPECT_FALSE(context.SetOpd({1.0, 2.0, 3.0}));
  EXPECT_EQ(context.ErrorText(), "mp_set_opd: point count");
  EXPECT_EQ(Calls("mp_set_opd"), before);
  std::vector<double> shortGradient(3);
  double gx, gy;
  // The null weights are never reached, since the size of the gradient is checked first.
  EXPECT_FALSE(context.Adjoint(0, nullptr, shortGradient, gx, gy));
  EXPECT_EQ(context.ErrorText(), "mp_adjoint: point count");
  // No modes are set yet, so even a single coefficient is refused; the two calls after it fail for
  // the same reason.
  EXPECT_FALSE(context.SetCoefficients({1.0}, 1.0));
  EXPECT_EQ(context.ErrorText(), "mp_set_coefficients: no modes or wrong count");
  EXPECT_FALSE(context.AdjointAccumulate(0, nullptr, 1.0, gx, gy));
  EXPECT_EQ(context.ErrorText(), "mp_adjoint_acc: no modes");
  std::vector<double> out(1);
  EXPECT_FALSE(context.Project(out));
  EXPECT_EQ(context.ErrorText(), "mp_project: no modes or wrong count");
  EXPECT_FALSE(context.SetModes({1, 2, 3}, 1));
  EXPECT_EQ(context.ErrorText(), "mp_set_modes: not available or wrong size");
  // One mode over four points needs 1 x 4 = 4 values, which is why three were refused above.
  ASSERT_TRUE(context.SetModes({1, 2, 3, 4}, 1));
  EXPECT_EQ(context.ModeCount(), 1);
  // A library call that fails names its export and the library's message.
  EXPECT_FALSE(context.Forward(0, nullptr));
  EXPECT_EQ(context.ErrorText(), "mp_forward: plane not set");
}

// ---- Injected failures: the call completes on the CPU ----------------------

TEST(GpuInjected, ForwardFailure) {
  TwoPlanes s;
  TMultiPlanePropagator gpu(s.pupil, s.planes, s.plan);
  auto cpu = CpuPropagator(s);
  TDoubleImage a, b;
  gpu.Simulate(a, 0, Opd(s.pupil, 1.0), true);
  EXPECT_TRUE(gpu.UsesGpu());
  // The different OPD and plane require a new forward. Simulate must finish it on the CPU and keep
  // the fields there, or the adjoint in the same comparison would find none.
  CompareRoads(gpu, *cpu, 1, Opd(s.pupil, 0.5));  // the second forward fails
  EXPECT_FALSE(gpu.UsesGpu());
  EXPECT_EQ(gpu.BackendText(), "CPU fallback: mp_forward: injected failure");
}

TEST(GpuInjected, AdjointFailure) {
  TwoPlanes s;
  TMultiPlanePropagator gpu(s.pupil, s.planes, s.plan);
  auto cpu = CpuPropagator(s);
  // The forward succeeds on the GPU and the adjoint then fails, so Adjoint has to deliver the CPU
  // result without the caller simulating again.
  CompareRoads(gpu, *cpu, 0, Opd(s.pupil, 1.0));
  EXPECT_EQ(gpu.BackendText(), "CPU fallback: mp_adjoint: injected failure");
  CompareRoads(gpu, *cpu, 1, Opd(s.pupil, 1.0));
}

TEST(GpuInjected, CreateFailure) {
  TwoPlanes s;
  TMultiPlanePropagator gpu(s.pupil, s.planes, s.plan);
  // A failed context does not make the constructor throw; the propagator works on the CPU and
  // keeps the reason in its text.
  EXPECT_FALSE(gpu.UsesGpu());
  EXPECT_EQ(gpu.BackendText(), "CPU fallback: mp_create: injected failure");
  auto cpu = CpuPropagator(s);
  CompareRoads(gpu, *cpu, 0, Opd(s.pupil, 1.0));
}

TEST(GpuInjected, PlaneUpdateFailure) {
  TwoPlanes s;
  TMultiPlanePropagator gpu(s.pupil, s.planes, s.plan);
  ASSERT_TRUE(gpu.UsesGpu());
  auto cpu = CpuPropagator(s);
  TPlaneGeometry g = s.planes[0];
  g.CenterY -= 1.25;
  // Construction already sent one geometry for each of the two planes, hence the third call here.
  // The new centre must survive the failure, which the comparison below checks.
  gpu.SetPlane(0, g);  // the third mp_set_plane fails
  cpu->SetPlane(0, g);
  EXPECT_EQ(gpu.BackendText(), "CPU fallback: mp_set_plane: injected failure");
  CompareRoads(gpu, *cpu, 0, Opd(s.pupil, 1.0));
}

TEST(GpuInjected, ProjectFailure) {
  TwoPlanes s;
  TMultiPlanePropagator gpu(s.pupil, s.planes, s.plan);
  TIntArray cols, rows;
  for (int r = 0; r < 32; ++r)
    for (int c = 0; c < 32; ++c)
      if (s.pupil.Mask[r][c]) {
        cols.push_back(c);
        rows.push_back(r);
      }
  // A single mode that is 1 at every pupil point is enough to reach the projection.
  std::vector<TDoubleVector> modes(1, TDoubleVector(cols.size(), 1.0));
  int owner = 0;
  ASSERT_TRUE(gpu.SetModes(&owner, modes, cols, rows, 32));
  TDoubleImage model;
  gpu.SimulateModes(model, 0, {3.0});
  ASSERT_FALSE(model.Empty());
  double gx, gy;
  ASSERT_TRUE(gpu.AdjointModes(0, Weights(4), gx, gy));
  TDoubleVector gradient;
  // Here the call does not complete on the CPU: it returns false and leaves the gradient empty, so
  // a caller must check the result before using it.
  EXPECT_FALSE(gpu.ProjectModes(gradient));
  EXPECT_TRUE(gradient.empty());
  EXPECT_EQ(gpu.BackendText(), "CPU fallback: mp_project: injected failure");
}

TEST(GpuSwitch, OffByEnvironment) {
  ReadDiffractionGpuSetting();  // RODDIER_MP_GPU=0 from the test's environment
  TwoPlanes s;
  TMultiPlanePropagator p(s.pupil, s.planes, s.plan);
  EXPECT_FALSE(p.UsesGpu());
  EXPECT_EQ(p.BackendText(), "CPU");
  // Calls gives -1 when no library is loaded, so the expected value depends on that; with a
  // library loaded the count must be exactly 0.
  EXPECT_EQ(Calls("mp_create"), BackendModuleHandle() ? 0 : -1);  // never asked for a context
}

TEST(GpuNoModes, PlainRoadWithoutTheModalExports) {
  TwoPlanes s;
  TMultiPlanePropagator gpu(s.pupil, s.planes, s.plan);
  ASSERT_TRUE(gpu.UsesGpu()) << gpu.BackendText();
  EXPECT_FALSE(gpu.ModesSupported());
  int owner = 0;
  // A library without the modal exports makes SetModes return false, but this is no GPU failure:
  // the plain road stays on the GPU, as the last UsesGpu check confirms.
  EXPECT_FALSE(gpu.SetModes(&owner, {TDoubleVector(1, 1.0)}, {0}, {0}, 32));
  auto cpu = CpuPropagator(s);
  CompareRoads(gpu, *cpu, 0, Opd(s.pupil, 1.0));
  EXPECT_TRUE(gpu.UsesGpu());
  // This context is never initialised and the mode list is empty, and SetModes must still refuse
  // with a message.
  TDiffractionGpuContext context;
  TDoubleVector none;
  EXPECT_FALSE(context.SetModes(none, 1));
  EXPECT_EQ(context.ErrorText(), "mp_set_modes: not available or wrong size");
}

TEST(GpuUnavailable, ForcedCpu) {
  TwoPlanes s;
  TMultiPlanePropagator p(s.pupil, s.planes, s.plan);
  EXPECT_EQ(p.BackendText(), "CPU fallback: RODDIER_FORCE_CPU=1");
}

TEST(GpuUnavailable, OtherAbi) {
  TwoPlanes s;
  TMultiPlanePropagator p(s.pupil, s.planes, s.plan);
  EXPECT_EQ(p.BackendText(), "CPU fallback: unsupported multi-plane GPU ABI");
}

TEST(GpuUnavailable, NoMultiPlaneExports) {
  TwoPlanes s;
  TMultiPlanePropagator p(s.pupil, s.planes, s.plan);
  EXPECT_EQ(p.BackendText(),
            "CPU fallback: CUDA library without the multi-plane exports (update wfsolve_cuda_mp_none.so)");
  // A second propagator in the same process meets the same library again and must still give
  // correct CPU results.
  TMultiPlanePropagator again(s.pupil, s.planes, s.plan);
  auto cpu = CpuPropagator(s);
  CompareRoads(again, *cpu, 1, Opd(s.pupil, 1.0));
}

}  // namespace
