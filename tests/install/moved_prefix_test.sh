#!/usr/bin/env bash
# Installs the build to a temporary prefix, moves the tree elsewhere and runs
# the installed effect-host from there: with LD_LIBRARY_PATH unset, with the
# build folder hidden under an empty file system in a mount namespace of its
# own where one can be made, and always with the dynamic loader's trace
# showing that every library of ours resolves inside the moved tree.
#   moved_prefix_test.sh CMAKE BUILD_DIR BINDIR DATADIR VERSION
# BINDIR and DATADIR are the install folders relative to the prefix.
set -euo pipefail

cmake=$1 build=$2 bindir=$3 datadir=$4 version=$5
build=$(cd "$build" && pwd -P)

tmp=$(mktemp -d "${TMPDIR:-/tmp}/sorvanel-install.XXXXXX")
tmp=$(cd "$tmp" && pwd -P)
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "FAIL: $*"
  exit 1
}

# ------------------------------------------------------------- the install

env -u DESTDIR "$cmake" --install "$build" --prefix "$tmp/staged" >"$tmp/install.log" 2>&1 ||
  fail "cmake --install: $(cat "$tmp/install.log")"

# What a node needs and nothing else: no tests, no benchmarks.
expected=$(printf '%s\n' "$bindir/effect-host" "$bindir/Sorvanel.aex" \
  "$bindir/libsorvanel_platform.so" "$datadir/glow-chunks.sbatch" | sort)
installed=$(cd "$tmp/staged" && find . ! -type d | sed 's|^\./||' | sort)
[[ $installed == "$expected" ]] ||
  fail "installed files differ from what a node needs:$(diff <(echo "$expected") <(echo "$installed"))"
for program in "$bindir/effect-host" "$datadir/glow-chunks.sbatch"; do
  [[ -x $tmp/staged/$program ]] || fail "$program is installed without execute permission"
done

# Every RUNPATH entry, installed and in the build folder, is relative to the
# file itself. An empty entry would search the working folder.
runpath_entries() {
  readelf -d "$1" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p' | tr ':' '\n'
}
for elf in "$tmp/staged/$bindir/effect-host" "$tmp/staged/$bindir/Sorvanel.aex" \
  "$tmp/staged/$bindir/libsorvanel_platform.so" "$build/bin/effect-host" "$build/bin/Sorvanel.aex"; do
  while IFS= read -r entry; do
    # shellcheck disable=SC2016 # $ORIGIN is the loader's, not the shell's
    [[ $entry == '$ORIGIN' || $entry == '$ORIGIN/'* ]] ||
      fail "${elf#"$tmp/"}: RUNPATH entry '$entry' is not relative to the file"
  done < <(runpath_entries "$elf")
done

# ------------------------------------------------------- the moved tree

mkdir -p "$tmp/moved/tools" "$tmp/out"
mv "$tmp/staged" "$tmp/moved/tools/sorvanel"
prefix=$tmp/moved/tools/sorvanel
host=$prefix/$bindir/effect-host

# A mount namespace where the build folder is an empty file system: as root,
# else as root of a user namespace of our own.
# shellcheck disable=SC2016 # expanded by the shell in the namespace
in_namespace='mount -t tmpfs -o size=4k hidden "$1" && shift && exec "$@"'
hide=()
case $tmp/ in
  "$build"/*) echo "note: the temporary folder is inside the build folder, which stays visible" ;;
  *)
    for attempt in "unshare -m" "unshare -r -m"; do
      # shellcheck disable=SC2086 # the attempt is a command and its options
      if $attempt sh -c "$in_namespace" sh "$build" test ! -e "$build/bin" 2>/dev/null; then
        read -ra hide <<<"$attempt"
        break
      fi
    done
    ((${#hide[@]})) || echo "note: no mount namespace here; the build folder stays visible"
    ;;
esac

# Runs a command with no LD_LIBRARY_PATH and, where it can, the build folder hidden.
isolated() {
  if ((${#hide[@]})); then
    env -u LD_LIBRARY_PATH "${hide[@]}" sh -c "$in_namespace" sh "$build" "$@"
  else
    env -u LD_LIBRARY_PATH "$@"
  fi
}

isolated "$host" --version >"$tmp/version.out" 2>&1 || fail "--version: $(cat "$tmp/version.out")"
grep -qF "$version" "$tmp/version.out" || fail "--version does not name $version: $(cat "$tmp/version.out")"

# about loads the plug-in from its default place, beside effect-host.
isolated "$host" about >"$tmp/about.out" 2>&1 || fail "about: $(cat "$tmp/about.out")"
grep -q Sorvanel "$tmp/about.out" || fail "about does not describe Sorvanel: $(cat "$tmp/about.out")"

isolated env LD_DEBUG=libs "$host" render --width 64 --height 32 -o "$tmp/out/x.png" \
  >"$tmp/render.out" 2>"$tmp/render.err" ||
  fail "render: $(cat "$tmp/render.out" "$tmp/render.err" | grep -v '^ *[0-9]*:' | tail -n 5)"
# The PNG header's width and height, big-endian after the 16 bytes before them.
read -ra size < <(od -An -tu1 -j16 -N8 "$tmp/out/x.png")
width=$(((size[0] << 24) | (size[1] << 16) | (size[2] << 8) | size[3]))
height=$(((size[4] << 24) | (size[5] << 16) | (size[6] << 8) | size[7]))
[[ $width == 64 && $height == 32 ]] || fail "the render is ${width}x$height, not 64x32"

# The loader's trace: the platform library and the plug-in come from the
# moved tree, and nothing is looked for in the build folder.
for library in "$prefix/$bindir/libsorvanel_platform.so" "$prefix/$bindir/Sorvanel.aex"; do
  grep -qF "calling init: $library" "$tmp/render.err" ||
    fail "${library#"$prefix/"} was not loaded from the moved tree: $(grep -F 'calling init:' "$tmp/render.err" | grep -F -e sorvanel -e Sorvanel)"
done
if grep -qF "$build" "$tmp/render.err"; then
  fail "the loader looked in the build folder: $(grep -F "$build" "$tmp/render.err" | head -n 3)"
fi

# Another host loading the plug-in finds the platform library through the
# plug-in's own RUNPATH.
isolated ldd "$prefix/$bindir/Sorvanel.aex" >"$tmp/ldd.out" 2>&1 || fail "ldd: $(cat "$tmp/ldd.out")"
if grep -q 'not found' "$tmp/ldd.out"; then
  fail "the plug-in's libraries do not all resolve: $(grep 'not found' "$tmp/ldd.out")"
fi
grep -qF "libsorvanel_platform.so => $prefix/$bindir/libsorvanel_platform.so " "$tmp/ldd.out" ||
  fail "the plug-in does not resolve the platform library in the moved tree: $(cat "$tmp/ldd.out")"
