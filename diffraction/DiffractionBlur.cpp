/*
 * Blurs an image by multiplying its spectrum with a Gaussian transfer function, and carries
 * gradients back through the same step. Apply leaves the unblurred spectrum and the transfer in
 * the object, and Adjoint reads both, so it must follow the Apply it belongs to. Both methods work
 * in the plan's one buffer, so calls on the same object must not overlap.
 */
#include "diffraction/DiffractionBlur.h"

#include <cmath>
#include <cstring>

#include "imaging/KelvoErrors.h"

namespace {
// Factors of the exponent -2 pi^2 (sxx fx^2 + 2 sxy fx fy + syy fy^2); the doubled cross term
// explains the second constant.
constexpr double kMinusTwoPi2 = -19.739208802178716;
constexpr double kMinusFourPi2 = -39.47841760435743;

// Needs m >= 1, since zero would be divided forever; NextSmooth235 starts at 2.
bool Smooth235(int m) {
  for (int p : {2, 3, 5})
    while (m % p == 0) m /= p;
  return m == 1;
}

// Signed frequency in cycles per pixel, in FFT order. For size 8, index 3 gives 3/8 and index 4
// gives -4/8.
double Frequency(int index, int size) {
  return index < (size + 1) / 2 ? static_cast<double>(index) / size : static_cast<double>(index - size) / size;
}
}  // namespace

int NextSmooth235(int n) {
  int m = std::max(n, 2);
  while (!Smooth235(m)) ++m;
  return m;
}

// The eigenvalues are m - d and m + d. When neither is negative the input stays bit for bit as it
// was; otherwise the matrix is rebuilt from the clipped values on the same axes. For example (4,
// -1, 0) has eigenvalues 4 and -1 and becomes (4, 0, 0).
void NormaliseBlurCovariance(double& sxx, double& syy, double& sxy) {
  const double d = std::sqrt(std::pow((sxx - syy) / 2, 2) + sxy * sxy), m = (sxx + syy) / 2;
  double lo = m - d, hi = m + d;
  if (lo >= 0 && hi >= 0) return;
  const double theta = 0.5 * std::atan2(2 * sxy, sxx - syy), s = std::sin(theta), c = std::cos(theta);
  if (lo < 0) lo = 0;
  if (hi < 0) hi = 0;
  sxx = s * s * lo + c * c * hi;
  syy = c * c * lo + s * s * hi;
  sxy = (hi - lo) * s * c;
}

void BlurAxes(double sxx, double syy, double sxy, double& major, double& minor, double& angleDeg) {
  NormaliseBlurCovariance(sxx, syy, sxy);
  const double d = std::sqrt(std::pow((sxx - syy) / 2, 2) + sxy * sxy), m = (sxx + syy) / 2;
  major = std::sqrt(std::max(m + d, 0.0));
  minor = std::sqrt(std::max(m - d, 0.0));
  angleDeg = 0.5 * std::atan2(2 * sxy, sxx - syy) * 57.29577951308232;
}

TPlaneBlur::TPlaneBlur(int width, int height) : width_(width), height_(height) {
  if (width < 1 || height < 1) RaiseError("PlaneBlur: model size differs");
  // FFT convolution wraps around, so at least 32 empty pixels keep the blur of one edge from
  // reaching the opposite one at once. A width of 100 needs 132 and is padded to 135.
  padWidth_ = NextSmooth235(width + 32);
  padHeight_ = NextSmooth235(height + 32);
  FFTRectCreate(plan_, padWidth_, padHeight_);
  const std::size_t n = static_cast<std::size_t>(padWidth_) * padHeight_;
  spectrum_.assign(n, TComplexSample());
  transfer_.assign(n, 1.0);
  kxx_.resize(n);
  kyy_.resize(n);
  kxy_.resize(n);
  for (int row = 0; row < padHeight_; ++row) {
    const double fy = Frequency(row, padHeight_);
    for (int col = 0; col < padWidth_; ++col) {
      const double fx = Frequency(col, padWidth_);
      const std::size_t k = static_cast<std::size_t>(row) * padWidth_ + col;
      kxx_[k] = kMinusTwoPi2 * fx * fx;
      kyy_[k] = kMinusTwoPi2 * fy * fy;
      kxy_[k] = kMinusFourPi2 * fx * fy;
    }
  }
}

TPlaneBlur::~TPlaneBlur() { FFTRectFree(plan_); }

void TPlaneBlur::UpdateTransfer(double sxx, double syy, double sxy) {
  // Clipping comes before the cache test, so requests that clip to the same covariance share one
  // transfer.
  NormaliseBlurCovariance(sxx, syy, sxy);
  if (transferValid_ && sxx == cachedSxx_ && syy == cachedSyy_ && sxy == cachedSxy_) return;
  cachedSxx_ = sxx;
  cachedSyy_ = syy;
  cachedSxy_ = sxy;
  transferValid_ = true;
  for (std::size_t k = 0; k < transfer_.size(); ++k)
    transfer_[k] = std::exp(sxx * kxx_[k] + syy * kyy_[k] + sxy * kxy_[k]);
}

void TPlaneBlur::LoadImage(const TDoubleImage& image) {
  TComplexSample* buf = plan_.Buffer;
  // The whole buffer is cleared because the previous transform also filled the padding.
  std::memset(static_cast<void*>(buf), 0, sizeof(TComplexSample) * transfer_.size());
  for (int row = 0; row < height_; ++row)
    for (int col = 0; col < width_; ++col)
      buf[static_cast<std::size_t>(row) * padWidth_ + col] = TComplexSample(image[row][col], 0.0);
}

void TPlaneBlur::ReadImage(TDoubleImage& out) const {
  AllocImage(out, width_, height_, 0.0);
  // The forward and inverse transforms together scale by the number of grid points; this undoes
  // it.
  const double inv = 1.0 / (static_cast<double>(padWidth_) * padHeight_);
  for (int row = 0; row < height_; ++row)
    for (int col = 0; col < width_; ++col)
      out[row][col] = plan_.Buffer[static_cast<std::size_t>(row) * padWidth_ + col].real() * inv;
}

TDoubleImage TPlaneBlur::Apply(const TDoubleImage& model, double sxx, double syy, double sxy) {
  if (model.Width() != width_ || model.Height() != height_) RaiseError("PlaneBlur: model size differs");
  UpdateTransfer(sxx, syy, sxy);
  LoadImage(model);
  FFTRectExecute(plan_, false);
  TComplexSample* buf = plan_.Buffer;
  // Saved before the multiplication, because Adjoint needs the spectrum of the unblurred model.
  std::memcpy(static_cast<void*>(spectrum_.data()), buf, sizeof(TComplexSample) * spectrum_.size());
  for (std::size_t k = 0; k < transfer_.size(); ++k) buf[k] *= transfer_[k];
  hasSpectrum_ = true;
  FFTRectExecute(plan_, true);
  TDoubleImage out;
  ReadImage(out);
  return out;
}

void TPlaneBlur::Adjoint(const TDoubleImage& gradient, TDoubleImage& modelGradient, double& dSxx, double& dSyy,
                         double& dSxy) {
  if (!hasSpectrum_) RaiseError("PlaneBlur: Adjoint without Apply");
  if (gradient.Width() != width_ || gradient.Height() != height_) RaiseError("PlaneBlur: model size differs");
  LoadImage(gradient);
  FFTRectExecute(plan_, false);
  TComplexSample* g = plan_.Buffer;
  double sxx = 0, syy = 0, sxy = 0;
  for (std::size_t k = 0; k < transfer_.size(); ++k) {
    // By Parseval's theorem the derivative for each covariance term is the sum of Re(conj(G) M) T
    // k over the grid, divided by the number of points. G must still be unfiltered here, so g[k]
    // is multiplied only afterwards.
    const double e = (g[k].real() * spectrum_[k].real() + g[k].imag() * spectrum_[k].imag()) * transfer_[k];
    sxx += e * kxx_[k];
    syy += e * kyy_[k];
    sxy += e * kxy_[k];
    // The transfer is real, so the adjoint of the blur is the same multiplication.
    g[k] *= transfer_[k];
  }
  const double n = static_cast<double>(padWidth_) * padHeight_;
  dSxx = sxx / n;
  dSyy = syy / n;
  dSxy = sxy / n;
  FFTRectExecute(plan_, true);
  ReadImage(modelGradient);
}
