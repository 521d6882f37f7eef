#!/usr/bin/python3
"""Peers of bench/faiss_hnsw_fashion_mnist.R: hnswlib and FAISS HNSW through
Debian's python3-faiss (its generic SSE build, not the archive the package
links), same data, parameters and threads, in one run.

Usage: faiss_hnsw_peers.py TRAIN TEST TRUTH K THREADS M EF_CONSTRUCTION EF1,EF2,... [REPS]
TRAIN and TEST: two uint32 (rows, columns) then float32 rows; TRUTH: int32
1-based exact neighbours (rows x K). Prints one line per peer and ef:
  peer ef build_seconds search_seconds queries_per_second recall
Search seconds are the median of REPS searches (default 1).
"""
import sys
import time

import statistics

import numpy as np
import faiss
import hnswlib


def read_matrix(path):
    with open(path, "rb") as f:
        rows, cols = np.fromfile(f, dtype="<u4", count=2)
        return np.fromfile(f, dtype="<f4", count=int(rows) * int(cols)).reshape(int(rows), int(cols))


def recall(found, truth):
    k = truth.shape[1]
    return float(np.mean([len(set(found[i, :k]) & set(truth[i])) / k for i in range(truth.shape[0])]))


def main():
    train, test, truth_path, k, threads, m, efc, efs = sys.argv[1:9]
    k, threads, m, efc = int(k), int(threads), int(m), int(efc)
    efs = [int(e) for e in efs.split(",")]
    reps = int(sys.argv[9]) if len(sys.argv) > 9 else 1

    def timed(search):
        times = []
        for _ in range(reps):
            t0 = time.perf_counter()
            out = search()
            times.append(time.perf_counter() - t0)
        return out, statistics.median(times)
    xb = np.ascontiguousarray(read_matrix(train))
    xq = np.ascontiguousarray(read_matrix(test))
    truth = np.fromfile(truth_path, dtype="<i4").reshape(xq.shape[0], k) - 1

    t0 = time.perf_counter()
    h = hnswlib.Index(space="l2", dim=xb.shape[1])
    h.init_index(max_elements=xb.shape[0], M=m, ef_construction=efc, random_seed=100)
    h.add_items(xb, num_threads=threads)
    build = time.perf_counter() - t0
    for ef in efs:
        h.set_ef(max(ef, k))
        (labels, _), s = timed(lambda: h.knn_query(xq, k=k, num_threads=threads))
        print(f"hnswlib {ef} {build:.3f} {s:.4f} {xq.shape[0] / s:.1f} {recall(labels, truth):.4f}", flush=True)

    faiss.omp_set_num_threads(threads)
    t0 = time.perf_counter()
    index = faiss.IndexHNSWFlat(xb.shape[1], m)
    index.hnsw.efConstruction = efc
    index.add(xb)
    build = time.perf_counter() - t0
    for ef in efs:
        index.hnsw.efSearch = max(ef, k)
        (_, labels), s = timed(lambda: index.search(xq, k))
        print(f"python3-faiss {ef} {build:.3f} {s:.4f} {xq.shape[0] / s:.1f} {recall(labels, truth):.4f}", flush=True)


if __name__ == "__main__":
    main()
