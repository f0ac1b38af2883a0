// Small dense linear systems (a few unknowns: circle fits, harmonic fits, the
// tilts of a fit's start).
#pragma once

// Solves the n x n system held row-major with its right-hand side as an
// n x (n + 1) augmented matrix, by Gauss-Jordan elimination with partial
// pivoting; the solution ends in column n. False when a pivot falls below
// MinPivot (the matrix is then left part-way eliminated).
bool SolveAugmented(double* augmented, int n, double minPivot = 1e-12);
