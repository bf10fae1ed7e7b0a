/*
 * Finds the eigenvalues and unit eigenvectors of a symmetric matrix with Eigen's closed-form
 * solver, largest value first.
 */
#include <Eigen/Eigenvalues>

#include "nuvpc/geometry.h"

namespace nuvpc {

bool WYNMath3x3Matrix::EigenVectors(std::array<double, 3>& values,
                                    std::array<WYNMathVector, 3>& vectors) const {
  Eigen::Matrix3d matrix;
  matrix << xx, xy, xz, xy, yy, yz, xz, yz, zz;
  // Refuses infinities and NaN before either output is touched.
  if (!matrix.allFinite()) return false;

  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver;
  solver.computeDirect(matrix);
  for (int rank = 0; rank < 3; ++rank) {
    // Eigen sorts ascending, so rank 0 takes column 2.
    const int ascending = 2 - rank;
    const auto column = solver.eigenvectors().col(ascending);
    values[rank] = solver.eigenvalues()[ascending];
    vectors[rank] = {column.x(), column.y(), column.z()};
  }
  return true;
}

}  // namespace nuvpc
