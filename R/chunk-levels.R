# Factor levels of a fit from chunks. A covariate that is text or a factor
# would be coded in each chunk with the levels that chunk holds, so that two
# chunks could give one dummy column two meanings (or one chunk a column the
# others lack). The distinct values of the columns behind each such
# covariate are collected before any statistic is computed (from a data
# frame itself or by one SELECT DISTINCT of a database, else by a planning
# pass over the chunks' covariate columns); the levels the whole panel gives
# them are then imposed on every chunk, as a model frame's `xlev`, so that a
# fit from chunks equals the fit of the panel in memory. A covariate whose
# levels a chunk draws from its own values in another way (such as cut(z, 3),
# whose breaks span the chunk's range) stops the fit, naming the covariate
# and the levels the whole panel does not have. Nothing is collected when
# the source says that every covariate is a column of numbers.

# The levels of every text or factor covariate over all chunks of `source`
# (a list named as the model frame names the covariates, as
# stats::model.frame()'s `xlev` takes it), or NULL when there are none.
covariate_levels <- function(source, model_def) {
  if (!may_have_levels(source, model_def)) return(NULL)
  levels <- levels_from_distinct_rows(source, model_def)
  if (!is.null(levels)) return(if (length(levels) > 0L) levels)
  covariates <- covariate_formula(model_def$parts, TRUE)
  source$columns <- unique(c(source$group, source$time, all.vars(covariates[[3L]]),
                             if (!is.null(model_def$subset)) all.vars(model_def$subset$rows)))
  chunks <- map_chunks(source, chunk_level_values, model_def = model_def)
  present <- !vapply(chunks, is.null, logical(1))
  # a column of numbers in one chunk and text in another has no levels
  check_covariate_columns(lapply(chunks[present], `[[`, "columns"), source$chunk_labels[present])
  results <- unlist(lapply(chunks[present], `[[`, "levels"), recursive = FALSE)
  if (length(results) == 0L) return(NULL)
  names <- vapply(results, `[[`, character(1), "name")
  levels <- lapply(stats::setNames(nm = unique(names)), function(name) {
    parts <- results[names == name]
    values <- unique(do.call(rbind, lapply(parts, `[[`, "values")))
    value <- eval(parts[[1L]]$expression, values, model_def$parts$env)
    levels(as.factor(value))
  })
  levels
}

# The levels from the distinct rows of the columns behind the covariates
# that may be text or factors, which a data frame gives at once and a
# database by one SELECT DISTINCT (see distinct_rows()); an empty list when
# no covariate is text or a factor, NULL when the chunks must be read: for
# files, and with a subset, which is taken chunk by chunk.
levels_from_distinct_rows <- function(source, model_def) {
  if (!is.null(model_def$subset) || source$kind == "files") return(NULL)
  covariates <- covariate_formula(model_def$parts, TRUE)
  variables <- covariate_variables(covariates)
  candidates <- Filter(function(variable) {
    !(is.name(variable) && as.character(variable) %in% source$numeric_columns)
  }, variables)
  columns <- unique(unlist(lapply(candidates, all.vars)))
  if (length(columns) == 0L) return(list())
  values <- distinct_rows(source, columns)
  if (is.null(values)) return(NULL)
  # the other columns, numbers, only stand in for the frame's shape
  for (name in setdiff(all.vars(covariates[[3L]]), columns)) values[[name]] <- rep(NA_real_, nrow(values))
  frame <- tryCatch(
    stats::model.frame(stats::delete.response(stats::terms(covariates)), data = values,
                       na.action = stats::na.pass),
    error = function(e) abort("`formula`: ", conditionMessage(e)))
  categorical <- vapply(frame, function(v) is.factor(v) || is.character(v), logical(1))
  lapply(frame[categorical], function(value) levels(as.factor(value)))
}

# Whether a covariate may be text or a factor: any but a column named as it
# is that the source says holds numbers (`numeric_columns`: the columns of a
# data frame, of the schemas of Parquet files or of a database's result
# that hold numbers; NULL where only reading tells, as for CSV and RDS files).
may_have_levels <- function(source, model_def) {
  variables <- covariate_variables(covariate_formula(model_def$parts, TRUE))
  if (length(variables) == 0L) return(FALSE)
  numeric <- source$numeric_columns
  is.null(numeric) || !all(vapply(variables, function(variable) {
    is.name(variable) && as.character(variable) %in% numeric
  }, logical(1)))
}

# The expressions of a formula's right-hand side variables, in the order of
# the columns of its model frame.
covariate_variables <- function(formula) {
  terms <- stats::delete.response(stats::terms(formula))
  as.list(attr(terms, "variables"))[-1L]
}

# For every covariate that a chunk (the rows its subset selects) holds as
# text or a factor: its name in the model frame, its expression and the
# distinct rows of the columns it is computed from (`levels`); and how the
# chunk's covariate columns read (`columns`, see covariate_columns()).
chunk_level_values <- function(chunk, model_def) {
  chunk <- selected_rows(chunk, model_def)
  if (nrow(chunk) == 0L) return(NULL)
  covariates <- covariate_formula(model_def$parts, TRUE)
  variables <- covariate_variables(covariates)
  frame <- tryCatch(
    stats::model.frame(stats::delete.response(stats::terms(covariates)), data = chunk,
                       na.action = stats::na.pass),
    error = function(e) abort("`formula`: ", conditionMessage(e)))
  categorical <- which(vapply(frame, function(v) is.factor(v) || is.character(v), logical(1)))
  values <- lapply(categorical, function(j) {
    columns <- intersect(all.vars(variables[[j]]), names(chunk))
    if (length(columns) == 0L) return(NULL)
    list(name = names(frame)[[j]], expression = variables[[j]], values = unique(chunk[columns]))
  })
  list(levels = unname(Filter(Negate(is.null), values)),
       columns = covariate_columns(chunk, model_def))
}
