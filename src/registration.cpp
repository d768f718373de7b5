// The registered routines' call wrappers and the routine table.
//
// Every wrapper converts its arguments from the last to the first, eagerly,
// with Rcpp's and RcppEigen's own conversions, inside Rcpp's random-number
// scope; BEGIN_ROUTINE / END_ROUTINE turn any exception into an R condition.
// The panel-structure and column routines take their vectors as they come
// (integer or double) and read them in place: a conversion would copy them.
#include "boundary.h"

#include <R_ext/Rdynload.h>
#include <R_ext/Random.h>

extern "C" {

SEXP _Morvane_build_M_matrix_cpp(SEXP seriesSEXP, SEXP n_rowsSEXP, SEXP pSEXP) {
  BEGIN_ROUTINE
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const int p = Rcpp::as<int>(pSEXP);
  const int n_rows = Rcpp::as<int>(n_rowsSEXP);
  const Rcpp::NumericVector series(seriesSEXP);
  result = build_M_matrix_cpp(series, n_rows, p);
  return result;
  END_ROUTINE("build_M_matrix_cpp")
}

SEXP _Morvane_compute_projection_cpp(SEXP XSEXP) {
  BEGIN_ROUTINE
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const Eigen::Map<Eigen::MatrixXd> X = Rcpp::as<Eigen::Map<Eigen::MatrixXd>>(XSEXP);
  result = Rcpp::wrap(compute_projection_cpp(X));
  return result;
  END_ROUTINE("compute_projection_cpp")
}

SEXP _Morvane_extract_by_indices_cpp(SEXP valuesSEXP, SEXP indicesSEXP) {
  BEGIN_ROUTINE
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const Rcpp::IntegerVector indices(indicesSEXP);
  const Rcpp::NumericVector values(valuesSEXP);
  result = extract_by_indices_cpp(values, indices);
  return result;
  END_ROUTINE("extract_by_indices_cpp")
}

SEXP _Morvane_phase1_group_cpp(SEXP y_gSEXP, SEXP Z_gSEXP, SEXP x_gSEXP, SEXP n_eff_gSEXP, SEXP pSEXP,
                               SEXP sqrt_w_gSEXP) {
  BEGIN_ROUTINE
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const double sqrt_w_g = Rcpp::as<double>(sqrt_w_gSEXP);
  const int p = Rcpp::as<int>(pSEXP);
  const int n_eff_g = Rcpp::as<int>(n_eff_gSEXP);
  const Rcpp::NumericVector x_g(x_gSEXP);
  const Rcpp::NumericMatrix Z_g(Z_gSEXP);
  const Rcpp::NumericVector y_g(y_gSEXP);
  result = phase1_group_cpp(y_g, Z_g, x_g, n_eff_g, p, sqrt_w_g);
  return result;
  END_ROUTINE("phase1_group_cpp")
}

SEXP _Morvane_phase2_group_cpp(SEXP M_gSEXP, SEXP resid_gSEXP, SEXP pSEXP, SEXP w_gSEXP) {
  BEGIN_ROUTINE
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const double w_g = Rcpp::as<double>(w_gSEXP);
  const int p = Rcpp::as<int>(pSEXP);
  const Rcpp::NumericVector resid_g(resid_gSEXP);
  const Rcpp::NumericMatrix M_g(M_gSEXP);
  result = phase2_group_cpp(M_g, resid_g, p, w_g);
  return result;
  END_ROUTINE("phase2_group_cpp")
}

SEXP _Morvane_estim_RC_model_cpp_full(SEXP pSEXP, SEXP obs_groupSEXP, SEXP groupsSEXP, SEXP ySEXP,
                                      SEXP xSEXP, SEXP interaction_varSEXP, SEXP ZSEXP,
                                      SEXP group_weightSEXP, SEXP valid_groups_onlySEXP) {
  BEGIN_ROUTINE
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const bool valid_groups_only = Rcpp::as<bool>(valid_groups_onlySEXP);
  const Rcpp::NumericVector group_weight(group_weightSEXP);
  const Rcpp::NumericMatrix Z(ZSEXP);
  const Rcpp::NumericVector interaction_var(interaction_varSEXP);
  const Rcpp::NumericVector x(xSEXP);
  const Rcpp::NumericVector y(ySEXP);
  const Rcpp::IntegerVector groups(groupsSEXP);
  const Rcpp::IntegerVector obs_group(obs_groupSEXP);
  const int p = Rcpp::as<int>(pSEXP);
  result = estim_RC_model_cpp_full(p, obs_group, groups, y, x, interaction_var, Z, group_weight,
                                   valid_groups_only);
  return result;
  END_ROUTINE("estim_RC_model_cpp_full")
}

SEXP _Morvane_build_M_matrix_full_cpp(SEXP seriesSEXP, SEXP n_periodsSEXP) {
  BEGIN_ROUTINE
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const int n_periods = Rcpp::as<int>(n_periodsSEXP);
  const Rcpp::NumericVector series(seriesSEXP);
  result = build_M_matrix_full_cpp(series, n_periods);
  return result;
  END_ROUTINE("build_M_matrix_full_cpp")
}

SEXP _Morvane_estim_RC_model_full_cpp(SEXP n_periodsSEXP, SEXP obs_groupSEXP, SEXP groupsSEXP,
                                      SEXP ySEXP, SEXP xSEXP, SEXP ZSEXP, SEXP group_weightSEXP,
                                      SEXP group_sizeSEXP, SEXP valid_groups_onlySEXP) {
  BEGIN_ROUTINE
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const bool valid_groups_only = Rcpp::as<bool>(valid_groups_onlySEXP);
  const Rcpp::IntegerVector group_size(group_sizeSEXP);
  const Rcpp::NumericVector group_weight(group_weightSEXP);
  const Rcpp::NumericMatrix Z(ZSEXP);
  const Rcpp::NumericVector x(xSEXP);
  const Rcpp::NumericVector y(ySEXP);
  const Rcpp::IntegerVector groups(groupsSEXP);
  const Rcpp::IntegerVector obs_group(obs_groupSEXP);
  const int n_periods = Rcpp::as<int>(n_periodsSEXP);
  result = estim_RC_model_full_cpp(n_periods, obs_group, groups, y, x, Z, group_weight, group_size,
                                   valid_groups_only);
  return result;
  END_ROUTINE("estim_RC_model_full_cpp")
}

SEXP _Morvane_build_M_matrix_interactions_cpp(SEXP seriesSEXP, SEXP interaction_seriesSEXP,
                                              SEXP n_rowsSEXP, SEXP pSEXP) {
  BEGIN_ROUTINE
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const int p = Rcpp::as<int>(pSEXP);
  const int n_rows = Rcpp::as<int>(n_rowsSEXP);
  const Rcpp::NumericVector interaction_series(interaction_seriesSEXP);
  const Rcpp::NumericVector series(seriesSEXP);
  result = build_M_matrix_interactions_cpp(series, interaction_series, n_rows, p);
  return result;
  END_ROUTINE("build_M_matrix_interactions_cpp")
}

SEXP _Morvane_estim_RC_model_interactions_cpp(SEXP pSEXP, SEXP obs_groupSEXP, SEXP groupsSEXP,
                                              SEXP ySEXP, SEXP xSEXP, SEXP interaction_varSEXP,
                                              SEXP ZSEXP, SEXP group_weightSEXP,
                                              SEXP valid_groups_onlySEXP) {
  BEGIN_ROUTINE
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const bool valid_groups_only = Rcpp::as<bool>(valid_groups_onlySEXP);
  const Rcpp::NumericVector group_weight(group_weightSEXP);
  const Rcpp::NumericMatrix Z(ZSEXP);
  const Rcpp::NumericVector interaction_var(interaction_varSEXP);
  const Rcpp::NumericVector x(xSEXP);
  const Rcpp::NumericVector y(ySEXP);
  const Rcpp::IntegerVector groups(groupsSEXP);
  const Rcpp::IntegerVector obs_group(obs_groupSEXP);
  const int p = Rcpp::as<int>(pSEXP);
  result = estim_RC_model_interactions_cpp(p, obs_group, groups, y, x, interaction_var, Z,
                                           group_weight, valid_groups_only);
  return result;
  END_ROUTINE("estim_RC_model_interactions_cpp")
}

SEXP _Morvane_group_statistics_cpp(SEXP designSEXP, SEXP obs_groupSEXP, SEXP groupsSEXP, SEXP ySEXP,
                                   SEXP regressorsSEXP, SEXP interaction_varSEXP, SEXP ZSEXP,
                                   SEXP group_weightSEXP, SEXP group_sizeSEXP, SEXP threadsSEXP) {
  BEGIN_ROUTINE
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const int threads = Rcpp::as<int>(threadsSEXP);
  const Rcpp::IntegerVector group_size(group_sizeSEXP);
  const Rcpp::NumericVector group_weight(group_weightSEXP);
  const Rcpp::NumericVector interaction_var(interaction_varSEXP);
  const Rcpp::NumericVector y(ySEXP);
  const Rcpp::IntegerVector groups(groupsSEXP);
  const Rcpp::IntegerVector obs_group(obs_groupSEXP);
  const Rcpp::List design(designSEXP);
  result = group_statistics_cpp(design, obs_group, groups, y, regressorsSEXP, interaction_var, ZSEXP,
                                group_weight, group_size, threads);
  return result;
  END_ROUTINE("group_statistics_cpp")
}

SEXP _Morvane_panel_breaks_cpp(SEXP keySEXP, SEXP periodSEXP, SEXP rowsSEXP) {
  BEGIN_ROUTINE
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  result = panel_breaks_cpp(keySEXP, periodSEXP, rowsSEXP);
  return result;
  END_ROUTINE("panel_breaks_cpp")
}

SEXP _Morvane_filled_panel_cpp(SEXP groupSEXP, SEXP periodSEXP, SEXP rowsSEXP, SEXP stepSEXP) {
  BEGIN_ROUTINE
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const double step = Rcpp::as<double>(stepSEXP);
  result = filled_panel_cpp(groupSEXP, periodSEXP, rowsSEXP, step);
  return result;
  END_ROUTINE("filled_panel_cpp")
}

SEXP _Morvane_sorted_columns_cpp(SEXP columnsSEXP, SEXP rowsSEXP) {
  BEGIN_ROUTINE
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  result = sorted_columns_cpp(columnsSEXP, rowsSEXP);
  return result;
  END_ROUTINE("sorted_columns_cpp")
}

SEXP _Morvane_fitted_values_cpp(SEXP designSEXP, SEXP obs_groupSEXP, SEXP groupsSEXP,
                                SEXP regressorsSEXP, SEXP interaction_varSEXP, SEXP ZSEXP,
                                SEXP group_sizeSEXP, SEXP coefficientsSEXP, SEXP gammaSEXP,
                                SEXP ySEXP) {
  BEGIN_ROUTINE
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const Rcpp::NumericVector gamma(gammaSEXP);
  const Rcpp::NumericMatrix coefficients(coefficientsSEXP);
  const Rcpp::IntegerVector group_size(group_sizeSEXP);
  const Rcpp::NumericVector interaction_var(interaction_varSEXP);
  const Rcpp::IntegerVector groups(groupsSEXP);
  const Rcpp::IntegerVector obs_group(obs_groupSEXP);
  const Rcpp::List design(designSEXP);
  result = fitted_values_cpp(design, obs_group, groups, regressorsSEXP, interaction_var, ZSEXP, group_size,
                             coefficients, gamma, ySEXP);
  return result;
  END_ROUTINE("fitted_values_cpp")
}

SEXP _Morvane_estimate_statistics_cpp(SEXP statisticsSEXP, SEXP poolingSEXP, SEXP unitSEXP,
                                      SEXP n_unitsSEXP) {
  BEGIN_ROUTINE
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const int n_units = Rcpp::as<int>(n_unitsSEXP);
  const Rcpp::List pooling(poolingSEXP);
  const Rcpp::List statistics(statisticsSEXP);
  result = estimate_statistics_cpp(statistics, pooling, unitSEXP, n_units);
  return result;
  END_ROUTINE("estimate_statistics_cpp")
}

SEXP _Morvane_bootstrap_statistics_cpp(SEXP statisticsSEXP, SEXP unitSEXP, SEXP n_unitsSEXP,
                                       SEXP n_bootSEXP, SEXP poolingSEXP,
                                       SEXP threadsSEXP, SEXP keep_countsSEXP) {
  BEGIN_ROUTINE
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const bool keep_counts = Rcpp::as<bool>(keep_countsSEXP);
  const int threads = Rcpp::as<int>(threadsSEXP);
  const Rcpp::List pooling(poolingSEXP);
  const int n_boot = Rcpp::as<int>(n_bootSEXP);
  const int n_units = Rcpp::as<int>(n_unitsSEXP);
  const Rcpp::IntegerVector unit(unitSEXP);
  const Rcpp::List statistics(statisticsSEXP);
  result = bootstrap_statistics_cpp(statistics, unit, n_units, n_boot, pooling, threads,
                                    keep_counts);
  return result;
  END_ROUTINE("bootstrap_statistics_cpp")
}

SEXP _Morvane_max_threads_cpp() {
  BEGIN_ROUTINE
  return max_threads_cpp();
  END_ROUTINE("max_threads_cpp")
}

SEXP _Morvane_require_allocatable_cpp(SEXP countSEXP, SEXP requestSEXP) {
  BEGIN_ROUTINE
  Rcpp::RObject result;
  const std::string request = Rcpp::as<std::string>(requestSEXP);
  const double count = Rcpp::as<double>(countSEXP);
  result = require_allocatable_cpp(count, request);
  return result;
  END_ROUTINE("require_allocatable_cpp")
}

SEXP _Morvane_period_sums_cpp(SEXP periodSEXP, SEXP valuesSEXP, SEXP n_periodsSEXP) {
  BEGIN_ROUTINE
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const int n_periods = Rcpp::as<int>(n_periodsSEXP);
  const Rcpp::NumericMatrix values(valuesSEXP);
  const Rcpp::IntegerVector period(periodSEXP);
  result = period_sums_cpp(period, values, n_periods);
  return result;
  END_ROUTINE("period_sums_cpp")
}

SEXP _Morvane_period_means_cpp(SEXP cellSEXP, SEXP limbSEXP, SEXP valueSEXP, SEXP countSEXP) {
  BEGIN_ROUTINE
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const Rcpp::NumericMatrix count(countSEXP);
  const Rcpp::NumericVector value(valueSEXP);
  const Rcpp::NumericVector limb(limbSEXP);
  const Rcpp::NumericVector cell(cellSEXP);
  result = period_means_cpp(cell, limb, value, count);
  return result;
  END_ROUTINE("period_means_cpp")
}

static const R_CallMethodDef routine_table[] = {
    {"_Morvane_build_M_matrix_cpp", (DL_FUNC)&_Morvane_build_M_matrix_cpp, 3},
    {"_Morvane_compute_projection_cpp", (DL_FUNC)&_Morvane_compute_projection_cpp, 1},
    {"_Morvane_extract_by_indices_cpp", (DL_FUNC)&_Morvane_extract_by_indices_cpp, 2},
    {"_Morvane_phase1_group_cpp", (DL_FUNC)&_Morvane_phase1_group_cpp, 6},
    {"_Morvane_phase2_group_cpp", (DL_FUNC)&_Morvane_phase2_group_cpp, 4},
    {"_Morvane_estim_RC_model_cpp_full", (DL_FUNC)&_Morvane_estim_RC_model_cpp_full, 9},
    {"_Morvane_build_M_matrix_full_cpp", (DL_FUNC)&_Morvane_build_M_matrix_full_cpp, 2},
    {"_Morvane_estim_RC_model_full_cpp", (DL_FUNC)&_Morvane_estim_RC_model_full_cpp, 9},
    {"_Morvane_build_M_matrix_interactions_cpp", (DL_FUNC)&_Morvane_build_M_matrix_interactions_cpp, 4},
    {"_Morvane_estim_RC_model_interactions_cpp", (DL_FUNC)&_Morvane_estim_RC_model_interactions_cpp, 9},
    // Internal routines of the R functions, after the ten public ones.
    {"_Morvane_panel_breaks_cpp", (DL_FUNC)&_Morvane_panel_breaks_cpp, 3},
    {"_Morvane_filled_panel_cpp", (DL_FUNC)&_Morvane_filled_panel_cpp, 4},
    {"_Morvane_group_statistics_cpp", (DL_FUNC)&_Morvane_group_statistics_cpp, 10},
    {"_Morvane_estimate_statistics_cpp", (DL_FUNC)&_Morvane_estimate_statistics_cpp, 4},
    {"_Morvane_fitted_values_cpp", (DL_FUNC)&_Morvane_fitted_values_cpp, 10},
    {"_Morvane_bootstrap_statistics_cpp", (DL_FUNC)&_Morvane_bootstrap_statistics_cpp, 7},
    {"_Morvane_sorted_columns_cpp", (DL_FUNC)&_Morvane_sorted_columns_cpp, 2},
    {"_Morvane_max_threads_cpp", (DL_FUNC)&_Morvane_max_threads_cpp, 0},
    {"_Morvane_require_allocatable_cpp", (DL_FUNC)&_Morvane_require_allocatable_cpp, 2},
    {"_Morvane_period_sums_cpp", (DL_FUNC)&_Morvane_period_sums_cpp, 3},
    {"_Morvane_period_means_cpp", (DL_FUNC)&_Morvane_period_means_cpp, 4},
    {NULL, NULL, 0}};

void R_init_Morvane(DllInfo* dll) {
  R_registerRoutines(dll, NULL, routine_table, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}

}  // extern "C"
