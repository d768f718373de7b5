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
