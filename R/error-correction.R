# Error-correction models of heterogeneous panels: pooled mean group, mean
# group and dynamic fixed effects, all from per-unit Gram matrices.

#' Error-correction panel models: pooled mean group, mean group, dynamic fixed effects
#'
#' Fits the ARDL(p, q) of each unit in error-correction form
#' \deqn{\Delta y_{it} = \phi_i (y_{i,t-1} - \theta_i' x_{it}) +
#'   \sum_{j=1}^{p-1} \lambda_{ij} \Delta y_{i,t-j} +
#'   \sum_{j=0}^{q-1} \delta_{ij}' \Delta x_{i,t-j} + \mu_i + e_{it},}
#' the long run written with `x` at `t`, as Pesaran, Shin and Smith (1999)
#' and Stata's `xtpmg` write it; `phi` is the speed of adjustment (reported
#' as `ec`), `theta` the long-run coefficients (named by their regressors).
#' Differences and lags are taken by period: a row whose lag falls in a gap
#' of its unit's periods, or that reads a missing value, is left out, and the
#' unit keeps its other rows.
#'
#' * `"pmg"` (pooled mean group): `theta` common to the units, estimated by
#'   maximum likelihood concentrated over each unit's `phi_i`, short-run
#'   coefficients and variance `sigma_i^2`; the concentrated likelihood
#'   depends on `theta` only through per-unit Gram matrices of `Delta y`,
#'   `y[t-1]` and `x[t]` net of the unit's own columns (intercept, short-run
#'   lags, averages), computed once. It is maximised by Fisher scoring with
#'   step halving, started at the dynamic fixed-effects estimate. The
#'   covariance of `theta` is the inverse of its information with the
#'   `phi_i` concentrated out, as Pesaran, Shin and Smith give it:
#'   `(sum_i phi_i^2 / sigma_i^2 [X_i'X_i - X_i'xi_i xi_i'X_i / xi_i'xi_i])^-1`,
#'   `X_i` and `xi_i = y_{i,t-1} - X_i theta` net of the unit's own columns.
#'   `phi_i`, the short-run coefficients and intercepts are estimated unit by
#'   unit given `theta` and averaged, with mean-group standard errors (their
#'   standard deviation over the units divided by `sqrt(N)`); their
#'   covariance with `theta` is taken as 0.
#' * `"mg"` (mean group): each unit's ARDL by least squares, `theta_i =
#'   -beta_i / phi_i` (`beta_i` the coefficients of `x[t]`), every coefficient
#'   averaged over the units with mean-group standard errors.
#' * `"dfe"` (dynamic fixed effects): every slope common, unit intercepts
#'   (not reported); least squares on the within-unit deviations, `theta =
#'   -beta / phi` with the delta method. Standard errors clustered by unit
#'   (`se = "cluster"`: `(X'X)^-1 sum_i s_i s_i' (X'X)^-1` times `G / (G -
#'   1)`, `s_i` the unit's scores, as `sandwich::vcovCL(type = "HC0")`) or
#'   plain (`se = "plain"`: `s^2 (X'X)^-1`, `s^2` the residual sum of squares
#'   over the rows less the units and the slopes).
#'
#' `cross_section = "cce"` augments each unit's ARDL with the cross-section
#' averages of `Delta y[t]`, `y[t-1]` and `x[t]` (the cross-sectionally
#' augmented ARDL of Chudik, Mohaddes, Pesaran and Raissi, 2016), at lags 0
#' to `cross_section_lags`, with coefficients of the unit's own (under
#' `"dfe"` too) that are not reported. An average is the mean over the units
#' with a value in that period, and its lag the average of the earlier
#' period. `cross_section_lags = "auto"` takes `floor(T^(1/3))`, `T` the
#' panel's number of periods, the rule of thumb of that paper.
#'
#' A unit enters when it has more usable rows than its own ARDL has
#' coefficients (intercept, short-run terms, averages, `y[t-1]` and `x[t]`)
#' and its design has full rank; the others are left out with a warning, so
#' that the three estimators rest on the same units (see [hausman_test()]).
#' The log-likelihood is Gaussian with each unit's own variance (PMG, MG;
#' variances at their maximum-likelihood values) or one variance (DFE).
#'
#' @param formula `y ~ x1 + x2`: the outcome and the regressors of the long
#'   run, as levels (the differences and lags are built from them).
#' @param data A data frame (or plm `pdata.frame`) in long format, in memory:
#'   the pooled mean group's iterations go over every unit's rows again, so
#'   error-correction fits do not read databases or files in chunks (fit such
#'   a panel's ARDL in levels with [fit_lag_panel()], which does).
#' @param group,time Names of the group and period columns (as in
#'   [fit_lag_panel()]); for a `pdata.frame` they default to its index.
#' @param order `c(p, q)`: lags of `y` (at least 1) and of `x` (at least 0)
#'   of the ARDL.
#' @param estimator `"pmg"`, `"mg"` or `"dfe"`.
#' @param cross_section `"none"` or `"cce"` (cross-section averages).
#' @param cross_section_lags Lags of the averages: a whole number or
#'   `"auto"`.
#' @param se Standard errors of `"dfe"`: `"cluster"` (by unit) or `"plain"`.
#' @param max_iterations,tolerance Scoring iterations of `"pmg"`: it stops
#'   when a step changes no long-run coefficient by more than `tolerance`
#'   times (1 + its size).
#' @return An object of class `error_correction`, with methods for
#'   [print()], [summary()], [coef()], [vcov()], [nobs()], [logLik()] and
#'   [residuals()]; `units` holds the per-unit estimates.
#' @references Pesaran, M. H., Shin, Y. and Smith, R. P. (1999). Pooled mean
#'   group estimation of dynamic heterogeneous panels. JASA 94, 621-634.
#'   Chudik, A., Mohaddes, K., Pesaran, M. H. and Raissi, M. (2016). Long-run
#'   effects in large heterogeneous panel data models with cross-sectionally
#'   correlated errors. Advances in Econometrics 36, 85-135.
#' @examples
#' data("Produc", package = "plm")
#' pmg <- fit_error_correction(log(gsp) ~ log(pc) + log(emp), Produc,
#'                             group = "state", time = "year")
#' summary(pmg)
#' mg <- update(pmg, estimator = "mg")
#' hausman_test(pmg, mg)
#' @seealso [hausman_test()], [cd_test()], [cips_test()]
#' @export
fit_error_correction <- function(formula, data, group, time, order = c(1, 1),
                                 estimator = c("pmg", "mg", "dfe"),
                                 cross_section = c("none", "cce"), cross_section_lags = 0,
                                 se = c("cluster", "plain"), max_iterations = 1000,
                                 tolerance = 1e-10) {
  estimator <- match_option(estimator)
  cross_section <- match_option(cross_section)
  se <- match_option(se)
  check_formula(formula)
  if (inherits(data, "pdata.frame")) {
    index <- pdata_index(data, if (!missing(group)) group, if (!missing(time)) time)
    data <- index$data; group <- index$group; time <- index$time
  }
  order <- check_ardl_order(order)
  max_iterations <- check_whole_number(max_iterations, "max_iterations", 1)
  if (!is.numeric(tolerance) || length(tolerance) != 1L || !(tolerance > 0)) {
    abort("`tolerance` must be a positive number.")
  }
  panel <- period_panel(data, group, time)
  lags <- cross_section_lag_count(cross_section_lags, cross_section, panel$n_periods)
  design <- ecm_design(formula, data, panel, order, lags)
  grams <- unit_grams(design)
  fit <- switch(estimator,
                pmg = pooled_mean_group(grams, design, max_iterations, tolerance),
                mg = mean_group_ecm(grams, design),
                dfe = dynamic_fixed_effects(grams, design, se))
  at <- grams$position[design$unit]
  fitted_rows <- !is.na(at)
  residual <- rep(NA_real_, nrow(data))
  residual[design$data_row[fitted_rows]] <- design$values[fitted_rows, 1L] -
    rowSums(design$values[fitted_rows, -1L, drop = FALSE] * fit$full[at[fitted_rows], , drop = FALSE]) -
    fit$intercepts[at[fitted_rows]]
  structure(c(fit[c("coefficients", "vcov", "units", "log_lik", "iterations", "converged")],
              list(estimator = estimator, se_type = if (estimator == "dfe") se else "mean_group",
                   long_run = design$x_names, order = order,
                   cross_section = cross_section, cross_section_lags = lags,
                   residuals = residual, unit_labels = grams$labels,
                   n_obs = sum(grams$rows), n_left_out = design$n_left_out,
                   group_values = data[[group]], time_values = data[[time]],
                   call = match.call())),
            class = "error_correction")
}

check_ardl_order <- function(order) {
  ok <- is.numeric(order) && length(order) == 2L && all(is.finite(order)) &&
    all(order == round(order)) && order[1L] >= 1 && order[2L] >= 0
  if (!ok) abort("`order` must be c(p, q): whole numbers, p (lags of y) at least 1, q (lags of x) at least 0.")
  as.integer(order)
}

cross_section_lag_count <- function(lags, cross_section, n_periods) {
  if (cross_section == "none") return(NA_integer_)
  if (identical(lags, "auto")) return(as.integer(floor(n_periods^(1 / 3))))
  if (!is.numeric(lags)) abort("`cross_section_lags` must be a whole number of at least 0 or \"auto\".")
  check_whole_number(lags, "cross_section_lags", 0)
}

# The columns of every unit's ARDL at the rows that have them all, in the
# order: Delta y, y[t-1], x[t], the short-run terms, the averages; with the
# unit of each row and the row of `data` it stands for.
ecm_design <- function(formula, data, panel, order, cross_section_lags) {
  frame <- stats::model.frame(formula, data, na.action = stats::na.pass)
  y <- frame[[1L]]  # the outcome, without the row names model.response() would give it
  if (!is.numeric(y) || NCOL(y) != 1L) abort("`formula`: the outcome must be one numeric variable.")
  X <- stats::model.matrix(stats::delete.response(stats::terms(frame)), frame)
  X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
  rownames(X) <- NULL  # no row names to carry through the lags
  if (ncol(X) == 0L) abort("`formula` needs at least one regressor of the long run.")
  y <- as.double(y)[panel$rows]
  X <- X[panel$rows, , drop = FALSE]
  y_name <- deparse1(formula[[2L]])
  x_names <- colnames(X)
  y1 <- lag_by_period(panel, y, 1)
  dy <- y - y1
  dX <- X - lag_by_period(panel, X, 1)
  differenced <- function(name, j) {
    if (j > 0) lag_term(difference_term(name), j) else difference_term(name)
  }
  short_run <- c(lapply(seq_len(order[1L] - 1L), function(j) lag_by_period(panel, dy, j)),
                 lapply(seq_len(order[2L]) - 1L, function(j) lag_by_period(panel, dX, j)))
  short_names <- c(vapply(seq_len(order[1L] - 1L), function(j) differenced(y_name, j), ""),
                   unlist(lapply(seq_len(order[2L]) - 1L, function(j) differenced(x_names, j))))
  values <- cbind(dy, y1, X, do.call(cbind, short_run))
  n_averages <- 0L
  if (!is.na(cross_section_lags)) {
    base <- cbind(dy, y1, X)
    averages <- do.call(cbind, lapply(0:cross_section_lags, function(k) period_averages(panel, base, k)))
    values <- cbind(values, averages)
    n_averages <- ncol(averages)
  }
  colnames(values) <- c("dy", "y1", x_names, short_names, rep("average", n_averages))
  usable <- rowSums(!is.finite(values)) == 0
  coefficient_count <- ncol(values)  # intercept, and every column but Delta y
  rows_per_unit <- tabulate(panel$unit[usable], length(panel$labels))
  enough <- rows_per_unit > coefficient_count
  if (any(!enough)) {
    warning(sum(!enough), " unit(s) have no more usable rows than the ", coefficient_count,
            " coefficients of their ARDL and are left out: ",
            format_list(panel$labels[!enough]), ".", call. = FALSE)
  }
  keep <- usable & enough[panel$unit]
  if (!any(keep)) abort("`data`: no unit has enough usable rows for this ARDL.")
  list(values = values[keep, , drop = FALSE], unit = panel$unit[keep],
       data_row = panel$rows[keep], labels = panel$labels, x_names = x_names,
       short_names = short_names, n_short = length(short_names), n_averages = n_averages,
       n_left_out = sum(!keep & !is.na(panel$rows)))
}

# Per-unit means and Gram matrices of the columns in deviation from the
# unit's means (the intercept partialled out). Units whose design (all
# columns but Delta y) is rank deficient are left out with a warning.
unit_grams <- function(design) {
  products <- unit_cross_products(design$values, design$unit, length(design$labels), demean = TRUE)
  present <- products$present
  full_rank <- full_rank_grams(products$gram, products$m, seq_len(products$m)[-1L])
  if (any(!full_rank)) {
    warning(sum(!full_rank), " unit(s) whose ARDL columns are collinear (a regressor constant ",
            "over the unit's rows, ...) are left out: ",
            format_list(design$labels[present[!full_rank]]), ".", call. = FALSE)
    if (!any(full_rank)) abort("`data`: no unit has an ARDL design of full rank.")
  }
  list(gram = products$gram[full_rank, , drop = FALSE], m = products$m,
       means = products$means[full_rank, , drop = FALSE],
       rows = products$rows[full_rank], labels = design$labels[present][full_rank],
       position = match(seq_along(design$labels), present[full_rank]))
}

# The per-unit Gram matrices of m columns are held as one matrix with a row
# per unit and m^2 columns, entry [a, b] of a unit's Gram in column
# (b - 1) m + a, so that every step on them is one vector operation over the
# units.
gram_entries <- function(m, a, b) rep((b - 1L) * m, each = length(a)) + a

# Per-unit cross-products of the columns of `values` (a row per unit
# present, in the order of their codes; see gram_entries()), in deviation
# from the unit's means when `demean`, from one rowsum() per column; with
# the units' means and rows.
unit_cross_products <- function(values, unit, n_units, demean) {
  m <- ncol(values)
  rows <- tabulate(unit, n_units)
  present <- which(rows > 0)
  means <- rowsum(values, unit, reorder = TRUE) / rows[present]
  if (demean) values <- values - means[match(unit, present), , drop = FALSE]
  gram <- matrix(0, length(present), m * m)
  for (a in seq_len(m)) {
    products <- rowsum(values[, a] * values[, a:m, drop = FALSE], unit, reorder = TRUE)
    gram[, gram_entries(m, a, a:m)] <- products
    gram[, gram_entries(m, a:m, a)] <- products
  }
  list(gram = gram, m = m, means = means, rows = rows[present], present = present)
}

# The sweep of pivot `k` on every unit's Gram (see gram_entries()): after
# the pivots in a set S are swept, block [S, S] holds -G[S, S]^-1, [S, T]
# G[S, S]^-1 G[S, T] (the coefficients of the columns T on those of S) and
# [T, T] the Gram of the columns T net of those of S.
sweep_pivot <- function(gram, m, k) {
  all <- seq_len(m)
  pivot <- gram[, gram_entries(m, k, k)]
  row <- gram[, gram_entries(m, k, all), drop = FALSE] / pivot
  column <- gram[, gram_entries(m, all, k), drop = FALSE]
  gram <- gram - column[, rep(all, m), drop = FALSE] * row[, rep(all, each = m), drop = FALSE]
  gram[, gram_entries(m, k, all)] <- row
  gram[, gram_entries(m, all, k)] <- column / pivot
  gram[, gram_entries(m, k, k)] <- -1 / pivot
  gram
}

swept_grams <- function(gram, m, pivots) {
  for (k in pivots) gram <- sweep_pivot(gram, m, k)
  gram
}

# Whether each unit's Gram of `columns` has full rank, judged with the
# columns scaled to unit norm, so that the units of the data do not matter:
# each column, in turn, must keep more than 1e-10 of its squared norm net
# of the columns before it.
full_rank_grams <- function(gram, m, columns) {
  scale <- sqrt(gram[, (columns - 1L) * m + columns, drop = FALSE])
  scale[!(scale > 0)] <- NA
  c <- length(columns)
  scaled <- gram[, gram_entries(m, columns, columns), drop = FALSE] /
    (scale[, rep(seq_len(c), c), drop = FALSE] * scale[, rep(seq_len(c), each = c), drop = FALSE])
  full <- !is.na(rowSums(scale))
  for (k in seq_len(c)) {
    kept <- scaled[, gram_entries(c, k, k)]
    full <- full & !is.na(kept) & kept > 1e-10
    # a unit found deficient goes on with an identity, which sweeps harmlessly
    scaled[!full, ] <- rep(as.vector(diag(c)), each = sum(!full))
    scaled <- sweep_pivot(scaled, c, k)
  }
  full
}

# Entries [a, b] of every unit's (swept) Gram as a units x length(a) matrix
# (one b) or units x (length(a) length(b)) (a block, column-major).
gram_block <- function(gram, m, a, b) gram[, gram_entries(m, a, b), drop = FALSE]

# Each unit's coefficients on every column but Delta y, from its
# coefficients `on_target` (units x target columns but Delta y) and the
# Grams with the nuisance columns swept, with its intercept.
complete_unit_coefficients <- function(swept, on_target, target, nuisance, grams) {
  m <- grams$m
  full <- matrix(0, nrow(on_target), m - 1L)
  full[, target[-1L] - 1L] <- on_target
  for (j in nuisance) {
    full[, j - 1L] <- swept[, gram_entries(m, j, target[1L])] -
      rowSums(gram_block(swept, m, j, target[-1L]) * on_target)
  }
  list(full = full, intercepts = grams$means[, 1L] - rowSums(grams$means[, -1L, drop = FALSE] * full))
}

# Column positions of the design: Delta y, y[t-1], x, short run, averages.
design_columns <- function(design) {
  k <- length(design$x_names)
  list(dy = 1L, long_run = 2:(2L + k), x = 2L + seq_len(k),
       short_run = 2L + k + seq_len(design$n_short),
       averages = 2L + k + design$n_short + seq_len(design$n_averages))
}

# Averages over the units of per-unit estimates, with the mean-group
# covariance (their covariance over the units divided by N).
mean_group_average <- function(estimates) {
  n <- nrow(estimates)
  list(coefficients = colMeans(estimates), vcov = stats::cov(estimates) / n)
}

# The per-unit short-run coefficients named, with the intercept.
unit_short_run <- function(full, intercepts, columns, design) {
  out <- cbind(full[, columns$short_run - 1L, drop = FALSE], intercepts)
  colnames(out) <- c(design$short_names, "(Intercept)")
  out
}

mean_group_ecm <- function(grams, design) {
  columns <- design_columns(design)
  m <- grams$m
  nuisance <- c(columns$short_run, columns$averages)
  fitted <- unit_least_squares(swept_grams(grams$gram, m, nuisance), m, columns$long_run)
  swept <- fitted$swept
  # with every column swept, [j, Delta y] is the unit's least-squares coefficient of column j
  full <- gram_block(swept, m, 2:m, 1L)
  completed <- list(full = full,
                    intercepts = grams$means[, 1L] - rowSums(grams$means[, -1L, drop = FALSE] * full))
  phi <- fitted$coefficients[, 1L]
  theta <- -fitted$coefficients[, -1L, drop = FALSE] / phi
  colnames(theta) <- design$x_names
  units <- cbind(theta, ec = phi, unit_short_run(completed$full, completed$intercepts, columns, design))
  average <- mean_group_average(units)
  rss <- fitted$rss
  c(average, completed,
    list(units = data.frame(unit = grams$labels, rows = grams$rows, units, sigma2 = rss / grams$rows,
                            check.names = FALSE),
         log_lik = gaussian_log_lik(rss, grams$rows), iterations = NA_integer_, converged = NA))
}

# Each unit's least squares of Delta y (column 1) on the columns `design`
# of Grams whose other columns are swept already: the Grams with `design`
# swept too, the coefficients (units x design columns) and the residual
# sums of squares.
unit_least_squares <- function(swept, m, design) {
  swept <- swept_grams(swept, m, design)
  list(swept = swept, coefficients = gram_block(swept, m, design, 1L),
       rss = swept[, gram_entries(m, 1L, 1L)])
}

# Sum over units of each unit's Gaussian log-likelihood at its own
# maximum-likelihood variance.
gaussian_log_lik <- function(rss, rows) -sum(rows / 2 * (log(2 * pi * rss / rows) + 1))

pooled_mean_group <- function(grams, design, max_iterations, tolerance) {
  columns <- design_columns(design)
  m <- grams$m
  target <- c(columns$dy, columns$long_run)
  nuisance <- c(columns$short_run, columns$averages)
  swept <- swept_grams(grams$gram, m, nuisance)
  concentrated <- concentrated_grams(swept, m, columns, grams$rows)
  # the likelihood may have several maxima: the higher of those reached
  # from the dynamic fixed-effects and the mean-group estimates
  unit_fits <- unit_least_squares(swept, m, columns$long_run)$coefficients
  starts <- list(dynamic_fixed_effects(grams, design, "plain")$coefficients[design$x_names],
                 colMeans(-unit_fits[, -1L, drop = FALSE] / unit_fits[, 1L]))
  maxima <- lapply(starts, function(start) maximise_concentrated(concentrated, unname(start),
                                                                 max_iterations, tolerance))
  maximum <- maxima[[which.max(vapply(maxima, function(m) m$state$log_lik, numeric(1)))]]
  theta <- maximum$theta
  at <- maximum$state
  on_target <- cbind(at$phi, -outer(at$phi, theta))
  completed <- complete_unit_coefficients(swept, on_target, target, nuisance, grams)
  units <- cbind(ec = at$phi, unit_short_run(completed$full, completed$intercepts, columns, design))
  average <- mean_group_average(units)
  long_run_vcov <- solve(maximum$information)
  names_all <- c(design$x_names, colnames(units))
  vcov <- matrix(0, length(names_all), length(names_all), dimnames = list(names_all, names_all))
  vcov[design$x_names, design$x_names] <- long_run_vcov
  vcov[colnames(units), colnames(units)] <- average$vcov
  c(completed,
    list(coefficients = c(stats::setNames(theta, design$x_names), average$coefficients),
         vcov = vcov,
         units = data.frame(unit = grams$labels, rows = grams$rows, units, sigma2 = at$sigma2,
                            check.names = FALSE),
         log_lik = gaussian_log_lik(at$sigma2 * grams$rows, grams$rows),
         iterations = maximum$iterations, converged = maximum$converged))
}

# The entries of the per-unit Grams of (Delta y, y[t-1], x) net of the
# unit's own columns (`swept`: those columns swept) that the concentrated
# likelihood reads, as vectors and matrices over the units (the x-x blocks
# as rows of k^2 entries).
concentrated_grams <- function(swept, m, columns, rows) {
  x <- columns$x
  entry <- function(a, b) swept[, gram_entries(m, a, b)]
  list(dd = entry(1L, 1L), yd = entry(2L, 1L), yy = entry(2L, 2L),
       xd = gram_block(swept, m, x, 1L), xy = gram_block(swept, m, x, 2L),
       xx = gram_block(swept, m, x, x), rows = rows, k = length(x))
}

# At `theta`: each unit's concentrated phi_i and sigma_i^2, the
# concentrated log-likelihood (less its constants), its score and the
# information of theta with the phi_i concentrated out.
concentrated_state <- function(g, theta) {
  k <- g$k
  a <- g$yd - drop(g$xd %*% theta)                      # xi_i' Delta y
  xx_theta <- matrix(vapply(seq_len(k), function(r) drop(g$xx[, (r - 1L) * k + seq_len(k), drop = FALSE] %*% theta),
                            numeric(length(a))), ncol = k)  # X_i'X_i theta
  xi_x <- g$xy - xx_theta                               # X_i' xi_i
  b <- g$yy - 2 * drop(g$xy %*% theta) + drop(xx_theta %*% theta)  # xi_i' xi_i
  phi <- a / b
  sigma2 <- (g$dd - a * phi) / g$rows
  w <- phi^2 / sigma2
  # d l / d theta = -sum_i phi_i / sigma_i^2 X_i' e_i, e_i = Delta y - phi_i xi_i
  score <- colSums((phi / sigma2) * (phi * xi_x - g$xd))
  weighted_xx <- matrix(colSums(w * g$xx), k, k)
  information <- weighted_xx - crossprod(xi_x * sqrt(w / b))
  list(log_lik = -sum(g$rows / 2 * log(sigma2)), score = score, information = information,
       phi = phi, sigma2 = sigma2)
}

# Fisher scoring on the concentrated likelihood, halving a step that does
# not raise it.
maximise_concentrated <- function(g, theta, max_iterations, tolerance) {
  state <- concentrated_state(g, theta)
  for (iteration in seq_len(max_iterations)) {
    step <- drop(solve(state$information, state$score))
    for (halving in 0:30) {
      candidate <- theta + step
      next_state <- concentrated_state(g, candidate)
      if (is.finite(next_state$log_lik) && next_state$log_lik >= state$log_lik - 1e-12 * abs(state$log_lik)) break
      step <- step / 2
    }
    converged <- all(abs(candidate - theta) <= tolerance * (1 + abs(theta)))
    theta <- candidate
    state <- next_state
    if (converged) {
      return(list(theta = theta, state = state, information = state$information,
                  iterations = iteration, converged = TRUE))
    }
  }
  warning("The pooled mean group likelihood did not converge in ", max_iterations,
          " iterations.", call. = FALSE)
  list(theta = theta, state = state, information = state$information,
       iterations = max_iterations, converged = FALSE)
}

dynamic_fixed_effects <- function(grams, design, se) {
  columns <- design_columns(design)
  m <- grams$m
  target <- c(columns$dy, columns$long_run, columns$short_run)
  nuisance <- columns$averages
  swept <- swept_grams(grams$gram, m, nuisance)
  net <- gram_block(swept, m, target, target)
  n_target <- length(target)
  pooled <- matrix(colSums(net), n_target)
  xtx <- pooled[-1L, -1L, drop = FALSE]
  b <- solve(xtx, pooled[-1L, 1L])
  n_units <- nrow(net)
  # each unit's scores X_i'e_i = net[-1, 1] - net[-1, -1] b
  scores <- net[, gram_entries(n_target, 2:n_target, 1L), drop = FALSE] -
    net[, gram_entries(n_target, 2:n_target, 2:n_target), drop = FALSE] %*%
      kronecker(diag(n_target - 1L), b)
  rss <- pooled[1L, 1L] - sum(b * pooled[-1L, 1L])
  n_obs <- sum(grams$rows)
  bread <- solve(xtx)
  cov_b <- if (se == "cluster") {
    n_units / (n_units - 1) * bread %*% crossprod(scores) %*% bread
  } else {
    rss / (n_obs - n_units - length(b) - n_units * length(nuisance)) * bread
  }
  k <- length(design$x_names)
  phi <- b[1L]
  beta <- b[1L + seq_len(k)]
  # theta = -beta / phi: d theta / d phi = beta / phi^2, d theta / d beta = -I / phi
  jacobian <- matrix(0, length(b), length(b))
  jacobian[seq_len(k), 1L] <- beta / phi^2
  jacobian[seq_len(k), 1L + seq_len(k)] <- diag(-1 / phi, k)
  jacobian[k + 1L, 1L] <- 1
  jacobian[k + 1L + seq_len(design$n_short), 1L + k + seq_len(design$n_short)] <- diag(1, design$n_short)
  names_all <- c(design$x_names, "ec", design$short_names)
  coefficients <- stats::setNames(c(-beta / phi, phi, b[-(1:(1 + k))]), names_all)
  vcov <- jacobian %*% cov_b %*% t(jacobian)
  dimnames(vcov) <- list(names_all, names_all)
  on_target <- matrix(b, n_units, length(b), byrow = TRUE)
  completed <- complete_unit_coefficients(swept, on_target, target, nuisance, grams)
  c(completed,
    list(coefficients = coefficients, vcov = vcov,
         units = data.frame(unit = grams$labels, rows = grams$rows, check.names = FALSE),
         log_lik = gaussian_log_lik(rss, n_obs), iterations = NA_integer_, converged = NA))
}

# The panel of the tools that take differences and lags by period
# (error-correction models, unit-root tests): the rows of `data` sorted by
# group and period with each group's missing periods put in (`rows` NA
# there), as the preparation of a fit builds it (group_key(), the compiled
# panel_breaks_cpp() and fill_gaps()), so that a lag is a shift within the
# group. `unit` codes the groups (1..N, in the order of their labels),
# `position` counts a group's periods from its first, `period` the panel's
# regular steps from its first period.
period_panel <- function(data, group, time) {
  data <- check_data(data)
  check_column_name(group, data, "group")
  check_column_name(time, data, "time")
  ids <- check_group_ids(data[[group]])
  period <- check_time_index(data[[time]])
  if (anyNA(period)) abort("`time`: the time column has ", sum(is.na(period)), " missing values.")
  key <- group_key(ids)
  rows <- order(key$key, period, method = "radix")
  sorted <- .Call(`_Morvane_panel_breaks_cpp`, key$key, period, rows, step_threads(NULL, length(rows)))
  labels <- key$label(key$key[rows[sorted$first]])
  check_no_duplicate_times(sorted$repeated, groups_of_sizes(sorted$size), as.character(labels))
  filled <- fill_gaps(period, rows, sorted$step, sorted$first)
  unit <- groups_of_sizes(filled$size)
  position <- sequence(filled$size) - 1L
  steps <- round((filled$first_period[unit] - min(period)) / sorted$step) + position
  list(rows = filled$rows, unit = unit, position = position, period = steps,
       labels = labels, n_periods = max(steps) + 1)
}

# The values `k` periods before each row of the filled panel (NA before a
# group's first period); `values` a vector or a matrix of its rows.
lag_by_period <- function(panel, values, k) {
  if (k == 0) return(values)
  at <- seq_along(panel$position) - k
  at[panel$position < k] <- NA
  if (is.matrix(values)) values[at, , drop = FALSE] else values[at]
}

# Means per period over the rows of the data that have a value (the
# cross-section averages, from the exact period sums of the fits' averages;
# a period put in for a gap counts for none, though its lags may hold
# values), taken `k` periods before each row's period: the average of that
# earlier period, whether or not the row's group has a row then.
period_averages <- function(panel, values, k = 0) {
  values <- as.matrix(values)
  storage.mode(values) <- "double"
  values[is.na(panel$rows), ] <- NA
  n_periods <- as.integer(panel$n_periods)
  sums <- .Call(`_Morvane_period_sums_cpp`, as.integer(panel$period + 1), values, n_periods)
  means <- period_means(list(c(list(keys = seq_len(n_periods)), sums)))$values
  means[!is.finite(means)] <- NA
  earlier <- panel$period + 1 - k
  earlier[earlier < 1] <- NA
  means[earlier, , drop = FALSE]
}
