# Information criteria of fits and the choice of lag orders: the per-group
# Gaussian log-likelihoods summed, and fits of every order on one sample.

#' Log-likelihood, AIC and BIC of a distributed-lag panel fit
#'
#' Each group's rows are taken as a Gaussian regression with its own
#' variance: its log-likelihood at its least-squares fit given the common
#' coefficients is `-n_g / 2 (log(2 pi) + log(RSS_g / n_g) + 1)`, `n_g` its
#' rows fitted and `RSS_g` its residual sum of squares. `logLik()` sums them
#' over the groups that count: those with more rows than the rank of their
#' design and a weight other than 0 (the likelihood does not weight groups).
#' Its degrees of freedom count every counted group's coefficients (the rank
#' of its design, the averages of `cross_section = "cce"` included) and its
#' variance, and the common coefficients that are not aliased; its `nobs` is
#' the rows of the counted groups. `AIC()` and `BIC()` follow from these, as
#' for any `logLik` object.
#'
#' The residual sums of squares come from the fit's statistics, so fits from
#' a database or files have a log-likelihood too.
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
  groups <- group_likelihoods(object)
  counted <- groups$counted
  structure(sum(groups$log_likelihood[counted]),
            df = sum(groups$rank[counted] + 1) + sum(object$covariates$identified),
            nobs = sum(groups$rows[counted]), class = "logLik")
}

# Per processed group: its label, rows, design rank, residual sum of squares
# given gamma (from its Gram matrix of the partialled-out, weighted outcome
# and covariates: (1, -gamma)' G (1, -gamma) / weight), Gaussian
# log-likelihood, and whether it counts.
group_likelihoods <- function(object) {
  stats <- object$statistics
  m <- stats$m
  at <- stats$position
  # (1, -gamma) in each group's scaled units, the weight's powers of four taken out
  scaled <- c(1, -gamma_used(object)) * 2^stats$exponents
  pairs <- expand.grid(a = seq_len(m), b = seq_len(m))
  quadratic <- colSums(stats$grams * scaled[pairs$a, , drop = FALSE] * scaled[pairs$b, , drop = FALSE])
  rss <- quadratic / (stats$weight * 4^-stats$weight_exponents)
  rows <- stats$rows
  counted <- rows > stats$rank & is.finite(rss) & rss > 0 & stats$weight != 0
  log_likelihood <- -rows / 2 * (log(2 * pi) + log(rss / rows) + 1)
  data.frame(group = as.character(object$panel$labels[at]), rows = rows, rank = stats$rank,
             rss = rss, log_likelihood = log_likelihood, counted = counted,
             stringsAsFactors = FALSE)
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
#' [fit_lag_panel()]), so that all orders are fitted to the same rows. The
#' orders start at 1 when order 0 would leave no `lags()` term.
#'
#' The criteria sum the per-group log-likelihoods of [logLik()]
#' [logLik.lag_panel()] over the groups that count at every order (a group
#' fitted exactly at a high order is left out at all orders, and listed).
#'
#' @param formula A formula of [fit_lag_panel()] with at least one `lags()`
#'   term without an order, e.g. `y ~ lags(y) + lags(x) + z`.
#' @param data The data, as for [fit_lag_panel()].
#' @param ... Further arguments of [fit_lag_panel()] (`group`, `time`,
#'   `cross_section`, ...); `se` is `"none"` unless given.
#' @param max_lag The largest order compared.
#' @return An object of class `lag_order_selection`: a list with `table`
#'   (per order: `order`, `logLik`, `df`, `nobs`, `AIC`, `BIC`), `aic` and
#'   `bic` (the orders they choose), `fits` (the fits, one per order) and
#'   `left_out` (groups that do not count at every order).
#' @examples
#' data("Produc", package = "plm")
#' choice <- select_lag_order(log(gsp) ~ lags(log(gsp)) + lags(log(pc)) + unemp, Produc,
#'                            group = "state", time = "year", max_lag = 3)
#' choice
#' @export
select_lag_order <- function(formula, data, ..., max_lag) {
  check_formula(formula)
  if (missing(max_lag)) abort("`max_lag` must be given: the largest lag order to compare.")
  max_lag <- check_whole_number(max_lag, "max_lag", 0)
  call <- match.call()
  if (!is.null(call$leading_periods)) {
    abort("`leading_periods` is set by select_lag_order() itself (to `max_lag`).")
  }
  caller <- parent.frame()
  parts <- parse_lag_formula(formula)
  if (any(vapply(parts$terms, function(term) !is.null(term$interaction), logical(1)))) {
    abort("`formula`: select_lag_order() compares fits of model = \"lags\"; lags() terms ",
          "take no interaction series here.")
  }
  free <- vapply(parts$terms, function(term) is.null(term$p), logical(1))
  if (!any(free)) {
    abort("`formula`: every lags() term has a lag order; write the terms whose order is ",
          "chosen without one, e.g. y ~ lags(y) + lags(x) + z.")
  }
  outcome <- vapply(parts$terms, function(term) identical(term$x, parts$response), logical(1))
  orders <- if (all(outcome[free]) && all(free)) seq_len(max_lag) else 0:max_lag
  if (length(orders) == 0L) abort("`max_lag` must be at least 1 when only the outcome's lags are chosen.")
  call[[1L]] <- fit_lag_panel
  call$max_lag <- NULL
  call$leading_periods <- max_lag
  if (is.null(call$se)) call$se <- "none"
  fits <- lapply(orders, function(order) {
    call$formula <- formula_of_order(parts, order)
    eval(call, caller)
  })
  groups <- lapply(fits, group_likelihoods)
  counted <- Reduce(intersect, lapply(groups, function(g) g$group[g$counted]))
  if (length(counted) == 0L) {
    abort("`max_lag`: no group has more rows than the columns of its design at every order up ",
          "to ", max_lag, ", so no order can be compared; lower `max_lag`.")
  }
  all_groups <- unique(unlist(lapply(groups, `[[`, "group")))
  table <- do.call(rbind, lapply(seq_along(fits), function(i) {
    g <- groups[[i]][groups[[i]]$group %in% counted, ]
    log_likelihood <- sum(g$log_likelihood)
    df <- sum(g$rank + 1) + sum(fits[[i]]$covariates$identified)
    n <- sum(g$rows)
    data.frame(order = orders[i], logLik = log_likelihood, df = df, nobs = n,
               AIC = -2 * log_likelihood + 2 * df, BIC = -2 * log_likelihood + log(n) * df)
  }))
  structure(list(table = table, aic = table$order[which.min(table$AIC)],
                 bic = table$order[which.min(table$BIC)], fits = stats::setNames(fits, orders),
                 left_out = setdiff(all_groups, counted)),
            class = "lag_order_selection")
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
  cat("Lag orders compared on the same rows (per-group Gaussian log-likelihoods summed)\n")
  print(x$table, digits = 6L, row.names = FALSE)
  cat("Chosen order: ", x$aic, " by AIC, ", x$bic, " by BIC.\n", sep = "")
  if (length(x$left_out) > 0L) {
    cat("Left out at every order (fitted exactly at some order): ", length(x$left_out),
        " group(s): ", format_list(x$left_out), ".\n", sep = "")
  }
  invisible(x)
}
