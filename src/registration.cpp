// The routine table: every routine of MORVANE_ROUTINES (boundary.h),
// registered under "_Morvane_<name>" with a call wrapper made for it here.
//
// The wrapper converts the arguments from the last to the first, eagerly,
// each with Rcpp's and RcppEigen's own conversion to its parameter's type
// (Rcpp::as; a SEXP parameter takes the argument as it comes, so the
// panel-structure and column routines read integer or double vectors in
// place), calls the routine and wraps its result. It runs between
// BEGIN_ROUTINE and END_ROUTINE, which turn any exception into an R
// condition, and, for a `scoped` routine, inside Rcpp's random-number scope.
#include "boundary.h"

#include <R_ext/Rdynload.h>

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

namespace {

enum class RandomNumbers { scoped, untouched };

template <typename T>
struct FromR {
  static T convert(SEXP value) { return Rcpp::as<T>(value); }
};
template <>
struct FromR<SEXP> {
  static SEXP convert(SEXP value) { return value; }
};

// Nothing, in place of Rcpp::RNGScope for a routine that leaves R's random
// numbers alone.
struct NoScope {};

template <typename T>
using Sexp = SEXP;

template <typename Routine, Routine routine, RandomNumbers random_numbers, const char* name>
struct CallWrapper;

template <typename Result, typename... Parameters, Result (*routine)(Parameters...),
          RandomNumbers random_numbers, const char* name>
struct CallWrapper<Result (*)(Parameters...), routine, random_numbers, name> {
  static constexpr int arity = sizeof...(Parameters);
  using Values = std::tuple<typename std::decay<Parameters>::type...>;

  static SEXP call(Sexp<Parameters>... arguments) {
    BEGIN_ROUTINE
    const SEXP in[] = {arguments..., R_NilValue};
    return convert_and_call(in, std::index_sequence_for<Parameters...>());
    END_ROUTINE(name)
  }

 private:
  template <std::size_t i>
  using Value = typename std::tuple_element<arity - 1 - i, Values>::type;

  template <std::size_t... i>
  static SEXP convert_and_call(const SEXP* in, std::index_sequence<i...>) {
    Rcpp::RObject result;  // protected until the scope below has closed
    typename std::conditional<random_numbers == RandomNumbers::scoped, Rcpp::RNGScope, NoScope>::type
        scope;
    (void)scope;
    // A braced list is evaluated in order: the last argument is converted first.
    std::tuple<Value<i>...> reversed{FromR<Value<i>>::convert(in[arity - 1 - i])...};
    result = Rcpp::wrap(routine(std::get<arity - 1 - i>(reversed)...));
    return result;
  }
};

#define MORVANE_ROUTINE_NAME(result, name, parameters, random_numbers) \
  constexpr char name##_name[] = #name;
MORVANE_ROUTINES(MORVANE_ROUTINE_NAME)
#undef MORVANE_ROUTINE_NAME

#define MORVANE_TABLE_ENTRY(result, name, parameters, random_numbers)                              \
  {"_Morvane_" #name,                                                                              \
   reinterpret_cast<DL_FUNC>(                                                                      \
       &CallWrapper<decltype(&name), &name, RandomNumbers::random_numbers, name##_name>::call),    \
   CallWrapper<decltype(&name), &name, RandomNumbers::random_numbers, name##_name>::arity},

const R_CallMethodDef routine_table[] = {MORVANE_ROUTINES(MORVANE_TABLE_ENTRY){NULL, NULL, 0}};
#undef MORVANE_TABLE_ENTRY

}  // namespace

extern "C" void R_init_Morvane(DllInfo* dll) {
  R_registerRoutines(dll, NULL, routine_table, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  register_runs_class(dll);
}
