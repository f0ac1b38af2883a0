// The multi-plane propagator's GPU road through the program's binding against the
// real Vulkan solver library on lavapipe, held to the CPU propagator: forward, adjoint
// and the modal road on a defocused, a mirrored and a rotated plane, in FP64 and FP32.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

#include "compute/DiffractionGpuBackend.h"
#include "compute/WfsolveCudaBackend.h"
#include "diffraction/DiffractionPropagation.h"
#include "tests/compute/ScenarioSupport.h"

namespace {

// One set of inputs for both propagators. Only plain values and built tables are held, so the
// tests can copy it and change single fields before a propagator is constructed from it.
struct ThreePlanes {
  TPupilModel pupil;
  TPlaneGeometryArray planes;
  TPropagationPlan plan;
  ThreePlanes() {
    // 40 mm aperture, 0.25 obstruction, 300 mm focal length, 550 nm and 32 samples. The plan below
    // has to repeat the 32 and the 40 mm.
    BuildCircularPupil(pupil, 40, 0.25, 300, 550, 32, 4);
    const double z[3] = {-0.3, 0.35, 0.5};
    for (int k = 0; k < 3; ++k) {
      TPlaneGeometry g;
      // Width and height differ, so a road that swaps the axes cannot match. Weights() must keep
      // the same 24 x 20.
      g.Width = 24;
      g.Height = 20;
      g.PitchXUm = g.PitchYUm = 3.0;
      // Off the middle of the 24 x 20 frame (11.5, 9.5) by -0.2 and +0.1 pixels, so a sub-pixel
      // offset has to be carried through in both axes.
      g.CenterX = 11.3;
      g.CenterY = 9.6;
      // Plane 0 is only defocused, plane 1 is mirrored in Y, and plane 2 is both mirrored in X and
      // rotated by 0.3, though its label says only "rotated".
      g.MirrorY = k == 1;
      g.MirrorX = k == 2;
      g.Rotation = k == 2 ? 0.3 : 0.0;
      g.PositionMm = z[k];
      planes.push_back(g);
    }
    plan.PupilSamples = 32;
    // Has to be a power of two: the Vulkan library refuses other grids, as
    // BindingAgainstTheVulkanLibrary shows with 96.
    plan.FftSize = 64;
    plan.PixelSubsamples = 2;
    plan.PupilStepMm = 40.0 / 32;
    // One step per plane here; a plan with several wavelengths needs one per plane and wavelength.
    plan.FftStepUm = {1.3, 1.3, 1.3};
  }
};
const char* const kGeometry[3] = {"defocused", "mirrored", "rotated"};

// The planes at their own distances f + z from the pupil (f = 300 mm): each
// with the FFT step and the defocus of its own distance, the exact defocus
// included.
ThreePlanes FresnelPlanes() {
  ThreePlanes s;
  s.plan.Mode = 1;
  s.plan.ExactDefocus = true;
  // The step grows with the distance: 1.3 becomes 1.2987 at z = -0.3, about 1.3015 at 0.35 and
  // about 1.3022 at 0.5.
  for (int k = 0; k < 3; ++k)
    s.plan.FftStepUm[static_cast<std::size_t>(k)] = 1.3 * (300 + s.planes[k].PositionMm) / 300;
  return s;
}

// The orders and the four values are repeated by hand in the modal part of CompareWithCpu. They
// must stay equal, because the modal forward images are compared with the CPU images of this map.
TDoubleImage Opd(const TPupilModel& pupil) {
  TDoubleImage opd;
  ZernikeMapOnPupil(opd, pupil, {2, 2, 3, 4}, {-2, 2, 1, 0}, {40.0, -25.0, 30.0, 15.0});
  return opd;
}

// Random values of both signs as the adjoint's input. The fixed seed gives both propagators the
// same image, and each plane uses its own seed.
TDoubleImage Weights(int seed) {
  TDoubleImage w(24, 20, 0.0);
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0, 1);
  for (double& v : w.Flat()) v = g(rng);
  return w;
}

// The switch is read into the process by ReadDiffractionGpuSetting, so changing the variable alone
// does nothing until it is called. The propagator built in between stays on the CPU after the
// switch is put back.
std::unique_ptr<TMultiPlanePropagator> CpuPropagator(const ThreePlanes& s) {
  setenv("RODDIER_MP_GPU", "0", 1);
  ReadDiffractionGpuSetting();
  auto p = std::make_unique<TMultiPlanePropagator>(s.pupil, s.planes, s.plan);
  unsetenv("RODDIER_MP_GPU");
  ReadDiffractionGpuSetting();
  return p;
}

// Largest absolute difference over the largest magnitude of b, the reference. With b = {4, -2} and
// a = {4.1, -2}, the result is 0.025. b must not be all zero, and a must have at least the size of
// b.
double Relative(const TDoubleImage& a, const TDoubleImage& b) {
  double scale = 0, worst = 0;
  for (std::size_t i = 0; i < b.Size(); ++i) {
    scale = std::max(scale, std::fabs(b.Data()[i]));
    worst = std::max(worst, std::fabs(a.Data()[i] - b.Data()[i]));
  }
  return worst / scale;
}

// Forward, adjoint and modal road of every plane against the CPU propagator.
void CompareWithCpu(const char* precision, double tolerance, const ThreePlanes& s = ThreePlanes()) {
  std::string vulkan;
  // A skip or a failed ASSERT leaves only this function, which is why the tests that use it
  // consist of this one call.
  if (const std::string why = VulkanLibraryOrSkipReason(vulkan); !why.empty()) GTEST_SKIP() << why;
  UseLavapipe();
  setenv("RODDIER_GPU_PRECISION", precision, 1);
  TMultiPlanePropagator gpu(s.pupil, s.planes, s.plan);
  ASSERT_TRUE(gpu.UsesGpu()) << gpu.BackendText();
  EXPECT_EQ(BackendLibraryPath(), vulkan);
  EXPECT_EQ(gpu.BackendText().rfind("Vulkan: ", 0), 0u) << gpu.BackendText();
  // The last five characters are a space and the precision, so `precision` has to be a four-letter
  // name such as FP64.
  EXPECT_EQ(gpu.BackendText().substr(gpu.BackendText().size() - 5), std::string(" ") + precision);
  EXPECT_EQ(gpu.BackendText().find("[Vulkan]"), std::string::npos) << gpu.BackendText();
  auto cpu = CpuPropagator(s);
  ASSERT_EQ(cpu->BackendText(), "CPU");
  const TDoubleImage opd = Opd(s.pupil);
  for (int j = 0; j < 3; ++j) {
    SCOPED_TRACE(kGeometry[j]);
    TDoubleImage mg, mc, gg(32, 32, 0.0), gc(32, 32, 0.0);
    EXPECT_FPU_KEPT(gpu.Simulate(mg, j, opd, true));
    cpu->Simulate(mc, j, opd, true);
    const double e_model = Relative(mg, mc);
    EXPECT_LE(e_model, tolerance);
    const TDoubleImage w = Weights(j + 3);
    double gx, gy, cx, cy;
    // Adjoint is given no wavefront, so it belongs to the one of the Simulate call just before it.
    // Keep the two in this order for each plane.
    EXPECT_FPU_KEPT(gpu.Adjoint(j, w, gg, gx, gy));
    cpu->Adjoint(j, w, gc, cx, cy);
    const double e_grad = Relative(gg, gc);
    EXPECT_LE(e_grad, tolerance);
    // Both axes share the larger CPU value as scale; a derivative that happens to lie near zero
    // would otherwise blow up its own relative error.
    const double axis_scale = std::max(std::fabs(cx), std::fabs(cy));
    const double e_axis = std::max(std::fabs(gx - cx), std::fabs(gy - cy)) / axis_scale;
    EXPECT_LE(e_axis, tolerance);
    std::printf("propagator %s %-9s forward %.2e adjoint %.2e axis %.2e\n", precision, kGeometry[j], e_model, e_grad,
                e_axis);
  }
  // The modal road: the basis over every pupil sample, coefficients per evaluation, the
  // modal gradient accumulated on the GPU.
  TIntArray cols, rows, n{2, 2, 3, 4}, m{-2, 2, 1, 0};
  // Collected row by row. Entry i of cols and rows and entry i of each mode must mean the same
  // pupil sample.
  for (int r = 0; r < 32; ++r)
    for (int c = 0; c < 32; ++c)
      if (s.pupil.Mask[r][c]) {
        cols.push_back(c);
        rows.push_back(r);
      }
  std::vector<TDoubleVector> modes(4);
  // Mode k is the Zernike map with coefficient 1 at k and 0 elsewhere, so the wavefront is the sum
  // of coefficient times mode.
  for (int k = 0; k < 4; ++k) {
    TDoubleImage map;
    TDoubleVector unit(4, 0.0);
    unit[k] = 1.0;
    ZernikeMapOnPupil(map, s.pupil, n, m, unit);
    for (std::size_t i = 0; i < cols.size(); ++i) modes[k].push_back(map[rows[i]][cols[i]]);
  }
  // Only its address matters: it identifies who set the modes, and ReleaseModes below gets the
  // same one.
  int owner = 0;
  ASSERT_TRUE(gpu.ModesSupported());
  ASSERT_TRUE(gpu.SetModes(&owner, modes, cols, rows, 32));
  const TDoubleVector coefficients{40.0, -25.0, 30.0, 15.0};
  // Declared outside the loop because it sums over the three planes, as the GPU does until
  // ProjectModes is called.
  TDoubleVector modal(4, 0.0);
  for (int j = 0; j < 3; ++j) {
    SCOPED_TRACE(kGeometry[j]);
    TDoubleImage mg, mc, gc(32, 32, 0.0);
    gpu.SimulateModes(mg, j, coefficients);
    ASSERT_FALSE(mg.Empty()) << gpu.BackendText();
    cpu->Simulate(mc, j, opd, true);
    EXPECT_LE(Relative(mg, mc), tolerance);
    const TDoubleImage w = Weights(j + 11);
    double gx, gy, cx, cy;
    ASSERT_TRUE(gpu.AdjointModes(j, w, gx, gy)) << gpu.BackendText();
    cpu->Adjoint(j, w, gc, cx, cy);
    EXPECT_NEAR(gx, cx, tolerance * std::max(std::fabs(cx), std::fabs(cy)));
    EXPECT_NEAR(gy, cy, tolerance * std::max(std::fabs(cx), std::fabs(cy)));
    // Chain rule: the derivative by coefficient k is the OPD gradient times mode k, summed over
    // the samples. Gradients 2 and -1 where the mode is 0.5 and 1 give 0.
    for (int k = 0; k < 4; ++k)
      for (std::size_t i = 0; i < cols.size(); ++i) modal[k] += gc[rows[i]][cols[i]] * modes[k][i];
  }
  TDoubleVector projected;
  ASSERT_TRUE(gpu.ProjectModes(projected)) << gpu.BackendText();
  ASSERT_EQ(projected.size(), 4u);
  double largest = 0, worst = 0;
  for (int k = 0; k < 4; ++k) {
    largest = std::max(largest, std::fabs(modal[k]));
    worst = std::max(worst, std::fabs(projected[k] - modal[k]));
  }
  EXPECT_LE(worst / largest, tolerance);
  std::printf("propagator %s modal projection %.2e\n", precision, worst / largest);
  // Asked again at the end: a propagator that had left the GPU midway would agree with the CPU
  // without testing the GPU road.
  EXPECT_TRUE(gpu.UsesGpu()) << gpu.BackendText();
  gpu.ReleaseModes(&owner);
}

TEST(RealMultiPlane, VulkanFp64RoadEqualsTheCpuPropagator) { CompareWithCpu("FP64", 1e-10); }

TEST(RealMultiPlane, VulkanFp32RoadEqualsTheCpuPropagator) { CompareWithCpu("FP32", 1e-4); }

TEST(RealMultiPlane, VulkanFresnelPlanesEqualTheCpuPropagator) { CompareWithCpu("FP64", 1e-10, FresnelPlanes()); }

// A spectral plan (three wavelengths per plane) and a plane of its own wavelength: the
// GPU road computes every sampled plane with its scaled OPD and sums them as the CPU does.
TEST(RealMultiPlane, SpectralPlanOnVulkanEqualsTheCpuPropagator) {
  std::string vulkan;
  if (const std::string why = VulkanLibraryOrSkipReason(vulkan); !why.empty()) GTEST_SKIP() << why;
  UseLavapipe();
  setenv("RODDIER_GPU_PRECISION", "FP64", 1);
  ThreePlanes s;
  s.planes[2].WavelengthNm = 600;
  s.plan.BandNm = 40;
  s.plan.BandSamples = 3;
  // Three planes times three wavelengths make nine steps.
  s.plan.FftStepUm.assign(9, 1.3);
  TMultiPlanePropagator gpu(s.pupil, s.planes, s.plan);
  ASSERT_TRUE(gpu.UsesGpu()) << gpu.BackendText();
  auto cpu = CpuPropagator(s);
  const TDoubleImage opd = Opd(s.pupil);
  for (int j = 0; j < 3; ++j) {
    SCOPED_TRACE(kGeometry[j]);
    TDoubleImage mg, mc, gg(32, 32, 0.0), gc(32, 32, 0.0);
    gpu.Simulate(mg, j, opd, true);
    cpu->Simulate(mc, j, opd, true);
    const double e_model = Relative(mg, mc);
    EXPECT_LE(e_model, 1e-10);
    const TDoubleImage w = Weights(j + 21);
    double gx, gy, cx, cy;
    gpu.Adjoint(j, w, gg, gx, gy);
    cpu->Adjoint(j, w, gc, cx, cy);
    const double e_grad = Relative(gg, gc);
    EXPECT_LE(e_grad, 1e-10);
    EXPECT_NEAR(gx, cx, 1e-10 * std::max(std::fabs(cx), std::fabs(cy)));
    EXPECT_NEAR(gy, cy, 1e-10 * std::max(std::fabs(cx), std::fabs(cy)));
    std::printf("propagator spectral %-9s forward %.2e adjoint %.2e\n", kGeometry[j], e_model, e_grad);
  }
  EXPECT_TRUE(gpu.UsesGpu()) << gpu.BackendText();
}

TEST(RealMultiPlane, SwitchedOffTheCpuComputes) {
  std::string vulkan;
  // The library must be usable here too, otherwise the CPU could have been chosen for lack of it
  // and not because of the switch.
  if (const std::string why = VulkanLibraryOrSkipReason(vulkan); !why.empty()) GTEST_SKIP() << why;
  UseLavapipe();
  setenv("RODDIER_MP_GPU", "0", 1);
  ReadDiffractionGpuSetting();
  ThreePlanes s;
  TMultiPlanePropagator p(s.pupil, s.planes, s.plan);
  EXPECT_FALSE(p.UsesGpu());
  EXPECT_EQ(p.BackendText(), "CPU");
}

// The binding's own entry points on the real library: availability, the description
// without the driver's " [Vulkan]" and a refusal of the library passed on.
TEST(RealMultiPlane, BindingAgainstTheVulkanLibrary) {
  std::string vulkan;
  if (const std::string why = VulkanLibraryOrSkipReason(vulkan); !why.empty()) GTEST_SKIP() << why;
  UseLavapipe();
  setenv("RODDIER_GPU_PRECISION", "FP64", 1);
  std::string reason, device;
  ASSERT_TRUE(TDiffractionGpuContext::IsAvailable(reason, device)) << reason;
  EXPECT_EQ(reason, "");
  TDiffractionGpuContext ctx;
  const TIntArray cells{0, 5, 10};
  const TDoubleVector amplitude{1, 1, 1};
  // 96 is no power of two: the library's refusal reaches the caller with the export's name.
  EXPECT_FALSE(ctx.Initialize(96, 3, cells, amplitude, 550, 1));
  EXPECT_EQ(ctx.ErrorText(), "mp_create: mp_create: Vulkan backend supports power-of-two FFT grids only");
  TDiffractionGpuContext good;
  ASSERT_TRUE(good.Initialize(16, 3, cells, amplitude, 550, 1)) << good.ErrorText();
  EXPECT_EQ(good.Description().rfind("Vulkan: ", 0), 0u) << good.Description();
  EXPECT_EQ(good.Description().find(" [Vulkan]"), std::string::npos) << good.Description();
  EXPECT_EQ(good.Description().substr(good.Description().size() - 5), " FP64");
  EXPECT_TRUE(good.HasModes());
  // Two values for three cells. As this refusal leaves the context without a wavefront, the
  // Forward below is refused as well.
  const TDoubleVector shortOpd{1, 2};
  EXPECT_FALSE(good.SetOpd(shortOpd));
  EXPECT_EQ(good.ErrorText(), "mp_set_opd: point count");
  TDoubleVector model(4);
  EXPECT_FALSE(good.Forward(0, model.data()));
  EXPECT_EQ(good.ErrorText(), "mp_forward: mp_forward: plane or wavefront not set");
}

}  // namespace
