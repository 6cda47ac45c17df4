"""Writes reference fixtures for the engine's graph-builder tests.

File layout (little-endian): b"SNFX", u32 entry count; per entry: u32 name length,
name bytes, u32 dimension count, i64 extents in ggml order (fastest first), then the
values as float32. A numpy array of shape (..., ne1, ne0) is stored with its extents
reversed, so the C++ side sees ggml's [ne0, ne1, ...].
"""
import struct

import numpy as np


class Fixture:
    def __init__(self):
        self.entries = []

    def add(self, name, array):
        a = np.asarray(array, dtype=np.float64)
        if a.ndim == 0:
            a = a.reshape(1)
        self.entries.append((name, a))
        return a

    def write(self, path):
        with open(path, "wb") as f:
            f.write(b"SNFX")
            f.write(struct.pack("<I", len(self.entries)))
            for name, a in self.entries:
                raw = name.encode()
                f.write(struct.pack("<I", len(raw)))
                f.write(raw)
                f.write(struct.pack("<I", a.ndim))
                for n in reversed(a.shape):
                    f.write(struct.pack("<q", n))
                f.write(a.astype("<f4").tobytes())


def rng(seed):
    return np.random.default_rng(seed)


class SeededWeights(dict):
    """A tiny model's weights under their model-file names, drawn from one generator in
    the order they are named."""

    def __init__(self, g):
        super().__init__()
        self.g = g

    def add(self, name, shape, scale, offset=0.0):
        self[name] = offset + scale * self.g.standard_normal(shape)

    def norm(self, name, n, bias=True):
        self.add(name + ".weight", (n,), 0.1, 1.0)
        if bias:
            self.add(name + ".bias", (n,), 0.1)

    def dense(self, name, n_in, n_out, bias=True):
        self.add(name + ".weight", (n_out, n_in), 1 / np.sqrt(n_in))
        if bias:
            self.add(name + ".bias", (n_out,), 0.1)

    def stored(self, f):
        """The values the model file holds (single precision), each added to the fixture."""
        out = {k: v.astype(np.float32).astype(np.float64) for k, v in self.items()}
        for k, v in out.items():
            f.add(k, v)
        return out
