# Residual maker P = I - X X^+ of a design matrix, checked against the plain-R
# pseudo-inverse in helper-reference.R and against a separate construction
# from base svd(): I - U_c U_c', U_c the left singular vectors whose singular
# values are above 1e-10 times the largest.

svd_residual_maker <- function(X) {
  n <- nrow(X)
  dec <- svd(X, nu = min(dim(X)), nv = 0)
  kept <- dec$d > 1e-10 * dec$d[1]
  U <- dec$u[, kept, drop = FALSE]
  diag(1, n) - U %*% t(U)
}

random_matrix <- function(n, k, seed) with_seed(seed, matrix(rnorm(n * k), n, k))

# Design matrices with the rank the construction gives them.
design_cases <- function() {
  a <- random_matrix(20, 3, 1)
  wide_low <- random_matrix(18, 6, 4) %*% random_matrix(6, 25, 5)
  pad <- function(d) rbind(diag(d), matrix(0, 18, 2))
  list(
    list(label = "random 20 x 3", X = a, rank = 3),
    list(label = "random 25 x 6", X = random_matrix(25, 6, 2), rank = 6),
    list(label = "square 17 x 17", X = random_matrix(17, 17, 3), rank = 17),
    list(label = "repeated columns", X = cbind(a, a[, 1], a[, 2] * 3), rank = 3),
    list(label = "zero column", X = cbind(a[, 1], 0, a[, 2:3]), rank = 3),
    list(label = "wide, full row rank", X = random_matrix(17, 20, 6), rank = 17),
    list(label = "wide, rank 6", X = wide_low, rank = 6),
    list(label = "diag(1, 1e-11)", X = diag(c(1, 1e-11)), rank = 1),
    list(label = "diag(1, 1e-10)", X = diag(c(1, 1e-10)), rank = 1),
    list(label = "diag(1, 1e-9)", X = diag(c(1, 1e-9)), rank = 2),
    list(label = "padded diag(1, 1e-11)", X = pad(c(1, 1e-11)), rank = 1),
    list(label = "padded diag(1, 1e-10)", X = pad(c(1, 1e-10)), rank = 1),
    list(label = "padded diag(1, 1e-9)", X = pad(c(1, 1e-9)), rank = 2),
    # the cut-off is relative to the largest singular value
    list(label = "padded diag(4, 4e-10)", X = pad(c(4, 4e-10)), rank = 1),
    list(label = "padded diag(1e-12, 1e-13)", X = pad(c(1e-12, 1e-13)), rank = 2)
  )
}

test_that("the residual maker matches both plain-R constructions", {
  for (case in design_cases()) {
    X <- case$X
    n <- nrow(X)
    P <- compute_projection_cpp(X)
    expect_identical(attributes(P), list(dim = c(n, n)), info = case$label)
    expect_equal(P, ref_projection(X), tolerance = 1e-9, info = case$label)
    expect_equal(P, svd_residual_maker(X), tolerance = 1e-9, info = case$label)
  }
})

test_that("the residual maker is a symmetric idempotent projection out of X", {
  for (case in design_cases()) {
    X <- case$X
    n <- nrow(X)
    P <- compute_projection_cpp(X)
    info <- case$label
    expect_lt(max(abs(P - t(P))), 1e-12, label = paste("asymmetry,", info))
    expect_lt(max(abs(P %*% P - P)), 1e-10, label = paste("P P - P,", info))
    # directions that were cut are below 1e-10 of the largest, so P X stays
    # that small relative to X
    expect_lt(max(abs(P %*% X)), 1e-9 * max(abs(X)), label = paste("P X,", info))
    expect_equal(sum(diag(P)), n - case$rank, tolerance = 1e-9, info = info)
  }
})

test_that("the singular-value cut-off is strict and relative", {
  e2 <- diag(c(0, 1))
  expect_equal(compute_projection_cpp(diag(c(1, 1e-11))), e2, tolerance = 1e-14)
  # a singular value equal to the cut-off is cut
  expect_equal(compute_projection_cpp(diag(c(1, 1e-10))), e2, tolerance = 1e-14)
  expect_equal(compute_projection_cpp(diag(c(4, 4e-10))), e2, tolerance = 1e-14)
  expect_lt(max(abs(compute_projection_cpp(diag(c(1, 1e-9))))), 1e-12)
  expect_lt(max(abs(compute_projection_cpp(diag(c(1e-12, 1e-13))))), 1e-12)
})

test_that("a column of ones gives the centering matrix, also as a plain vector", {
  n <- 20
  centering <- diag(1, n) - matrix(1 / n, n, n)
  expect_equal(compute_projection_cpp(matrix(1, n, 1)), centering, tolerance = 1e-13)
  expect_equal(compute_projection_cpp(rep(1, n)), centering, tolerance = 1e-13)

  # any double vector is an n x 1 design
  x <- with_seed(9, rnorm(n))
  expect_equal(compute_projection_cpp(x), diag(1, n) - tcrossprod(x) / sum(x^2),
               tolerance = 1e-12)
})

test_that("an all-zero design gives the identity", {
  for (shape in list(c(20, 3), c(5, 8), c(1, 1), c(17, 1))) {
    n <- shape[1]
    expect_identical(compute_projection_cpp(matrix(0, shape[1], shape[2])), diag(1, n),
                     info = paste(shape, collapse = " x "))
  }
})

test_that("the residual maker does not depend on the column order", {
  a <- random_matrix(22, 4, 12)
  X <- cbind(a, a[, 2])                       # rank 4
  base <- compute_projection_cpp(X)
  for (seed in 1:3) {
    perm <- with_seed(seed, sample.int(ncol(X)))
    expect_equal(compute_projection_cpp(X[, perm]), base, tolerance = 1e-10,
                 info = paste(perm, collapse = ","))
  }
})

test_that("the design is only read and the result carries no dimnames", {
  X <- random_matrix(19, 3, 13)
  dimnames(X) <- list(paste0("r", 1:19), c("a", "b", "c"))
  before <- X
  P <- compute_projection_cpp(X)
  expect_identical(X, before)
  expect_identical(attributes(P), list(dim = c(19L, 19L)))
})

test_that("designs without rows, without columns or with non-finite entries", {
  expect_identical(compute_projection_cpp(matrix(0, 20, 0)), diag(1, 20))
  expect_identical(compute_projection_cpp(matrix(0, 0, 3)), matrix(0, 0, 0))
  expect_identical(compute_projection_cpp(numeric(0)), matrix(0, 0, 0))

  for (bad in c(NaN, Inf, -Inf)) {
    X <- random_matrix(18, 3, 14)
    X[7, 2] <- bad
    P <- compute_projection_cpp(X)
    expect_identical(dim(P), c(18L, 18L), info = format(bad))
    expect_true(all(is.nan(P)), info = format(bad))
  }
})
