# Argument and data checks of fit_lag_panel(). Every check stops with a
# message that names the argument or the variable at fault.

abort <- function(...) stop(paste0(...), call. = FALSE)

# Quoted, comma-separated list of at most `max_show` items, then "and n more".
format_list <- function(items, max_show = 5L) {
  items <- as.character(items)
  shown <- items[seq_len(min(length(items), max_show))]
  out <- paste(shown, collapse = ", ")
  if (length(items) > max_show) {
    out <- paste0(out, " and ", length(items) - max_show, " more")
  }
  out
}

# match.arg() for an option of the calling function, with a message that
# names the option.
match_option <- function(arg, several_ok = FALSE) {
  name <- deparse(substitute(arg))
  choices <- eval(formals(sys.function(sys.parent()))[[name]], envir = parent.frame())
  tryCatch(match.arg(arg, choices, several.ok = several_ok), error = function(e) {
    abort("`", name, "` must be ", if (several_ok) "among " else "one of ",
          paste0("\"", choices, "\"", collapse = ", "), ".")
  })
}

check_flag <- function(value, arg) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    abort("`", arg, "` must be TRUE or FALSE.")
  }
  value
}

check_whole_number <- function(value, arg, min) {
  ok <- is.numeric(value) && length(value) == 1L && is.finite(value) &&
    value == round(value) && value >= min
  if (!ok) abort("`", arg, "` must be a single whole number of at least ", min, ".")
  as.integer(value)
}

# Threads of the compiled passes: an option, an environment variable, or at
# most 2, the limit CRAN sets for examples and tests.
default_threads <- function() {
  from_option <- getOption("Morvane.threads")
  if (!is.null(from_option)) return(from_option)
  from_env <- Sys.getenv("MORVANE_THREADS")
  if (nzchar(from_env)) return(suppressWarnings(as.numeric(from_env)))
  min(2L, max(1L, parallel::detectCores(logical = TRUE), na.rm = TRUE))
}

# `cores` is the former name of `threads`.
check_threads <- function(threads, cores = NULL) {
  if (!is.null(cores)) threads <- cores
  check_whole_number(threads, if (is.null(cores)) "threads" else "cores", 1)
}

check_level <- function(level) {
  ok <- is.numeric(level) && length(level) == 1L && is.finite(level) &&
    level > 0 && level < 1
  if (!ok) abort("`level` must be a single number between 0 and 1.")
  level
}

check_data <- function(data) {
  if (!is.data.frame(data)) abort("`data` must be a data frame.")
  if (nrow(data) == 0L) abort("`data` has no rows.")
  data
}

check_column_name <- function(name, data, arg) {
  if (!is.character(name) || length(name) != 1L || is.na(name)) {
    abort("`", arg, "` must be the name of a column of `data` (a single string).")
  }
  if (!name %in% names(data)) abort("`", arg, "`: `data` has no column \"", name, "\".")
  name
}

check_formula <- function(formula) {
  if (!inherits(formula, "formula") || length(formula) != 3L) {
    abort("`formula` must be a two-sided formula such as y ~ lags(x, 2) + z.")
  }
  formula
}

check_group_ids <- function(ids) {
  ok <- is.factor(ids) || is.character(ids) || is.numeric(ids)
  if (!ok) abort("`group`: the group column must hold integers, factors or strings.")
  if (anyNA(ids)) abort("`group`: the group column has ", sum(is.na(ids)), " missing values.")
  ids
}

check_time_index <- function(time) {
  # A factor or strings of period numbers (a pdata.frame's time index, years
  # read as text) count as numbers.
  if (is.factor(time)) time <- levels(time)[time]
  if (is.character(time)) {
    as_numbers <- suppressWarnings(as.numeric(time))
    if (anyNA(as_numbers[!is.na(time)])) {
      abort("`time`: the time column holds text that is not a period number, such as \"",
            time[!is.na(time) & is.na(as_numbers)][1L], "\"; give whole numbers (years, ",
            "quarters numbered in sequence, ...) or dates.")
    }
    time <- as_numbers
  }
  if (inherits(time, "Date")) return(date_periods(time))
  ok <- is.numeric(time) && !inherits(time, "POSIXt") &&
    (is.integer(time) || all(is.na(time) | (is.finite(time) & time == round(time))))
  if (!ok) {
    abort("`time`: the time column must hold whole numbers (periods such as years) or dates ",
          "(class Date); convert date-times with as.Date() first.")
  }
  time
}

# Dates as period numbers whose regular step is then found as for numbers:
# months (year * 12 + month) when every date falls on the same day of its
# month, or every one on the last day of its month (monthly, quarterly,
# yearly data); otherwise days (daily, weekly data).
date_periods <- function(dates) {
  known <- dates[!is.na(dates)]
  parts <- as.POSIXlt(known)
  day <- parts$mday
  month_end <- as.POSIXlt(known + 1)$mday == 1L
  by_month <- length(known) > 0L && (all(day == day[1L]) || all(month_end))
  if (!by_month) return(as.numeric(dates))
  out <- rep(NA_real_, length(dates))
  out[!is.na(dates)] <- (parts$year + 1900) * 12 + parts$mon
  out
}

# A numeric variable of the model, one value per row of `data`.
check_model_variable <- function(value, label, n_rows) {
  if (!is.numeric(value) || NROW(value) != n_rows) {
    abort("`formula`: ", label, " must be a numeric variable with one value per row of `data`.")
  }
  value
}

stop_on_missing <- function(counts) {
  abort("Missing values in ", length(counts), " variable(s): ",
        paste0("`", names(counts), "` (", counts, ")", collapse = ", "),
        ". Use na_action = \"drop_groups\" to drop the groups that contain them.")
}

# Infinite values among the values the model reads (see missing_read_values()).
check_finite <- function(values, rows, position, first_read) {
  # A finite sum rules out infinite values at a fraction of the cost.
  suspect <- which(!vapply(values, function(v) is.finite(sum(v, na.rm = TRUE)), logical(1)))
  bad <- vapply(suspect, function(v) {
    value <- values[[v]]
    inf <- if (is.matrix(value)) rowSums(is.infinite(value)) > 0 else is.infinite(value)
    sum(at_rows(inf, rows) & position >= first_read[v])
  }, integer(1))
  names(bad) <- names(values)[suspect]
  if (any(bad > 0L)) {
    bad <- bad[bad > 0L]
    abort("Infinite values in ", paste0("`", names(bad), "` (", bad, ")", collapse = ", "), ".")
  }
}

# `repeated` are the rows of a panel sorted by group and time whose next row
# repeats their period.
check_no_duplicate_times <- function(repeated, code, labels) {
  if (length(repeated) > 0L) {
    abort("`time`: repeated periods within group(s) ",
          format_list(labels[unique(code[repeated])]), "; each group needs one row per period.")
  }
}

# Stops on the gaps of a panel sorted by group and time; `gap_after` are the
# rows followed by a gap within their group. The message lists the missing
# periods of the first few groups.
stop_on_gaps <- function(gap_after, code, time, labels, step = 1, max_show = 5L) {
  from <- time[gap_after] + step
  to <- time[gap_after + 1L] - step
  spans <- ifelse(from == to, format(from), paste0(from, "-", to))
  gap_groups <- unique(code[gap_after])
  shown <- gap_groups[seq_len(min(length(gap_groups), max_show))]
  lines <- vapply(shown, function(g) {
    paste0(labels[g], " (missing ", paste(spans[code[gap_after] == g], collapse = ", "), ")")
  }, character(1))
  more <- if (length(gap_groups) > max_show) paste0(" and ", length(gap_groups) - max_show, " more")
  abort("Gaps in the time index of ", length(gap_groups), " group(s) would misalign the lags: ",
        paste(lines, collapse = ", "), more, ". Use gaps = \"split\" to treat each unbroken run ",
        "as its own group.")
}

# One weight per group (`code` gives each row's group, 1..length(labels)),
# from a column of `data` (constant within each group) or a numeric vector
# named by the group labels.
check_group_weights <- function(weights, column, code, labels) {
  if (is.null(weights)) return(rep(1, length(labels)))
  if (is.character(weights) && length(weights) == 1L) {
    if (!is.numeric(column)) abort("`weights`: column \"", weights, "\" is not numeric.")
    values <- column[match(seq_along(labels), code)]
    differs <- !(column == values[code]) | is.na(column) != is.na(values[code])
    differs[is.na(differs)] <- FALSE
    if (any(differs)) {
      abort("`weights`: column \"", weights, "\" varies within group(s) ",
            format_list(labels[sort(unique(code[differs]))]), "; a weight belongs to a whole group.")
    }
  } else {
    if (!is.numeric(weights) || is.null(names(weights))) {
      abort("`weights` must be a column name or a numeric vector named by the group labels.")
    }
    absent <- setdiff(as.character(labels), names(weights))
    if (length(absent) > 0L) abort("`weights` has no weight for group(s) ", format_list(absent), ".")
    values <- unname(weights[as.character(labels)])
  }
  if (any(!is.finite(values)) || any(values < 0) || !any(values > 0)) {
    abort("`weights` must be finite, non-negative and positive for at least one group.")
  }
  as.double(values)
}
