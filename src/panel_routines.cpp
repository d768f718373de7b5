// Internal routines of the preparation: the panel's structure, its gaps
// filled, sorted columns, rows back in the data's order, the rows a fit
// read and the check for infinite values; and the limits of the machine
// that R asks for (the
// threads a pass runs, the memory a request takes).
#include "boundary.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

namespace {

// Number of entries `rows` selects: all `n` when it is NULL.
R_xlen_t selected_rows(SEXP rows, R_xlen_t n) { return Rf_isNull(rows) ? n : Rf_xlength(rows); }

// `rows`, NULL or 1-based positions in a vector of n entries, as a pointer
// (nullptr for NULL); with `missing_allowed`, NA marks a row that has no
// values (a period missing from the panel).
const int* checked_rows(SEXP rows, R_xlen_t n, bool missing_allowed = false) {
  if (Rf_isNull(rows)) return nullptr;
  if (TYPEOF(rows) != INTSXP) Rcpp::stop("'rows' must be NULL or an integer vector");
  const int* at = INTEGER(rows);
  const R_xlen_t length = Rf_xlength(rows);  // a call into R: once, not once a row
  for (R_xlen_t i = 0; i < length; ++i) {
    if (at[i] == NA_INTEGER && missing_allowed) continue;
    if (at[i] == NA_INTEGER || at[i] < 1 || at[i] > n) Rcpp::stop("'rows' must be positions 1..%d", n);
  }
  return at;
}

// An integer or double vector, read in place at `rows` (the fitting
// functions pass no missing values).
morvane::PanelColumn panel_column(SEXP values, const int* rows, const char* name) {
  if (TYPEOF(values) == INTSXP) return morvane::PanelColumn(INTEGER(values), nullptr, rows);
  if (TYPEOF(values) == REALSXP) return morvane::PanelColumn(nullptr, REAL(values), rows);
  Rcpp::stop("'%s' must be an integer or double vector", name);
}

}  // namespace

// The most threads a compiled pass runs (see morvane::max_threads()).
SEXP max_threads_cpp() { return Rf_ScalarInteger(morvane::max_threads()); }

// Refuses `count` doubles that cannot be allocated, with an error that
// starts with `request` (see morvane::require_allocatable()).
SEXP require_allocatable_cpp(double count, std::string request) {
  morvane::require_allocatable(count, request);
  return R_NilValue;
}

// The panel's structure with its rows taken at `rows` (1-based), or, when
// `rows` is NULL, as they come: then NULL when they are not in order by key
// and period, for the caller to order them first. Besides the breaks, each
// group's rows ("size"); each row's group, run and position within its run
// follow from them (see morvane::PanelBreaks), so that no vector of the rows
// reaches R. Read on up to `threads` threads.
SEXP panel_breaks_cpp(SEXP key, SEXP period, SEXP rows, int threads) {
  morvane::require_at_least(threads, 1, "threads");
  threads = std::min(threads, morvane::max_threads());
  const R_xlen_t length = Rf_xlength(key);
  if (Rf_xlength(period) != length) Rcpp::stop("'key' and 'period' must have the same length");
  const int* at = checked_rows(rows, length);
  const R_xlen_t n = selected_rows(rows, length);
  const morvane::PanelColumn key_column = panel_column(key, at, "key");
  const morvane::PanelColumn period_column = panel_column(period, at, "period");
  const morvane::PanelBreaks breaks =
      morvane::find_panel_breaks(key_column, period_column, n, at == nullptr, threads);
  if (!breaks.in_order) return R_NilValue;
  Rcpp::IntegerVector size(breaks.first.size());
  for (std::size_t g = 0; g < breaks.first.size(); ++g) {
    const std::ptrdiff_t end = g + 1 < breaks.first.size() ? breaks.first[g + 1] : n;
    size[g] = static_cast<int>(end - breaks.first[g]);
  }
  auto one_based = [](const std::vector<std::ptrdiff_t>& found) {
    Rcpp::NumericVector out(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) out[i] = static_cast<double>(found[i]) + 1.0;
    return out;
  };
  return Rcpp::List::create(Rcpp::Named("first") = one_based(breaks.first), Rcpp::Named("size") = size,
                            Rcpp::Named("step") = breaks.step,
                            Rcpp::Named("repeated") = one_based(breaks.repeated),
                            Rcpp::Named("gaps") = one_based(breaks.gaps));
}

// The rows of a panel sorted by group and time (`rows`, as for
// panel_breaks_cpp(); its groups starting at rows `first`, 1-based, in
// order) with each group's missing periods put in: "rows", the data row
// each holds (1-based, as `rows` gives them, or in order when NULL; NA for
// a period put in), "size", each group's rows, and of the rows put in,
// "inserted" (1-based), "inserted_group" (1-based) and "inserted_position"
// (0-based within the group).
SEXP filled_panel_cpp(SEXP first, SEXP period, SEXP rows, double step) {
  const R_xlen_t length = Rf_xlength(period);
  const int* at = checked_rows(rows, length);
  const R_xlen_t n = selected_rows(rows, length);
  if (TYPEOF(first) != REALSXP && TYPEOF(first) != INTSXP) Rcpp::stop("'first' must be a numeric vector");
  const Rcpp::NumericVector given_first(first);
  std::vector<std::ptrdiff_t> group_first(given_first.size());
  for (R_xlen_t g = 0; g < given_first.size(); ++g) {
    const double row = given_first[g];
    const double earliest = g == 0 ? 1.0 : given_first[g - 1] + 1.0;
    if (!(row == std::floor(row) && row >= earliest && row <= n && (g > 0 || row == 1.0))) {
      Rcpp::stop("'first' must be increasing rows 1..%d, starting at 1", static_cast<long long>(n));
    }
    group_first[g] = static_cast<std::ptrdiff_t>(row) - 1;
  }
  if (group_first.empty() && n > 0) Rcpp::stop("'first' must start at row 1");
  if (!(step >= 1.0)) Rcpp::stop("'step' must be at least 1");
  const morvane::PanelColumn period_column = panel_column(period, at, "period");
  Rcpp::IntegerVector size(Rcpp::no_init(group_first.size()));
  const double filled = morvane::filled_sizes(group_first, period_column, n, step, size.begin());
  if (filled < 0) Rcpp::stop("'period' must increase within groups, each period once");
  // a time column of far-apart numbers would fill more periods than memory holds
  if (filled > INT_MAX || filled > 10.0 * n + 1e6) {
    Rcpp::stop("`time`: the gaps within groups span %.0f periods for %d rows; check the time column, "
               "or use gaps = \"split\" to fit each unbroken run as a group of its own.",
               std::min(filled, std::ldexp(1.0, 31)), static_cast<long long>(n));
  }
  const R_xlen_t filled_rows = static_cast<R_xlen_t>(filled);
  const morvane::Building building(filled, tfm::format("the %d rows of the panel with its gaps filled",
                                                       static_cast<long long>(filled_rows)));
  Rcpp::IntegerVector panel_row(Rcpp::no_init(filled_rows));
  std::vector<morvane::PutInRow> inserted;
  if (!morvane::fill_panel(group_first, period_column, n, step, size.begin(), at, NA_INTEGER,
                           panel_row.begin(), inserted)) {
    Rcpp::stop("'period' must increase within groups, each period once");
  }
  Rcpp::IntegerVector inserted_row(Rcpp::no_init(inserted.size())),
      inserted_group(Rcpp::no_init(inserted.size())), inserted_position(Rcpp::no_init(inserted.size()));
  for (std::size_t i = 0; i < inserted.size(); ++i) {
    inserted_row[i] = static_cast<int>(inserted[i].row) + 1;
    inserted_group[i] = inserted[i].group + 1;
    inserted_position[i] = inserted[i].position;
  }
  return Rcpp::List::create(Rcpp::Named("rows") = panel_row, Rcpp::Named("size") = size,
                            Rcpp::Named("inserted") = inserted_row,
                            Rcpp::Named("inserted_group") = inserted_group,
                            Rcpp::Named("inserted_position") = inserted_position);
}

// Of a panel with its gaps filled (groups of `size` rows in turn, the rows
// put in at `inserted`, 1-based and increasing), the rows put in past each
// group's first `lead` rows ("past_lead") and the other rows past those
// that lag one of them by one of `lags` (each 1..lead; "lagging"); see
// morvane::put_in_reach().
SEXP put_in_reach_cpp(SEXP size, SEXP inserted, SEXP lags, int lead) {
  if (TYPEOF(size) != INTSXP || TYPEOF(inserted) != INTSXP || TYPEOF(lags) != INTSXP) {
    Rcpp::stop("'size', 'inserted' and 'lags' must be integer vectors");
  }
  morvane::require_at_least(lead, 0, "lead");
  const int* group_size = INTEGER(size);
  const R_xlen_t n_groups = Rf_xlength(size);
  double n = 0;
  for (R_xlen_t g = 0; g < n_groups; ++g) {
    if (group_size[g] == NA_INTEGER || group_size[g] < 0) Rcpp::stop("'size' must be counts of rows");
    n += group_size[g];
  }
  const int* put_in = INTEGER(inserted);
  std::vector<std::ptrdiff_t> rows(Rf_xlength(inserted));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (put_in[i] == NA_INTEGER || put_in[i] < 1 || put_in[i] > n || (i > 0 && put_in[i] <= put_in[i - 1])) {
      Rcpp::stop("'inserted' must be increasing rows 1..%.0f", n);
    }
    rows[i] = put_in[i] - 1;
  }
  const int* lag = INTEGER(lags);
  std::vector<int> lag_list(lag, lag + Rf_xlength(lags));
  for (const int l : lag_list) {
    if (l == NA_INTEGER || l < 1 || l > lead) Rcpp::stop("'lags' must lie in 1..lead");
  }
  const morvane::PutInReach reach = morvane::put_in_reach(group_size, n_groups, rows, lag_list, lead);
  return Rcpp::NumericVector::create(Rcpp::Named("past_lead") = static_cast<double>(reach.past_lead),
                                     Rcpp::Named("lagging") = static_cast<double>(reach.lagging));
}

// The columns of a list (integer or double vectors of one length) at `rows`
// (1-based, NA giving NA; all, in order, when NULL), as double vectors with
// the list's names: one pass, no intermediate copies.
SEXP sorted_columns_cpp(SEXP columns, SEXP rows) {
  if (TYPEOF(columns) != VECSXP) Rcpp::stop("'columns' must be a list");
  const R_xlen_t n_columns = Rf_xlength(columns);
  const R_xlen_t length = n_columns > 0 ? Rf_xlength(VECTOR_ELT(columns, 0)) : 0;
  const int* at = checked_rows(rows, length, true);
  const R_xlen_t n = selected_rows(rows, length);
  Rcpp::List out(n_columns);
  for (R_xlen_t c = 0; c < n_columns; ++c) {
    const SEXP column = VECTOR_ELT(columns, c);
    if (Rf_xlength(column) != length) Rcpp::stop("'columns' must have one length");
    Rcpp::NumericVector sorted(Rcpp::no_init(n));
    double* target = sorted.begin();
    if (TYPEOF(column) == REALSXP) {
      const double* values = REAL(column);
      if (at == nullptr) {
        std::copy(values, values + n, target);
      } else {
        for (R_xlen_t i = 0; i < n; ++i) target[i] = at[i] == NA_INTEGER ? NA_REAL : values[at[i] - 1];
      }
    } else if (TYPEOF(column) == INTSXP) {
      const int* values = INTEGER(column);
      for (R_xlen_t i = 0; i < n; ++i) {
        if (at != nullptr && at[i] == NA_INTEGER) {
          target[i] = NA_REAL;
          continue;
        }
        const int value = values[at == nullptr ? i : at[i] - 1];
        target[i] = value == NA_INTEGER ? NA_REAL : value;
      }
    } else {
      Rcpp::stop("'columns' must hold integer or double vectors");
    }
    out[c] = sorted;
  }
  out.names() = Rf_getAttrib(columns, R_NamesSymbol);
  return out;
}

// Values at the panel's sorted rows (an integer, logical or double vector)
// put in the data's order: entry i at data row `row[i]` (1-based; NA for a
// period put in, which no data row holds), NA at data rows the panel does
// not hold. One pass, whatever the order of `row`.
SEXP data_order_cpp(SEXP values, SEXP row, int n_data) {
  if (TYPEOF(row) != INTSXP || Rf_xlength(row) != Rf_xlength(values)) {
    Rcpp::stop("'row' must be an integer vector with one entry per value");
  }
  if (n_data < 0) Rcpp::stop("'n_data' must not be negative");
  const int* at = checked_rows(row, n_data, true);
  const R_xlen_t n = Rf_xlength(values);
  const auto scatter = [&](const auto* from, auto* to, auto missing) {
    std::fill(to, to + n_data, missing);
    for (R_xlen_t i = 0; i < n; ++i) {
      if (at[i] != NA_INTEGER) to[at[i] - 1] = from[i];
    }
  };
  SEXP out;
  switch (TYPEOF(values)) {
    case INTSXP:
      out = PROTECT(Rf_allocVector(INTSXP, n_data));
      scatter(INTEGER(values), INTEGER(out), NA_INTEGER);
      break;
    case LGLSXP:
      out = PROTECT(Rf_allocVector(LGLSXP, n_data));
      scatter(LOGICAL(values), LOGICAL(out), NA_LOGICAL);
      break;
    case REALSXP:
      out = PROTECT(Rf_allocVector(REALSXP, n_data));
      scatter(REAL(values), REAL(out), NA_REAL);
      break;
    default:
      Rcpp::stop("'values' must be an integer, logical or double vector");
  }
  UNPROTECT(1);
  return out;
}

// Each fitted row's unit (`unit`, one per group, at the row's group
// `obs_group`) in the data's order, "cluster", and the data rows not
// fitted (1-based, in order), "left_out". A sorted row is not fitted among
// the first `lead` rows of each group (the groups' rows consecutive, `size`
// of them), in a group not processed, or at `omitted` (1-based), the rows
// the statistics pass left out. Sorted row i is data row `row[i]` (NA for a
// period put in); without `row` (NULL) the rows are the data's in their
// order. Without `obs_group` (NULL) the rows come group after group, so
// that R need not make a vector of their groups. One pass over the rows,
// where R would take several and a vector of the rows' units in between.
SEXP fitted_row_units_cpp(SEXP unit, SEXP obs_group, SEXP size, int lead, SEXP processed,
                          SEXP omitted, SEXP row, int n_data) {
  const bool in_turn = Rf_isNull(obs_group);
  if (TYPEOF(unit) != INTSXP || (!in_turn && TYPEOF(obs_group) != INTSXP) || TYPEOF(size) != INTSXP ||
      TYPEOF(processed) != LGLSXP || Rf_xlength(processed) != Rf_xlength(unit)) {
    Rcpp::stop("'unit', 'obs_group', 'size' and 'processed' must be integer, integer or NULL, "
               "integer and logical vectors, 'processed' one per group");
  }
  const R_xlen_t n_groups = Rf_xlength(unit), n_sizes = Rf_xlength(size);
  const int* group_size = INTEGER(size);
  R_xlen_t n = 0;
  if (in_turn) {
    if (n_sizes > n_groups) Rcpp::stop("'size' must have one entry per group");
    for (R_xlen_t g = 0; g < n_sizes; ++g) {
      if (group_size[g] < 0) Rcpp::stop("'size' must add up to the rows");
      n += group_size[g];
    }
  } else {
    n = Rf_xlength(obs_group);
  }
  if (!Rf_isNull(row) && (TYPEOF(row) != INTSXP || Rf_xlength(row) != n)) {
    Rcpp::stop("'row' must be NULL or an integer vector with one entry per row");
  }
  if (Rf_isNull(row) && n_data != n) Rcpp::stop("'n_data' must be the rows when 'row' is NULL");
  if (n_data < 0) Rcpp::stop("'n_data' must not be negative");
  const int* data_row = Rf_isNull(row) ? nullptr : INTEGER(row);  // checked where read below
  const int* group = in_turn ? nullptr : INTEGER(obs_group);
  const int* group_unit = INTEGER(unit);
  const int* read = LOGICAL(processed);
  for (R_xlen_t g = 0; g < n_groups; ++g) {
    if (read[g] == NA_LOGICAL) Rcpp::stop("'processed' must be TRUE or FALSE for every group");
  }
  std::vector<int> fitted_unit(n);
  R_xlen_t r = 0;
  for (R_xlen_t g = 0; g < n_sizes; ++g) {
    if (group_size[g] < 0 || group_size[g] > n - r) Rcpp::stop("'size' must add up to the rows");
    for (int j = 0; j < group_size[g]; ++j, ++r) {
      const int code = in_turn ? static_cast<int>(g) + 1 : group[r];
      if (code < 1 || code > n_groups) {
        Rcpp::stop("'obs_group' must be groups 1..%d", static_cast<long long>(n_groups));
      }
      fitted_unit[r] = j < lead || !read[code - 1] ? NA_INTEGER : group_unit[code - 1];
    }
  }
  if (r != n) Rcpp::stop("'size' must add up to the rows");
  const int* left_out = checked_rows(omitted, n);
  const R_xlen_t n_left_out = Rf_xlength(omitted);
  for (R_xlen_t i = 0; i < n_left_out; ++i) fitted_unit[left_out[i] - 1] = NA_INTEGER;
  if (data_row != nullptr) {
    // Rows of the data in their order, but for periods put in between, move
    // up in place; from the first that does not, each row goes to its row
    // of the data, those before already there.
    R_xlen_t i = 0, in_place = 0;
    for (; i < n; ++i) {
      if (data_row[i] == NA_INTEGER) continue;
      if (data_row[i] != in_place + 1 || in_place == n_data) break;
      fitted_unit[in_place++] = fitted_unit[i];
    }
    if (i < n || in_place != n_data) {
      std::vector<int> by_data_row(n_data, NA_INTEGER);
      std::copy(fitted_unit.begin(), fitted_unit.begin() + in_place, by_data_row.begin());
      for (; i < n; ++i) {
        const int at = data_row[i];
        if (at == NA_INTEGER) continue;
        if (at < 1 || at > n_data) Rcpp::stop("'row' must be positions 1..%d", n_data);
        by_data_row[at - 1] = fitted_unit[i];
      }
      fitted_unit.swap(by_data_row);
    } else {
      fitted_unit.resize(n_data);
    }
  }
  const R_xlen_t n_fitted =
      std::count_if(fitted_unit.begin(), fitted_unit.end(), [](int u) { return u != NA_INTEGER; });
  Rcpp::IntegerVector cluster(Rcpp::no_init(n_fitted)),
      not_fitted(Rcpp::no_init(static_cast<R_xlen_t>(fitted_unit.size()) - n_fitted));
  R_xlen_t c = 0, o = 0;
  for (std::size_t i = 0; i < fitted_unit.size(); ++i) {
    if (fitted_unit[i] == NA_INTEGER) {
      not_fitted[o++] = static_cast<int>(i) + 1;
    } else {
      cluster[c++] = fitted_unit[i];
    }
  }
  return Rcpp::List::create(Rcpp::Named("cluster") = cluster, Rcpp::Named("left_out") = not_fitted);
}

// Whether each column of a list holds an infinite value, on up to `threads`
// threads: double vectors and matrices are read in place; other columns
// (integers) hold none.
SEXP infinite_columns_cpp(SEXP columns, int threads) {
  if (TYPEOF(columns) != VECSXP) Rcpp::stop("'columns' must be a list");
  morvane::require_at_least(threads, 1, "threads");
  threads = std::min(threads, morvane::max_threads());
  const R_xlen_t n_columns = Rf_xlength(columns);
  Rcpp::LogicalVector out(n_columns);
  for (R_xlen_t c = 0; c < n_columns; ++c) {
    const SEXP column = VECTOR_ELT(columns, c);
    out[c] = TYPEOF(column) == REALSXP && morvane::any_infinite(REAL(column), Rf_xlength(column), threads);
  }
  return out;
}
