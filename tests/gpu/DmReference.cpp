/*
 * Builds a seeded pupil, wavefront and detector problem and computes its diffraction images by
 * plain summation. MakeProblem fills parallel arrays of indices and weights; ReferenceModel
 * follows them from wavefront to pupil field, to spectrum, to detector pixels. ReferenceSse runs
 * that model and compares it with the observed image of the same plane. The wavefront is passed in
 * separately, so p.wavefront is not read by the model.
 */
#include "tests/gpu/DmReference.h"

#include <cmath>
#include <complex>
#include <random>

Problem MakeProblem(int n, int width, int height, int s, unsigned seed) {
  Problem p;
  p.n = n;
  p.width = width;
  p.height = height;
  p.s = s;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  // For n = 16 the centre is 7.5 and the radius 4, so the pupil spans cells 4 to 11 in both
  // directions.
  const double c0 = (n - 1) / 2.0, radius = n / 4.0;
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) {
      const double dx = c - c0, dy = r - c0;
      const double rho2 = (dx * dx + dy * dy) / (radius * radius);
      if (rho2 > 1) continue;
      p.grid.push_back(r * n + c);
      // The pupil's square [-radius, radius]^2 spread over the wavefront cells.
      const double wx = (dx / radius + 1) / 2 * (width - 1) * 0.999;
      // The factor 0.999 keeps the upper neighbour inside the raster: for height 8 the largest wy
      // is 6.993, giving cell 6 and neighbour 7.
      const double wy = (dy / radius + 1) / 2 * (height - 1) * 0.999;
      const bool outside = (r + c) % 11 == 0;  // some points take no wavefront value
      // A negative bx marks a point without wavefront value. The other arrays still get an entry,
      // so one index serves them all.
      p.bx.push_back(outside ? -1 : int(std::floor(wx)));
      p.by.push_back(outside ? 0 : int(std::floor(wy)));
      p.bu.push_back(wx - std::floor(wx));
      p.bv.push_back(wy - std::floor(wy));
      // The constant three waves turn the phase by whole circles and leave the field unchanged
      // apart from rounding.
      p.defocus[0].push_back(1.7 * p.wavelength * rho2 + 3.0 * p.wavelength);
      p.defocus[1].push_back(-1.3 * p.wavelength * rho2);
    }
  const int entries = s * s * width * height;
  for (int pl = 0; pl < 2; ++pl) {
    for (auto& t : p.off[pl]) t.resize(size_t(entries));
    p.fx[pl].resize(size_t(entries));
    p.fy[pl].resize(size_t(entries));
    for (int j = 0; j < entries; ++j) {
      // Both positions stay below n - 1.001, so r and c are at most n - 2 and the +1 neighbours
      // exist.
      const double fr = uni(rng) * (n - 1.001), fc = uni(rng) * (n - 1.001);
      const int r = int(fr), c = int(fc);
      // Plane 1 reads around the spectrum's origin too, wrapping like the DFT.
      const int r1 = pl == 1 ? (r + n / 2) % n : r;
      // For n = 16, r = 7 moves to r1 = 15 and its lower neighbour wraps to row 0.
      const int rr = pl == 1 ? (r1 + 1) % n : r + 1;
      p.off[pl][0][size_t(j)] = r1 * n + c;
      p.off[pl][1][size_t(j)] = r1 * n + c + 1;
      p.off[pl][2][size_t(j)] = rr * n + c;
      p.off[pl][3][size_t(j)] = rr * n + c + 1;
      p.fx[pl][size_t(j)] = fc - c;
      p.fy[pl][size_t(j)] = fr - r;
    }
  }
  // All values come from one generator, so changing the order of the draws changes the problem
  // that a seed yields.
  for (int i = 0; i < p.pixels(); ++i) {
    p.intra.push_back(uni(rng) * 100);
    p.extra.push_back(uni(rng) * 3);
    const double x = double(i % width) / width, y = double(i / width) / height;
    p.wavefront.push_back(80 * std::sin(2.1 * x + 0.3) * std::cos(1.7 * y) + 20 * uni(rng));
  }
  // Observed images of unit flux, as the program uploads them: the model error then
  // measures the model, not the images' scale.
  for (std::vector<double>* image : {&p.intra, &p.extra}) {
    double sum = 0;
    for (double v : *image) sum += v;
    for (double& v : *image) v /= sum;
  }
  return p;
}

// The forward model of one plane normalised to a flux of 1, summed directly in long double.
std::vector<long double> ReferenceModel(const Problem& p, const std::vector<double>& w, int plane) {
  const int n = p.n;
  // Starts as zeros, so cells outside the pupil carry no light.
  std::vector<std::complex<long double>> field(size_t(n) * n);
  const long double two_pi = 6.283185307179586476925286766559L;
  for (int i = 0; i < p.points(); ++i) {
    long double value = 0;
    if (p.bx[size_t(i)] >= 0) {
      const int x = p.bx[size_t(i)], y = p.by[size_t(i)];
      const long double u = p.bu[size_t(i)], v = p.bv[size_t(i)];
      auto W = [&](int xx, int yy) { return (long double)w[size_t(yy) * p.width + xx]; };
      value =
          (1 - u) * (1 - v) * W(x, y) + u * (1 - v) * W(x + 1, y) + (1 - u) * v * W(x, y + 1) + u * v * W(x + 1, y + 1);
    }
    // Wavefront and defocus share the wavelength's unit: a sum of 275 at wavelength 550 gives a
    // phase of pi.
    const long double phase = two_pi * (value + p.defocus[plane][size_t(i)]) / p.wavelength;
    field[size_t(p.grid[size_t(i)])] = std::polar(1.0L, phase);
  }
  // Unnormalised forward DFT with the exponent sign minus, cell (r, c) at r n + c.
  std::vector<std::complex<long double>> rows(field.size()), spectrum(field.size());
  for (int y = 0; y < n; ++y)
    for (int c = 0; c < n; ++c) {
      std::complex<long double> acc = 0;
      // Reducing c * x modulo n in integers keeps the angle below one turn without rounding: 15 *
      // 15 with n = 16 becomes 1.
      for (int x = 0; x < n; ++x)
        acc += field[size_t(y) * n + x] * std::polar(1.0L, -two_pi * ((long double)(c * x % n) / n));
      rows[size_t(y) * n + c] = acc;
    }
  // The second pass transforms the columns of the row results, which needs the first pass to be
  // complete.
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) {
      std::complex<long double> acc = 0;
      for (int y = 0; y < n; ++y)
        acc += rows[size_t(y) * n + c] * std::polar(1.0L, -two_pi * ((long double)(r * y % n) / n));
      spectrum[size_t(r) * n + c] = acc;
    }
  const int k2 = p.s * p.s;
  std::vector<long double> model(size_t(p.pixels()));
  long double flux = 0;
  for (int i = 0; i < p.pixels(); ++i) {
    long double m = 0;
    for (int k = 0; k < k2; ++k) {
      const size_t j = size_t(i) * k2 + k;
      // Interpolation acts on intensities, the squared magnitudes, not on complex amplitudes.
      auto I = [&](int t) { return std::norm(spectrum[size_t(p.off[plane][t][j])]); };
      const long double fx = p.fx[plane][j], fy = p.fy[plane][j];
      m += (1 - fx) * (1 - fy) * I(0) + fx * (1 - fy) * I(1) + (1 - fx) * fy * I(2) + fx * fy * I(3);
    }
    model[size_t(i)] = m / k2;
    flux += model[size_t(i)];
  }
  // Dividing by the total cancels the scale of the unnormalised DFT.
  for (long double& m : model) m /= flux;
  return model;
}

// The model error of one plane: squared differences of the normalised model and the
// observed image.
long double ReferenceSse(const Problem& p, const std::vector<double>& w, int plane) {
  const std::vector<long double> model = ReferenceModel(p, w, plane);
  const std::vector<double>& obs = plane == 0 ? p.intra : p.extra;
  long double sse = 0;
  for (int i = 0; i < p.pixels(); ++i) {
    const long double d = model[size_t(i)] - obs[size_t(i)];
    sse += d * d;
  }
  return sse;
}
