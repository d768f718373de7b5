# The units of the per-group statistics. The compiled pass scales each
# group's columns (outcome, covariates) by powers of two, 2^exponents, so that
# data of any magnitude from 1e-300 to 1e300 neither overflow nor underflow;
# the statistics keep those exponents, and these helpers are the one place
# that reads them back, into the units of the data or into units common to
# all groups in which a statistic is of ordinary size.

# x * 2^e, exact while x and the result are normal doubles: where 2^e or the
# result leaves the normal doubles (and only there, so that every value is
# the same as from those factors alone), 2^e is applied in three factors,
# none of which leaves the range of doubles; e beyond +-2200 turns every
# double into 0 or Inf. `e` is recycled over `x`.
times_two_to <- function(x, e) {
  if (length(x) == 0L) return(x * 2^e[0L])
  out <- x * 2^e
  if (normal_products(x, e)) return(out)
  magnitude <- abs(out)
  odd <- which(!(magnitude >= 2^-1022 & magnitude <= .Machine$double.xmax) & x != 0 |
                 is.nan(out) & !is.nan(x))
  if (length(odd) > 0L) {
    out[odd] <- times_two_to_in_thirds(rep_len(x, length(out))[odd], rep_len(e, length(out))[odd])
  }
  out
}

# Whether every x * 2^e is a normal double or zero, and 2^e too, judged
# from the ranges of x and e at once: then the product is exact.
normal_products <- function(x, e) {
  if (length(e) == 0L) return(FALSE)
  powers <- suppressWarnings(range(e))
  if (anyNA(powers) || powers[1L] < -1022 || powers[2L] > 1023) return(FALSE)
  magnitude <- abs(x)
  extremes <- range(magnitude)
  if (anyNA(extremes)) return(FALSE)
  # the smallest magnitude but zero, looked for only where there are zeros
  smallest <- if (extremes[1L] > 0) extremes[1L] else suppressWarnings(min(magnitude[magnitude != 0]))
  smallest * 2^powers[1L] >= 2^-1022 && extremes[2L] * 2^powers[2L] <= .Machine$double.xmax
}

times_two_to_in_thirds <- function(x, e) {
  e <- pmax(pmin(e, 2200), -2200)
  third <- trunc(e / 3)
  x * 2^third * 2^third * 2^(e - 2 * third)
}

# The power of two of each value's magnitude, e with |x| = f 2^e, f in
# [0.5, 1) (0 for zeros and non-finite values), so that x * 2^-e is about 1.
binary_exponent <- function(x) {
  out <- floor(log2(abs(x))) + 1
  out[!is.finite(out)] <- 0
  out
}

# The power of two by which the values x (NA left out) are scaled before
# their products are summed: 0 while their largest magnitude is within
# 2^-400 .. 2^400 (where sums of squares stay in range, and nothing
# changes), else its binary exponent; 0 when there is no value.
values_exponent <- function(x) {
  x <- x[!is.na(x)]
  if (length(x) == 0L) return(0)
  exponent <- binary_exponent(max(abs(x)))
  if (abs(exponent) <= 400) 0 else exponent
}

# The standard deviation of the values x (NA left out), x scaled to
# ordinary magnitude first when extreme, so that its squares stay in range.
standard_deviation <- function(x) {
  exponent <- values_exponent(x)
  times_two_to(stats::sd(times_two_to(x, -exponent), na.rm = TRUE), exponent)
}

# The sum of squares of the values x (NA left out) as sum * 4^exponent, the
# values scaled by 2^-exponent first, so that their squares neither overflow
# nor underflow at any magnitude.
sum_of_squares_scaled <- function(x) {
  x <- x[!is.na(x)]
  exponent <- if (length(x) > 0L) binary_exponent(max(abs(x))) else 0
  list(sum = sum(times_two_to(x, -exponent)^2), exponent = exponent)
}

# The rows of the statistics' `grams` (one column per group: the upper
# triangle of each group's Gram matrix, column by column, entry (a, b),
# a <= b, at b (b - 1) / 2 + a) that give each group's Gram matrix of
# `columns` (positions among the outcome and covariates, 1 the outcome),
# whole and column-major.
gram_rows <- function(columns) {
  a <- rep(columns, times = length(columns))
  b <- rep(columns, each = length(columns))
  high <- pmax(a, b)
  as.integer(high * (high - 1L) / 2L + pmin(a, b))
}

# The statistics of a fit saved when `grams` held each group's whole Gram
# matrix (m x m rows), with its upper triangle, as they are held now.
with_gram_triangles <- function(stats) {
  m <- stats$m
  if (m < 2L || nrow(stats$grams) != m * m) return(stats)
  stats$grams <- stats$grams[sequence(seq_len(m)) + (rep(seq_len(m), seq_len(m)) - 1L) * m, , drop = FALSE]
  stats
}

# Gram matrices of every group (one column per group, c x c column-major)
# with column a of group g rescaled by 2^exponents[a, g]: entry (a, b) times
# 2^(exponents[a, g] + exponents[b, g]).
rescale_grams <- function(grams, exponents) {
  c <- nrow(exponents)
  times_two_to(grams, exponents[rep(seq_len(c), times = c), , drop = FALSE] +
                 exponents[rep(seq_len(c), each = c), , drop = FALSE])
}

# Rows `rows` of every processed group's map of column `s` (0 the outcome,
# s the covariate s), in the units of the data: one row per group.
map_columns <- function(stats, rows, s) {
  times_two_to(t(stats$maps[rows + s * stats$k, , drop = FALSE]), stats$exponents[1L + s, ])
}

# Units common to the groups for each column (a row of `exponents`, one
# column per group): the median of the groups' exponents, near which every
# group's column is of ordinary size.
reference_exponents <- function(exponents) {
  round(apply(exponents, 1L, stats::median))
}

# Each processed group's Gram matrix of its partialled (outcome, `columns`),
# unweighted (the group weight the pass multiplied in taken out), in units
# common to all groups: column a in units of 2^reference[a] (the median of
# the groups' exponents of that column), and then the group's whole matrix
# in units of 4^(its outcome's exponent less the reference). A group's
# residual sum of squares at common coefficients gamma is then
# 4^outcome[g] v' gram_g v, outcome[g] its outcome's exponent and
# v = (1, -gamma 2^(reference[-1] - reference[1])) the same for all groups
# and of ordinary size whatever the scale of the data.
# `columns` are positions among the covariates; the result holds `gram`
# ((c * c) x n, c = 1 + length(columns)), `outcome` (per group) and
# `reference` (per column).
common_unit_grams <- function(stats, columns) {
  stats <- with_gram_triangles(stats)
  kept <- c(1L, 1L + columns)
  exponents <- stats$exponents[kept, , drop = FALSE]
  reference <- reference_exponents(exponents)
  relative <- exponents - reference
  entries <- gram_rows(kept)
  scaled_weight <- times_two_to(stats$weight, -2 * stats$weight_exponents)
  gram <- rescale_grams(stats$grams[entries, , drop = FALSE],
                        relative - rep(relative[1L, ], each = length(kept)))
  list(gram = gram / rep(scaled_weight, each = length(entries)), outcome = exponents[1L, ],
       reference = reference)
}
