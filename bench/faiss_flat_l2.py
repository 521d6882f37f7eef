#!/usr/bin/python3
"""Peer timing for bench/exact_knn.R: FAISS IndexFlatL2 on the same data.

Usage: faiss_flat_l2.py REFERENCE QUERIES K THREADS OUT
REFERENCE and QUERIES are raw little-endian float32 row-major files with a
header of two uint32 (rows, columns). Prints the add and search seconds and
writes the 1-based indices (int32, row-major) to OUT for the agreement check.
"""
import sys
import time

import numpy as np
import faiss


def read_matrix(path):
    with open(path, "rb") as f:
        rows, cols = np.fromfile(f, dtype="<u4", count=2)
        return np.fromfile(f, dtype="<f4", count=int(rows) * int(cols)).reshape(int(rows), int(cols))


def main():
    ref_path, query_path, k, threads, out_path = sys.argv[1:6]
    k, threads = int(k), int(threads)
    xb = np.ascontiguousarray(read_matrix(ref_path))
    xq = np.ascontiguousarray(read_matrix(query_path))
    faiss.omp_set_num_threads(threads)
    t0 = time.perf_counter()
    index = faiss.IndexFlatL2(xb.shape[1])
    index.add(xb)
    t1 = time.perf_counter()
    _, idx = index.search(xq, k)
    t2 = time.perf_counter()
    (idx.astype("<i4") + 1).tofile(out_path)
    print(f"faiss_add_seconds {t1 - t0:.4f}")
    print(f"faiss_search_seconds {t2 - t1:.4f}")
    print(f"faiss_threads {faiss.omp_get_max_threads()}")


if __name__ == "__main__":
    main()
