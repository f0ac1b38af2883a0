/*
 * Cuts two disc images to squares of one size, each centred on its pupil, and corrects a finished
 * wavefront for a star at finite distance. MapPupils measures both discs, picks the centres by the
 * chosen method, finds the largest side both frames can supply and resamples each image once about
 * its centre. Cropping and surround reading share the same bicubic taps, so SurroundRows can
 * deliver the pixels around a crop without storing the larger square. The only state is in the
 * arguments and results; the loops over rows run in parallel and write separate rows.
 */
#include "roddier/RoddierPupilGeometry.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "imaging/WorkerPool.h"
#include "roddier/RoddierCurvature.h"
#include "roddier/RoddierZernike.h"

namespace {

void AppendPupilWarning(std::string& warnings, const std::string& text) {
  if (text.empty()) return;
  if (!warnings.empty()) warnings += "; ";
  warnings += text;
}

// Limits are tested before the cast, so a huge coordinate cannot overflow the int, and one that is
// no number gives 0. With size 100, -1 gives 0 and 250 gives 99. Fractions are cut off, so callers
// pass whole values.
int ClampIndex(double v, int size) {
  if (!(v >= 0)) return 0;
  if (v >= size - 1) return size - 1;
  return static_cast<int>(v);
}

// Distance from the centre to the nearest border, less two pixels for the reach of the bicubic
// taps, in output pixels. In a 100 x 90 image with centre (50, 40) it is 40 - 2 = 38, or 76 at
// scale 2. Negative when the centre lies too near the border or outside.
double MaxCropHalfSize(const TDoubleImage& img, double cx, double cy, double scale) {
  return (std::min({cx, cy, img.Width() - 1 - cx, img.Height() - 1 - cy}) - 2) * scale;
}

// Separable moving mean over [k - radius, k + radius] clipped to the image, rows
// first, into Out; Rows holds the row pass. Both have the image's size and are
// overwritten whole, so a caller's buffers serve again and again; Out may be the
// image itself.
void BoxBlurInto(const TDoubleImage& img, int radius, TDoubleImage& rows, TDoubleImage& out) {
  const int w = img.Width(), h = img.Height();
  ParallelFor(h, [&](int y) {
    for (int x = 0; x < w; ++x) {
      const int a = std::max(0, x - radius), b = std::min(w - 1, x + radius);
      double s = 0;
      for (int k = a; k <= b; ++k) s += img[y][k];
      // Divides by the pixels really summed, so a flat image stays flat up to its borders.
      rows[y][x] = s / (b - a + 1);
    }
  });
  ParallelFor(h, [&](int y) {
    const int a = std::max(0, y - radius), b = std::min(h - 1, y + radius);
    for (int x = 0; x < w; ++x) {
      double s = 0;
      for (int k = a; k <= b; ++k) s += rows[k][x];
      out[y][x] = s / (b - a + 1);
    }
  });
}

// Two box blurs of radius 2 and the central-difference gradient magnitude, 0 on
// the outermost rows and columns. Two frame-sized buffers serve all steps.
TDoubleImage SmoothedGradient(const TDoubleImage& img) {
  const int w = img.Width(), h = img.Height();
  TDoubleImage a(w, h, 0.0), s(w, h, 0.0);
  BoxBlurInto(img, 2, a, s);
  // The row pass has read all of S before the column pass writes it.
  BoxBlurInto(s, 2, a, s);
  // The row pass is done with: the gradient goes into its buffer.
  TDoubleImage& g = a;
  ParallelFor(h, [&](int y) {
    double* out = g[y];
    if (y == 0 || y == h - 1) {
      std::fill(out, out + w, 0.0);
      return;
    }
    out[0] = 0;
    for (int x = 1; x < w - 1; ++x) {
      const double gx = (s[y][x + 1] - s[y][x - 1]) / 2, gy = (s[y + 1][x] - s[y - 1][x]) / 2;
      out[x] = std::sqrt(gx * gx + gy * gy);
    }
    if (w > 1) out[w - 1] = 0;
  });
  // G is a reference, so a plain return would copy the image; the move hands over A's storage.
  return std::move(g);
}

// One unused coefficient is enough: with both signs of M present, either of them marks the mode as
// removed. A mode missing from the list counts as not removed.
bool IsModeRemoved(const TZernikeCoefficientArray& coefficients, int n, int m, bool anyM) {
  for (const auto& c : coefficients)
    if (c.N == n && (anyM || std::abs(c.M) == m) && !c.Use) return true;
  return false;
}

// Output side for two pupils cut about their centres, or 0 when none fits.
double CommonOutputSide(const TDoubleImage& intra, double icx, double icy, double sI, const TDoubleImage& extra,
                        double ecx, double ecy, double sE, double limit) {
  const double half = std::min(MaxCropHalfSize(extra, ecx, ecy, sE), MaxCropHalfSize(intra, icx, icy, sI));
  // Rounded down to a whole half first, so the side is even: a half of 100.7 gives 200. Where the
  // limit is smaller it is taken as it stands, odd or even.
  const double twice = 2 * std::floor(half);
  if (!(twice >= 16)) return 0;  // also for a centre that is no number
  const double side = std::min(limit, twice);
  return side >= 16 ? side : 0;
}

}  // namespace

// For a diameter of 100, r is 50 and the margin 10, so twice the radius wins: 100 + 16 = 116 and
// the side is 232. A fold margin of 80 reaches further: 130 + 16 = 146 and the side is 292. A
// return of 0 means no limit from the disc, which MapPupils answers by keeping the limit of the
// frame.
int DiscCropSide(double discDiameterPx, double foldMarginPx) {
  if (!(discDiameterPx > 0) || !std::isfinite(discDiameterPx)) return 0;
  const double r = discDiameterPx / 2;
  double margin = std::max(10.0, 0.15 * (r + 0.5));
  if (foldMarginPx > 0 && std::isfinite(foldMarginPx)) margin = std::max(margin, foldMarginPx);
  const double half = std::ceil(std::max(2 * r, r + margin)) + 16;
  // Beyond any frame: the frame's own limit applies.
  if (!(half < 1e8)) return 0;
  return 2 * static_cast<int>(half);
}

// The kernel is 1 at 0 and 0 at the other whole numbers, so a sample on a pixel returns that
// pixel. Halfway between two pixels the weights are -0.0625, 0.5625, 0.5625 and -0.0625; the
// negative ones let results overshoot the input range beside steep edges.
double CubicKernel(double t) {
  const double a = std::fabs(t);
  if (a <= 1) return 1.5 * a * a * a - 2.5 * a * a + 1;
  if (a < 2) return -0.5 * a * a * a + 2.5 * a * a - 4 * a + 2;
  return 0;
}

namespace {

// The four pixel indices (clamped to the image) and kernel weights of one
// bicubic coordinate.
struct TCubicTaps {
  int index[4];
  double weight[4];
};

// For v = 10.25 the taps are pixels 9 to 12 at distances 1.25, 0.25, 0.75 and 1.75. Weights come
// from the position before clamping, so beyond the image the border pixel is repeated and the
// weights still sum to 1.
TCubicTaps CubicTaps(double v, int size) {
  TCubicTaps taps;
  const double f = std::floor(v);
  for (int k = 0; k < 4; ++k) {
    const double at = f + k - 1;
    taps.weight[k] = CubicKernel(v - at);
    taps.index[k] = ClampIndex(at, size);
  }
  return taps;
}

double BicubicFromTaps(const TDoubleImage& img, const TCubicTaps& tx, const TCubicTaps& ty) {
  double sum = 0;
  for (int j = 0; j < 4; ++j) {
    // Happens when y falls on a whole pixel. SurroundRows skips the same rows, which keeps its
    // values equal to these.
    if (ty.weight[j] == 0) continue;
    const double* line = img[ty.index[j]];
    double s = 0;
    for (int i = 0; i < 4; ++i) s += tx.weight[i] * line[tx.index[i]];
    sum += ty.weight[j] * s;
  }
  return sum;
}

// Whether the resampling of a Size-pixel square about (CX, CY) is a plain copy.
bool IsPlainCopy(double cx, double cy, double scale, int size) {
  // With an even size r ends in .5, so the centre must too: for size 232, r is 115.5 and a centre
  // of 300.5 starts at pixel 185, while a centre of 300 needs interpolation.
  const double r = (size - 1) / 2.0;
  const double fracX = (cx - r) - std::trunc(cx - r), fracY = (cy - r) - std::trunc(cy - r);
  return std::fabs(scale - 1) < 1e-12 && std::fabs(fracX) < 1e-9 && std::fabs(fracY) < 1e-9;
}

}  // namespace

// The difference must be even so that the crop sits on whole pixels in the middle of the larger
// square: a side of 400 around a crop of 232 leaves 84 pixels on each side. A false result means
// that the surround cannot be used with this crop.
bool TCropSurround::Surrounds(int cropWidth, int cropHeight) const {
  return Frame != nullptr && cropWidth == cropHeight && Side > cropWidth && (Side - cropWidth) % 2 == 0 &&
         Frame->Width() >= 1 && Frame->Height() >= 1 && Scale > 0 && std::isfinite(Scale) && std::isfinite(CentreX) &&
         std::isfinite(CentreY);
}

// Writes rows y0 to y1 - 1 of the large square, Side values each, so out needs room for (y1 - y0)
// * Side. Nothing is checked here: the frame must be set and the scale positive, as Surrounds
// tests. With Rotated180 the centre counts in the turned frame, since the turn is applied to each
// pixel index last.
void SurroundRows(const TCropSurround& s, int y0, int y1, double* out) {
  const TDoubleImage& img = *s.Frame;
  const int w = img.Width(), h = img.Height(), size = s.Side;
  const double r = (size - 1) / 2.0;
  // The frame turned by 180 degrees, read by index from the frame given.
  auto at = [&](int y, int x) { return s.Rotated180 ? img[h - 1 - y][w - 1 - x] : img[y][x]; };
  if (IsPlainCopy(s.CentreX, s.CentreY, s.Scale, size)) {
    ParallelFor(y1 - y0, [&](int k) {
      const int i = y0 + k;
      const int y = ClampIndex(std::nearbyint(s.CentreY + i - r), h);
      for (int j = 0; j < size; ++j)
        out[static_cast<std::size_t>(k) * size + j] = at(y, ClampIndex(std::nearbyint(s.CentreX + j - r), w));
    });
    return;
  }
  // The taps and the sum in the order of the resampling, so that every value
  // is the one the square would hold.
  std::vector<TCubicTaps> cols(size);
  // The column taps are the same for each row; they are built before the parallel loop, which then
  // only reads them.
  for (int k = 0; k < size; ++k) cols[k] = CubicTaps(s.CentreX + (k - r) / s.Scale, w);
  const double factor = s.ConserveFlux ? 1 / (s.Scale * s.Scale) : 1;
  ParallelFor(y1 - y0, [&](int k) {
    const TCubicTaps ty = CubicTaps(s.CentreY + (y0 + k - r) / s.Scale, h);
    double* o = out + static_cast<std::size_t>(k) * size;
    for (int j = 0; j < size; ++j) {
      const TCubicTaps& tx = cols[j];
      double sum = 0;
      for (int jj = 0; jj < 4; ++jj) {
        if (ty.weight[jj] == 0) continue;
        double v = 0;
        for (int i = 0; i < 4; ++i) v += tx.weight[i] * at(ty.index[jj], tx.index[i]);
        sum += ty.weight[jj] * v;
      }
      o[j] = sum * factor;
    }
  });
}

// A coordinate far outside the image gives the border pixel, because the taps all clamp to it; an
// empty image or a coordinate that is not finite gives 0.
double SampleBicubic(const TDoubleImage& img, double x, double y) {
  const int w = img.Width(), h = img.Height();
  if (w < 1 || h < 1 || !std::isfinite(x) || !std::isfinite(y)) return 0;
  return BicubicFromTaps(img, CubicTaps(x, w), CubicTaps(y, h));
}

// Output pixel (i, j) reads the input at cx + (j - r) / scale and cy + (i - r) / scale. With size
// 232, scale 2 and cx = 300 the columns run from 242.25 to 357.75. The result is built apart and
// moved in at the end, so output may be the input image, and an exception leaves it untouched.
void ResampleCentred(TDoubleImage& output, const TDoubleImage& img, double cx, double cy, double scale, int size,
                     bool conserveFlux) {
  if (!(scale > 0) || !std::isfinite(scale) || size < 8 || !std::isfinite(cx) || !std::isfinite(cy) ||
      img.Width() < 1 || img.Height() < 1)
    throw EKelvoError("Invalid resampling parameters.");
  const double r = (size - 1) / 2.0;
  TDoubleImage out(size, size, 0.0);
  if (IsPlainCopy(cx, cy, scale, size)) {
    for (int i = 0; i < size; ++i) {
      // ClampIndex cuts off fractions, so the position is rounded first: otherwise a rounding
      // error that turns 8 into 7.9999999 would read the pixel before.
      const double* line = img[ClampIndex(std::nearbyint(cy + i - r), img.Height())];
      for (int j = 0; j < size; ++j) out[i][j] = line[ClampIndex(std::nearbyint(cx + j - r), img.Width())];
    }
  } else {
    // x depends on the column only and y on the row only: their taps are
    // worked out once.
    std::vector<TCubicTaps> cols(size), rows(size);
    for (int k = 0; k < size; ++k) {
      cols[k] = CubicTaps(cx + (k - r) / scale, img.Width());
      rows[k] = CubicTaps(cy + (k - r) / scale, img.Height());
    }
    // At scale 2 each input pixel spreads over four output pixels, so a factor of 0.25 keeps the
    // summed light. The plain copy needs no factor, its scale being 1.
    const double factor = conserveFlux ? 1 / (scale * scale) : 1;
    ParallelFor(size, [&](int i) {
      for (int j = 0; j < size; ++j) out[i][j] = BicubicFromTaps(img, cols[j], rows[i]) * factor;
    });
  }
  output = std::move(out);
}

// Returns a reference into the mapping, valid only as long as the mapping lives and is not
// assigned anew.
const TDoubleImage& WholePixelIntra(const TPupilMappingResult& mapping) {
  return mapping.IntraWholePixel.Size() > 0 ? mapping.IntraWholePixel : mapping.IntraImage;
}

const TDoubleImage& WholePixelExtra(const TPupilMappingResult& mapping) {
  return mapping.ExtraWholePixel.Size() > 0 ? mapping.ExtraWholePixel : mapping.ExtraImage;
}

// Takes the means over the inner pixels first and the products about them second; the outermost
// ring stays out because its gradient is set to 0. The result lies between -1 and 1 and does not
// change when one image is brightened by a constant offset or a positive factor. Images of unequal
// size, too small or without any gradient variation give 0.
double EdgeCorrelation(const TDoubleImage& a, const TDoubleImage& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.Width() <= 2) return 0;
  const TDoubleImage ga = SmoothedGradient(a), gb = SmoothedGradient(b);
  const int w = a.Width(), h = a.Height();
  double sa = 0, sb = 0;
  long n = 0;
  for (int y = 1; y < h - 1; ++y)
    for (int x = 1; x < w - 1; ++x) {
      sa += ga[y][x];
      sb += gb[y][x];
      ++n;
    }
  if (n == 0) return 0;
  const double ma = sa / static_cast<double>(n), mb = sb / static_cast<double>(n);
  double sab = 0, saa = 0, sbb = 0;
  for (int y = 1; y < h - 1; ++y)
    for (int x = 1; x < w - 1; ++x) {
      const double da = ga[y][x] - ma, db = gb[y][x] - mb;
      sab += da * db;
      saa += da * da;
      sbb += db * db;
    }
  if (!(saa > 0) || !(sbb > 0)) return 0;
  return sab / std::sqrt(saa * sbb);
}

void DefaultRegistrationOptions(TRegistrationOptions& options) { options = TRegistrationOptions{}; }

std::string RegistrationMethodName(TRegistrationMethod method) {
  switch (method) {
    case TRegistrationMethod::rmDiscCentroid: return "disc centroid";
    case TRegistrationMethod::rmDiscEdge: return "disc edge fit";
    case TRegistrationMethod::rmGradientCorrelation: return "gradient correlation (legacy)";
  }
  return "unknown";
}

// Result is cleared first and filled only on success, so after an exception it holds defaults.
// Intra and extra must therefore not be images inside Result. The correlation method takes its
// crops from the registration and returns early; the disc methods continue with the centres, the
// side and the resampling.
void MapPupils(TPupilMappingResult& result, const TDoubleImage& intra, const TDoubleImage& extra,
               const TRegistrationOptions& options) {
  result = TPupilMappingResult{};
  TPupilMappingResult out;
  // A scale that is no number cannot magnify anything.
  if (!std::isfinite(options.PupilScaleIntra) || !std::isfinite(options.PupilScaleExtra))
    throw EKelvoError("Invalid resampling parameters.");
  const double sI = options.PupilScaleIntra <= 0 ? 1.0 : options.PupilScaleIntra;
  const double sE = options.PupilScaleExtra <= 0 ? 1.0 : options.PupilScaleExtra;
  out.PupilScaleIntra = sI;
  out.PupilScaleExtra = sE;
  out.Method = options.Method;

  // The two measurements share nothing.
  ParallelFor(2, [&](int i) {
    if (i == 0)
      MeasureDisc(intra, options.Obstruction, out.IntraDisc);
    else
      MeasureDisc(extra, options.Obstruction, out.ExtraDisc);
  });

  // Handled before the validity checks below, so a failed disc measurement does not stop this
  // method.
  if (options.Enabled && options.Method == TRegistrationMethod::rmGradientCorrelation) {
    RegisterByGradientCorrelation(out.Registration, intra, extra, options.MaxShiftPx,
                                  std::max(0, options.SubPixelRadius), options.SubPixelStep, -1);
    const TRegistrationResult& reg = out.Registration;
    out.Registered = true;
    out.OffsetX = reg.ShiftX;
    out.OffsetY = reg.ShiftY;
    out.Correlation = reg.Correlation;
    out.DiscCentreDistance = reg.CentreMismatchPx;
    out.IntraCentreX = reg.IntraCentreX;
    out.IntraCentreY = reg.IntraCentreY;
    out.ExtraCentreX = reg.ExtraCentreX;
    out.ExtraCentreY = reg.ExtraCentreY;
    // The registration has already cut its crops, so a scale other than 1 can only be applied by
    // interpolating them once more.
    if (std::fabs(sI - 1) >= 1e-12 || std::fabs(sE - 1) >= 1e-12) {
      const int n = reg.IntraCrop.Width();
      const double c = (n - 1) / 2.0;
      const double side = CommonOutputSide(reg.IntraCrop, c, c, sI, reg.ExtraCrop, c, c, sE, n);
      if (side == 0) throw EKelvoError("Pupil scaling leaves too small an image.");
      const int size = static_cast<int>(side);
      ResampleCentred(out.IntraImage, reg.IntraCrop, (reg.IntraCrop.Width() - 1) / 2.0,
                      (reg.IntraCrop.Height() - 1) / 2.0, sI, size, true);
      ResampleCentred(out.ExtraImage, reg.ExtraCrop, (reg.ExtraCrop.Width() - 1) / 2.0,
                      (reg.ExtraCrop.Height() - 1) / 2.0, sE, size, true);
      AppendPupilWarning(out.Warnings, "correlation registration: pupil scaling applied as a second resampling");
    } else {
      out.IntraImage = reg.IntraCrop;
      out.ExtraImage = reg.ExtraCrop;
    }
    AppendPupilWarning(out.Warnings, "gradient-correlation registration is biased on aberrated discs");
    result = std::move(out);
    return;
  }

  const TDiscMeasurement& di = out.IntraDisc;
  const TDiscMeasurement& de = out.ExtraDisc;
  if (!di.Valid) throw EKelvoError("INTRA disc measurement failed: " + di.FailReason);
  if (!de.Valid) throw EKelvoError("EXTRA disc measurement failed: " + de.FailReason);
  // Compares how far each centroid lies from its own disc centre, so a shift of the whole disc
  // cancels out. An INTRA centroid 1.5 px to the right of its centre and an EXTRA one 0.5 px to
  // the right give 1.0.
  out.DiscCentreDistance = std::hypot((di.CentroidX - de.CentroidX) - (di.CentreX - de.CentreX),
                                      (di.CentroidY - de.CentroidY) - (di.CentreY - de.CentreY));
  // Both images are cut at the mean centroid, so their relative displacement stays in the crops
  // and the offsets below become 0. One pixel position must mean the same place in both frames,
  // hence the demand for equal sizes.
  if (!options.Enabled) {
    if (intra.Width() != extra.Width() || intra.Height() != extra.Height())
      throw EKelvoError("Without registration, paired images must have identical dimensions.");
    out.IntraCentreX = out.ExtraCentreX = (di.CentroidX + de.CentroidX) / 2;
    out.IntraCentreY = out.ExtraCentreY = (di.CentroidY + de.CentroidY) / 2;
  } else {
    out.Registered = true;
    if (options.Method == TRegistrationMethod::rmDiscEdge) {
      out.IntraCentreX = di.CentreX;
      out.IntraCentreY = di.CentreY;
      out.ExtraCentreX = de.CentreX;
      out.ExtraCentreY = de.CentreY;
    } else {
      out.IntraCentreX = di.CentroidX;
      out.IntraCentreY = di.CentroidY;
      out.ExtraCentreX = de.CentroidX;
      out.ExtraCentreY = de.CentroidY;
    }
  }
  out.OffsetX = out.IntraCentreX - out.ExtraCentreX;
  out.OffsetY = out.IntraCentreY - out.ExtraCentreY;
  const double offset = std::hypot(out.OffsetX, out.OffsetY);
  // The shift limit only adds a warning here; the crop is still made about the measured centres.
  if (options.Enabled && options.MaxShiftPx > 0 && offset > options.MaxShiftPx)
    AppendPupilWarning(out.Warnings, Fmt("disc offset %.1f px exceeds max shift %d px", offset, options.MaxShiftPx));

  // Counted in output pixels, so a magnified crop does not grow beyond the shorter side of INTRA.
  // The borders of both frames enter through CommonOutputSide.
  double limit = std::min(intra.Width(), intra.Height());
  if (options.CropToDisc) {
    // Sized for the larger disc after scaling, so that one side holds both.
    const int disc = DiscCropSide(std::max(di.DiameterPx * sI, de.DiameterPx * sE), SOREdgeMarginPx());
    if (disc > 0) limit = std::min(limit, static_cast<double>(disc));
  }
  const double side = CommonOutputSide(intra, out.IntraCentreX, out.IntraCentreY, sI, extra, out.ExtraCentreX,
                                       out.ExtraCentreY, sE, limit);
  if (side == 0) throw EKelvoError("The disc is too close to the image border for centring.");
  const int size = static_cast<int>(side);
  ResampleCentred(out.IntraImage, intra, out.IntraCentreX, out.IntraCentreY, sI, size, true);
  ResampleCentred(out.ExtraImage, extra, out.ExtraCentreX, out.ExtraCentreY, sE, size, true);
  if (sI == 1 && sE == 1) {
    // The rounded centre stays within half a pixel of the exact one, so the
    // square still holds the disc and the margins the crop was sized for.
    const double r = (size - 1) / 2.0;
    // Makes c - r a whole number, which lets ResampleCentred copy pixels. With size 232 and r =
    // 115.5, a centre of 300.3 gives 184.8, rounded to 185, and becomes 300.5.
    auto whole = [r](double c) { return std::nearbyint(c - r) + r; };
    ResampleCentred(out.IntraWholePixel, intra, whole(out.IntraCentreX), whole(out.IntraCentreY), 1, size, true);
    ResampleCentred(out.ExtraWholePixel, extra, whole(out.ExtraCentreX), whole(out.ExtraCentreY), 1, size, true);
  }
  if (options.CropToDisc) {
    // The square the frame allows: the sky statistics are still taken over it.
    const double full = CommonOutputSide(intra, out.IntraCentreX, out.IntraCentreY, sI, extra, out.ExtraCentreX,
                                         out.ExtraCentreY, sE, std::min(intra.Width(), intra.Height()));
    // The surrounds carry the same centre, scale and flux rule as the crops, so the rows read from
    // them join the crop without a step. They are left empty when the crop is already the largest
    // square.
    if (full > size) {
      out.IntraSurround =
          TCropSurround{&intra, false, out.IntraCentreX, out.IntraCentreY, sI, true, static_cast<int>(full)};
      out.ExtraSurround =
          TCropSurround{&extra, false, out.ExtraCentreX, out.ExtraCentreY, sE, true, static_cast<int>(full)};
    }
  }
  out.Correlation = EdgeCorrelation(out.IntraImage, out.ExtraImage);
  result = std::move(out);
}

// Aperture and focal length are in mm; the factor 1000 turns the distance into mm and the last
// factor turns mm into nm. D = 200, f = 1000 and a distance of 20 m give 1.6e9 / 2.56e12 =
// 0.000625 mm, or 625 nm.
double ArtificialStarSphericalNm(const TInstrumentParams& instrument, double sourceDistanceM) {
  const double d = instrument.ApertureMm, f = instrument.FocalLengthMm, l = sourceDistanceM;
  if (!(l > 0) || !(d > 0) || !(f > 0)) return 0;
  const double d2 = d * d;
  return d2 * d2 / (128 * f * f * l * 1000) * 1000000;
}

// Nothing in the result records that the term was removed, so a second call subtracts it again.
double ApplyArtificialStarCorrection(TWavefrontResult& result, const TInstrumentParams& instrument,
                                     double sourceDistanceM, double pupilRadiusPx) {
  const double w040 = ArtificialStarSphericalNm(instrument, sourceDistanceM);
  if (w040 == 0 || !std::isfinite(w040)) return 0;
  const int w = result.RawMap.Width(), h = result.RawMap.Height();
  if (w < 2 || h < 2) return 0;
  if (result.Mask.Width() != w || result.Mask.Height() != h)
    throw EKelvoError("Artificial-star correction: wavefront and mask sizes differ.");
  if (result.Coefficients.empty()) throw EKelvoError("Artificial-star correction: no Zernike fit to update.");

  TPairSolveOptions fit;
  fit.ZernikeOrder = 0;
  // The highest N among the coefficients stands for the order of the earlier fit, which is why an
  // empty list is refused above.
  for (const auto& c : result.Coefficients) fit.ZernikeOrder = std::max(fit.ZernikeOrder, c.N);
  const TZernikeCoefficientArray& old = result.Coefficients;
  // Both tilt terms are covered by accepting any M for N = 1; the other modes are picked by N and
  // the absolute value of M.
  fit.RemoveTilt = IsModeRemoved(old, 1, 0, true);
  fit.RemoveDefocus = IsModeRemoved(old, 2, 0, false);
  fit.RemoveComa = IsModeRemoved(old, 3, 1, false);
  fit.RemoveAstigmatism = IsModeRemoved(old, 2, 2, false);
  fit.RemoveSpherical = IsModeRemoved(old, 4, 0, false);

  const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
  double rho0 = pupilRadiusPx;
  // Without a usable radius, the mask pixel farthest from the centre sets the scale, so the term
  // reaches its full value there.
  if (!(rho0 > 0) || !std::isfinite(rho0)) {
    rho0 = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (result.Mask[y][x]) rho0 = std::max(rho0, std::hypot(x - cx, y - cy));
  }
  // Work on copies: a failing refit leaves the result as it was.
  TDoubleImage raw = result.RawMap;
  // An empty mask leaves rho0 at 0; the subtraction is then skipped, which avoids dividing by 0,
  // but the refit still runs.
  if (rho0 > 0)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (result.Mask[y][x]) {
          // The term grows with the fourth power of the radius: of 625 nm at the rim, half the
          // radius gets 1/16, about 39 nm. Pixels outside the mask keep their values.
          const double q = std::hypot(x - cx, y - cy) / rho0;
          raw[y][x] -= w040 * (q * q) * (q * q);
        }
  TZernikeCoefficientArray coefficients;
  TDoubleImage modal, filtered;
  double modalRms = 0, modalPv = 0, filteredRms = 0, filteredPv = 0;
  FitAnnularZernike(raw, result.Mask, fit, coefficients, modal, filtered, modalRms, modalPv, filteredRms, filteredPv);
  // Replaced together once the fit has succeeded, so that the maps, coefficients and figures all
  // describe the same fit. The modal map itself is dropped; only its RMS and PV are kept.
  result.RawMap = std::move(raw);
  result.Coefficients = std::move(coefficients);
  result.FilteredMap = std::move(filtered);
  result.ModalRmsNm = modalRms;
  result.ModalPvNm = modalPv;
  result.FilteredRmsNm = filteredRms;
  result.FilteredPvNm = filteredPv;
  return w040;
}
