#!/usr/bin/env bash
# check-package.sh: R CMD build + R CMD check --as-cran --no-manual, offline, with CRAN's
# -Wall -pedantic so that compiler warnings CRAN deems significant become WARNINGs.
# Fails on any ERROR or WARNING; prints every NOTE (CHECK_FAIL_ON_NOTE=1 makes NOTEs fatal).
# Ends with a "PASS: ..." or "FAIL: ..." line. The checkout is not written to.
# Usage: bash .ci/check-package.sh [PKGDIR]      (default: the checkout holding this script)
# Env: CHECK_BUILD_ARGS, CHECK_ARGS (extra arguments), CHECK_WORKDIR=dir (logs kept there),
#      CHECK_JOBS (parallel make jobs, default: number of cores)
set -euo pipefail

die() { echo "FAIL: check: $*"; exit 2; }
PKGDIR=${1:-$(dirname "${BASH_SOURCE[0]}")/..}
[ -f "$PKGDIR/DESCRIPTION" ] || die "no DESCRIPTION in '$PKGDIR'"
PKGDIR=$(cd "$PKGDIR" && pwd)
PKG=$(sed -n 's/^Package:[[:space:]]*//p' "$PKGDIR/DESCRIPTION" | tr -d '[:space:]')
VER=$(sed -n 's/^Version:[[:space:]]*//p' "$PKGDIR/DESCRIPTION" | tr -d '[:space:]')
[ -n "$PKG" ] && [ -n "$VER" ] || die "cannot read Package:/Version: from DESCRIPTION"
bash "$(dirname "${BASH_SOURCE[0]}")/deps" check || die "installing the Debian packages of the check failed"

KEEP=0
if [ -n "${CHECK_WORKDIR:-}" ]; then WORK=$CHECK_WORKDIR; rm -rf "$WORK"; mkdir -p "$WORK"; KEEP=1
else WORK=$(mktemp -d "${TMPDIR:-/tmp}/morvane-check.XXXXXX"); trap 'rm -rf "$WORK"' EXIT; fi
WORK=$(cd "$WORK" && pwd)

# CRAN's Debian flavours compile with -Wall -pedantic; a private Makevars keeps ~/.R/Makevars out.
for v in CFLAGS CXXFLAGS CXX11FLAGS CXX14FLAGS CXX17FLAGS CXX20FLAGS; do
  echo "$v += -Wall -pedantic"
done >"$WORK/Makevars.check"
export R_MAKEVARS_USER="$WORK/Makevars.check"
# Offline --as-cran: skip what needs CRAN's servers or an external clock; all else stays on.
export _R_CHECK_CRAN_INCOMING_=false _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=false
export NOT_CRAN=${NOT_CRAN:-false} MAKEFLAGS="-j${CHECK_JOBS:-$(nproc 2>/dev/null || echo 2)}"

echo "== check: $PKG $VER, work dir $WORK"
if ! compgen -G "$PKGDIR/tests/*.R" >/dev/null; then
  echo "   note: no tests/*.R driver (e.g. tests/testthat.R): R CMD check runs no tests"
fi
t0=$(date +%s)
cd "$WORK"
# shellcheck disable=SC2086
if ! R CMD build ${CHECK_BUILD_ARGS:-} "$PKGDIR" >build.log 2>&1; then
  cat build.log; echo "FAIL: check $PKG: R CMD build failed"; exit 1
fi
TARBALL="$WORK/${PKG}_${VER}.tar.gz"
[ -f "$TARBALL" ] || { cat build.log; die "tarball $(basename "$TARBALL") not produced"; }
t1=$(date +%s)
echo "   build took $((t1 - t0)) s"

set +e
# shellcheck disable=SC2086
R CMD check --as-cran --no-manual ${CHECK_ARGS:-} "$TARBALL" >check.out 2>&1 </dev/null
rc=$?
set -e
t2=$(date +%s)
echo "   check took $((t2 - t1)) s (exit code $rc)"
LOG="$WORK/$PKG.Rcheck/00check.log"
[ -f "$LOG" ] || { cat check.out; echo "FAIL: check $PKG: no 00check.log"; exit 1; }

# Every check item that did not end in OK, with its detail lines.
awk '/^\* /{show = ($0 ~ /(NOTE|WARNING|ERROR)$/)} show' "$LOG" >problems.txt || true
STATUS=$(grep '^Status:' "$LOG" | tail -n 1 || true)
[ -n "$STATUS" ] || STATUS="Status: (none, check aborted)"
if [ -s problems.txt ]; then echo "---- check items not OK:"; cat problems.txt; echo "----"; fi
for f in "$PKG.Rcheck"/tests/*.Rout.fail; do
  # the R session from the first command on (no start-up banner), at most its last 60 lines
  [ -f "$f" ] && { echo "---- $(basename "$f"):"; sed -n '/^> /,$p' "$f" | tail -n 60; }
done
if grep -q -E 'ERROR|WARNING' <<<"$STATUS" || [ "$STATUS" = "Status: (none, check aborted)" ]; then
  [ -s problems.txt ] || tail -n 30 check.out
fi
[ "$KEEP" = 1 ] && echo "   logs kept in $WORK"
if grep -q -E 'ERROR|WARNING' <<<"$STATUS" || [ "$STATUS" = "Status: (none, check aborted)" ]; then
  echo "FAIL: check $PKG: R CMD check --as-cran ${STATUS#Status: }"; exit 1
fi
if grep -q 'NOTE' <<<"$STATUS" && [ "${CHECK_FAIL_ON_NOTE:-0}" = 1 ]; then
  echo "FAIL: check $PKG: R CMD check --as-cran ${STATUS#Status: } (CHECK_FAIL_ON_NOTE=1)"; exit 1
fi
echo "PASS: check $PKG: R CMD check --as-cran ${STATUS#Status: }"
