# Long-run effects straight from a distributed-lag regression with
# cross-section averages (CS-DL): the `csdl()` formula term and the choices
# it makes for the fit.

#' Long-run effect of a regressor from a distributed lag (CS-DL)
#'
#' `csdl()` marks a regressor, in the formula of [fit_lag_panel()], whose
#' long-run effect is estimated by the cross-section augmented distributed
#' lag (CS-DL) regression of Chudik, Mohaddes, Pesaran and Raissi (2016):
#' each group regresses its outcome on `x[t]` and the changes
#' `dx[t], ..., dx[t - p + 1]` (`dx[t] = x[t] - x[t - 1]`), with the
#' cross-section averages of the outcome, of `x` and of those changes, each
#' at lags 0 to `cross_section_lags`; the coefficient of `x[t]` is the
#' group's long-run effect, and their weighted mean over the groups (mean
#' group) the long-run effect reported by [long_run_effects()].
#'
#' The regression is fitted as the distributed lag it is a rewriting of:
#' `x[t]` and `dx[t - j]`, `j < p`, span the same columns as the lags 0 to
#' `p` of `x`, and the averages of `dx` at lags 0 to `p - 1 + k` with those
#' of `x` at lags 0 to `k` span the averages of `x` at lags 0 to `p + k`
#' (the averages are per-period values and `dx`'s average is the change of
#' `x`'s). So `y ~ csdl(x, p)` is `y ~ lags(x, p)` under `cross_section =
#' "cce"` (see "Common factors and trends" in [fit_lag_panel()]): each
#' group's fit, residuals and long-run effect (the sum of its lag
#' coefficients of `x`) are those of the CS-DL regression, and
#' [coef()] reports the lag coefficients, [long_run_effects()] their sum,
#' the CS-DL estimate, with its mean-group standard error. In an unbalanced
#' panel the change of the average of `x` from one period to the next is
#' taken, not the average of the changes over the groups observed in both
#' periods.
#'
#' A formula with `csdl()` terms takes `cross_section = "cce"` (the default
#' `"none"` becomes `"cce"`; `"demean"` is refused) and, unless
#' `cross_section_lags` is given, the averages at lags 0 to `floor(T^(1/3))`,
#' the choice of the authors, `T` the number of periods the rows of the data
#' (after `subset`) hold; a panel read in chunks needs `cross_section_lags`
#' given. The outcome's own lags have no place in a CS-DL regression and
#' are refused.
#'
#' @param x The regressor: a column of `data` or an expression of columns.
#' @param p The number of lags of its changes, `p >= 0` (0: `x[t]` alone).
#' @return `x`, unchanged (`fit_lag_panel()` reads the term without calling
#'   it).
#' @references Chudik, A., Mohaddes, K., Pesaran, M. H. and Raissi, M. (2016).
#'   Long-run effects in large heterogeneous panel data models with
#'   cross-sectionally correlated errors. *Advances in Econometrics* 36,
#'   85-135.
#' @seealso [long_run_effects()], [lags()]
#' @examples
#' data("Produc", package = "plm")
#' fit <- fit_lag_panel(log(gsp) ~ csdl(log(pc), 2), Produc, group = "state", time = "year")
#' long_run_effects(fit)
#' @export
csdl <- function(x, p) x

# A csdl() term takes one lag order p >= 0 (lags 0 to p of the regressor).
check_csdl_term <- function(args, term, env) {
  if (!is.null(args$interaction)) {
    abort("`formula`: ", deparse1(term), ": csdl() takes no interaction series.")
  }
  written_as_range <- is.call(args$p) && identical(args$p[[1L]], as.name(":"))
  p <- if (written_as_range) NULL else tryCatch(eval(args$p, env), error = function(e) NULL)
  whole <- is.numeric(p) && length(p) == 1L && is.finite(p) && p == round(p) && p >= 0
  if (!whole) {
    abort("`formula`: ", deparse1(term), ": the number of lagged changes must be one whole ",
          "number of at least 0, e.g. csdl(x, 2).")
  }
  invisible(p)
}

# Whether the formula holds csdl() terms.
uses_csdl <- function(formula) "csdl" %in% all.names(formula[[length(formula)]])

# The checks and the averages of a CS-DL fit: its model, no lag of the
# outcome, and the averages of CCE.
csdl_cross_section <- function(formula, cross_section, model) {
  if (model != "lags") abort("`formula`: csdl() terms are fitted under model = \"lags\" only.")
  parts <- parse_lag_formula(formula)
  if (any(vapply(parts$terms, function(term) identical(term$x, parts$response), logical(1)))) {
    abort("`formula`: a CS-DL regression (csdl()) takes no lag of the outcome; its long-run ",
          "effect comes from the distributed lag alone.")
  }
  if (cross_section == "demean") {
    abort("`cross_section`: csdl() terms take the cross-section averages of CCE; \"demean\" is ",
          "not a CS-DL regression.")
  }
  "cce"
}

# The averages' lags of a CS-DL fit: floor(T^(1/3)), T the periods of the
# data's rows (after `subset`), taken as a whole number (no rounding of the
# cube root).
csdl_average_lags <- function(data, in_memory, time, subset) {
  if (!in_memory) {
    abort("`cross_section_lags`: a csdl() model read in chunks needs the averages' lags given ",
          "(floor(T^(1/3)) for T periods is the usual choice).")
  }
  periods <- period_keys(subset_rows(data, subset)[[time]])
  n_periods <- length(unique(periods[!is.na(periods)]))
  k <- 0L
  while ((k + 1)^3 <= n_periods) k <- k + 1L
  k
}
