# Bad input for the ten registered routines: one table of routines crossed
# with one table of argument variants, run in a child R process.
#
#   bad_input_routines()    per routine: valid base arguments (a seeded panel,
#                           every vector longer than 16 elements), the kind
#                           of each parameter (how the call wrapper converts
#                           it), which parameters are sizes, and how a
#                           returned value is checked
#   bad_input_variants      the table of variants: the parameter kinds each
#                           applies to, and (`skipped`) why it does not apply
#                           to the other kinds
#   bad_input_cases()       routines x parameters x variants, plus the
#                           estimators' own variants (identifiers, group sizes)
#   bad_input_run_case(), bad_input_run_in_child()  (helper-child-process.R)
#                           run the calls in a child R process
#   bad_input_classify()    error / warning / result / crash, or unclassified
#                           with the reason
#
# Parameter kinds: "int", "double", "bool" (scalars), "dvec" and "ivec"
# (double and integer vectors), "dmat" (double matrix), "map" (the double
# matrix that compute_projection_cpp reads in place).
#
# The plain-R reference functions (ref_*) and simulate_panel() come from
# helper-reference.R; they are only looked up when the functions below run.

bad_input_scalar_kinds <- c("int", "double", "bool")
bad_input_vector_kinds <- c("dvec", "ivec")
bad_input_matrix_kinds <- c("dmat", "map")
bad_input_all_kinds <- c(bad_input_scalar_kinds, bad_input_vector_kinds, bad_input_matrix_kinds)

# R type that the call wrapper converts a parameter of each kind to.
bad_input_target <- c(int = "integer", double = "double", bool = "logical",
                      dvec = "double", ivec = "integer", dmat = "double", map = "double")

# Replaces the element at `position` (or the only one) and keeps the
# attributes: NaN and infinities turn an integer vector into a double one,
# which the wrapper coerces back (Inf with R's coercion warning).
bad_input_set <- function(v, value, position) {
  if (length(v) == 1L) position <- 1L
  v[position] <- value
  v
}

# ---------------------------------------------------------------------------
# Variants. `kinds`: the parameter kinds the variant applies to; `sizes_only`:
# only parameters that are sizes (counts, lag orders, group sizes); `make`:
# the bad value from the valid one; `heavy`: asks for an allocation far
# beyond the machine (kept out of in-process runs).

bad_input_variants <- list(
  character = list(kinds = bad_input_all_kinds,
                   make = function(v) { storage.mode(v) <- "character"; v }),
  list = list(kinds = bad_input_all_kinds, make = function(v) as.list(v)),
  null = list(kinds = bad_input_all_kinds, make = function(v) NULL),
  "function" = list(kinds = bad_input_all_kinds,
                    make = function(v) { f <- function(x) x; environment(f) <- globalenv(); f }),
  length0 = list(kinds = bad_input_all_kinds,
                 make = function(v) if (is.matrix(v)) v[0, , drop = FALSE] else v[0]),
  length2 = list(kinds = bad_input_scalar_kinds, make = function(v) rep(v, 2),
                 skipped = "vectors and matrices take any length (see length0, short, few_rows)"),
  na = list(kinds = bad_input_all_kinds, make = function(v) bad_input_set(v, NA, 10L)),
  nan = list(kinds = bad_input_all_kinds, make = function(v) bad_input_set(v, NaN, 10L)),
  inf = list(kinds = bad_input_all_kinds, make = function(v) bad_input_set(v, Inf, 10L)),
  minus_inf = list(kinds = bad_input_all_kinds, make = function(v) bad_input_set(v, -Inf, 10L)),
  minus_one = list(kinds = c("int", "ivec"), sizes_only = TRUE,
                   make = function(v) { v[] <- -1L; v },
                   skipped = "not a size"),
  most_negative = list(kinds = c("int", "ivec"), sizes_only = TRUE,
                       make = function(v) { v[] <- -.Machine$integer.max; v },
                       skipped = "not a size"),
  huge = list(kinds = c("int", "ivec"), sizes_only = TRUE, heavy = TRUE,
              make = function(v) { v[] <- .Machine$integer.max; v },
              skipped = "not a size"),
  short = list(kinds = bad_input_vector_kinds, make = function(v) v[1:3],
               skipped = "a scalar has one element (see length0, length2); matrices: few_rows"),
  few_rows = list(kinds = bad_input_matrix_kinds, make = function(v) v[1:3, , drop = FALSE],
                  skipped = "not a matrix"),
  extra_column = list(kinds = bad_input_matrix_kinds,
                      make = function(v) cbind(v, cos(seq_len(nrow(v)) * 2.3)),
                      skipped = "not a matrix"),
  no_dim = list(kinds = bad_input_matrix_kinds, make = function(v) as.vector(v),
                skipped = "not a matrix"),
  integer_matrix = list(kinds = bad_input_matrix_kinds,
                        make = function(v) { v[] <- round(v * 10); storage.mode(v) <- "integer"; v },
                        skipped = "not a matrix"),
  logical_matrix = list(kinds = bad_input_matrix_kinds, make = function(v) v > 0,
                        skipped = "not a matrix")
)

# ---------------------------------------------------------------------------
# Conversions, as the call wrapper applies them.

# The conversion error the wrapper raises for `value` given to a parameter of
# `kind`, or NULL when the value converts.
bad_input_conversion_error <- function(kind, value) {
  coercible <- c("logical", "integer", "double", "complex", "raw")
  not_compatible <- function() {
    list(class = "Rcpp::not_compatible",
         message = sprintf("Not compatible with requested type: [type=%s; target=%s].",
                           typeof(value), bad_input_target[[kind]]))
  }
  if (kind %in% bad_input_scalar_kinds) {
    if (length(value) != 1L) {
      return(list(class = "Rcpp::not_compatible",
                  message = sprintf("Expecting a single value: [extent=%d].", length(value))))
    }
    if (!typeof(value) %in% coercible) return(not_compatible())
    return(NULL)
  }
  if (!typeof(value) %in% coercible) return(not_compatible())
  if (kind == "dmat" && length(dim(value)) != 2L) {
    return(list(class = "Rcpp::not_a_matrix", message = "Not a matrix."))
  }
  if (kind == "map" && !is.double(value)) {
    return(list(class = "std::invalid_argument", message = "Wrong R type for mapped matrix"))
  }
  NULL
}

# The value the routine sees for `value` given to a parameter of `kind`.
bad_input_convert <- function(kind, value) {
  switch(kind,
    int = suppressWarnings(as.integer(value)),
    double = as.double(value),
    bool = { l <- as.logical(value); is.na(l) || l },
    dvec = , dmat = { storage.mode(value) <- "double"; value },
    ivec = { suppressWarnings(storage.mode(value) <- "integer"); value },
    map = if (is.matrix(value)) value else matrix(value, ncol = 1L))
}

# ---------------------------------------------------------------------------
# Checks of a returned value. Each returns NULL when the value is right, else
# a sentence saying what is wrong.

bad_input_shape <- function(x) {
  if (is.null(dim(x))) sprintf("length %d", length(x)) else paste(dim(x), collapse = " x ")
}

# `got` is a double vector or matrix with the shape of `expected`, NA
# exactly where `expected` has NA (where a series ran out, or NaN data), and
# equal values elsewhere.
bad_input_same <- function(got, expected, tolerance = 1e-12, what = "result") {
  if (!is.double(got)) return(sprintf("%s is of type %s, not double", what, typeof(got)))
  extra <- setdiff(names(attributes(got)), "dim")
  if (length(extra) > 0L) {
    return(sprintf("%s carries attributes %s", what, paste(extra, collapse = ", ")))
  }
  if (!identical(dim(got), dim(expected)) || length(got) != length(expected)) {
    return(sprintf("%s has shape %s, expected %s", what, bad_input_shape(got),
                   bad_input_shape(expected)))
  }
  got_na <- is.na(got)
  expected_na <- is.na(expected)
  outside <- which(expected_na & !got_na)
  if (length(outside) > 0L) {
    return(sprintf("%s holds %s at element %d where no input value exists (NA expected)",
                   what, format(got[outside[1]]), outside[1]))
  }
  lost <- which(got_na & !expected_na)
  if (length(lost) > 0L) {
    return(sprintf("%s holds NA/NaN at element %d, expected %s", what, lost[1],
                   format(expected[lost[1]])))
  }
  g <- got[!expected_na]
  e <- expected[!expected_na]
  close <- g == e | abs(g - e) <= tolerance * pmax(1, abs(e))
  close[is.na(close)] <- FALSE
  if (!all(close)) {
    i <- which(!close)[1]
    return(sprintf("%s element %d is %s, expected %s", what, which(!expected_na)[i],
                   format(g[i], digits = 17), format(e[i], digits = 17)))
  }
  NULL
}

# A list with exactly these names, in this order.
bad_input_names <- function(value, expected) {
  if (!is.list(value) || !identical(names(value), expected)) {
    return(sprintf("result is not a list named (%s)", paste(expected, collapse = ", ")))
  }
  NULL
}

bad_input_all_finite <- function(args) {
  all(vapply(args, function(a) !is.numeric(a) || all(is.finite(a)), logical(1)))
}

# Compares list elements one by one; the first problem wins.
bad_input_same_list <- function(got, expected, tolerance) {
  for (name in names(expected)) {
    problem <- if (is.integer(expected[[name]])) {
      if (identical(got[[name]], expected[[name]])) NULL
      else sprintf("'%s' is %s, expected %s", name, format(got[[name]]), format(expected[[name]]))
    } else {
      bad_input_same(got[[name]], expected[[name]], tolerance, sprintf("'%s'", name))
    }
    if (!is.null(problem)) return(problem)
  }
  NULL
}

# An estimator's list: "gamma" (q), "Nobs" and "B_hat" (k), and, when asked
# for, "n_valid_groups" (one integer); with finite input, the plain-R
# transcription's values.
bad_input_check_estimate <- function(value, q, k, valid_groups_only, reference = NULL) {
  keys <- c("gamma", "Nobs", "B_hat", if (valid_groups_only) "n_valid_groups")
  problem <- bad_input_names(value, keys)
  if (!is.null(problem)) return(problem)
  for (key in c("gamma", "Nobs", "B_hat")) {
    expected_length <- if (key == "gamma") q else k
    if (!is.double(value[[key]]) || !is.null(attributes(value[[key]])) ||
        length(value[[key]]) != expected_length) {
      return(sprintf("'%s' is not a plain double vector of length %d", key, expected_length))
    }
  }
  if (valid_groups_only && (!is.integer(value$n_valid_groups) || length(value$n_valid_groups) != 1L)) {
    return("'n_valid_groups' is not one integer")
  }
  if (is.null(reference)) return(NULL)
  expected <- reference()
  if (is.null(expected)) return(NULL)
  attr(expected, "by_group") <- NULL
  bad_input_same_list(value, expected, 1e-6)
}

# The plain-R transcription `estimator` applied to `a`, or NULL when its
# normal equations for gamma are numerically singular: gamma is not pinned
# down then (the transcription and the compiled code may return different
# solutions), and neither are the lag coefficients computed from it.
bad_input_reference <- function(estimator, a) {
  normal <- NULL
  recorder <- new.env(parent = environment(estimator))
  recorder$ref_solve_gamma <- function(newX_all, newY_all) {
    normal <<- crossprod(newX_all)
    ref_solve_gamma(newX_all, newY_all)
  }
  environment(estimator) <- recorder
  result <- do.call(estimator, a)
  if (!is.null(normal)) {
    s <- svd(normal, nu = 0, nv = 0)$d
    if (!all(is.finite(s)) || s[length(s)] <= 1e-8 * max(1, s[1])) return(NULL)
  }
  result
}

# ---------------------------------------------------------------------------
# Routines with their valid base arguments.

bad_input_fixture <- function() {
  series <- round(3 * sin(seq_len(24) * 1.7) + cos(seq_len(24) * 0.3), 4)
  list(
    series = series,
    z = round(1 + 0.5 * cos(seq_len(24) * 2.1), 4),
    indices = as.integer((seq_len(20) * 7) %% 24 + 1),
    X = matrix(round(sin(seq_len(60) * 0.9) + (seq_len(60) %% 5) / 3, 4), 20, 3),
    y_g = round(cos(seq_len(20) * 1.3) * 2, 4),
    Z_g = matrix(round(sin(seq_len(40) * 0.4) - 0.2, 4), 20, 2),
    resid_g = round(seq(-1, 1, length.out = 20) + sin(seq_len(20)) / 4, 4),
    # 18 groups of 6 periods, 2 covariates: 108 observations
    panel = simulate_panel(n_groups = 18, n_periods = 6, p = 1, q = 2, seed = 404)
  )
}

bad_input_routines <- function(fx = bad_input_fixture()) {
  pn <- fx$panel
  estimator_args <- list(p = 1L, obs_group = pn$obs_group, groups = pn$groups, y = pn$y,
                         x = pn$x, interaction_var = pn$interaction_var, Z = pn$Z,
                         group_weight = pn$group_weight, valid_groups_only = TRUE)
  estimator_kinds <- c(p = "int", obs_group = "ivec", groups = "ivec", y = "dvec", x = "dvec",
                       interaction_var = "dvec", Z = "dmat", group_weight = "dvec",
                       valid_groups_only = "bool")
  # Every group of the full-lag estimator has a square lag matrix that its
  # lags use up entirely; groups whose regressor is zero throughout enter
  # unprojected and pin gamma down.
  x_full <- pn$x
  x_full[pn$obs_group %in% pn$groups[c(2, 9, 14)]] <- 0
  full_args <- list(n_periods = 6L, obs_group = pn$obs_group, groups = pn$groups, y = pn$y,
                    x = x_full, Z = pn$Z, group_weight = pn$group_weight,
                    group_size = pn$group_size, valid_groups_only = TRUE)
  full_kinds <- c(n_periods = "int", obs_group = "ivec", groups = "ivec", y = "dvec",
                  x = "dvec", Z = "dmat", group_weight = "dvec", group_size = "ivec",
                  valid_groups_only = "bool")
  finite_or_null <- function(a, f) if (bad_input_all_finite(a)) f else NULL

  list(
    list(name = "build_M_matrix_cpp",
         args = list(series = fx$series, n_rows = 20L, p = 2L),
         kinds = c(series = "dvec", n_rows = "int", p = "int"),
         sizes = c("n_rows", "p"),
         check = function(a, v) bad_input_same(v, ref_lag_matrix(a$series, a$n_rows, a$p))),
    list(name = "compute_projection_cpp",
         args = list(X = fx$X),
         kinds = c(X = "map"),
         sizes = character(0),
         check = function(a, v) {
           X <- a$X
           n <- nrow(X)
           expected <- if (n > 0 && ncol(X) > 0 && !all(is.finite(X))) matrix(NaN, n, n)
                       else ref_projection(X)
           bad_input_same(v, expected, 1e-8)
         }),
    list(name = "extract_by_indices_cpp",
         args = list(values = fx$series, indices = fx$indices),
         kinds = c(values = "dvec", indices = "ivec"),
         sizes = character(0),
         check = function(a, v) {
           inside <- !is.na(a$indices) & a$indices >= 1L & a$indices <= length(a$values)
           expected <- rep(NA_real_, length(a$indices))
           expected[inside] <- a$values[a$indices[inside]]
           bad_input_same(v, expected)
         }),
    list(name = "phase1_group_cpp",
         args = list(y_g = fx$y_g, Z_g = fx$Z_g, x_g = fx$series[1:23], n_eff_g = 20L, p = 2L,
                     sqrt_w_g = 1.2),
         kinds = c(y_g = "dvec", Z_g = "dmat", x_g = "dvec", n_eff_g = "int", p = "int",
                   sqrt_w_g = "double"),
         sizes = c("n_eff_g", "p"),
         check = function(a, v) {
           problem <- bad_input_names(v, c("M_g", "newY_g", "newX_g"))
           if (!is.null(problem)) return(problem)
           problem <- bad_input_same(v$M_g, ref_lag_matrix(a$x_g, a$n_eff_g, a$p), what = "'M_g'")
           if (!is.null(problem)) return(problem)
           if (bad_input_all_finite(a)) {
             expected <- ref_phase1(a$y_g, a$Z_g, a$x_g, a$n_eff_g, a$p, a$sqrt_w_g)
             return(bad_input_same_list(v, expected[c("newY_g", "newX_g")], 1e-8))
           }
           # non-finite input: only the shapes are fixed
           q <- ncol(a$Z_g)
           shapes <- c(bad_input_shape(v$newY_g), bad_input_shape(v$newX_g))
           expected <- c(sprintf("length %d", a$n_eff_g),
                         if (q > 0) sprintf("%d x %d", a$n_eff_g, q) else "0 x 0")
           if (!identical(shapes, expected)) {
             return(sprintf("'newY_g' and 'newX_g' have shapes %s, expected %s",
                            paste(shapes, collapse = " and "), paste(expected, collapse = " and ")))
           }
           NULL
         }),
    list(name = "phase2_group_cpp",
         args = list(M_g = ref_lag_matrix(fx$series, 20, 2), resid_g = fx$resid_g, p = 2L,
                     w_g = 1.5),
         kinds = c(M_g = "dmat", resid_g = "dvec", p = "int", w_g = "double"),
         sizes = "p",
         check = function(a, v) {
           problem <- bad_input_names(v, c("ind_avg", "beta_hat"))
           if (!is.null(problem)) return(problem)
           if (bad_input_all_finite(a)) {
             return(bad_input_same_list(v, ref_phase2(a$M_g, a$resid_g, a$p, a$w_g), 1e-8))
           }
           for (key in c("ind_avg", "beta_hat")) {
             if (!is.double(v[[key]]) || length(v[[key]]) != a$p + 1L || !is.null(dim(v[[key]]))) {
               return(sprintf("'%s' is not a double vector of length p + 1 = %d", key, a$p + 1L))
             }
           }
           NULL
         }),
    list(name = "estim_RC_model_cpp_full",
         args = estimator_args, kinds = estimator_kinds, sizes = "p",
         check = function(a, v) {
           bad_input_check_estimate(v, ncol(a$Z), a$p + 1L, a$valid_groups_only,
             finite_or_null(a, function() bad_input_reference(ref_estim_phase, a)))
         }),
    list(name = "build_M_matrix_full_cpp",
         args = list(series = fx$series, n_periods = 20L),
         kinds = c(series = "dvec", n_periods = "int"),
         sizes = "n_periods",
         check = function(a, v) bad_input_same(v, ref_lag_matrix_full(a$series, a$n_periods))),
    list(name = "estim_RC_model_full_cpp",
         args = full_args, kinds = full_kinds, sizes = c("n_periods", "group_size"),
         # group sizes are checked against the observations of each group
         related = list(obs_group = "group_size"),
         check = function(a, v) {
           bad_input_check_estimate(v, ncol(a$Z), a$n_periods - 1L, a$valid_groups_only,
             finite_or_null(a, function() bad_input_reference(ref_estim_full, a)))
         }),
    list(name = "build_M_matrix_interactions_cpp",
         args = list(series = fx$series, interaction_series = fx$z, n_rows = 20L, p = 2L),
         kinds = c(series = "dvec", interaction_series = "dvec", n_rows = "int", p = "int"),
         sizes = c("n_rows", "p"),
         check = function(a, v) {
           bad_input_same(v, ref_lag_matrix_interactions(a$series, a$interaction_series,
                                                         a$n_rows, a$p))
         }),
    list(name = "estim_RC_model_interactions_cpp",
         args = estimator_args, kinds = estimator_kinds, sizes = "p",
         check = function(a, v) {
           k <- ((a$p + 1L) * (a$p + 2L)) %/% 2L
           bad_input_check_estimate(v, ncol(a$Z), k, a$valid_groups_only,
             finite_or_null(a, function() bad_input_reference(ref_estim_interactions, a)))
         })
  )
}

# The estimators' own variants: identifiers and group sizes that disagree
# with the data. Each changes one or more arguments together; `names` are
# the arguments an error may name.
bad_input_estimator_variants <- function(routine) {
  a <- routine$args
  id_variants <- list(
    list(variant = "groups_match_nothing", names = "groups",
         make = function(a) { a$groups <- a$groups + 100000L; a }),
    list(variant = "obs_group_matches_nothing", names = "obs_group",
         make = function(a) { a$obs_group <- a$obs_group + 100000L; a }),
    list(variant = "groups_repeated", names = c("groups", "group_weight", "group_size"),
         make = function(a) {
           again <- c(1L, 5L, 1L)
           a$groups <- c(a$groups, a$groups[again])
           a$group_weight <- c(a$group_weight, a$group_weight[again])
           if (!is.null(a$group_size)) a$group_size <- c(a$group_size, a$group_size[again])
           a
         }),
    list(variant = "groups_repeated_weights_short", names = c("groups", "group_weight"),
         make = function(a) { a$groups <- c(a$groups, a$groups[1:2]); a })
  )
  if (routine$name != "estim_RC_model_full_cpp") return(id_variants)

  # observation positions of a group, and the arguments without / with more of them
  drop_obs <- function(a, k) {
    a$obs_group <- a$obs_group[-k]; a$y <- a$y[-k]; a$x <- a$x[-k]
    a$Z <- a$Z[-k, , drop = FALSE]
    a
  }
  add_obs <- function(a, id) {
    a$obs_group <- c(a$obs_group, id); a$y <- c(a$y, 0.5); a$x <- c(a$x, -0.25)
    a$Z <- rbind(a$Z, c(0.1, 0.2))
    a
  }
  c(id_variants, list(
    list(variant = "group_size_above_observations", names = c("group_size", "groups"),
         make = function(a) drop_obs(a, max(which(a$obs_group == a$groups[3])))),
    list(variant = "group_size_below_observations", names = c("group_size", "groups"),
         make = function(a) add_obs(a, a$groups[3])),
    list(variant = "group_size_one_differs", names = "group_size",
         make = function(a) { a$group_size[3] <- a$group_size[3] + 1L; a }),
    list(variant = "group_size_all_differ", names = "group_size",
         make = function(a) { a$group_size <- a$group_size + 1L; a })
  ))
}

# Every case: routine x parameter x applicable variant, then the
# estimators' own variants.
bad_input_cases <- function(routines = bad_input_routines()) {
  cases <- list()
  add <- function(routine, argument, variant, args, heavy = FALSE, names_ok = argument) {
    kinds <- routine$kinds
    conversion <- if (is.na(argument)) NULL else bad_input_conversion_error(kinds[[argument]], args[[argument]])
    cases[[length(cases) + 1L]] <<- list(
      id = sprintf("%s(%s: %s)", routine$name, if (is.na(argument)) paste(names_ok, collapse = "+") else argument, variant),
      routine = routine$name, argument = argument, variant = variant, heavy = heavy,
      names_ok = names_ok, conversion = conversion, kinds = kinds, args = args,
      check = routine$check,
      call = list(symbol = paste0("_Morvane_", routine$name), args = unname(args)))
  }
  for (routine in routines) {
    for (argument in names(routine$args)) {
      kind <- routine$kinds[[argument]]
      for (variant in names(bad_input_variants)) {
        v <- bad_input_variants[[variant]]
        if (!kind %in% v$kinds) next
        if (isTRUE(v$sizes_only) && !argument %in% routine$sizes) next
        args <- routine$args
        args[argument] <- list(v$make(args[[argument]]))
        add(routine, argument, variant, args, heavy = isTRUE(v$heavy),
            names_ok = c(argument, routine$related[[argument]]))
      }
    }
    if (grepl("^estim_", routine$name)) {
      for (ev in bad_input_estimator_variants(routine)) {
        add(routine, NA_character_, ev$variant, ev$make(routine$args),
            names_ok = unique(c(ev$names, unlist(routine$related[ev$names]))))
      }
    }
  }
  cases
}

# ---------------------------------------------------------------------------
# Classifying (the calls run in a child process: helper-child-process.R).

# One warning per out-of-range read, for the first 50; then one that counts the others.
bad_input_checked_access <- paste0(
  "^subscript out of bounds \\((index -?[0-9]+ >= vector size [0-9]+\\)$|",
  "index >= vector size [0-9]+( or [0-9]+)*\\) in [0-9]+ more reads; ",
  "only the first 50 are reported one by one$)")

bad_input_rcpp_messages <- c(
  "^Expecting a single value: \\[extent=[0-9]+\\]\\.$",
  "^Not compatible with requested type: \\[type=[A-Za-z]+; target=(integer|double|logical)\\]\\.$",
  "^Not a matrix\\.$",
  "^Wrong R type for mapped (matrix|vector)$"
)

# Whether `message` names one of `names` as a word of its own.
bad_input_names_argument <- function(message, names) {
  any(vapply(names, function(n) {
    grepl(sprintf("(^|[^A-Za-z0-9_.])%s($|[^A-Za-z0-9_.])", gsub(".", "\\.", n, fixed = TRUE)),
          message)
  }, logical(1)))
}

# Sorts one outcome into "error", "warning" (a value, with warnings),
# "result" (a value), "crash", or "unclassified"; `why` says how.
bad_input_classify <- function(case, outcome) {
  verdict <- function(category, why) list(category = category, why = why)
  if (identical(outcome$status, "crash")) return(verdict("crash", outcome$detail))

  if (!is.null(case$conversion)) {
    expected_class <- c(case$conversion$class, "C++Error", "error", "condition")
    if (identical(outcome$status, "error") && identical(outcome$class, expected_class) &&
        identical(outcome$message, case$conversion$message)) {
      return(verdict("error", "conversion error"))
    }
    got <- if (identical(outcome$status, "error")) {
      sprintf("error [%s] \"%s\"", paste(outcome$class, collapse = ", "), outcome$message)
    } else "a value"
    return(verdict("unclassified", sprintf("expected the conversion error [%s] \"%s\", got %s",
                                           case$conversion$class, case$conversion$message, got)))
  }

  if (identical(outcome$status, "error")) {
    if ("error" %in% outcome$class && bad_input_names_argument(outcome$message, case$names_ok)) {
      return(verdict("error", "names the argument"))
    }
    if (identical(outcome$class[-1], c("C++Error", "error", "condition")) &&
        any(vapply(bad_input_rcpp_messages, grepl, logical(1), x = outcome$message))) {
      return(verdict("error", "Rcpp conversion error"))
    }
    if (case$heavy && grepl("cannot allocate|vector is too large|bad_alloc", outcome$message)) {
      return(verdict("error", "allocation refused"))
    }
    return(verdict("unclassified", sprintf("error [%s] naming none of %s: \"%s\"",
                                           paste(outcome$class, collapse = ", "),
                                           paste(case$names_ok, collapse = ", "), outcome$message)))
  }

  # A value: every warning must be the checked access, one naming an
  # argument of the routine, or R's own coercion of a double outside the
  # integer range for an integer parameter.
  integer_coercion <- !is.na(case$argument) && case$kinds[[case$argument]] %in% c("int", "ivec") &&
    case$variant %in% c("inf", "minus_inf")
  for (w in outcome$warnings) {
    ok <- grepl(bad_input_checked_access, w) ||
      bad_input_names_argument(w, names(case$kinds)) ||
      (integer_coercion && identical(w, "NAs introduced by coercion to integer range"))
    if (!ok) return(verdict("unclassified", sprintf("unexpected warning \"%s\"", w)))
  }
  converted <- Map(bad_input_convert, case$kinds, case$args)
  problem <- tryCatch(case$check(converted, outcome$value),
                      error = function(e) paste("checking the value failed:", conditionMessage(e)))
  if (!is.null(problem)) return(verdict("unclassified", problem))
  if (outcome$n_warnings > 0L) verdict("warning", sprintf("%d warning(s)", outcome$n_warnings))
  else verdict("result", "documented result")
}

bad_input_summary <- function(verdicts) {
  categories <- vapply(verdicts, `[[`, character(1), "category")
  count <- function(c) sum(categories == c)
  sprintf("bad input: %d cases tried, %d errors, %d warnings, %d results, %d crashes, %d unclassified",
          length(verdicts), count("error"), count("warning"), count("result"), count("crash"),
          count("unclassified"))
}
