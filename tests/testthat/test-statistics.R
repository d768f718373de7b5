# Per-group statistics: one compiled pass whose sums and lists give the
# estimate, the per-group coefficients, the covariate sandwich and the
# bootstrap. Checked against the registered estimators and the plain-R
# reference estimators.

# The statistics of the registered estimators' designs, each group's design
# judged as built (as those estimators judge it) or with its columns
# equilibrated (as fit_lag_panel() judges it).
statistics_of <- function(model, d, threads = 1L, p = d$p, column_scaling = "as_built") {
  design <- switch(model,
    lags = list(model = "lags", first = 0L, last = as.integer(p), lead = as.integer(p) + 1L,
                intercept = FALSE),
    full = list(model = "full", n_periods = max(d$group_size)),
    interactions = list(model = "interactions", p = as.integer(p), intercept = FALSE))
  design$column_scaling <- column_scaling
  group_size <- if (is.null(d$group_size)) integer(0) else d$group_size
  .Call("_Morvane_group_statistics_cpp", design, d$obs_group, d$groups, d$y, matrix(d$x, ncol = 1L),
        d$interaction_var, d$Z, d$group_weight, group_size, as.integer(threads), NULL, NULL,
        PACKAGE = "Morvane")
}

# The registered estimators' pooling: every group with rows, or the valid ones.
registered_pooling <- function(valid) list(valid_groups_only = valid, pool_exact_fits = TRUE)

# The estimate; with `unit` (the original group of every position in
# `groups`), the mean-group covariance clustered by it too.
estimate_of <- function(stats, valid, unit = NULL, threads = 1L) {
  .Call("_Morvane_estimate_statistics_cpp", stats, registered_pooling(valid), unit,
        max(1L, unit), !is.null(unit), as.integer(threads), PACKAGE = "Morvane")
}

registered_of <- function(model, d, valid, p = d$p) {
  switch(model,
    lags = estim_RC_model_cpp_full(as.integer(p), d$obs_group, d$groups, d$y, d$x,
                                   d$interaction_var, d$Z, d$group_weight, valid),
    full = estim_RC_model_full_cpp(max(d$group_size), d$obs_group, d$groups, d$y, d$x, d$Z,
                                   d$group_weight, d$group_size, valid),
    interactions = estim_RC_model_interactions_cpp(as.integer(p), d$obs_group, d$groups, d$y,
                                                   d$x, d$interaction_var, d$Z,
                                                   d$group_weight, valid))
}

reference_of <- function(model, d, valid, p = d$p) {
  switch(model,
    lags = ref_estim_phase(p, d$obs_group, d$groups, d$y, d$x, d$interaction_var, d$Z,
                           d$group_weight, valid),
    full = ref_estim_full(max(d$group_size), d$obs_group, d$groups, d$y, d$x, d$Z,
                          d$group_weight, d$group_size, valid),
    interactions = ref_estim_interactions(p, d$obs_group, d$groups, d$y, d$x, d$interaction_var,
                                          d$Z, d$group_weight, valid))
}

# A panel with every kind of group: too short (skipped), rank-deficient (a
# constant regressor), zero regressor, repeated in `groups`, zero weight.
awkward_panel <- function(model, seed) {
  sizes <- c(rep(10, 9), 2, 10, 10)
  d <- simulate_panel(12, 10, p = 2, q = 2, seed = seed, sizes = sizes, interleave = TRUE)
  d$group_size <- as.integer(sizes)
  d$p <- 2L
  rows_of_group <- function(g) which(d$obs_group == d$groups[g])
  d$x[rows_of_group(11)] <- 3            # constant: lags collinear
  d$x[rows_of_group(12)] <- 0            # zero regressor
  d$group_weight[4] <- 0
  d$groups <- c(d$groups, d$groups[c(1, 1, 6)])
  d$group_weight <- c(d$group_weight, d$group_weight[c(1, 1, 6)])
  d$group_size <- c(d$group_size, d$group_size[c(1, 1, 6)])
  d
}

test_that("the statistics give the registered estimators' results and the reference's groups", {
  for (model in c("lags", "full", "interactions")) {
    for (valid in c(FALSE, TRUE)) {
      d <- awkward_panel(model, seed = 5)
      label <- paste(model, valid)
      stats <- statistics_of(model, d)
      est <- estimate_of(stats, valid)
      registered <- registered_of(model, d, valid)
      reference <- reference_of(model, d, valid)
      expect_equal(est$gamma, registered$gamma, tolerance = 1e-12, label = label)
      expect_equal(est$Nobs, registered$Nobs, tolerance = 1e-12, label = label)
      expect_equal(est$B_hat, registered$B_hat, tolerance = 1e-12, label = label)
      expect_equal(est$gamma, reference$gamma, tolerance = 1e-8, label = label)
      expect_equal(est$B_hat, reference$B_hat, tolerance = 1e-8, label = label)

      # per group: identification flags and coefficients, skipped groups absent
      by_group <- attr(reference, "by_group")
      at <- stats$position
      processed <- if (model == "full") d$group_size == max(d$group_size) else d$group_size >= 4
      expect_identical(at, which(processed), label = label)
      identified <- t(stats$identified == as.raw(1L))
      has_weight <- d$group_weight[at] != 0
      expect_identical(identified[has_weight, ], by_group$ind_avg[at[has_weight], ] != 0, label = label)
      # identified coefficients are the reference's
      beta <- ifelse(identified, est$least_squares, 0)
      expect_equal(beta[has_weight, ], by_group$beta_hat[at[has_weight], ], tolerance = 1e-8,
                   label = label)
      expect_identical(stats$rows, as.integer(d$group_size[at] - if (model == "full") 1L else 3L),
                       label = label)
      if (valid) expect_identical(sum(est$valid), registered$n_valid_groups, label = label)
    }
  }
  # the zero-regressor group of the full-lag model counts for every lag with 0
  stats <- statistics_of("full", awkward_panel("full", 5))
  zero <- which(stats$position == 12L)
  expect_true(all(stats$identified[, zero] == as.raw(1L)))
  expect_true(all(estimate_of(stats, FALSE)$least_squares[zero, ] == 0))
})

test_that("groups of 1 to 34 rows and 1 to 17 lags give the reference's identification and coefficients", {
  # every count of lag columns and rows that the short groups' factorisation
  # takes (at widths fixed when compiling up to 8 lags, and at the widths of
  # designs with cross-section averages up to 16), and the next beyond each;
  # the last group of each panel has nearly collinear lags, which leave the
  # full-rank shortcut to the pseudo-inverse
  for (p in 0:16) {
    rows <- 1:34
    sizes <- c(p + 1 + rows, p + 1 + 12)
    d <- simulate_panel(length(sizes), 1, p = p, q = 1, seed = 40 + p, sizes = sizes,
                        interleave = TRUE)
    last <- d$obs_group == d$groups[length(sizes)]
    d$x[last] <- 1 + 1e-9 * seq_len(sum(last))^2
    for (scaling in c("as_built", "equilibrated")) {
      label <- paste("p =", p, scaling)
      stats <- statistics_of("lags", d, column_scaling = scaling)
      est <- estimate_of(stats, FALSE)
      reference <- ref_estim_phase(p, d$obs_group, d$groups, d$y, d$x, d$interaction_var, d$Z,
                                   d$group_weight, FALSE, equilibrate = scaling == "equilibrated")
      by_group <- attr(reference, "by_group")
      clear <- by_group$clear[stats$position, , drop = FALSE]
      identified <- by_group$ind_avg[stats$position, , drop = FALSE] != 0
      as_computed <- t(stats$identified == as.raw(1L))
      expect_identical(as_computed[clear], identified[clear], label = label)
      expect_identical(stats$rank[seq_along(rows)][rows > p + 1], rep(p + 1L, sum(rows > p + 1)),
                       label = label)
      beta <- ifelse(as_computed, est$least_squares, 0)
      fitted <- rows > p + 1
      expect_equal(beta[fitted, ], by_group$beta_hat[stats$position[fitted], ], tolerance = 1e-8,
                   label = label)
      expect_equal(est$gamma, reference$gamma, tolerance = 1e-8, label = label)
    }
  }
})

test_that("short wide and rank-deficient groups give the reference's ranks, identification and pseudo-inverse", {
  # groups of 1 to k + 2 rows, with fewer rows than lags or collinear lags:
  # the lag matrix of x as drawn, constant, zero over a stretch, alternating
  # (rank 2), or nonzero at one period, whose lags identify one coefficient
  # per row even in a wide group; at widths fixed when compiling and at those
  # of designs with cross-section averages
  patterns <- list(
    drawn = function(x, t) x,
    constant = function(x, t) rep(2.5, length(x)),
    zero_stretch = function(x, t) ifelse(t %in% 3:9, 0, x),
    alternating = function(x, t) rep(c(1, -1), length.out = length(x)),
    one_period = function(x, t, p) ifelse(t == p + 3, 1.7, 0))
  for (p in c(4L, 11L)) {
    rows <- seq_len(p + 3)
    sizes <- rep(p + 1 + rows, length(patterns))
    d <- simulate_panel(length(sizes), 1, p = p, q = 1, seed = 60 + p, sizes = sizes)
    pattern_of <- rep(names(patterns), each = length(rows))
    for (g in seq_along(sizes)) {
      at <- which(d$obs_group == d$groups[g])
      make <- patterns[[pattern_of[g]]]
      d$x[at] <- if (pattern_of[g] == "one_period") make(d$x[at], seq_along(at), p) else
        make(d$x[at], seq_along(at))
    }
    stats <- statistics_of("lags", d)
    est <- estimate_of(stats, FALSE)
    reference <- ref_estim_phase(p, d$obs_group, d$groups, d$y, d$x, d$interaction_var, d$Z,
                                 d$group_weight, FALSE)
    by_group <- attr(reference, "by_group")
    expect_identical(stats$position, seq_along(sizes))
    identified <- t(stats$identified == as.raw(1L))
    for (g in seq_along(sizes)) {
      label <- paste("p =", p, pattern_of[g], "with", stats$rows[g], "rows")
      idx <- ref_group_positions(d$obs_group, d$groups[g])
      M <- ref_lag_matrix(d$x[idx], length(idx) - p - 1, p)
      fitted_rows <- idx[(p + 2):length(idx)]
      s <- svd(M)$d
      expect_identical(stats$rank[g], sum(s > 1e-10 * s[1]), label = label)
      maps <- matrix(stats$maps[, g], p + 1) %*% diag(2^stats$exponents[, g])
      expect_equal(maps, ref_pinv(M) %*% cbind(d$y[fitted_rows], d$Z[fitted_rows, ]),
                   tolerance = 1e-8, label = label)
      clear <- by_group$clear[g, ]
      expect_identical(identified[g, clear], by_group$ind_avg[g, clear] != 0, label = label)
    }
    # wide groups of the one-period pattern identify one lag per row but the first
    one_period_wide <- pattern_of == "one_period" & stats$rows < p + 1
    expect_identical(rowSums(identified[one_period_wide, ]), stats$rows[one_period_wide] - 1)
    beta <- ifelse(identified, est$least_squares, 0)
    expect_equal(beta, by_group$beta_hat, tolerance = 1e-8, label = paste("p =", p))
  }
})

test_that("a group's statistics do not depend on the group the pass takes with it", {
  # the pass factors two short groups of one size at once: taken in another
  # order, each group meets another neighbour (or none), and its statistics
  # keep their bits; among them nearly collinear groups, which leave the
  # shortcut, beside well-conditioned ones, and groups narrower than their lags
  fields <- setdiff(names(statistics_of("lags", simulate_panel(1, 4, p = 0))), c("k", "m", "position"))
  for (p in c(0L, 2L, 4L, 7L, 9L, 15L)) {
    sizes <- rep(p + 1L + c(1L, 3L, 8L, 20L, 31L), each = 3)
    d <- simulate_panel(length(sizes), 1, p = p, q = 2, seed = 70 + p, sizes = sizes)
    d$group_size <- as.integer(sizes)
    ill <- d$obs_group %in% d$groups[c(2, 8)]
    d$x[ill] <- 1 + 1e-9 * seq_len(sum(ill))^2
    d$group_weight[c(4, 11)] <- 1
    for (order in list(c(2:length(sizes), 1L), rev(seq_along(sizes)), c(15L, 1:14))) {
      other <- d
      other$groups <- d$groups[order]
      other$group_weight <- d$group_weight[order]
      other$group_size <- d$group_size[order]
      for (scaling in c("as_built", "equilibrated")) {
        label <- paste("p =", p, scaling, paste(head(order, 2), collapse = " "))
        taken <- statistics_of("lags", d, column_scaling = scaling)
        retaken <- statistics_of("lags", other, column_scaling = scaling)
        back <- match(seq_along(sizes), order)
        for (field in fields) {
          value <- retaken[[field]]
          reordered <- if (is.matrix(value)) value[, back, drop = FALSE] else value[back]
          expect_identical(reordered, taken[[field]], label = paste(label, field))
        }
      }
    }
  }
})

test_that("results are bit-identical for any number of threads", {
  for (model in c("lags", "full", "interactions")) {
    d <- awkward_panel(model, seed = 6)
    one <- statistics_of(model, d, threads = 1L)
    for (threads in 2:3) {
      expect_identical(statistics_of(model, d, threads = threads), one, label = paste(model, threads))
    }
    boot <- function(threads) {
      with_seed(12, .Call("_Morvane_bootstrap_statistics_cpp", one, seq_along(d$groups),
                          length(d$groups), 40L, registered_pooling(FALSE), threads, FALSE,
                          PACKAGE = "Morvane"))
    }
    expect_identical(boot(3L), boot(1L), label = model)
  }
})

test_that("series and covariates read as vectors of their own equal those read as a matrix", {
  d <- awkward_panel("lags", seed = 6)
  design <- list(model = "lags", first = 0L, last = as.integer(d$p), lead = as.integer(d$p) + 1L,
                 intercept = FALSE, column_scaling = "as_built")
  pass <- function(x, Z, model_design = design) {
    .Call("_Morvane_group_statistics_cpp", model_design, d$obs_group, d$groups, d$y, x,
          d$interaction_var, Z, d$group_weight, integer(0), 1L, NULL, NULL, PACKAGE = "Morvane")
  }
  columns <- lapply(seq_len(ncol(d$Z)), function(j) d$Z[, j])
  expect_identical(pass(list(d$x), columns), statistics_of("lags", d))
  # longer vectors are read for their first rows, as longer matrices are
  expect_identical(pass(list(c(d$x, 99)), lapply(columns, c, 99)), statistics_of("lags", d))
  n <- length(d$obs_group)
  refused <- list(
    list(x = list(as.integer(round(d$x))), Z = columns,
         error = "^'regressors' must be a double matrix or a list of double vectors; element 1 is not double$"),
    list(x = list(d$x), Z = c(columns[-1L], list(head(columns[[1L]], -1L))),
         error = sprintf("^'Z' element %d must have at least length\\(obs_group\\) = %d values, got %d$",
                         length(columns), n, n - 1L)),
    list(x = d$x, Z = columns, error = "^'regressors' must be a double matrix or a list of double vectors$"),
    list(x = list(d$x), Z = "z", error = "^'Z' must be a double matrix or a list of double vectors$"),
    list(x = matrix(d$x[-1L]), Z = columns,
         error = sprintf("^'regressors' must have at least length\\(obs_group\\) = %d rows, got %d$", n, n - 1L)),
    list(x = list(d$x, d$x), Z = columns, design = list(model = "interactions", p = 1L, intercept = FALSE,
                                                        column_scaling = "as_built"),
         error = "^'design': the interactions model reads one series, 'regressors' holds 2$"))
  for (case in refused) {
    expect_error(pass(case$x, case$Z, if (is.null(case$design)) design else case$design), case$error)
  }
})

test_that("columns read through the panel's rows equal the columns at those rows", {
  # a panel of 30 groups of 12 periods with 40 periods put in (NA rows)
  set.seed(8)
  size <- rep(12L, 30L)
  n <- sum(size)
  put_in <- sort(sample(setdiff(seq_len(n), c(1L, cumsum(size), cumsum(size)[-30L] + 1L)), 40L))
  held <- setdiff(seq_len(n), put_in)
  m <- length(held)
  y <- rnorm(m); x <- rnorm(m); w <- rnorm(m); z <- list(rnorm(m), rnorm(m))
  design <- list(model = "lags", first = 0L, last = 3L, lead = 3L, intercept = TRUE,
                 column_scaling = "equilibrated", missing_rows = "omit")
  interactions <- list(model = "interactions", p = 2L, intercept = TRUE,
                       column_scaling = "equilibrated", missing_rows = "omit")
  pass <- function(design, y, x, w, z, rows, threads = 1L) {
    .Call("_Morvane_group_statistics_cpp", design, NULL, seq_along(size), y, list(x), w, z,
          rep(1, length(size)), size, threads, NULL, rows, PACKAGE = "Morvane")
  }
  at <- function(v, rows) v[rows]  # NA at a period put in
  in_order <- rep(NA_integer_, n)
  in_order[held] <- seq_len(m)
  # the same data rows shuffled: the panel's rows read them out of order
  shuffle <- sample(m)
  shuffled <- in_order
  shuffled[held] <- order(shuffle)
  for (d in list(design, interactions)) {
    filled <- pass(d, at(y, in_order), at(x, in_order), at(w, in_order), lapply(z, at, in_order), NULL)
    expect_identical(pass(d, y, x, w, z, in_order), filled)
    expect_identical(pass(d, y, x, w, z, in_order, 3L), filled)
    expect_identical(pass(d, y[shuffle], x[shuffle], w[shuffle], lapply(z, `[`, shuffle), shuffled), filled)
  }
  expect_error(pass(design, y, x, w, z, replace(in_order, held[1L], m + 1L)),
               sprintf("^'rows' must be positions 1..%d or NA$", m))
  expect_error(pass(design, y, x, w, z, in_order[-1L]),
               "^'rows' must be NULL or an integer vector with one entry per row of the panel$")
})

test_that("rows given group after group by their sizes give the statistics of each row's group", {
  # identifiers repeated (an entry sees all rows of its identifier), groups
  # without rows, and a panel of groups in turn; the pass indexes rows that
  # come in turn from the sizes alone
  set.seed(9)
  design <- list(model = "lags", first = 0L, last = 2L, lead = 2L, intercept = FALSE,
                 column_scaling = "equilibrated", missing_rows = "omit")
  for (groups in list(c(11L, 4L, 7L, 2L), c(5L, 3L, 5L, 9L, 3L), c(8L, 8L))) {
    size <- sample(c(0L, 3L, 6L, 9L), length(groups), replace = TRUE)
    size[1] <- 7L
    n <- sum(size)
    y <- rnorm(n); x <- rnorm(n); z <- list(rnorm(n), rnorm(n))
    w <- runif(length(groups), 0.5, 2)
    pass <- function(obs_group, threads = 1L) {
      .Call("_Morvane_group_statistics_cpp", design, obs_group, groups, y, list(x), numeric(0), z,
            w, size, threads, NULL, NULL, PACKAGE = "Morvane")
    }
    by_row <- pass(rep(groups, size))
    expect_identical(pass(NULL), by_row, label = paste(groups, collapse = " "))
    expect_identical(pass(NULL, 2L), by_row, label = paste(groups, collapse = " "))
  }
})

test_that("a bootstrap draw equals the registered estimator on the resampled groups", {
  skip_unless_full()
  cases <- list(
    list(model = "lags"), list(model = "full"), list(model = "interactions"),
    # a NaN weight reaches only the draws that hold its group, and there the
    # total weight of only the lags the group identifies (its lags are collinear)
    list(model = "lags", nan_weight = 11L))
  n_draws <- 11L  # draws are summed in blocks: a whole block and a short one
  for (case in cases) {
    d <- awkward_panel(case$model, seed = 7)
    if (!is.null(case$nan_weight)) d$group_weight[case$nan_weight] <- NaN
    stats <- statistics_of(case$model, d)
    n_groups <- length(d$groups)
    for (valid in c(FALSE, TRUE)) {
      resample <- with_seed(8, .Call("_Morvane_bootstrap_statistics_cpp", stats, seq_len(n_groups),
                                     n_groups, n_draws, registered_pooling(valid), 1L, TRUE,
                                     PACKAGE = "Morvane"))
      if (!is.null(case$nan_weight)) {
        holds <- resample$counts[case$nan_weight, ] > 0
        expect_true(any(holds) && !all(holds))
      }
      for (b in seq_len(n_draws)) {
        draw <- resample$draws[, b]
        picks <- rep(seq_len(n_groups), resample$counts[, b])
        resampled <- d
        resampled$groups <- d$groups[picks]
        resampled$group_weight <- d$group_weight[picks]
        resampled$group_size <- d$group_size[picks]
        direct <- registered_of(case$model, resampled, valid)
        # the bootstrap marks an aliased covariate NaN where the estimator reports 0
        aliased <- is.nan(draw[seq_along(direct$gamma)]) & !is.nan(direct$gamma)
        expect_true(all(direct$gamma[aliased] == 0))
        draw[seq_along(direct$gamma)][aliased] <- 0
        expect_equal(draw, c(direct$gamma, direct$B_hat, direct$Nobs), tolerance = 1e-10,
                     label = paste(case$model, case$nan_weight, valid, b))
      }
    }
  }
})

test_that("the common coefficients' covariance is the sandwich of the partialled-out cross-products", {
  d <- awkward_panel("lags", seed = 9)
  stats <- statistics_of("lags", d)
  # every position its own cluster (a repeated group counts again)
  est <- estimate_of(stats, FALSE, unit = seq_along(d$groups))
  bread <- matrix(0, 2, 2)
  scores <- NULL
  for (i in seq_along(stats$position)) {
    g <- stats$position[i]
    rows <- which(d$obs_group == d$groups[g])
    x_g <- d$x[rows]
    n_eff <- length(rows) - 3L
    keep <- rows[-(1:3)]
    P <- ref_projection(ref_lag_matrix(x_g, n_eff, 2))
    X <- sqrt(d$group_weight[g]) * P %*% d$Z[keep, , drop = FALSE]
    e <- sqrt(d$group_weight[g]) * P %*% (d$y[keep] - d$Z[keep, , drop = FALSE] %*% est$gamma)
    bread <- bread + crossprod(X)
    scores <- rbind(scores, drop(crossprod(X, e)))
  }
  clusters <- sum(d$group_weight[stats$position] != 0)
  sandwich <- solve(bread) %*% crossprod(scores) %*% solve(bread) * clusters / (clusters - 1)
  expect_equal(est$vcov[4:5, 4:5], sandwich, tolerance = 1e-9)
  # without units, no covariance
  expect_null(estimate_of(stats, FALSE)$vcov)
})

test_that("aliased covariates are left out of gamma, with lag coefficients of the fit without them", {
  d <- simulate_panel(8, 12, p = 1, q = 1, seed = 10)
  d$p <- 1L
  base <- estimate_of(statistics_of("lags", d), FALSE)
  cases <- list(
    doubled = cbind(d$Z, 2 * d$Z),                 # collinear with another covariate
    lag_of_x = cbind(d$Z, d$x),                    # absorbed by every group's lags
    constant_zero = cbind(d$Z, 0)                  # no variation at all
  )
  for (name in names(cases)) {
    with_alias <- d
    with_alias$Z <- cases[[name]]
    est <- estimate_of(statistics_of("lags", with_alias), FALSE)
    expect_identical(est$aliased, c(FALSE, TRUE), label = name)
    expect_equal(est$gamma, c(base$gamma, 0), tolerance = 1e-8, label = name)
    expect_equal(est$B_hat, base$B_hat, tolerance = 1e-8, label = name)
    # the registered estimator applies the same rule
    registered <- registered_of("lags", with_alias, FALSE)
    expect_equal(registered$B_hat, base$B_hat, tolerance = 1e-8, label = name)
  }
  # the rounding-noise pivot of a covariate collinear with a single lag
  og <- rep(1:3, each = 8)
  x <- with_seed(1, rnorm(24))
  y <- x + with_seed(2, rnorm(24, sd = 0.1))
  res <- estim_RC_model_cpp_full(1L, og, 1:3, y, x, numeric(0), cbind(x), rep(1, 3), FALSE)
  without <- estim_RC_model_cpp_full(1L, og, 1:3, y, x, numeric(0), matrix(0, 24, 0), rep(1, 3), FALSE)
  expect_identical(res$gamma, 0)
  expect_equal(res$B_hat, without$B_hat, tolerance = 1e-12)
})
