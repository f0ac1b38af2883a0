// The preselection of field stars along a line, on hand-made star lists whose
// expected picks are worked out by hand from the priority and gap costs.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "analyses/FullFrameUnit.h"

namespace {

// A 201 x 101 frame: field coordinates (x - 100) / 100 and (y - 50) / 50.
constexpr int kW = 201, kH = 101;

TFullFrameStarArray StarsAt(const std::vector<std::pair<double, double>>& field) {
  TFullFrameStarArray stars;
  for (const auto& [fx, fy] : field) {
    TFullFrameStar s;
    s.IntraX = 100 + 100 * fx;
    s.IntraY = 50 + 50 * fy;
    s.State = kStarCandidate;
    s.Status = "candidate";
    stars.push_back(s);
  }
  return stars;
}

std::vector<int> SelectedIndices(const TFullFrameStarArray& stars) {
  std::vector<int> out;
  for (std::size_t i = 0; i < stars.size(); ++i)
    if (stars[i].Selected) {
      EXPECT_EQ(stars[i].State, kStarSelected);
      EXPECT_EQ(stars[i].Status, "selected");
      out.push_back(static_cast<int>(i));
    } else {
      EXPECT_EQ(stars[i].State, kStarCandidate);
      EXPECT_EQ(stars[i].Status, "candidate");
    }
  return out;
}

std::vector<int> Select(TFullFrameStarArray& stars, const std::string& n, int direction) {
  PreselectFieldStars(stars, kW, kH, kW, kH, n, direction);
  return SelectedIndices(stars);
}

}  // namespace

TEST(FullFramePreselect, DirectionNamesAndAxes) {
  EXPECT_EQ(PreselectDirectionName(0), "Horizontal");
  EXPECT_EQ(PreselectDirectionName(1), "Vertical");
  EXPECT_EQ(PreselectDirectionName(2), "Diagonal (\\)");
  EXPECT_EQ(PreselectDirectionName(3), "Diagonal (/)");
  EXPECT_EQ(PreselectDirectionName(7), "Horizontal");
  EXPECT_EQ(PreselectDirectionName(-1), "Horizontal");
  struct TCase {
    int dir;
    double along, across;
  } cases[] = {{0, 0.3, -0.4}, {1, -0.4, 0.3}, {2, -0.05, -0.7 / std::sqrt(2.0)}, {3, 0.35, -0.1 / std::sqrt(2.0)}};
  for (const TCase& c : cases) {
    double a = 0, b = 0;
    StarAlongAcross(0.3, -0.4, c.dir, a, b);
    EXPECT_NEAR(a, c.along, 1e-15) << c.dir;
    EXPECT_NEAR(b, c.across, 1e-15) << c.dir;
  }
  EXPECT_DOUBLE_EQ(NormalisedFieldCoordinate(150, 201, 0), 0.5);
  EXPECT_DOUBLE_EQ(NormalisedFieldCoordinate(500, 201, 0), 1.0);  // clamped
  EXPECT_DOUBLE_EQ(NormalisedFieldCoordinate(-20, 201, 0), -1.0);
  EXPECT_DOUBLE_EQ(NormalisedFieldCoordinate(75, 1, 101), 0.5);  // no INTRA width: EXTRA's
}

TEST(FullFramePreselect, EmptyAndSingleAndAll) {
  TFullFrameStarArray none;
  EXPECT_TRUE(Select(none, "5", 0).empty());
  TFullFrameStarArray one = StarsAt({{0.7, 0.9}});
  EXPECT_EQ(Select(one, "5", 0), (std::vector<int>{0}));
  TFullFrameStarArray three = StarsAt({{-0.5, 0}, {0.1, 0}, {0.6, 0}});
  EXPECT_EQ(Select(three, "3", 0), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(Select(three, "40", 0), (std::vector<int>{0, 1, 2}));
}

TEST(FullFramePreselect, FirstTheCentreThenItsPartnerOnTheOtherSide) {
  TFullFrameStarArray s = StarsAt({{-0.5, 0}, {0.1, 0}, {0.6, 0}});
  EXPECT_EQ(Select(s, "1", 0), (std::vector<int>{1}));
  // |0.1 + (-0.5)| = 0.4 beats |0.1 + 0.6| = 0.7.
  EXPECT_EQ(Select(s, "2", 0), (std::vector<int>{0, 1}));
}

TEST(FullFramePreselect, GapFillingPassesOverStarsFarFromTheLine) {
  // A (0,0), B (-0.6,0), C (0.6,0), D (0.3,0.5), E (0.3,0). Priorities 0, 0.21,
  // 0.21, 1.605, 0.105: A first, then E (|0.3| + 0 beats 0.6). For the third
  // (step 1): B costs 0.09 + 0.34 - 1.6 = -1.17, C 0.09 + 0.595 - 1.12 = -0.435,
  // D 0.045 + 0.595 + 1.6 - 1.6 = 0.64: B.
  TFullFrameStarArray s = StarsAt({{0, 0}, {-0.6, 0}, {0.6, 0}, {0.3, 0.5}, {0.3, 0}});
  EXPECT_EQ(Select(s, "3", 0), (std::vector<int>{0, 1, 4}));
  // Four (step 2/3): C costs 0.09 + 0.312 - 1.12 = -0.718, D 0.045 + 0.312 + 1.6 - 1.6 = 0.357.
  EXPECT_EQ(Select(s, "4", 0), (std::vector<int>{0, 1, 2, 4}));
  // The vertical line (along y, across x): A, then E (0 + 2 * 0.3 = 0.6 beats
  // D's 0.5 + 0.6, B's and C's 1.2).
  EXPECT_EQ(Select(s, "2", 1), (std::vector<int>{0, 4}));
}

TEST(FullFramePreselect, DiagonalsAndUnknownDirection) {
  // P on the "\" diagonal, Q near the centre on the "/" diagonal.
  TFullFrameStarArray s = StarsAt({{0.5, 0.5}, {0.1, -0.1}});
  EXPECT_EQ(Select(s, "1", 2), (std::vector<int>{0}));  // P 0.175, Q 0.424
  EXPECT_EQ(Select(s, "1", 3), (std::vector<int>{1}));  // P 2.12, Q 0.035
  EXPECT_EQ(Select(s, "1", 9), (std::vector<int>{1}));  // as horizontal: P 1.675, Q 0.335
  EXPECT_EQ(Select(s, "1", 0), (std::vector<int>{1}));
}

TEST(FullFramePreselect, MaximumTextRules) {
  std::vector<std::pair<double, double>> field;
  for (int i = 0; i < 25; ++i) field.push_back({-0.96 + 0.08 * i, 0.01 * (i % 3)});
  struct TCase {
    const char* text;
    std::size_t count;
  } cases[] = {{"abc", 20}, {"", 20}, {" 7 ", 7}, {"0", 1}, {"-4", 1}, {"2.5", 20}, {"30", 25}};
  for (const TCase& c : cases) {
    TFullFrameStarArray s = StarsAt(field);
    EXPECT_EQ(Select(s, c.text, 0).size(), c.count) << c.text;
  }
}

TEST(FullFramePreselect, ANewRunStartsFromScratch) {
  TFullFrameStarArray s = StarsAt({{-0.5, 0}, {0.1, 0}, {0.6, 0}});
  s[2].Selected = true;
  s[2].State = kStarSolved;
  s[2].Status = "solved";
  s[0].State = kStarFailed;
  s[0].Status = "No sufficiently large common centered crop remains.";
  EXPECT_EQ(Select(s, "1", 0), (std::vector<int>{1}));  // checks the other two are candidates again
}
