# Shared by the whole-binary test scripts: comparisons that report every mismatch and a
# closing verdict. Source it, call the checks, end with `finish`.

failures=0

# expect_eq DESCRIPTION GOT WANT
expect_eq() {
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1"
    diff <(printf '%s\n' "$3") <(printf '%s\n' "$2") | sed 's/^/    /'
    failures=$((failures + 1))
  fi
}

# expect_match DESCRIPTION GOT EXTENDED-REGEX
expect_match() {
  if ! printf '%s' "$2" | grep -Eq -- "$3"; then
    echo "FAIL: $1: /$3/ not found in:"
    printf '%s\n' "$2" | sed 's/^/    /'
    failures=$((failures + 1))
  fi
}

# skip REASON: ends the script as skipped (ctest's SKIP_RETURN_CODE).
skip() {
  echo "SKIP: $1"
  exit 77
}

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
}
