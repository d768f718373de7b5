# The bootstrap's unit counts written out in plain R: each draw's seed from two
# uniforms, xoshiro256** seeded by splitmix64, and unbiased bounded integers
# by multiply-and-reject. 64-bit words are four 16-bit limbs, lowest first.
word <- function(high, low) c(low %% 65536, low %/% 65536, high %% 65536, high %/% 65536)
word_hex <- function(hex) {
  digits <- strtoi(strsplit(hex, "")[[1L]], 16L)
  limb <- function(j) sum(digits[(12 - 4 * j + 1):(16 - 4 * j)] * 16^(3:0))
  vapply(0:3, limb, numeric(1))
}
carried <- function(sums) {
  out <- numeric(4)
  carry <- 0
  for (j in 1:4) {
    v <- sums[j] + carry
    out[j] <- v %% 65536
    carry <- v %/% 65536
  }
  out
}
word_add <- function(a, b) carried(a + b)
word_times <- function(a, b) {
  carried(vapply(1:4, function(k) sum(a[1:k] * b[k:1]), numeric(1)))
}
word_xor <- function(a, b) bitwXor(as.integer(a), as.integer(b))
word_bits <- function(a) unlist(lapply(a, function(v) bitwAnd(as.integer(v), 2L^(0:15)) > 0))
bits_word <- function(bits) vapply(0:3, function(j) sum(bits[16 * j + 1:16] * 2^(0:15)), numeric(1))
word_left <- function(a, k) bits_word(c(rep(FALSE, k), word_bits(a)[seq_len(64 - k)]))
word_right <- function(a, k) bits_word(c(word_bits(a)[(k + 1):64], rep(FALSE, k)))
word_rotate <- function(a, k) {
  bits <- word_bits(a)
  bits_word(c(bits[(64 - k + 1):64], bits[1:(64 - k)]))
}

# The unit counts (n_units x n_draws) that draws under set.seed(seed) make.
reference_unit_counts <- function(seed, n_units, n_draws) {
  seeds <- with_seed(seed, lapply(seq_len(n_draws), function(d) {
    high <- floor(stats::runif(1) * 4294967296)
    low <- floor(stats::runif(1) * 4294967296)
    word(high, low)
  }))
  golden <- word_hex("9e3779b97f4a7c15")
  mix1 <- word_hex("bf58476d1ce4e5b9")
  mix2 <- word_hex("94d049bb133111eb")
  vapply(seeds, function(state) {
    s <- vector("list", 4)
    for (w in 1:4) {
      state <- word_add(state, golden)
      z <- word_times(word_xor(state, word_right(state, 30)), mix1)
      z <- word_times(word_xor(z, word_right(z, 27)), mix2)
      s[[w]] <- word_xor(z, word_right(z, 31))
    }
    nxt <- function() {
      result <- word_times(word_rotate(word_times(s[[2]], word(0, 5)), 7), word(0, 9))
      t <- word_left(s[[2]], 17)
      s[[3]] <<- word_xor(s[[3]], s[[1]])
      s[[4]] <<- word_xor(s[[4]], s[[2]])
      s[[2]] <<- word_xor(s[[2]], s[[3]])
      s[[1]] <<- word_xor(s[[1]], s[[4]])
      s[[3]] <<- word_xor(s[[3]], t)
      s[[4]] <<- word_rotate(s[[4]], 45)
      result
    }
    bound <- word(0, n_units)
    threshold <- (4294967296 - n_units) %% n_units
    counts <- integer(n_units)
    for (j in seq_len(n_units)) {
      repeat {
        r <- nxt()
        product <- word_times(c(r[3:4], 0, 0), bound)
        low <- product[1] + 65536 * product[2]
        if (low >= threshold) break
      }
      unit <- product[3] + 65536 * product[4] + 1
      counts[unit] <- counts[unit] + 1L
    }
    counts
  }, integer(n_units))
}
