#!/usr/bin/env bash
# The installed package as an application meets it. Installs this build tree
# into a scratch prefix, checks the layout (libraries with their SONAME links,
# headers, data, every program of tools/ with its help text, CMake and
# pkg-config packages) and that the programs find the library through their
# run path; stages the same installation with DESTDIR; then builds a small
# application from outside the source tree twice, with find_package and with
# pkg-config and a plain compiler line, and runs both against the installed
# kvnfeed; the installed kvnwatch reads the installed field dictionary.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR LIBRARY (kvnrt or kvnrtd);
# KVN_SANITIZER_FLAGS, when set, are added to the application's build.
set -euo pipefail
build=$1 src=$2 lib=$3
flags=${KVN_SANITIZER_FLAGS:-}
. "$src/scripts/feed.bash"

work=$(mktemp -d "${TMPDIR:-/tmp}/kvn_install.XXXXXX")
cleanup() {
  feed_stop
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# Runs a command with its output in a log, shown only when it fails.
quiet() {
  local log=$work/step.log
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "$*"; }
}
# Whether text $1 has a line matching the extended regular expression $2
# (no pipe: with pipefail, grep -q ending early would fail the writer).
matches() { grep -Eq -- "$2" <<<"$1"; }
unset LD_LIBRARY_PATH KVN_FIELD_DICTIONARY

# Checks the layout under a prefix: $1 the prefix.
check_layout() {
  local p=$1 f d name
  [ "$(readlink "$p/lib/lib$lib.so")" = "lib$lib.so.1" ] || fail "lib$lib.so does not link to lib$lib.so.1"
  [ -f "$p/lib/lib$lib.so.1" ] || fail "lib$lib.so.1 missing"
  matches "$(readelf -d "$p/lib/lib$lib.so.1")" "SONAME.*\[lib$lib\.so\.1\]" || fail "SONAME of lib$lib"
  for f in lib/cmake/kvnrt/kvnrt-config.cmake lib/cmake/kvnrt/kvnrt-config-version.cmake \
    "lib/cmake/kvnrt/$lib-targets.cmake" "lib/pkgconfig/$lib.pc"; do
    [ -f "$p/$f" ] || fail "$f missing"
  done
  (cd "$src/include" && find . -type f) | while read -r f; do
    cmp -s "$src/include/$f" "$p/include/$f" || fail "header include/${f#./} not installed"
  done
  (cd "$src/data" && find . -type f) | while read -r f; do
    cmp -s "$src/data/$f" "$p/share/kvnrt/$f" || fail "data file ${f#./} not in share/kvnrt"
  done
  # One program per tool directory, named after it; kvnbridge only where the
  # NATS fan-out is built.
  for d in "$src"/tools/*/CMakeLists.txt; do
    name=$(basename "$(dirname "$d")")
    if [ "$name" = kvnbridge ] && ! grep -q '^KVN_NATS:BOOL=ON$' "$build/CMakeCache.txt"; then
      continue
    fi
    [ -x "$p/bin/$name" ] || fail "program $name not installed"
    matches "$(cat "$p/share/doc/kvnrt/$name.txt")" "$name" ||
      fail "share/doc/kvnrt/$name.txt does not hold the help of $name"
  done
}

prefix=$work/prefix
quiet cmake --install "$build" --prefix "$prefix"
check_layout "$prefix"
matches "$(ldd "$prefix/bin/kvnfeed")" "lib$lib\.so\.1 => $prefix/bin/\.\./lib/" ||
  fail "kvnfeed does not find lib$lib in $prefix/lib: $(ldd "$prefix/bin/kvnfeed")"

# The Python module, where this tree built it: Debian's python3 imports it
# from the prefix's dist-packages, the extension finds the library through
# its run path, and the package reads the prefix's field dictionary.
if compgen -G "$build/python/kvnrt/_kvnrt*.so" >/dev/null; then
  pydir=$(echo "$prefix"/lib/python3.*/dist-packages)
  for f in __init__.py __init__.pyi py.typed; do
    [ -f "$pydir/kvnrt/$f" ] || fail "no kvnrt/$f in $pydir"
  done
  out=$(cd "$work" && PYTHONPATH=$pydir /usr/bin/python3 -c \
    'import kvnrt; print(kvnrt.__file__, kvnrt.field_id("BID_1"), kvnrt.dictionary_path())') ||
    fail "the installed Python module does not import"
  matches "$out" "^$pydir/kvnrt/__init__\.py 100 $prefix/lib/python3\.[0-9]+/dist-packages/kvnrt/\.\./\.\./\.\./\.\./share/kvnrt/fields\.xml$" ||
    fail "the installed Python module: $out"
  matches "$(ldd "$pydir"/kvnrt/_kvnrt*.so)" "lib$lib\.so\.1 => $pydir/kvnrt/\.\./\.\./\.\./" ||
    fail "the Python module does not find lib$lib in $prefix/lib: $(ldd "$pydir"/kvnrt/_kvnrt*.so)"
fi

# pkg-config passes the .pc file's paths on as they stand: they must be
# normalised, also when the prefix given was not.
messy=$work/./scratch/../prefix/
quiet cmake --install "$build" --prefix "$messy"
for v in --cflags --libs --variable=libdir --variable=datadir; do
  out=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config "$v" "$lib")
  matches "$out" "$prefix/" || fail "pkg-config $v $lib does not name $prefix: $out"
  ! matches "$out" '/\.\.?/|//' || fail "pkg-config $v $lib is not normalised: $out"
done

# Staged: the configured prefix below DESTDIR, read with the sysroot set.
configured=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
DESTDIR=$work/stage quiet cmake --install "$build"
check_layout "$work/stage$configured"
out=$(PKG_CONFIG_SYSROOT_DIR=$work/stage PKG_CONFIG_PATH=$work/stage$configured/lib/pkgconfig \
  pkg-config --cflags "$lib")
matches "$out" "^-I$work/stage$configured/include " || fail "staged $lib.pc: $out"

# The application, with CMake.
CXXFLAGS=$flags LDFLAGS=$flags quiet cmake -S "$src/tests/install/consumer" -B "$work/with-cmake" \
  -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DKVNRT_TARGET="kvnrt::$lib"
quiet cmake --build "$work/with-cmake"
# The package's paths reach the compiler and linker lines normalised.
flags_used=$(grep -ho -- "[^ ]*$prefix[^ ]*" "$work/with-cmake/build.ninja" || true)
[ -n "$flags_used" ] || fail "the CMake build names nothing under $prefix"
! matches "$flags_used" '/\.\.?/|//' || fail "CMake package paths are not normalised: $flags_used"
# With pkg-config and one compiler line.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# shellcheck disable=SC2046,SC2086
quiet g++ -std=c++17 $flags -o "$work/quote-pc" "$src/tests/install/consumer/quote.cpp" \
  $(pkg-config --cflags --libs "$lib") -Wl,-rpath,"$(pkg-config --variable=libdir "$lib")"

feed_start "$prefix/bin/kvnfeed" "$work" --rate 0 --keepalive-idle 0 || fail "kvnfeed did not start"
for app in "$work/with-cmake/quote" "$work/quote-pc"; do
  matches "$(ldd "$app")" "lib$lib\.so\.1 => $prefix/" || fail "$app does not use $prefix/lib: $(ldd "$app")"
  out=$(timeout 30 "$app" "127.0.0.1:$FEED_PORT" demo demo KVN1 SIM0001) || fail "$app exited with $?"
  matches "$out" '^SIM0001 bid [0-9.]+ ask [0-9.]+$' || fail "$app printed: $out"
  # A refused login is what connect returns, and the application says so.
  if out=$(timeout 30 "$app" "127.0.0.1:$FEED_PORT" demo wrong KVN1 SIM0001 2>&1); then
    fail "$app succeeded with a wrong password"
  fi
  matches "$out" '^connect failed: -' || fail "$app with a wrong password printed: $out"
done
# The installed kvnwatch names fields from the dictionary of its own prefix
# (marked here), wherever that prefix is.
sed -i 's/name="BID_1"/name="SCRATCH_BID"/' "$prefix/share/kvnrt/fields.xml"
out=$(timeout 30 "$prefix/bin/kvnwatch" -c "demo:demo@127.0.0.1:$FEED_PORT" --duration 1 SIM0001 2>&1) ||
  fail "installed kvnwatch: $out"
matches "$out" "IMAGE .*SCRATCH_BID=" || fail "installed kvnwatch did not use its prefix's dictionary: $out"
echo "PASS"
