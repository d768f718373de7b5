# What users of the sandwich and lmtest packages reach for: the estimating
# functions and bread of every coefficient, and the covariances built from
# them (clustered, heteroskedasticity-consistent, bootstrap).

#' Sandwich covariances of distributed-lag panel fits
#'
#' Methods of the sandwich package's generics for fits from
#' [fit_lag_panel()], so that `sandwich::vcovCL()` and
#' `lmtest::coeftest(fit, vcov. = sandwich::vcovCL, cluster = ~ group)` cover
#' every coefficient.
#'
#' The fit solves one estimating equation per coefficient:
#' * for a pooled group-specific coefficient `j`, `sum_i w_i (b[i, j] - B[j])
#'   = 0` over the groups `i` pooled for it (weights `w_i`, coefficients
#'   `b[i, j]` net of the common coefficients);
#' * for the common coefficients, the least-squares equations of the
#'   covariates net of each group's lags, `sum_t w z~[t] e[t] = 0`.
#'
#' `estfun()` gives one row per fitted row (as many as [nobs()]), named by
#' its row in the data: the common coefficients' scores `w z~[t] e[t]`, and
#' each group's lag-coefficient score `w_i (b[i, j] - B[j])` spread evenly
#' over its fitted rows (zero for a group not pooled for `j`), plus the
#' effect of the common coefficients' estimation error on it (delta method:
#' `W_j` times `dB_j / dgamma` times the common coefficients' influence of
#' the row). Their sum over a group's rows is the group's score. `bread()`
#' is `nobs()` times the inverse of each block's derivative with respect to
#' its own coefficients: `1 / W_j` for the pooled coefficients (`W_j` the
#' total weight, `Nobs`) and the inverse of the covariates' partialled and
#' weighted cross-products for the common coefficients. Coefficients that
#' are `NA` (identified by no group, aliased) have no column.
#'
#' `sandwich::vcovCL(fit, cluster = ~ group)` is then each group's influence
#' on the estimates, clustered by group: the covariance of [vcov()] of
#' `se = "mean_group"` fits. The two agree exactly when every group with
#' fitted rows is pooled for every coefficient; otherwise vcovCL()'s factor
#' `G / (G - 1)` counts all `G` groups with fitted rows, where vcov() counts
#' for each coefficient the groups pooled for it. sandwich's default `type =
#' "HC0"` applies no further factor (`"HC1"` multiplies by `(n - 1) / (n -
#' k)`; `"HC2"` and `"HC3"`, which rescale rows by their leverage in a
#' single regression, do not apply). Without `cluster`, vcovCL() clusters by the fit's groups (the fit's
#' attribute `"cluster"`). Clusters must hold whole groups (by group, or by
#' region, say): a group's lag-coefficient score is one equation of all its
#' rows, so clusters that cut a group (by period, by row) mean nothing for
#' the lag coefficients. Under `gaps = "split"` the runs of a group count as
#' that group. The fit's `na.action` names the rows of the data that are
#' not fitted, so that the cluster variables line up with the rows of
#' `estfun()`.
#'
#' `vcovHC()` is refused: it treats every row as independent, while each
#' group's coefficients come from its rows together. `vcovBS(fit, cluster =
#' ~ group, R =)` resamples whole groups: it is the covariance of
#' [bootstrap_lag_panel()] with `R` draws; other clusters are refused.
#'
#' These need the fit's rows, kept by fits of a data frame: they stop for a
#' fit from a database or files.
#'
#' @param x A `lag_panel` fit.
#' @param cluster For `vcovBS()`: the fit's groups, as a formula (`~
#'   state`) or a vector with one entry per row of the data (after `subset`)
#'   or per fitted row; `NULL` for the fit's groups.
#' @param R For `vcovBS()`: the number of bootstrap draws.
#' @param ... Not used.
#' @return A matrix: `estfun()` one row per fitted row and one column per
#'   coefficient that is not `NA`; `bread()` and the covariances square, over
#'   those coefficients (`vcovBS()` over all coefficients, as [vcov()]).
#' @examples
#' data("Produc", package = "plm")
#' fit <- fit_lag_panel(log(gsp) ~ lags(log(pc), 1) + unemp, Produc,
#'                      group = "state", time = "year")
#' if (requireNamespace("sandwich", quietly = TRUE)) {
#'   all.equal(sandwich::vcovCL(fit, cluster = ~ state), vcov(fit))
#' }
#' @name lag_panel-sandwich
NULL

#' @rdname lag_panel-sandwich
#' @exportS3Method sandwich::estfun
estfun.lag_panel <- function(x, ...) {
  rows <- fitted_data_rows(x)
  out <- estimating_equations(x)$scores[rows, , drop = FALSE]
  check_squarable_scores(out)
  rownames(out) <- rows
  out
}

# sandwich sums products of the scores: where the squares of a column leave
# the range of doubles, the covariance it builds would be 0 or Inf, silently.
check_squarable_scores <- function(scores) {
  largest <- apply(abs(scores), 2L, max)
  extreme <- abs(binary_exponent(largest)) > 480
  if (any(extreme)) {
    abort("`x`: the scores of ", format_list(paste0("`", colnames(scores)[extreme], "`")),
          " reach about 1e", round(log10(largest[extreme][1L])), ", whose products sandwich ",
          "cannot form in double precision; vcov(x) gives the covariance clustered by group, ",
          "and summary() its standard errors, at any scale of the data.")
  }
}

#' @rdname lag_panel-sandwich
#' @exportS3Method sandwich::bread
bread.lag_panel <- function(x, ...) {
  stats::nobs(x) * estimating_equations(x)$inverse_derivative
}

# The estimating equations' scores at every row of the data (0 where not
# fitted) and the inverse of their derivative, both over the coefficients
# that are not NA. The derivative is block triangular: each pooled
# coefficient's equation moves with it (-W_j) and with the common
# coefficients (W_j dB_j / dgamma), the common coefficients' with them alone
# (minus the partialled cross-products C). sandwich multiplies the bread on
# both sides, so it takes the symmetric diagonal blocks, and the pooled
# coefficients' scores carry the common coefficients' estimation error:
# s_B + W (dB / dgamma) C^-1 s_gamma (delta method).
estimating_equations <- function(x) {
  lag <- estimated_lag_coefficients(x)
  total <- unname(x$Nobs[lag])
  residual <- stats::residuals(x)
  residual[is.na(residual)] <- 0
  partialled <- partialled_covariates(x)
  weight <- row_weights(x$panel)
  common <- partialled * (weight * residual)
  inverse_cross <- if (ncol(partialled) == 0L) {
    matrix(0, 0L, 0L)
  } else {
    tryCatch(solve(crossprod(partialled * sqrt(weight))), error = function(e) {
      abort("`x`: the covariates net of each group's lags are collinear (",
            conditionMessage(e), "); their covariance is not defined.")
    })
  }
  slope <- estimate_statistics(x$statistics, x$setup, x$panel)$slope
  slope <- slope[lag, x$covariates$identified, drop = FALSE]
  scores <- cbind(lag_coefficient_scores(x) + common %*% t(total * slope %*% inverse_cross),
                  common)
  k <- length(lag)
  q <- ncol(common)
  inverse_derivative <- rbind(cbind(diag(1 / total, k), matrix(0, k, q)),
                              cbind(matrix(0, q, k), inverse_cross))
  names <- c(x$setup$coef_names[lag], colnames(common))
  colnames(scores) <- names
  dimnames(inverse_derivative) <- list(names, names)
  list(scores = scores, inverse_derivative = inverse_derivative)
}

#' @rdname lag_panel-sandwich
#' @exportS3Method sandwich::vcovHC
vcovHC.lag_panel <- function(x, ...) {
  abort("vcovHC() treats every row as independent, but each group's lag coefficients are ",
        "estimated from all its rows together: use vcov(fit) (mean group, clustered by group), ",
        "sandwich::vcovCL(fit, cluster = ~ ", x$model_def$group, "), or the group bootstrap ",
        "(se = \"bootstrap\", bootstrap_lag_panel()).")
}

#' @rdname lag_panel-sandwich
#' @exportS3Method sandwich::vcovBS
vcovBS.lag_panel <- function(x, cluster = NULL, R = 250, ...) {
  clusters <- row_clusters(x, cluster)
  groups <- unit_of_data_rows(x)[fitted_data_rows(x)]
  same <- vapply(clusters, function(cl) length(unique(cl)) == length(unique(groups)), logical(1))
  if (!all(same)) {
    abort("`cluster`: vcovBS() resamples whole groups, as bootstrap_lag_panel() does; clusters ",
          "of several groups are not resampled. Use cluster = ~ ", x$model_def$group,
          ", or sandwich::vcovCL() for clusters of groups.")
  }
  stats::vcov(bootstrap_lag_panel(x, n_boot = R, progress = FALSE))
}

# sandwich's vcovCL() and meatCL() take the clusters of a formula from the
# rows that model.frame() keeps of the call's data (those `subset` selects or
# leaves NA, missing values kept), less the fit's `na.action`; without
# `cluster`, from the fit's attribute "cluster". Set here: the rows of the
# former that are not fitted, and each fitted row's unit (a split unit's
# runs together).
with_row_clusters <- function(fit, data) {
  panel <- fit$panel
  if (is.null(fit$model_def$subset) && isTRUE(panel$same_order)) {
    # rows in the data's order, each group fitting all its rows past its
    # leading periods: the clusters and the rows left out from the group sizes
    # (the statistics' own rows where every group was processed, in order)
    stats <- fit$statistics
    past_lead <- pmax(panel$size - as.integer(fit$setup$lead), 0L)
    every_group <- length(stats$position) == length(past_lead)
    if (!every_group) past_lead[!by_group_of_panel(fit, TRUE, FALSE)] <- 0L
    if (identical(if (every_group) stats$rows else by_group_of_panel(fit, stats$rows, 0L), past_lead)) {
      # as runs a group (runs()): sandwich reads them from the fit, and they
      # are made row by row only then
      attr(fit, "cluster") <- runs(panel$unit, past_lead, 0L)
      first_row <- cumsum(c(1L, panel$size))[seq_along(past_lead)]
      fit$na.action <- structure(runs(first_row, panel$size - past_lead, 1L), class = "omit")
      return(fit)
    }
  }
  clusters <- fitted_row_clusters(fit)
  subset <- fit$model_def$subset
  attr(fit, "cluster") <- clusters$cluster
  if (is.null(subset)) {
    fit$na.action <- structure(clusters$left_out, class = "omit")
    return(fit)
  }
  fitted <- rep(TRUE, fit$panel$n_data)
  fitted[clusters$left_out] <- FALSE
  selected <- eval(subset$rows, data, subset$env)
  fitted_in_data <- logical(nrow(data))
  if (is.logical(selected)) {
    # subset_rows() keeps the TRUE rows, model.frame() the NA ones too
    fitted_in_data[which(selected %in% TRUE)] <- fitted
    left_out <- which(!fitted_in_data[selected | is.na(selected)])
  } else {
    fitted_in_data[seq_len(nrow(data)) %in% selected] <- fitted
    frame_rows <- selected
    left_out <- which(is.na(frame_rows) | !fitted_in_data[frame_rows] | duplicated(frame_rows))
    # row numbers out of order would pair clusters with the wrong rows: then
    # none, and sandwich stops on the numbers of rows
    if (is.unsorted(frame_rows[-left_out], strictly = TRUE)) return(fit)
  }
  fit$na.action <- structure(left_out, class = "omit")
  fit
}

# The whole numbers start[r], start[r] + step, ... (count[r] of them) for
# each run r in turn, as an integer vector that holds the runs and is made
# in full only when first read.
runs <- function(start, count, step) .Call(`_Morvane_runs_cpp`, start, count, step)

# The pooled coefficients that have an estimate (some group identifies
# them), as positions among the group-specific coefficients.
estimated_lag_coefficients <- function(x) {
  which(!is.na(x$coefficients[x$setup$coef_names]))
}

# The data rows fitted, in data order (as model.matrix() and nobs() count
# them).
fitted_data_rows <- function(x) which(!is.na(stats::fitted(x)))

# The unit of each fitted row of the data (a split unit's runs together), in
# the data's order (`cluster`), and the data's rows not fitted (`left_out`):
# every row past its group's leading periods, in a processed group, is
# fitted less those the statistics pass left out for a missing value. (A
# fit saved before the pass reported them tells by its fitted values.)
fitted_row_clusters <- function(fit) {
  panel <- fit$panel  # its rows, not its columns
  if (is.null(panel$omitted_rows)) {
    unit <- in_data_order(panel, panel$unit[row_groups(panel)])
    fitted <- !is.na(stats::fitted(fit))
    return(list(cluster = unit[fitted], left_out = which(!fitted)))
  }
  .Call(`_Morvane_fitted_row_units_cpp`, as.integer(panel$unit), panel$obs_group, panel$size,
        as.integer(fit$setup$lead), by_group_of_panel(fit, TRUE, FALSE), panel$omitted_rows,
        if (!isTRUE(panel$same_order)) as.integer(panel$row), as.integer(panel$n_data))
}

# The unit of every row of the data (see new_panel()), NA where a row is in
# no group of the panel: the runs of a split unit are one unit.
unit_of_data_rows <- function(x) {
  panel <- fit_rows(x)
  in_data_order(panel, panel$unit[row_groups(panel)])
}

# Each pooled group's score for the pooled coefficients, w_i (b_ij - B_j),
# spread evenly over its fitted rows: one row per row of the data (0 where
# not fitted or not pooled).
lag_coefficient_scores <- function(x) {
  panel <- fit_rows(x)
  lag <- estimated_lag_coefficients(x)
  detail <- group_table(x)
  pooled_b <- matrix(x$coefficients[x$setup$coef_names][lag], nrow(detail$estimate), length(lag),
                     byrow = TRUE)
  deviation <- detail$estimate[, lag, drop = FALSE] - pooled_b
  deviation[!detail$used[, lag, drop = FALSE]] <- 0
  per_row <- deviation * (panel$weight / pmax(detail$n_rows, 1L))
  out <- per_row[in_data_order(panel, row_groups(panel)), , drop = FALSE]
  out[is.na(out)] <- 0
  colnames(out) <- x$setup$coef_names[lag]
  out
}

# The identified covariates net of each group's lags at every row of the
# data (rows not fitted 0): Z - M (M+ Z), M+ Z being the group's covariate
# maps of the statistics.
partialled_covariates <- function(object) {
  panel <- fit_rows(object)
  stats <- object$statistics
  k <- stats$k
  covariates <- which(object$covariates$identified)
  Z <- covariates_in_data_order(panel)
  no_gamma <- rep(0, length(panel$Z))
  out <- vapply(covariates, function(s) {
    map <- matrix(0, length(panel$labels), k)
    map[stats$position, ] <- map_columns(stats, seq_len(k), s)
    Z[, s] - panel_fitted(panel, object$setup, map, no_gamma, panel$y)
  }, numeric(panel$n_data))
  out <- matrix(out, panel$n_data, length(covariates),
                dimnames = list(NULL, panel$covariate_names[covariates]))
  out[is.na(out)] <- 0
  out
}

# The group weight of every row of the data (0 where not fitted).
row_weights <- function(panel) {
  out <- in_data_order(panel, panel$weight[row_groups(panel)])
  out[is.na(out)] <- 0
  out
}

# The clusters of the fitted rows (a data frame, one column per clustering
# variable): the fit's groups by default, a formula's variables looked up
# among the model's variables and then in the fitted data, or a vector per
# row of the data or per fitted row. Clusters must hold whole groups.
row_clusters <- function(x, cluster) {
  rows <- fitted_data_rows(x)
  panel <- fit_rows(x)
  group <- x$model_def$group
  if (is.null(cluster)) {
    out <- stats::setNames(data.frame(group_of_data_rows(panel, rows)), group)
  } else if (inherits(cluster, "formula")) {
    source <- cluster_source(x, all.vars(cluster))
    out <- stats::model.frame(cluster, source, na.action = stats::na.pass)
    out <- out[match(rows, as.integer(row.names(source))), , drop = FALSE]
  } else {
    out <- as.data.frame(cluster)
    if (nrow(out) == panel$n_data && panel$n_data != length(rows)) out <- out[rows, , drop = FALSE]
    if (nrow(out) != length(rows)) {
      abort("`cluster` has ", nrow(out), " entries; give one per row of the data (",
            panel$n_data, ") or per fitted row (", length(rows), "), or a formula such as ~ ",
            group, ".")
    }
  }
  unit <- unit_of_data_rows(x)[rows]
  for (name in names(out)) {
    splits <- tapply(out[[name]], unit, function(v) length(unique(v)) > 1L)
    if (any(splits)) {
      labels <- unique(as.character(group_of_data_rows(panel, rows[unit %in% names(splits)[splits]])))
      abort("`cluster`: `", name, "` splits the rows of group(s) ", format_list(labels), ". ",
            "vcovBS() resamples whole groups: each group's lag coefficients are one ",
            "estimating equation of all its rows. Use cluster = ~ ", group, ", or vcov(fit).")
    }
  }
  rownames(out) <- NULL
  out
}

# A data frame holding the variables `names` for the rows the fit read
# (after `subset`), its row names their positions: the model's variables,
# or else the data of the fit's call.
cluster_source <- function(x, names) {
  panel <- fit_rows(x)
  frame <- stats::model.frame(x)
  if (all(names %in% names(frame))) return(frame)
  data <- tryCatch(eval(x$call$data, environment(stats::formula(x))), error = function(e) NULL)
  if (!is.data.frame(data)) {
    abort("`cluster`: ", format_list(setdiff(names, names(frame))), " not found among the ",
          "model's variables, and the data of the fit's call cannot be found; give the clusters ",
          "as a vector.")
  }
  data <- subset_rows(data, x$model_def$subset)
  if (nrow(data) != panel$n_data) {
    abort("`cluster`: the data of the fit's call has ", nrow(data), " rows (after `subset`), the ",
          "fit read ", panel$n_data, "; give the clusters as a vector.")
  }
  missing <- setdiff(names, names(data))
  if (length(missing) > 0L) abort("`cluster`: no column ", format_list(missing), " in the data.")
  row.names(data) <- seq_len(nrow(data))
  data
}
