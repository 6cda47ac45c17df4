"""Float64 reference of the SAN-M encoder layers (self-attention with a feed-forward
sequential memory on the values). Writes tests/engine/blocks/fixtures/sanm.bin.
Run once by hand: /usr/bin/python3 sanm_ref.py
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from fixture import Fixture, rng  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "engine", "blocks", "fixtures")
D, HEADS, KERNEL, FF, IN_FIRST = 8, 2, 5, 12, 12
NEG = -1e30


def ln(x, w, b, eps=1e-12):
    m = x.mean(-1, keepdims=True)
    v = ((x - m) ** 2).mean(-1, keepdims=True)
    y = (x - m) / np.sqrt(v + eps) * w
    return y if b is None else y + b


def attention(p, x, bias, fsmn_mask):
    b, t, _ = x.shape
    h = D // HEADS
    qkv = x @ p["qkv_w"].T + p["qkv_b"]
    q, k, v = qkv[..., :D], qkv[..., D:2 * D], qkv[..., 2 * D:]
    # Memory: depthwise convolution along time of the masked values, plus the values.
    m = v if fsmn_mask is None else v * fsmn_mask
    pad = (KERNEL - 1) // 2
    mp = np.concatenate([np.zeros((b, pad, D)), m, np.zeros((b, pad, D))], 1)
    ker = p["fsmn_w"][:, 0, :]  # (D, K)
    mem = np.stack([(mp[:, i:i + KERNEL] * ker.T[None]).sum(1) for i in range(t)], 1) + v
    qh = q.reshape(b, t, HEADS, h).transpose(0, 2, 1, 3)
    kh = k.reshape(b, t, HEADS, h).transpose(0, 2, 1, 3)
    vh = v.reshape(b, t, HEADS, h).transpose(0, 2, 1, 3)
    s = np.einsum("bhqd,bhkd->bhqk", qh, kh)
    if bias is not None:
        s = s + bias
    s = s / np.sqrt(h)
    e = np.exp(s - s.max(-1, keepdims=True))
    w = e / e.sum(-1, keepdims=True)
    out = np.einsum("bhqk,bhkd->bhqd", w, vh).transpose(0, 2, 1, 3).reshape(b, t, D)
    return out @ p["out_w"].T + p["out_b"] + mem


def ffn(p, x):
    return np.maximum(x @ p["ff_w1"].T + p["ff_b1"], 0) @ p["ff_w2"].T + p["ff_b2"]


def layer(p, x, first, bias=None, fsmn_mask=None):
    a = attention(p, ln(x, p["norm1_w"], p["norm1_b"]), bias, fsmn_mask)
    if not first:
        a = x + a
    return a + ffn(p, ln(a, p["norm2_w"], p["norm2_b"]))


def params(g, width):
    return {
        "norm1_w": 1 + 0.1 * g.standard_normal(width),
        "norm1_b": 0.1 * g.standard_normal(width),
        "qkv_w": (1 / np.sqrt(width)) * g.standard_normal((3 * D, width)),
        "qkv_b": 0.1 * g.standard_normal(3 * D),
        "out_w": (1 / np.sqrt(D)) * g.standard_normal((D, D)),
        "out_b": 0.1 * g.standard_normal(D),
        "fsmn_w": 0.4 * g.standard_normal((D, 1, KERNEL)),
        "norm2_w": 1 + 0.1 * g.standard_normal(D),
        "norm2_b": 0.1 * g.standard_normal(D),
        "ff_w1": (1 / np.sqrt(D)) * g.standard_normal((FF, D)),
        "ff_b1": 0.1 * g.standard_normal(FF),
        "ff_w2": (1 / np.sqrt(FF)) * g.standard_normal((D, FF)),
        "ff_b2": 0.1 * g.standard_normal(D),
    }


def main():
    g = rng(31)
    fx = Fixture()
    first, rest = params(g, IN_FIRST), params(g, D)
    for k, v in first.items():
        fx.add("first." + k, v)
    for k, v in rest.items():
        fx.add("rest." + k, v)
    t = 7
    x0 = fx.add("x_first", g.standard_normal((1, t, IN_FIRST)))
    fx.add("out_first", layer(first, x0, True))
    x1 = fx.add("x", g.standard_normal((1, t, D)))
    fx.add("out", layer(rest, x1, False))
    # Two sequences, the second 5 frames long: an additive key bias and a memory mask.
    x2 = fx.add("x2", g.standard_normal((2, t, D)))
    bias = np.zeros((2, 1, 1, t))
    fmask = np.ones((2, t, 1))
    bias[1, ..., 5:] = NEG
    fmask[1, 5:] = 0
    fx.add("bias2", bias)
    fx.add("fsmn_mask2", fmask)
    fx.add("out2", layer(rest, x2, False, bias, fmask))
    fx.write(os.path.join(OUT, "sanm.bin"))


if __name__ == "__main__":
    main()
