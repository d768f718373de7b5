# Reference implementations used by the test suite.
#
# Everything in this file is plain base R, written as literally as possible
# and with no regard for speed, so that the compiled routines can be checked
# against an independent computation:
#
#   ref_lag_matrix()               lags 0..p of a series
#   ref_lag_matrix_full()          full lower-triangular lag matrix
#   ref_lag_matrix_interactions()  lags 0..p plus differenced lag products
#   ref_pinv()                     SVD pseudo-inverse with the 1e-10 cut-off
#   ref_equilibrate()              a design's columns scaled to norms in [0.5, 1)
#   ref_projection()               residual maker I - X X^+
#   ref_phase1()                   phase-1 group step (partialling out lags)
#   ref_phase2()                   phase-2 group step (lag identification)
#   ref_two_pass()                 the two passes every estimator makes
#   ref_estim_phase()              whole-sample estimator with phase steps
#   ref_estim_full()               full-lag (balanced panel) estimator
#   ref_estim_interactions()       interactions estimator
#   simulate_panel()               seeded random panel generator
#
# Index conventions: comments speak of 0-based positions, as the compiled
# code does; R indexing adds 1 where the vectors are read.
#
# The three estimators return list(gamma, Nobs, B_hat[, n_valid_groups])
# with an extra attribute "by_group" = list(ind_avg =, beta_hat =, clear =),
# matrices with one row per position in `groups`; `clear` marks the
# identification decisions whose norm is more than a factor 5 away from the
# bound (closer to it, rounding decides: see test-identification.R). Strip that attribute
# (attr(x, "by_group") <- NULL) before comparing whole lists.
#
# Common coefficients: the compiled code solves the normal equations with
# an LDLT factorisation. Here they are solved with base solve(); when that
# fails (A singular or numerically singular) the minimum-norm solution
# ref_pinv(A) %*% b is used instead. The two agree whenever A is
# comfortably non-singular, and also for A = 0 (no rows, zero weights).
# For a singular A with a non-trivial null space (e.g. duplicated covariate
# columns) the LDLT solve yields another solution of the same normal
# equations, so tests should then compare fitted values, not gamma itself.
# Results for non-finite lag data are not pinned down by these helpers
# beyond "the pseudo-inverse of such a matrix is all NaN".

REF_SV_CUTOFF <- 1e-10   # relative singular-value cut-off
REF_ID_BOUND  <- 1e-8    # absolute bound of the lag identification test

# ---------------------------------------------------------------------------
# Lag matrix builders
# ---------------------------------------------------------------------------

# Lags 0..p. Row t (0-based) belongs to position tau = t + p + 1 of the
# series; column k holds series[tau - k]. Position 0 is never read.
ref_lag_matrix <- function(series, n_rows, p) {
  n_cols <- max(p + 1, 0)
  M <- matrix(0, nrow = n_rows, ncol = n_cols)
  if (p < 0) return(M)
  for (k in 0:p) {
    for (t in seq_len(n_rows) - 1) {
      tau <- t + p + 1
      M[t + 1, k + 1] <- series[tau - k + 1]
    }
  }
  M
}

# Full lower-triangular lag matrix of an n_periods series:
# M(i, c) = series[i + 1 - c] for c <= i, zero above the diagonal.
ref_lag_matrix_full <- function(series, n_periods) {
  m <- n_periods - 1
  M <- matrix(0, nrow = max(m, 0), ncol = max(m, 0))
  if (m <= 0) return(M)
  for (i in 0:(m - 1)) {
    for (c in 0:i) {
      M[i + 1, c + 1] <- series[i + 1 - c + 1]
    }
  }
  M
}

# Lags 0..p of `series`, followed by one column per pair of distinct lags
# (alpha, beta), 0 <= alpha < beta <= p, ordered by alpha then beta, holding
# z[tau - alpha] * z[tau - beta] - z[tau - alpha - 1] * z[tau - beta - 1].
ref_lag_matrix_interactions <- function(series, z, n_rows, p) {
  n_cols <- ((p + 1) * (p + 2)) %/% 2
  M <- matrix(0, nrow = n_rows, ncol = max(n_cols, 0))
  if (p < 0) return(M)
  M[, seq_len(p + 1)] <- ref_lag_matrix(series, n_rows, p)
  if (p == 0) return(M)
  col <- p + 2                      # R column of the first pair
  for (alpha in 0:(p - 1)) {
    for (beta in (alpha + 1):p) {
      for (t in seq_len(n_rows) - 1) {
        tau <- t + p + 1
        now  <- z[tau - alpha + 1] * z[tau - beta + 1]
        prev <- z[tau - alpha - 1 + 1] * z[tau - beta - 1 + 1]
        M[t + 1, col] <- now - prev
      }
      col <- col + 1
    }
  }
  M
}

# ---------------------------------------------------------------------------
# Pseudo-inverse and residual maker
# ---------------------------------------------------------------------------

# A^+ = V diag(d) U^T, d_j = 1 / s_j when s_j > 1e-10 * s_1 (strictly),
# else 0. Empty input gives the zero ncol x nrow matrix; input with a
# non-finite entry gives an all-NaN ncol x nrow matrix.
ref_pinv <- function(A) {
  A <- as.matrix(A)
  m <- nrow(A)
  k <- ncol(A)
  if (m == 0 || k == 0) return(matrix(0, nrow = k, ncol = m))
  if (any(!is.finite(A))) return(matrix(NaN, nrow = k, ncol = m))
  dec <- svd(A)
  s <- dec$d
  tol <- REF_SV_CUTOFF * s[1]
  d <- numeric(length(s))
  for (j in seq_along(s)) {
    if (s[j] > tol) d[j] <- 1 / s[j] else d[j] <- 0
  }
  dec$v %*% diag(d, nrow = length(d)) %*% t(dec$u)
}

# Residual maker P = I - X X^+ (n x n).
ref_projection <- function(X) {
  X <- as.matrix(X)
  n <- nrow(X)
  if (n == 0) return(matrix(0, 0, 0))
  if (ncol(X) == 0) return(diag(1, n))
  if (any(!is.finite(X))) return(matrix(NaN, n, n))
  diag(1, n) - X %*% ref_pinv(X)
}

# ---------------------------------------------------------------------------
# Per-group steps
# ---------------------------------------------------------------------------

# Square root of a group weight; a negative weight gives NaN (no warning).
ref_sqrt_weight <- function(w) {
  if (!is.na(w) && w < 0) return(NaN)
  sqrt(w)
}

# The columns of M each scaled by 2^-e, e the binary exponent of the
# column's norm (norm = f 2^e, f in [0.5, 1)); zero and non-finite columns
# as they are. `scale` holds the factors: the coefficients of the scaled
# design times `scale` are those of M. With equilibrate = FALSE, M itself.
ref_equilibrate <- function(M, equilibrate = TRUE) {
  scale <- rep(1, ncol(M))
  if (equilibrate) {
    for (j in seq_len(ncol(M))) {
      nrm <- sqrt(sum(M[, j]^2))
      if (is.finite(nrm) && nrm > 0) scale[j] <- 2^-(floor(log2(nrm)) + 1)
    }
  }
  list(M = sweep(M, 2L, scale, `*`), scale = scale)
}

# Identification of the coefficients of one group: with Mt = t(M_g) and
# Mt_pinv its pseudo-inverse, coefficient i is identified when
# || Mt %*% Mt_pinv[, i] - e_i || < 1e-8 (a NaN norm is not identified);
# then ind_avg[i] = w_g and beta_hat[i] = <Mt_pinv[, i], resid_g> * scale[i]
# (M_g being a design whose columns were scaled by `scale`).
ref_identify <- function(M_g, resid_g, n_coef, w_g, scale = rep(1, n_coef)) {
  ind_avg <- numeric(n_coef)
  beta_hat <- numeric(n_coef)
  clear <- rep(TRUE, n_coef)
  Mt <- t(M_g)
  Mt_pinv <- ref_pinv(Mt)
  n_eff <- nrow(M_g)
  for (i in seq_len(n_coef)) {
    e_i <- numeric(n_coef)
    e_i[i] <- 1
    a_i <- Mt_pinv[, i]
    d_i <- as.vector(Mt %*% a_i) - e_i
    nrm <- sqrt(sum(d_i^2))
    if (!is.na(nrm)) clear[i] <- abs(log(nrm / REF_ID_BOUND)) > log(5)
    if (!is.na(nrm) && nrm < REF_ID_BOUND) {
      ind_avg[i] <- w_g
      beta_hat[i] <- sum(a_i * resid_g[seq_len(n_eff)]) * scale[i]
    }
  }
  list(ind_avg = ind_avg, beta_hat = beta_hat, clear = clear)
}

# Phase-1 step: lag matrix, residual maker, and the scaled, partialled-out
# outcome and covariates. newX_g is 0 x 0 when Z_g has no columns.
ref_phase1 <- function(y_g, Z_g, x_g, n_eff_g, p, sqrt_w_g) {
  if (is.null(dim(Z_g))) Z_g <- matrix(Z_g, nrow = n_eff_g)
  M_g <- ref_lag_matrix(x_g, n_eff_g, p)
  P_g <- ref_projection(M_g)
  newY_g <- sqrt_w_g * as.vector(P_g %*% y_g)
  q <- ncol(Z_g)
  if (q >= 1) {
    newX_g <- (sqrt_w_g * P_g) %*% Z_g
  } else {
    newX_g <- matrix(0, 0, 0)
  }
  list(M_g = M_g, newY_g = newY_g, newX_g = newX_g)
}

# Phase-2 step: per-lag identification and coefficients of one group.
ref_phase2 <- function(M_g, resid_g, p, w_g) {
  ref_identify(M_g, resid_g, p + 1, w_g)[c("ind_avg", "beta_hat")]
}

# ---------------------------------------------------------------------------
# Shared pieces of the whole-sample estimators
# ---------------------------------------------------------------------------

# Positions (1-based here) of a group's observations, in input order.
ref_group_positions <- function(obs_group, id) {
  idx <- integer(0)
  for (k in seq_along(obs_group)) {
    if (identical(as.integer(obs_group[k]), as.integer(id))) idx <- c(idx, k)
  }
  idx
}

# Common coefficients from the stacked data (see the note at the top).
ref_solve_gamma <- function(newX_all, newY_all) {
  A <- t(newX_all) %*% newX_all
  b <- t(newX_all) %*% newY_all
  sol <- tryCatch(solve(A, b), error = function(e) NULL)
  if (is.null(sol)) sol <- ref_pinv(A) %*% b
  as.vector(sol)
}

# Outcome net of the covariates, from the raw data:
# y[k] - Z[k, 1] gamma[1] - Z[k, 2] gamma[2] - ..., subtracted in order.
ref_residual <- function(y, Z, gamma, rows) {
  resid <- numeric(length(rows))
  for (j in seq_along(rows)) {
    k <- rows[j]
    v <- y[k]
    for (s in seq_along(gamma)) v <- v - Z[k, s] * gamma[s]
    resid[j] <- v
  }
  resid
}

# Pooling of the per-group weights and coefficients.
ref_pool <- function(ind_avg_by_group, beta_hat_by_group, valid_groups_only) {
  n_groups <- nrow(ind_avg_by_group)
  n_coef <- ncol(ind_avg_by_group)
  use <- rep(TRUE, n_groups)
  if (valid_groups_only) {
    for (g in seq_len(n_groups)) {
      for (c in seq_len(n_coef)) {
        v <- ind_avg_by_group[g, c]
        if (!is.na(v) && v == 0) {
          use[g] <- FALSE
          break
        }
      }
    }
  }
  Nobs <- numeric(n_coef)
  B_hat <- numeric(n_coef)
  for (c in seq_len(n_coef)) {
    S <- 0
    T <- 0
    for (g in seq_len(n_groups)) {
      if (!use[g]) next
      S <- S + ind_avg_by_group[g, c]
      T <- T + beta_hat_by_group[g, c] * ind_avg_by_group[g, c]
    }
    Nobs[c] <- S
    if (!is.na(S) && S > 0) B_hat[c] <- T / S
  }
  list(Nobs = Nobs, B_hat = B_hat, n_valid_groups = as.integer(sum(use)))
}

ref_result <- function(gamma, pooled, valid_groups_only,
                       ind_avg_by_group, beta_hat_by_group, clear_by_group) {
  res <- list(gamma = as.vector(gamma), Nobs = pooled$Nobs,
              B_hat = pooled$B_hat)
  if (valid_groups_only) res$n_valid_groups <- pooled$n_valid_groups
  attr(res, "by_group") <- list(ind_avg = ind_avg_by_group,
                                beta_hat = beta_hat_by_group, clear = clear_by_group)
  res
}

ref_as_Z <- function(Z, n_obs) {
  if (is.null(dim(Z))) Z <- matrix(Z, nrow = n_obs)
  Z
}

# ---------------------------------------------------------------------------
# The whole-sample estimators
# ---------------------------------------------------------------------------

# The two passes every estimator makes. `group_design(g, idx)` gives, for
# group g at positions `idx`, NULL when the group takes no part, or
# list(rows =, design = ref_equilibrate(...)$-list, zero =): the rows its
# outcome is read at and its design; `zero = TRUE` marks a design whose
# regressor is all zero (no projection, every coefficient weighted and 0).
# First pass: each group's weighted, partialled outcome and covariates,
# stacked in order of `groups`, give the common coefficients; second pass:
# each group's identification and coefficients on its outcome net of them.
# The estimators hand in the `ref_solve_gamma` they see, which a test may
# wrap (bad_input_reference() records the normal equations so).
ref_two_pass <- function(obs_group, groups, y, Z, group_weight, valid_groups_only,
                         n_coef, group_design, solve_gamma) {
  Z <- ref_as_Z(Z, length(obs_group))
  n_groups <- length(groups)
  q <- ncol(Z)
  designs <- vector("list", n_groups)
  newY_all <- numeric(0)
  newX_all <- matrix(0, 0, q)
  for (g in seq_len(n_groups)) {
    des <- group_design(g, ref_group_positions(obs_group, groups[g]))
    if (is.null(des)) next
    designs[[g]] <- des
    y_g <- y[des$rows]
    Z_g <- Z[des$rows, , drop = FALSE]
    sqrt_w_g <- ref_sqrt_weight(group_weight[g])
    if (des$zero) {
      newY_g <- y_g * sqrt_w_g
      newX_g <- Z_g * sqrt_w_g
    } else {
      P_g <- ref_projection(des$design$M)
      newY_g <- sqrt_w_g * as.vector(P_g %*% y_g)
      newX_g <- (sqrt_w_g * P_g) %*% Z_g
    }
    newY_all <- c(newY_all, newY_g)
    if (q >= 1) newX_all <- rbind(newX_all, newX_g)
  }

  # common coefficients (0 when no group takes part: see ref_solve_gamma())
  gamma <- numeric(q)
  if (q >= 1) gamma <- solve_gamma(newX_all, newY_all)

  ind_avg_by_group <- matrix(0, n_groups, n_coef)
  beta_hat_by_group <- matrix(0, n_groups, n_coef)
  clear_by_group <- matrix(TRUE, n_groups, n_coef)
  for (g in seq_len(n_groups)) {
    des <- designs[[g]]
    if (is.null(des)) next
    if (des$zero) {
      ind_avg_by_group[g, ] <- group_weight[g]
      beta_hat_by_group[g, ] <- 0
      next
    }
    resid_g <- ref_residual(y, Z, gamma, des$rows)
    ident <- ref_identify(des$design$M, resid_g, n_coef, group_weight[g], des$design$scale)
    ind_avg_by_group[g, ] <- ident$ind_avg
    beta_hat_by_group[g, ] <- ident$beta_hat
    clear_by_group[g, ] <- ident$clear
  }

  pooled <- ref_pool(ind_avg_by_group, beta_hat_by_group, valid_groups_only)
  ref_result(gamma, pooled, valid_groups_only,
             ind_avg_by_group, beta_hat_by_group, clear_by_group)
}

# Lags 0..p: a group's rows are all but its first p + 1.
ref_estim_phase <- function(p, obs_group, groups, y, x, interaction_var, Z,
                            group_weight, valid_groups_only, equilibrate = FALSE) {
  # interaction_var is accepted and ignored by this estimator
  ref_two_pass(obs_group, groups, y, Z, group_weight, valid_groups_only, p + 1, function(g, idx) {
    n_eff_g <- length(idx) - p - 1
    if (n_eff_g <= 0) return(NULL)
    list(rows = idx[(p + 2):length(idx)],
         design = ref_equilibrate(ref_lag_matrix(x[idx], n_eff_g, p), equilibrate), zero = FALSE)
  }, ref_solve_gamma)
}

# Full lags (balanced panel, every lag the history allows): only groups of
# exactly n_periods observations take part.
ref_estim_full <- function(n_periods, obs_group, groups, y, x, Z,
                           group_weight, group_size, valid_groups_only, equilibrate = FALSE) {
  regressor_all_zero <- function(x_g) {
    for (v in x_g) if (is.na(v) || v != 0) return(FALSE)
    TRUE
  }
  selected <- !is.na(group_size) & group_size == n_periods
  ref_two_pass(obs_group, groups, y, Z, group_weight, valid_groups_only, n_periods - 1, function(g, idx) {
    if (!selected[g]) return(NULL)
    idx <- idx[seq_len(n_periods)]
    x_g <- x[idx]
    list(rows = idx[-1],  # periods 1 .. n_periods - 1
         design = ref_equilibrate(ref_lag_matrix_full(x_g, n_periods), equilibrate),
         zero = regressor_all_zero(x_g))
  }, ref_solve_gamma)
}

# Interactions (lags 0..p plus differenced lag products).
ref_estim_interactions <- function(p, obs_group, groups, y, x,
                                   interaction_var, Z, group_weight,
                                   valid_groups_only, equilibrate = FALSE) {
  n_coef <- ((p + 1) * (p + 2)) %/% 2
  ref_two_pass(obs_group, groups, y, Z, group_weight, valid_groups_only, n_coef, function(g, idx) {
    n_eff_g <- length(idx) - p - 1
    if (n_eff_g <= 0) return(NULL)
    design <- ref_lag_matrix_interactions(x[idx], interaction_var[idx], n_eff_g, p)
    list(rows = idx[(p + 2):length(idx)], design = ref_equilibrate(design, equilibrate),
         zero = FALSE)
  }, ref_solve_gamma)
}

# ---------------------------------------------------------------------------
# Random panels
# ---------------------------------------------------------------------------

# Seeded panel generator. The caller's random-number state is left as it was.
#
#   n_groups, n_periods  number of groups and (default) observations per group
#   p                    lag order of the data-generating model
#   q                    number of covariates (0 gives an n_obs x 0 Z)
#   seed                 seed of this panel
#   sizes                group sizes (length n_groups); default n_periods each
#   interleave           shuffle rows across groups, keeping each group's
#                        internal (time) order
#   ids                  group identifiers; default distinct random integers
#   weights              group weights; default uniform on [0.5, 2]
#   noise_sd             standard deviation of the outcome noise
#
# y[t] = sum_{k=0..p} beta_true[g, k] * x[t - k]  (lags that exist in the
#        group's history) + Z[t, ] %*% gamma_true + noise.
simulate_panel <- function(n_groups, n_periods, p = 2, q = 1, seed = 1,
                           sizes = NULL, interleave = FALSE, ids = NULL,
                           weights = NULL, noise_sd = 0.1) {
  old_seed <- if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
    get(".Random.seed", envir = globalenv(), inherits = FALSE) else NULL
  on.exit({
    if (is.null(old_seed)) {
      if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
        rm(".Random.seed", envir = globalenv())
    } else {
      assign(".Random.seed", old_seed, envir = globalenv())
    }
  }, add = TRUE)
  set.seed(seed)

  if (is.null(sizes)) sizes <- rep(n_periods, n_groups)
  stopifnot(length(sizes) == n_groups)
  sizes <- as.integer(sizes)
  if (is.null(ids)) ids <- sample(100:(100 + 50 * max(n_groups, 1)), n_groups)
  ids <- as.integer(ids)
  if (is.null(weights)) weights <- stats::runif(n_groups, 0.5, 2)

  n_obs <- sum(sizes)
  beta_mean <- 1 / (seq_len(p + 1))
  beta_true <- matrix(0, n_groups, p + 1)
  for (g in seq_len(n_groups)) {
    beta_true[g, ] <- beta_mean + stats::rnorm(p + 1, sd = 0.3)
  }
  gamma_true <- if (q >= 1) round(stats::rnorm(q, sd = 1), 2) else numeric(0)

  obs_group <- rep(ids, sizes)
  x <- stats::rnorm(n_obs)
  interaction_var <- stats::rnorm(n_obs, mean = 1, sd = 0.5)
  Z <- matrix(stats::rnorm(n_obs * q), nrow = n_obs, ncol = q)
  noise <- stats::rnorm(n_obs, sd = noise_sd)

  y <- numeric(n_obs)
  start <- 0
  for (g in seq_len(n_groups)) {
    for (t in seq_len(sizes[g])) {
      row <- start + t
      v <- 0
      for (k in 0:p) {
        if (t - k >= 1) v <- v + beta_true[g, k + 1] * x[row - k]
      }
      if (q >= 1) v <- v + sum(Z[row, ] * gamma_true)
      y[row] <- v + noise[row]
    }
    start <- start + sizes[g]
  }

  if (interleave && n_obs > 0) {
    # random slot pattern; each group's rows fill its slots in order
    slot_group <- sample(rep(seq_len(n_groups), sizes))
    ord <- integer(n_obs)
    starts <- cumsum(c(0, sizes))[seq_len(n_groups)]
    for (g in seq_len(n_groups)) {
      ord[slot_group == g] <- starts[g] + seq_len(sizes[g])
    }
    obs_group <- obs_group[ord]
    x <- x[ord]
    interaction_var <- interaction_var[ord]
    y <- y[ord]
    Z <- Z[ord, , drop = FALSE]
  }

  list(obs_group = as.integer(obs_group), groups = ids, y = y, x = x,
       interaction_var = interaction_var, Z = Z, group_weight = weights,
       group_size = sizes, beta_true = beta_true, gamma_true = gamma_true,
       p = p, q = q)
}
