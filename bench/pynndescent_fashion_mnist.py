"""Times pynndescent on Fashion-MNIST train images: two builds in one
process (the first includes numba compilation). Writes the neighbour
indices (self dropped, 1-based) of the second build for recall checks.
Usage: python3 pynndescent_fashion_mnist.py IMAGES_GZ THREADS K OUT_PATH"""
import gzip
import struct
import sys
import time

import numpy as np


def read_idx_images(path):
    with gzip.open(path, "rb") as f:
        magic, n, rows, cols = struct.unpack(">IIII", f.read(16))
        if magic != 2051:
            raise ValueError("not an idx image file")
        return np.frombuffer(f.read(), dtype=np.uint8).reshape(n, rows * cols).astype(np.float32)


def main():
    path, threads, k, out_path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    import numba
    numba.set_num_threads(threads)
    from pynndescent import NNDescent
    x = read_idx_images(path)
    times = []
    for run in range(2):
        t0 = time.perf_counter()
        index = NNDescent(x, n_neighbors=k + 1, metric="euclidean", n_jobs=threads, low_memory=True)
        idx, _ = index.neighbor_graph
        times.append(time.perf_counter() - t0)
    # drop each row's own entry (normally first), keep k others
    out = np.zeros((x.shape[0], k), dtype=np.int32)
    for i in range(x.shape[0]):
        row = [j for j in idx[i] if j != i][:k]
        out[i, :len(row)] = np.asarray(row) + 1
    out.tofile(out_path)
    print("pynndescent_cold_seconds %.3f" % times[0])
    print("pynndescent_warm_seconds %.3f" % times[1])


if __name__ == "__main__":
    main()
