// The provenance of an exported result states the relaxation factor the SOR of
// that result really ran with, not a constant.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <regex>
#include <vector>

#include "app/KelvoMessages.h"
#include "app/MainUnit.h"
#include "tests/app/QtTestApp.h"
#include "tests/support/TestHelpers.h"

namespace {

TEST(ResultProvenance, RelaxationIsTheOneTheSolverUsed) {
  TestApplication();
  std::vector<TKelvoMessageBox> boxes;
  SetMessageBoxHookForTesting([&](const TKelvoMessageBox& b) {
    boxes.push_back(b);
    return mrOK;
  });
  auto form = std::make_unique<TMainForm>();
  std::string err;
  ASSERT_TRUE(form->LoadSetFile(SourceDir() + "/examples/sample.roddierset", err)) << err;
  form->actRegisterExecute();
  form->actSolveResultExecute();
  ASSERT_TRUE(boxes.empty()) << boxes[0].Caption << ": " << boxes[0].Text;
  ASSERT_TRUE(form->HasResult);

  // The automatic relaxation for a disc mask of N pixels: the optimal SOR factor
  // of the Neumann problem on a disc of radius sqrt(N / pi), from the lowest
  // Neumann eigenvalue 1.8412 of the unit disc, capped at 1.95 and never below
  // the requested 1.65.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(form->ResultNotes, m, std::regex(R"(([0-9]+) active map px)"))) << form->ResultNotes;
  const double n = std::stod(m[1]);
  const double a = 1.8412 / std::sqrt(n / M_PI), rho = 1 - a * a / 4, z = 1 - rho * rho;
  const double expected = std::max(std::min(2 / (1 + std::sqrt(z)), 1.95), 1.65);
  ASSERT_GT(expected, 1.66);  // the sample's disc is large enough for the automatic choice to matter

  const std::string text = form->BuildProvenanceText();
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(relaxation ([0-9.,]+))"))) << text;
  std::string shown = m[1];
  std::replace(shown.begin(), shown.end(), ',', '.');
  EXPECT_NEAR(std::stod(shown), expected, 0.0005) << text;
  form.reset();
  SetMessageBoxHookForTesting(nullptr);
}

}  // namespace
