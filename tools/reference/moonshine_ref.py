"""Float64 reference of the moonshine encoder (convolution stem over raw samples, one
group norm, partial rotary self-attention with zero-padded heads) and of the first two
decoder steps (rotary self-attention over the cache, cross-attention, gated SiLU
feed-forward, head tied to the token embedding), for
tests/engine/arch/moonshine/fixtures/moonshine_ref.bin. The fixture holds every weight
of a tiny model under its model-file name, the audio, and the expected output of each
stage under the engine's dump names. Run once by hand: /usr/bin/python3 moonshine_ref.py
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from conformer_ref import layer_norm, silu, softmax  # noqa: E402
from fixture import Fixture, rng  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "engine", "arch", "moonshine", "fixtures")

D, H, FE, FD, LE, LD, V = 32, 2, 32, 32, 1, 2, 40
CH = (32, 24, 32)
KS = (127, 7, 3)
ST = (64, 3, 2)
ROT = 0.9
PAD = 24  # heads of 16 padded to 24 (changes no result)
THETA = 10000.0
N = 16000
START, NEXT = 1, 7

erf = np.frompyfunc(math.erf, 1, 1)


def gelu(x):
    return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)).astype(np.float64))


def conv1d(x, w, stride):
    """x (L, Cin), w (Cout, Cin, K): valid convolution -> (Lout, Cout)."""
    cout, cin, k = w.shape
    lout = (x.shape[0] - k) // stride + 1
    cols = np.stack([x[t * stride:t * stride + k] for t in range(lout)])  # (Lout, K, Cin)
    return np.einsum("tkc,ock->to", cols, w)


def rope(x, pos, n_rot):
    """x (n, H, h) rotated in adjacent pairs of the first n_rot values."""
    y = x.copy()
    for i in range(n_rot // 2):
        th = pos[:, None] * THETA ** (-2.0 * i / n_rot)
        a, b = x[..., 2 * i], x[..., 2 * i + 1]
        y[..., 2 * i] = a * np.cos(th) - b * np.sin(th)
        y[..., 2 * i + 1] = a * np.sin(th) + b * np.cos(th)
    return y


def attention(q, k, v, h):
    """q (n, H, h), k, v (m, H, h) -> (n, H*h)."""
    s = np.einsum("nhd,mhd->hnm", q, k) / math.sqrt(h)
    return np.einsum("hnm,mhd->nhd", softmax(s), v).reshape(q.shape[0], -1)


def main():
    f = Fixture()
    w = {}
    g = rng(47)

    def add(name, shape, scale, offset=0.0):
        w[name] = offset + scale * g.standard_normal(shape)
        f.add(name, w[name])
        return w[name]

    add("enc.conv.0.weight", (CH[0], 1, KS[0]), 1 / math.sqrt(KS[0]))
    add("enc.conv.1.weight", (CH[1], CH[0], KS[1]), 1 / math.sqrt(KS[1] * CH[0]))
    add("enc.conv.1.bias", (CH[1],), 0.1)
    add("enc.conv.2.weight", (CH[2], CH[1], KS[2]), 1 / math.sqrt(KS[2] * CH[1]))
    add("enc.conv.2.bias", (CH[2],), 0.1)
    add("enc.conv.norm.weight", (D,), 0.1, 1.0)
    add("enc.conv.norm.bias", (D,), 0.1)
    add("enc.final_norm.weight", (D,), 0.1, 1.0)
    for l in range(LE):
        p = "enc.blocks.%d." % l
        add(p + "norm_attn.weight", (D,), 0.1, 1.0)
        for n in ("q", "k", "v", "out"):
            add(p + "attn." + n + ".weight", (D, D), 1 / math.sqrt(D))
        add(p + "norm_ffn.weight", (D,), 0.1, 1.0)
        add(p + "ffn.fc1.weight", (FE, D), 1 / math.sqrt(D))
        add(p + "ffn.fc1.bias", (FE,), 0.1)
        add(p + "ffn.fc2.weight", (D, FE), 1 / math.sqrt(FE))
        add(p + "ffn.fc2.bias", (D,), 0.1)
    add("dec.token_embd.weight", (V, D), 1.0)
    add("dec.final_norm.weight", (D,), 0.1, 1.0)
    for l in range(LD):
        p = "dec.blocks.%d." % l
        for n in ("norm_self", "norm_cross", "norm_ffn"):
            add(p + n + ".weight", (D,), 0.1, 1.0)
        for a in ("self_attn", "cross_attn"):
            for n in ("q", "k", "v", "out"):
                add(p + a + "." + n + ".weight", (D, D), 1 / math.sqrt(D))
        add(p + "ffn.fc1.weight", (2 * FD, D), 1 / math.sqrt(D))
        add(p + "ffn.fc1.bias", (2 * FD,), 0.1)
        add(p + "ffn.fc2.weight", (D, FD), 1 / math.sqrt(FD))
        add(p + "ffn.fc2.bias", (D,), 0.1)

    t = np.arange(N) / 16000.0
    audio = 0.5 * np.sin(2 * np.pi * 220 * t) + 0.1 * g.standard_normal(N)
    f.add("in.audio", audio)
    f.add("in.tokens", np.array([START, NEXT], dtype=np.float64))

    h = D // H
    n_rot = int(h * ROT) & ~1

    # Stem.
    x = np.tanh(conv1d(audio[:, None], w["enc.conv.0.weight"], ST[0]))  # (L1, C1)
    f.add("enc.conv1.out", x)
    x = (x - x.mean()) / np.sqrt(x.var() + 1e-5) * w["enc.conv.norm.weight"] + w["enc.conv.norm.bias"]
    f.add("enc.groupnorm.out", x)
    x = gelu(conv1d(x, w["enc.conv.1.weight"], ST[1]) + w["enc.conv.1.bias"])
    f.add("enc.conv2.out", x)
    x = gelu(conv1d(x, w["enc.conv.2.weight"], ST[2]) + w["enc.conv.2.bias"])
    f.add("enc.conv3.out", x)
    T = x.shape[0]
    pos = np.arange(T, dtype=np.float64)
    for l in range(LE):
        p = "enc.blocks.%d." % l
        a = layer_norm(x, w[p + "norm_attn.weight"])
        q = rope((a @ w[p + "attn.q.weight"].T).reshape(T, H, h), pos, n_rot)
        k = rope((a @ w[p + "attn.k.weight"].T).reshape(T, H, h), pos, n_rot)
        v = (a @ w[p + "attn.v.weight"].T).reshape(T, H, h)
        x = x + attention(q, k, v, h) @ w[p + "attn.out.weight"].T
        y = layer_norm(x, w[p + "norm_ffn.weight"])
        y = gelu(y @ w[p + "ffn.fc1.weight"].T + w[p + "ffn.fc1.bias"])
        x = x + y @ w[p + "ffn.fc2.weight"].T + w[p + "ffn.fc2.bias"]
        f.add("enc.block.%d.out" % l, x)
    enc = layer_norm(x, w["enc.final_norm.weight"])
    f.add("enc.final", enc)

    # Decoder: two steps over the self cache, position 0 then 1.
    cache_k = [[] for _ in range(LD)]
    cache_v = [[] for _ in range(LD)]
    for step, tok in enumerate((START, NEXT)):
        x = w["dec.token_embd.weight"][tok][None, :]
        tag = "dec." if step == 0 else "dec2."
        if step == 0:
            f.add("dec.token_emb", x)
            f.add("dec.embed_sum", x)
        pos = np.array([float(step)])
        for l in range(LD):
            p = "dec.blocks.%d." % l
            a = layer_norm(x, w[p + "norm_self.weight"])
            q = rope((a @ w[p + "self_attn.q.weight"].T).reshape(1, H, h), pos, n_rot)
            cache_k[l].append(rope((a @ w[p + "self_attn.k.weight"].T).reshape(1, H, h), pos, n_rot)[0])
            cache_v[l].append((a @ w[p + "self_attn.v.weight"].T).reshape(H, h))
            k, v = np.stack(cache_k[l]), np.stack(cache_v[l])
            x = x + attention(q, k, v, h) @ w[p + "self_attn.out.weight"].T
            c = layer_norm(x, w[p + "norm_cross.weight"])
            q = (c @ w[p + "cross_attn.q.weight"].T).reshape(1, H, h)
            k = (enc @ w[p + "cross_attn.k.weight"].T).reshape(T, H, h)
            v = (enc @ w[p + "cross_attn.v.weight"].T).reshape(T, H, h)
            x = x + attention(q, k, v, h) @ w[p + "cross_attn.out.weight"].T
            y = layer_norm(x, w[p + "norm_ffn.weight"]) @ w[p + "ffn.fc1.weight"].T + w[p + "ffn.fc1.bias"]
            x = x + (silu(y[:, FD:]) * y[:, :FD]) @ w[p + "ffn.fc2.weight"].T + w[p + "ffn.fc2.bias"]
            if step == 0:
                f.add("dec.block.%d.out" % l, x)
        out = layer_norm(x, w["dec.final_norm.weight"])
        logits = out @ w["dec.token_embd.weight"].T
        if step == 0:
            f.add("dec.out_before_head", out)
        f.add(tag + "logits_raw", logits)
        m = logits.max(axis=-1, keepdims=True)
        f.add(tag + "logits", logits - m - np.log(np.exp(logits - m).sum(axis=-1, keepdims=True)))

    os.makedirs(OUT, exist_ok=True)
    f.write(os.path.join(OUT, "moonshine_ref.bin"))


if __name__ == "__main__":
    main()
