#!/usr/bin/python3
"""Independent nearest-rank percentiles for the latency window's differential test.

Each input line is one sample set: the values in arrival order, separated by spaces
("nan", "inf" and "-inf" allowed). The window keeps the first 2048 finite values, so this
script does the same, then prints p50 p90 p95 p99 min max with numpy's inverted-CDF
percentiles (the nearest-rank method), or "empty" for a set without finite values.
"""
import sys

import numpy as np

out = []
with open(sys.argv[1]) as source:
    for line in source:
        values = np.array([float(v) for v in line.split()], dtype=np.float64)
        values = values[np.isfinite(values)][:2048]
        if values.size == 0:
            out.append("empty")
            continue
        p = np.percentile(values, [50, 90, 95, 99], method="inverted_cdf")
        row = list(p) + [values.min(), values.max()]
        out.append(" ".join(repr(float(v)) for v in row))
sys.stdout.write("\n".join(out) + "\n")
