#!/usr/bin/env bash
# HNSW (M = 16, efConstruction = 200, efSearch = 40, k = 10) on Fashion-MNIST
# (60,000 train rows, 10,000 test queries) against each FAISS archive: Debian's
# generic libfaiss.a (1.7.3) and the set-up's build in .faiss/ (1.11.0 at its
# AVX-512 or AVX2 level), each with the headers of its own tree. Recall is against exact search (IndexFlatL2).
# Usage: bench/faiss_hnsw_archive.sh [THREADS] [ROUNDS]   (after make deps)
set -euo pipefail
cd "$(dirname "$0")/.."
threads=${1:-8}
rounds=${2:-2}
data=${VONDREL_FASHION_MNIST_DIR:-/usr/share/datasets/fashion-mnist}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

triplet=$(g++ -dumpmachine)
labels=(debian-generic)
declare -A archive include
archive[debian-generic]=/usr/lib/$triplet/libfaiss.a
include[debian-generic]=/usr/include
built=""
for level in avx512 avx2; do
  if [ -f .faiss/lib/libfaiss_$level.a ]; then
    built=source-$level
    labels+=("$built")
    archive[$built]=$PWD/.faiss/lib/libfaiss_$level.a
    include[$built]=$PWD/.faiss/include
  fi
done
[ -n "$built" ] || echo "no build in .faiss/ (run make deps on a processor with AVX2); Debian's archive only"

for label in "${labels[@]}"; do
  g++ -std=c++17 -O2 -fopenmp -I"${include[$label]}" bench/faiss_hnsw_archive.cpp \
    "${archive[$label]}" -llapack -lblas -lz -o "$tmp/$label"
done
# FAISS's exact search calls BLAS: keep OpenBLAS's own threads at the same count.
export OPENBLAS_NUM_THREADS=$threads
echo "nproc $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$rounds"); do
  for label in "${labels[@]}"; do
    "$tmp/$label" "$label" "$data" "$threads"
  done
done
