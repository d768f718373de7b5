#' Morvane: distributed-lag regressions with group-specific lag coefficients
#'
#' Estimates distributed-lag regressions on panel data where every group has
#' its own lag coefficients and the covariates have common ones. The compiled
#' routines are reached through the functions listed in the index.
#'
#' @keywords internal
#' @useDynLib Morvane, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
