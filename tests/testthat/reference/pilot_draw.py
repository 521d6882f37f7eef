# Independent pilot draw for the tests: numpy's MT19937 with the classic
# integer seeding, then the multiply-and-reject rule on its raw outputs.
import sys
import numpy as np
nq = int(sys.argv[1])
bg = np.random.MT19937(0)
bg._legacy_seeding(20261121)
raw = iter(bg.random_raw(4 * nq).tolist())
slots = list(range(min(nq, 256)))
for q in range(256, nq):
    bound = q + 1
    m = next(raw) * bound
    low = m & 0xFFFFFFFF
    if low < bound:
        thr = (2**32) % bound
        while low < thr:
            m = next(raw) * bound
            low = m & 0xFFFFFFFF
    j = m >> 32
    if j < 256:
        slots[j] = q
print(" ".join(str(s + 1) for s in slots))
