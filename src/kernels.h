// Morvane's numerical kernels: distributed-lag regressions on panel data with
// group-specific lag coefficients and common covariate coefficients.
//
// The kernels take Eigen objects, raw pointers and plain integers, never see
// an R object and never call into R, so they can run on worker threads; their
// headers include Eigen and the standard library only. Everything that
// converts, checks or builds R objects lives in the boundary layer
// (boundary.h and the files that include it).
#ifndef MORVANE_KERNELS_H
#define MORVANE_KERNELS_H

#include "lag_kernels.h"        // interruption, series, lag matrices, LagBasis
#include "panel_estimation.h"   // grouping, designs, the statistics and their pass
#include "estimation.h"         // the estimate, its covariance and the bootstrap
#include "exact_sums.h"          // exact sums of the cross-section averages

#endif  // MORVANE_KERNELS_H
