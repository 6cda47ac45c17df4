"""Float64 reference of the medasr front-end, encoder (dense and two stride-2
convolutions, conformer blocks with rotary queries and keys, weighted residuals, an
even depthwise kernel and a folded batch norm) and CTC projection, for
tests/engine/arch/medasr/fixtures/medasr_ref.bin. The fixture holds every weight of a
tiny model under its model-file name, one recording ("in.A") and every result the run
dumps, under its dump name with an "A." prefix.
Run once by hand: /usr/bin/python3 medasr_ref.py
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from fixture import Fixture, rng  # noqa: E402
from frontend_reference import log_mel, test_signal  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "engine", "arch", "medasr", "fixtures")

# Model shapes (the test builds the same file with tools/model_writer).
LAYERS, H, HEADS, I, K, KS, C = 2, 16, 2, 32, 4, 3, 12
MELS, NFFT, WIN, HOP, V = 8, 512, 400, 160, 12
HD = H // HEADS
EPS, THETA = 1e-6, 10000.0
FF_W0, FF_W1, CONV_W0, CONV_W1 = 1.0, 0.5, 1.0, 0.8
# 31 front-end frames give 15 after the first convolution and 7 encoder frames.
N_SAMPLES = WIN + HOP * 30 + 37


def norm(x, w):
    m = x.mean(axis=-1, keepdims=True)
    v = ((x - m) ** 2).mean(axis=-1, keepdims=True)
    return (x - m) / np.sqrt(v + EPS) * w


def silu(x):
    return x / (1.0 + np.exp(-x))


def softmax(x):
    e = np.exp(x - x.max(axis=-1, keepdims=True))
    return e / e.sum(axis=-1, keepdims=True)


def weights():
    g = rng(36)
    w = {}

    def mat(name, shape, scale, offset=0.0):
        w[name] = offset + g.uniform(-scale, scale, size=shape)

    bins = NFFT // 2 + 1
    fb = np.zeros((bins, MELS))  # the file stores each bin's weights
    for m in range(MELS):
        lo, hi = 1 + m * (bins - 1) // MELS, 1 + (m + 1) * (bins - 1) // MELS
        fb[lo:hi, m] = g.uniform(0.5, 1.0, size=hi - lo)
    w["frontend.mel_filterbank"] = fb
    w["frontend.window"] = 0.5 - 0.5 * np.cos(2 * math.pi * np.arange(WIN) / (WIN - 1))
    s = "enc.subsampling."
    mat(s + "dense_0.weight", (H, MELS), 0.3)
    mat(s + "dense_0.bias", (H,), 0.5, 1.0)
    mat(s + "conv_0.weight", (H, H, KS), 1.0 / math.sqrt(KS * H))
    mat(s + "conv_0.bias", (H,), 0.05)
    mat(s + "conv_1.weight", (C, H, KS), 1.0 / math.sqrt(KS * H))
    mat(s + "conv_1.bias", (C,), 0.05)
    mat(s + "dense_1.weight", (H, C), 1.5 / math.sqrt(C))
    mat(s + "dense_1.bias", (H,), 0.05)
    for i in range(LAYERS):
        q = "enc.blocks.%d." % i
        for n in ("norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_post"):
            mat(q + n + ".weight", (H,), 0.1, 1.0)
        for f in ("ff1", "ff2"):
            mat(q + f + "_up.weight", (I, H), 1.5 / math.sqrt(H))
            mat(q + f + "_down.weight", (H, I), 1.5 / math.sqrt(I))
        for n in ("attn_q", "attn_k", "attn_v", "attn_o"):
            mat(q + n + ".weight", (H, H), 1.5 / math.sqrt(H))
        mat(q + "conv_pointwise1.weight", (2 * H, H, 1), 1.5 / math.sqrt(H))
        mat(q + "conv_depthwise.weight", (H, 1, K), 0.5)
        mat(q + "conv_pointwise2.weight", (H, H, 1), 1.5 / math.sqrt(H))
        mat(q + "conv_bn.weight", (H,), 0.1, 1.0)
        mat(q + "conv_bn.bias", (H,), 0.05)
        mat(q + "conv_bn.running_mean", (H,), 0.05)
        mat(q + "conv_bn.running_var", (H,), 0.2, 1.0)
    mat("enc.out_norm.weight", (H,), 0.1, 1.0)
    mat("ctc.proj.weight", (V, H, 1), 1.5 / math.sqrt(H))
    mat("ctc.proj.bias", (V,), 0.05)
    return w


def conv(x, wt, b):
    """x (T, C_in) by wt (C_out, C_in, KS), stride 2, no padding, then ReLU."""
    T = (x.shape[0] - KS) // 2 + 1
    y = np.stack([np.einsum("oik,ki->o", wt, x[2 * t:2 * t + KS]) for t in range(T)])
    return np.maximum(y + b, 0.0)


def rotate(x):
    T = x.shape[0]
    out = x.copy()
    half = HD // 2
    for h in range(HEADS):
        for p in range(T):
            for i in range(half):
                theta = p * THETA ** (-2.0 * i / HD)
                a, b = x[p, h * HD + i], x[p, h * HD + half + i]
                out[p, h * HD + i] = a * math.cos(theta) - b * math.sin(theta)
                out[p, h * HD + half + i] = a * math.sin(theta) + b * math.cos(theta)
    return out


def block(x, w, q):
    def ff(v, f):
        return FF_W0 * v + FF_W1 * (silu(norm(v, w[q + "norm_" + f + ".weight"]) @ w[q + f + "_up.weight"].T)
                                    @ w[q + f + "_down.weight"].T)

    x1 = ff(x, "ff1")
    a = norm(x1, w[q + "norm_attn.weight"])
    Q, Kk, Vv = (a @ w[q + n + ".weight"].T for n in ("attn_q", "attn_k", "attn_v"))
    Q, Kk = rotate(Q), rotate(Kk)
    att = np.zeros_like(Q)
    for h in range(HEADS):
        c = slice(h * HD, (h + 1) * HD)
        att[:, c] = softmax(Q[:, c] @ Kk[:, c].T / math.sqrt(HD)) @ Vv[:, c]
    x2 = x1 + att @ w[q + "attn_o.weight"].T
    y = norm(x2, w[q + "norm_conv.weight"]) @ w[q + "conv_pointwise1.weight"][:, :, 0].T
    g = y[:, :H] / (1.0 + np.exp(-y[:, H:]))
    left = (K - 1) // 2
    gp = np.concatenate([np.zeros((left, H)), g, np.zeros((K - 1 - left, H))])
    kern = w[q + "conv_depthwise.weight"][:, 0, :]
    z = np.stack([(gp[t:t + K] * kern.T).sum(axis=0) for t in range(g.shape[0])])
    scale = w[q + "conv_bn.weight"] / np.sqrt(w[q + "conv_bn.running_var"] + 1e-5)
    z = z * scale + (w[q + "conv_bn.bias"] - scale * w[q + "conv_bn.running_mean"])
    c = silu(z) @ w[q + "conv_pointwise2.weight"][:, :, 0].T
    x3 = CONV_W0 * x2 + CONV_W1 * c
    x4 = ff(x3, "ff2")
    return x1, x2, x3, x4, norm(x4, w[q + "norm_post.weight"])


def main():
    w = weights()
    fx = Fixture()
    for name, value in w.items():
        fx.add(name, value)
    x = test_signal(N_SAMPLES)
    fx.add("in.A", x)
    cfg = dict(sample_rate=16000, n_mels=MELS, n_fft=NFFT, win_length=WIN, hop_length=HOP, pre_emphasis=0.0,
               f_min=0.0, f_max=8000.0, pad_mode="none", window="hann_symmetric", normalize="none",
               n_samples=len(x), mel_filterbank=list(w["frontend.mel_filterbank"].T.ravel()),
               window_samples=list(w["frontend.window"]), log_floor=1e-5)
    mel = log_mel(cfg, x).T  # (frames, MELS)
    fx.add("A.mel.in", mel)
    s = "enc.subsampling."
    y = np.maximum(mel @ w[s + "dense_0.weight"].T + w[s + "dense_0.bias"], 0.0)
    y = conv(y, w[s + "conv_0.weight"], w[s + "conv_0.bias"])
    y = conv(y, w[s + "conv_1.weight"], w[s + "conv_1.bias"])
    x = y @ w[s + "dense_1.weight"].T + w[s + "dense_1.bias"]
    fx.add("A.enc.subsampling.out", x)
    for i in range(LAYERS):
        x1, x2, x3, x4, x = block(x, w, "enc.blocks.%d." % i)
        if i == 0:
            for name, v in (("post_ff1", x1), ("post_attn", x2), ("post_conv", x3), ("post_ff2", x4)):
                fx.add("A.enc.block.0." + name, v)
        fx.add("A.enc.block.%d.out" % i, x)
    out = norm(x, w["enc.out_norm.weight"])
    fx.add("A.enc.out_norm.out", out)
    logits = out @ w["ctc.proj.weight"][:, :, 0].T + w["ctc.proj.bias"]
    fx.add("A.enc.ctc_logits", logits.T)
    os.makedirs(OUT, exist_ok=True)
    fx.write(os.path.join(OUT, "medasr_ref.bin"))


if __name__ == "__main__":
    main()
