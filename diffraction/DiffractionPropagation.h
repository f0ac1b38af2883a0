// Scalar diffraction from the exit pupil to the measurement planes: the
// sampling plan shared by all planes of a fit and the propagator with its
// adjoint, which carry the cost of the whole multi-plane fit.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "compute/DiffractionGpuHandle.h"
#include "diffraction/DiffractionData.h"
#include "imaging/FftService.h"
#include "imaging/ImageTypes.h"

// The build's switch for GPU propagation; RODDIER_MP_GPU = "0" turns it off.
constexpr bool DiffractionGpuPropagation = true;
// Whether propagators try the GPU: the switch above and RODDIER_MP_GPU, read
// when the diffraction unit starts (or at the first question when it was not
// started).
bool DiffractionGpuAllowed();
// Reads RODDIER_MP_GPU again (the diffraction unit's start).
void ReadDiffractionGpuSetting();

struct TPlaneGeometry {
  int Width = 0;
  int Height = 0;
  double PitchXUm = 0.0;
  double PitchYUm = 0.0;
  double CenterX = 0.0;
  double CenterY = 0.0;
  double Rotation = 0.0;
  bool MirrorX = false;
  bool MirrorY = false;
  double PositionMm = 0.0;
  double WavelengthNm = 0.0;  // 0 = reference wavelength
};
using TPlaneGeometryArray = std::vector<TPlaneGeometry>;

struct TPropagationOptions {
  int Mode = 0;  // 0 focal scale (L = f), 1 Fresnel (L = f + z)
  int PupilSamples = 0;
  int Padding = 0;
  int FftSize = 0;
  int FftLimit = 0;
  int PixelSubsamples = 0;
  double CoverageMargin = 0.0;
  double FftSamplesPerPixel = 0.0;
  bool ExactDefocus = false;
  double BandNm = 0.0;
  int BandSamples = 0;
  // The FFT size when none is set: the next power of two instead of the
  // smallest even 2-3-5 size (RODDIER_MP_FFT = "pow2", for comparisons).
  bool PowerOfTwoFft = false;
};

struct TPropagationPlan {
  int PupilSamples = 0;
  int FftSize = 0;
  int PixelSubsamples = 0;
  double PupilStepMm = 0.0;
  int Mode = 0;
  bool ExactDefocus = false;
  double BandNm = 0.0;
  int BandSamples = 0;
  TDoubleVector FftStepUm;
  TDoubleVector FieldUm;
  TDoubleVector SpanUm;
  TDoubleVector DiscUm;
  TDoubleVector SamplesPerPixel;
  TDoubleVector EdgePhaseStep;
  std::string Description;  // lines separated by CR LF
};

void DefaultPropagationOptions(TPropagationOptions& options);
void PlaneGeometryFromPlane(TPlaneGeometry& geometry, const TMeasurementPlane& plane);
double PropagationDistance(int mode, double f, double z);
void DetectorToFocal(const TPlaneGeometry& g, double dx, double dy, double& x, double& y);
double DetectorSpan(const TPlaneGeometry& g, double discRadiusUm);
bool IsEvenSmooth235(int n);
void ExpandSpectralPlanes(TPlaneGeometryArray& result, const TPlaneGeometryArray& planes, double referenceNm,
                          double bandNm, int count);
bool BuildPropagationPlan(double gridWidthMm, double focalLengthMm, double wavelengthNm,
                          const TPlaneGeometryArray& planes, const TPropagationOptions& options, TPropagationPlan& plan,
                          std::string& reason);

// Defocus OPD in nm at squared pupil radius r2 (mm^2) of a plane at z (mm) with
// propagation distance L; positive for z > 0.
double DefocusOpd(bool exact, double z, double f, double l, double r2);

// FFTW threads of each plane's transforms when Planes of them run side by
// side: RODDIER_MP_FFT_THREADS, else the processor count capped at 16 shared
// among the planes (at least 1).
int PlaneFftThreads(int planes);

// The detector sampling of one sampled plane: four FFT cells and the two
// interpolation fractions of every pixel sub-sample, built once per geometry.
struct TPlaneSampling {
  TPlaneGeometry Geometry;
  TDoubleVector DefocusOpdNm;
  TIntArray Index00;
  TIntArray Index10;
  TIntArray Index01;
  TIntArray Index11;
  TDoubleVector FracX;
  TDoubleVector FracY;
  // Without rotation the cells separate and the tables above stay empty: row
  // cells (times U) and fractions per pixel row and sub-row, column cells and
  // fractions per pixel column and sub-column.
  bool Separable = false;
  TIntArray RowCell0, RowCell1, ColumnCell0, ColumnCell1;
  TDoubleVector RowFrac, ColumnFrac;
  double Scale = 0.0;
};

class TMultiPlanePropagator {
 public:
  TMultiPlanePropagator(const TPupilModel& pupil, const TPlaneGeometryArray& planes, const TPropagationPlan& plan);
  virtual ~TMultiPlanePropagator();
  TMultiPlanePropagator(const TMultiPlanePropagator&) = delete;
  TMultiPlanePropagator& operator=(const TMultiPlanePropagator&) = delete;

  // The image of measurement plane PlaneIndex for the OPD (P x P, nm) as the
  // fraction of the star's light per pixel. Keep stores the fields for Adjoint.
  void Simulate(TDoubleImage& model, int planeIndex, const TDoubleImage& opd, bool keep);
  // Adds dJ/dOPD per nm into Gradient (P x P), dJ/d(log amplitude) into the
  // shared amplitude gradient when set, and returns dJ/dCenterX and dJ/dCenterY.
  void Adjoint(int planeIndex, const TDoubleImage& dJdModel, TDoubleImage& gradient, double& gradCenterX,
               double& gradCenterY);
  // Whether SimulatePlanes and AdjointPlanes can run (they raise otherwise):
  // the CPU road of a single wavelength. The other roads keep one plane's
  // fields at a time and are called plane by plane (Simulate, then Adjoint).
  bool RunsPlanesTogether() const { return !gpu_ && spectralSamples_ == 1; }
  // Simulate of every plane at once: Models[p] for *Opds[p]. Each stage is one
  // pooled loop over the rows of all planes and the planes' transforms run
  // side by side; the images are those of Simulate, bit for bit.
  void SimulatePlanes(std::vector<TDoubleImage>& models, const std::vector<const TDoubleImage*>& opds, bool keep);
  // Adjoint of every plane after SimulatePlanes with Keep: plane p adds into
  // *Gradients[p]. Planes that share one gradient image add into it in plane
  // order, so the sum has the bits of Adjoint called plane by plane.
  void AdjointPlanes(const std::vector<const TDoubleImage*>& dJdModels, const std::vector<TDoubleImage*>& gradients,
                     TDoubleVector& gradCenterX, TDoubleVector& gradCenterY);
  void SetLogAmplitude(const TDoubleImage& logAmplitude);
  // The caller's image receives the log-amplitude gradient; empty = off. The
  // image must outlive the propagator or be switched off first.
  void SetAmplitudeGradient(TDoubleImage& target);
  void ClearAmplitudeGradient() { amplitudeGradient_ = nullptr; }
  int PlaneCount() const { return static_cast<int>(planes_.size()); }
  const TPlaneGeometry& GetPlane(int index) const;
  void SetPlane(int index, const TPlaneGeometry& geometry);
  bool UsesGpu() const { return gpu_ != nullptr; }
  const std::string& BackendText() const { return backendText_; }
  const TPropagationPlan& Plan() const { return plan_; }
  int PointCount() const { return pointCount_; }

  // The modal road of the GPU path: a basis uploaded once, then coefficients
  // per evaluation and the modal gradient accumulated on the GPU.
  bool ModesSupported() const;
  // Modes: one row per mode over the caller's samples at (SampleColumns,
  // SampleRows) of the pupil grid of side N.
  bool SetModes(const void* owner, const std::vector<TDoubleVector>& modes, const TIntArray& sampleColumns,
                const TIntArray& sampleRows, int n);
  void ReleaseModes(const void* owner);
  // Model is left empty when the GPU cannot compute it; the caller then uses Simulate.
  void SimulateModes(TDoubleImage& model, int planeIndex, const TDoubleVector& coefficients);
  bool AdjointModes(int planeIndex, const TDoubleImage& dJdModel, double& gradCenterX, double& gradCenterY);
  bool ProjectModes(TDoubleVector& gradient);
  // The 15 values that place sampled plane k for the GPU library.
  MpPlaneGeometry GpuPlaneGeometry(int k) const;

 private:
  double SampleWavelength(int k) const;
  void EnsureSampling(int k);
  void BuildSampling(int k);
  void SimulateSample(int k, TDoubleImage& model, const TDoubleImage& opd, bool keep);
  // What one plane's forward keeps for its adjoint, with the scratch of both:
  // one per measurement plane (the wavelengths of a plane share it), so that
  // the planes of an evaluation can run side by side.
  struct TPlaneWork {
    TFFTPupilPlan Fft;  // its Output is the focal field the adjoint reads
    std::vector<TComplexSample> PupilField;
    TDoubleVector Intensity;  // |field|^2 of the last forward
    TDoubleVector Weights;
    TDoubleVector RowGradX, RowGradY;
    int KeptPlane = -1;  // sampled plane whose fields are kept, -1 none
    TPlaneWork() = default;
    TPlaneWork(const TPlaneWork&) = delete;
    TPlaneWork& operator=(const TPlaneWork&) = delete;
    ~TPlaneWork() { FFTPupilFree(Fft); }
  };
  TPlaneWork& Work(int k);
  void ForgetKeptFields();
  void CheckAdjointArguments(int planeIndex, const TDoubleImage& dJ, const TDoubleImage& gradient) const;
  void ForwardCpu(int k, TDoubleImage& model, const TDoubleImage& opd, bool keep);
  void ForwardCpu(int count, const int* ks, TDoubleImage* const* models, const TDoubleImage* const* opds, bool keep);
  void AdjointSample(int k, const TDoubleImage& dJ, TDoubleImage& gradient, double& gx, double& gy);
  void AdjointCpu(int k, const TDoubleImage& dJ, TDoubleImage& gradient, double& gx, double& gy);
  void AdjointCpu(int count, const int* ks, const TDoubleImage* const* dJs, TDoubleImage* const* gradients, double* gx,
                  double* gy);
  void UpdateSampledPlane(int k, const TPlaneGeometry& g);
  void CheckPlaneIndex(int index) const;
  double WavelengthScale(int k) const { return wavelengthNm_ / SampleWavelength(k); }
  void StartGpu();
  void FallBackToCpu(std::string reason);  // by value: the reason often lives in the context it frees
  bool ForwardGpu(int k, TDoubleImage& model, const TDoubleImage& opd);
  bool AdjointGpu(int k, const TDoubleImage& dJ, TDoubleImage& gradient, double& gx, double& gy);

  TPropagationPlan plan_;
  double wavelengthNm_ = 0.0;
  double focalLengthMm_ = 0.0;
  int pointCount_ = 0;
  TIntArray pointColumn_;
  TIntArray pointRow_;
  TIntArray pointCell_;
  TIntArray rowFirstPoint_;  // first point of each pupil row; P + 1 entries
  TDoubleVector pointAmplitude_;
  TDoubleVector baseAmplitude_;
  TDoubleImage* amplitudeGradient_ = nullptr;
  TDoubleVector pointRadius2_;
  std::vector<TPlaneSampling> samplings_;
  TPlaneGeometryArray planes_;
  int spectralSamples_ = 1;
  TDoubleImage lastSpectralOpd_;
  double amplitudeEnergy_ = 0.0;
  std::vector<std::unique_ptr<TPlaneWork>> work_;
  std::unique_ptr<TDiffractionGpuContext> gpu_;
  int gpuPlane_ = -1;
  std::string backendText_ = "CPU";
  std::vector<bool> samplingBuilt_;
  TDoubleImage lastOpd_;
  // GPU caches: the OPD (or the coefficients) on the GPU. The OPD cache compares
  // values, so an image changed in place is uploaded again.
  TDoubleVector gpuPointOpd_;
  TDoubleVector gpuPointGradient_;
  TDoubleVector gpuOpdScratch_;
  bool gpuOpdValid_ = false;
  double gpuOpdScale_ = 0.0;
  const void* modesOwner_ = nullptr;
  TDoubleVector gpuCoefficients_;
  double gpuCoefficientScale_ = 0.0;
  bool gpuCoefficientsValid_ = false;
  TDoubleImage spectralScratch_;
  TDoubleImage spectralSum_;
};
