// Pupil mapping of analytic disc pairs by the three methods, the resampling
// building blocks, the artificial-star correction and the error sentences.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierPupilGeometry.h"
#include "roddier/RoddierZernike.h"
#include "tests/roddier/DiscFixtures.h"

namespace {

// Builds synthetic discs whose centres, radii and lighting are known, maps them, and compares the
// reported centres, offsets, crop sizes and flux with values worked out by hand. Options supplies
// defaults that a test then alters, OffsetPair makes the usual pair, and MappingError turns a
// thrown EKelvoError into its text, so an empty string means success. ExpectCentred measures the
// mapped image afresh instead of relying on the reported centres. The artificial-star tests build
// a wavefront with a known rho^4 term, fit it first because the correction needs existing
// coefficients, and then check that the term is gone and the fit updated.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The method is assigned after the defaults are filled in, because DefaultRegistrationOptions
// overwrites Method with rmDiscCentroid.
TRegistrationOptions Options(TRegistrationMethod method = TRegistrationMethod::rmDiscCentroid) {
  TRegistrationOptions o;
  DefaultRegistrationOptions(o);
  o.Method = method;
  return o;
}

// The mapping result is dropped; just the error text counts. An exception of another type is not
// caught here and fails the test.
std::string MappingError(const TDoubleImage& intra, const TDoubleImage& extra, const TRegistrationOptions& o) {
  TPupilMappingResult r;
  try {
    MapPupils(r, intra, extra, o);
  } catch (const EKelvoError& e) {
    return e.what();
  }
  return "";
}

// The disc of a mapped image must sit on the image centre.
void ExpectCentred(const TDoubleImage& img, double radius, const char* what) {
  TDiscMeasurement d;
  // A failed ASSERT leaves this helper but not the calling test, which goes on with its next line.
  ASSERT_TRUE(MeasureDisc(img, 0, d)) << what << ": " << d.FailReason;
  // Pixel centres lie at whole indices, so the middle of a 170 px image is 84.5, between two
  // pixels, and that of a 9 px image is 4.
  const double mid = (img.Width() - 1) / 2.0;
  EXPECT_NEAR(d.CentreX, mid, 0.1) << what;
  EXPECT_NEAR(d.CentreY, mid, 0.1) << what;
  EXPECT_NEAR(d.RadiusPx, radius, 0.3) << what;
}

TEST(PupilMapping, DefaultsAndNames) {
  TRegistrationOptions o;
  // Values other than the defaults go in first, so the checks below prove that the call overwrites
  // them and does not rely on a fresh struct.
  o.Method = TRegistrationMethod::rmGradientCorrelation;
  o.Enabled = false;
  o.MaxShiftPx = 7;
  DefaultRegistrationOptions(o);
  EXPECT_EQ(o.Method, TRegistrationMethod::rmDiscCentroid);
  EXPECT_TRUE(o.Enabled);
  EXPECT_EQ(o.PupilScaleIntra, 1.0);
  EXPECT_EQ(o.PupilScaleExtra, 1.0);
  EXPECT_EQ(o.MaxShiftPx, 40);
  EXPECT_EQ(o.SubPixelRadius, 1);
  EXPECT_EQ(o.SubPixelStep, 0.05);
  EXPECT_EQ(o.Obstruction, 0.0);
  EXPECT_EQ(RegistrationMethodName(TRegistrationMethod::rmDiscCentroid), "disc centroid");
  EXPECT_EQ(RegistrationMethodName(TRegistrationMethod::rmDiscEdge), "disc edge fit");
  EXPECT_EQ(RegistrationMethodName(TRegistrationMethod::rmGradientCorrelation), "gradient correlation (legacy)");
  EXPECT_EQ(RegistrationMethodName(static_cast<TRegistrationMethod>(7)), "unknown");
}

struct TPair {
  TDoubleImage intra, extra;
};

// The discs have equal radius and level, and the last DiscImage argument differs between them, so
// the two images are not plain copies of one another.
TPair OffsetPair(double icx, double icy, double ecx, double ecy, int w = 200, int h = 180) {
  return {DiscImage(w, h, TDiscSpec{icx, icy, 30, 0, 900}, 100, 3, 1),
          DiscImage(w, h, TDiscSpec{ecx, ecy, 30, 0, 900}, 100, 3, 2)};
}

TEST(PupilMapping, DiscMethodsCentreBothPupils) {
  const TPair p = OffsetPair(100.3, 90.4, 104.3, 87.4);
  for (auto method : {TRegistrationMethod::rmDiscCentroid, TRegistrationMethod::rmDiscEdge}) {
    TPupilMappingResult r;
    MapPupils(r, p.intra, p.extra, Options(method));
    const std::string name = RegistrationMethodName(method);
    EXPECT_EQ(r.Method, method);
    EXPECT_TRUE(r.Registered);
    // The offset is INTRA minus EXTRA: 100.3 - 104.3 = -4 in x and 90.4 - 87.4 = 3 in y.
    EXPECT_NEAR(r.OffsetX, -4, 0.05) << name;
    EXPECT_NEAR(r.OffsetY, 3, 0.05) << name;
    EXPECT_NEAR(r.IntraCentreX, 100.3, 0.05) << name;
    EXPECT_NEAR(r.ExtraCentreY, 87.4, 0.05) << name;
    EXPECT_EQ(r.Warnings, "") << name;
    // EXTRA's centre lies 87.4 px from the top: half-size floor(87.4 - 2) = 85.
    EXPECT_EQ(r.IntraImage.Width(), 170) << name;
    // One half-size serves both images, so they are square and equal and can be compared pixel by
    // pixel: 2 * 85 = 170. The next tightest distance is 88.6 px, from INTRA's centre to the
    // bottom row (179 - 90.4), and does not count.
    EXPECT_EQ(r.IntraImage.Height(), 170) << name;
    EXPECT_EQ(r.ExtraImage.Width(), 170) << name;
    ExpectCentred(r.IntraImage, 30, "INTRA");
    ExpectCentred(r.ExtraImage, 30, "EXTRA");
    EXPECT_GT(r.Correlation, 0.9) << name;
    // This figure compares the offsets of the centroid and the edge fit. On an evenly lit disc the
    // two agree, so it stays near 0.
    EXPECT_LT(r.DiscCentreDistance, 0.1) << name;
    EXPECT_TRUE(r.IntraDisc.Valid);
    EXPECT_TRUE(r.ExtraDisc.Valid);
    // The disc methods do not run the gradient correlation, so its part of the result stays empty.
    EXPECT_EQ(r.Registration.IntraCrop.Width(), 0);
    EXPECT_EQ(r.PupilScaleIntra, 1.0);
  }
}

// On an unevenly lit disc the flux centroid moves towards the bright side and the
// edge does not: a full disc of radius R lit as 1 + g (x - cx) has its centroid
// at cx + g R^2 / 4. Each method must cut about its own centres.
TEST(PupilMapping, EdgeFitAndCentroidDifferOnAnUnevenlyLitDisc) {
  const double r = 30, gI = 0.010, gE = -0.008;
  TDiscSpec intraSpec{100.3, 90.4, r, 0, 900};
  intraSpec.slopeX = gI;
  intraSpec.slopeY = gE;
  TDiscSpec extraSpec{104.3, 87.4, r, 0, 900};
  // EXTRA gets the two slopes swapped. The centroids of the pair then move in opposite directions
  // on both axes, and the errors add up in the offset instead of cancelling.
  extraSpec.slopeX = gE;
  extraSpec.slopeY = gI;
  const TPair p = {DiscImage(200, 180, intraSpec, 100, 0), DiscImage(200, 180, extraSpec, 100, 0)};
  const double shiftBright = gI * r * r / 4, shiftDark = gE * r * r / 4;  // 2.25 px and -1.8 px

  TPupilMappingResult edge, centroid;
  MapPupils(edge, p.intra, p.extra, Options(TRegistrationMethod::rmDiscEdge));
  MapPupils(centroid, p.intra, p.extra, Options(TRegistrationMethod::rmDiscCentroid));
  // The edge: half the plateau is reached a little outside on the bright side and
  // inside on the dark one, a fraction of a pixel in all.
  EXPECT_NEAR(edge.IntraCentreX, 100.3, 0.3);
  EXPECT_NEAR(edge.IntraCentreY, 90.4, 0.3);
  EXPECT_NEAR(edge.ExtraCentreX, 104.3, 0.3);
  EXPECT_NEAR(edge.ExtraCentreY, 87.4, 0.3);
  EXPECT_NEAR(edge.OffsetX, edge.IntraCentreX - edge.ExtraCentreX, 1e-12);
  EXPECT_NEAR(edge.OffsetY, edge.IntraCentreY - edge.ExtraCentreY, 1e-12);
  EXPECT_NEAR(centroid.IntraCentreX, 100.3 + shiftBright, 0.05);
  EXPECT_NEAR(centroid.IntraCentreY, 90.4 + shiftDark, 0.05);
  EXPECT_NEAR(centroid.ExtraCentreX, 104.3 + shiftDark, 0.05);
  EXPECT_NEAR(centroid.ExtraCentreY, 87.4 + shiftBright, 0.05);
  // In numbers: -4 + 2.25 + 1.8 = 0.05 in x, and 3 - 1.8 - 2.25 = -1.05 in y. Going by the
  // centroids, the pair looks almost aligned in x although the discs lie 4 px apart.
  EXPECT_NEAR(centroid.OffsetX, -4 + shiftBright - shiftDark, 0.1);
  EXPECT_NEAR(centroid.OffsetY, 3 + shiftDark - shiftBright, 0.1);
  // Both measure the same discs; the consistency figure is how far the two
  // methods' offsets disagree.
  EXPECT_NEAR(edge.DiscCentreDistance, std::hypot(centroid.OffsetX - edge.OffsetX, centroid.OffsetY - edge.OffsetY),
              1e-9);
  // The centroid offset is off by about 4.05 px on both axes, a length of about 5.7 px; the limit
  // of 4.5 leaves room for the small shift of the fitted edges.
  EXPECT_GT(edge.DiscCentreDistance, 4.5);
  // Exact equality holds because both measurements are made whichever method is chosen; the method
  // decides just which centres are used for the cut.
  EXPECT_EQ(edge.DiscCentreDistance, centroid.DiscCentreDistance);
  // MeasureDisc has to report the centre of the edge here. A flux centroid would lie 2.25 px off
  // the middle and miss the 0.1 px tolerance.
  ExpectCentred(edge.IntraImage, r, "INTRA by the edge");
}

TEST(PupilMapping, WithoutRegistrationBothAreCutAboutOneCentre) {
  const TPair p = OffsetPair(100.3, 90.4, 104.3, 87.4);
  TRegistrationOptions o = Options();
  o.Enabled = false;
  TPupilMappingResult r;
  MapPupils(r, p.intra, p.extra, o);
  EXPECT_FALSE(r.Registered);
  // The shared centre is the midpoint of the two measured ones: (100.3 + 104.3) / 2 = 102.3 and
  // (90.4 + 87.4) / 2 = 88.9.
  EXPECT_NEAR(r.IntraCentreX, 102.3, 0.05);
  EXPECT_NEAR(r.IntraCentreY, 88.9, 0.05);
  EXPECT_EQ(r.IntraCentreX, r.ExtraCentreX);
  EXPECT_EQ(r.OffsetX, 0);
  EXPECT_EQ(r.OffsetY, 0);
  // The discs keep their offset against each other.
  TDiscMeasurement di, de;
  ASSERT_TRUE(MeasureDisc(r.IntraImage, 0, di));
  ASSERT_TRUE(MeasureDisc(r.ExtraImage, 0, de));
  // Taken as EXTRA minus INTRA, so the signs are the reverse of OffsetX and OffsetY in the
  // registered case.
  EXPECT_NEAR(de.CentreX - di.CentreX, 4, 0.1);
  EXPECT_NEAR(de.CentreY - di.CentreY, -3, 0.1);
  // A common centre has a meaning only if both images share one pixel frame, so a single extra
  // column is refused.
  EXPECT_EQ(MappingError(p.intra, DiscImage(201, 180, TDiscSpec{104.3, 87.4, 30, 0, 900}), o),
            "Without registration, paired images must have identical dimensions.");
  // Registration on: images of different sizes are fine.
  EXPECT_EQ(MappingError(p.intra, DiscImage(231, 190, TDiscSpec{120, 97, 30, 0, 900}), Options()), "");
}

TEST(PupilMapping, OffsetAboveTheMaximumShiftIsAWarning) {
  // The warning prints the offset with the display separator, so it is fixed here before the text
  // is compared.
  SetDisplayDecimalSeparator('.');
  const TPair p = OffsetPair(100, 90, 97, 86);  // offset (3, 4), length 5
  TRegistrationOptions o = Options();
  o.MaxShiftPx = 3;
  TPupilMappingResult r;
  MapPupils(r, p.intra, p.extra, o);
  EXPECT_EQ(r.Warnings, "disc offset 5.0 px exceeds max shift 3 px");
  // The warning does not stop the mapping: both images are still cut, to one size.
  EXPECT_EQ(r.IntraImage.Width(), r.ExtraImage.Width());
  o.MaxShiftPx = 0;  // no limit
  // The same result object is used again, so this also checks that the warning of the previous
  // call is cleared.
  MapPupils(r, p.intra, p.extra, o);
  EXPECT_EQ(r.Warnings, "");
  o.MaxShiftPx = 6;
  MapPupils(r, p.intra, p.extra, o);
  EXPECT_EQ(r.Warnings, "");
}

TEST(PupilMapping, PupilScaleEnlargesAndConservesFlux) {
  // Background and noise are 0, so the sum over the image is the flux of the disc alone and can be
  // compared before and after scaling.
  const TDoubleImage intra = DiscImage(200, 200, TDiscSpec{99.6, 100.2, 30, 0, 900}, 0, 0);
  const TDoubleImage extra = DiscImage(200, 200, TDiscSpec{100.4, 99.7, 30, 0, 900}, 0, 0);
  TRegistrationOptions o = Options();
  o.PupilScaleIntra = 1.1;
  o.PupilScaleExtra = -2;  // counts as 1
  TPupilMappingResult r;
  MapPupils(r, intra, extra, o);
  EXPECT_EQ(r.PupilScaleIntra, 1.1);
  EXPECT_EQ(r.PupilScaleExtra, 1.0);
  TDiscCircleFit fi, fe;
  ASSERT_TRUE(FitDiscCircle(r.IntraImage, fi));
  ASSERT_TRUE(FitDiscCircle(r.ExtraImage, fe));
  // The ratio is compared and not the radii themselves, because the fitted circle lies slightly
  // outside the half-height edge; that excess largely cancels in the division.
  EXPECT_NEAR(fi.RadiusPx / fe.RadiusPx, 1.1, 0.005);
  double in = 0, out = 0;
  for (double v : intra.Flat()) in += v;
  for (double v : r.IntraImage.Flat()) out += v;
  // Scaling by 1.1 spreads the disc over 1.21 times as many pixels, so the values must fall by the
  // same factor to keep the sum: 900 / 1.21 is about 743.8.
  EXPECT_NEAR(out / in, 1.0, 0.002);
  // The plateau is lowered by 1 / 1.21.
  EXPECT_NEAR(r.IntraImage[r.IntraImage.Height() / 2][r.IntraImage.Width() / 2], 900 / 1.21, 1);
}

TEST(PupilMapping, GradientCorrelationMethod) {
  const TPair p = OffsetPair(100.3, 90.4, 104.3, 87.4);
  TPupilMappingResult r;
  MapPupils(r, p.intra, p.extra, Options(TRegistrationMethod::rmGradientCorrelation));
  EXPECT_TRUE(r.Registered);
  EXPECT_NEAR(r.OffsetX, -4, 0.05);
  EXPECT_NEAR(r.OffsetY, 3, 0.05);
  // With both pupil scales at 1 the registration's figures and crops are passed on unchanged,
  // hence the exact comparisons from here on.
  EXPECT_EQ(r.OffsetX, r.Registration.ShiftX);
  EXPECT_EQ(r.Correlation, r.Registration.Correlation);
  EXPECT_EQ(r.DiscCentreDistance, r.Registration.CentreMismatchPx);
  EXPECT_EQ(r.IntraCentreX, r.Registration.IntraCentreX);
  EXPECT_EQ(r.ExtraCentreY, r.Registration.ExtraCentreY);
  EXPECT_EQ(r.IntraImage, r.Registration.IntraCrop);
  EXPECT_EQ(r.ExtraImage, r.Registration.ExtraCrop);
  // The warning comes with the method and not from a measured error: this pair is recovered to
  // within 0.05 px and still carries it.
  EXPECT_EQ(r.Warnings, "gradient-correlation registration is biased on aberrated discs");
  ExpectCentred(r.IntraImage, 30, "INTRA");
  ExpectCentred(r.ExtraImage, 30, "EXTRA");

  TRegistrationOptions o = Options(TRegistrationMethod::rmGradientCorrelation);
  o.PupilScaleExtra = 0.9;
  MapPupils(r, p.intra, p.extra, o);
  EXPECT_EQ(r.Warnings, "correlation registration: pupil scaling applied as a second resampling; "
                        "gradient-correlation registration is biased on aberrated discs");
  // Scaling EXTRA alone must not leave the pair with unequal sizes.
  EXPECT_EQ(r.IntraImage.Width(), r.ExtraImage.Width());
  // The radius follows the scale: 30 * 0.9 = 27.
  ExpectCentred(r.ExtraImage, 27, "scaled EXTRA");
}

TEST(PupilMapping, GradientCorrelationDoesNotNeedTheDiscMeasurement) {
  // With the largest obstruction the measurement fails on its plateau; the
  // correlation still maps the pair.
  const TPair p = OffsetPair(100.3, 90.4, 104.3, 87.4);
  TRegistrationOptions o = Options(TRegistrationMethod::rmGradientCorrelation);
  o.Obstruction = 0.95;
  TPupilMappingResult r;
  MapPupils(r, p.intra, p.extra, o);
  // In this method a failed measurement is recorded in the disc's Valid and FailReason and the
  // mapping goes on.
  EXPECT_FALSE(r.IntraDisc.Valid);
  EXPECT_EQ(r.IntraDisc.FailReason, "plateau region too small");
  EXPECT_EQ(r.Warnings, "gradient-correlation registration is biased on aberrated discs");
  o.Method = TRegistrationMethod::rmDiscCentroid;
  // The disc methods take their centres from the measurement, so the same failure ends the mapping
  // here.
  EXPECT_EQ(MappingError(p.intra, p.extra, o), "INTRA disc measurement failed: plateau region too small");
  // Switched off, the correlation is not used: the disc methods' road.
  o.Method = TRegistrationMethod::rmGradientCorrelation;
  o.Enabled = false;
  EXPECT_EQ(MappingError(p.intra, p.extra, o), "INTRA disc measurement failed: plateau region too small");
}

TEST(PupilMapping, BadInputSentences) {
  const TPair p = OffsetPair(100.3, 90.4, 104.3, 87.4);
  const TDoubleImage empty(200, 180, 100.0);
  // A radius of 0.1 px and a level of 0 leave nothing but background and noise.
  const TDoubleImage noise = DiscImage(200, 180, TDiscSpec{0, 0, 0.1, 0, 0}, 100, 5, 3);
  // In the border case the centre lies 9 px from the left edge; less the margin of 2 that leaves a
  // half-size of 7, which the mapping refuses.
  struct {
    const char* name;
    TDoubleImage intra, extra;
    TRegistrationOptions options;
    std::string error;
  } cases[] = {
      {"no star in INTRA", empty, p.extra, Options(), "INTRA disc measurement failed: no disc above background"},
      {"noise only in EXTRA", p.intra, noise, Options(), "EXTRA disc measurement failed: no disc above background"},
      {"no star, edge method", p.intra, empty, Options(TRegistrationMethod::rmDiscEdge),
       "EXTRA disc measurement failed: no disc above background"},
      {"no star, correlation", empty, p.extra, Options(TRegistrationMethod::rmGradientCorrelation),
       "Cannot determine the INTRA disk center."},
      {"tiny INTRA", TDoubleImage(12, 12, 5.0), p.extra, Options(), "INTRA disc measurement failed: image too small"},
      {"tiny, correlation", TDoubleImage(12, 12, 5.0), p.extra, Options(TRegistrationMethod::rmGradientCorrelation),
       "The images are too small for registration."},
      {"disc 9 px from the border", DiscImage(200, 180, TDiscSpec{9, 90, 6, 0, 900}, 100, 1), p.extra, Options(),
       "The disc is too close to the image border for centring."},
  };
  for (auto& c : cases) EXPECT_EQ(MappingError(c.intra, c.extra, c.options), c.error) << c.name;

  // Absurd pupil scales.
  TRegistrationOptions o = Options();
  // NaN and infinity are not replaced by 1 as a negative scale is; they reach the resampling check
  // and throw.
  o.PupilScaleIntra = kNaN;
  EXPECT_EQ(MappingError(p.intra, p.extra, o), "Invalid resampling parameters.");
  o.PupilScaleIntra = std::numeric_limits<double>::infinity();
  EXPECT_EQ(MappingError(p.intra, p.extra, o), "Invalid resampling parameters.");
  // A tiny positive scale is taken as given. The distances from centre to border shrink with it to
  // almost nothing, so no half-size remains after the margin.
  o.PupilScaleIntra = 1e-9;
  EXPECT_EQ(MappingError(p.intra, p.extra, o), "The disc is too close to the image border for centring.");
  o.Method = TRegistrationMethod::rmGradientCorrelation;
  // The correlation cuts its crops before the pupil scale is applied, so the same scale fails at a
  // later step and with another sentence.
  EXPECT_EQ(MappingError(p.intra, p.extra, o), "Pupil scaling leaves too small an image.");
  o.Method = TRegistrationMethod::rmDiscCentroid;
  o.PupilScaleIntra = 1e9;  // maps a single point over the whole output: no failure, no crash
  TPupilMappingResult r;
  MapPupils(r, p.intra, p.extra, o);
  // The enlarged INTRA has room to spare, so EXTRA's 87.4 px to the top still set the side: 2 * 85
  // = 170.
  EXPECT_EQ(r.IntraImage.Width(), 170);  // still limited by EXTRA
  for (double v : r.IntraImage.Flat()) ASSERT_TRUE(std::isfinite(v));
}

TEST(PupilMapping, CubicKernelAndBicubicSampling) {
  const struct {
    double t, k;
  } table[] = {{0, 1}, {0.5, 0.5625}, {-0.5, 0.5625}, {1, 0}, {1.5, -0.0625}, {-1.5, -0.0625}, {2, 0}, {3, 0}};
  // Halfway between two pixels the four weights are -0.0625, 0.5625, 0.5625 and -0.0625. They add
  // up to 1, so a flat area keeps its value.
  for (const auto& e : table) EXPECT_DOUBLE_EQ(CubicKernel(e.t), e.k) << e.t;
  // Keys' kernel reproduces a linear ramp exactly away from the borders.
  TDoubleImage ramp(20, 16, 0.0);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 20; ++x) ramp[y][x] = 3 * x + 2 * y;
  // The sampler takes x before y, while the image is indexed by row first: 3 * 5.3 + 2 * 7.6 =
  // 31.1.
  EXPECT_NEAR(SampleBicubic(ramp, 5.3, 7.6), 31.1, 1e-12);
  // On whole coordinates the kernel is 1 at the pixel itself and 0 at its neighbours, so the pixel
  // value comes back: 30 + 6 = 36.
  EXPECT_NEAR(SampleBicubic(ramp, 10, 3), 36, 1e-12);
  // Indices clamp at the borders: far outside reads the corner pixel.
  EXPECT_NEAR(SampleBicubic(ramp, -50, -50), 0, 1e-12);
  EXPECT_NEAR(SampleBicubic(ramp, 100, 100), 3 * 19 + 2 * 15, 1e-12);
}

TEST(PupilMapping, ResampleCentred) {
  // The value x + 100 * y names its own column and row, so swapped axes or a shift by one pixel
  // would show in the result.
  TDoubleImage img(20, 20, 0.0);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) img[y][x] = x + 100 * y;
  TDoubleImage out;
  // Whole-pixel centre at scale 1: a plain copy, clamped at the border.
  ResampleCentred(out, img, 4, 5, 1, 9, true);
  ASSERT_EQ(out.Width(), 9);
  // The output's middle, index 4, falls on the centre (4, 5). Pixel (i, j) therefore reads row 5 +
  // i - 4 and column 4 + j - 4 = j; for example out[0][0] is img[1][0] = 100.
  for (int i = 0; i < 9; ++i)
    for (int j = 0; j < 9; ++j) EXPECT_EQ(out[i][j], img[std::max(0, 5 + i - 4)][j]) << i << " " << j;
  // Scale 2 about the centre: half steps, values divided by 4.
  ResampleCentred(out, img, 10, 10, 2, 9, true);
  EXPECT_NEAR(out[4][4], img[10][10] / 4, 1e-9);
  // Two output pixels to the right are one input pixel at scale 2: column 10 + (6 - 4) / 2 = 11,
  // so 1011 / 4 = 252.75.
  EXPECT_NEAR(out[4][6], (img[10][11]) / 4, 1e-9);
  // One output row is half an input row, worth 50 here: (1010 + 50) / 4 = 265.
  EXPECT_NEAR(out[5][4], (img[10][10] + 50) / 4, 1e-9);
  // With the last argument false the division by the squared scale is left out and the values keep
  // their level.
  ResampleCentred(out, img, 10, 10, 2, 9, false);
  EXPECT_NEAR(out[5][4], img[10][10] + 50, 1e-9);
  // The resampler itself rejects a scale that is not positive; MapPupils has already turned a
  // negative one into 1 before it gets here.
  for (double scale : {0.0, -1.0, kNaN}) EXPECT_THROW(ResampleCentred(out, img, 10, 10, scale, 9, true), EKelvoError);
  try {
    // A side of 7 is refused, while the calls above with 9 succeed.
    ResampleCentred(out, img, 10, 10, 1, 7, true);
    FAIL();
  } catch (const EKelvoError& e) {
    EXPECT_STREQ(e.what(), "Invalid resampling parameters.");
  }
}

TEST(PupilMapping, EdgeCorrelation) {
  const TDoubleImage a = DiscImage(64, 64, TDiscSpec{32, 32, 15, 0, 900}, 100, 2, 1);
  const TDoubleImage b = DiscImage(64, 64, TDiscSpec{32, 32, 15, 0, 900}, 100, 2, 2);
  const TDoubleImage moved = DiscImage(64, 64, TDiscSpec{38, 30, 15, 0, 900}, 100, 2, 2);
  EXPECT_NEAR(EdgeCorrelation(a, a), 1, 1e-12);
  EXPECT_GT(EdgeCorrelation(a, b), 0.95);
  EXPECT_LT(EdgeCorrelation(a, moved), EdgeCorrelation(a, b));
  // Unequal sizes, images too narrow for an edge and images without contrast give 0 and no
  // exception. ShiftedCorrelation, by contrast, answers -1 when there is no variance.
  EXPECT_EQ(EdgeCorrelation(a, TDoubleImage(63, 64, 1.0)), 0);
  EXPECT_EQ(EdgeCorrelation(TDoubleImage(2, 9, 1.0), TDoubleImage(2, 9, 3.0)), 0);
  EXPECT_EQ(EdgeCorrelation(a, TDoubleImage(64, 64, 3.0)), 0);
}

TEST(ArtificialStar, SphericalTermOfTheSourceDistance) {
  TInstrumentParams inst;
  inst.ApertureMm = 200;
  inst.FocalLengthMm = 1000;
  EXPECT_NEAR(ArtificialStarSphericalNm(inst, 100), 125, 1e-9);
  inst.ApertureMm = 100;
  // Halving the aperture divides the term by 16 and halving the distance doubles it: 125 / 16 * 2
  // = 15.625.
  EXPECT_NEAR(ArtificialStarSphericalNm(inst, 50), 15.625, 1e-9);
  // A distance that is zero, negative or NaN, or a focal length of 0, gives 0, which callers treat
  // as nothing to correct.
  EXPECT_EQ(ArtificialStarSphericalNm(inst, 0), 0);
  EXPECT_EQ(ArtificialStarSphericalNm(inst, -5), 0);
  EXPECT_EQ(ArtificialStarSphericalNm(inst, kNaN), 0);
  inst.FocalLengthMm = 0;
  EXPECT_EQ(ArtificialStarSphericalNm(inst, 50), 0);
}

// A result whose raw map is astigmatism plus the point source's rho^4 term.
TWavefrontResult ArtificialStarResult(double w040, double radius, TDoubleImage& astigmatism) {
  TWavefrontResult r;
  r.Mask = BuildPupilMask(65, 65, 32, 32, radius, 0);
  astigmatism = TDoubleImage(65, 65, 0.0);
  r.RawMap = TDoubleImage(65, 65, 0.0);
  for (int y = 0; y < 65; ++y)
    for (int x = 0; x < 65; ++x) {
      // Outside the mask both maps stay 0, which lets the tests compare them over the whole image.
      if (!r.Mask[y][x]) continue;
      const double dx = (x - 32) / radius, dy = (y - 32) / radius;
      const double q2 = dx * dx + dy * dy;
      astigmatism[y][x] = 40 * (dx * dx - dy * dy);
      // q2 is already rho squared, so its square is the rho^4 term; at the rim, where rho = 1, it
      // equals w040.
      r.RawMap[y][x] = astigmatism[y][x] + w040 * q2 * q2;
    }
  TDoubleImage modal;
  // The fit fills the coefficients and the filtered figures that the correction later updates. The
  // modal map is not needed and is dropped.
  FitAnnularZernike(r.RawMap, r.Mask, TPairSolveOptions{.ZernikeOrder = 4, .RemoveComa = true}, r.Coefficients, modal,
                    r.FilteredMap, r.ModalRmsNm, r.ModalPvNm, r.FilteredRmsNm, r.FilteredPvNm);
  return r;
}

TInstrumentParams Instrument200() {
  TInstrumentParams inst;
  inst.ApertureMm = 200;
  inst.FocalLengthMm = 1000;
  return inst;
}

double Coefficient(const TWavefrontResult& r, int n, int m) {
  for (const auto& c : r.Coefficients)
    if (c.N == n && c.M == m) return c.ValueNm;
  // A missing mode yields NaN, which fails every EXPECT_NEAR, whereas 0 could pass for a removed
  // term.
  return kNaN;
}

TEST(ArtificialStar, CorrectionRemovesTheTermAndRefits) {
  const TInstrumentParams inst = Instrument200();
  TDoubleImage astig;
  TWavefrontResult r = ArtificialStarResult(125, 30, astig);
  const double astigBefore = Coefficient(r, 2, 2);
  // The term shows as spherical aberration of about 125 / (6 sqrt 5) nm RMS.
  ASSERT_NEAR(Coefficient(r, 4, 0), 125 / (6 * std::sqrt(5.0)), 0.3);
  const double filteredBefore = r.FilteredRmsNm;

  EXPECT_NEAR(ApplyArtificialStarCorrection(r, inst, 100, 30), 125, 1e-9);
  double worst = 0;
  for (int y = 0; y < 65; ++y)
    for (int x = 0; x < 65; ++x) worst = std::max(worst, std::fabs(r.RawMap[y][x] - astig[y][x]));
  EXPECT_LT(worst, 1e-9);
  EXPECT_NEAR(Coefficient(r, 4, 0), 0, 1e-9);
  // rho^4 is not pure spherical aberration: it also holds a defocus part, so that coefficient has
  // to vanish as well.
  EXPECT_NEAR(Coefficient(r, 2, 0), 0, 1e-9);
  // The term is rotationally symmetric, so taking it away must leave the astigmatism untouched.
  EXPECT_NEAR(Coefficient(r, 2, 2), astigBefore, 1e-9);
  EXPECT_LT(r.FilteredRmsNm, filteredBefore);
  EXPECT_NEAR(r.FilteredRmsNm, std::fabs(astigBefore), 1e-9);  // only astigmatism is left in the kept modes
  // The removed modes stay removed.
  for (const auto& c : r.Coefficients) {
    // Coma counts as removed because the first fit asked for RemoveComa. The correction is not
    // passed that option, so it has to keep the setting found in the result.
    const bool removed = c.N == 0 || c.N == 1 || (c.N == 2 && c.M == 0) || (c.N == 3 && std::abs(c.M) == 1);
    EXPECT_EQ(c.Use, !removed) << c.N << " " << c.M;
  }
  // Orders 0 to 4 hold 1 + 2 + 3 + 4 + 5 = 15 modes. The order is not an argument of the
  // correction either.
  EXPECT_EQ(r.Coefficients.size(), 15u);  // order 4 kept
}

TEST(ArtificialStar, RadiusFromTheMaskAndNothingToDo) {
  const TInstrumentParams inst = Instrument200();
  TDoubleImage astig;
  // The mask's largest distance from the centre is exactly 30 px (on the axes).
  TWavefrontResult r = ArtificialStarResult(125, 30, astig);
  // A radius of 0 makes the correction take it from the mask.
  EXPECT_NEAR(ApplyArtificialStarCorrection(r, inst, 100, 0), 125, 1e-9);
  // This pixel lies 30 px left of the centre, on the rim, where a wrong radius shows best: with 31
  // px about 15 nm of the 125 would remain.
  EXPECT_NEAR(r.RawMap[32][2], astig[32][2], 1e-9);
  EXPECT_NEAR(Coefficient(r, 4, 0), 0, 1e-9);

  TWavefrontResult same = ArtificialStarResult(125, 30, astig);
  const TWavefrontResult before = same;
  EXPECT_EQ(ApplyArtificialStarCorrection(same, inst, 0, 30), 0);
  EXPECT_EQ(same.RawMap, before.RawMap);
  EXPECT_EQ(same.Coefficients.size(), before.Coefficients.size());
  TWavefrontResult narrow;
  // Neither mask nor coefficients are set here, so the return of 0 for a one-pixel-wide map must
  // come before those are checked.
  narrow.RawMap = TDoubleImage(1, 10, 1.0);
  EXPECT_EQ(ApplyArtificialStarCorrection(narrow, inst, 100, 30), 0);
}

TEST(ArtificialStar, Sentences) {
  const TInstrumentParams inst = Instrument200();
  TDoubleImage astig;
  TWavefrontResult r = ArtificialStarResult(125, 30, astig);
  // Kept for the last check: the builder is deterministic, so a result rebuilt with the same
  // arguments has this same raw map.
  const TDoubleImage raw = r.RawMap;
  r.Mask = TByteMask(64, 65, 1);
  try {
    ApplyArtificialStarCorrection(r, inst, 100, 30);
    FAIL();
  } catch (const EKelvoError& e) {
    EXPECT_STREQ(e.what(), "Artificial-star correction: wavefront and mask sizes differ.");
  }
  r = ArtificialStarResult(125, 30, astig);
  // The mask fits again, so the size check passes and the call gets as far as the missing
  // coefficients.
  r.Coefficients.clear();
  try {
    ApplyArtificialStarCorrection(r, inst, 100, 30);
    FAIL();
  } catch (const EKelvoError& e) {
    EXPECT_STREQ(e.what(), "Artificial-star correction: no Zernike fit to update.");
  }
  // A refit that fails leaves the result as it was.
  r = ArtificialStarResult(125, 30, astig);
  // A single pixel cannot determine 15 modes, so the refit throws. The corrected map may therefore
  // be stored only once the refit has succeeded, or the result would lose the term yet keep its
  // old coefficients.
  r.Mask = TByteMask(65, 65, 0);
  r.Mask[32][32] = 1;
  EXPECT_THROW(ApplyArtificialStarCorrection(r, inst, 100, 30), EKelvoError);
  EXPECT_EQ(r.RawMap, raw);
  EXPECT_EQ(r.Coefficients.size(), 15u);
}

}  // namespace
