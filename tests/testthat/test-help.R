# The help pages as R users read them: every installed page rendered to text, as ?topic
# shows it, with the roxygen markdown turned into Rd markup. A page whose source markdown was
# not converted shows its backticks and its [name()] links literally.

installed_help_as_text <- function() {
  pages <- tools::Rd_db("Morvane", lib.loc = dirname(find.package("Morvane")))
  lapply(pages, function(rd) {
    out <- textConnection("rendered", "w", local = TRUE)
    on.exit(close(out))
    tools::Rd2txt(rd, out = out, options = list(underline_titles = FALSE))
    rendered
  })
}

test_that("every help page renders without raw markdown", {
  pages <- installed_help_as_text()
  expect_gt(length(pages), 0L)
  for (name in names(pages)) {
    text <- pages[[name]]
    expect_true(any(nzchar(text)), label = paste(name, "renders to text"))
    expect_false(any(grepl("`", text, fixed = TRUE)),
                 label = paste(name, "shows a backtick:",
                               paste(grep("`", text, fixed = TRUE, value = TRUE), collapse = " | ")))
    links <- regmatches(text, gregexpr("\\[[A-Za-z0-9._:]+\\(\\)\\]", text))
    expect_identical(unlist(links), character(0), label = paste(name, "literal [name()] links"))
  }
})

test_that("the main help pages link to the pages they name", {
  pages <- tools::Rd_db("Morvane", lib.loc = dirname(find.package("Morvane")))
  link_targets <- function(rd) {
    found <- character(0)
    walk <- function(x) {
      if (identical(attr(x, "Rd_tag"), "\\link")) {
        option <- attr(x, "Rd_option")
        found <<- c(found, if (is.null(option)) paste(unlist(x), collapse = "")
                           else sub("^=", "", paste(unlist(option), collapse = "")))
      }
      if (is.list(x)) for (child in x) walk(child)
    }
    walk(rd)
    found
  }
  expect_true(all(c("lags", "bootstrap_lag_panel", "group_coefs", "cumulative_effects") %in%
                    link_targets(pages[["fit_lag_panel.Rd"]])))
  expect_true("fit_lag_panel" %in% link_targets(pages[["lags.Rd"]]))
})
