#!/usr/bin/python3
"""Peer run for bench/posting_lists.R: FAISS IndexIVFFlat in memory with the
given centres as its coarse quantizer, and the exact neighbours (IndexFlatL2)
that the recall is measured against.

Usage: faiss_ivf_flat.py DATA ROWS QUERIES QROWS CENTERS LISTS DIM K NPROBES THREADS OUTDIR
DATA, QUERIES and CENTERS are raw little-endian float32 row-major files
(no header). NPROBES is a comma-separated list. Writes exact.i32 (kept when
it exists already) and
ivf_<nprobe>.i32 (1-based ids, row-major) to OUTDIR and prints timings.
"""
import os
import sys
import time

import numpy as np
import faiss


def read_rows(path, rows, dim):
    return np.fromfile(path, dtype="<f4", count=rows * dim).reshape(rows, dim)


def main():
    (data_path, rows, query_path, qrows, centers_path, lists, dim, k, nprobes, threads,
     out_dir) = sys.argv[1:12]
    rows, qrows, lists, dim, k, threads = map(int, (rows, qrows, lists, dim, k, threads))
    faiss.omp_set_num_threads(threads)
    xb = np.ascontiguousarray(read_rows(data_path, rows, dim))
    xq = np.ascontiguousarray(read_rows(query_path, qrows, dim))
    centers = np.ascontiguousarray(read_rows(centers_path, lists, dim))

    exact_path = os.path.join(out_dir, "exact.i32")
    if not os.path.exists(exact_path):
        t0 = time.perf_counter()
        flat = faiss.IndexFlatL2(dim)
        flat.add(xb)
        _, exact = flat.search(xq, k)
        print(f"faiss_exact_seconds {time.perf_counter() - t0:.3f}")
        (exact.astype("<i4") + 1).tofile(exact_path)
        del flat

    quantizer = faiss.IndexFlatL2(dim)
    quantizer.add(centers)
    index = faiss.IndexIVFFlat(quantizer, dim, lists, faiss.METRIC_L2)
    index.is_trained = True
    t0 = time.perf_counter()
    index.add(xb)
    print(f"faiss_ivf_add_seconds {time.perf_counter() - t0:.3f}")
    for nprobe in map(int, nprobes.split(",")):
        index.nprobe = nprobe
        times = []
        for _ in range(3):
            t0 = time.perf_counter()
            _, ids = index.search(xq, k)
            times.append(time.perf_counter() - t0)
        print(f"faiss_ivf_search_seconds nprobe={nprobe} {sorted(times)[1]:.3f}")
        (ids.astype("<i4") + 1).tofile(os.path.join(out_dir, f"ivf_{nprobe}.i32"))
    print(f"faiss_version {faiss.__version__} threads {faiss.omp_get_max_threads()}")


if __name__ == "__main__":
    main()
