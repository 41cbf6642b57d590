#!/usr/bin/env bash
# The shortened suite listing keeps what a failure needs: the failed test's
# line, the start and end of its output, the summary; passed tests are counted.
set -euo pipefail
awkFile="$(dirname "${BASH_SOURCE[0]}")/ctest-brief.awk"
listing() {
  echo "Test project /x"
  for i in $(seq 1 1000); do
    echo "      Start $i: Suite.Passing$i"
    echo "$i/1001 Test #$i: Suite.Passing$i ..........   Passed    0.01 sec"
  done
  echo "      Start 1001: Suite.Failing"
  echo "1001/1001 Test #1001: Suite.Failing ....***Failed    1.00 sec"
  for i in $(seq 1 1000); do echo "output line $i"; done
  echo ""
  echo "99% tests passed, 1 tests failed out of 1001"
  echo "The following tests FAILED:"
  echo "	1001 - Suite.Failing (Failed)"
}
out=$(listing | awk -f "$awkFile")
fail() { echo "ctest-brief-test: $1"; echo "$out" | head -20; exit 1; }
grep -q -F "Test #1001: Suite.Failing ....***Failed" <<<"$out" || fail "the failed test's line is missing"
grep -q -x "output line 1" <<<"$out" || fail "the output's first line is missing"
grep -q -x "output line 150" <<<"$out" || fail "the output's 150th line is missing"
! grep -q -x "output line 151" <<<"$out" || fail "line 151 should be left out"
grep -q -F "[... 701 lines of this output left out ...]" <<<"$out" || fail "the left-out count is missing"
# the blank line ctest ends an output with is the block's last
! grep -q -x "output line 851" <<<"$out" || fail "line 851 should be left out"
grep -q -x "output line 852" <<<"$out" || fail "the last 150 lines should start at 852"
grep -q -x "output line 1000" <<<"$out" || fail "the output's last line is missing"
grep -q -x "ctest: 1000 tests passed so far" <<<"$out" || fail "the passed count is missing"
! grep -q -e "Passed    0.01 sec" -e "Start 1:" <<<"$out" || fail "passed tests or starts are shown"
grep -q -x "99% tests passed, 1 tests failed out of 1001" <<<"$out" || fail "the summary is missing"
grep -q -F "1001 - Suite.Failing (Failed)" <<<"$out" || fail "the failed list is missing"
lines=$(wc -l <<<"$out")
[ "$lines" -lt 320 ] || fail "$lines lines shown"
echo "ctest-brief-test: passed"
