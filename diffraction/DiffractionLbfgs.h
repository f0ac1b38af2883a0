// The unconstrained minimiser of the multi-plane fit: limited-memory BFGS with a
// history of 8 pairs and a backtracking line search that interpolates a parabola.
#pragma once

#include <functional>
#include <string>

#include "imaging/ImageTypes.h"

// Value at X; sets Gradient to the length of X and fills it. The minimiser hands
// an emptied gradient vector to every call.
using TObjectiveFunction = std::function<double(const TDoubleVector& x, TDoubleVector& gradient)>;

constexpr int kLbfgsHistory = 8;
constexpr int kLbfgsMaxTrials = 31;

// Sum of products in index order over the length of A.
double VectorDot(const TDoubleVector& a, const TDoubleVector& b);

// Minimises Func from X (updated in place to the last accepted point) and returns
// the value there. The cancel flag is polled before every evaluation;
// EDiffractionCancelled and any exception of Func pass through with X at its
// last accepted value.
double LbfgsMinimize(const TObjectiveFunction& func, TDoubleVector& x, int maxIterations, double initialStep,
                     double relativeTolerance, double stepTolerance, int& iterations, int& evaluations,
                     std::string& stopReason);
