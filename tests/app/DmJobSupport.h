// Batch jobs of the program in DM mode on generated pairs: the set files, the
// generated pairs with their truth, the job runner and the protocol readers.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>

#include "imaging/ConfigPaths.h"
#include "imaging/IniDocument.h"
#include "imaging/TextFormat.h"
#include "synth/SynthStar.h"
#include "tests/support/ProcessRunner.h"
#include "tests/support/TestHelpers.h"

namespace dmjob {

constexpr double kJobLimitSeconds = 120;

// The solver page of a set: SOR (mode 0) or DM (mode 1) with the DM settings.
struct TSolverKeys {
  int Mode = 1;
  int DMPasses = 3;
  double InitialStepNm = 10.0;
  double MinStepNm = 0.5;
  int GridSize = 0;
  int GridProfile = 0;
  int Optimizer = 1;  // adaptive parabolic: the SOR start may be tens of nm off
  int Kernel = 0;
};

// The disc diameter is the user's measured value (here the generator's geometric
// one): with strong spherical aberration the automatic estimate reads the caustic.
inline std::string DmSetText(const TSynthOptics& o, double defocusMm, double discPx, const TSolverKeys& k,
                             const std::string& intra, const std::string& extra) {
  std::ostringstream s;
  s << "[Set]\r\nFormat=SkelvaneSet\r\nVersion=1\r\nMethod=pair\r\n\r\n";
  s << "[Instrument]\r\nApertureMm=" << FloatToStrC(o.ApertureMm)
    << "\r\nFocalLengthMm=" << FloatToStrC(o.FocalLengthMm) << "\r\nPixelSizeUm=" << FloatToStrC(o.PixelSizeUm)
    << "\r\nWavelengthNm=" << FloatToStrC(o.WavelengthNm) << "\r\nObstructionPct=" << FloatToStrC(100 * o.Obstruction)
    << "\r\nBinning=1\r\nDefocusMm=" << FloatToStrC(defocusMm) << "\r\nDiscDiameterPx=" << FloatToStrC(discPx)
    << "\r\n\r\n";
  s << "[Registration]\r\nEnabled=1\r\nMethod=0\r\nMaxShiftPx=10\r\nSubPixelStep=0.1\r\nRotateExtra180=1\r\n\r\n";
  s << "[Solver]\r\nMode=" << k.Mode << "\r\nSorEdge=2\r\nGpuPrecision=0\r\nSORIterations=2500\r\nZernikeOrder=8\r\n"
    << "DMPasses=" << k.DMPasses << "\r\nInitialStepNm=" << FloatToStrC(k.InitialStepNm)
    << "\r\nMinStepNm=" << FloatToStrC(k.MinStepNm) << "\r\nGridSize=" << k.GridSize
    << "\r\nGridProfile=" << k.GridProfile << "\r\nOptimizer=" << k.Optimizer << "\r\nKernel=" << k.Kernel
    << "\r\n\r\n";
  s << "[Display]\r\nKeepTilt=0\r\nKeepDefocus=0\r\nKeepComa=1\r\nKeepAstigmatism=1\r\nKeepSpherical=1\r\nMapKind=2"
       "\r\n\r\n";
  s << "[Images]\r\nCount=2\r\n\r\n[Image1]\r\nFile=" << intra << "\r\nSide=intra\r\n\r\n[Image2]\r\nFile=" << extra
    << "\r\nSide=extra\r\n";
  return s.str();
}

// 200 mm f/5, 25 % obstruction, 2 mm from focus, 3.76 um pixels, light photon and
// read noise; EXTRA point-reflected as a camera records it.
inline TSynthOptics Newtonian() {
  TSynthOptics o;
  o.Obstruction = 0.25;
  o.DefocusMm = 2.0;
  return o;
}

struct TGenerated {
  TTempDir Dir;
  TSynthOptics Optics = Newtonian();
  std::vector<TSynthZernikeTerm> Terms;
  TSynthPair Pair;
};

inline std::unique_ptr<TGenerated> Generate(const std::vector<TSynthZernikeTerm>& terms, ESynthFitsFormat format,
                                            std::uint64_t seed) {
  auto g = std::make_unique<TGenerated>();
  g->Terms = terms;
  TSynthWavefront wf;
  wf.Terms = terms;
  TSynthOptions opt;
  opt.IntraCentreX = 129.3;
  opt.IntraCentreY = 126.6;
  opt.ExtraCentreX = 125.8;
  opt.ExtraCentreY = 130.1;
  opt.PeakLevel = 30000;
  opt.SkyLevel = 300;
  opt.PhotonNoise = true;
  opt.ReadNoise = 3;
  opt.Seed = seed;
  g->Pair = GenerateSynthPair(g->Optics, wf, opt);
  WriteSynthPairFiles(g->Pair, g->Dir.File("intra.fits"), g->Dir.File("extra.fits"), g->Dir.File("truth.json"), format);
  return g;
}

// Spherical aberration of a quarter wave RMS at 550 nm, either sign.
inline TGenerated& Spherical(int sign) {
  static std::map<int, std::unique_ptr<TGenerated>> pairs;
  std::unique_ptr<TGenerated>& p = pairs[sign];
  if (!p) p = Generate({{4, 0, sign * 550.0 / 4}}, ESynthFitsFormat::UInt16, sign > 0 ? 11 : 12);
  return *p;
}

inline std::string SharedConfigDir() {
  std::string d = BinaryDir() + "/test-config/skelvane-dm-jobs/";
  std::filesystem::create_directories(d);
  return d;
}

inline TIniDocument ReadIni(const std::string& file) {
  TIniDocument ini;
  std::string err;
  EXPECT_TRUE(ini.LoadFromFile(file, err)) << err;
  return ini;
}

// The coefficient table at the end of protocol.txt: (n, m) -> value in nm.
inline std::map<std::pair<int, int>, double> ProtocolCoefficients(const std::string& protocol) {
  std::map<std::pair<int, int>, double> c;
  bool inTable = false;
  for (const std::string& line : Lines(protocol)) {
    if (line == "Use\tn\tm\tName\tValue") {
      inTable = true;
      continue;
    }
    if (!inTable) continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string part; std::getline(ss, part, '\t');) f.push_back(part);
    if (f.size() != 5) continue;
    std::string v = f[4];
    for (char& ch : v)
      if (ch == ',') ch = '.';
    c[{std::stoi(f[1]), std::stoi(f[2])}] = std::stod(v);
  }
  return c;
}

inline bool HasLineStarting(const std::string& text, const std::string& start) {
  for (const std::string& line : Lines(text))
    if (line.rfind(start, 0) == 0) return true;
  return false;
}

inline std::string LineStarting(const std::string& text, const std::string& start) {
  for (const std::string& line : Lines(text))
    if (line.rfind(start, 0) == 0) return line;
  return std::string();
}

inline std::string Lavapipe() {
  const std::string icd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
  return FileExists(icd) ? icd : std::string();
}

struct TJob {
  TProcessRun Run;
  std::string Protocol;
  TIniDocument Result;
  std::map<std::pair<int, int>, double> Coefficients;
};

class SkelvaneDmJob : public ::testing::Test {
 protected:
  std::string Exe() const { return BinaryDir() + "/bin/skelvane"; }

  // One batch job of Set into a fresh output folder; the CPU unless Env says otherwise.
  TJob RunJob(const std::string& setFile, std::vector<std::pair<std::string, std::string>> env = {}) {
    const std::string out = dir_.Path() + "out" + std::to_string(++jobs_) + "/";
    std::vector<std::pair<std::string, std::string>> all = {
        {"QT_QPA_PLATFORM", "offscreen"}, {"KELVO_CONFIG_DIR", SharedConfigDir()}, {"RODDIER_FORCE_CPU", "1"}};
    for (const auto& [name, value] : env) {
      bool replaced = false;
      for (auto& item : all)
        if (item.first == name) item.second = value, replaced = true;
      if (!replaced) all.emplace_back(name, value);
    }
    TJob job;
    job.Run = RunTestProcess(Exe(), {"--job=" + setFile, "--out=" + out, "--batch"}, all, kJobLimitSeconds);
    EXPECT_FALSE(job.Run.TimedOut);
    job.Result = ReadIni(out + "result.ini");
    if (FileExists(out + "protocol.txt")) job.Protocol = ReadWholeFile(out + "protocol.txt");
    job.Coefficients = ProtocolCoefficients(job.Protocol);
    std::printf("  job %d: exit %d in %.2f s\n", jobs_, job.Run.ExitCode, job.Run.Seconds);
    return job;
  }

  std::string WriteSet(TGenerated& g, const TSolverKeys& keys, double defocusMm = 0) {
    const std::string file = g.Dir.File("job" + std::to_string(++sets_) + ".roddierset");
    WriteWholeFile(file, DmSetText(g.Optics, defocusMm > 0 ? defocusMm : g.Optics.DefocusMm, g.Pair.DiscDiameterPx,
                                   keys, "intra.fits", "extra.fits"));
    return file;
  }

  TTempDir dir_;
  int jobs_ = 0;
  int sets_ = 0;
};

inline double TruthOf(const TGenerated& g, int n, int m) {
  for (const TSynthZernikeTerm& t : g.Terms)
    if (t.N == n && t.M == m) return t.ValueNm;
  return 0.0;
}

// Tilt and defocus follow the registration and the defocus estimate, not the
// mirror; every other mode must match the truth.
inline bool Compared(int n, int m) { return n >= 2 && !(n == 2 && m == 0); }

}  // namespace dmjob
