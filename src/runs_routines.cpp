// Whole numbers held as runs (an ALTREP class of R's integers): what the
// fit's row clusters and left-out rows are made of.
#include "boundary.h"

#include <R_ext/Altrep.h>

namespace {

// Whole numbers held as runs, which R makes in full only the first time it
// reads them (and keeps then): run r is count[r] numbers start[r],
// start[r] + step, ... The fit's rows that sandwich reads straight from it
// (each fitted row's cluster, the rows left out) are a few runs a group.
// data1: list(start, count, step, length); data2: the numbers, once made.
R_altrep_class_t runs_class;

R_xlen_t runs_length(SEXP x) {
  return static_cast<R_xlen_t>(REAL(VECTOR_ELT(R_altrep_data1(x), 3))[0]);
}

SEXP runs_made(SEXP x) {
  SEXP made = R_altrep_data2(x);
  if (!Rf_isNull(made)) return made;
  const SEXP state = R_altrep_data1(x);
  const int* start = INTEGER(VECTOR_ELT(state, 0));
  const int* count = INTEGER(VECTOR_ELT(state, 1));
  const int step = INTEGER(VECTOR_ELT(state, 2))[0];
  const R_xlen_t n_runs = Rf_xlength(VECTOR_ELT(state, 0));
  made = PROTECT(Rf_allocVector(INTSXP, runs_length(x)));
  int* out = INTEGER(made);
  for (R_xlen_t r = 0; r < n_runs; ++r) {
    for (int j = 0; j < count[r]; ++j) *out++ = start[r] + j * step;
  }
  R_set_altrep_data2(x, made);
  UNPROTECT(1);
  return made;
}

void* runs_dataptr(SEXP x, Rboolean) { return INTEGER(runs_made(x)); }

const void* runs_dataptr_or_null(SEXP x) {
  const SEXP made = R_altrep_data2(x);
  return Rf_isNull(made) ? nullptr : INTEGER(made);
}

int runs_elt(SEXP x, R_xlen_t i) { return INTEGER(runs_made(x))[i]; }

Rboolean runs_inspect(SEXP x, int, int, int, void (*)(SEXP, int, int, int)) {
  Rprintf(" runs of whole numbers (%s)\n", Rf_isNull(R_altrep_data2(x)) ? "not made" : "made");
  return TRUE;
}

}  // namespace

void register_runs_class(DllInfo* dll) {
  runs_class = R_make_altinteger_class("runs", "Morvane", dll);
  R_set_altrep_Length_method(runs_class, runs_length);
  R_set_altrep_Inspect_method(runs_class, runs_inspect);
  R_set_altvec_Dataptr_method(runs_class, runs_dataptr);
  R_set_altvec_Dataptr_or_null_method(runs_class, runs_dataptr_or_null);
  R_set_altinteger_Elt_method(runs_class, runs_elt);
}

SEXP runs_cpp(SEXP start, SEXP count, int step) {
  if (TYPEOF(start) != INTSXP || TYPEOF(count) != INTSXP || Rf_xlength(start) != Rf_xlength(count)) {
    Rcpp::stop("'start' and 'count' must be integer vectors of one length");
  }
  if (step == NA_INTEGER) Rcpp::stop("'step' must be a whole number");
  double length = 0;
  const int* starts = INTEGER(start);
  const int* counts = INTEGER(count);
  const R_xlen_t n_runs = Rf_xlength(start);
  for (R_xlen_t r = 0; r < n_runs; ++r) {
    const int first = starts[r], n = counts[r];
    if (first == NA_INTEGER || n == NA_INTEGER || n < 0) {
      Rcpp::stop("run %d: 'start' must be a whole number and 'count' one of 0 or more",
                 static_cast<long long>(r + 1));
    }
    const double last = first + (n > 0 ? n - 1.0 : 0.0) * step;
    if (last > INT_MAX || last <= INT_MIN) Rcpp::stop("run %d leaves the whole numbers of R", static_cast<long long>(r + 1));
    length += n;
  }
  if (length > static_cast<double>(R_XLEN_T_MAX)) Rcpp::stop("the runs hold more numbers than a vector of R");
  const Rcpp::List state = Rcpp::List::create(start, count, Rcpp::IntegerVector::create(step),
                                              Rcpp::NumericVector::create(length));
  return R_new_altrep(runs_class, state, R_NilValue);
}
