# Fits of panels read chunk by chunk. Each chunk of whole groups is turned
# into its groups' statistics where it is read (in this process or in a
# worker of the future framework) and then dropped; the calling process
# merges the statistics and the group metadata of all chunks into those of
# the whole panel, with the groups in the order a fit of the whole panel in
# memory gives them, so that both fits agree to the last digit.

fit_from_chunks <- function(model_def, data, table, chunk_rows, connect, call, se, n_boot, threads,
                            progress) {
  # the plan and every pass over the chunks read one state of the data
  read <- with_chunk_progress(progress, read_in_one_state(data, function() {
    source <- model_source(model_def, data, table, chunk_rows, connect)
    source$progress <- progress
    model_def$levels <- covariate_levels(source, model_def)
    chunk_pass <- function(setup) {
      results <- map_chunks(source, chunk_statistics, model_def = model_def, setup = setup,
                            threads = threads)
      merge_chunks(results, source, model_def)
    }
    setup <- chunk_setup(model_def, source)
    setup <- partialled_setup_from_chunks(setup, source, model_def)
    merged <- chunk_pass(setup)
    final <- complete_setup(setup, merged$panel$size)
    if (final$model == "full" && final$n_periods != setup$n_periods) {
      # the largest group was dropped for missing values or split at a gap, so
      # the panel has fewer periods than its row counts showed: a second pass
      merged <- chunk_pass(final)
    }
    list(merged = merged, setup = final)
  }))
  finish_fit(read$merged$statistics, read$merged$panel, read$setup, call, se, n_boot, threads,
             progress)
}

# The panel source of a chunked fit, reading only the model's columns. A
# column that is itself the outcome, a lagged regressor, the interaction
# series or the weights must hold numbers (an expression of columns, such as
# as.numeric(code), makes its own numbers).
model_source <- function(model_def, data, table, chunk_rows, connect) {
  weights <- weights_column(model_def$weights)
  parts <- model_def$parts
  read_as_numbers <- c(list(parts$response), unlist(lapply(parts$terms, function(term) {
    list(term$x, term$interaction)
  })))
  columns <- unique(c(all.vars(covariate_formula(parts, TRUE)),
                      unlist(lapply(read_as_numbers, all.vars)), weights,
                      # a subset of a source's rows is taken per chunk, from its columns
                      if (!is.null(model_def$subset)) all.vars(model_def$subset$rows)))
  numbers <- c(vapply(Filter(is.name, read_as_numbers), as.character, character(1)), weights)
  panel_source(data, table, model_def$group, model_def$time, columns = columns,
               chunk_rows = if (is.null(chunk_rows)) 1e6 else chunk_rows, connect = connect,
               numbers = setdiff(unique(numbers), c(model_def$group, model_def$time)))
}

# The setup every chunk is processed with. The full-lag model reads each
# group over the panel's number of periods, which must be known before any
# chunk is: the largest group's row count (at least 2, below which
# complete_setup() reports the panel once merged).
chunk_setup <- function(model_def, source) {
  setup <- model_def$setup
  if (setup$model == "full") setup$n_periods <- max(2L, as.integer(largest_group_rows(source)))
  setup
}

# Rows of the largest group: from the plan of a data frame or a database, or
# for files from a pass that reads only their group and time columns.
largest_group_rows <- function(source) {
  if (!is.na(source$largest_group)) return(source$largest_group)
  source$columns <- c(source$group, source$time)
  max(unlist(map_chunks(source, largest_run, group = source$group)))
}

largest_run <- function(chunk, group) {
  keys <- chunk[[group]]
  if (length(keys) == 0L) return(0L)
  max(tabulate(match(keys, unique(keys))))
}

# What the caller keeps of a chunk: its groups' statistics and metadata.
# `unit_labels` holds the label of every unit of the chunk (see new_panel()),
# and `levels` for a factor its levels in the chunk.
chunk_statistics <- function(chunk, model_def, setup, threads) {
  chunk <- selected_rows(chunk, model_def)
  if (nrow(chunk) == 0L) return(NULL)
  ids <- chunk[[model_def$group]]
  panel <- prepare_chunk(chunk, model_def, threads)
  if (inherits(panel, "morvane_nothing_left")) {
    # every group of the chunk holds a missing value: all are dropped
    dropped <- unique(ids)
    return(list(dropped = if (is.factor(dropped)) as.character(dropped) else dropped,
                nothing_left = conditionMessage(panel)))
  }
  statistics <- panel_statistics(with_partialled_series(panel, setup), setup, threads)
  list(statistics = statistics,
       labels = panel$labels, unit = panel$unit, weight = panel$weight, size = panel$size,
       dropped = panel$dropped, split = panel$split, covariate_names = panel$covariate_names,
       left_out = panel$left_out, unit_labels = panel$unit_labels,
       levels = if (is.factor(ids)) levels(ids),
       covariate_columns = covariate_columns(chunk, model_def))
}

# The rows of a chunk that `subset` selects (all without one), possibly
# none: a chunk may hold no row of a subset that others hold.
selected_rows <- function(chunk, model_def) {
  if (nrow(chunk) == 0L) return(chunk)
  subset_rows(chunk, model_def$subset, in_chunk = TRUE)
}

# How each column of the covariates reads in a chunk: "number", or the first
# value that is not one with its group and period (NA for a column of
# missing values only, which says nothing of its type).
covariate_columns <- function(chunk, model_def) {
  names <- intersect(all.vars(covariate_formula(model_def$parts, TRUE)[[3L]]), names(chunk))
  vapply(stats::setNames(nm = names), function(name) {
    column <- chunk[[name]]
    if (is.numeric(column)) return("number")
    row <- first_non_number(column)
    if (is.na(row)) NA_character_ else
      value_place(chunk, list(column = name, row = row), model_def$group, model_def$time)
  }, character(1))
}

# A chunk (the rows its subset selects, see selected_rows()) as a prepared
# panel, or the condition saying that every group of the chunk was dropped
# for missing values.
prepare_chunk <- function(chunk, model_def, threads = NULL) {
  model_def$subset <- NULL
  tryCatch(prepare_panel(model_def, chunk, threads), morvane_nothing_left = function(e) e)
}

# The statistics and the group metadata of the whole panel from the results
# of its chunks (in chunk order, NULL for an empty chunk).
merge_chunks <- function(results, source, model_def) {
  present <- !vapply(results, is.null, logical(1))
  if (!any(present)) {
    abort("`subset`: ", deparse1(model_def$subset$rows), " selects no row of `data`.")
  }
  where <- source$chunk_labels[present]
  results <- results[present]
  dropped <- unlist(lapply(results, `[[`, "dropped"), use.names = FALSE)
  fitted <- !vapply(results, function(result) is.null(result$statistics), logical(1))
  if (!any(fitted)) abort(results[[1L]]$nothing_left)
  where <- where[fitted]
  results <- results[fitted]
  check_covariate_columns(lapply(results, `[[`, "covariate_columns"), where)
  check_chunk_covariates(lapply(results, `[[`, "covariate_names"), where, model_def)

  # units: numbered in the panel's order; groups: ordered by their unit
  # (stable, so that the runs of a split unit stay in time order)
  keys <- merge_unit_keys(results)
  unit_base <- cumsum(c(0L, lengths(lapply(results, `[[`, "unit_labels"))))
  unit <- unlist(lapply(seq_along(results), function(i) {
    keys$unit[unit_base[[i]] + results[[i]]$unit]
  }))
  in_order <- order(unit)
  split <- any(vapply(results, `[[`, logical(1), "split"))
  gather <- function(field) unlist(lapply(results, `[[`, field), use.names = FALSE)[in_order]
  panel <- new_panel("chunked", labels = if (split) gather_labels(results)[in_order] else keys$labels,
                     unit = unit[in_order], weight = gather("weight"), size = gather("size"),
                     covariate_names = results[[1L]]$covariate_names,
                     left_out = merge_left_out(lapply(results, `[[`, "left_out")),
                     dropped = sort(dropped), split = split)

  position_of <- integer(length(in_order))
  position_of[in_order] <- seq_along(in_order)
  group_base <- cumsum(c(0L, lengths(lapply(results, `[[`, "labels"))))
  positions <- unlist(lapply(seq_along(results), function(i) {
    position_of[group_base[[i]] + results[[i]]$statistics$position]
  }))
  list(statistics = merge_statistics(lapply(results, `[[`, "statistics"), positions), panel = panel)
}

# The rows left out of the chunks (see left_out_rows()), summed by cause.
merge_left_out <- function(counts) {
  causes <- unique(unlist(lapply(counts, names)))
  vapply(stats::setNames(nm = causes), function(cause) {
    sum(vapply(counts, function(n) if (cause %in% names(n)) as.double(n[[cause]]) else 0, numeric(1)))
  }, numeric(1))
}

# Labels of the groups once some unit is split into runs: every label is
# then a string, as when the whole panel is split.
gather_labels <- function(results) {
  unlist(lapply(results, function(result) as.character(result$labels)), use.names = FALSE)
}

# Position in the panel's order of every unit of every chunk, and the
# units' labels in that order: a factor's levels (in the order
# of their first appearance over the chunks, which for chunks of one factor
# is its level order), sorted numbers, or sorted strings when the chunks'
# keys are of different types.
merge_unit_keys <- function(results) {
  units <- lapply(results, `[[`, "unit_labels")
  if (all(vapply(units, is.factor, logical(1)))) {
    names <- unlist(lapply(units, as.character), use.names = FALSE)
    levels <- unique(unlist(lapply(results, `[[`, "levels"), use.names = FALSE))
    present <- levels[levels %in% names]
    return(list(unit = match(names, present), labels = factor(present, levels = present)))
  }
  keys <- if (all(vapply(units, is.numeric, logical(1)))) {
    unlist(units, use.names = FALSE)
  } else {
    unlist(lapply(units, as.character), use.names = FALSE)
  }
  sorted <- sort(keys)
  list(unit = match(keys, sorted), labels = sorted)
}

# Per-group statistics of all chunks, one column per group in the panel's
# order; `positions` are the groups' positions in the merged panel. How each
# field merges is the compiled code's field list: "same" in every chunk,
# "renumbered" (the positions) or "joined" group after group.
merge_statistics <- function(chunks, positions) {
  reorder <- is.unsorted(positions)
  in_order <- if (reorder) order(positions)
  merge <- .Call(`_Morvane_statistics_fields_cpp`)
  lapply(stats::setNames(names(merge), names(merge)), function(field) {
    if (merge[[field]] == "same") return(chunks[[1L]][[field]])
    if (merge[[field]] == "renumbered") return(if (reorder) positions[in_order] else positions)
    values <- lapply(chunks, `[[`, field)
    if (is.matrix(values[[1L]])) {
      all <- do.call(cbind, values)
      if (reorder) all[, in_order, drop = FALSE] else all
    } else {
      all <- unlist(values, use.names = FALSE)
      if (reorder) all[in_order] else all
    }
  })
}

# A column of the covariates that holds numbers in one chunk and text in
# another (a stray word in one file's numeric column, which makes the whole
# column text there) would be a number in some groups and a factor in others.
check_covariate_columns <- function(columns, where) {
  for (name in unique(unlist(lapply(columns, names)))) {
    kinds <- vapply(columns, function(kind) if (name %in% names(kind)) kind[[name]] else NA_character_,
                    character(1))
    numbers <- which(kinds == "number")
    text <- which(!is.na(kinds) & kinds != "number")
    if (length(numbers) > 0L && length(text) > 0L) {
      abort("`formula`: covariate column `", name, "` holds numbers in ", where[[numbers[1L]]],
            " but text in ", where[[text[1L]]], ": ", kinds[[text[1L]]],
            ". A column must hold one type in every chunk.")
    }
  }
}

# Every chunk must give the covariates the same columns, or the common
# coefficients would mean different things in different chunks (chunks code
# text and factors with the same levels, see R/chunk-levels.R).
check_chunk_covariates <- function(columns, where, model_def) {
  for (i in seq_along(columns)[-1L]) {
    if (identical(columns[[i]], columns[[1L]])) next
    differing <- c(setdiff(columns[[1L]], columns[[i]]), setdiff(columns[[i]], columns[[1L]]))
    if (length(differing) == 0L) differing <- columns[[i]]
    terms <- covariate_terms(differing, covariate_formula(model_def$parts, TRUE))
    abort("`formula`: covariate ", format_list(terms),
          " gives different columns in different chunks (", where[[1L]], ": ",
          format_list(columns[[1L]]), "; ", where[[i]], ": ", format_list(columns[[i]]),
          "). A factor needs the same levels in every chunk: give them in the formula, ",
          "e.g. factor(v, levels = c(...)).")
  }
}

# The terms of a covariate formula behind model-matrix columns (a column is
# named by its term, then its level), or the columns themselves.
covariate_terms <- function(columns, formula) {
  labels <- attr(stats::terms(formula), "term.labels")
  pieces <- unlist(strsplit(columns, ":", fixed = TRUE), use.names = FALSE)
  terms <- vapply(pieces, function(piece) {
    hits <- labels[startsWith(piece, labels)]
    if (length(hits) > 0L) hits[which.max(nchar(hits))] else piece
  }, character(1), USE.NAMES = FALSE)
  paste0("`", unique(terms), "`")
}
