"""Float64 reference of the granite5 CTC front end (deltas and frame stacking over the
per-utterance log-mel) and encoder (block attention with Shaw positions, subsampling
blocks with the pooled residual, self-conditioning), for
tests/engine/arch/granite5_ctc/fixtures/granite5_ref.bin. The fixture holds every
weight of a tiny model under its model-file name, two recordings ("in.A", "in.B") and,
for each, the encoder input and every named result of the encoder under "A." / "B.".
Run once by hand: /usr/bin/python3 granite5_ctc_ref.py
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from fixture import Fixture, rng  # noqa: E402
from frontend_reference import log_mel, slaney_filterbank, test_signal  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "engine", "arch", "granite5_ctc", "fixtures")

# Model shapes (the test builds the same file with tools/model_writer).
LAYERS, D, HEADS, HD, FF, K, EXP, C, MAXPOS, SELF_COND = 3, 16, 2, 8, 32, 3, 2, 4, 5, 2
SUB = [0, 1]
MELS, NFFT, WIN, HOP, V = 8, 512, 400, 160, 12
IN_DIM = MELS * 2 * 2
CD = D * EXP
# Recordings: 20 frames (10 stacked) and 13 frames (7 stacked, padded to 14 frames).
COUNTS = {"A": 160 * 20 + 37, "B": 160 * 13}


def ln(x, w, b):
    m = x.mean(axis=-1, keepdims=True)
    v = ((x - m) ** 2).mean(axis=-1, keepdims=True)
    return (x - m) / np.sqrt(v + 1e-5) * w + b


def lin(x, w, b=None):
    y = x @ w.T
    return y if b is None else y + b


def silu(x):
    return x / (1.0 + np.exp(-x))


def softmax(x):
    e = np.exp(x - x.max(axis=-1, keepdims=True))
    return e / e.sum(axis=-1, keepdims=True)


def features(w, x):
    n = len(x)
    frames = n // HOP
    F = (frames + 1) // 2 * 2
    need = HOP * (F - 1) + 1
    if n < need:
        x = np.concatenate([x, np.zeros(need - n, dtype=np.float32)])
    cfg = dict(sample_rate=16000, n_mels=MELS, n_fft=NFFT, win_length=WIN, hop_length=HOP, pre_emphasis=0.0,
               f_min=0.0, f_max=8000.0, pad_mode="reflect", window="hann_periodic", normalize="per_utterance",
               n_samples=len(x), n_out_frames=F, mel_filterbank=list(w["frontend.mel_filterbank"].ravel()),
               window_samples=list(w["frontend.window"]))
    mel = log_mel(cfg, x)  # (MELS, F)
    assert mel.shape == (MELS, F)
    nxt = np.minimum(np.arange(F) + 1, F - 1)
    prv = np.maximum(np.arange(F) - 1, 0)
    delta = (mel[:, nxt] - mel[:, prv]) * 0.5
    per_frame = np.concatenate([mel, delta], axis=0).T  # (F, 2 MELS)
    return per_frame.reshape(F // 2, IN_DIM)


def ff(x, w, q, n):
    g = lambda s: w[q + s.replace("%s", n)]  # noqa: E731
    h = silu(lin(ln(x, g("norm_%s.weight"), g("norm_%s.bias")), g("%s.linear1.weight"), g("%s.linear1.bias")))
    return x + 0.5 * lin(h, g("%s.linear2.weight"), g("%s.linear2.bias"))


def attention(x, w, q, L):
    y = ln(x, w[q + "norm_attn.weight"], w[q + "norm_attn.bias"])
    n = (L + C - 1) // C
    y = np.concatenate([y, np.zeros((n * C - L, D))])
    qq = lin(y, w[q + "attn.q.weight"])
    kv = lin(y, w[q + "attn.kv.weight"])
    kk, vv = kv[:, :HEADS * HD], kv[:, HEADS * HD:]
    pos = w[q + "attn.rel_pos_emb.weight"]  # (2 MAXPOS + 1, HD)
    out = np.zeros((n * C, HEADS * HD))
    for j in range(n):
        rows = slice(j * C, (j + 1) * C)
        open_keys = min(max(L - j * C, 0), C)
        mask = np.full(C, -1e30)
        mask[:open_keys] = 0.0
        for h in range(HEADS):
            cols = slice(h * HD, (h + 1) * HD)
            qa, kb, vb = qq[rows, cols], kk[rows, cols], vv[rows, cols]
            s = np.zeros((C, C))
            for a in range(C):
                for b in range(C):
                    s[a, b] = (qa[a] @ kb[b] + qa[a] @ pos[MAXPOS + a - b]) / math.sqrt(HD) + mask[b]
            out[rows, cols] = softmax(s) @ vb
    return lin(out[:L], w[q + "attn.out.weight"], w[q + "attn.out.bias"])


def conv_module(x, w, q, sub):
    L = x.shape[0]
    y = lin(ln(x, w[q + "norm_conv.weight"], w[q + "norm_conv.bias"]), w[q + "conv.pointwise1.weight"],
            w[q + "conv.pointwise1.bias"])
    g = y[:, :CD] / (1.0 + np.exp(-y[:, CD:]))
    pad = (K - 1) // 2
    gp = np.concatenate([np.zeros((pad, CD)), g, np.zeros((pad, CD))])
    stride = 2 if sub else 1
    L2 = (L + 2 * pad - K) // stride + 1
    kern = w[q + "conv.depthwise.weight"][:, 0, :]  # (CD, K)
    z = np.zeros((L2, CD))
    for t in range(L2):
        z[t] = (gp[t * stride:t * stride + K] * kern.T).sum(axis=0)
    z = (z - w[q + "conv.bn.running_mean"]) / np.sqrt(w[q + "conv.bn.running_var"] + 1e-5) * w[q + "conv.bn.weight"] \
        + w[q + "conv.bn.bias"]
    return lin(silu(z), w[q + "conv.pointwise2.weight"], w[q + "conv.pointwise2.bias"])


def encode(w, feats, named):
    x = lin(feats, w["enc.input_linear.weight"], w["enc.input_linear.bias"])
    named.append(("mel.in", feats))
    named.append(("enc.input_linear.out", x))
    staged_until = max(SUB) + 1 if SUB else 0
    for i in range(LAYERS):
        q = "enc.blocks.%d." % i
        L = x.shape[0]
        sub = i in SUB
        x1 = ff(x, w, q, "ff1")
        x2 = x1 + attention(x1, w, q, L)
        y = conv_module(x2, w, q, sub)
        if sub:
            pairs = L // 2
            x3 = (x2[0:2 * pairs:2] + x2[1:2 * pairs:2]) * 0.5 + y[:pairs]
        else:
            x3 = x2 + y
        x4 = ff(x3, w, q, "ff2")
        x = ln(x4, w[q + "norm_out.weight"], w[q + "norm_out.bias"])
        p = "enc.block.%d." % i
        if i <= staged_until:
            named += [(p + "post_ff1", x1), (p + "post_attn", x2), (p + "post_conv", x3), (p + "post_ff2", x4)]
        named.append((p + "out", x))
        if SELF_COND == i + 1:
            mid = lin(x, w["enc.ctc_proj.weight"], w["enc.ctc_proj.bias"])
            inj = lin(softmax(mid), w["enc.ctc_bypass.weight"], w["enc.ctc_bypass.bias"])
            named += [("enc.ctc.mid_logits", mid), ("enc.ctc.mid_injection", inj)]
            x = x + inj
    named.append(("enc.out", x))
    logits = lin(x, w["enc.ctc_proj.weight"], w["enc.ctc_proj.bias"])
    named.append(("enc.ctc_logits", logits))
    return logits


def main():
    g = rng(53)
    f = Fixture()
    w = {}

    def add(name, shape, scale, offset=0.0):
        w[name] = (offset + scale * g.standard_normal(shape)).astype(np.float32).astype(np.float64)
        f.add(name, w[name])

    def matrix(name, n_in, n_out):
        add(name, (n_out, n_in), 1.0 / math.sqrt(n_in))

    def vector(name, n, scale=0.1, offset=0.0):
        add(name, (n,), scale, offset)

    matrix("enc.input_linear.weight", IN_DIM, D)
    vector("enc.input_linear.bias", D)
    matrix("enc.ctc_proj.weight", D, V)
    vector("enc.ctc_proj.bias", V)
    matrix("enc.ctc_bypass.weight", V, D)
    vector("enc.ctc_bypass.bias", D)
    for i in range(LAYERS):
        q = "enc.blocks.%d." % i

        def norm(n):
            vector(q + n + ".weight", D, 0.1, 1.0)
            vector(q + n + ".bias", D)

        def feed(n):
            norm("norm_" + n)
            matrix(q + n + ".linear1.weight", D, FF)
            vector(q + n + ".linear1.bias", FF)
            matrix(q + n + ".linear2.weight", FF, D)
            vector(q + n + ".linear2.bias", D)

        feed("ff1")
        norm("norm_attn")
        matrix(q + "attn.q.weight", D, HEADS * HD)
        matrix(q + "attn.kv.weight", D, 2 * HEADS * HD)
        matrix(q + "attn.out.weight", HEADS * HD, D)
        vector(q + "attn.out.bias", D)
        add(q + "attn.rel_pos_emb.weight", (2 * MAXPOS + 1, HD), 0.5)
        norm("norm_conv")
        matrix(q + "conv.pointwise1.weight", D, 2 * CD)
        vector(q + "conv.pointwise1.bias", 2 * CD)
        add(q + "conv.depthwise.weight", (CD, 1, K), 0.5)
        vector(q + "conv.bn.weight", CD, 0.1, 1.0)
        vector(q + "conv.bn.bias", CD)
        vector(q + "conv.bn.running_mean", CD)
        w[q + "conv.bn.running_var"] = (0.5 + g.random(CD)).astype(np.float32).astype(np.float64)
        f.add(q + "conv.bn.running_var", w[q + "conv.bn.running_var"])
        matrix(q + "conv.pointwise2.weight", CD, D)
        vector(q + "conv.pointwise2.bias", D)
        feed("ff2")
        norm("norm_out")
    fb = slaney_filterbank(16000, NFFT, MELS, 0.0, 8000.0).astype(np.float32).astype(np.float64)
    w["frontend.mel_filterbank"] = fb
    f.add("frontend.mel_filterbank", fb)
    hann = (0.5 - 0.5 * np.cos(2 * math.pi * np.arange(WIN) / WIN)).astype(np.float32).astype(np.float64)
    w["frontend.window"] = hann
    f.add("frontend.window", hann)

    signal = test_signal(4000)
    for tag, n in COUNTS.items():
        x = signal[:n].copy()
        f.add("in." + tag, x.astype(np.float64))
        named = []
        encode(w, features(w, x), named)
        for name, value in named:
            f.add(tag + "." + name, value)
    os.makedirs(OUT, exist_ok=True)
    f.write(os.path.join(OUT, "granite5_ref.bin"))


if __name__ == "__main__":
    main()
