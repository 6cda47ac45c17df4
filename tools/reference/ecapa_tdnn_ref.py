"""float64 reference of the ecapa_tdnn language identifier on the tiny test file.

Rebuilds the tiny file's seeded weights (the same generator as the model writer in
tools/ecapa_writer), computes the log-mel features with frontend_reference.log_mel,
runs the network in float64 and writes
tests/engine/arch/ecapa_tdnn/fixtures/tiny.bin: the input samples, the features
(frame-major), the first block's input, the three block outputs, the pooled
statistics, the embedding and the logits.

Run once by hand: python3 tools/reference/ecapa_tdnn_ref.py
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from fixture import Fixture  # noqa: E402
import frontend_reference as fr  # noqa: E402

F32 = np.float32
MASK = (1 << 64) - 1

# The tiny file.
N_FFT, WIN, HOP, MELS = 400, 400, 160, 12
CH = 16
KERNELS = [5, 3, 3, 3, 1]
DILATIONS = [1, 2, 3, 4, 1]
SE, ATT, EMB, HID = 4, 8, 8, 8
LABELS = 5
EPS = float(F32(1e-12))
SLOPE = float(F32(0.01))
SEED = 1
N_SAMPLES = 12000


def fnv1a(s):
    h = 14695981039346656037
    for c in s.encode():
        h ^= c
        h = (h * 1099511628211) & MASK
    return h


def values(name, n, scale, offset):
    state = fnv1a(name) ^ ((SEED * 0x9E3779B97F4A7C15) & MASK)
    out = np.empty(n, dtype=F32)
    scale, offset = F32(scale), F32(offset)
    for i in range(n):
        state = (state * 6364136223846793005 + 1442695040888963407) & MASK
        r = F32(state >> 40) / F32(16777216.0)
        out[i] = (F32(2.0) * r - F32(1.0)) * scale + offset
    return out


def inv_sqrt(fan):
    return F32(1.0) / np.sqrt(F32(fan))


def tensor(name, ne, scale, offset=0.0):
    """A weight in numpy order (ggml's extents reversed), as float64."""
    n = int(np.prod(ne))
    return values(name, n, scale, offset).astype(np.float64).reshape(list(reversed(ne)))


def bias(name, n):
    return tensor(name, [n], 0.1)


def bn(prefix, n):
    return tensor(prefix + ".bn.scale", [n], 0.25, 1.0), tensor(prefix + ".bn.shift", [n], 0.1)


def relu(x):
    return np.maximum(x, 0.0)


def leaky(x):
    return np.where(x > 0, x, SLOPE * x)


def reflect(g, T):
    if g < 0:
        g = -g
    if g >= T:
        g = 2 * T - 2 - g
    return g


def conv_unit(x, W, b, scale, shift, k, d):
    """x (T, in); W (k, out, in): y[t] = sum_i W[i] x[reflect(t - p + i d)]."""
    T = x.shape[0]
    p = (k - 1) * d // 2
    y = np.zeros((T, W.shape[1]))
    for i in range(k):
        idx = [reflect(t - p + i * d, T) for t in range(T)]
        y += x[idx] @ W[i].T
    return relu(y + b) * scale + shift


def linear_unit(x, W, b, scale, shift):
    return relu(x @ W.T + b) * scale + shift


def block(b, x):
    p = "blk.%d" % b
    w = CH // 8
    k, d = KERNELS[b], DILATIONS[b]
    h = linear_unit(x, tensor(p + ".tdnn1.weight", [CH, CH], inv_sqrt(CH)), bias(p + ".tdnn1.bias", CH),
                    *bn(p + ".tdnn1", CH))
    outs = [h[:, :w]]
    prev = None
    for c in range(1, 8):
        inp = h[:, c * w:(c + 1) * w]
        if prev is not None:
            inp = inp + prev
        r = "%s.res2.%d" % (p, c - 1)
        W = tensor(r + ".conv.weight", [w, w, k], inv_sqrt(w * k))
        prev = conv_unit(inp, W, bias(r + ".conv.bias", w), *bn(r, w), k, d)
        outs.append(prev)
    h = np.concatenate(outs, axis=1)
    r = linear_unit(h, tensor(p + ".tdnn2.weight", [CH, CH], inv_sqrt(CH)), bias(p + ".tdnn2.bias", CH),
                    *bn(p + ".tdnn2", CH))
    m = r.mean(axis=0)
    s = relu(tensor(p + ".se.c1.weight", [CH, SE], inv_sqrt(CH)) @ m + bias(p + ".se.c1.bias", SE))
    s = tensor(p + ".se.c2.weight", [SE, CH], inv_sqrt(SE)) @ s + bias(p + ".se.c2.bias", CH)
    s = 1.0 / (1.0 + np.exp(-s))
    return r * s + x


def main():
    fx = Fixture()
    pcm = fr.test_signal(N_SAMPLES)
    fx.add("pcm", pcm)
    fb = values("frontend.mel_filterbank", MELS * (N_FFT // 2 + 1), 0.5, 0.5)
    cfg = dict(n_samples=N_SAMPLES, sample_rate=16000, n_mels=MELS, n_fft=N_FFT, win_length=WIN,
               hop_length=HOP, pre_emphasis=0.0, f_min=0.0, f_max=8000.0, pad_mode="constant",
               window="hamming_periodic", normalize="sentence_mean", log_floor=1e-10, top_db=80.0,
               mel_filterbank=[float(v) for v in fb])
    feats = fr.log_mel(cfg, pcm).T  # (T, mels)
    fx.add("features", feats)
    T = feats.shape[0]

    W0 = tensor("blk.0.conv.weight", [MELS, CH, KERNELS[0]], inv_sqrt(MELS * KERNELS[0]))
    x = conv_unit(feats, W0, bias("blk.0.conv.bias", CH), *bn("blk.0", CH), KERNELS[0], DILATIONS[0])
    fx.add("blk.0.out", x)
    xs = []
    for b in (1, 2, 3):
        x = block(b, x)
        xs.append(x)
        fx.add("blk.%d.out" % b, x)

    C3 = 3 * CH
    o = sum(xs[i] @ tensor("mfa.w%d.weight" % (i + 1), [CH, C3], inv_sqrt(C3)).T for i in range(3))
    o = relu(o + bias("mfa.bias", C3)) * bn("mfa", C3)[0] + bn("mfa", C3)[1]
    fx.add("mfa.out", o)

    mu = o.mean(axis=0)
    u = o - mu
    q = u * u
    sigma = np.sqrt(np.clip(q.mean(axis=0), EPS, None))
    g = (tensor("asp.tdnn.mean.weight", [C3, ATT], inv_sqrt(C3)) @ mu
         + tensor("asp.tdnn.std.weight", [C3, ATT], inv_sqrt(C3)) @ sigma + bias("asp.tdnn.bias", ATT))
    sc, sh = bn("asp.tdnn", ATT)
    a = np.tanh(relu(o @ tensor("asp.tdnn.x.weight", [C3, ATT], inv_sqrt(C3)).T + g) * sc + sh)
    # The attention bias is kept here: it must not change the result.
    e = a @ tensor("asp.attn.weight", [ATT, C3], inv_sqrt(ATT)).T + bias("asp.attn.bias", C3)
    e = e - e.max(axis=0)
    alpha = np.exp(e) / np.exp(e).sum(axis=0)
    mean = (alpha * o).sum(axis=0)
    var = (alpha * (o - mean) ** 2).sum(axis=0)
    std = np.sqrt(np.clip(var, EPS, None))
    pooled = np.concatenate([mean, std])
    fx.add("asp.out", pooled)

    emb = tensor("fc.weight", [2 * C3, EMB], inv_sqrt(2 * C3)) @ pooled + bias("fc.bias", EMB)
    fx.add("emb", emb)
    z = leaky(tensor("cls.l1.weight", [EMB, HID], inv_sqrt(EMB)) @ leaky(emb) + bias("cls.l1.bias", HID))
    logits = tensor("cls.out.weight", [HID, LABELS], inv_sqrt(HID)) @ z + bias("cls.out.bias", LABELS)
    fx.add("logits", logits)

    out = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "engine", "arch", "ecapa_tdnn",
                       "fixtures", "tiny.bin")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    fx.write(out)
    print("T=%d logits=%s" % (T, np.array2string(logits, precision=5)))


if __name__ == "__main__":
    main()
