# Information criteria of fits and the choice of lag orders: the Gaussian
# log-likelihood with a variance per group, maximised over the common
# coefficients on the per-group statistics, and fits of every order on one
# sample.

#' Log-likelihood, AIC and BIC of a distributed-lag panel fit
#'
#' The maximised Gaussian log-likelihood of the model the fit reports: each
#' group's rows follow its own regression on its design (its lag
#' coefficients, intercept, trend and cross-section averages) plus the
#' common covariates, with errors normal of a variance of its own. The
#' maximum over the groups' coefficients and variances given the common
#' coefficients `gamma` is `sum_g -n_g / 2 (log(2 pi) + log(RSS_g(gamma) /
#' n_g) + 1)`, `n_g` a group's rows and `RSS_g(gamma)` its residual sum of
#' squares with its design partialled out; `logLik()` maximises it over
#' `gamma` too, by iterating from the fit's coefficients: given the variances
#' `s_g^2 = RSS_g(gamma) / n_g`, `gamma` is the generalised least-squares
#' estimate that weights group `g` by `1 / s_g^2`, until the log-likelihood
#' stops increasing. The maximising `gamma` is not the fit's (which weights
#' the groups by their weights, not by their variances), and the likelihood
#' does not weight groups. Without covariates there is nothing to iterate:
#' each group's least-squares fit is its maximum. A model with more
#' covariates has a log-likelihood at least as large, so nested fits on the
#' same rows compare by `lmtest::lrtest()`.
#'
#' The groups that count are those with a weight other than 0 and more rows
#' than the rank of their design plus the common coefficients: a group with
#' no more rows than that is fitted exactly by its own coefficients and some
#' value of the common ones, where its variance, and with it the likelihood,
#' has no bound (it would be reached at that value, whatever the other
#' groups). A covariate added can so leave out a group that counted before;
#' the two fits then count different rows, their `nobs` differ and
#' `lmtest::lrtest()` says so. The degrees of freedom count, per counted group, its
#' coefficients (the rank of its design, the averages of `cross_section =
#' "cce"` included) and its variance, and once the common coefficients that
#' are not aliased; `nobs` is the rows of the counted groups. `AIC()` and
#' `BIC()` follow from these, as for any `logLik` object.
#'
#' The maximisation runs on the fit's per-group statistics (each group's
#' Gram matrix of its partialled outcome and covariates, in the scaled units
#' of the compiled pass), so fits from a database or files have a
#' log-likelihood too, the same for any number of threads, and data of any
#' magnitude from 1e-300 to 1e300 give it exactly (rescaling the outcome by
#' `s` lowers it by `nobs * log(s)`).
#'
#' @param object A `lag_panel` fit from [fit_lag_panel()].
#' @param ... Not used.
#' @return An object of class `logLik`.
#' @seealso [select_lag_order()]
#' @examples
#' data("Produc", package = "plm")
#' fit <- fit_lag_panel(log(gsp) ~ lags(log(pc), 2) + unemp, Produc,
#'                      group = "state", time = "year")
#' logLik(fit)
#' c(AIC = AIC(fit), BIC = BIC(fit))
#' @importFrom stats logLik
#' @export
logLik.lag_panel <- function(object, ...) {
  likelihood <- likelihood_statistics(object)
  if (any(likelihood$unbounded)) {
    warning("logLik(): ", sum(likelihood$unbounded), " group(s) (",
            format_list(likelihood$group[likelihood$unbounded]), ") have no more rows than ",
            "their own and the common coefficients, which would fit them exactly and leave ",
            "the likelihood unbounded; they are left out of it. Fits whose likelihoods count ",
            "different groups do not compare: anova() checks that they count the same rows.",
            call. = FALSE)
  }
  out <- maximised_log_likelihood(object, likelihood)
  if (is.null(out)) {
    abort("`object`: no group has more rows than the columns of its design and the common ",
          "coefficients (and a weight other than 0), so the likelihood has no maximum.")
  }
  out
}

# The fit's maximised log-likelihood, NULL when no group counts.
maximised_log_likelihood <- function(object, likelihood = likelihood_statistics(object)) {
  if (!any(likelihood$counted)) return(NULL)
  maximum_likelihood(likelihood, likelihood$counted)
}

# What the likelihood reads of every processed group: its label, rows and
# design rank, whether it counts (more rows than its rank and the common
# coefficients, a weight other than 0 and a finite, positive residual sum of
# squares; `unbounded` flags the groups left out only for the common
# coefficients), and its Gram
# matrix of the partialled outcome and identified covariates in units
# common to all groups (common_unit_grams()), with the fit's common
# coefficients in those units.
likelihood_statistics <- function(object) {
  stats <- object$statistics
  identified <- which(object$covariates$identified)
  units <- common_unit_grams(stats, identified)
  gamma <- times_two_to(gamma_used(object)[identified], units$reference[-1L] - units$reference[1L])
  scaled_rss <- scaled_residual_squares(units$gram, gamma)
  list(group = as.character(object$panel$labels[stats$position]), rows = stats$rows,
       rank = stats$rank, gram = units$gram, outcome = units$outcome, gamma = gamma,
       counted = stats$rows > stats$rank + length(identified) & stats$weight != 0 &
         is.finite(scaled_rss) & scaled_rss > 0,
       unbounded = stats$rows > stats$rank & stats$rows <= stats$rank + length(identified) &
         stats$weight != 0)
}

# Every group's residual sum of squares at common coefficients gamma, in
# the units of common_unit_grams(): v' gram_g v with v = (1, -gamma).
scaled_residual_squares <- function(gram, gamma) {
  v <- c(1, -gamma)
  colSums(gram * as.vector(tcrossprod(v)))
}

# The log-likelihood maximised over the common coefficients, from the
# groups `counted`: the iteration of logLik.lag_panel(), started at the
# fit's coefficients, each step a solve on the sums of the groups' Gram
# blocks weighted by 1 / s_g^2. Each step raises the log-likelihood (it
# maximises it over gamma given the variances, then over the variances);
# the iteration stops when a step raises it by less than 1e-10 per row
# (a bound that does not depend on the units of the data, and stays above
# the rounding of the sum).
maximum_likelihood <- function(likelihood, counted, max_iterations = 10000L) {
  gram <- likelihood$gram[, counted, drop = FALSE]
  rows <- likelihood$rows[counted]
  outcome <- likelihood$outcome[counted]
  q <- length(likelihood$gamma)
  log_likelihood_at <- function(gamma) {
    scaled_rss <- scaled_residual_squares(gram, gamma)
    list(gamma = gamma, scaled_rss = scaled_rss,
         value = sum(-rows / 2 * (log(2 * pi) + log(scaled_rss / rows) + 2 * log(2) * outcome + 1)))
  }
  current <- log_likelihood_at(likelihood$gamma)
  if (q > 0L) {
    covariates <- 1L + seq_len(q)
    block <- as.vector(outer(covariates, (covariates - 1L) * (q + 1L), `+`))
    converged <- FALSE
    for (iteration in seq_len(max_iterations)) {
      precision <- rows / current$scaled_rss
      normal <- matrix(gram[block, , drop = FALSE] %*% precision, q, q)
      if (!(rcond(normal) > .Machine$double.eps)) {
        abort("`object`: the groups that count for the likelihood do not identify the common ",
              "coefficients.")
      }
      step <- log_likelihood_at(solve(normal, gram[covariates, , drop = FALSE] %*% precision)[, 1L])
      # a step that is not finite (a residual sum of squares rounded to 0 or
      # below) is no rise
      converged <- !isTRUE(step$value - current$value > 1e-10 * sum(rows))
      if (isTRUE(step$value > current$value)) current <- step
      if (converged) break
    }
    if (!converged) {
      warning("The log-likelihood still rose after ", max_iterations, " iterations over the ",
              "common coefficients; it is reported as reached.", call. = FALSE)
    }
  }
  structure(current$value, df = sum(likelihood$rank[counted] + 1) + q, nobs = sum(rows),
            class = "logLik")
}

#' Choose lag orders by AIC and BIC
#'
#' Fits the model at every lag order from 0 to `max_lag` on the same rows and
#' compares them by their information criteria. In `formula`, the `lags()`
#' terms written without an order take the order being compared: a
#' regressor's `lags(x)` is `lags(x, p)` (lags 0 to `p`), the outcome's own
#' `lags(y)` is `lags(y, 1:p)` (none at order 0); terms with an order keep
#' it. Every fit uses each group's periods from `max_lag + 1` on (its first
#' `max_lag` periods serve as lags, see `leading_periods` in
#' [fit_lag_panel()]), so that all orders are fitted to the same rows. On a
#' panel with gaps or missing values, a row is fitted at every order only
#' when each lagged series is present over its `max_lag` periods before it,
#' as the longest order reads them. The orders start at 1 when order 0 would
#' leave no `lags()` term.
#'
#' With `max_cross_section_lags`, under `cross_section = "cce"`, the lags of
#' the cross-section averages are chosen too: every lag order is fitted
#' with the averages at lags 0 to `k` for every `k` from 0 to
#' `max_cross_section_lags` (see `cross_section_lags` in [fit_lag_panel()]),
#' all on the same rows (each group's first `max_lag +
#' max_cross_section_lags` periods serve as lags), and the pair of the
#' smallest criterion is chosen. The averages' columns count among the
#' groups' coefficients in the degrees of freedom, so that the criteria
#' weigh them as any other column; the information criteria are those the
#' package has (AIC, BIC): Chudik and Pesaran's rule of thumb,
#' `floor(T^(1/3))` for `T` periods, is the usual alternative. A formula
#' whose `lags()` terms all have an order then compares the averages' lags
#' alone (`max_lag` may be omitted).
#'
#' The criteria are those of [logLik()][logLik.lag_panel()] (the maximised
#' log-likelihood, and its degrees of freedom) from the groups that count at
#' every order (a group fitted exactly at a high order is left out at all
#' orders, and listed).
#'
#' @param formula A formula of [fit_lag_panel()] with at least one `lags()`
#'   term without an order, e.g. `y ~ lags(y) + lags(x) + z`.
#' @param data The data, as for [fit_lag_panel()].
#' @param ... Further arguments of [fit_lag_panel()] (`group`, `time`,
#'   `cross_section`, ...); `se` is `"none"` unless given.
#' @param max_lag The largest order compared.
#' @param max_cross_section_lags The largest lag of the cross-section
#'   averages compared (under `cross_section = "cce"`), or `NULL` (the
#'   default) to compare lag orders only.
#' @return An object of class `lag_order_selection`: a list with `table`
#'   (per order: `order`, with `max_cross_section_lags` also
#'   `cross_section_lags`, then `logLik`, `df`, `nobs`, `AIC`, `BIC`), `aic`
#'   and `bic` (the orders they choose, `NA` when no order is chosen),
#'   `aic_cross_section_lags` and `bic_cross_section_lags` (the averages' lags
#'   they choose, `NULL` unless compared), `fits` (the fits, one per row of
#'   the table) and `left_out` (groups that do not count in every fit).
#' @examples
#' data("Produc", package = "plm")
#' choice <- select_lag_order(log(gsp) ~ lags(log(gsp)) + lags(log(pc)) + unemp, Produc,
#'                            group = "state", time = "year", max_lag = 3)
#' choice
#' @export
select_lag_order <- function(formula, data, ..., max_lag, max_cross_section_lags = NULL) {
  check_formula(formula)
  call <- match.call()
  caller <- parent.frame()
  average_lags <- chosen_average_lags(max_cross_section_lags, call, caller)
  if (missing(max_lag)) {
    if (is.null(max_cross_section_lags) || uses_free_lags(formula)) {
      abort("`max_lag` must be given: the largest lag order to compare.")
    }
    max_lag <- 0L
  }
  max_lag <- check_whole_number(max_lag, "max_lag", 0)
  if (!is.null(call$leading_periods)) {
    abort("`leading_periods` is set by select_lag_order() itself (to `max_lag`",
          if (!is.null(max_cross_section_lags)) " + `max_cross_section_lags`", ").")
  }
  parts <- parse_lag_formula(formula)
  if (any(vapply(parts$terms, function(term) !is.null(term$interaction), logical(1)))) {
    abort("`formula`: select_lag_order() compares fits of model = \"lags\"; lags() terms ",
          "take no interaction series here.")
  }
  free <- vapply(parts$terms, function(term) is.null(term$p), logical(1))
  if (!any(free) && is.null(average_lags)) {
    abort("`formula`: every lags() term has a lag order; write the terms whose order is ",
          "chosen without one, e.g. y ~ lags(y) + lags(x) + z.")
  }
  outcome <- vapply(parts$terms, function(term) identical(term$x, parts$response), logical(1))
  orders <- if (!any(free)) {
    NA_integer_
  } else if (all(outcome[free]) && all(free)) {
    seq_len(max_lag)
  } else {
    0:max_lag
  }
  if (length(orders) == 0L) abort("`max_lag` must be at least 1 when only the outcome's lags are chosen.")
  grid <- expand.grid(order = orders,
                      cross_section_lags = if (is.null(average_lags)) NA_integer_ else average_lags)
  call[[1L]] <- fit_lag_panel
  call$max_lag <- NULL
  call$max_cross_section_lags <- NULL
  # the rows of the longest lags compared, the averages' lags added
  given <- vapply(parts$terms[!free], function(term) lag_range(term, parts$env)[2L], integer(1))
  call$leading_periods <- max(max_lag, given) + if (is.null(average_lags)) 0L else max(average_lags)
  if (is.null(call$se)) call$se <- "none"
  fits <- lapply(seq_len(nrow(grid)), function(i) {
    if (!is.na(grid$order[i])) call$formula <- formula_of_order(parts, grid$order[i])
    if (!is.na(grid$cross_section_lags[i])) call$cross_section_lags <- grid$cross_section_lags[i]
    eval(call, caller)
  })
  check_same_rows(fits, fit_labels(grid, average_lags))
  likelihoods <- lapply(fits, likelihood_statistics)
  counted <- Reduce(intersect, lapply(likelihoods, function(l) l$group[l$counted]))
  if (length(counted) == 0L) {
    abort("`max_lag`: no group has more rows than the columns of its design and the common ",
          "coefficients at every order up ",
          "to ", max_lag, ", so no order can be compared; lower `max_lag`.")
  }
  all_groups <- unique(unlist(lapply(likelihoods, `[[`, "group")))
  table <- do.call(rbind, lapply(seq_along(fits), function(i) {
    log_likelihood <- maximum_likelihood(likelihoods[[i]], likelihoods[[i]]$group %in% counted)
    df <- attr(log_likelihood, "df")
    n <- attr(log_likelihood, "nobs")
    data.frame(order = grid$order[i],
               cross_section_lags = grid$cross_section_lags[i], logLik = as.numeric(log_likelihood),
               df = df, nobs = n, AIC = stats::AIC(log_likelihood), BIC = stats::BIC(log_likelihood))
  }))
  if (is.null(average_lags)) table$cross_section_lags <- NULL
  aic <- which.min(table$AIC)
  bic <- which.min(table$BIC)
  structure(list(table = table, aic = table$order[aic], bic = table$order[bic],
                 aic_cross_section_lags = table$cross_section_lags[aic],
                 bic_cross_section_lags = table$cross_section_lags[bic],
                 fits = stats::setNames(fits, fit_labels(grid, average_lags)),
                 left_out = setdiff(all_groups, counted)),
            class = "lag_order_selection")
}

# Information criteria compare fits of the same rows: the leading periods
# make every order fit the rows of the longest, on a panel with holes too
# (a row whose window of lags holds a hole is left out at every order).
check_same_rows <- function(fits, labels) {
  rows <- lapply(fits, function(fit) by_group_of_panel(fit, fit$statistics$rows, 0L))
  differs <- !vapply(rows, identical, logical(1), rows[[length(rows)]])
  if (any(differs)) {
    abort("`data`: lag order ", labels[which(differs)[1L]], " fits ", sum(rows[[which(differs)[1L]]]),
          " rows and order ", labels[length(labels)], " fits ", sum(rows[[length(rows)]]),
          " rows, so their information criteria would compare different samples.")
  }
}

# The lags of the averages compared (0 to `max_cross_section_lags`), NULL
# when they are not; they need cross_section = "cce" among the arguments
# and are chosen, not given.
chosen_average_lags <- function(max_cross_section_lags, call, caller) {
  if (is.null(max_cross_section_lags)) return(NULL)
  k <- check_whole_number(max_cross_section_lags, "max_cross_section_lags", 0)
  if (!is.null(call$cross_section_lags)) {
    abort("`cross_section_lags` is chosen by select_lag_order() itself (0 to ",
          "`max_cross_section_lags`).")
  }
  cross_section <- if (is.null(call$cross_section)) "none" else eval(call$cross_section, caller)
  if (!identical(cross_section, "cce")) {
    abort("`max_cross_section_lags`: the lags of the cross-section averages are chosen under ",
          "cross_section = \"cce\".")
  }
  0:k
}

# Whether the formula has lags() terms whose order is chosen.
uses_free_lags <- function(formula) {
  any(vapply(parse_lag_formula(formula)$terms, function(term) is.null(term$p), logical(1)))
}

# Names of the fits of select_lag_order(): the order, with the averages' lags.
fit_labels <- function(grid, average_lags) {
  order <- ifelse(is.na(grid$order), "fixed", grid$order)
  if (is.null(average_lags)) return(as.character(order))
  paste0(order, ", cross_section_lags ", grid$cross_section_lags)
}

# The formula with every lags() term written without an order given `order`:
# lags 0..order of a regressor, 1..order of the outcome (left out at 0).
formula_of_order <- function(parts, order) {
  lag_terms <- lapply(parts$terms, function(term) {
    if (!is.null(term$p)) return(as.call(c(as.name("lags"), term$x, term$p)))
    if (identical(term$x, parts$response)) {
      if (order == 0L) return(NULL)
      return(call("lags", term$x, call(":", 1L, as.integer(order))))
    }
    call("lags", term$x, as.integer(order))
  })
  lag_labels <- vapply(Filter(Negate(is.null), lag_terms), deparse1, character(1))
  stats::reformulate(c(lag_labels, parts$covariate_labels), response = parts$response,
                     intercept = parts$intercept, env = parts$env)
}

#' @rdname select_lag_order
#' @param x A `lag_order_selection` object.
#' @export
print.lag_order_selection <- function(x, ...) {
  cat("Lag orders compared on the same rows (maximised Gaussian log-likelihoods, a variance per ",
      "group)\n", sep = "")
  print(x$table, digits = 6L, row.names = FALSE)
  if (is.null(x$aic_cross_section_lags)) {
    cat("Chosen order: ", x$aic, " by AIC, ", x$bic, " by BIC.\n", sep = "")
  } else {
    cat("Chosen (order, cross_section_lags): (", x$aic, ", ", x$aic_cross_section_lags,
        ") by AIC, (", x$bic, ", ", x$bic_cross_section_lags, ") by BIC.\n", sep = "")
  }
  if (length(x$left_out) > 0L) {
    cat("Left out at every order (fitted exactly at some order): ", length(x$left_out),
        " group(s): ", format_list(x$left_out), ".\n", sep = "")
  }
  invisible(x)
}
