# What the three whole-sample estimators share, run over the table
# `estimators` (helper-estimators.R).

test_that("each worked example gives its pooled coefficients", {
  for (name in names(estimators)) {
    est <- estimators[[name]]
    ex <- est$example
    res <- est$fit(ex$data, ex$size)
    expect_identical(names(res), c("gamma", "Nobs", "B_hat"), info = name)
    expect_identical(res$gamma, numeric(0), info = name)
    expect_identical(res$Nobs, ex$Nobs, info = name)
    expect_equal(res$B_hat, ex$B_hat, tolerance = 1e-12, info = name)

    res_valid <- est$fit(ex$data, ex$size, valid_only = TRUE)
    expect_identical(names(res_valid), c("gamma", "Nobs", "B_hat", "n_valid_groups"),
                     info = name)
    expect_identical(res_valid$n_valid_groups, ex$n_valid_groups, info = name)
    expect_equal(res_valid[1:3], res, tolerance = 1e-12, info = name)
    for (key in c("gamma", "Nobs", "B_hat")) {
      expect_type(res_valid[[key]], "double")
      expect_null(dim(res_valid[[key]]), info = paste(name, key))
    }
  }
})

test_that("each estimator agrees with its plain-R transcription on seeded panels", {
  for (name in names(estimators)) {
    est <- estimators[[name]]
    for (cs in est$seeded) {
      d <- edit_panel(est$seeded_panel(cs), cs)
      size <- cs[[est$size_arg]]
      for (valid_only in c(FALSE, TRUE)) {
        info <- sprintf("%s: seed %d, %s %d, q %d, valid_only %s", name, cs$seed,
                        est$size_arg, size, cs$q, valid_only)
        res <- est$fit(d, size, valid_only)
        ref <- est$ref(d, size, valid_only)
        expect_identical(names(res), names(ref), info = info)
        expect_length(res$gamma, cs$q)
        expect_length(res$Nobs, est$n_coef(size))
        expect_length(res$B_hat, est$n_coef(size))
        expect_equal(res, ref, tolerance = 1e-7, info = info)
      }
    }
  }
})

test_that("inputs too short for obs_group or groups are errors naming the argument", {
  shorten <- function(v) if (is.matrix(v)) v[-nrow(v), , drop = FALSE] else v[-length(v)]
  lengthen <- function(v) {
    if (is.matrix(v)) rbind(v, 1e9) else c(v, if (is.integer(v)) v[1] else 1e9)
  }
  for (name in names(estimators)) {
    est <- estimators[[name]]
    chk <- est$length_checked
    d <- chk$panel()
    for (size in chk$bad_sizes) {
      expect_error(est$fit(d, size), sprintf("'%s'", est$size_arg), fixed = TRUE,
                   info = paste(name, est$size_arg, "=", size))
    }
    bad <- c(lapply(c(chk$per_observation, chk$per_group),
                    function(arg) list(arg = arg, value = shorten(d[[arg]]))),
             chk$other_bad)
    for (cs in bad) {
      d_bad <- d
      d_bad[[cs$arg]] <- cs$value
      expect_error(est$fit(d_bad, chk$size), sprintf("'%s'", cs$arg), fixed = TRUE,
                   info = paste(name, cs$arg, "of length", NROW(cs$value)))
    }
    # longer inputs are accepted; the extra entries are not read
    d_long <- d
    for (arg in c(chk$per_observation, chk$per_group)) d_long[[arg]] <- lengthen(d[[arg]])
    expect_equal(est$fit(d_long, chk$size), est$fit(d, chk$size), tolerance = 1e-12,
                 info = name)
  }
})

test_that("without usable groups the result is all zeros", {
  for (name in names(estimators)) {
    for (cs in estimators[[name]]$no_usable) {
      d <- cs$panel()
      info <- paste(name, "with", length(d$groups), "groups")
      expect_identical(estimators[[name]]$fit(d, cs$size), cs$result, info = info)
      expect_identical(estimators[[name]]$fit(d, cs$size, valid_only = TRUE),
                       c(cs$result, list(n_valid_groups = 0L)), info = info)
    }
  }
})
