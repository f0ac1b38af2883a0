/*
 * Grades how far a result can be relied on and checks the input images for saturation and mix-ups.
 * GradeReliability starts at the highest grade and lets each finding lower it, and ReliabilityText
 * joins the grade with the reasons. On the image side, CountClippedDiscPixels counts against a
 * level such as the one from FullScaleLevel, and ClippedDiscWarning words the counts of both
 * images. The grading does not run the image checks itself; their texts count only when a caller
 * puts them into the input. InitReliabilityInput resets every field, so it has to come before any
 * are set.
 */
#include "roddier/MeasurementReliability.h"

#include <cmath>
#include <limits>

#include "imaging/TextFormat.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct TGrader {
  int grade = 3;
  std::vector<std::string>* reasons;
  // The grade can only fall, so the order of the findings shapes the list of reasons but not the
  // result. The list may be null when only the grade is wanted.
  void Find(int level, const std::string& text) {
    if (grade > level) grade = level;
    if (reasons) reasons->push_back(text);
  }
};

bool SpreadTooLarge(const TRoddierReliabilityInput& in) {
  // An unknown spread or RMS counts as too large, so missing figures cannot earn the top grade. An
  // RMS of 20 nm allows a spread of up to 5 nm.
  return std::isnan(in.RmsSpreadNm) || std::isnan(in.RmsNm) || !(in.RmsNm > 0) || in.RmsSpreadNm > 0.25 * in.RmsNm;
}

// The search is case-sensitive and the text has been put in upper case, so the phrase must be
// given in upper case too.
bool Contains(const std::string& upper, const char* what) { return upper.find(what) != std::string::npos; }

}  // namespace

void InitReliabilityInput(TRoddierReliabilityInput& input, int mode) {
  input = TRoddierReliabilityInput{};
  input.Mode = mode;
  // NaN stands for "not measured". It makes SpreadTooLarge true, whereas a NaN SorResidual merely
  // skips the convergence check.
  input.RmsNm = kNaN;
  input.RmsSpreadNm = kNaN;
  input.SorResidual = kNaN;
  input.ResidualLimit = 0.001;
}

int GradeReliability(const TRoddierReliabilityInput& in, std::vector<std::string>* reasons) {
  TGrader g{3, reasons};
  const std::string upper = UpperCase(in.AnalysisWarnings);
  // The grade of mode 4 hangs on these phrases in the warning text, so rewording them where they
  // are produced changes the grade.
  const bool unreliable = Contains(upper, "RESULT UNRELIABLE");
  const bool caution = Contains(upper, "RELIABILITY:");
  switch (in.Mode) {
    case 0: g.Find(0, "no result"); break;
    case 1:
      g.Find(2, "single pair: no uncertainty and no repeatability check - measure >= 5 pairs and combine them in "
                "MultiFrame");
      break;
    // The chain reports one finding at most, and the spread is judged only from 5 accepted pairs
    // on.
    case 2:
      if (in.Accepted < 1)
        g.Find(0, "no accepted pair");
      else if (in.Accepted < 2)
        g.Find(2, "one accepted pair: no repeatability check");
      else if (in.Accepted < 5)
        g.Find(2, Fmt("%d accepted pairs: wide uncertainty, >= %d pairs recommended", in.Accepted, 5));
      else if (SpreadTooLarge(in))
        g.Find(2, Fmt("pairs differ: 95 %% interval of the RMS %.1f nm (more than %.0f %% of %.1f nm)", in.RmsSpreadNm,
                      25.0, in.RmsNm));
      // Checked apart from the chain, so it can add a second reason. With 8 pairs, 3 accepted
      // against 5 rejected lowers the grade to 1, while 4 against 4 does not.
      if (in.Total >= 1 && in.Accepted < in.Total - in.Accepted)
        g.Find(1, Fmt("more pairs rejected (%d) than accepted (%d)", in.Total - in.Accepted, in.Accepted));
      break;
    case 3:
      if (in.Accepted < 1)
        g.Find(0, "no solved star");
      else if (in.Accepted < 5)
        g.Find(2, Fmt("%d solved star(s): >= %d recommended", in.Accepted, 5));
      else if (SpreadTooLarge(in))
        g.Find(2, Fmt("stars differ: standard deviation of the RMS %.1f nm (more than %.0f %% of %.1f nm)",
                      in.RmsSpreadNm, 25.0, in.RmsNm));
      if (in.Total >= 1 && in.Accepted < in.Total - in.Accepted)
        g.Find(1, Fmt("more selected stars failed (%d) than solved (%d)", in.Total - in.Accepted, in.Accepted));
      break;
    // Planes at a repeated position do not make up for missing ones: 5 planes at 2 positions still
    // give grade 2.
    case 4:
      if (in.Accepted < 1)
        g.Find(0, "no plane fitted");
      else if (in.Accepted < 3 || in.DistinctPositions < 3)
        g.Find(2, Fmt("%d planes at %d positions: >= %d planes at different positions recommended", in.Accepted,
                      in.DistinctPositions, 3));
      if (unreliable)
        g.Find(0, "plane-weight check of the solver: result unreliable");
      else if (caution)
        g.Find(1, "plane-weight check of the solver: caution");
      break;
    // An unknown mode adds no finding of its own and is graded by the general checks below alone.
    default: break;
  }
  if (!std::isnan(in.SorResidual) && in.SorResidual > in.ResidualLimit)
    g.Find(1, Fmt("SOR not converged (relative residual %.2e)", in.SorResidual));
  if (!in.ExtraWarning1.empty()) g.Find(1, in.ExtraWarning1);
  if (!in.ExtraWarning2.empty()) g.Find(1, in.ExtraWarning2);
  if (!in.InputWarnings.empty()) g.Find(1, "input: " + in.InputWarnings);
  if (!in.UnusableInput.empty()) g.Find(0, "input: " + in.UnusableInput);
  if (!in.AnalysisWarnings.empty() && (in.Mode == 2 || in.Mode == 4) && !unreliable && !caution)
    g.Find(2, "warnings of the analysis: " + in.AnalysisWarnings);
  return g.grade;
}

std::string ReliabilityGradeName(int grade) {
  switch (grade) {
    case 3: return "HIGH";
    case 2: return "NORMAL";
    case 1: return "LIMITED";
    default: return "LOW";
  }
}

std::string ReliabilityText(const TRoddierReliabilityInput& input) {
  std::vector<std::string> reasons;
  const int grade = GradeReliability(input, &reasons);
  std::string t = ReliabilityGradeName(grade);
  if (reasons.empty()) return t + " - repeatable measurement without warnings";
  t += " - ";
  for (std::size_t i = 0; i < reasons.size(); ++i) t += (i ? "; " : "") + reasons[i];
  return t;
}

double FullScaleLevel(const TDoubleImage& image) {
  const std::size_t n = static_cast<std::size_t>(image.Width()) * static_cast<std::size_t>(image.Height());
  const double* p = image.Data();
  // With this start an empty image matches no level and gives NaN. NaN pixels fail the comparison
  // and are passed over.
  double top = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] > top) top = p[i];
  // The brightest pixel must equal a level exactly: a maximum of 65535 returns 65535, one of 65000
  // returns NaN, and CountClippedDiscPixels then counts nothing as clipped.
  for (double level : {255.0, 1023.0, 4095.0, 16383.0, 32767.0, 65535.0, 4294967295.0})
    if (top == level) return level;
  return kNaN;
}

TClippedPixels CountClippedDiscPixels(const TDoubleImage& image, const TByteMask& mask, double level) {
  TClippedPixels r;
  // Images and masks of different size give zero counts, which ClippedDiscWarning does not report.
  if (image.Width() != mask.Width() || image.Height() != mask.Height()) return r;
  for (int y = 0; y < mask.Height(); ++y)
    for (int x = 0; x < mask.Width(); ++x)
      if (mask[y][x]) {
        ++r.Disc;
        if (image[y][x] >= level - 0.5) ++r.Clipped;  // never for a NaN level
      }
  return r;
}

std::string ClippedDiscWarning(const TClippedPixels& intra, const TClippedPixels& extra) {
  auto notable = [](const TClippedPixels& c) {
    // Ten pixels are enough in a disc of any size; below that the share decides, so 6 of 10000
    // count and 4 do not. The test for an empty disc is needed because 0 >= 0 would hold.
    return c.Clipped >= 10 || (c.Disc > 0 && static_cast<double>(c.Clipped) >= 0.0005 * static_cast<double>(c.Disc));
  };
  if (!notable(intra) && !notable(extra)) return std::string();
  auto share = [](const TClippedPixels& c) {
    return c.Disc > 0 ? 100.0 * static_cast<double>(c.Clipped) / static_cast<double>(c.Disc) : 0.0;
  };
  return Fmt("clipped pixels in the disc (INTRA %d of %d = %.2f %%, EXTRA %d of %d = %.2f %%): the camera was "
             "saturated and the intensity there is lost - shorten the exposure",
             intra.Clipped, intra.Disc, share(intra), extra.Clipped, extra.Disc, share(extra));
}

std::string IdenticalPairWarning(const TDoubleImage& intra, const TDoubleImage& extra) {
  // Without the size test two empty images would pass the loop below and be called identical.
  if (intra.Width() < 1 || intra.Height() < 1 || intra.Width() != extra.Width() || intra.Height() != extra.Height())
    return std::string();
  const std::size_t n = static_cast<std::size_t>(intra.Width()) * static_cast<std::size_t>(intra.Height());
  const double* a = intra.Data();
  const double* b = extra.Data();
  // The first difference ends the comparison. NaN is unequal even to itself, so a pair with a NaN
  // pixel is not reported.
  for (std::size_t i = 0; i < n; ++i)
    if (!(a[i] == b[i])) return std::string();
  return "the INTRA and the EXTRA image are identical (the same file twice?): the pair holds no defocus signal and "
         "the result means nothing";
}
