# How many threads the compiled passes run: the caller's request, checked and
# capped at the processors, or the default chosen by the work. Every pass
# asks threads_for(); results are the same for any number of threads.

# The most threads a compiled pass runs: the processors this process may use.
max_threads <- function() .Call(`_Morvane_max_threads_cpp`)

# A number of threads as the compiled passes take it: a request beyond the
# processors is capped, with a message (more threads would only add thread
# stacks, and enough of them end the R session); results are the same for
# any number of threads. `what` names where the request comes from.
thread_count <- function(value, what) {
  value <- check_count(value, what = what, min = 1)
  limit <- max_threads()
  if (value > limit) {
    message(what, " asks for ", format(value), " threads; this machine runs ", limit,
            " at once, so ", limit, " are used.")
    value <- limit
  }
  as.integer(value)
}

# Below this much work (rows a pass reads, or draws times groups of a
# bootstrap) the default is one thread: a second one saves at most a few
# milliseconds there and costs more than that when another job holds a core
# (bench/benchmark.R, the "busy core" lines).
one_thread_work <- 5e5

# Threads of the compiled passes when the caller names none: the option
# `Morvane.threads`, the environment variable MORVANE_THREADS, else one for
# less than `one_thread_work` of work and at most 2 (the limit CRAN sets for
# examples and tests) for more.
default_threads <- function(work) {
  from_option <- getOption("Morvane.threads")
  if (!is.null(from_option)) return(thread_count(from_option, "The option `Morvane.threads`"))
  from_env <- Sys.getenv("MORVANE_THREADS")
  if (nzchar(from_env)) {
    return(thread_count(suppressWarnings(as.numeric(from_env)),
                        paste0("The environment variable MORVANE_THREADS (\"", from_env, "\")")))
  }
  if (work < one_thread_work) 1L else min(2L, max_threads())
}

# The threads a caller asked for, checked; NULL (none named) leaves the
# choice to threads_for(). `cores` is the former name of `threads`.
check_threads <- function(threads, cores = NULL) {
  if (!is.null(cores)) return(thread_count(cores, "`cores`"))
  if (is.null(threads)) return(NULL)
  thread_count(threads, "`threads`")
}

# Threads for `work` (see one_thread_work): the caller's count, else the default.
threads_for <- function(threads, work) if (is.null(threads)) default_threads(work) else threads

# Threads for a step of a fit other than its pass (the checks of the
# preparation, the estimate): as threads_for(), leaving it to the pass to
# report a request it caps, so that a fit reports it once.
step_threads <- function(threads, work) suppressMessages(threads_for(threads, work))
