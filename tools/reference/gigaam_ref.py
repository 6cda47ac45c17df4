"""Float64 reference of the gigaam front-end, encoder (fourfold convolutional
subsampling, conformer blocks with rotary self-attention) and CTC head, for
tests/engine/arch/gigaam/fixtures/gigaam_ref.bin. The fixture holds every weight of a
tiny model under its model-file name, one recording ("in.A") and every result the run
dumps, under its dump name with an "A." prefix.
Run once by hand: /usr/bin/python3 gigaam_ref.py
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from fixture import Fixture, rng  # noqa: E402
from frontend_reference import test_signal  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "engine", "arch", "gigaam", "fixtures")

# Model shapes (the test builds the same file with tools/model_writer).
LAYERS, D, HEADS, FF, K, KS = 4, 16, 2, 32, 3, 3
MELS, NFFT, WIN, HOP, NC = 8, 400, 400, 160, 13
HD = D // HEADS
# 27 front-end frames give 14 after the first convolution and 7 encoder frames.
N_SAMPLES = WIN + HOP * 26 + 37


def ln(x, w, b):
    m = x.mean(axis=-1, keepdims=True)
    v = ((x - m) ** 2).mean(axis=-1, keepdims=True)
    return (x - m) / np.sqrt(v + 1e-5) * w + b


def lin(x, w, b):
    return x @ w.T + b


def silu(x):
    return x / (1.0 + np.exp(-x))


def softmax(x):
    e = np.exp(x - x.max(axis=-1, keepdims=True))
    return e / e.sum(axis=-1, keepdims=True)


def weights():
    g = rng(35)
    w = {}

    def mat(name, shape, scale):
        w[name] = g.uniform(-scale, scale, size=shape)

    bins = NFFT // 2 + 1
    fb = np.zeros((MELS, bins))
    for m in range(MELS):
        lo, hi = 1 + m * (bins - 1) // MELS, 1 + (m + 1) * (bins - 1) // MELS
        fb[m, lo:hi] = g.uniform(0.5, 1.0, size=hi - lo)
    w["frontend.mel_filterbank"] = fb
    w["frontend.window"] = 0.5 - 0.5 * np.cos(2 * math.pi * np.arange(WIN) / WIN)
    mat("enc.pre_encode.conv.0.weight", (D, MELS, KS), 0.1)
    mat("enc.pre_encode.conv.0.bias", (D,), 0.5)
    mat("enc.pre_encode.conv.2.weight", (D, D, KS), 0.5 / math.sqrt(KS * D))
    mat("enc.pre_encode.conv.2.bias", (D,), 0.05)
    for i in range(LAYERS):
        q = "enc.blocks.%d." % i
        for n in ("norm_ff1", "norm_conv", "conv.ln", "norm_attn", "norm_ff2", "norm_out"):
            w[q + n + ".weight"] = 1.0 + g.uniform(-0.1, 0.1, size=D)
            w[q + n + ".bias"] = g.uniform(-0.05, 0.05, size=D)
        for f in ("ff1", "ff2"):
            mat(q + f + ".linear1.weight", (FF, D), 1.5 / math.sqrt(D))
            mat(q + f + ".linear1.bias", (FF,), 0.05)
            mat(q + f + ".linear2.weight", (D, FF), 1.5 / math.sqrt(FF))
            mat(q + f + ".linear2.bias", (D,), 0.05)
        mat(q + "conv.pointwise1.weight", (2 * D, D, 1), 1.5 / math.sqrt(D))
        mat(q + "conv.pointwise1.bias", (2 * D,), 0.05)
        mat(q + "conv.depthwise.weight", (D, 1, K), 0.5)
        mat(q + "conv.depthwise.bias", (D,), 0.05)
        mat(q + "conv.pointwise2.weight", (D, D, 1), 1.5 / math.sqrt(D))
        mat(q + "conv.pointwise2.bias", (D,), 0.05)
        for n in ("linear_q", "linear_k", "linear_v", "linear_out"):
            mat(q + "attn." + n + ".weight", (D, D), 1.5 / math.sqrt(D))
            mat(q + "attn." + n + ".bias", (D,), 0.05)
    mat("head.ctc.weight", (NC, D, 1), 1.5 / math.sqrt(D))
    mat("head.ctc.bias", (NC,), 0.05)
    return w


def front_end(w, x):
    F = (len(x) - WIN) // HOP + 1
    mel = np.zeros((MELS, F))
    for f in range(F):
        buf = np.zeros(NFFT)
        buf[:WIN] = x[f * HOP:f * HOP + WIN] * w["frontend.window"]
        bins = np.fft.fft(buf)[:NFFT // 2 + 1]
        mel[:, f] = w["frontend.mel_filterbank"] @ (bins.real ** 2 + bins.imag ** 2)
    return np.log(np.clip(mel, 1e-9, 1e9))


def conv_stride2(x, wt, b):
    """x (C_in, T) by wt (C_out, C_in, KS), stride 2, (KS - 1) / 2 zeros each side."""
    pad = (KS - 1) // 2
    xp = np.concatenate([np.zeros((x.shape[0], pad)), x, np.zeros((x.shape[0], pad))], axis=1)
    T = (x.shape[1] - 1) // 2 + 1
    y = np.zeros((wt.shape[0], T))
    for t in range(T):
        y[:, t] = np.einsum("oik,ik->o", wt, xp[:, 2 * t:2 * t + KS])
    return np.maximum(y + b[:, None], 0.0)


def rotate(x):
    """NeoX rotation of every head of x (T, D), base 5000."""
    T = x.shape[0]
    out = x.copy()
    half = HD // 2
    for h in range(HEADS):
        for p in range(T):
            for i in range(half):
                theta = p * 5000.0 ** (-2.0 * i / HD)
                a, b = x[p, h * HD + i], x[p, h * HD + half + i]
                out[p, h * HD + i] = a * math.cos(theta) - b * math.sin(theta)
                out[p, h * HD + half + i] = a * math.sin(theta) + b * math.cos(theta)
    return out


def block(x, w, q):
    x1 = x + 0.5 * lin(silu(lin(ln(x, w[q + "norm_ff1.weight"], w[q + "norm_ff1.bias"]), w[q + "ff1.linear1.weight"],
                                w[q + "ff1.linear1.bias"])), w[q + "ff1.linear2.weight"], w[q + "ff1.linear2.bias"])
    a = ln(x1, w[q + "norm_attn.weight"], w[q + "norm_attn.bias"])
    r = rotate(a)
    Q = lin(r, w[q + "attn.linear_q.weight"], w[q + "attn.linear_q.bias"])
    Kk = lin(r, w[q + "attn.linear_k.weight"], w[q + "attn.linear_k.bias"])
    V = lin(a, w[q + "attn.linear_v.weight"], w[q + "attn.linear_v.bias"])
    att = np.zeros_like(Q)
    for h in range(HEADS):
        c = slice(h * HD, (h + 1) * HD)
        att[:, c] = softmax(Q[:, c] @ Kk[:, c].T / math.sqrt(HD)) @ V[:, c]
    x2 = x1 + lin(att, w[q + "attn.linear_out.weight"], w[q + "attn.linear_out.bias"])
    y = ln(x2, w[q + "norm_conv.weight"], w[q + "norm_conv.bias"])
    y = lin(y, w[q + "conv.pointwise1.weight"][:, :, 0], w[q + "conv.pointwise1.bias"])
    g = y[:, :D] / (1.0 + np.exp(-y[:, D:]))
    pad = (K - 1) // 2
    gp = np.concatenate([np.zeros((pad, D)), g, np.zeros((pad, D))])
    kern = w[q + "conv.depthwise.weight"][:, 0, :]  # (D, K)
    z = np.stack([(gp[t:t + K] * kern.T).sum(axis=0) for t in range(g.shape[0])]) + w[q + "conv.depthwise.bias"]
    z = silu(ln(z, w[q + "conv.ln.weight"], w[q + "conv.ln.bias"]))
    x3 = x2 + lin(z, w[q + "conv.pointwise2.weight"][:, :, 0], w[q + "conv.pointwise2.bias"])
    x4 = x3 + 0.5 * lin(silu(lin(ln(x3, w[q + "norm_ff2.weight"], w[q + "norm_ff2.bias"]), w[q + "ff2.linear1.weight"],
                                 w[q + "ff2.linear1.bias"])), w[q + "ff2.linear2.weight"], w[q + "ff2.linear2.bias"])
    return x2, x3, ln(x4, w[q + "norm_out.weight"], w[q + "norm_out.bias"])


def main():
    w = weights()
    fx = Fixture()
    for name, value in w.items():
        fx.add(name, value)
    x = test_signal(N_SAMPLES)
    fx.add("in.A", x)
    mel = front_end(w, x)
    fx.add("A.frontend.mel.out", mel)
    h = conv_stride2(mel, w["enc.pre_encode.conv.0.weight"], w["enc.pre_encode.conv.0.bias"])
    h = conv_stride2(h, w["enc.pre_encode.conv.2.weight"], w["enc.pre_encode.conv.2.bias"])
    x = h.T  # (T, D)
    fx.add("A.enc.subsample.out", x)
    for i in range(LAYERS):
        x2, x3, x = block(x, w, "enc.blocks.%d." % i)
        if i == 0:
            fx.add("A.enc.block.0.after_attn", x2)
            fx.add("A.enc.block.0.after_conv", x3)
        if i in (0, LAYERS // 2 - 1, LAYERS - 1):
            fx.add("A.enc.block.%d.out" % i, x)
    fx.add("A.enc.out", x.T)
    logits = lin(x, w["head.ctc.weight"][:, :, 0], w["head.ctc.bias"])
    fx.add("A.ctc.logits.raw", logits)
    fx.add("A.ctc.log_probs", logits - np.log(np.exp(logits - logits.max(axis=1, keepdims=True)).sum(axis=1,
                                                                                                 keepdims=True))
           - logits.max(axis=1, keepdims=True))
    os.makedirs(OUT, exist_ok=True)
    fx.write(os.path.join(OUT, "gigaam_ref.bin"))


if __name__ == "__main__":
    main()
