#!/usr/bin/env bash
# Runs each case of bench/faiss_guard_cases.cpp (the inputs on which FAISS
# 1.7.3 crashed, aborted, hung or refused) against Debian's generic
# libfaiss.a (1.7.3) and the set-up's build in .faiss/ (1.11.0), one process
# per case, 30 s and 4 GiB at most each, single-threaded (OMP_NUM_THREADS=1
# unless set). Prints one line per case and archive: the outcome ("ok",
# "error", "timeout", "killed by signal N") and FAISS's answer.
# Usage: bench/faiss_guard_cases.sh [SECONDS] [CASE-REGEX]   (after make deps)
set -uo pipefail
cd "$(dirname "$0")/.."
limit=${1:-30}
only=${2:-.}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export OMP_NUM_THREADS=${OMP_NUM_THREADS:-1} OPENBLAS_NUM_THREADS=1

triplet=$(g++ -dumpmachine)
labels=(debian-generic)
declare -A archive include
archive[debian-generic]=/usr/lib/$triplet/libfaiss.a
include[debian-generic]=/usr/include
for level in avx512 avx2; do
  if [ -f .faiss/lib/libfaiss_$level.a ]; then
    labels+=("source-$level")
    archive[source-$level]=$PWD/.faiss/lib/libfaiss_$level.a
    include[source-$level]=$PWD/.faiss/include
    break
  fi
done
for label in "${labels[@]}"; do
  g++ -std=c++17 -O2 -fopenmp -I"${include[$label]}" bench/faiss_guard_cases.cpp \
    "${archive[$label]}" -llapack -lblas -o "$tmp/$label" || exit 1
done

for c in $("$tmp/${labels[0]}" list | grep -E -- "$only"); do
  for label in "${labels[@]}"; do
    out=$(ulimit -v $((4 * 1024 * 1024)); timeout -s KILL "$limit" "$tmp/$label" "$c" 2>"$tmp/err")
    status=$?
    if [ $status -eq 0 ]; then
      line=$out
    elif [ $status -eq 137 ] && [ -z "$out" ] && ! grep -q . "$tmp/err"; then
      line="timeout after ${limit} s (or killed)"
    elif [ $status -gt 128 ]; then
      line="killed by signal $((status - 128)): $(tr '\n' ' ' < "$tmp/err" | cut -c1-200)"
    else
      line="exit $status: $(tr '\n' ' ' < "$tmp/err" | cut -c1-200)"
    fi
    printf '%-40s %-15s %s\n' "$c" "$label" "$line"
  done
done
