# Shortens ctest's listing for a log that may be kept only in part: drops the
# starts and the passed tests (counted every 500), and keeps a failed test's
# output to its first and last 150 lines.
function flush(   i, from) {
  if (kept > head + tail) {
    print "[... " (kept - head - tail) " lines of this output left out ...]"
    from = kept - tail + 1
  } else {
    from = head + 1
  }
  for (i = from; i <= kept; i++) print ring[i % tail]
  kept = 0; inBlock = 0; fflush()
}
BEGIN { head = 150; tail = 150 }
/^ *Start +[0-9]+: / { if (inBlock) flush(); next }
/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
  if (inBlock) flush()
  if ($0 ~ / +Passed +[0-9.]+ sec$/) {
    if (++passed % 500 == 0) { print "ctest: " passed " tests passed so far"; fflush() }
    next
  }
  print; fflush(); inBlock = 1; next
}
/^[0-9]+% tests passed/ { if (inBlock) flush() }
{
  if (!inBlock) { print; fflush(); next }
  kept++
  if (kept <= head) { print; fflush() } else ring[kept % tail] = $0
}
END { if (inBlock) flush() }
