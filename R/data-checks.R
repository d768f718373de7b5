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

# A count given as a number, judged as it is given: a double beyond the
# integer range is a large count, not an NA after conversion.
check_count <- function(value, arg, min, what = paste0("`", arg, "`")) {
  ok <- is.numeric(value) && length(value) == 1L && is.finite(value) &&
    value == round(value) && value >= min
  if (!ok) abort(what, " must be a single whole number of at least ", min, ".")
  as.double(value)
}

check_whole_number <- function(value, arg, min) {
  value <- check_count(value, arg, min)
  if (value > .Machine$integer.max) {
    abort("`", arg, "` must be at most 2147483647, got ", format(value), ".")
  }
  as.integer(value)
}

check_level <- function(level) {
  ok <- is.numeric(level) && length(level) == 1L && is.finite(level) &&
    level > 0 && level < 1
  if (!ok) abort("`level` must be a single number between 0 and 1.")
  level
}

# The data frame, its 64-bit integer columns as doubles (see plain_numbers()).
check_data <- function(data) {
  if (!is.data.frame(data)) abort("`data` must be a data frame.")
  if (nrow(data) == 0L) abort("`data` has no rows.")
  for (name in names(data)[vapply(data, inherits, logical(1), "integer64")]) {
    data[[name]] <- plain_numbers(data[[name]], name, "`data`")
  }
  data
}

# A column of 64-bit integers (bit64's integer64, in which RSQLite and
# data.table::fread() return large whole numbers; its values are not R's
# doubles, whatever is.numeric() says) as doubles, which hold them exactly
# below 2^53; larger ones stop with an error naming the column. Other
# columns come back as they are.
plain_numbers <- function(column, name, where) {
  if (!inherits(column, "integer64")) return(column)
  if (!requireNamespace("bit64", quietly = TRUE)) {
    abort(where, ": column `", name, "` holds 64-bit integers; reading them needs the bit64 package.")
  }
  values <- suppressWarnings(as.double(column))  # bit64 warns of what is refused next
  if (any(abs(values) >= 2^53, na.rm = TRUE)) {
    abort(where, ": column `", name, "` holds 64-bit integers of 2^53 or more, which R's numbers ",
          "cannot hold exactly; read the column as text.")
  }
  values
}

# Position of the first value of a column that is not a number (text that
# does not read as one, a factor level, TRUE or FALSE), or else of its first
# value present; NA when every value is missing. Empty text counts as missing,
# as data.table::fread() reads an empty numeric field. Text is read once per
# distinct value.
first_non_number <- function(column) {
  if (is.logical(column)) return(which(!is.na(column))[1L])
  if (!is.factor(column) && !is.character(column)) column <- as.character(column)
  values <- if (is.factor(column)) levels(column) else unique(column)
  present <- values[!is.na(values) & nzchar(trimws(values))]
  words <- present[is.na(suppressWarnings(as.numeric(present)))]
  if (length(words) == 0L) words <- present
  if (length(words) == 0L) return(NA_integer_)
  which(column %in% words)[1L]
}

# Where a value of a sorted chunk stands: its group and period.
value_place <- function(chunk, at, group, time) {
  value <- chunk[[at$column]][at$row]
  paste0(if (is.character(value) || is.factor(value)) paste0("\"", value, "\"") else format(value),
         " in group ", chunk[[group]][at$row], ", period ", chunk[[time]][at$row])
}

# Columns that the model reads as numbers (the outcome, the lagged regressors
# and the interaction series, the weights) must hold numbers: the first value
# that is not one, in the order of the chunk (sorted by group and time), is
# reported with its group and period.
check_number_columns <- function(chunk, columns, group, time, where) {
  for (name in columns) {
    column <- chunk[[name]]
    if (is.numeric(column) || (is.logical(column) && all(is.na(column)))) next
    row <- first_non_number(column)
    if (is.na(row)) next  # nothing but missing values, reported as such later
    abort(where, ": column `", name, "` must hold numbers, but holds ",
          value_place(chunk, list(column = name, row = row), group, time), ".")
  }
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

# Stops on a fault of the data that an option of fit_lag_panel() handles:
# the message states the fault, then the option. The condition (of class
# `class` and "morvane_data_fault") keeps the fault apart, for callers that
# have no such option to say what they need instead (predict()).
stop_on_data_fault <- function(fault, option, class) {
  stop(errorCondition(paste(fault, option), fault = fault,
                      class = c(class, "morvane_data_fault"), call = NULL))
}

stop_on_missing <- function(counts) {
  stop_on_data_fault(
    paste0("Missing values in ", length(counts), " variable(s): ",
           paste0("`", names(counts), "` (", counts, ")", collapse = ", "), "."),
    "Use na_action = \"omit\" to leave out the rows that read them, or \"drop_groups\" to drop the groups that contain them.",
    "morvane_missing_values")
}

# Infinite values among the values the model reads (see missing_read_values()).
check_finite <- function(values, rows, position, first_read, threads) {
  # Which columns hold an infinite value at all, in one compiled pass; only
  # those are counted where the model reads them.
  suspect <- which(.Call(`_Morvane_infinite_columns_cpp`, values, threads))
  bad <- vapply(suspect, function(v) {
    value <- values[[v]]
    inf <- if (is.matrix(value)) rowSums(is.infinite(value)) > 0 else is.infinite(value)
    sum(flags_at_rows(inf, rows) & position >= first_read[v])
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
stop_on_gaps <- function(gap_after, code, time, labels, step = 1, max_show = 5L, skip = TRUE) {
  from <- time[gap_after] + step
  to <- time[gap_after + 1L] - step
  spans <- ifelse(from == to, format(from), paste0(from, "-", to))
  gap_groups <- unique(code[gap_after])
  shown <- gap_groups[seq_len(min(length(gap_groups), max_show))]
  lines <- vapply(shown, function(g) {
    paste0(labels[g], " (missing ", paste(spans[code[gap_after] == g], collapse = ", "), ")")
  }, character(1))
  more <- if (length(gap_groups) > max_show) paste0(" and ", length(gap_groups) - max_show, " more")
  stop_on_data_fault(
    paste0("Gaps in the time index of ", length(gap_groups), " group(s) would misalign the lags: ",
           paste(lines, collapse = ", "), more, "."),
    if (skip) {
      "Use gaps = \"skip\" to take lags by period (rows whose lags fall in a gap are left out), or \"split\" to treat each unbroken run as its own group."
    } else {
      "The full-lag model needs every period: use gaps = \"split\" to treat each unbroken run as its own group."
    },
    "morvane_gaps")
}

# How `weights` gives the group weights: "none" (equal weights), "column"
# (the name of a column of the data, constant within each group) or
# "by_label" (a numeric vector named by the group labels). The one check of
# the argument's form, wherever the data come from; the weights' values are
# checked by check_group_weights().
weights_kind <- function(weights) {
  if (is.null(weights)) return("none")
  if (is.character(weights) && length(weights) == 1L && !is.na(weights)) return("column")
  if (is.numeric(weights) && !is.null(names(weights))) return("by_label")
  abort("`weights` must be a column name or a numeric vector named by the group labels.")
}

# The name of the weights column, or NULL when the weights are no column.
weights_column <- function(weights) if (weights_kind(weights) == "column") weights

# One weight per group (`code` gives each row's group, 1..length(labels)),
# from the weights column `column` (constant within each group) or the
# numeric vector `weights` named by the group labels.
check_group_weights <- function(weights, column, code, labels) {
  kind <- weights_kind(weights)
  if (kind == "none") return(rep(1, length(labels)))
  if (kind == "column") {
    if (!is.numeric(column)) abort("`weights`: column \"", weights, "\" is not numeric.")
    values <- column[match(seq_along(labels), code)]
    differs <- !(column == values[code]) | is.na(column) != is.na(values[code])
    differs[is.na(differs)] <- FALSE
    if (any(differs)) {
      abort("`weights`: column \"", weights, "\" varies within group(s) ",
            format_list(labels[sort(unique(code[differs]))]), "; a weight belongs to a whole group.")
    }
  } else {
    absent <- setdiff(as.character(labels), names(weights))
    if (length(absent) > 0L) abort("`weights` has no weight for group(s) ", format_list(absent), ".")
    values <- unname(weights[as.character(labels)])
  }
  if (any(!is.finite(values)) || any(values < 0) || !any(values > 0)) {
    abort("`weights` must be finite, non-negative and positive for at least one group.")
  }
  as.double(values)
}

# A plm panel data frame as a data frame, with the group and time columns its
# index names where the caller gives none (NULL).
pdata_index <- function(data, group, time) {
  index_names <- names(attr(data, "index"))
  list(data = as.data.frame(data), group = if (is.null(group)) index_names[1L] else group,
       time = if (is.null(time)) index_names[2L] else time)
}
