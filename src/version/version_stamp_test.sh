#!/usr/bin/env bash
# The build's commit is looked up at build time: a new commit rewrites version.cc, a build
# with nothing new leaves it (and so everything built from it) untouched.
#   version_stamp_test.sh CMAKE GIT version_stamp.cmake
set -euo pipefail
cmake="$1" git="$2" script="$3"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

printf 'commit=@CORVANE_COMMIT@\ndate=@CORVANE_BUILD_DATE@\nversion=@CORVANE_VERSION@\n' \
  >"$dir/template"
stamp() {  # [extra -D...] runs the script for the checkout in $dir/src
  "$cmake" -DSOURCE_DIR="$dir/src" -DTEMPLATE="$dir/template" -DOUTPUT="$dir/version.cc" \
    -DGIT_EXECUTABLE="$git" -DCORVANE_VERSION=1.0 "$@" -P "$script"
}
commit() {
  "$git" -C "$dir/src" -c user.name=t -c user.email=t@t commit -q --allow-empty -m "$1"
  "$git" -C "$dir/src" rev-parse --short=7 HEAD
}

mkdir "$dir/src"
"$git" -C "$dir/src" init -q
first=$(commit one)
stamp
grep -qx "commit=$first" "$dir/version.cc" || fail "first commit not written: $(cat "$dir/version.cc")"
grep -Eqx 'date=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z' "$dir/version.cc" ||
  fail "date not RFC 3339 UTC: $(cat "$dir/version.cc")"

# Nothing new: the file is not written again.
before=$(stat -c %y "$dir/version.cc")
stamp
[ "$(stat -c %y "$dir/version.cc")" = "$before" ] || fail "rewritten without a new commit"

# A pull (a new commit): the next build reports it.
second=$(commit two)
stamp
grep -qx "commit=$second" "$dir/version.cc" || fail "new commit not written: $(cat "$dir/version.cc")"

# A changed setting rewrites too; SOURCE_DATE_EPOCH fixes the date.
SOURCE_DATE_EPOCH=86400 stamp -DCORVANE_VERSION=1.1
grep -qx "version=1.1" "$dir/version.cc" || fail "setting change not written"
grep -qx "date=1970-01-02T00:00:00Z" "$dir/version.cc" || fail "SOURCE_DATE_EPOCH not honoured"

# Outside a checkout.
rm -rf "$dir/src/.git"
stamp
grep -qx "commit=unknown" "$dir/version.cc" || fail "no checkout: $(cat "$dir/version.cc")"
echo PASS
