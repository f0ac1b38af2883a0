/*
 * Turns mode coefficients into the weighted misfit between simulated and measured planes, and into
 * its gradient. The coefficients are summed to an OPD grid on the pupil points, a plane may add
 * its own terms, the propagator forms the image, an optional blur follows, and a fitted scale and
 * background match it to the data. The gradient walks this chain backwards and ends in projections
 * onto the mode shapes. The setters switch extra groups on or off and must run before the
 * evaluation they should affect. The gradients of those groups are left in members, not in the
 * arguments.
 */
#include "diffraction/DiffractionMultiPlane.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "imaging/KelvoErrors.h"
#include "imaging/WorkerPool.h"

namespace {

std::size_t U(int i) { return static_cast<std::size_t>(i); }

}  // namespace

TMultiPlaneObjective::TMultiPlaneObjective(TMultiPlanePropagator& propagator, const TPupilModel& pupil,
                                           const TPreparedPlaneArray& planes, const TIntArray& modeN,
                                           const TIntArray& modeM, const TObjectiveOptions& options)
    : propagator_(propagator), planes_(planes), options_(options), modeN_(modeN), modeM_(modeM) {
  // Planes are matched by index from here on: plane p of the propagator is compared with prepared
  // plane p.
  if (static_cast<int>(planes.size()) != propagator.PlaneCount())
    RaiseError("Objective: plane count differs from the propagator");
  if (modeN.size() != modeM.size()) RaiseError("Objective: mode lists differ in length");
  gridSize_ = pupil.Samples;
  pupilScale_ = pupil.Scale > 0 ? pupil.Scale : 1.0;
  const int n = gridSize_;
  // The pupil points are listed row by row, and every shape vector uses this same order. Index j
  // therefore means the same pixel in the point lists, the polar coordinates and each basis row.
  for (int y = 0; y < n && y < pupil.Mask.Height(); ++y)
    for (int x = 0; x < n && x < pupil.Mask.Width(); ++x)
      if (pupil.Mask[y][x] != 0) {
        pointX_.push_back(x);
        pointY_.push_back(y);
      }
  const int count = PointCount();
  pointRho_.resize(U(count));
  pointTheta_.resize(U(count));
  // Pixel centres lie symmetrically about zero. For n = 4 and scale 1, half is 1.5 and radius is
  // 2, so the columns fall at -0.75, -0.25, 0.25 and 0.75.
  const double half = 0.5 * (n - 1), radius = 0.5 * n;
  for (int j = 0; j < count; ++j) {
    const double px = (pointX_[U(j)] - half) / radius * pupilScale_;
    const double py = (pointY_[U(j)] - half) / radius * pupilScale_;
    pointRho_[U(j)] = std::sqrt(px * px + py * py);
    pointTheta_[U(j)] = std::atan2(py, px);
  }
  // Sized once: the planes' terms may be computed side by side.
  cachedAlpha_.assign(planes_.size(), 0.0);
  cachedBackground_.assign(planes_.size(), 0.0);
  cachedValid_.assign(planes_.size(), 0);
  // The outer vector gets its full length first, so each parallel item fills only its own row and
  // nothing is reallocated under it.
  basis_.assign(modeN_.size(), TDoubleVector());
  ParallelFor(ModeCount(), [&](int k) { ShapeOnPoints(modeN_[U(k)], modeM_[U(k)], basis_[U(k)]); });
}

// Withdraws what this object registered with the propagator, namely the mode set keyed by its
// address and the amplitude gradient image. The propagator must therefore still exist when the
// objective is destroyed.
TMultiPlaneObjective::~TMultiPlaneObjective() {
  propagator_.ReleaseModes(this);
  propagator_.ClearAmplitudeGradient();
}

void TMultiPlaneObjective::ShapeOnPoints(int n, int m, TDoubleVector& shape) const {
  const int count = PointCount();
  shape.resize(U(count));
  for (int j = 0; j < count; ++j) shape[U(j)] = ZernikeTerm(n, m, pointRho_[U(j)], pointTheta_[U(j)]);
}

// Writes the sum of coefficient times shape at the pupil points and leaves zero elsewhere. Each
// block covers its own range of points, so blocks can run in parallel without locks, and the sum
// at a point does not depend on the thread count.
void TMultiPlaneObjective::Synthesize(const std::vector<TDoubleVector>& basis, const TDoubleVector& coefficients,
                                      TDoubleImage& grid) const {
  grid.Assign(gridSize_, gridSize_, 0.0);
  const int count = PointCount();
  TIntArray active;
  for (std::size_t k = 0; k < coefficients.size() && k < basis.size(); ++k)
    if (coefficients[k] != 0.0) active.push_back(static_cast<int>(k));
  // Rounds up so that a partial last block is included: 10 points in blocks of 4 would give (10 +
  // 3) / 4 = 3 blocks.
  const int blocks = (count + kObjectiveSynthesisBlock - 1) / kObjectiveSynthesisBlock;
  auto block = [&](int b) {
    const int first = b * kObjectiveSynthesisBlock;
    const int last = std::min(count, first + kObjectiveSynthesisBlock);
    double local[kObjectiveSynthesisBlock] = {};
    for (int k : active) {
      const double c = coefficients[U(k)];
      const double* row = basis[U(k)].data();
      for (int j = first; j < last; ++j) local[j - first] += c * row[j];
    }
    for (int j = first; j < last; ++j) grid[pointY_[U(j)]][pointX_[U(j)]] = local[j - first];
  };
  if (count >= kObjectiveParallelPoints)
    ParallelFor(blocks, block);
  else
    for (int b = 0; b < blocks; ++b) block(b);
}

// The transpose of Synthesize. Given the derivative of the misfit at each grid point, the
// derivative for coefficient k is the sum of that grid times shape k over the pupil points.
void TMultiPlaneObjective::Project(const std::vector<TDoubleVector>& basis, const TDoubleImage& grid,
                                   TDoubleVector& result) const {
  const int count = PointCount();
  result.assign(basis.size(), 0.0);
  if (count == 0) return;
  TDoubleVector g(U(count));
  // Gathered once into point order, so that each row becomes a plain dot product over contiguous
  // memory.
  for (int j = 0; j < count; ++j) g[U(j)] = grid[pointY_[U(j)]][pointX_[U(j)]];
  auto row = [&](int k) {
    const double* b = basis[U(k)].data();
    double s = 0.0;
    for (int j = 0; j < count; ++j) s += b[j] * g[U(j)];
    result[U(k)] = s;
  };
  const int rows = static_cast<int>(basis.size());
  if (count >= kObjectiveParallelPoints)
    ParallelFor(rows, row);
  else
    for (int k = 0; k < rows; ++k) row(k);
}

void TMultiPlaneObjective::CheckCoefficients(const TDoubleVector& c) const {
  if (c.size() != modeN_.size()) RaiseError("Objective: coefficient count differs from the mode count");
}

// The propagator holds the amplitude map itself, so this has to run before the simulation that
// should use it.
void TMultiPlaneObjective::ApplyLogAmplitude() {
  if (!amplitudeEnabled_) return;
  TDoubleImage map;
  Synthesize(amplitudeBasis_, amplitudeCoefficients_, map);
  propagator_.SetLogAmplitude(map);
}

// Adds the plane's own terms to the shared OPD. The result refers either to opd itself or to
// scratch, so both must outlive its use, and planes handled side by side each need their own
// scratch.
const TDoubleImage& TMultiPlaneObjective::PlaneOpd(int p, const TDoubleImage& opd, TDoubleImage& scratch) const {
  const double a = (U(p) < positionCorrections_.size() && !defocusShape_.empty()) ? positionCorrections_[U(p)] : 0.0;
  double b = 0.0, c = 0.0;
  if (comaSlopeEnabled_) {
    // The coma coefficient grows linearly with the plane position: a slope of 0.02 at z = 5 adds
    // 0.1 of the shape, and a plane at z = 0 gets none.
    const double z = propagator_.GetPlane(p).PositionMm;
    b = comaSlope_[0] * z;
    c = comaSlope_[1] * z;
  }
  if (a == 0.0 && b == 0.0 && c == 0.0) return opd;
  scratch.Assign(gridSize_, gridSize_, 0.0);
  for (int j = 0; j < PointCount(); ++j) {
    const int x = pointX_[U(j)], y = pointY_[U(j)];
    double v = opd[y][x];
    // The shape vectors are read only when their group is on, because they stay empty until the
    // matching setter has filled them.
    if (a != 0.0) v += a * defocusShape_[U(j)];
    if (comaSlopeEnabled_) v += b * comaShapeMinus_[U(j)] + c * comaShapePlus_[U(j)];
    scratch[y][x] = v;
  }
  return scratch;
}

TDoubleImage TMultiPlaneObjective::ApplyBlur(int p, const TDoubleImage& image) {
  if (!blurEnabled_) return image;
  std::unique_ptr<TPlaneBlur>& blur = blurs_[U(p)];
  // Built at the first use with the size of that image. The gradient paths call Adjoint on this
  // same object, so they depend on ApplyBlur having run for the plane first.
  if (!blur) blur = std::make_unique<TPlaneBlur>(image.Width(), image.Height());
  return blur->Apply(image, blurParams_[U(3 * p)], blurParams_[U(3 * p + 1)], blurParams_[U(3 * p + 2)]);
}

// Fits scale and background to the model image, then sums the misfit over the valid pixels. The
// gradient is taken with respect to the model image and holds alpha and background fixed. That is
// exact where the two minimise the term, since its derivatives for them are then zero. The plane
// weight enters the returned value and the gradient, but not ChiSquare.
double TMultiPlaneObjective::PlaneTerm(int p, const TDoubleImage& model, bool wantGradient, TPlaneFit& fit,
                                       TDoubleImage& gradient) {
  const TPreparedPlane& plane = planes_[U(p)];
  fit = TPlaneFit();
  fit.ValidPixels = plane.ValidCount;
  const int w = model.Width(), h = model.Height();
  if (wantGradient) gradient.Assign(w, h, 0.0);
  double sum = 0.0;
  if (options_.Criterion == 1) {
    double alpha, background;
    bool clipped = false;
    // The iterative Poisson-Gauss fit starts from this plane's previous result if there is one,
    // otherwise from the least-squares photometry.
    if (cachedValid_[U(p)]) {
      alpha = cachedAlpha_[U(p)];
      background = cachedBackground_[U(p)];
    } else {
      PhotometricFit(model, plane.Data, plane.Variance, plane.Valid, options_.FitBackground, plane.Background, alpha,
                     background, clipped);
    }
    PoissonGaussFit(model, plane.Data, plane.Valid, plane.Gain, plane.ReadVariance, options_.FitBackground,
                    plane.Background, alpha, background, clipped);
    cachedAlpha_[U(p)] = alpha;
    cachedBackground_[U(p)] = background;
    // A scale that is not positive is not reused as a start; the next call begins again from
    // PhotometricFit.
    cachedValid_[U(p)] = alpha > 0 ? 1 : 0;
    fit.Alpha = alpha;
    fit.Background = background;
    fit.Clipped = clipped;
    const double g = plane.Gain, r = plane.ReadVariance;
    const double c = PoissonGaussThreshold(r);
    // The factor g * alpha is the derivative of lambda by the model pixel, so multiplying by dl
    // gives the derivative by the model.
    const double scale = plane.Weight * g * alpha;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        if (plane.Valid[y][x] == 0) continue;
        // Data and model are both converted by the gain and shifted by the read variance, so they
        // stay comparable. With g = 2, r = 9, data 110 and background 100, obs is 29, and a scaled
        // model of 10 gives lambda = 29 too.
        const double obs = g * (plane.Data[y][x] - background) + r;
        double lambda = g * alpha * model[y][x] + r;
        // Keeps the model level strictly positive for the deviance.
        if (lambda < 1e-6) lambda = 1e-6;
        double d, dy, dl, dyy, dyl, dll;
        PoissonGaussDeviance(obs, lambda, c, d, dy, dl, dyy, dyl, dll);
        sum += d;
        if (wantGradient) gradient[y][x] = scale * dl;
      }
  } else {
    double alpha, background;
    bool clipped;
    PhotometricFit(model, plane.Data, plane.Variance, plane.Valid, options_.FitBackground, plane.Background, alpha,
                   background, clipped);
    fit.Alpha = alpha;
    fit.Background = background;
    fit.Clipped = clipped;
    // Derivative of r * r / v by the model pixel. With weight 1, alpha = 2, r = 3 and v = 9, the
    // pixel adds 1 to the sum and its gradient is -4 * 3 / 9 = -1.33.
    const double scale = -2.0 * plane.Weight * alpha;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        if (plane.Valid[y][x] == 0) continue;
        const double v = plane.Variance[y][x];
        const double r = plane.Data[y][x] - alpha * model[y][x] - background;
        sum += r * r / v;
        if (wantGradient) gradient[y][x] = scale * r / v;
      }
  }
  fit.ChiSquare = sum;
  const int k = options_.FitBackground ? 2 : 1;
  // One degree of freedom is taken off for the scale and one more for a fitted background: 1000
  // valid pixels leave 998. The lower bound of 1 avoids a division by zero or a negative count on
  // nearly empty planes.
  fit.ChiSquarePerDof = sum / std::max(plane.ValidCount - k, 1);
  fit.WeightedChiSquare = plane.Weight * sum;
  return fit.WeightedChiSquare;
}

// The mode path passes one coefficient vector for all planes, so it cannot carry an amplitude map
// or OPD terms that differ by plane. A filled defocus shape excludes it even when all position
// corrections are zero. State 2 records a failure and turns this path down from then on.
bool TMultiPlaneObjective::GpuEligible() {
  if (gpuState_ == 2 || amplitudeEnabled_ || comaSlopeEnabled_ || !defocusShape_.empty() ||
      !propagator_.ModesSupported())
    return false;
  // The modes are handed over once per objective, which relies on the basis and the point lists
  // staying unchanged after construction.
  if (!gpuModesSet_) {
    if (!propagator_.SetModes(this, basis_, pointX_, pointY_, gridSize_)) {
      gpuState_ = 2;
      return false;
    }
    gpuModesSet_ = true;
  }
  gpuState_ = 1;
  return true;
}

bool TMultiPlaneObjective::GpuEvaluate(const TDoubleVector& c, bool withGradient, double& j,
                                       TDoubleVector& modeGradient, TDoubleVector& shiftGradient,
                                       TPlaneFitArray& fits) {
  const int planeCount = PlaneCount();
  fits.assign(U(planeCount), TPlaneFit());
  shiftGradient.assign(U(2 * planeCount), 0.0);
  if (withGradient) {
    // Position and coma terms are off whenever this path runs, so their gradients are plain zeros
    // of the expected size. Only the blur entries are filled below.
    positionGradient_.assign(U(planeCount), 0.0);
    blurGradient_.assign(U(3 * planeCount), 0.0);
    comaSlopeGradient_[0] = comaSlopeGradient_[1] = 0.0;
  }
  j = 0.0;
  TDoubleImage image, gradient, imageGradient;
  for (int p = 0; p < planeCount; ++p) {
    propagator_.SimulateModes(image, p, c);
    if (image.Empty()) {
      gpuState_ = 2;
      return false;
    }
    const TDoubleImage blurred = ApplyBlur(p, image);
    j += PlaneTerm(p, blurred, withGradient, fits[U(p)], gradient);
    if (!withGradient) continue;
    const TDoubleImage* dImage = &gradient;
    if (blurEnabled_) {
      blurs_[U(p)]->Adjoint(gradient, imageGradient, blurGradient_[U(3 * p)], blurGradient_[U(3 * p + 1)],
                            blurGradient_[U(3 * p + 2)]);
      dImage = &imageGradient;
    }
    double sx = 0, sy = 0;
    if (!propagator_.AdjointModes(p, *dImage, sx, sy)) {
      gpuState_ = 2;
      return false;
    }
    shiftGradient[U(2 * p)] = sx;
    shiftGradient[U(2 * p + 1)] = sy;
  }
  // Called once, after the adjoint of the last plane, because it returns a single mode gradient
  // for all planes together.
  if (withGradient && !propagator_.ProjectModes(modeGradient)) {
    gpuState_ = 2;
    return false;
  }
  return true;
}

// The body may run for several planes at once and in any order, so it must write only to the slots
// of its own plane.
void TMultiPlaneObjective::ForEachPlane(const std::function<void(int)>& body) {
  // The blur's transforms go through the shared FFT service, which pooled
  // items do not call; without it the planes' terms run side by side.
  if (propagator_.RunsPlanesTogether() && !blurEnabled_)
    ParallelFor(PlaneCount(), [&](int p) { body(p); });
  else
    for (int p = 0; p < PlaneCount(); ++p) body(p);
}

double TMultiPlaneObjective::Value(const TDoubleVector& coefficients, TPlaneFitArray& fits) {
  CheckCoefficients(coefficients);
  double j = 0.0;
  TDoubleVector unusedModes, unusedShifts;
  if (GpuEligible() && GpuEvaluate(coefficients, false, j, unusedModes, unusedShifts, fits)) return j;
  TDoubleImage opd;
  Synthesize(basis_, coefficients, opd);
  ApplyLogAmplitude();
  const int planeCount = PlaneCount();
  fits.assign(U(planeCount), TPlaneFit());
  std::vector<TDoubleImage> scratch(U(planeCount)), images(U(planeCount)), unused(U(planeCount));
  TDoubleVector terms(U(planeCount), 0.0);
  const bool together = propagator_.RunsPlanesTogether();
  if (together) {
    // The pointers lead to opd or to elements of scratch. Both were sized beforehand and live
    // until the function returns, so the batch call can read them.
    std::vector<const TDoubleImage*> opds(U(planeCount));
    for (int p = 0; p < planeCount; ++p) opds[U(p)] = &PlaneOpd(p, opd, scratch[U(p)]);
    propagator_.SimulatePlanes(images, opds, false);
  }
  ForEachPlane([&](int p) {
    if (!together) propagator_.Simulate(images[U(p)], p, PlaneOpd(p, opd, scratch[U(p)]), false);
    terms[U(p)] = PlaneTerm(p, ApplyBlur(p, images[U(p)]), false, fits[U(p)], unused[U(p)]);
  });
  // Added in plane order: the same sum for any thread count.
  for (double t : terms) j += t;
  return j;
}

// Goes forward through OPD, image and blur, then takes the derivative of each plane term back
// through the blur and the propagator to the OPD grid. Projecting that grid on the basis gives the
// mode gradient. The shift gradients hold two values per plane, at 2p and 2p + 1.
double TMultiPlaneObjective::ValueAndGradient(const TDoubleVector& coefficients, TDoubleVector& modeGradient,
                                              TDoubleVector& shiftGradient, TPlaneFitArray& fits) {
  CheckCoefficients(coefficients);
  modeGradient.clear();
  shiftGradient.clear();
  fits.clear();
  double j = 0.0;
  if (GpuEligible() && GpuEvaluate(coefficients, true, j, modeGradient, shiftGradient, fits)) return j;
  TDoubleImage opd;
  Synthesize(basis_, coefficients, opd);
  ApplyLogAmplitude();
  if (amplitudeEnabled_) {
    // Zeroed and attached before the adjoint runs, which fills it along with the OPD gradient.
    amplitudeGradientImage_.Assign(gridSize_, gridSize_, 0.0);
    propagator_.SetAmplitudeGradient(amplitudeGradientImage_);
  }
  TDoubleImage dOpd(gridSize_, gridSize_, 0.0);
  const int planeCount = PlaneCount();
  fits.assign(U(planeCount), TPlaneFit());
  shiftGradient.assign(U(2 * planeCount), 0.0);
  positionGradient_.assign(U(planeCount), 0.0);
  blurGradient_.assign(U(3 * planeCount), 0.0);
  comaSlopeGradient_[0] = comaSlopeGradient_[1] = 0.0;
  // With the position or coma terms each plane's OPD gradient is kept apart
  // (its projections need it); otherwise the planes add straight into dOpd.
  const bool perPlane = !defocusShape_.empty() || comaSlopeEnabled_;
  std::vector<TDoubleImage> scratch(U(planeCount)), images(U(planeCount)), gradients(U(planeCount)),
      imageGradients(U(planeCount)), q(U(planeCount));
  // These hold addresses of elements in the vectors above, which must not be resized before
  // AdjointPlanes has used them.
  std::vector<const TDoubleImage*> dImages(U(planeCount));
  std::vector<TDoubleImage*> targets(U(planeCount), &dOpd);
  TDoubleVector terms(U(planeCount), 0.0), sx(U(planeCount), 0.0), sy(U(planeCount), 0.0);
  const bool together = propagator_.RunsPlanesTogether();
  try {
    if (together) {
      std::vector<const TDoubleImage*> opds(U(planeCount));
      for (int p = 0; p < planeCount; ++p) opds[U(p)] = &PlaneOpd(p, opd, scratch[U(p)]);
      propagator_.SimulatePlanes(images, opds, true);
    }
    ForEachPlane([&](int p) {
      const std::size_t i = U(p);
      if (!together) propagator_.Simulate(images[i], p, PlaneOpd(p, opd, scratch[i]), true);
      const TDoubleImage blurred = ApplyBlur(p, images[i]);
      terms[i] = PlaneTerm(p, blurred, true, fits[i], gradients[i]);
      dImages[i] = &gradients[i];
      if (blurEnabled_) {
        blurs_[i]->Adjoint(gradients[i], imageGradients[i], blurGradient_[U(3 * p)], blurGradient_[U(3 * p + 1)],
                           blurGradient_[U(3 * p + 2)]);
        dImages[i] = &imageGradients[i];
      }
      if (perPlane) {
        q[i].Assign(gridSize_, gridSize_, 0.0);
        targets[i] = &q[i];
      }
      // The planes are pooled only when the propagator runs them together, and then this call is
      // skipped. A dOpd shared by all planes is thus written by one plane at a time here.
      if (!together) propagator_.Adjoint(p, *dImages[i], *targets[i], sx[i], sy[i]);
    });
    if (together) propagator_.AdjointPlanes(dImages, targets, sx, sy);
  } catch (...) {
    // The propagator must not keep the image attached after a cancelled or failed evaluation.
    if (amplitudeEnabled_) propagator_.ClearAmplitudeGradient();
    throw;
  }
  for (int p = 0; p < planeCount; ++p) {
    j += terms[U(p)];
    if (perPlane) {
      // The coma coefficient of a plane is slope times z, so its derivative picks up a factor z: a
      // projection of 0.5 at z = -4 contributes -2 to the slope gradient.
      const double z = propagator_.GetPlane(p).PositionMm;
      double pos = 0.0;
      for (int k = 0; k < PointCount(); ++k) {
        const int x = pointX_[U(k)], y = pointY_[U(k)];
        const double v = q[U(p)][y][x];
        if (!defocusShape_.empty()) pos += v * defocusShape_[U(k)];
        if (comaSlopeEnabled_) {
          comaSlopeGradient_[0] += v * comaShapeMinus_[U(k)] * z;
          comaSlopeGradient_[1] += v * comaShapePlus_[U(k)] * z;
        }
        // The shared OPD enters each plane with factor 1, so the per-plane gradients simply add up
        // for the common modes.
        dOpd[y][x] += v;
      }
      positionGradient_[U(p)] = pos;
    }
    shiftGradient[U(2 * p)] = sx[U(p)];
    shiftGradient[U(2 * p + 1)] = sy[U(p)];
  }
  Project(basis_, dOpd, modeGradient);
  if (amplitudeEnabled_) {
    propagator_.ClearAmplitudeGradient();
    Project(amplitudeBasis_, amplitudeGradientImage_, amplitudeGradient_);
  }
  return j;
}

// A short list leaves the remaining planes at zero, and surplus values are ignored. Filling the
// defocus shape is also what switches the position gradient on.
void TMultiPlaneObjective::SetPositionCorrections(const TDoubleVector& values) {
  positionCorrections_.assign(U(PlaneCount()), 0.0);
  for (std::size_t i = 0; i < positionCorrections_.size() && i < values.size(); ++i)
    positionCorrections_[i] = values[i];
  if (static_cast<int>(defocusShape_.size()) != PointCount()) {
    defocusShape_.resize(U(PointCount()));
    // The angle can be fixed at 0 because a term with m = 0 does not depend on it.
    for (int j = 0; j < PointCount(); ++j) defocusShape_[U(j)] = ZernikeTerm(2, 0, pointRho_[U(j)], 0.0);
  }
}

// Takes three values per plane, so 4 planes need 12. A shorter or empty list switches the blur
// off, and values beyond the needed count are dropped.
void TMultiPlaneObjective::SetBlur(const TDoubleVector& values) {
  const std::size_t need = U(3 * PlaneCount());
  blurEnabled_ = !values.empty() && values.size() >= need;
  if (!blurEnabled_) return;
  blurParams_.assign(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(need));
  // The blur objects survive a change of parameters, since the parameters are passed anew at each
  // Apply.
  if (static_cast<int>(blurs_.size()) != PlaneCount()) {
    blurs_.clear();
    blurs_.resize(U(PlaneCount()));
  }
}

// An empty coefficient list switches the group off; otherwise the three lists must have equal
// length.
void TMultiPlaneObjective::SetLogAmplitude(const TIntArray& n, const TIntArray& m, const TDoubleVector& coefficients) {
  amplitudeEnabled_ = !coefficients.empty();
  if (!amplitudeEnabled_) return;
  if (n.size() != m.size() || n.size() != coefficients.size())
    RaiseError("Objective: log-amplitude lists differ in length");
  if (amplitudeN_.size() != n.size()) {
    amplitudeN_ = n;
    amplitudeM_ = m;
    amplitudeBasis_.assign(n.size(), TDoubleVector());
    for (std::size_t k = 0; k < n.size(); ++k) ShapeOnPoints(n[k], m[k], amplitudeBasis_[k]);
  }
  amplitudeCoefficients_ = coefficients;
}

// Takes the slopes of the (3, -1) and (3, 1) terms per unit of plane position, in that order.
// Fewer than two values switch the group off.
void TMultiPlaneObjective::SetComaSlope(const TDoubleVector& values) {
  comaSlopeEnabled_ = values.size() >= 2;
  if (!comaSlopeEnabled_) return;
  comaSlope_[0] = values[0];
  comaSlope_[1] = values[1];
  if (static_cast<int>(comaShapeMinus_.size()) != PointCount()) {
    ShapeOnPoints(3, -1, comaShapeMinus_);
    ShapeOnPoints(3, 1, comaShapePlus_);
  }
}

// The returned image is blurred but not scaled: the caller forms alpha * image + background to
// compare it with the data. The photometry comes from PhotometricFit under either criterion, so
// under criterion 1 alpha can differ from the value PlaneTerm reports.
void TMultiPlaneObjective::PlaneModelImage(int planeIndex, const TDoubleVector& coefficients, TDoubleImage& image,
                                           double& alpha, double& background) {
  CheckCoefficients(coefficients);
  if (planeIndex < 0 || planeIndex >= PlaneCount()) RaiseError("Objective: plane index out of range");
  TDoubleImage opd, scratch, raw;
  Synthesize(basis_, coefficients, opd);
  ApplyLogAmplitude();
  propagator_.Simulate(raw, planeIndex, PlaneOpd(planeIndex, opd, scratch), false);
  image = ApplyBlur(planeIndex, raw);
  const TPreparedPlane& plane = planes_[U(planeIndex)];
  bool clipped;
  PhotometricFit(image, plane.Data, plane.Variance, plane.Valid, options_.FitBackground, plane.Background, alpha,
                 background, clipped);
}

// Collects noise samples from pairs of neighbouring valid pixels. Subtracting their residuals
// largely cancels a misfit that varies slowly across the image. For independent noise of equal
// variance, the variance of a difference is twice that of one pixel.
void TMultiPlaneObjective::ResidualNoiseSamples(const TDoubleVector& coefficients, TDoubleVector& levels,
                                                TDoubleVector& differences) {
  std::size_t capacity = 0;
  // Each valid pixel starts at most two pairs, one to the right and one below. A fully valid 2 x 2
  // image reserves 8 entries and uses 4.
  for (const TPreparedPlane& p : planes_) capacity += 2 * U(std::max(p.ValidCount, 0));
  levels.assign(capacity, 0.0);
  differences.assign(capacity, 0.0);
  std::size_t count = 0;
  TDoubleImage image;
  for (int p = 0; p < PlaneCount(); ++p) {
    double alpha, b;
    PlaneModelImage(p, coefficients, image, alpha, b);
    const TPreparedPlane& plane = planes_[U(p)];
    const int w = image.Width(), h = image.Height();
    TDoubleImage model(w, h, 0.0), residual(w, h, 0.0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        model[y][x] = alpha * image[y][x];
        residual[y][x] = plane.Data[y][x] - model[y][x] - b;
      }
    auto add = [&](int x0, int y0, int x1, int y1) {
      // Keeps the writes in bounds should a mask hold more valid pixels than its ValidCount says.
      if (count >= capacity) return;
      levels[count] = 0.5 * (model[y0][x0] + model[y1][x1]);
      differences[count] = residual[y0][x0] - residual[y1][x1];
      ++count;
    };
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        if (plane.Valid[y][x] == 0) continue;
        // Looking only right and down visits every neighbouring pair once.
        if (x + 1 < w && plane.Valid[y][x + 1] != 0) add(x, y, x + 1, y);
        if (y + 1 < h && plane.Valid[y + 1][x] != 0) add(x, y, x, y + 1);
      }
  }
  // Cuts off the reserved entries that no pair filled, so their zeros do not pass for samples.
  levels.resize(count);
  differences.resize(count);
}
