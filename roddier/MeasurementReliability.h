// Grading of how far a shown result can be trusted: HIGH, NORMAL, LIMITED or LOW
// with the reasons that lowered it. Pure functions.
#pragma once

#include <string>
#include <vector>

struct TRoddierReliabilityInput {
  int Mode = 0;  // 0 none, 1 single pair, 2 multi-frame, 3 full-frame, 4 multi-plane
  int Accepted = 0;
  int Total = 0;
  int DistinctPositions = 0;
  double RmsNm = 0.0;
  double RmsSpreadNm = 0.0;
  double SorResidual = 0.0;
  double ResidualLimit = 0.0;
  std::string ExtraWarning1;
  std::string ExtraWarning2;
  std::string InputWarnings;
  std::string AnalysisWarnings;
};

// All fields zero or empty, then Mode, NaN RMS, spread and residual, limit 0.001.
void InitReliabilityInput(TRoddierReliabilityInput& input, int mode);
// Grade 0..3; the reasons are appended to Reasons when it is given.
int GradeReliability(const TRoddierReliabilityInput& input, std::vector<std::string>* reasons = nullptr);
std::string ReliabilityGradeName(int grade);
std::string ReliabilityText(const TRoddierReliabilityInput& input);
