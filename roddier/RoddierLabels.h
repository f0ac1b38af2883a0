// Texts that accompany a result: astigmatism against the differential
// ellipticity of the disc edges, measurement advice, and the labels of the SOR
// relaxation factor, convergence and disc-edge mode. Numbers use the display
// decimal separator.
#pragma once

#include <string>

#include "roddier/RoddierTypes.h"

// Root of the sum of squares of the (2, +-2) values; NaN when there is none.
double AstigmatismRms(const TZernikeCoefficientArray& coefficients);
double AstigmatismToEdgeEllipticity(double astigmatismNm, double fNumber, double effectivePixelUm);
// Advice lines, each Indent + line + CR LF; empty when nothing to advise.
void MeasurementAdvice(std::string& text, double ellipticityPx, double discDiameterPx, int pairCount,
                       const std::string& indent);
std::string SorOmegaLabel();
std::string SorConvergenceLabel(double residual);
std::string SorEdgeModeLabel();
