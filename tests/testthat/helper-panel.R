# Small operations on panels of the shape simulate_panel() returns.

# Positions of one group's observations, in input order.
rows_of <- function(d, id) which(d$obs_group == id)

# Drop positions `gs` of `groups` and their per-group entries from a panel.
drop_groups <- function(d, gs) {
  d$groups <- d$groups[-gs]
  d$group_weight <- d$group_weight[-gs]
  if (!is.null(d$group_size)) d$group_size <- d$group_size[-gs]
  d
}

# Long data frame of a simulated panel: `t` counts each group's periods in
# input order (the simulated time order) from `first_period`, rows keep the
# simulated order; the interaction series is `w`, the covariates z1, z2, ...
panel_frame <- function(sim, first_period = 1L) {
  d <- data.frame(id = sim$obs_group,
                  t = first_period - 1L +
                    as.integer(ave(seq_along(sim$obs_group), sim$obs_group, FUN = seq_along)),
                  y = sim$y, x = sim$x, w = sim$interaction_var)
  for (s in seq_len(ncol(sim$Z))) d[[paste0("z", s)]] <- sim$Z[, s]
  d
}

# The same panel with one more leading observation per group (a copy of its
# first one). fit_lag_panel() with lags(x, p) fits a group's periods p + 1
# onward, as plm's lag() counts them; the compiled estimators with lag order
# p fit periods p + 2 onward and never read a group's first observation. So a
# fit equals the compiled estimator on the panel with a leading row added.
with_leading_row <- function(d) {
  first <- !duplicated(d$obs_group)
  rows <- rep(seq_along(d$obs_group), times = 1L + first)
  d$obs_group <- d$obs_group[rows]
  d$y <- d$y[rows]
  d$x <- d$x[rows]
  if (length(d$interaction_var) > 0L) d$interaction_var <- d$interaction_var[rows]
  d$Z <- d$Z[rows, , drop = FALSE]
  if (!is.null(d$group_size)) d$group_size <- d$group_size + 1L
  d
}
