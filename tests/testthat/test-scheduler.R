# Chunks of a fit run as jobs of a Slurm cluster through future.batchtools,
# with the job template the package ships. These tests submit jobs, so they
# run only where told that a cluster is up (MORVANE_TEST_SLURM=true, with
# SLURM_CONF naming it): `bash .ci/slurm check` starts a single-node cluster
# on this machine and runs them.

test_that("a fit from Parquet files run as Slurm jobs equals the fit in memory bit for bit", {
  skip_if_not(identical(Sys.getenv("MORVANE_TEST_SLURM"), "true"),
              "no Slurm cluster to submit to (bash .ci/slurm check starts one)")
  skip_if_not_installed("future.batchtools")
  skip_if_not_installed("nanoparquet")
  template <- system.file("templates", "slurm.tmpl", package = "Morvane")
  expect_true(file.exists(template))

  sim <- simulate_panel(24, 10, p = 2, q = 2, seed = 41)
  panel <- panel_frame(sim, first_period = 1991L)
  panel$pop <- with_seed(41, stats::runif(24, 1, 5))[match(panel$id, sim$groups)]
  dir <- tempfile("slurm-files")
  dir.create(dir)
  old_cache <- options(future.cache.path = file.path(dir, "registry"))
  on.exit({
    options(old_cache)
    unlink(dir, recursive = TRUE)
  })
  # batchtools finds its jobs by `squeue --user=$USER`; without USER it finds
  # none and takes a job still running for one that died
  if (!nzchar(Sys.getenv("USER"))) {
    Sys.setenv(USER = Sys.info()[["user"]])
    on.exit(Sys.unsetenv("USER"), add = TRUE)
  }
  ids <- sort(unique(panel$id))
  paths <- file.path(dir, sprintf("part-%d.parquet", 1:4))
  invisible(Map(function(g, path) write_parquet_file(panel[panel$id %in% g, ], path),
                split(ids, rep(1:4, length.out = length(ids))), paths))

  formula <- y ~ lags(x, 2) + z1 + z2
  fit <- function(data) {
    with_seed(7, fit_lag_panel(formula, data, group = "id", time = "t", weights = "pop",
                               se = "bootstrap", n_boot = 50, progress = FALSE))
  }
  in_memory <- fit(panel)
  on_slurm <- with_plan(future.batchtools::batchtools_slurm, template = template,
                        resources = list(walltime = 600, memory = 512, ncpus = 1), code = {
    list(fit = fit(paths),
         # where each chunk ran: the Slurm job of a process other than this one
         jobs = map_chunks(panel_source(paths, group = "id", time = "t", columns = "y"),
                           function(chunk) c(job = Sys.getenv("SLURM_JOB_ID"), pid = Sys.getpid())))
  })
  jobs <- do.call(rbind, on_slurm$jobs)
  expect_true(all(nzchar(jobs[, "job"])))
  expect_false(any(jobs[, "pid"] == Sys.getpid()))

  # the groups' statistics, and so everything computed from them (the
  # mean-group covariance included), and the bootstrap drawn after the jobs
  expect_identical(on_slurm$fit$statistics, in_memory$statistics)
  expect_identical(coef(on_slurm$fit), coef(in_memory))
  expect_identical(on_slurm$fit$boot, in_memory$boot)
  expect_identical(group_coefs(on_slurm$fit), group_coefs(in_memory))
})
