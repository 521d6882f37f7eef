#!/usr/bin/env bash
# FAISS built for this processor. Fetches Debian's source package of the FAISS
# version that libfaiss-dev installs (Debian's patches applied), builds FAISS's
# own AVX2 level once as a static, position-independent archive and puts it,
# with the headers of the same tree, into DIR:
#   DIR/lib/libfaiss_avx2.a, DIR/include/faiss/..., DIR/stamp
# The source comes through a source list of its own under DIR/apt (the mirror
# of the machine's own Debian entry), so the machine's apt configuration and
# package lists stay as they are. Without AVX2, or when the source cannot be
# fetched or built, it says so in one line and leaves DIR without an archive:
# the package then links Debian's generic libfaiss.a.
# Usage: tools/faiss_avx2_build.sh DIR [JOBS]
set -u

dir=${1:?usage: faiss_avx2_build.sh DIR [JOBS]}
jobs=${2:-$(nproc 2>/dev/null || echo 4)}
mkdir -p "$dir" || exit 1
dir=$(cd "$dir" && pwd)
log=$dir/build.log
stamp=$dir/stamp
failed=$dir/failed

fallback() {
  echo "FAISS: linking Debian's generic libfaiss.a ($1)"
  exit 0
}

# FAISS's AVX2 level compiles with -mavx2 -mfma -mf16c -mpopcnt.
flags=$(grep -m1 '^flags' /proc/cpuinfo 2>/dev/null)
for f in avx2 fma f16c popcnt; do
  case " $flags " in *" $f "*) ;; *) fallback "this processor has no ${f^^}" ;; esac
done

source_id=$(dpkg-query -W -f='${source:Package}=${source:Version}' libfaiss-dev 2>/dev/null)
[ -n "$source_id" ] || fallback "libfaiss-dev is not installed, so its source version is unknown"
want="$source_id avx2"

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -f "$dir/lib/libfaiss_avx2.a" ]; then
  echo "FAISS: AVX2 build of ${source_id/=/ } in $dir (already built)"
  exit 0
fi
if [ -f "$failed" ] && [ "$(cat "$failed")" = "$want" ]; then
  fallback "the AVX2 build failed before, see $log; remove $dir to retry"
fi
rm -rf "$dir/lib" "$dir/include" "$dir/src" "$dir/build" "$stamp" "$failed"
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

# The machine's own Debian mirror: the first "deb" entry of its sources (one-line
# or deb822 form) that carries this release's main component.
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
echo "deb-src ${keyring:+[signed-by=$keyring] }$uri $codename main" > "$apt_dir/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list"
          -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
          -o "Dir::State::Lists=$apt_dir/lists"
          -o "Dir::Cache=$apt_dir/cache"
          -o "APT::Get::Only-Source=true"
          -o "Acquire::Retries=2" -o "Acquire::http::Timeout=30")
# Files land in a project folder that apt's unprivileged download user may not reach.
[ "$(id -u)" = 0 ] && apt_opts+=(-o "APT::Sandbox::User=root")

start=$(date +%s)
echo "FAISS: fetching Debian's source of ${source_id/=/ } from $uri ..."
{ apt-get "${apt_opts[@]}" update &&
  (cd "$dir/src" && apt-get "${apt_opts[@]}" source "$source_id"); } >> "$log" 2>&1 ||
  fallback "the source package ${source_id/=/ } could not be fetched, see $log"
tree=$(find "$dir/src" -mindepth 1 -maxdepth 1 -type d | head -n 1)
[ -n "$tree" ] && [ -f "$tree/faiss/CMakeLists.txt" ] ||
  fallback "the fetched source has no FAISS tree, see $log"

build_failed() {
  echo "$want" > "$failed"
  fallback "the AVX2 build failed, see $log"
}
echo "FAISS: building the AVX2 archive with $jobs jobs ..."
cmake -S "$tree" -B "$dir/build" -DCMAKE_BUILD_TYPE=Release \
  -DFAISS_OPT_LEVEL=avx2 -DFAISS_ENABLE_GPU=OFF -DFAISS_ENABLE_PYTHON=OFF \
  -DFAISS_ENABLE_C_API=OFF -DBUILD_TESTING=OFF -DBUILD_SHARED_LIBS=OFF \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON >> "$log" 2>&1 || build_failed
# Only the AVX2 library: the generic one is Debian's.
cmake --build "$dir/build" --target faiss_avx2 -j "$jobs" >> "$log" 2>&1 || build_failed
built=$(find "$dir/build" -name 'libfaiss_avx2.a' | head -n 1)
[ -n "$built" ] || build_failed

mkdir -p "$dir/lib" "$dir/include"
cp "$built" "$dir/lib/libfaiss_avx2.a" || build_failed
# The headers of the same tree, laid out as FAISS installs them.
(cd "$tree" && find faiss -name '*.h' ! -path 'faiss/gpu/*' ! -path 'faiss/python/*' \
   -exec cp --parents {} "$dir/include/" \;) || build_failed
rm -rf "$dir/build" "$dir/src" "$apt_dir"
echo "$want" > "$stamp"
echo "FAISS: built ${source_id/=/ } from Debian's source at the AVX2 level into $dir in $(( $(date +%s) - start )) s"
