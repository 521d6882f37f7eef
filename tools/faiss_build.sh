#!/usr/bin/env bash
# FAISS built for this processor. Fetches Debian's source package of FAISS
# (faiss 1.11.0-3 from Debian 13 "trixie" main, Debian's patches applied),
# builds it once at FAISS's highest level this processor runs (avx512 with
# AVX512F/CD/VL/DQ/BW, else avx2) as a static, position-independent Release
# archive and puts it, with the headers of the same tree, into DIR:
#   DIR/lib/libfaiss_<level>.a, DIR/include/faiss/..., DIR/stamp
# The stamp names the source version and the level; a processor without the
# stamped level rebuilds at its own, so a checkout never links code that its
# processor cannot run. The source comes through a source list and apt state
# of its own under DIR/apt (the machine's own Debian mirror and keyring, suite
# trixie), so the machine's apt configuration and package lists stay as they
# are. Without AVX2, or when the source cannot be fetched or built, it says so
# in one line and leaves DIR without an archive: the package then links
# Debian 12's generic libfaiss.a (1.7.3).
# Usage: tools/faiss_build.sh DIR [JOBS]
set -u

dir=${1:?usage: faiss_build.sh DIR [JOBS]}
jobs=${2:-$(nproc 2>/dev/null || echo 4)}
mkdir -p "$dir" || exit 1
dir=$(cd "$dir" && pwd)
log=$dir/build.log
stamp=$dir/stamp
failed=$dir/failed

# The source package built, from this suite of the machine's Debian mirror.
source_id="faiss=1.11.0-3"
suite=trixie

fallback() {
  echo "FAISS: linking Debian's generic libfaiss.a ($1)"
  exit 0
}
# An archive for a level this processor lacks must not stay linkable.
drop_build() { rm -rf "$dir/lib" "$dir/include" "$dir/src" "$dir/build" "$stamp"; }

# FAISS's levels compile with these flags: avx2 with -mavx2 -mfma -mf16c
# -mpopcnt, avx512 with those and -mavx512f/cd/vl/dq/bw.
flags=" $(grep -m1 '^flags' /proc/cpuinfo 2>/dev/null | cut -d: -f2) "
has_all() {
  local f
  for f in "$@"; do case "$flags" in *" $f "*) ;; *) return 1 ;; esac; done
}
if ! has_all avx2 fma f16c popcnt; then
  drop_build
  fallback "this processor has no AVX2"
fi
level=avx2
has_all avx512f avx512cd avx512vl avx512dq avx512bw && level=avx512
archive=libfaiss_$level.a
want="$source_id $level"

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -f "$dir/lib/$archive" ]; then
  echo "FAISS: $level build of ${source_id/=/ } in $dir (already built)"
  exit 0
fi
drop_build
if [ -f "$failed" ] && [ "$(cat "$failed")" = "$want" ]; then
  fallback "the $level build failed before, see $log; remove $dir to retry"
fi
rm -f "$failed"
: > "$log"

# Build tools, from Debian like the rest of the set-up.
tools="cmake g++ make dpkg-dev xz-utils libopenblas-dev"
missing=""
for p in $tools; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done
if [ -n "$missing" ]; then
  [ "$(id -u)" = 0 ] || fallback "missing build tools:$missing (install them as root)"
  echo "installing:$missing"
  { apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -qq --no-install-recommends $missing; } >> "$log" 2>&1 ||
    fallback "could not install the build tools:$missing, see $log"
fi

# The machine's own Debian mirror and keyring: the first "deb" entry of its
# sources (one-line or deb822 form) that carries this release's main component.
codename=$(. /etc/os-release 2>/dev/null; echo "${VERSION_CODENAME:-}")
[ -n "$codename" ] || fallback "no release codename in /etc/os-release"
eval "$(apt-config shell SRC_LIST Dir::Etc::sourcelist/f SRC_PARTS Dir::Etc::sourceparts/d)"
src_files=()
[ -f "${SRC_LIST:-}" ] && src_files+=("$SRC_LIST")
for f in "${SRC_PARTS:-/etc/apt/sources.list.d/}"*.list "${SRC_PARTS:-/etc/apt/sources.list.d/}"*.sources; do
  [ -f "$f" ] && src_files+=("$f")
done
[ ${#src_files[@]} -gt 0 ] || fallback "the machine has no apt sources"
mirror=$(awk -v suite="$codename" '
  function has(list, word,   n, i, parts) {
    n = split(list, parts, /[ \t]+/)
    for (i = 1; i <= n; i++) if (parts[i] == word) return 1
    return 0
  }
  function take(uri, key) { if (!found) { print uri "\t" key; found = 1 } }
  function stanza_end() {
    if (types != "" && has(types, "deb") && has(suites, suite) && has(comps, "main") &&
        tolower(enabled) != "no")
      take(uris, keyring)
    types = uris = suites = comps = keyring = enabled = ""
  }
  FNR == 1 { stanza_end(); deb822 = (FILENAME ~ /\.sources$/) }
  /^[ \t]*#/ { next }
  !deb822 {
    line = $0; keyring = ""
    if ($1 != "deb") next
    if (match(line, /\[[^]]*\]/)) {
      opts = substr(line, RSTART + 1, RLENGTH - 2)
      line = substr(line, 1, RSTART - 1) substr(line, RSTART + RLENGTH)
      if (match(opts, /signed-by=[^ \t]+/)) keyring = substr(opts, RSTART + 10, RLENGTH - 10)
    }
    n = split(line, w, /[ \t]+/)
    rest = ""
    for (i = 4; i <= n; i++) rest = rest " " w[i]
    if (w[3] == suite && has(rest, "main")) take(w[2], keyring)
    next
  }
  /^[ \t]*$/ { stanza_end(); next }
  /^Types:/ { sub(/^Types:[ \t]*/, ""); types = $0; next }
  /^URIs:/ { sub(/^URIs:[ \t]*/, ""); split($0, u, /[ \t]+/); uris = u[1]; next }
  /^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0; next }
  /^Components:/ { sub(/^Components:[ \t]*/, ""); comps = $0; next }
  /^Enabled:/ { sub(/^Enabled:[ \t]*/, ""); enabled = $0; next }
  /^Signed-By:[ \t]*\// { sub(/^Signed-By:[ \t]*/, ""); keyring = $1; next }
  END { stanza_end() }
' "${src_files[@]}")
[ -n "$mirror" ] || fallback "no Debian $codename main entry in the machine's apt sources"
uri=${mirror%%$'\t'*}
keyring=${mirror#*$'\t'}

apt_dir=$dir/apt
rm -rf "$apt_dir"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d" "$dir/src"
echo "deb-src ${keyring:+[signed-by=$keyring] }$uri $suite main" > "$apt_dir/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list"
          -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
          -o "Dir::State::Lists=$apt_dir/lists"
          -o "Dir::Cache=$apt_dir/cache"
          -o "APT::Get::Only-Source=true"
          -o "Acquire::Retries=2" -o "Acquire::http::Timeout=30")
# Files land in a project folder that apt's unprivileged download user may not reach.
[ "$(id -u)" = 0 ] && apt_opts+=(-o "APT::Sandbox::User=root")

start=$(date +%s)
echo "FAISS: fetching Debian's source of ${source_id/=/ } ($suite) from $uri ..."
{ apt-get "${apt_opts[@]}" update &&
  (cd "$dir/src" && apt-get "${apt_opts[@]}" source "$source_id"); } >> "$log" 2>&1 ||
  fallback "the source package ${source_id/=/ } could not be fetched, see $log"
tree=$(find "$dir/src" -mindepth 1 -maxdepth 1 -type d | head -n 1)
[ -n "$tree" ] && [ -f "$tree/faiss/CMakeLists.txt" ] ||
  fallback "the fetched source has no FAISS tree, see $log"

build_failed() {
  drop_build
  echo "$want" > "$failed"
  fallback "the $level build failed, see $log"
}
echo "FAISS: building the $level archive with $jobs jobs ..."
cmake -S "$tree" -B "$dir/build" -DCMAKE_BUILD_TYPE=Release \
  -DFAISS_OPT_LEVEL=$level -DFAISS_ENABLE_GPU=OFF -DFAISS_ENABLE_PYTHON=OFF \
  -DFAISS_ENABLE_C_API=OFF -DFAISS_ENABLE_EXTRAS=OFF -DFAISS_ENABLE_MKL=OFF -DBUILD_TESTING=OFF \
  -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON >> "$log" 2>&1 || build_failed
# Only this level's library: the generic fallback is Debian's.
cmake --build "$dir/build" --target faiss_$level -j "$jobs" >> "$log" 2>&1 || build_failed
built=$(find "$dir/build" -name "$archive" | head -n 1)
[ -n "$built" ] || build_failed

mkdir -p "$dir/lib" "$dir/include"
cp "$built" "$dir/lib/$archive" || build_failed
# The headers of the same tree, laid out as FAISS installs them.
(cd "$tree" && find faiss -name '*.h' ! -path 'faiss/gpu/*' ! -path 'faiss/python/*' \
   -exec cp --parents {} "$dir/include/" \;) || build_failed
rm -rf "$dir/build" "$dir/src" "$apt_dir"
echo "$want" > "$stamp"
echo "FAISS: built ${source_id/=/ } from Debian's source at the $level level into $dir in $(( $(date +%s) - start )) s"
