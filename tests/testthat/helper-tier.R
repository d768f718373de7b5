# Two tiers of the suite. The full one, the default, runs every test. The fast
# one (MORVANE_TEST_TIER=fast, as `bash .ci/test fast` sets it) keeps each
# file's main paths and leaves out the blocks that start with
# skip_unless_full(): tables of bad input, other sources and future plans,
# interrupts, and fits repeated over grids of scales or starting values.
test_tier <- function() {
  tier <- Sys.getenv("MORVANE_TEST_TIER", "full")
  if (!tier %in% c("full", "fast")) {
    stop("MORVANE_TEST_TIER must be \"full\" or \"fast\", not \"", tier, "\"", call. = FALSE)
  }
  tier
}

# Skips the rest of the block in the fast tier.
skip_unless_full <- function() {
  skip_if(test_tier() == "fast", "full tier only (MORVANE_TEST_TIER=fast)")
}
