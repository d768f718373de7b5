# fit_lag_panel(): formula and data handling, and agreement with direct calls
# of the compiled estimators and with the plain-R reference estimators.

# Panels start in 1991, so that `t` is a calendar year and not a row count.
first_year <- 1991L

shuffle_rows <- function(d, seed) {
  set.seed(seed)
  d[sample(nrow(d)), , drop = FALSE]
}

lag_formula <- function(model, p, q, intercept) {
  lag_term <- switch(model, lags = sprintf("lags(x, %d)", p), full = "lags(x)",
                     interactions = sprintf("lags(x, %d, interaction = w)", p))
  rhs <- c(lag_term, if (q > 0) paste0("z", seq_len(q)), if (!intercept) "- 1")
  stats::as.formula(paste("y ~", paste(rhs, collapse = " + ")))
}

# The panel as the compiled estimators take it for a fit with `model`: under
# the lags model, one more leading row per group (see with_leading_row()).
as_estimated <- function(model, sim, Z) {
  sim$Z <- Z
  if (model == "lags") sim <- with_leading_row(sim)
  sim$n_periods <- max(sim$group_size)
  sim
}

direct_call <- function(model, sim, Z, w, valid) {
  d <- as_estimated(model, sim, Z)
  switch(model,
    lags = estim_RC_model_cpp_full(d$p, d$obs_group, d$groups, d$y, d$x, numeric(0),
                                   d$Z, w, valid),
    full = estim_RC_model_full_cpp(d$n_periods, d$obs_group, d$groups, d$y, d$x, d$Z, w,
                                   d$group_size, valid),
    interactions = estim_RC_model_interactions_cpp(d$p, d$obs_group, d$groups, d$y,
                                                   d$x, d$interaction_var, d$Z, w, valid))
}

# The reference estimators, judging each group's design as fit_lag_panel()
# does (`equilibrate`: columns scaled to norms about 1) or as the compiled
# estimators do.
reference_call <- function(model, sim, Z, w, valid, equilibrate = TRUE) {
  d <- as_estimated(model, sim, Z)
  switch(model,
    lags = ref_estim_phase(d$p, d$obs_group, d$groups, d$y, d$x, numeric(0), d$Z, w, valid,
                           equilibrate),
    full = ref_estim_full(d$n_periods, d$obs_group, d$groups, d$y, d$x, d$Z, w,
                          d$group_size, valid, equilibrate),
    interactions = ref_estim_interactions(d$p, d$obs_group, d$groups, d$y, d$x,
                                          d$interaction_var, d$Z, w, valid, equilibrate))
}

relabel <- function(ids, type) {
  switch(type, integer = ids, character = paste0("g", ids),
         factor = factor(paste0("u", ids), levels = rev(sort(unique(paste0("u", ids))))))
}

test_that("fits equal the reference estimators on equilibrated designs, and direct calls where both judge alike", {
  skip_if_not_installed("generics")
  cases <- list(
    list(model = "lags", p = 2, q = 2, sizes = NULL, ids = "integer", weights = "vector",
         intercept = FALSE, valid = FALSE),
    list(model = "lags", p = 1, q = 0, sizes = c(rep(9, 20), 2, 1, 3), ids = "character",
         weights = "column", intercept = FALSE, valid = TRUE),
    list(model = "full", p = 0, q = 1, sizes = c(rep(7, 21), 5, 7), ids = "factor",
         weights = "none", intercept = TRUE, valid = FALSE),
    list(model = "interactions", p = 2, q = 1, sizes = rep(14, 22), ids = "integer",
         weights = "column", intercept = TRUE, valid = FALSE)
  )
  for (case in cases) {
    label <- paste(case$model, case$ids, case$weights)
    n_groups <- if (is.null(case$sizes)) 22 else length(case$sizes)
    sim <- simulate_panel(n_groups, 9, p = case$p, q = case$q, seed = 17, sizes = case$sizes,
                          interleave = TRUE)
    # full-lag rule: one group with its regressor zero in every period
    if (case$model == "full") sim$x[sim$obs_group == sim$groups[n_groups]] <- 0
    d <- panel_frame(sim, first_year)
    d$id <- relabel(d$id, case$ids)
    labels <- relabel(sim$groups, case$ids)
    w <- if (case$weights == "none") rep(1, n_groups) else sim$group_weight
    d$wt <- w[match(sim$obs_group, sim$groups)]
    weights <- switch(case$weights, none = NULL, column = "wt",
                      vector = stats::setNames(w, as.character(labels)))
    fit <- fit_lag_panel(lag_formula(case$model, case$p, case$q, case$intercept),
                         shuffle_rows(d, 3), group = "id", time = "t", model = case$model,
                         weights = weights, valid_groups_only = case$valid, se = "none",
                         intercept = "common", pool_exact_fits = TRUE)

    Z <- if (case$intercept) cbind(1, sim$Z) else sim$Z
    reference <- reference_call(case$model, sim, Z, w, case$valid)
    b <- ifelse(reference$Nobs > 0, reference$B_hat, NA)
    n_coef <- length(reference$B_hat)
    expect_equal(unname(coef(fit)), c(b, reference$gamma), tolerance = 1e-8, label = label)
    expect_equal(summary(fit)$lag_coefficients$total_weight, reference$Nobs, tolerance = 1e-12,
                 label = label)
    if (case$valid) expect_identical(summary(fit)$groups$valid, reference$n_valid_groups)
    # the compiled estimators judge the design as built: where that gives the
    # same identification, the same numbers
    direct <- direct_call(case$model, sim, Z, w, case$valid)
    if (identical(direct$Nobs, reference$Nobs)) {
      expect_equal(unname(coef(fit)), c(b, direct$gamma), tolerance = 1e-10, label = label)
    }

    # per-group detail against the reference's per-group matrices
    ref <- attr(reference, "by_group")
    gc <- group_coefs(fit)
    pos <- match(as.character(gc$group), as.character(labels))
    k <- rep(seq_len(n_coef), length.out = nrow(gc))
    ref_identified <- ref$ind_avg[cbind(pos, k)] != 0
    clear <- ref$clear[cbind(pos, k)]
    expect_identical(gc$identified[clear], ref_identified[clear], label = label)
    ref_identified <- ref_identified & gc$identified
    expect_equal(gc$estimate[ref_identified], ref$beta_hat[cbind(pos, k)][ref_identified],
                 tolerance = 1e-8, label = label)
    # the pooled coefficients are the weighted means of the pooled group rows
    pooled_mean <- tapply(seq_len(nrow(gc)), factor(gc$term, unique(gc$term)), function(r) {
      r <- r[gc$pooled[r]]
      sum(gc$weight[r] * gc$estimate[r]) / sum(gc$weight[r])
    })
    expect_equal(as.vector(pooled_mean), unname(coef(fit)[seq_len(n_coef)]), tolerance = 1e-10,
                 label = label)
  }
})

test_that("the zero-regressor and short groups of the full-lag model are reported", {
  skip_if_not_installed("generics")
  # seed 5: every other group identifies each lag by a wide margin
  sim <- simulate_panel(18, 6, p = 0, q = 0, seed = 5, sizes = c(rep(6, 17), 4))
  sim$x[sim$obs_group == sim$groups[1]] <- 0
  fit <- fit_lag_panel(y ~ lags(x) - 1, panel_frame(sim, first_year), group = "id", time = "t",
                       model = "full")
  gc <- group_coefs(fit)
  zero <- gc[gc$group == sim$groups[1], ]
  short <- gc[gc$group == sim$groups[18], ]
  expect_identical(zero$term, paste0("l(x, ", 0:4, ")"))
  expect_true(all(zero$identified & zero$pooled))
  expect_identical(zero$estimate, rep(0, 5))
  expect_false(any(short$identified))
  expect_identical(unname(summary(fit)$lag_coefficients$total_weight), rep(17, 5))
  expect_identical(summary(fit)$groups$skipped, 1L)
})

test_that("row order and identifier type leave the fit unchanged, labels keep their type", {
  sim <- simulate_panel(20, 8, p = 1, q = 1, seed = 8)
  d <- panel_frame(sim, first_year)
  base <- fit_lag_panel(y ~ lags(x, 1) + z1, d, group = "id", time = "t")
  ids <- list(character = paste0("s", d$id),
              factor = factor(d$id, levels = rev(sort(unique(d$id)))))
  for (type in names(ids)) {
    d2 <- d
    d2$id <- ids[[type]]
    fit <- fit_lag_panel(y ~ lags(x, 1) + z1, shuffle_rows(d2, 9), group = "id", time = "t")
    expect_equal(coef(fit), coef(base), tolerance = 1e-12, label = type)
    expect_equal(sqrt(diag(vcov(fit))), sqrt(diag(vcov(base))), tolerance = 1e-10, label = type)
    expect_identical(class(group_coefs(fit)$group), class(ids[[type]]))
  }
  fac <- fit_lag_panel(y ~ lags(x, 1) + z1, transform(d, id = ids$factor), group = "id", time = "t")
  expect_identical(levels(group_coefs(fac)$group), levels(ids$factor))
  expect_identical(as.character(unique(group_coefs(fac)$group)), levels(ids$factor))
  expect_identical(unique(group_coefs(base)$group), sort(sim$groups))
})

test_that("gaps in the time index stop with the groups and periods, or split the groups", {
  sim <- simulate_panel(12, 14, p = 1, q = 1, seed = 21, ids = 1:12)
  d <- panel_frame(sim, first_year)
  d$id <- LETTERS[d$id]
  d$wt <- match(d$id, LETTERS)
  gapped <- d[!(d$id == "B" & d$t == 1994) & !(d$id == "E" & d$t %in% c(1997, 1998)), ]
  expect_error(
    fit_lag_panel(y ~ lags(x, 1) + z1, gapped, group = "id", time = "t", gaps = "error"),
    "Gaps in the time index of 2 group\\(s\\).*B \\(missing 1994\\), E \\(missing 1997-1998\\).*gaps = \"skip\".*\"split\"")

  # every run pooled, the short one (B's first: 2 rows for 3 coefficients) too
  # (which cannot identify all three: a warning says so)
  expect_warning(
    split_fit <- fit_lag_panel(y ~ lags(x, 1) + z1, shuffle_rows(gapped, 2), group = "id",
                               time = "t", weights = "wt", gaps = "split", pool_exact_fits = TRUE),
    "Pooled over fewer groups than were fitted \\(14\\)")
  runs <- gapped
  runs$id[runs$id == "B"] <- ifelse(runs$t[runs$id == "B"] < 1994, "B[1991:1993]", "B[1995:2004]")
  runs$id[runs$id == "E"] <- ifelse(runs$t[runs$id == "E"] < 1997, "E[1991:1996]", "E[1999:2004]")
  # the runs of a group share its weight in proportion to their fitted rows
  # (a run's periods but its first, with one lag)
  group_of_run <- substr(runs$id, 1, 1)
  fitted_rows <- ave(runs$t, runs$id, FUN = length) - 1
  run_rows <- tapply(fitted_rows, runs$id, unique)
  group_rows <- tapply(run_rows, substr(names(run_rows), 1, 1), sum)
  runs$wt <- runs$wt * fitted_rows / group_rows[group_of_run]
  manual <- suppressWarnings(fit_lag_panel(y ~ lags(x, 1) + z1, runs, group = "id", time = "t",
                                           weights = "wt", pool_exact_fits = TRUE))
  expect_equal(coef(split_fit), coef(manual), tolerance = 1e-10)
  expect_setequal(unique(group_coefs(split_fit)$group), unique(runs$id))
  gc <- group_coefs(split_fit)
  expect_equal(unique(gc$weight[gc$group == "E[1999:2004]"]), 5 * 5 / 10)
  expect_equal(unique(gc$weight[gc$group == "B[1995:2004]"]), 2 * 9 / 11)
  run_weight <- tapply(gc$weight, gc$group, unique)
  expect_equal(sum(run_weight[c("B[1991:1993]", "B[1995:2004]")]), 2)
  expect_output(print(split_fit), "split into unbroken runs")
  # by default the exact fit is left out, and its group's other run counts for the group
  by_default <- fit_lag_panel(y ~ lags(x, 1) + z1, gapped, group = "id", time = "t",
                              weights = "wt", gaps = "split")
  gc <- group_coefs(by_default)
  expect_equal(c(tapply(gc$weight, gc$group, unique)[c("B[1991:1993]", "B[1995:2004]")]),
               c(`B[1991:1993]` = 0, `B[1995:2004]` = 2))
  expect_false(any(gc$pooled[gc$group == "B[1991:1993]"]))
})

test_that("missing values stop with the variables and counts, or drop their groups", {
  skip_if_not_installed("generics")
  sim <- simulate_panel(15, 10, p = 1, q = 1, seed = 5, ids = 1:15)
  d <- panel_frame(sim, first_year)
  d$y2 <- exp(d$y)
  d$wt <- 1 + d$id %% 3
  cases <- list(
    list(column = "y2", rows = c(3, 4), formula = log(y2) ~ lags(x, 1) + z1, label = "`log\\(y2\\)` \\(2\\)"),
    list(column = "x", rows = 50, formula = y ~ lags(x, 1) + z1, label = "`x` \\(1\\)"),
    list(column = "z1", rows = c(12, 60, 62), formula = y ~ lags(x, 1) + z1, label = "`z1` \\(3\\)"),
    list(column = "t", rows = 99, formula = y ~ lags(x, 1) + z1, label = "`t` \\(1\\)"),
    list(column = "wt", rows = 140, formula = y ~ lags(x, 1) + z1, label = "`wt` \\(1\\)")
  )
  for (case in cases) {
    bad <- d
    bad[case$rows, case$column] <- NA
    expect_error(fit_lag_panel(case$formula, bad, group = "id", time = "t", weights = "wt",
                               na_action = "error"),
                 paste0("Missing values in 1 variable\\(s\\): ", case$label,
                        "\\. Use na_action = \"omit\".*\"drop_groups\""), label = case$column)
    # by default only the rows that read a missing value are left out: as if
    # their own row were missing from the panel, for a value read by one row
    if (case$column %in% c("x", "t")) {
      omitted <- fit_lag_panel(case$formula, bad, group = "id", time = "t", weights = "wt")
      without <- fit_lag_panel(case$formula, d[-case$rows, ], group = "id", time = "t", weights = "wt")
      expect_equal(coef(omitted), coef(without), tolerance = 1e-12, label = case$column)
      expect_equal(nobs(omitted), nobs(without), label = case$column)
    }
    dropped <- unique(d$id[case$rows])
    fit <- fit_lag_panel(case$formula, bad, group = "id", time = "t", weights = "wt",
                         na_action = "drop_groups")
    clean <- fit_lag_panel(case$formula, d[!d$id %in% dropped, ], group = "id", time = "t",
                           weights = "wt")
    expect_equal(coef(fit), coef(clean), tolerance = 1e-12, label = case$column)
    expect_identical(summary(fit)$groups$dropped, dropped)
    expect_identical(length(summary(fit)$groups$dropped), length(dropped))
  }
  # a value that no fitted row reads may be missing: a group's first outcome
  # and covariates (the first period enters as a lag only), like the first
  # period of a growth rate
  first_period <- d$t == min(d$t)
  unread <- d
  unread$y[first_period] <- NA
  unread$z1[first_period] <- NA
  expect_equal(coef(fit_lag_panel(y ~ lags(x, 1) + z1, unread, group = "id", time = "t")),
               coef(fit_lag_panel(y ~ lags(x, 1) + z1, d, group = "id", time = "t")), tolerance = 1e-12)
  unread$x[first_period] <- NA
  expect_error(fit_lag_panel(y ~ lags(x, 1) + z1, unread, group = "id", time = "t",
                             na_action = "error"),
               "Missing values in 1 variable\\(s\\): `x` \\(15\\)")
  # by default the rows that lag the missing first regressor are left out
  expect_equal(coef(fit_lag_panel(y ~ lags(x, 1) + z1, unread, group = "id", time = "t")),
               coef(fit_lag_panel(y ~ lags(x, 1) + z1, d[d$t > min(d$t), ], group = "id", time = "t")),
               tolerance = 1e-12)
  two <- d
  two$x[5] <- NA
  two$z1[c(30, 32)] <- NA
  expect_error(fit_lag_panel(y ~ lags(x, 1) + z1, two, group = "id", time = "t", na_action = "error"),
               "Missing values in 2 variable\\(s\\): `x` \\(1\\), `z1` \\(2\\)")
  all_na <- d
  all_na$z1[d$t == 1995] <- NA
  expect_error(fit_lag_panel(y ~ lags(x, 1) + z1, all_na, group = "id", time = "t",
                             na_action = "drop_groups"), "Every group has missing values")
})

test_that("every argument is checked with a message naming it", {
  skip_unless_full()
  sim <- simulate_panel(10, 8, p = 1, q = 1, seed = 2, ids = 1:10)
  d <- panel_frame(sim, first_year)
  d$wt <- 1
  d$ch <- letters[seq_len(nrow(d)) %% 26 + 1]
  base <- list(formula = y ~ lags(x, 1) + z1, data = d, group = "id", time = "t")
  edit <- function(f) { e <- d; f(e) }
  cases <- list(
    list(list(model = "lagz"), "`model` must be one of \"lags\", \"full\", \"interactions\""),
    list(list(se = "jackknife"), "`se` must be one of"),
    list(list(gaps = "fill"), "`gaps` must be one of"),
    list(list(na_action = "exclude"), "`na_action` must be one of"),
    list(list(group = "nope"), "`group`: `data` has no column \"nope\""),
    list(list(time = 3), "`time` must be the name of a column"),
    list(list(weights = "nope"), "`weights`: `data` has no column"),
    list(list(weights = c(1, 2)), "`weights` must be a column name or a numeric vector named"),
    list(list(weights = list(1)), "`weights` must be a column name"),
    list(list(weights = NA_character_), "`weights` must be a column name or a numeric vector named"),
    list(list(weights = c("wt", "wt")), "`weights` must be a column name or a numeric vector named"),
    list(list(weights = stats::setNames(rep(-1, 10), 1:10)), "`weights` must be finite, non-negative"),
    list(list(weights = stats::setNames(rep(1, 9), 1:9)), "`weights` has no weight for group\\(s\\) 10"),
    list(list(weights = "z1"), "`weights`: column \"z1\" varies within group\\(s\\) 1, 2, 3, 4, 5 and 5 more"),
    list(list(valid_groups_only = NA), "`valid_groups_only` must be TRUE or FALSE"),
    list(list(n_boot = 1), "`n_boot` must be a single whole number of at least 2"),
    list(list(cores = 0), "`cores` must be a single whole number of at least 1"),
    list(list(progress = "yes"), "`progress` must be TRUE or FALSE"),
    list(list(data = as.list(d)), "`data` must be a data frame"),
    list(list(data = d[0, ]), "`data` has no rows"),
    list(list(formula = y ~ x), "must contain a lags\\(\\) term"),
    list(list(formula = y ~ lags(x, 1) + lags(z1, 1), model = "interactions"),
         "model = \"interactions\" takes exactly one lags\\(\\) term"),
    list(list(formula = y ~ lags(x, 1) + lags(x, 2)), "`x` appears in more than one lags\\(\\) term"),
    list(list(formula = y ~ lag(x, 1) + z1), "lag\\(\\) does not lag within groups.*lag\\(x, 1\\) as lags\\(x, 1:1\\)"),
    list(list(formula = y ~ lags(x, 1e10)), "lag order in lags\\(x, \\.\\.\\.\\) is 1e\\+10"),
    list(list(formula = y ~ lags(x, c(0, 2))), "range of consecutive lags"),
    list(list(formula = y ~ lags(x), model = "full", group_intercepts = TRUE),
         "`group_intercepts`: under model = \"full\" every lag .* not identified"),
    list(list(formula = y ~ lags(y, 0:1)), "lags\\(y, \\.\\.\\.\\) includes lag 0 of the outcome, .* lags\\(y, 1:2\\)"),
    list(list(formula = y ~ lags(y, 2)), "includes lag 0 of the outcome"),
    list(list(intercept = "unit"), "`intercept` must be one of \"group\", \"common\""),
    list(list(pool_exact_fits = NA), "`pool_exact_fits` must be TRUE or FALSE"),
    list(list(subset = quote(t + 1)), "`subset` must give TRUE or FALSE for each of the .* rows"),
    list(list(subset = quote(t > 3000)), "`subset`: t > 3000 selects no row of `data`"),
    list(list(subset = quote(nothere > 1)), "`subset`: cannot evaluate nothere > 1: object 'nothere' not found"),
    list(list(formula = ~ lags(x, 1)), "`formula` must be a two-sided formula"),
    list(list(formula = y ~ lags(x, 1):z1), "lags\\(\\) must be a term of its own"),
    list(list(formula = y ~ lags(x, -1)), "the lag order in lags\\(x, \\.\\.\\.\\) must be a whole number of at least 0"),
    list(list(formula = y ~ lags(x, 1.5)), "the lag order in lags\\(x, \\.\\.\\.\\) must be"),
    list(list(formula = y ~ lags(x, undefined_order)), "the lag order in lags\\(x, \\.\\.\\.\\) must be"),
    list(list(formula = y ~ lags(x)), "lags\\(\\) needs a lag order"),
    list(list(formula = y ~ lags(x, 2), model = "full"), "write lags\\(x\\) without a lag order"),
    list(list(model = "interactions"), "needs the interaction series"),
    list(list(formula = y ~ lags(x, 1, interaction = z1)), "use model = \"interactions\""),
    list(list(formula = y ~ lags(x, 1, foo = 2)), "does not match lags\\(x, p, interaction\\)"),
    list(list(formula = y ~ lags(x, 8)), "No group has the 9 periods that lags up to 8 need"),
    list(list(formula = y ~ lags(x, 1) + nothere), "`formula`: object 'nothere' not found"),
    list(list(formula = y ~ lags(ch, 1)), "`formula`: ch must be a numeric variable"),
    list(list(data = edit(function(e) { e$id[4] <- NA; e })), "`group`: the group column has 1 missing"),
    list(list(data = edit(function(e) { e$id <- e$id > 5; e })), "`group`: the group column must hold"),
    list(list(data = edit(function(e) { e$t <- e$t + 0.5; e })), "`time`: the time column must hold whole numbers"),
    list(list(data = edit(function(e) { e$t <- as.POSIXct("2000-01-01", tz = "UTC") + e$t; e })),
         "or dates \\(class Date\\); convert date-times with as.Date\\(\\) first"),
    list(list(data = edit(function(e) { e$t <- paste0("y", e$t); e })),
         "`time`: the time column holds text that is not a period number, such as \"y1991\""),
    list(list(data = edit(function(e) { e$t[2] <- e$t[1]; e })), "`time`: repeated periods within group\\(s\\) 1;"),
    list(list(data = edit(function(e) { e$x[7] <- Inf; e })), "Infinite values in `x` \\(1\\)")
  )
  for (case in cases) {
    args <- base
    args[names(case[[1]])] <- case[[1]]
    expect_error(do.call(fit_lag_panel, args), case[[2]], label = names(case[[1]])[1])
  }
  expect_identical(lags(1:3, 1), 1:3)  # as model.frame() of the formula evaluates it
})

test_that("the panel's groups, runs, gaps and repeated periods are found alike over blocks of rows and threads", {
  skip_unless_full()
  # more rows than a block of the compiled passes over rows (65,536), groups
  # of 1 to 30 periods at a step of 2 (some gaps, some repeated periods)
  # across the blocks' edges, one group far longer than a block
  panel <- with_seed(71, {
    sizes <- c(sample(1:30, 6000, replace = TRUE), 70000)
    steps <- lapply(sizes, function(size) sample(c(2, 2, 2, 4, 0), size - 1, replace = TRUE,
                                                  prob = c(0.7, 0.1, 0.1, 0.08, 0.02)))
    list(key = rep(seq_along(sizes) * 1.5, sizes),
         period = unlist(lapply(steps, function(s) cumsum(c(1990, s)))))
  })
  # the same by R: a group at each new key, a run at each group and gap
  key <- panel$key
  period <- panel$period
  n <- length(key)
  new_group <- c(TRUE, key[-1L] != key[-n])
  difference <- c(0, diff(period))
  step <- Reduce(function(a, b) if (b == 0) a else Recall(b, a %% b), difference[!new_group & difference > 0])
  new_run <- new_group | difference > step
  run <- cumsum(new_run)
  expected <- list(group = cumsum(new_group), first = which(new_group),
                   size = diff(c(which(new_group), n + 1L)), step = step,
                   repeated = which(!new_group & difference == 0) - 1,
                   gaps = which(!new_group & difference > step) - 1, run = run,
                   position = seq_len(n) - which(new_run)[run])
  # each row's group, run and position, as the preparation makes them from
  # the breaks (the runs as under gaps = "split")
  by_row <- function(sorted) {
    runs <- Morvane:::group_runs(Morvane:::groups_of_sizes(sorted$size), period, seq_along(sorted$size),
                                 "split", sorted$gaps, sorted$step, sorted$first, sorted$size)
    list(group = Morvane:::groups_of_sizes(sorted$size), run = rep(seq_along(runs$size), runs$size),
         position = sequence(runs$size) - 1L)
  }
  for (threads in 1:3) {
    sorted <- .Call("_Morvane_panel_breaks_cpp", key, period, NULL, as.integer(threads), PACKAGE = "Morvane")
    expect_equal(lapply(c(sorted, by_row(sorted)), as.numeric), lapply(expected[c(names(sorted), "group", "run", "position")], as.numeric),
                 label = paste(threads, "threads"))
    # rows in another order, taken in order
    shuffled <- with_seed(72, sample(n))
    rows <- order(key[shuffled], period[shuffled], method = "radix")
    expect_null(.Call("_Morvane_panel_breaks_cpp", key[shuffled], period[shuffled], NULL, as.integer(threads),
                      PACKAGE = "Morvane"))
    in_order <- .Call("_Morvane_panel_breaks_cpp", key[shuffled], period[shuffled], rows, as.integer(threads),
                      PACKAGE = "Morvane")
    expect_identical(in_order, sorted)
  }
})

test_that("a panel read in place and the same rows shuffled give the same fit bit for bit, on any thread count", {
  skip_unless_full()
  simulated <- function(n_groups, seed) {
    with_seed(seed, {
      d <- data.frame(id = rep(seq_len(n_groups), each = 12), t = rep(first_year + 0:11, n_groups))
      d$x <- rnorm(nrow(d))
      d$w <- rnorm(nrow(d))
      d$z1 <- rnorm(nrow(d)) * 1e3
      d$count <- sample(0:9, nrow(d), replace = TRUE)  # an integer covariate
      d$f <- factor(sample(c("a", "b", "c"), nrow(d), replace = TRUE))
      d$y <- d$x + 0.5 * d$w + d$z1 / 1e3 + d$count / 10 + rnorm(nrow(d))
      d$weight <- runif(n_groups, 0.5, 2)[d$id]
      d
    })
  }
  d <- simulated(30, 31)
  # more groups than the estimate's blocks (1,024 groups) and batches (4,096)
  # hold, with gaps in the periods and missing values
  large <- with_seed(32, {
    large <- simulated(4500, 33)
    large <- large[-sample(nrow(large), 2000), ]
    large$x[sample(nrow(large), 800)] <- NA
    large
  })
  cases <- list(
    lags = list(formula = y ~ lags(x, 2) + z1 + count + f),
    ranges = list(formula = y ~ lags(x, 1:2) + lags(w, 0:1) + z1 - 1),
    full = list(formula = y ~ lags(x) + z1, model = "full"),
    interactions = list(formula = y ~ lags(x, 2, interaction = w) + count, model = "interactions"),
    cce = list(formula = y ~ lags(x, 1) + z1, cross_section = "cce", trend = TRUE),
    bootstrap = list(formula = y ~ lags(x, 1) + z1, se = "bootstrap", n_boot = 20),
    weights = list(formula = y ~ lags(x, 2) + z1 + count, weights = "weight"),
    split = list(formula = y ~ lags(x, 1) + w + z1, gaps = "split", weights = "weight"))
  panels <- list(list(data = d, cases = names(cases)),
                 list(data = large, cases = c("lags", "cce", "bootstrap", "weights", "split")))
  fit_with <- function(case, data, threads) {
    args <- c(list(case$formula, data, group = "id", time = "t", threads = threads,
                   progress = FALSE), case[setdiff(names(case), "formula")])
    with_seed(4, suppressWarnings(do.call(fit_lag_panel, args)))
  }
  for (panel in panels) {
    shuffled <- shuffle_rows(panel$data, 5)
    in_data_order <- order(as.integer(row.names(shuffled)))  # shuffled rows back in the data's order
    same_fit <- function(got, expected, label) {
      expect_identical(coef(got), coef(expected), label = label)
      expect_identical(vcov(got), vcov(expected), label = label)
      expect_identical(group_coefs(got), group_coefs(expected), label = label)
      expect_identical(unname(fitted(got))[in_data_order], unname(fitted(expected)), label = label)
      expect_identical(got$boot, expected$boot, label = label)
    }
    for (name in panel$cases) {
      in_place <- fit_with(cases[[name]], panel$data, 1)
      for (threads in 1:3) {
        label <- paste(name, "shuffled,", threads, "threads,", nrow(panel$data), "rows")
        same_fit(suppressMessages(fit_with(cases[[name]], shuffled, threads)), in_place, label)
      }
    }
  }
  # the sums over blocks and batches of groups against sums in R: the pooled
  # lag coefficients are the weighted means of the groups' coefficients, and
  # the covariance is sandwich's, from the fit's rows (the groups that
  # identify every coefficient, so that both count the same clusters)
  fit <- fit_with(cases$weights, large, 2)
  detail <- group_table(fit)
  used <- detail$used
  pooled <- vapply(seq_len(ncol(used)), function(j) {
    stats::weighted.mean(detail$estimate[used[, j], j], fit$panel$weight[used[, j]])
  }, numeric(1))
  expect_equal(unname(coef(fit)[colnames(used)]), pooled, tolerance = 1e-12)
  valid <- large[large$id %in% fit$panel$labels[detail$valid], ]
  fit <- fit_with(cases$weights, valid, 2)
  expect_gt(length(fit$panel$labels), 4096)
  expect_equal(sandwich::vcovCL(fit, cluster = ~ id), vcov(fit), tolerance = 1e-10)
})
