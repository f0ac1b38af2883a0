// synthpair: writes a synthetic INTRA/EXTRA star pair with a known wavefront as
// FITS files, with its truth as JSON.
#include <png.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "imaging/KelvoErrors.h"
#include "imaging/ProgramUnits.h"
#include "imaging/TextFormat.h"
#include "synth/SynthStar.h"

namespace {

// Printed unchanged by --help. The defaults in parentheses are plain text, not read from the
// option structs, so a changed default has to be edited here too. The conventions can be checked
// with the defaults: a 3.76 um pixel and 2.5 mm of defocus give g = 2.5 / 14.1376 = 0.177 and a
// map scale of -14.1376 / 5 = -2.83 nm.
const char* kHelp = R"(synthpair - synthetic defocused star pair with a known wavefront

Usage: synthpair [options] --intra FILE.fits --extra FILE.fits [--truth FILE.json]

Instrument
  --aperture MM          clear aperture D (200)
  --focal MM             focal length f (1000)
  --obstruction RATIO    central obstruction, ratio of diameters (0)
  --wavelength NM        central wavelength (550)
  --pixel UM             camera pixel size (3.76)
  --binning N            pixel binning; the effective pixel is pixel x binning (1)
  --defocus MM           distance of each image from focus (2.5); 0 = in focus
Wavefront (all terms add up)
  --zernike N,M,NM       one annular Zernike term, value in nm RMS; repeatable
  --turned-edge NM,RHO   edge falling to -NM at rho = 1, starting at RHO
  --zone NM,RHO,WIDTH    Gaussian zone of height NM at RHO, 1/e half width WIDTH
Images
  --size W[xH]           image size in pixels (256)
  --intra-centre X,Y     star position in INTRA (image centre)
  --extra-centre X,Y     star position in EXTRA (image centre)
  --extra-defocus MM     EXTRA's distance from focus when it differs from INTRA's
  --extra-turned         write EXTRA already turned to INTRA's orientation
                         (default: point-reflected, as a camera records it)
  --paraxial             both planes at the focal scale with the paraxial defocus
                         (default: each plane at its true distance f -+ dz)
  --band NM[,SAMPLES]    flat band of that width around the wavelength (5 samples)
  --seeing ARCSEC        Gaussian seeing blur, FWHM
  --peak LEVEL           scale so that the brighter image peaks at LEVEL
  --flux F               flux entering the pupil for each image (default 1 without
                         --peak); the image holds all of it but the pupil edge's
                         wide-angle diffraction beyond the simulated field
  --sky LEVEL            sky background per pixel
  --photon-noise         Poisson noise on signal + sky (gain 1)
  --read-noise RMS       Gaussian read noise
  --seed N               noise seed (1)
  --exposure S           EXPTIME of the headers (1)
  --format float|u16     FITS samples: 32-bit float or 16-bit unsigned (u16)
  --oversampling S       FFT samples per pixel axis (automatic)
  --field PX             side of the simulated field in pixels (automatic)
  --truth-order K        order of the truth's Zernike fit on the pupil grid (8; -1 none)
  --allow-clipping       allow a disc that leaves the image
Output
  --intra FILE  --extra FILE  --truth FILE  --preview FILE.png (both images side by side)

Conventions and signs
  Pixel (x, y) = (column, row), y pointing down. Zernike modes in the order n
  ascending, m = -n, -n+2, ..., n; m > 0 cosine, m < 0 sine of m theta, with
  theta = atan2(y - cy, x - cx) in INTRA's orientation (so the sine terms have
  the opposite sign of a y-up convention). Values are nm RMS on the orthonormal
  annular basis of the obstruction.
  INTRA lies inside focus, between the mirror and the focus. A pupil point at
  offset u lands at u - g grad W in INTRA and at u + g grad W in EXTRA turned to
  INTRA's orientation, g = defocus_mm / pixel_um^2. So INTRA is brighter where
  the Laplacian of W is positive, and the program's map scale for the pair is
  -pixel_um^2 / (2 defocus_mm) nm.
  W > 0 means the wavefront is ahead of the reference sphere (bent towards the
  focus):
    (2,0) > 0   focuses short: the INTRA disc is smaller than EXTRA's
    (4,0) > 0   the marginal zone focuses shorter than the centre: an
                UNDERCORRECTED mirror (too little parabolisation, sphere-like);
    (4,0) < 0   overcorrected (hyperbolic)
    (2,2) > 0   the x direction focuses short: INTRA narrower in x, wider in y
    (3,1) > 0   coma X: both INTRA edges along x move towards -x
    (1,1) > 0   tilt X: the INTRA disc moves towards -x
)";

// Marked noreturn, so a check can end in Fail and the code after it may rely on the condition that
// was tested.
[[noreturn]] void Fail(const std::string& msg) { throw EKelvoError(msg); }

// Accepts finite values only, so the range checks in Run never have to deal with NaN or infinity.
// The option's name is passed along just for the message.
double Number(const std::string& s, const std::string& opt) {
  double v = 0;
  if (!TryParseFloat(Trim(s), v) || !std::isfinite(v)) Fail("The value of " + opt + " is not a number: " + s);
  return v;
}

// Splits at each comma or x and parses every piece with Number: "2,2,30" gives {2, 2, 30} and
// "640x480" gives {640, 480}. Both separators work for every option that takes a list. The count
// is checked at the end, so callers may index up to minCount - 1 without a test of their own.
std::vector<double> Numbers(const std::string& s, const std::string& opt, std::size_t minCount, std::size_t maxCount) {
  std::vector<double> out;
  std::size_t start = 0;
  while (true) {
    std::size_t c = s.find_first_of(",x", start);
    // On the last piece c is npos, and substr cuts the huge length down to the end of the string.
    out.push_back(Number(s.substr(start, c - start), opt));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  if (out.size() < minCount || out.size() > maxCount) Fail("Wrong number of values for " + opt + ": " + s);
  return out;
}

int Integer(const std::string& s, const std::string& opt) {
  double v = Number(s, opt);
  // The limit of 1e9 lies below the largest 32-bit int, 2147483647, so the cast below is defined.
  // 2.5 is refused rather than rounded.
  if (v != std::floor(v) || std::fabs(v) > 1e9) Fail("The value of " + opt + " is not a whole number: " + s);
  return static_cast<int>(v);
}

// Draws INTRA on the left and EXTRA on the right as one 8-bit grey PNG. Both share one scale from
// the joint minimum to the joint maximum, so a difference in brightness between the two stays
// visible. Width and height are taken from INTRA, and EXTRA must have the same size.
void WritePreview(const std::string& path, const TSynthPair& pair) {
  int w = pair.Intra.Width(), h = pair.Intra.Height();
  double lo = 1e300, hi = -1e300;
  for (const TDoubleImage* img : {&pair.Intra, &pair.Extra})
    for (double v : img->Flat()) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  // Two constant, equal images would give 0 / 0 in the scaling. With a range of 1 every pixel
  // comes out black instead.
  if (!(hi > lo)) hi = lo + 1;
  // One byte per pixel despite the name. The zero fill leaves the 4 columns between the images
  // black. The cast comes before the multiplication by h, so the product is formed in size_t and
  // not in int.
  std::vector<unsigned char> rgb(static_cast<std::size_t>(2 * w + 4) * h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto grey = [&](double v) {
        // With lo = 0 and hi = 200 a value of 50 gives 63.75 and is stored as 64.
        return static_cast<unsigned char>(std::clamp(std::nearbyint(255.0 * (v - lo) / (hi - lo)), 0.0, 255.0));
      };
      rgb[static_cast<std::size_t>(y) * (2 * w + 4) + x] = grey(pair.Intra[y][x]);
      // EXTRA starts after INTRA's w columns and the gap: for w = 256 at column 260 of a row of
      // 516.
      rgb[static_cast<std::size_t>(y) * (2 * w + 4) + w + 4 + x] = grey(pair.Extra[y][x]);
    }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) Fail("The preview could not be written: " + path);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back to this point, where setjmp then returns non-zero. It
  // has to be set before the writing calls below. The jump skips destructors, so no object that
  // needs one should be created between here and the end of the writing.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    Fail("The preview could not be written: " + path);
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, 2 * w + 4, h, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < h; ++y) png_write_row(png, &rgb[static_cast<std::size_t>(y) * (2 * w + 4)]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

// Reads all options first, then generates, then writes, so a bad option stops the run before any
// file is touched. A repeated option replaces its earlier value, except --zernike, --turned-edge
// and --zone, which add up. Returns 0 on success or after the help; errors leave as exceptions.
int Run(int argc, char** argv) {
  TSynthOptics optics;
  TSynthWavefront wf;
  TSynthOptions opt;
  // Zero means that no flux was asked for; without a peak level the images are then scaled to a
  // unit flux entering the pupil.
  opt.TotalFlux = 0;
  std::string intra, extra, truth, preview;
  ESynthFitsFormat format = ESynthFitsFormat::UInt16;
  std::vector<std::function<double(double)>> profiles;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i], value;
    std::size_t eq = a.find('=');
    bool hasValue = false;
    // Splits "--name=value" at the first equals sign, so a file name may contain further ones:
    // "--intra=a=b.fits" yields "a=b.fits".
    if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      hasValue = true;
    }
    // Fetches the value of the current option, from behind the equals sign or from the next
    // argument. In the second case it advances i, so it must be called just once per option. The
    // next argument is taken even if it starts with a minus, which lets "--truth-order -1" work.
    auto next = [&]() -> std::string {
      if (hasValue) return value;
      if (i + 1 >= argc) Fail("The option " + a + " needs a value.");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::cout << kHelp;
      return 0;
    } else if (a == "--aperture")
      optics.ApertureMm = Number(next(), a);
    else if (a == "--focal")
      optics.FocalLengthMm = Number(next(), a);
    else if (a == "--obstruction")
      optics.Obstruction = Number(next(), a);
    else if (a == "--wavelength")
      optics.WavelengthNm = Number(next(), a);
    else if (a == "--pixel")
      optics.PixelSizeUm = Number(next(), a);
    else if (a == "--binning")
      optics.Binning = Integer(next(), a);
    else if (a == "--defocus")
      optics.DefocusMm = Number(next(), a);
    else if (a == "--zernike") {
      std::vector<double> v = Numbers(next(), a, 3, 3);
      // Whole and of a size an int holds: 1e300 is no index.
      if (v[0] != std::floor(v[0]) || v[1] != std::floor(v[1]) || std::fabs(v[0]) > 1e9 || std::fabs(v[1]) > 1e9)
        Fail("Zernike n and m must be whole numbers.");
      wf.Terms.push_back({static_cast<int>(v[0]), static_cast<int>(v[1]), v[2]});
    } else if (a == "--turned-edge") {
      std::vector<double> v = Numbers(next(), a, 2, 2);
      if (!(v[1] >= 0 && v[1] < 1)) Fail("The start of the turned edge must be from 0 to less than 1.");
      profiles.push_back(SynthTurnedEdgeProfile(v[0], v[1]));
    } else if (a == "--zone") {
      std::vector<double> v = Numbers(next(), a, 3, 3);
      if (!(v[2] > 0)) Fail("The zone width must be above 0.");
      profiles.push_back(SynthZoneProfile(v[0], v[1], v[2]));
    } else if (a == "--size") {
      std::vector<double> v = Numbers(next(), a, 1, 2);
      // The numbers go back to text so that Integer can apply its whole-number check. A single
      // value makes a square image: "256" gives 256 x 256.
      opt.Width = Integer(FloatToStrC(v[0]), a);
      opt.Height = Integer(FloatToStrC(v.size() > 1 ? v[1] : v[0]), a);
    } else if (a == "--intra-centre") {
      std::vector<double> v = Numbers(next(), a, 2, 2);
      opt.IntraCentreX = v[0];
      opt.IntraCentreY = v[1];
    } else if (a == "--extra-centre") {
      std::vector<double> v = Numbers(next(), a, 2, 2);
      opt.ExtraCentreX = v[0];
      opt.ExtraCentreY = v[1];
    } else if (a == "--extra-defocus")
      opt.ExtraDefocusMm = Number(next(), a);
    else if (a == "--extra-turned")
      opt.ExtraAsRecorded = false;
    else if (a == "--paraxial")
      opt.ExactGeometry = false;
    else if (a == "--band") {
      std::vector<double> v = Numbers(next(), a, 1, 2);
      opt.BandwidthNm = v[0];
      if (v.size() > 1) opt.BandSamples = Integer(FloatToStrC(v[1]), a);
    } else if (a == "--seeing")
      opt.SeeingFwhmArcsec = Number(next(), a);
    else if (a == "--peak")
      opt.PeakLevel = Number(next(), a);
    else if (a == "--flux")
      opt.TotalFlux = Number(next(), a);
    else if (a == "--sky")
      opt.SkyLevel = Number(next(), a);
    else if (a == "--photon-noise")
      opt.PhotonNoise = true;
    else if (a == "--read-noise")
      opt.ReadNoise = Number(next(), a);
    else if (a == "--seed")
      opt.Seed = static_cast<std::uint64_t>(Integer(next(), a));
    else if (a == "--exposure")
      opt.ExposureS = Number(next(), a);
    else if (a == "--oversampling")
      opt.Oversampling = Integer(next(), a);
    else if (a == "--field")
      opt.FieldPx = Integer(next(), a);
    else if (a == "--truth-order")
      opt.TruthFitOrder = Integer(next(), a);
    else if (a == "--allow-clipping")
      opt.AllowClipping = true;
    else if (a == "--format") {
      std::string f = LowerCase(next());
      if (f == "float" || f == "f32")
        format = ESynthFitsFormat::Float32;
      else if (f == "u16" || f == "uint16" || f == "16")
        format = ESynthFitsFormat::UInt16;
      else
        Fail("Unknown FITS format " + f + " (float or u16).");
    } else if (a == "--intra")
      intra = next();
    else if (a == "--extra")
      extra = next();
    else if (a == "--truth")
      truth = next();
    else if (a == "--preview")
      preview = next();
    else
      Fail("Unknown option " + a + " (see --help).");
  }
  if (intra.empty() && extra.empty() && truth.empty() && preview.empty())
    Fail("Nothing to write: give --intra, --extra, --truth or --preview (see --help).");
  // The wavefront holds a single radial function, so the collected profiles are wrapped in one
  // that returns their sum at rho. It captures the vector by copy and thus does not depend on the
  // local one. Without profiles the member stays unset.
  if (!profiles.empty())
    wf.RadialProfileNm = [profiles](double rho) {
      double s = 0;
      for (const auto& p : profiles) s += p(rho);
      return s;
    };
  TSynthPair pair = GenerateSynthPair(optics, wf, opt);
  WriteSynthPairFiles(pair, intra, extra, truth, format);
  // Comes last, so if the preview fails, the files written above remain although the program
  // returns 1.
  if (!preview.empty()) WritePreview(preview, pair);
  std::cout << FmtC("disc %.2f px, FFT %d (x%d oversampling, field %d px), pupil %.0f samples, map scale %.6g nm\n",
                    pair.DiscDiameterPx, pair.Sampling.FftSize, pair.Sampling.Oversampling, pair.Sampling.FieldPx,
                    pair.Sampling.PupilDiameterSamples, pair.MapScaleNm);
  std::cout << FmtC("wavefront RMS %.3f nm, PV %.3f nm on the pupil grid\n", pair.WavefrontRmsNm, pair.WavefrontPvNm);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  StartProgramUnits({ImagingUnit()});
  // Stays 1 unless Run returns. The handler does not rethrow, so StopProgramUnits is reached after
  // a reported error as well.
  int rc = 1;
  try {
    rc = Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "synthpair: " << e.what() << "\n";
  }
  StopProgramUnits();
  return rc;
}
