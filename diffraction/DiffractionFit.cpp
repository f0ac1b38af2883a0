/*
 * Fits one wavefront, as Zernike coefficients in nm, to several star images taken at different
 * defocus positions. CoreFit checks the planes, fills a TSolver, finds a starting wavefront,
 * raises the radial order step by step and leaves the closing reports to FinishCoreFit. The solver
 * packs the enabled parameter groups into one vector for L-BFGS and writes each trial vector back
 * into itself, the propagator and the objective. These three share the state of the fit, so a
 * change to the solver's fields takes effect only after it has been handed on. The propagator must
 * exist before the objective that is built on it.
 */
#include "diffraction/DiffractionFit.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "diffraction/DiffractionBlur.h"
#include "diffraction/DiffractionChecks.h"
#include "diffraction/DiffractionDump.h"
#include "diffraction/DiffractionResidualSymmetry.h"
#include "diffraction/DiffractionSolver.h"
#include "imaging/EnvSettings.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierPipeline.h"
#include "roddier/RoddierZernike.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
std::size_t U(int i) { return static_cast<std::size_t>(i); }

}  // namespace

// Starts at radial order 2, so piston and tilt are never fitted. Order 4 gives 3 + 4 + 5 = 12
// modes, an order below 2 gives none. The orders ascend, and Optimize relies on this when it takes
// the last entry as the order of the list.
int ZernikeModeList(int order, TIntArray& n, TIntArray& m) {
  n.clear();
  m.clear();
  for (int k = 2; k <= order; ++k)
    for (int j = -k; j <= k; j += 2) {
      n.push_back(k);
      m.push_back(j);
    }
  return static_cast<int>(n.size());
}

// ---- Solver ----------------------------------------------------------------

TSolver::~TSolver() {
  // The objective was built on the propagator, so it has to go first.
  Objective.reset();
  Propagator.reset();
}

// Counts the planes that get a variable in the joint vector. The test for a positive sigma must
// stay the same as in PackJoint, UnpackJoint and JointObjective, or the entries shift against each
// other.
int TSolver::PositionVariableCount() const {
  if (!FitPositions) return 0;
  int c = 0;
  for (double s : PositionSigmas)
    if (s > 0) ++c;
  return c;
}
int TSolver::BlurVariableCount() const { return FitBlur ? static_cast<int>(Blur.size()) : 0; }
int TSolver::AmplitudeVariableCount() const { return FitAmplitude ? static_cast<int>(Amplitude.size()) : 0; }
int TSolver::ComaSlopeVariableCount() const { return FitComaSlope ? 2 : 0; }

// The constructor of the objective is not given these values, so they have to be set after every
// rebuild and after every direct change to the solver's fields.
void TSolver::ConfigureObjective(TMultiPlaneObjective& objective) const {
  if (FitPositions) objective.SetPositionCorrections(PositionCorrections);
  if (FitBlur) objective.SetBlur(Blur);
  if (FitAmplitude) objective.SetLogAmplitude(AmplitudeN, AmplitudeM, Amplitude);
  if (FitComaSlope) objective.SetComaSlope(ComaSlope);
}

// Changes the mode set and rebuilds the objective. Coefficients are carried over by their (n, m)
// pair, modes that are new start at 0 and modes above the new order are lost. ModeN, ModeM and
// Coefficients must describe the same list on entry.
void TSolver::SetOrder(int order) {
  TIntArray n, m;
  ZernikeModeList(order, n, m);
  TDoubleVector c(n.size(), 0.0);
  for (std::size_t k = 0; k < n.size(); ++k)
    for (std::size_t j = 0; j < ModeN.size() && j < Coefficients.size(); ++j)
      if (ModeN[j] == n[k] && ModeM[j] == m[k]) {
        c[k] = Coefficients[j];
        break;
      }
  ModeN = n;
  ModeM = m;
  Coefficients = c;
  // Releasing the old objective first keeps two of them from existing at the same time.
  Objective.reset();
  Objective = std::make_unique<TMultiPlaneObjective>(*Propagator, Pupil, Planes, ModeN, ModeM, ObjectiveOptions);
  ConfigureObjective(*Objective);
}

// Returns absolute centres in pixels as x0, y0, x1, y1 and so on, the layout SetShifts reads. They
// are not offsets from the initial geometry.
void TSolver::GetShifts(TDoubleVector& centres) const {
  const int n = Propagator->PlaneCount();
  centres.assign(U(2 * n), 0.0);
  for (int i = 0; i < n; ++i) {
    const TPlaneGeometry& g = Propagator->GetPlane(i);
    centres[U(2 * i)] = g.CenterX;
    centres[U(2 * i + 1)] = g.CenterY;
  }
}

void TSolver::SetShifts(const TDoubleVector& centres) {
  const int n = Propagator->PlaneCount();
  for (int i = 0; i < n && U(2 * i + 1) < centres.size(); ++i) {
    TPlaneGeometry g = Propagator->GetPlane(i);
    // The exact comparison skips SetPlane for a plane that has not moved. Any real change, however
    // small, must reach the propagator, so a tolerance would be wrong here.
    if (g.CenterX == centres[U(2 * i)] && g.CenterY == centres[U(2 * i + 1)]) continue;
    g.CenterX = centres[U(2 * i)];
    g.CenterY = centres[U(2 * i + 1)];
    Propagator->SetPlane(i, g);
  }
}

// Penalty terms that hold the extra parameters near zero. A position correction of one sigma costs
// 1, a log-amplitude coefficient of 0.5 costs 1, and so does a coma slope that amounts to 100 nm
// at the distance ComaSlopeScaleMm. JointObjective contains the matching derivatives, so both must
// be changed together.
double TSolver::Priors() const {
  double p = 0.0;
  if (FitPositions)
    for (std::size_t i = 0; i < PositionSigmas.size() && i < PositionCorrections.size(); ++i)
      if (PositionSigmas[i] > 0) p += std::pow(PositionCorrections[i] / PositionSigmas[i], 2);
  if (FitAmplitude)
    for (double a : Amplitude) p += (2 * a) * (2 * a);
  if (FitComaSlope)
    for (double s : ComaSlope) p += std::pow(s * ComaSlopeScaleMm / 100.0, 2);
  return p;
}

// Order of the joint vector: modes, shifts, positions, blur, amplitude, coma slopes. UnpackJoint
// and JointObjective walk through it in the same order. The factors bring the groups to similar
// magnitudes, since L-BFGS converges badly on variables of very different scale: a blur entry of
// 0.25 becomes 2.5, a log-amplitude of 0.05 becomes 5.
void TSolver::PackJoint(TDoubleVector& x) const {
  x = Coefficients;
  if (FitShifts) {
    TDoubleVector c;
    GetShifts(c);
    // Two entries belong to each plane, so i / 2 is the plane whose scale applies.
    for (std::size_t i = 0; i < c.size(); ++i) x.push_back(c[i] * ShiftScale[i / 2]);
  }
  if (FitPositions)
    for (std::size_t i = 0; i < PositionSigmas.size(); ++i)
      if (PositionSigmas[i] > 0) x.push_back(PositionCorrections[i]);
  if (FitBlur)
    for (double b : Blur) x.push_back(10.0 * b);
  if (FitAmplitude)
    for (double a : Amplitude) x.push_back(100.0 * a);
  if (FitComaSlope)
    for (double s : ComaSlope) x.push_back(s * ComaSlopeScaleMm);
}

// Inverse of PackJoint with side effects: all groups but the modes go into the solver and on to
// the propagator or objective. The modes are only returned, so Coefficients stays unchanged until
// the caller assigns it.
TDoubleVector TSolver::UnpackJoint(const TDoubleVector& x) {
  std::size_t k = 0;
  TDoubleVector modes(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(ModeN.size()));
  k = ModeN.size();
  if (FitShifts) {
    const int n = Propagator->PlaneCount();
    TDoubleVector c(U(2 * n));
    for (int i = 0; i < 2 * n; ++i) c[U(i)] = x[k++] / ShiftScale[U(i / 2)];
    SetShifts(c);
  }
  if (FitPositions) {
    for (std::size_t i = 0; i < PositionSigmas.size(); ++i)
      if (PositionSigmas[i] > 0) PositionCorrections[i] = x[k++];
    Objective->SetPositionCorrections(PositionCorrections);
  }
  if (FitBlur) {
    for (std::size_t i = 0; i < Blur.size(); ++i) {
      const double v = x[k++];
      // The entry is consumed even for a fixed plane, which keeps the following groups aligned.
      // Each plane has three blur values, so i / 3 is its number.
      Blur[i] = BlurFixed[i / 3] ? 0.0 : v / 10.0;
    }
    Objective->SetBlur(Blur);
  }
  if (FitAmplitude) {
    for (double& a : Amplitude) a = x[k++] / 100.0;
    Objective->SetLogAmplitude(AmplitudeN, AmplitudeM, Amplitude);
  }
  if (FitComaSlope) {
    for (double& s : ComaSlope) s = x[k++] / ComaSlopeScaleMm;
    Objective->SetComaSlope(ComaSlope);
  }
  return modes;
}

// Value and gradient at one trial point. Unpacking comes first because the objective evaluates
// with the centres and extra parameters that it and the propagator currently hold. Afterwards the
// solver stands at the trial point, accepted or not. A variable packed as p times scale has the
// derivative by p divided by the scale.
double TSolver::JointObjective(const TDoubleVector& x, TDoubleVector& g) {
  ++Evaluations;
  const TDoubleVector modes = UnpackJoint(x);
  TDoubleVector modeGradient, shiftGradient;
  TPlaneFitArray fits;
  const double j = Objective->ValueAndGradient(modes, modeGradient, shiftGradient, fits) + Priors();
  g.assign(x.size(), 0.0);
  std::size_t k = 0;
  for (double v : modeGradient) g[k++] = v;
  if (FitShifts)
    for (std::size_t i = 0; i < shiftGradient.size(); ++i) g[k++] = shiftGradient[i] / ShiftScale[i / 2];
  if (FitPositions) {
    const TDoubleVector pg = Objective->PositionGradient();
    for (std::size_t i = 0; i < PositionSigmas.size(); ++i)
      if (PositionSigmas[i] > 0) g[k++] = 2 * PositionCorrections[i] / (PositionSigmas[i] * PositionSigmas[i]) + pg[i];
  }
  if (FitBlur) {
    const TDoubleVector bg = Objective->BlurGradient();
    // A zero gradient keeps the minimiser from moving the entry of a fixed plane.
    for (std::size_t i = 0; i < Blur.size(); ++i) g[k++] = BlurFixed[i / 3] ? 0.0 : bg[i] / 10.0;
  }
  if (FitAmplitude) {
    const TDoubleVector ag = Objective->AmplitudeGradient();
    // The penalty (2a)^2 has the derivative 8a, and the division by 100 undoes the packing factor
    // for both terms.
    for (std::size_t i = 0; i < Amplitude.size(); ++i) g[k++] = (8 * Amplitude[i] + ag[i]) / 100.0;
  }
  if (FitComaSlope) {
    const TDoubleVector cg = Objective->ComaSlopeGradient();
    const double s = ComaSlopeScaleMm;
    // The penalty (c s / 100)^2 gives 2 c s^2 / 10000 by the slope c. Dividing by the packing
    // factor s leaves one s in the first term.
    for (int i = 0; i < 2; ++i) g[k++] = 2 * ComaSlope[U(i)] * s / 10000.0 + cg[U(i)] / s;
  }
  return j;
}

// Varies the modes alone while centres and extra parameters stay as they are. The penalties would
// then be a constant and are left out, so this value can differ from CurrentValue by that
// constant.
double TSolver::ZernikeObjective(const TDoubleVector& x, TDoubleVector& g) {
  ++Evaluations;
  TDoubleVector shiftGradient;
  TPlaneFitArray fits;
  return Objective->ValueAndGradient(x, g, shiftGradient, fits);
}

double TSolver::CurrentValue() {
  ++Evaluations;
  TPlaneFitArray fits;
  return Objective->Value(Coefficients, fits) + Priors();
}

double TSolver::Optimize(int order, int maxIterations, int rounds, std::string& stopReason) {
  // An objective that already has the requested order is reused. The last mode carries the highest
  // radial order, so it is enough to compare that one.
  const bool keep = Objective && ModeN.size() == Coefficients.size() && (ModeN.empty() || ModeN.back() == order);
  if (!keep) SetOrder(order);
  const bool joint = FitShifts || PositionVariableCount() > 0 || FitBlur || FitAmplitude || FitComaSlope;
  double value = 0.0;
  // Each round starts the minimiser again from the point the previous round reached. At least one
  // round runs, and the value and stop reason returned are those of the last.
  for (int round = 1; round <= std::max(rounds, 1); ++round) {
    int iterations = 0, evaluations = 0;
    if (!joint) {
      value = LbfgsMinimize([this](const TDoubleVector& x, TDoubleVector& g) { return ZernikeObjective(x, g); },
                            Coefficients, maxIterations, 20.0, 1e-8, 1e-4, iterations, evaluations, stopReason);
      ProfileLog(Fmt("  L-BFGS order %d round %d: %d iterations, %d evaluations, %s", order, round, iterations,
                     evaluations, stopReason));
    } else {
      TDoubleVector x;
      PackJoint(x);
      value = LbfgsMinimize([this](const TDoubleVector& v, TDoubleVector& g) { return JointObjective(v, g); }, x,
                            maxIterations, 20.0, 1e-8, 1e-4, iterations, evaluations, stopReason);
      ProfileLog(Fmt("  L-BFGS joint order %d round %d: %d iterations, %d evaluations, %s", order, round, iterations,
                     evaluations, stopReason));
      // The last trial point may have been rejected: the accepted one goes back in.
      Coefficients = UnpackJoint(x);
    }
  }
  return value;
}

// Flattens the shifts to x, y pairs in plane order, the layout in which CoreFit reads StartShifts,
// so one fit can pass its shifts to the next.
TDoubleVector FittedShifts(const TDiffractionDiagnostics& d) {
  TDoubleVector shifts;
  for (const TPlaneDiagnostics& p : d.Planes) {
    shifts.push_back(p.ShiftXPx);
    shifts.push_back(p.ShiftYPx);
  }
  return shifts;
}

// ---- SOR start -------------------------------------------------------------

bool SorStartFromPair(const TMeasurementPlaneArray& planes, const TIntArray& fitPlanes, const TPupilModel& pupil,
                      int order, const TIntArray& n, const TIntArray& m, const TSorPairSolve& solver,
                      TDoubleVector& coefficients, std::string& text) {
  // Zeros of the right length are set first, so the caller gets a usable vector even when the
  // function returns false.
  coefficients.assign(n.size(), 0.0);
  text.clear();
  double best = 1e9;
  int bi = -1, be = -1;
  for (int i : fitPlanes)
    for (int e : fitPlanes) {
      const TMeasurementPlane& pi = planes[U(i)];
      const TMeasurementPlane& pe = planes[U(e)];
      const double zi = pi.PositionMm, ze = pe.PositionMm;
      // The signs put the intrafocal plane first, so a pair is not visited twice. Written as a
      // negation, the test also rejects a position that is NaN.
      if (!(zi < 0 && ze > 0)) continue;
      // Both planes are described by a single instrument record below, so pitch and wavelength
      // have to agree.
      if (std::fabs(pi.PitchXUm - pe.PitchXUm) > 1e-9) continue;
      if (std::fabs(PlaneWavelength(pi, pupil) - PlaneWavelength(pe, pupil)) > 1e-6) continue;
      // Difference of the two distances divided by their mean: -2 mm and +3 mm give 1 / 2.5 = 0.4,
      // an even pair gives 0. The small margin in the next test lets the pair found first win a
      // tie.
      const double asym = std::fabs(ze - std::fabs(zi)) / ((ze + std::fabs(zi)) * 0.5);
      if (asym < best - 1e-12) {
        best = asym;
        bi = i;
        be = e;
      }
    }
  if (bi < 0) {
    text = "no INTRA/EXTRA pair for the SOR start";
    return false;
  }
  if (best > kSorStartMaxAsymmetry) {
    text = Fmt("SOR start: best INTRA/EXTRA pair too asymmetric (%s > %s)", FormatFloat("0.00", best),
               FormatFloat("0.00", kSorStartMaxAsymmetry));
    return false;
  }
  const TMeasurementPlane& intra = planes[U(bi)];
  const TMeasurementPlane& extra = planes[U(be)];
  TInstrumentParams instrument;
  instrument.ApertureMm = pupil.DiameterMm;
  instrument.FocalLengthMm = pupil.FocalLengthMm;
  instrument.PixelSizeUm = intra.PitchXUm;
  instrument.Binning = 1;
  instrument.WavelengthNm = PlaneWavelength(intra, pupil);
  instrument.DefocusMm = 0;
  // Modes above the clamped order keep their zero in coefficients.
  const int clamped = std::clamp(order, 2, 8);
  try {
    // Raised inside the try block, so a solver that is not set ends as a text and false like other
    // failures.
    if (!solver) RaiseError("the multi-frame analysis is not available");
    TWavefrontResult combined;
    if (!solver(intra, extra, instrument, pupil.Obstruction, clamped, combined)) {
      text = "SOR start: pair rejected";
      return false;
    }
    // Matched by (n, m) because the solver's list may be ordered differently. Terms without a
    // partner in n and m are dropped.
    for (const TZernikeCoefficient& z : combined.Coefficients)
      for (std::size_t k = 0; k < n.size(); ++k)
        if (n[k] == z.N && m[k] == z.M) coefficients[k] = z.ValueNm;
  } catch (const std::exception& e) {
    // Clears values that may have been copied before the exception.
    coefficients.assign(n.size(), 0.0);
    text = std::string("SOR start failed: ") + e.what();
    return false;
  }
  text = Fmt("SOR start from the pair %s / %s (z %s / %s mm, asymmetry %s, order %d)", intra.Name, extra.Name,
             FormatFloat("+0.000;-0.000", intra.PositionMm), FormatFloat("+0.000;-0.000", extra.PositionMm),
             FormatFloat("0.00", best), clamped);
  return true;
}

// ---- Core fit --------------------------------------------------------------

namespace {

const char* const kPrefix = "Multi-plane reconstruction: ";

// One multi-start trial. The centres are kept with the coefficients because shifts may be fitted
// too, and the two belong together when the best trial is put back.
struct TStartCandidate {
  std::string Name;
  TDoubleVector Coefficients;
  TDoubleVector Centres;
  double J = 0.0;
};

void ResetDiagnostics(TDiffractionDiagnostics& d) {
  d = TDiffractionDiagnostics{};
  // NaN marks a quantity as not determined, which 0 could not do because 0 is a possible result.
  d.EstimatedGain = d.EstimatedBackgroundNoise = d.DiscAstigmatismNm = d.CommonElongation = kNaN;
  d.StartAstigmatismNm = d.EvenEnergyFraction = d.EvenFractionInterior = d.EvenFractionEdge = kNaN;
  d.EvenRmsPercent = d.OddRmsPercent = kNaN;
}

double ElapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

int FindMode(const TIntArray& n, const TIntArray& m, int nn, int mm) {
  for (std::size_t k = 0; k < n.size(); ++k)
    if (n[k] == nn && m[k] == mm) return static_cast<int>(k);
  return -1;
}

// Changes only the solver's values. ConfigureObjective or SetOrder must follow before they count
// in an evaluation.
void ResetBlur(TSolver& s) {
  for (std::size_t i = 0; i < s.BlurFixed.size(); ++i) {
    const double v = s.BlurFixed[i] ? 0.0 : 0.25;
    s.Blur[3 * i] = v;
    s.Blur[3 * i + 1] = v;
    s.Blur[3 * i + 2] = 0.0;
  }
}

// The closing steps after the optimisation: final value, texts, per-plane
// records, leave-one-out and the output map.
void FinishCoreFit(TWavefrontResult& result, const TMeasurementPlaneArray& planes, const TIntArray& fitPlanes,
                   const TPupilModel& pupil, const TDiffractionOptions& o, TSolver& s, const TPropagationPlan& plan,
                   int order, std::chrono::steady_clock::time_point started, TDiffractionDiagnostics& d) {
  const int z20 = FindMode(s.ModeN, s.ModeM, 2, 0);
  // CoreFit moves the fitted Z(2,0) into FocusOffsetMm when PositionMode is 1. The images still
  // contain that defocus, so everything compared with them needs it back, while the reported
  // wavefront stays without it.
  auto restored = [&]() {
    TDoubleVector c = s.Coefficients;
    if (o.PositionMode == 1 && z20 >= 0) c[U(z20)] = d.FocusOffsetMm * s.DefocusNmPerMm;
    return c;
  };
  d.OptimisedModes = static_cast<int>(s.ModeN.size());
  d.ZernikeN = s.ModeN;
  d.ZernikeM = s.ModeM;
  d.CoefficientsNm = s.Coefficients;
  // The intrafocal side lies at minus the mean distance and the extrafocal side at plus, so INTRA
  // minus EXTRA is the slope times -2 times that distance.
  if (s.FitComaSlope)
    d.ComaVsPosition = Fmt(
        "coma of a plane = common + z x slope: Z(3,-1) %s, Z(3,1) %s nm/mm (difference INTRA - EXTRA at the mean |z| "
        "%s mm: %s / %s nm; reported wavefront = coma at z = 0)",
        FormatFloat("0.000", s.ComaSlope[0]), FormatFloat("0.000", s.ComaSlope[1]),
        FormatFloat("0.000", s.ComaSlopeScaleMm), FormatFloat("0.0", s.ComaSlope[0] * -2 * s.ComaSlopeScaleMm),
        FormatFloat("0.0", s.ComaSlope[1] * -2 * s.ComaSlopeScaleMm));
  if (s.FitAmplitude) {
    double r = 0;
    std::string list;
    for (std::size_t k = 0; k < s.Amplitude.size(); ++k) {
      r += s.Amplitude[k] * s.Amplitude[k];
      list += Fmt(" (%d,%d)=%s", s.AmplitudeN[k], s.AmplitudeM[k], FormatFloat("0.000", s.Amplitude[k]));
    }
    r = std::sqrt(r);
    // Intensity is the square of amplitude, so its logarithm varies twice as much: an RMS of 0.05
    // is reported as about 10 % in intensity.
    d.PupilAmplitudeText = Fmt("log-amplitude RMS %s (intensity RMS ~%s %%), coefficients:%s", FormatFloat("0.000", r),
                               FormatFloat("0.0", 200 * r), list);
  }
  TPlaneFitArray fits;
  ++s.Evaluations;
  // Replaces the value from Optimize, which included the penalties in a joint fit, by the
  // criterion alone. The same call fills fits, on which the records below depend.
  d.CriterionFinal = s.Objective->Value(restored(), fits);
  if (!std::isfinite(d.CriterionFinal)) RaiseError(std::string(kPrefix) + "the final criterion is not a number");
  if (o.EstimateGain) {
    TDoubleVector levels, diffs;
    s.Objective->ResidualNoiseSamples(restored(), levels, diffs);
    d.NoiseFromResiduals = FitNoiseModel(levels, diffs, static_cast<int>(levels.size()), true, 2.0);
    d.NoiseFromResiduals.Source = "fit residuals";
  }
  const std::string dump = EnvString("RODDIER_MP_DUMP");
  if (!dump.empty()) DumpPlanes(dump, s, planes, fitPlanes);
  d.Planes.clear();
  std::string wavelengths;
  bool mixed = false;
  // i numbers the planes of the fit and indexes fits, geometries and blur. The caller's planes are
  // reached through fitPlanes[i], which differs as soon as a disabled plane comes earlier.
  for (std::size_t i = 0; i < fitPlanes.size(); ++i) {
    const TMeasurementPlane& mp = planes[U(fitPlanes[i])];
    TPlaneDiagnostics pd;
    pd.PlaneIndex = fitPlanes[i];
    pd.Name = mp.Name;
    pd.ZMm = mp.PositionMm;
    pd.PositionSource = mp.PositionSource;
    pd.Kind = PlaneKind(mp);
    pd.ValidPixels = fits[i].ValidPixels;
    pd.ChiSquare = fits[i].ChiSquare;
    pd.ChiSquarePerDof = fits[i].ChiSquarePerDof;
    pd.Alpha = fits[i].Alpha;
    pd.BackgroundAdu = fits[i].Background;
    const TPlaneGeometry& g = s.Propagator->GetPlane(static_cast<int>(i));
    // Measured from the initial geometry, so shifts taken over from StartShifts are included.
    pd.ShiftXPx = g.CenterX - s.Geometries[i].CenterX;
    pd.ShiftYPx = g.CenterY - s.Geometries[i].CenterY;
    pd.GridSize = plan.FftSize;
    if (i < plan.SamplesPerPixel.size() && plan.SamplesPerPixel[i] < 4)
      pd.Note = Fmt("%s FFT samples per pixel", FormatFloat("0.0", plan.SamplesPerPixel[i]));
    // Corrections are fitted in nm of Z(2,0) and converted back to mm here.
    pd.PositionCorrectionMm =
        (s.FitPositions && s.PositionSigmas[i] > 0) ? s.PositionCorrections[i] / s.DefocusNmPerMm : 0.0;
    pd.SigmaZMm = mp.PositionSigmaMm;
    pd.WavelengthNm = PlaneWavelength(mp, pupil);
    if (s.FitBlur && !s.BlurFixed[i]) {
      BlurAxes(s.Blur[3 * i], s.Blur[3 * i + 1], s.Blur[3 * i + 2], pd.BlurSigma1Px, pd.BlurSigma2Px, pd.BlurAngleDeg);
    } else {
      pd.BlurSigma1Px = pd.BlurSigma2Px = pd.BlurAngleDeg = kNaN;
    }
    if (std::fabs(pd.WavelengthNm - pupil.WavelengthNm) > 1e-6) mixed = true;
    wavelengths += (i == 0 ? "" : " / ") + FormatFloat("0.#", pd.WavelengthNm);
    d.Planes.push_back(pd);
  }
  std::string wavelengthText;
  if (mixed) {
    wavelengthText =
        Fmt("reference wavelength %s nm, plane wavelengths %s nm (OPD in nm common to all planes, no chromatic "
            "aberration model)",
            FormatFloat("0.#", pupil.WavelengthNm), wavelengths);
    if (!o.FitPlanePositions)
      AppendNote(d.Warnings,
                 "planes at different wavelengths: a chromatic focus shift (refractor) is not modelled - give the "
                 "planes of the other wavelengths a Sigma z and enable the position corrections");
  } else {
    wavelengthText = Fmt("common wavelength %s nm", FormatFloat("0.#", pupil.WavelengthNm));
  }
  d.Conventions = Fmt(
      "piston and tilt fixed at 0; calibrated positions; %s; pupil D %s mm, obstruction %s; propagation %s; criterion "
      "%s; variance %s; shifts %s",
      wavelengthText, FormatFloat("0.###", pupil.DiameterMm), FormatFloat("0.###", pupil.Obstruction),
      std::string(o.Propagation == 1 ? "Fresnel (L = f + z)" : "focal scale (L = f, as DM)"),
      CriterionName(s.ObjectiveOptions.Criterion), VarianceModelName(s.ObjectiveOptions.VarianceModel),
      std::string(s.FitShifts ? "fitted per plane" : "fixed"));
  d.Backend = s.Propagator->BackendText();
  d.Precision = (s.Propagator->UsesGpu() && d.Backend.find("FP32") != std::string::npos)
                    ? "FP32 (GPU), photometry and optimiser FP64"
                    : "FP64";
  ProfileLog("  per-plane diagnostics and residual noise");
  {
    TPlaneGeometryArray finalGeometries;
    for (int i = 0; i < s.Propagator->PlaneCount(); ++i) finalGeometries.push_back(s.Propagator->GetPlane(i));
    // The astigmatism found by the pair start takes precedence over a given value, and NaN says
    // that there is no reference.
    const double reference = !std::isnan(d.StartAstigmatismNm) ? d.StartAstigmatismNm
                             : o.GivenAstigmatismNm > 0        ? o.GivenAstigmatismNm
                                                               : kNaN;
    CheckDiscShapes(planes, fitPlanes, s.Planes, finalGeometries, pupil, o, s.ModeN, s.ModeM, s.Coefficients, fits,
                    reference, d);
  }
  {
    const TDoubleVector withDefocus = restored();
    ProfileLog("  disc shapes checked");
    CheckResidualSymmetry(s, withDefocus, pupil, o.AmplitudeOrder, d);
    ProfileLog("  residual symmetry checked");
  }

  if (o.LeaveOneOut && fitPlanes.size() >= 3) {
    // The refits are compared with the images, so they need the defocus that was taken out.
    if (o.PositionMode == 1 && z20 >= 0) s.Coefficients = restored();
    const TDoubleVector saved = s.Coefficients;
    TDoubleVector centres;
    s.GetShifts(centres);
    std::string text;
    const int count = static_cast<int>(fitPlanes.size());
    for (int i = 0; i < count; ++i) {
      ReportProgress(Fmt("leave-one-out %d / %d ...", i + 1, count));
      TPreparedPlaneArray reduced = s.Planes;
      // The plane stays in the arrays with weight 0 instead of being removed, so that i still
      // matches the propagator's planes and finds its own record in loo.
      reduced[U(i)].Weight = 0.0;
      s.Objective.reset();
      try {
        s.Objective = std::make_unique<TMultiPlaneObjective>(*s.Propagator, s.Pupil, reduced, s.ModeN, s.ModeM,
                                                             s.ObjectiveOptions);
        s.ConfigureObjective(*s.Objective);
        // Each refit starts from the joint result, not from the previous refit, so the wavefront
        // changes do not depend on the order of the planes.
        s.Coefficients = saved;
        int it = 0, ev = 0;
        std::string reason;
        // Only the modes are refitted. Shifts, blur, amplitude and coma slopes keep their joint
        // values, which makes the reported change that of the wavefront alone.
        LbfgsMinimize([&s](const TDoubleVector& x, TDoubleVector& g) { return s.ZernikeObjective(x, g); },
                      s.Coefficients, o.MaxIterations, 5.0, 1e-7, 1e-4, it, ev, reason);
        TPlaneFitArray loo;
        ++s.Evaluations;
        s.Objective->Value(s.Coefficients, loo);
        AppendNote(text, Fmt("without %s: its chi^2/nu %s (joint fit %s), wavefront change %s nm RMS",
                             planes[U(fitPlanes[U(i)])].Name, FormatFloat("0.000", loo[U(i)].ChiSquarePerDof),
                             FormatFloat("0.000", fits[U(i)].ChiSquarePerDof),
                             FormatFloat("0.00", VectorDistance(s.Coefficients, saved))));
      } catch (...) {
        s.Objective.reset();
        throw;
      }
      // The objective was built on reduced, so it is released before that array goes out of scope.
      // The catch block does the same on the way out.
      s.Objective.reset();
    }
    d.LeaveOneOut = text;
    s.Coefficients = saved;
    // Rebuilds the objective with the original weights, using the coefficients restored just
    // before. Z(2,0) is set back to zero last, as it was on entry.
    s.SetOrder(order);
    s.SetShifts(centres);
    if (o.PositionMode == 1 && z20 >= 0) s.Coefficients[U(z20)] = 0.0;
  }
  d.Evaluations = s.Evaluations;
  // A negative radius asks for no map. The result then keeps the empty state that CoreFit gave it.
  if (o.OutputRadiusPx < 0) {
    ProfileLog("  no output map");
    d.ElapsedMs = ElapsedMs(started);
    return;
  }
  const int r = o.OutputRadiusPx == 0 ? 100 : o.OutputRadiusPx;
  // Leaves two pixels around the pupil on each side: a radius of 100 gives a width of 205 and the
  // centre at 102, so the disc reaches from 2 to 202.
  const int w = 2 * r + 5;
  const double c = (w - 1) * 0.5;
  TDoubleImage raw;
  AllocImage(raw, w, w, 0.0);
  const TByteMask mask = BuildPupilMask(w, w, c, c, r, r * pupil.Obstruction);
  for (int y = 0; y < w; ++y)
    for (int x = 0; x < w; ++x) {
      if (mask[y][x] == 0) continue;
      const double px = (x - c) / r, py = (y - c) / r;
      const double rho = std::sqrt(px * px + py * py), theta = std::atan2(py, px);
      double v = 0;
      for (std::size_t k = 0; k < s.ModeN.size(); ++k)
        v += s.Coefficients[k] * ZernikeTerm(s.ModeN[k], s.ModeM[k], rho, theta);
      raw[y][x] = v;
    }
  TDoubleImage modal;
  TPairSolveOptions fit;
  fit.ZernikeOrder = order;
  SetRemovedModes(fit, RemovedModesOf(o));
  // The coefficients in result come from a new fit to the sampled map on the annular pupil,
  // whereas CoefficientsNm in the diagnostics holds the values of the solver itself.
  FitAnnularZernike(raw, mask, fit, result.Coefficients, modal, result.FilteredMap, result.ModalRmsNm, result.ModalPvNm,
                    result.FilteredRmsNm, result.FilteredPvNm);
  result.RawMap = raw;
  result.Mask = mask;
  if (o.Autocollimation) ApplyAutocollimation(result);
  ProfileLog("  output map");
  d.ElapsedMs = ElapsedMs(started);
}

}  // namespace

void CoreFit(TWavefrontResult& result, const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
             const TDiffractionOptions& o, TDiffractionDiagnostics& d) {
  // Both outputs are cleared before anything can fail, so an error leaves no values of an earlier
  // fit in them.
  result = TWavefrontResult{};
  ResetDiagnostics(d);
  const auto started = std::chrono::steady_clock::now();
  std::string errors, warnings;
  if (!CheckMeasurementPlanes(planes, errors, warnings)) RaiseError(kPrefix + errors);
  d.Warnings = warnings;
  const int order = ClampZernikeOrder(o.Order);
  TIntArray fitPlanes;
  for (std::size_t i = 0; i < planes.size(); ++i)
    if (planes[i].Enabled) fitPlanes.push_back(static_cast<int>(i));
  TPlaneGeometryArray geometries;
  for (int i : fitPlanes) {
    const TMeasurementPlane& p = planes[U(i)];
    TPlaneGeometry g;
    PlaneGeometryFromPlane(g, p);
    // A centre that is not finite asks for a search in the image. If that finds no star, the
    // centre already in g stays.
    if (!std::isfinite(p.CenterX) || !std::isfinite(p.CenterY)) {
      double cx, cy;
      if (RoughStarCentre(p.Image, cx, cy)) {
        g.CenterX = cx;
        g.CenterY = cy;
      } else {
        AppendNote(d.Warnings, Fmt("%s: no star found for the rough centre (image centre used)", p.Name));
      }
    }
    geometries.push_back(g);
  }
  d.PlaneCount = static_cast<int>(fitPlanes.size());
  d.DistinctPositions = DistinctPositionCount(planes);

  TPropagationOptions po;
  DefaultPropagationOptions(po);
  po.Mode = o.Propagation;
  po.ExactDefocus = o.ExactDefocus;
  po.BandNm = o.BandNm;
  po.BandSamples = o.BandSamples;
  po.PupilSamples = o.PupilSamples;
  po.FftSize = o.GridSize;
  po.PixelSubsamples = std::max(o.PixelSubsamples, 1);
  if (o.MinPad >= 1) po.Padding = o.MinPad;
  TPropagationPlan plan;
  std::string reason;
  if (!BuildPropagationPlan(PupilGridWidth(pupil), pupil.FocalLengthMm, pupil.WavelengthNm, geometries, po, plan,
                            reason))
    RaiseError(kPrefix + reason);
  d.GridText = plan.Description;
  ProfileLog(Fmt("core fit: plan %d x %d grid, start mode %d, variance %d", plan.FftSize, plan.PupilSamples,
                 static_cast<int>(o.Start), static_cast<int>(o.Variance)));

  TSolver s;
  BuildPupilGrid(s.Pupil, pupil, plan.PupilSamples, std::max(o.PupilEdgeSubsamples, 1));
  DefaultObjectiveOptions(s.ObjectiveOptions);
  s.ObjectiveOptions.VarianceModel = static_cast<int>(o.Variance);
  s.ObjectiveOptions.Criterion = o.Criterion;
  s.ObjectiveOptions.FitBackground = o.FitBackground;
  s.ObjectiveOptions.UsePlaneWeights = o.UserWeights;
  for (std::size_t i = 0; i < fitPlanes.size(); ++i) {
    const TMeasurementPlane& p = planes[U(fitPlanes[i])];
    const TPlaneGeometry& g = geometries[i];
    const double exclusion = BackgroundExclusionRadius(pupil.DiameterMm, pupil.FocalLengthMm, PlaneWavelength(p, pupil),
                                                       g.PositionMm, std::min(g.PitchXUm, g.PitchYUm));
    s.Planes.push_back(PreparePlane(p, g, exclusion, s.ObjectiveOptions, TDoubleImage()));
    s.Planes.back().PlaneIndex = fitPlanes[i];
    if (!s.Planes.back().BackgroundNote.empty())
      AppendNote(d.Warnings, Fmt("plane %s: %s; the noise model of this plane is uncertain - use images without "
                                 "clipping of the background",
                                 p.Name, s.Planes.back().BackgroundNote));
  }
  // Needs the whole set of prepared planes, and has to run before the objective is built from
  // them.
  if (o.Variance == TDiffractionVarianceModel::dvmBalanced) {
    std::string text;
    BalancedPlaneWeights(s.Planes, geometries, s.Pupil, text);
    if (text.find("not applicable") != std::string::npos) AppendNote(d.Warnings, text);
  }
  ProfileLog("  planes prepared");
  s.Propagator = std::make_unique<TMultiPlanePropagator>(s.Pupil, geometries, plan);
  ProfileLog("  propagator created (" + s.Propagator->BackendText() + ")");

  const int planeCount = static_cast<int>(fitPlanes.size());
  s.FitShifts = o.FitShifts;
  s.ShiftScale.resize(U(planeCount));
  // Converts a shift in pixels to nm, comparable in size with the coefficients. With 5 um pixels,
  // a 200 mm pupil and 2000 mm focal length, one pixel counts as 5 * 1000 * 200 / 8000 = 125 nm.
  for (int i = 0; i < planeCount; ++i)
    s.ShiftScale[U(i)] = std::min(geometries[U(i)].PitchXUm, geometries[U(i)].PitchYUm) * 1000.0 * pupil.DiameterMm /
                         (4.0 * pupil.FocalLengthMm);
  s.Geometries = geometries;
  // Defocus coefficient in nm caused by a shift of 1 mm along the axis. It depends only on the
  // focal ratio and is about 361 nm per mm at f/10.
  s.DefocusNmPerMm =
      pupil.DiameterMm * pupil.DiameterMm / (27.712812921102035 * pupil.FocalLengthMm * pupil.FocalLengthMm) * 1e6;
  s.PositionCorrections.assign(U(planeCount), 0.0);
  s.PositionSigmas.assign(U(planeCount), 0.0);
  int fixedPlanes = 0;
  for (int i = 0; i < planeCount; ++i) {
    const TMeasurementPlane& p = planes[U(fitPlanes[U(i)])];
    if (o.FitPlanePositions && p.PositionSigmaMm > 0)
      s.PositionSigmas[U(i)] = p.PositionSigmaMm * s.DefocusNmPerMm;
    else
      ++fixedPlanes;
  }
  // With no plane that has a positive sigma there is nothing to correct, and the whole group is
  // switched off.
  s.FitPositions = o.FitPlanePositions && fixedPlanes < planeCount;
  s.FitBlur = o.FitBlur;
  s.FitComaSlope = o.FitComaSlope;
  if (s.FitComaSlope) {
    s.ComaSlope = {0.0, 0.0};
    double mean = 0;
    for (const TPlaneGeometry& g : geometries) mean += std::fabs(g.PositionMm);
    mean /= std::max(planeCount, 1);
    // The scale divides in UnpackJoint, so it must not become 0 when all planes lie at focus.
    s.ComaSlopeScaleMm = std::max(mean, 0.1);
  }
  s.FitAmplitude = o.FitPupilAmplitude;
  if (s.FitAmplitude) {
    const int a = std::clamp(o.AmplitudeOrder, 1, 8);
    // Begins at n = 1 because a uniform factor would only change the Alpha fitted for each plane.
    // Amplitude order 2 gives 2 + 3 = 5 modes.
    for (int n = 1; n <= a; ++n)
      for (int m = -n; m <= n; m += 2) {
        s.AmplitudeN.push_back(n);
        s.AmplitudeM.push_back(m);
      }
    s.Amplitude.assign(s.AmplitudeN.size(), 0.0);
  }
  if (s.FitBlur) {
    s.Blur.assign(U(3 * planeCount), 0.0);
    s.BlurFixed.assign(U(planeCount), false);
    for (int i = 0; i < planeCount; ++i) {
      const TPlaneGeometry& g = geometries[U(i)];
      // Geometric radius of the defocused disc in pixels. At f/10 with 5 um pixels, 2 mm of
      // defocus gives 20 pixels and blur is fitted, while 0.5 mm gives 5 and it is fixed at 0.
      const double radius = std::fabs(g.PositionMm) * pupil.DiameterMm / (2 * pupil.FocalLengthMm) * 1000.0 /
                            std::min(g.PitchXUm, g.PitchYUm);
      s.BlurFixed[U(i)] = radius < 10;  // NaN: not fixed
    }
    ResetBlur(s);
  }
  d.PositionsText = o.PositionMode == 0 ? "calibrated positions"
                                        : "unknown focus offset: common offset of all positions fitted (Z(2,0) of the "
                                          "wavefront reinterpreted, defocus not measured)";
  if (s.FitPositions) {
    d.PositionsText += Fmt("; per-plane position corrections with prior sigma (%d of %d planes, %d fixed)",
                           planeCount - fixedPlanes, planeCount, fixedPlanes);
    if (fixedPlanes == 0 && o.PositionMode == 0)
      AppendNote(d.Warnings,
                 "all plane positions are corrected: their mean shift is not separable from the defocus of the "
                 "wavefront (give sigma 0 to at least one reference plane)");
  } else if (o.FitPlanePositions) {
    d.PositionsText += "; position corrections requested but no plane has a position sigma";
  }
  if (o.Propagation == 1 && (s.FitPositions || o.PositionMode == 1))
    d.PositionsText += " (Fresnel model: position corrections to first order)";
  d.FocusOffsetMm = kNaN;

  // Start.
  const int lowOrder = std::min(order, 4);
  TIntArray startN, startM;
  ZernikeModeList(lowOrder, startN, startM);
  int startOrder = lowOrder;
  TDoubleVector startC;
  bool haveStart = false, givenStart = false;
  if (o.Start == TDiffractionInitialization::dinGiven ||
      (o.Start == TDiffractionInitialization::dinAuto && !o.StartCoefficients.empty())) {
    ZernikeModeList(order, startN, startM);
    startOrder = order;
    startC.assign(startN.size(), 0.0);
    // The values are taken in the order of ZernikeModeList. A short list is filled with zeros,
    // surplus entries are ignored.
    for (std::size_t k = 0; k < startC.size() && k < o.StartCoefficients.size(); ++k)
      startC[k] = o.StartCoefficients[k];
    d.StartMethod = "given wavefront";
    haveStart = givenStart = true;
  } else if (o.Start == TDiffractionInitialization::dinAuto || o.Start == TDiffractionInitialization::dinSORPair) {
    ReportProgress("SOR start from an INTRA/EXTRA pair ...");
    std::string text;
    const bool ok = SorStartFromPair(planes, fitPlanes, pupil, lowOrder, startN, startM, o.SorStart, startC, text);
    d.StartMethod = text;
    if (ok) {
      double a2 = 0;
      for (std::size_t k = 0; k < startN.size(); ++k)
        if (startN[k] == 2 && std::abs(startM[k]) == 2) a2 += startC[k] * startC[k];
      // Length of the two Z(2,+-2) components, independent of their direction: 30 and 40 nm give
      // 50.
      d.StartAstigmatismNm = std::sqrt(a2);
      const int k20 = FindMode(startN, startM, 2, 0);
      if (o.PositionsRescaled && k20 >= 0) startC[U(k20)] = 0.0;
      haveStart = true;
    } else if (o.Start == TDiffractionInitialization::dinSORPair) {
      RaiseError(kPrefix + text);
    }
  }
  if (haveStart) {
    s.ModeN = startN;
    s.ModeM = startM;
    s.Coefficients = startC;
    s.SetOrder(startOrder);
    // Shifts are used only with a given wavefront and only if there are two per plane. An entry
    // that is not finite leaves its centre alone.
    if (givenStart && o.StartShifts.size() == U(2 * planeCount)) {
      TDoubleVector centres;
      s.GetShifts(centres);
      for (std::size_t k = 0; k < centres.size(); ++k)
        if (std::isfinite(o.StartShifts[k])) centres[k] += o.StartShifts[k];
      s.SetShifts(centres);
    }
    ProfileLog("  start ready: " + d.StartMethod);
    d.CriterionStart = s.CurrentValue();
    ProfileLog("  objective created, first value");
    const std::string dump = EnvString("RODDIER_MP_DUMP_START");
    if (!dump.empty()) DumpPlanes(dump, s, planes, fitPlanes);
    d.MultiStartMinima.clear();
  } else {
    double a = o.MultiStartAmplitudeNm;
    if (!(a > 0) && !std::isnan(a)) a = pupil.WavelengthNm * 0.125;
    std::vector<TStartCandidate> starts;
    starts.push_back({"zero", TDoubleVector(startN.size(), 0.0), {}, 0.0});
    // Each mode in the list is tried with both signs, since the fit can settle in a wrong minimum
    // on either side. With order 4 this makes 1 + 4 * 2 = 9 starts. Below order 4 there is no
    // Z(4,0), and it is skipped.
    const int probe[4][2] = {{2, 0}, {2, 2}, {2, -2}, {4, 0}};
    for (const auto& pm : probe) {
      const int k = FindMode(startN, startM, pm[0], pm[1]);
      if (k < 0) continue;
      for (int sign : {1, -1}) {
        TStartCandidate c;
        c.Name = Fmt("%s%s nm Z(%d,%d)", std::string(sign > 0 ? "+" : "-"), FormatFloat("0", a), pm[0], pm[1]);
        c.Coefficients.assign(startN.size(), 0.0);
        c.Coefficients[U(k)] = sign * a;
        starts.push_back(c);
      }
    }
    const int count = static_cast<int>(starts.size());
    for (int k = 0; k < count; ++k) {
      TStartCandidate& c = starts[U(k)];
      ReportProgress(Fmt("multi-start %d / %d: %s", k + 1, count, c.Name));
      s.ModeN = startN;
      s.ModeM = startM;
      s.Coefficients = c.Coefficients;
      s.SetOrder(lowOrder);
      // Centres, blur, amplitude and coma slopes of the previous start must not carry over, or the
      // results would depend on the order of the starts.
      for (int i = 0; i < planeCount; ++i) s.Propagator->SetPlane(i, s.Geometries[U(i)]);
      if (s.FitBlur) ResetBlur(s);
      if (s.FitAmplitude) s.Amplitude.assign(s.Amplitude.size(), 0.0);
      if (s.FitComaSlope) s.ComaSlope = {0.0, 0.0};
      // SetOrder has already configured the new objective with the old values, so those just reset
      // have to be handed over again.
      s.ConfigureObjective(*s.Objective);
      if (k == 0) d.CriterionStart = s.CurrentValue();
      std::string stop;
      c.J = s.Optimize(lowOrder, 25, 1, stop);
      c.Coefficients = s.Coefficients;
      s.GetShifts(c.Centres);
    }
    int best = 0;
    // On a tie the earlier start wins, which favours the zero wavefront.
    for (int k = 1; k < count; ++k)
      if (starts[U(k)].J < starts[U(best)].J) best = k;
    const TStartCandidate& b = starts[U(best)];
    d.StartMethod = Fmt("low-order multi-start (%d starts, order %d, amplitude %s nm), best: %s", count, lowOrder,
                        FormatFloat("0", a), b.Name);
    for (int k = 0; k < count; ++k) {
      const TStartCandidate& c = starts[U(k)];
      const double dist = VectorDistance(c.Coefficients, b.Coefficients);
      AppendNote(d.MultiStartMinima,
                 Fmt("%s: J %s, |dW| %s nm", c.Name, FormatFloat("0.000E+00", c.J), FormatFloat("0.0", dist)));
      // Two starts with nearly the same J but clearly different wavefronts mean that the data do
      // not settle the answer. At 550 nm the limit for the difference is 13.75 nm.
      if (k != best && c.J <= 1.01 * b.J && dist > pupil.WavelengthNm / 40)
        AppendNote(d.Warnings, Fmt("weak identifiability: start \"%s\" reaches J within 1 %% of the best with a "
                                   "wavefront %s nm RMS different",
                                   c.Name, FormatFloat("0.0", dist)));
    }
    // The solver still stands at the last start tried. SetOrder needs mode lists and coefficients
    // that match, so all three are set before it.
    s.ModeN = startN;
    s.ModeM = startM;
    s.Coefficients = b.Coefficients;
    s.SetOrder(lowOrder);
    s.SetShifts(b.Centres);
    startOrder = lowOrder;
  }

  // Joint fits with more parameter groups get more iterations: with blur, coma slope and amplitude
  // enabled, the factor is 1 + 1 + 1 + 2 = 5.
  const int budget =
      (1 + (o.FitBlur ? 1 : 0) + (o.FitComaSlope ? 1 : 0) + 2 * (o.FitPupilAmplitude ? 1 : 0)) * o.MaxIterations;
  // Raises the order by 2 at a time so that each stage starts close to its solution: from 4 to 9
  // it runs 4, 6, 8, 9. Only the last stage gets three rounds. A given wavefront starts at the
  // full order and goes straight to it.
  int n = startOrder;
  for (;;) {
    ReportProgress(Fmt("optimisation, radial order %d of %d ...", std::min(n, order), order));
    if (n >= order) {
      d.CriterionFinal = s.Optimize(order, budget, 3, d.StopReason);
      break;
    }
    std::string stop;
    s.Optimize(n, budget, 1, stop);
    n = std::min(n + 2, order);
  }
  ProfileLog("  optimisation done");
  // Must come after the last optimisation and before FinishCoreFit, which rebuilds the defocus
  // from FocusOffsetMm where it is needed.
  if (o.PositionMode == 1) {
    const int k20 = FindMode(s.ModeN, s.ModeM, 2, 0);
    if (k20 >= 0) {
      d.FocusOffsetMm = s.Coefficients[U(k20)] / s.DefocusNmPerMm;
      s.Coefficients[U(k20)] = 0.0;
    }
  }
  FinishCoreFit(result, planes, fitPlanes, pupil, o, s, plan, order, started, d);
}
