// Each library exports exactly its interface, and the list of that interface is one
// file: the version script the real libraries link with. The fake libraries of the
// binding tests link with a version script made from the same file, so a fake can never
// export a name that the real libraries lack; this test holds the real libraries to the
// list with nm.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "tests/gpu/GpuTestSupport.h"
#include "tests/support/TestHelpers.h"

namespace {

// Names of the defined dynamic symbols, as nm lists them; an empty set marks "cannot tell".
std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
  std::set<std::string> names;
  const std::string cmd = "nm -D --defined-only '" + path + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return names;
  char line[1024];
  while (std::fgets(line, sizeof line, p)) {
    char address[64], type[8], name[512];
    if (std::sscanf(line, "%63s %7s %511s", address, type, name) == 3) names.insert(name);
  }
  pclose(p);
  return names;
}

// The names of a version script's "global:" part.
std::set<std::string> ListedExports(const std::string& map_file) {
  std::ifstream in(std::filesystem::path(SourceDir()) / map_file);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  for (size_t a = s.find("/*"); a != std::string::npos; a = s.find("/*")) s.erase(a, s.find("*/", a) + 2 - a);
  const size_t begin = s.find("global:"), end = s.find("local:");
  std::set<std::string> names;
  if (begin == std::string::npos || end == std::string::npos) return names;
  std::stringstream body(s.substr(begin + 7, end - begin - 7));
  std::string item;
  while (std::getline(body, item, ';')) {
    const size_t first = item.find_first_not_of(" \t\r\n");
    if (first != std::string::npos) names.insert(item.substr(first, item.find_last_not_of(" \t\r\n") + 1 - first));
  }
  return names;
}

const char* const kSolverList = "gpu/exports.map";
const char* const kFftList = "gpu/kelvo_gpu_cuda/exports.map";

size_t CountPrefix(const std::set<std::string>& names, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& name : names) n += name.rfind(prefix, 0) == 0;
  return n;
}

// The real libraries that are built must export exactly the list; those not built
// are named in the skip text when none is.
void ExpectRealLibraries(const std::set<std::string>& listed, std::initializer_list<const char*> files) {
  int checked = 0;
  std::string missing;
  for (const char* file : files) {
    const std::string path = BuiltLibrary(file);
    if (path.empty()) {
      missing += std::string(" ") + file;
      continue;
    }
    const auto names = DefinedDynamicSymbols(path);
    if (names.empty()) GTEST_SKIP() << "nm is not available";
    EXPECT_EQ(names, listed) << file;
    ++checked;
  }
  if (!checked) GTEST_SKIP() << "Not built in this configuration, so not checked:" << missing << ".";
  if (!missing.empty()) std::printf("Not built in this configuration, so not checked:%s.\n", missing.c_str());
}

// The fakes of the binding tests, without their own test hooks (fake_*).
void ExpectFakesWithin(const std::set<std::string>& listed, const std::string& prefix, const std::string& complete) {
  const std::filesystem::path dir = std::filesystem::path(BinaryDir()) / "fake-gpu";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "the fake libraries are not built";
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string file = entry.path().filename().string();
    if (file.rfind(prefix, 0) != 0 || entry.path().extension() != ".so") continue;
    std::set<std::string> names;
    for (const std::string& name : DefinedDynamicSymbols(entry.path().string()))
      if (name.rfind("fake_", 0) != 0) names.insert(name);
    for (const std::string& name : names) EXPECT_TRUE(listed.count(name)) << file << " promises " << name;
    if (file == complete) {
      // The binding fakes stand for a library without the multi-plane family; its
      // stand-ins are built with the propagator's tests.
      std::set<std::string> expected;
      for (const std::string& name : listed)
        if (name.rfind("mp_", 0) != 0) expected.insert(name);
      EXPECT_EQ(names, expected) << file << " stands for a complete library";
    }
    ++seen;
  }
  EXPECT_GT(seen, 0) << "no " << prefix << "*.so in " << dir;
}

}  // namespace

TEST(LibraryExports, SolverLibrariesExportExactlyTheList) {
  const auto listed = ListedExports(kSolverList);
  // The whole cuda_ family, the multi-plane family and the SOR pair.
  EXPECT_EQ(CountPrefix(listed, "cuda_"), 24u);
  EXPECT_EQ(CountPrefix(listed, "mp_"), 13u);
  EXPECT_EQ(CountPrefix(listed, "roddier_sor_"), 2u);
  EXPECT_EQ(listed.size(), 39u);
  ExpectRealLibraries(listed, {"wfsolve_vulcan.so", "wfsolve_cuda.so"});
}

TEST(LibraryExports, FftLibraryExportsExactlyItsList) {
  const auto listed = ListedExports(kFftList);
  EXPECT_EQ(listed.size(), 8u);
  ExpectRealLibraries(listed, {"kelvo_gpu_cuda.so"});
}

TEST(LibraryExports, FakeLibrariesPromiseNoMoreThanTheList) {
  ExpectFakesWithin(ListedExports(kSolverList), "fake_solver_", "fake_solver_ok.so");
  ExpectFakesWithin(ListedExports(kFftList), "fake_kg_", "fake_kg_ok.so");
}
