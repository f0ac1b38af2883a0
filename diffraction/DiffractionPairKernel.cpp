#include "diffraction/DiffractionPairKernel.h"

#include <cmath>
#include <limits>

#include "imaging/KelvoErrors.h"

namespace {

void ClearTexts(TAdvancedDiagnostics& d) {
  d.Message.clear();
  d.KernelWarnings.clear();
  d.GridProfileLabel.clear();
  d.SearchMethod.clear();
  d.Backend.clear();
  d.GridRequested.clear();
  d.SorForwardText.clear();
}

}  // namespace

std::string PairMethodName(int kernel) { return kernel == 1 ? "multi-plane joint fit" : "DM (pair)"; }

void InitPairRawImages(TPairRawImages& raw) {
  raw = TPairRawImages{};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  raw.IntraCentreX = raw.IntraCentreY = raw.ExtraCentreX = raw.ExtraCentreY = nan;
}

void SetPairRawImages(TPairRawImages& raw, const TDoubleImage& intra, const TDoubleImage& extra, double intraCentreX,
                      double intraCentreY, double extraCentreX, double extraCentreY, double pixelSizeUm) {
  InitPairRawImages(raw);
  raw.Enabled = intra.Width() > 0 && extra.Width() > 0 && pixelSizeUm > 0;
  raw.IntraImage = &intra;
  raw.ExtraImage = &extra;
  raw.IntraCentreX = intraCentreX;
  raw.IntraCentreY = intraCentreY;
  raw.ExtraCentreX = extraCentreX;
  raw.ExtraCentreY = extraCentreY;
  raw.PixelSizeUm = pixelSizeUm;
}

void RunPairAnalysis(TWavefrontResult& result, const TDoubleImage& intraCrop, const TDoubleImage& extraCrop,
                     const TByteMask& mask, const TInstrumentParams& instrument, const TPairGeometry& geometry,
                     const TAdvancedOptions& options, const TPairRawImages& raw, TAdvancedDiagnostics& diagnostics) {
  (void)raw;  // only the multi-plane kernel cuts its planes from the raw frames
  ClearTexts(diagnostics);
  if (options.PairKernel == 1)
    RaiseError(
        "The multi-plane joint fit of a pair (PairKernel 1) is not available in this version of Skelvane; use the "
        "DM pair fit (PairKernel 0).");
  FitDiffractionModel(result, intraCrop, extraCrop, mask, instrument, geometry, options, diagnostics);
}
