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
