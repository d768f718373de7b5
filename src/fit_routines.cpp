// Internal routines of the fitting functions: the models' designs, the
// per-group statistics and their conversion to and from R, the estimate and
// the bootstrap from them, and fitted values.
#include "boundary.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

// At least one thread; a request beyond morvane::max_threads() is capped to
// it, as R's thread_count() caps it (results do not depend on the number of
// threads).
int checked_threads(int threads) {
  morvane::require_at_least(threads, 1, "threads");
  return std::min(threads, morvane::max_threads());
}

// The model's design from its description, a named list with element "model":
//   "lags": "first", "last" (one lag range per lagged series: the columns of
//   'regressors', then those of the averages), "lead", "intercept";
//   "full": "n_periods" (groups are selected by 'group_size');
//   "interactions": "p", "intercept".
std::unique_ptr<morvane::LagDesign> model_design(const Rcpp::List& design, int n_series,
                                                 const Rcpp::IntegerVector& group_size,
                                                 int n_groups) {
  const std::string model = Rcpp::as<std::string>(design["model"]);
  if (model == "lags") {
    const Rcpp::IntegerVector first = design["first"], last = design["last"];
    const int lead = Rcpp::as<int>(design["lead"]);
    if (first.size() != n_series || last.size() != n_series) {
      Rcpp::stop("'design' must give one lag range per column of 'regressors' and of the averages");
    }
    std::vector<morvane::LagRange> ranges;
    long long n_coef = 0;
    for (int r = 0; r < n_series; ++r) {
      if (first[r] == NA_INTEGER || last[r] == NA_INTEGER || first[r] < 0 || last[r] < first[r] ||
          last[r] > lead) {
        Rcpp::stop("'design': lag range %d is %d..%d; lags must satisfy 0 <= first <= last <= lead = %d",
                   r + 1, first[r], last[r], lead);
      }
      ranges.push_back(morvane::LagRange{first[r], last[r]});
      n_coef += last[r] - first[r] + 1;
    }
    morvane::require_count_fits(n_coef + 1, "lag columns");
    return std::unique_ptr<morvane::LagDesign>(
        new morvane::DistributedLagDesign(ranges, lead, Rcpp::as<bool>(design["intercept"])));
  }
  if (model != "lags" && n_series != 1) {
    Rcpp::stop("'design': the %s model reads one series, 'regressors' holds %d", model, n_series);
  }
  if (model == "full") {
    const int n_periods = Rcpp::as<int>(design["n_periods"]);
    morvane::require_at_least(n_periods, 2, "n_periods");
    morvane::require_length_at_least(group_size.size(), n_groups, "group_size", "length(groups)");
    return std::unique_ptr<morvane::LagDesign>(new morvane::FullLagDesign(n_periods, group_size.begin()));
  }
  if (model == "interactions") {
    const int p = Rcpp::as<int>(design["p"]);
    const bool intercept = Rcpp::as<bool>(design["intercept"]);
    const long long n_coef = checked_interaction_columns(p) + (intercept ? 1 : 0);
    morvane::require_count_fits(n_coef, "interaction columns");
    return std::unique_ptr<morvane::LagDesign>(
        new morvane::InteractionLagDesign(p, static_cast<int>(n_coef), intercept));
  }
  Rcpp::stop("'design': unknown model \"%s\"", model);
}

// What a missing value in a row does, from the design's "missing_rows":
// "omit" leaves the row out; without the element it carries into the results.
morvane::LagDesign::MissingRows missing_rows(const Rcpp::List& design) {
  if (!design.containsElementNamed("missing_rows")) return morvane::LagDesign::MissingRows::propagate;
  const std::string rule = Rcpp::as<std::string>(design["missing_rows"]);
  if (rule == "omit") return morvane::LagDesign::MissingRows::omit;
  if (rule == "propagate") return morvane::LagDesign::MissingRows::propagate;
  Rcpp::stop("'design': missing_rows must be \"omit\" or \"propagate\", got \"%s\"", rule);
}

// The design of a fit: the model's lag structure and its rule for missing values.
std::unique_ptr<morvane::LagDesign> design_from_list(const Rcpp::List& design, int n_series,
                                                     const Rcpp::IntegerVector& group_size,
                                                     int n_groups) {
  std::unique_ptr<morvane::LagDesign> built = model_design(design, n_series, group_size, n_groups);
  built->missing_rows = missing_rows(design);
  return built;
}

// How the pass judges each group's lag matrix: the design's "column_scaling",
// "equilibrated" (the fitting functions) or "as_built" (as the registered
// estimators do).
morvane::ColumnScaling column_scaling(const Rcpp::List& design) {
  const std::string scaling = Rcpp::as<std::string>(design["column_scaling"]);
  if (scaling == "equilibrated") return morvane::ColumnScaling::equilibrated;
  if (scaling == "as_built") return morvane::ColumnScaling::as_built;
  Rcpp::stop("'design': column_scaling must be \"equilibrated\" or \"as_built\", got \"%s\"", scaling);
}

// R's type of a field's entries.
int r_type(morvane::Entry entry) {
  switch (entry) {
    case morvane::Entry::flag: return RAWSXP;
    case morvane::Entry::real: return REALSXP;
    case morvane::Entry::whole:
    case morvane::Entry::position: break;
  }
  return INTSXP;
}

// The statistics of R's list, read in place through `view` (every shape
// checked) while this object holds them; positions become 0-based.
struct StatisticsFromList {
  explicit StatisticsFromList(const Rcpp::List& list);
  std::vector<Rcpp::RObject> kept;  // the fields as read (converted where R's type differs)
  std::vector<int> position;
  morvane::StatisticsView view;

 private:
  // The field of `list`, of its type, in place; a per-group field is a
  // vector, the others are matrices of a column per group.
  template <int RTYPE>
  const typename Rcpp::traits::storage_type<RTYPE>::type* read(const Rcpp::List& list,
                                                              const morvane::StatisticsField& field);
  void read_field(const Rcpp::List& list, const morvane::StatisticsField& field, const double*& values) {
    values = read<REALSXP>(list, field);
  }
  // flags as raw bytes (those of fits saved when they were logical, converted)
  void read_field(const Rcpp::List& list, const morvane::StatisticsField& field,
                  const unsigned char*& values) {
    values = read<RAWSXP>(list, field);
  }
  void read_field(const Rcpp::List& list, const morvane::StatisticsField& field, const int*& values);
};

template <int RTYPE>
const typename Rcpp::traits::storage_type<RTYPE>::type* StatisticsFromList::read(
    const Rcpp::List& list, const morvane::StatisticsField& field) {
  const std::ptrdiff_t n = view.n;
  const long long entries = morvane::entries_per_group(field.per_group, view.k, view.m);
  bool fits;
  if (field.per_group == morvane::PerGroup::one) {
    const Rcpp::Vector<RTYPE> values(static_cast<SEXP>(list[field.name]));
    kept.push_back(values);
    fits = values.size() == n;
  } else {
    const Rcpp::Matrix<RTYPE> values(static_cast<SEXP>(list[field.name]));
    kept.push_back(values);
    fits = values.nrow() == entries && values.ncol() == n;
  }
  if (!fits) Rcpp::stop("'statistics$%s' does not match %d groups", field.name, static_cast<long long>(n));
  return Rcpp::internal::r_vector_start<RTYPE>(kept.back());
}

void StatisticsFromList::read_field(const Rcpp::List& list, const morvane::StatisticsField& field,
                                    const int*& values) {
  if (field.entry != morvane::Entry::position) {
    values = read<INTSXP>(list, field);
    return;
  }
  const int* positions = read<INTSXP>(list, field);
  position.resize(view.n);
  for (std::ptrdiff_t i = 0; i < view.n; ++i) {
    if (positions[i] == NA_INTEGER || positions[i] < 1) {
      Rcpp::stop("'statistics$%s' must be positive", field.name);
    }
    position[i] = positions[i] - 1;
  }
  values = position.data();
}

StatisticsFromList::StatisticsFromList(const Rcpp::List& list) {
  view.k = Rcpp::as<int>(list["k"]);
  view.m = Rcpp::as<int>(list["m"]);
  morvane::require_at_least(view.k, 0, "statistics$k");
  morvane::require_at_least(view.m, 1, "statistics$m");
  view.n = Rf_xlength(static_cast<SEXP>(list["position"]));
  morvane::for_each_statistics_field(view, [&](const morvane::StatisticsField& field, auto& values) {
    read_field(list, field, values);
  });
}

void point_at(SEXP vector, double*& values) { values = REAL(vector); }
void point_at(SEXP vector, int*& values) { values = INTEGER(vector); }
void point_at(SEXP vector, unsigned char*& values) { values = RAW(vector); }

// New R vectors for the statistics of n groups, their entries not yet
// written: a list ("k", "m", then the fields) and, in `target`, where the
// pass writes them.
Rcpp::List statistics_for_r(int k, int m, std::ptrdiff_t n, morvane::StatisticsTarget& target) {
  target.k = k;
  target.m = m;
  target.n = n;
  std::vector<std::string> names = {"k", "m"};
  Rcpp::List out = Rcpp::List::create(k, m);
  morvane::for_each_statistics_field(target, [&](const morvane::StatisticsField& field, auto& values) {
    const int type = r_type(field.entry);
    const R_xlen_t entries = morvane::entries_per_group(field.per_group, k, m);
    Rcpp::Shield<SEXP> vector(field.per_group == morvane::PerGroup::one
                                  ? Rf_allocVector(type, n)
                                  : Rf_allocMatrix(type, static_cast<int>(entries), static_cast<int>(n)));
    // written once, on fresh pages
    morvane::ask_for_huge_pages(vector);
    point_at(vector, values);
    out.push_back(static_cast<SEXP>(vector));
    names.push_back(field.name);
  });
  out.names() = Rcpp::wrap(names);
  return out;
}

// The row numbers (from 1) of the flagged rows, in increasing order.
Rcpp::IntegerVector omitted_row_numbers(const std::vector<char>& flags) {
  std::vector<int> rows;
  for (std::size_t r = 0; r < flags.size(); ++r) {
    if (flags[r] != 0) rows.push_back(static_cast<int>(r) + 1);
  }
  return Rcpp::IntegerVector(rows.begin(), rows.end());
}

// The count of rows when they come group after group: group_size[g] rows
// of groups[g] in turn (a fit's sorted panel).
R_xlen_t rows_in_turn(const Rcpp::IntegerVector& groups, const Rcpp::IntegerVector& group_size) {
  morvane::require_length_at_least(group_size.size(), groups.size(), "group_size", "length(groups)");
  long long rows = 0;
  for (R_xlen_t g = 0; g < groups.size(); ++g) {
    if (group_size[g] == NA_INTEGER || group_size[g] < 0) Rcpp::stop("'group_size' must be non-negative");
    rows += group_size[g];
  }
  morvane::require_count_fits(rows, "observations (the sum of 'group_size')");
  return static_cast<R_xlen_t>(rows);
}

// Whether `rows`, where each of a panel's `n_rows` rows lies in columns of
// `n_values` values (1-based, NA for a period put in for a gap; see
// PanelData::source_row), holds, those not NA, 1, 2, 3, ... in turn
// (PanelData::source_rows_in_order). Stops unless `rows` is such a vector.
bool source_rows_in_order(SEXP rows, R_xlen_t n_rows, R_xlen_t n_values) {
  if (TYPEOF(rows) != INTSXP || Rf_xlength(rows) != n_rows) {
    Rcpp::stop("'rows' must be NULL or an integer vector with one entry per row of the panel");
  }
  const int* at = INTEGER(rows);
  bool in_order = true;
  int next = 1;
  for (R_xlen_t i = 0; i < n_rows; ++i) {
    const int row = at[i];
    if (row == NA_INTEGER) continue;
    if (row < 1 || row > n_values) {
      Rcpp::stop("'rows' must be positions 1..%d or NA", static_cast<long long>(n_values));
    }
    in_order = in_order && row == next;
    next = row + 1;
  }
  return in_order;
}

}  // namespace

Rcpp::List group_statistics_cpp(Rcpp::List design, SEXP obs_group, Rcpp::IntegerVector groups,
                                Rcpp::NumericVector y, SEXP regressors,
                                Rcpp::NumericVector interaction_series, SEXP Z,
                                Rcpp::NumericVector group_weight, Rcpp::IntegerVector group_size,
                                int threads, SEXP averages, SEXP rows) {
  threads = checked_threads(threads);
  const std::string model = Rcpp::as<std::string>(design["model"]);
  const bool interactions = model == "interactions";
  // Without `obs_group` the rows come group after group (group_size rows
  // each): their index is made from the sizes, and no vector of each row's
  // group is made.
  const bool in_turn = Rf_isNull(obs_group);
  const Rcpp::IntegerVector given = in_turn ? Rcpp::IntegerVector() : Rcpp::IntegerVector(obs_group);
  const int* row_group = in_turn ? nullptr : given.begin();
  const R_xlen_t n_rows = in_turn ? rows_in_turn(groups, group_size) : given.size();
  // With `rows`, the columns are the data's own and row i of the panel lies
  // at rows[i] (1-based; NA for a period put in for a gap)
  const R_xlen_t column_rows = Rf_isNull(rows) ? n_rows : y.size();
  morvane::PanelData data =
      panel_data(row_group, n_rows, groups, y, series_columns(regressors, column_rows, "regressors"),
                 interactions ? &interaction_series : nullptr, series_columns(Z, column_rows, "Z"),
                 group_weight, column_rows);
  if (!Rf_isNull(rows)) {
    data.source_rows_in_order = source_rows_in_order(rows, n_rows, column_rows);
    data.source_row = INTEGER(rows);
  }
  data.averages = period_averages(averages, n_rows);
  const std::unique_ptr<morvane::LagDesign> lag_design =
      design_from_list(design, data.n_series(), group_size, data.n_groups);
  const morvane::GroupIndex index = in_turn ? group_index_in_turn(data, group_size) : group_index(data);
  if (model == "full") {
    check_full_lag_groups(index, groups, group_size, Rcpp::as<int>(design["n_periods"]));
  }
  const morvane::ColumnScaling scaling = column_scaling(design);
  // The statistics reach R as matrices of k x (1 + q) rows, one column per group.
  const int k = lag_design->coefficients();
  if (static_cast<long long>(k) * (1 + data.q()) > INT_MAX) {
    Rcpp::stop("'design' with %d coefficients per group gives, with the %d column%s of 'Z', more "
               "than 2^31 - 1 statistics per group", k, data.q(), data.q() == 1 ? "" : "s");
  }
  const EstimationSize size =
      check_estimation_size(*lag_design, index, data.n_groups, 1 + data.q(),
                            tfm::format("'design' with %d coefficients per group", k), threads);
  const morvane::Building building(size.doubles, estimation_what(size, *lag_design));
  // The pass writes straight into the vectors R receives, one column per
  // processed group; every entry is written, so none is zeroed first.
  const morvane::ProcessedGroups processed = morvane::processed_groups(data, index, *lag_design);
  morvane::StatisticsTarget target;
  Rcpp::List statistics = statistics_for_r(k, 1 + data.q(), processed.size(), target);
  const bool omit = lag_design->missing_rows == morvane::LagDesign::MissingRows::omit;
  std::vector<char> omitted(omit ? n_rows : 0, 0);
  interruptible([&](morvane::Interruption& interruption) {
    morvane::compute_group_statistics(data, index, *lag_design, scaling, processed, target, threads,
                                      interruption, omit ? omitted.data() : nullptr);
    return 0;
  });
  for (std::ptrdiff_t i = 0; i < target.n; ++i) ++target.position[i];  // R counts from 1
  if (omit) {
    // which rows the fit leaves out is the pass's decision: the fit reads it
    // here rather than judging the rows again
    statistics.attr("omitted_rows") = omitted_row_numbers(omitted);
  }
  return statistics;
}

// The fields of the statistics and how the statistics of chunks merge into
// those of their panel, field by field: "same" (k and m, the same in every
// chunk), "renumbered" (the groups' positions, in the merged panel) and
// "joined" (each group's entries, in the merged panel's order).
SEXP statistics_fields_cpp() {
  std::vector<std::string> names = {"k", "m"}, merge = {"same", "same"};
  morvane::StatisticsView fields;
  morvane::for_each_statistics_field(fields, [&](const morvane::StatisticsField& field, const auto&) {
    names.push_back(field.name);
    merge.push_back(field.entry == morvane::Entry::position ? "renumbered" : "joined");
  });
  Rcpp::CharacterVector out = Rcpp::wrap(merge);
  out.names() = Rcpp::wrap(names);
  return out;
}

Rcpp::NumericVector fitted_values_cpp(Rcpp::List design, Rcpp::IntegerVector obs_group,
                                      Rcpp::IntegerVector groups, SEXP regressors,
                                      Rcpp::NumericVector interaction_series, SEXP Z,
                                      Rcpp::IntegerVector group_size,
                                      Rcpp::NumericMatrix coefficients, Rcpp::NumericVector gamma,
                                      SEXP y, SEXP averages) {
  const std::string model = Rcpp::as<std::string>(design["model"]);
  const bool interactions = model == "interactions";
  // without an outcome (predictions), every row whose lags and covariates are present
  const bool has_outcome = !Rf_isNull(y);
  const Rcpp::NumericVector outcome = has_outcome ? Rcpp::NumericVector(y) : Rcpp::NumericVector(obs_group.size());
  if (outcome.size() != obs_group.size()) Rcpp::stop("'y' must have one entry per row");
  const Rcpp::NumericVector unit_weight(groups.size(), 1.0);
  morvane::PanelData data =
      panel_data(obs_group, groups, outcome,
                 series_columns(regressors, obs_group.size(), "regressors"),
                 interactions ? &interaction_series : nullptr,
                 series_columns(Z, obs_group.size(), "Z"), unit_weight);
  data.averages = period_averages(averages, obs_group.size());
  const std::unique_ptr<morvane::LagDesign> lag_design =
      design_from_list(design, data.n_series(), group_size, data.n_groups);
  if (coefficients.nrow() != data.n_groups || coefficients.ncol() != lag_design->coefficients()) {
    Rcpp::stop("'coefficients' must have one row per group and %d columns", lag_design->coefficients());
  }
  if (gamma.size() != data.q()) Rcpp::stop("'gamma' must have one entry per column of 'Z'");
  const morvane::GroupIndex index = group_index(data);
  if (model == "full") check_full_lag_groups(index, groups, group_size, Rcpp::as<int>(design["n_periods"]));
  if (!has_outcome) data.y = nullptr;
  Rcpp::NumericVector fitted(data.n_obs, NA_REAL);
  const Eigen::Map<const Eigen::MatrixXd> coefficient_map(coefficients.begin(), coefficients.nrow(),
                                                          coefficients.ncol());
  const Eigen::VectorXd gamma_values = Eigen::Map<const Eigen::VectorXd>(gamma.begin(), gamma.size());
  const morvane::Building building(
      static_cast<double>(data.n_obs) * (lag_design->coefficients() + data.q() + 1),
      tfm::format("the lag matrices and fitted values of %d rows", data.n_obs));
  morvane::fitted_values(data, index, *lag_design, coefficient_map, gamma_values, fitted.begin());
  return fitted;
}

// Which groups are pooled, from a list ("valid_groups_only", "pool_exact_fits"
// and, for designs with columns that are partialled out but not pooled,
// "partialled_columns").
morvane::PoolingRule pooling_rule(const Rcpp::List& pooling) {
  morvane::PoolingRule rule;
  rule.valid_groups_only = Rcpp::as<bool>(pooling["valid_groups_only"]);
  rule.pool_exact_fits = Rcpp::as<bool>(pooling["pool_exact_fits"]);
  if (pooling.containsElementNamed("partialled_columns")) {
    rule.partialled_columns = Rcpp::as<int>(pooling["partialled_columns"]);
    morvane::require_at_least(rule.partialled_columns, 0, "pooling$partialled_columns");
  }
  return rule;
}

// The original group (unit, 0-based) of every processed group, from `unit`,
// the unit (1-based, of n_units) of every position in `groups`.
std::vector<int> units_of_groups(const StatisticsFromList& held, const Rcpp::IntegerVector& unit,
                                 int n_units) {
  morvane::require_at_least(n_units, 1, "n_units");
  // read in place, its length taken once
  const int* units = unit.begin();
  const R_xlen_t n_positions = unit.size();
  for (R_xlen_t g = 0; g < n_positions; ++g) {
    if (units[g] == NA_INTEGER || units[g] < 1 || units[g] > n_units) {
      Rcpp::stop("'unit' entries must lie in 1..n_units = %d", n_units);
    }
  }
  std::vector<int> unit_of(held.view.size());
  for (std::ptrdiff_t i = 0; i < held.view.size(); ++i) {
    if (held.position[i] >= n_positions) Rcpp::stop("'unit' must have an entry for every group position");
    unit_of[i] = units[held.position[i]] - 1;
  }
  return unit_of;
}

// The estimate and the per-group detail (each group's least squares, and
// whether it is valid, pooled or an exact fit; the statistics hold which
// coefficients it identifies); with `unit` (see units_of_groups()) not
// NULL, the mean-group covariance clustered by unit too ("vcov"), and with
// `gamma_influence` each unit's influence on the common coefficients. Its
// loops over groups run on up to `threads` threads.
Rcpp::List estimate_statistics_cpp(Rcpp::List statistics, Rcpp::List pooling, SEXP unit,
                                   int n_units, bool gamma_influence, int threads) {
  threads = checked_threads(threads);
  const StatisticsFromList held(statistics);
  const morvane::StatisticsView& stats = held.view;
  const double n = static_cast<double>(stats.size()), k = stats.k, q = stats.m - 1;
  const morvane::Building building(
      n * (5.0 * k + 2.0 * q + k * q + 4.0),
      tfm::format("the estimate from the statistics of %.0f group(s)", n));
  const morvane::PoolingRule rule = pooling_rule(pooling);
  // the per-group coefficients are written where R reads them
  const std::ptrdiff_t n_groups = stats.size();
  Rcpp::NumericMatrix least_squares(Rcpp::no_init(n_groups, stats.k));
  const morvane::PooledEstimate estimate =
      morvane::estimate_from_statistics(stats, rule, threads, least_squares.begin());
  Rcpp::NumericMatrix covariance;
  Rcpp::IntegerVector covariance_exponents;
  Eigen::MatrixXd influence;
  if (!Rf_isNull(unit)) {
    const std::vector<int> unit_of = units_of_groups(held, Rcpp::IntegerVector(unit), n_units);
    const morvane::ScaledCovariance scaled = morvane::mean_group_covariance(
        stats, estimate, unit_of, n_units, threads, gamma_influence ? &influence : nullptr);
    covariance = to_matrix(scaled.scaled);
    covariance_exponents = Rcpp::IntegerVector(scaled.exponent.begin(), scaled.exponent.end());
    // coefficients without a covariance are NA, as R writes them
    for (double& v : covariance) {
      if (std::isnan(v)) v = NA_REAL;
    }
  }
  return Rcpp::List::create(
      Rcpp::Named("gamma") = to_vector(estimate.sample.gamma),
      Rcpp::Named("aliased") = Rcpp::LogicalVector(estimate.sample.aliased.begin(),
                                                   estimate.sample.aliased.end()),
      Rcpp::Named("Nobs") = to_vector(estimate.sample.pooled_weight),
      Rcpp::Named("B_hat") = to_vector(estimate.sample.b_hat),
      // dB_hat / dgamma, the pooled coefficients' response to the common ones
      Rcpp::Named("slope") = to_matrix(estimate.slope),
      Rcpp::Named("least_squares") = least_squares,
      Rcpp::Named("valid") = Rcpp::LogicalVector(estimate.valid.begin(), estimate.valid.end()),
      Rcpp::Named("pooled") = Rcpp::LogicalVector(estimate.pooled.begin(), estimate.pooled.end()),
      Rcpp::Named("identifying_groups") = Rcpp::wrap(morvane::identifying_groups(stats, estimate)),
      Rcpp::Named("exact_fit") = Rcpp::LogicalVector(estimate.exact_fit.begin(), estimate.exact_fit.end()),
      // the covariance as vcov(a, b) 2^(vcov_exponents[a] + vcov_exponents[b])
      Rcpp::Named("vcov") = Rf_isNull(unit) ? R_NilValue : static_cast<SEXP>(covariance),
      Rcpp::Named("vcov_exponents") =
          Rf_isNull(unit) ? R_NilValue : static_cast<SEXP>(covariance_exponents),
      // each unit's influence on the identified common coefficients (none
      // when their bread is singular)
      Rcpp::Named("gamma_influence") = Rf_isNull(unit) || !gamma_influence
                                           ? R_NilValue
                                           : static_cast<SEXP>(to_matrix(influence)));
}

// The per-group least squares of the whole design: `least_squares` (one
// row per processed group, its pooled coefficients as the estimate writes
// them) followed by the coefficients of the last `partialled_columns` columns
// of each group's design given `gamma` (see partialled_coefficients()).
Rcpp::NumericMatrix with_partialled_coefficients_cpp(Rcpp::List statistics,
                                                     Rcpp::NumericMatrix least_squares,
                                                     Rcpp::NumericVector gamma,
                                                     int partialled_columns) {
  const StatisticsFromList held(statistics);
  const morvane::StatisticsView& stats = held.view;
  morvane::require_at_least(partialled_columns, 0, "partialled_columns");
  const std::ptrdiff_t n = stats.size();
  if (partialled_columns > stats.k) {
    Rcpp::stop("'partialled_columns' is %d, more than the statistics' %d coefficients",
               partialled_columns, stats.k);
  }
  const int pooled = stats.k - partialled_columns;
  if (least_squares.nrow() != n || least_squares.ncol() != pooled) {
    Rcpp::stop("'least_squares' must hold %d rows and %d columns", static_cast<long long>(n), pooled);
  }
  if (gamma.size() != stats.m - 1) Rcpp::stop("'gamma' must hold %d values", stats.m - 1);
  const double cells = static_cast<double>(n) * stats.k;
  const morvane::Building building(
      cells, tfm::format("the least squares of %.0f group(s), %d coefficients each",
                         static_cast<double>(n), stats.k));
  Rcpp::NumericMatrix out(Rcpp::no_init(static_cast<int>(n), stats.k));
  std::copy(least_squares.begin(), least_squares.end(), out.begin());
  morvane::partialled_coefficients(stats, partialled_columns,
                                   Eigen::Map<const Eigen::VectorXd>(gamma.begin(), gamma.size()),
                                   out.begin() + n * pooled);
  return out;
}

// Bootstrap of the statistics: `n_boot` resamples of the original groups
// (units), each fixed by a seed taken from R's random numbers, so that draws
// follow set.seed(). `unit` gives the unit of every position in `groups`
// (1-based). With `keep_counts`, the result is a list of the draws and the
// unit counts of every resample.
SEXP bootstrap_statistics_cpp(Rcpp::List statistics, Rcpp::IntegerVector unit, int n_units,
                              int n_boot, Rcpp::List pooling, int threads, bool keep_counts) {
  threads = checked_threads(threads);
  morvane::require_at_least(n_units, 1, "n_units");
  morvane::require_at_least(n_boot, 0, "n_boot");
  const StatisticsFromList held(statistics);
  const morvane::StatisticsView& stats = held.view;
  // per draw: its seed, the draw (gamma, B_hat and Nobs) and R's copy of it,
  // and with `keep_counts` the unit counts
  const double per_draw = 1.0 + 2.0 * (stats.m - 1 + 2.0 * stats.k) + (keep_counts ? n_units : 0.0);
  morvane::require_allocatable(
      static_cast<double>(n_boot) * per_draw,
      tfm::format("'n_boot' = %d asks for draws of %.0f numbers each", n_boot, per_draw));
  const morvane::Building building(
      static_cast<double>(n_boot) * per_draw,
      tfm::format("%d bootstrap draws of %d coefficients", n_boot, stats.m - 1 + stats.k));
  const std::vector<int> unit_of = units_of_groups(held, unit, n_units);
  std::vector<std::uint64_t> seeds(n_boot);
  for (std::uint64_t& seed : seeds) {
    const std::uint64_t high = static_cast<std::uint64_t>(unif_rand() * 4294967296.0);
    const std::uint64_t low = static_cast<std::uint64_t>(unif_rand() * 4294967296.0);
    seed = (high << 32) ^ low;
  }
  Eigen::MatrixXi counts;
  const Eigen::MatrixXd draws = interruptible([&](morvane::Interruption& interruption) {
    return morvane::bootstrap_statistics(stats, unit_of, n_units, seeds, pooling_rule(pooling), threads,
                                         interruption, keep_counts ? &counts : nullptr);
  });
  if (!keep_counts) return to_matrix(draws);
  Rcpp::IntegerMatrix unit_counts(counts.rows(), counts.cols());
  std::copy(counts.data(), counts.data() + counts.size(), unit_counts.begin());
  return Rcpp::List::create(Rcpp::Named("draws") = to_matrix(draws),
                            Rcpp::Named("counts") = unit_counts);
}
