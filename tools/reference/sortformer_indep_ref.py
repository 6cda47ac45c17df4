#!/usr/bin/python3
"""Float64 reference of the sortformer speaker-diarization model, written on its own
(it shares no code with sortformer_ref.py or the conformer helpers): log-mel front-end,
convolutional subsampling, conformer layers with relative positions, the post-LN
transformer and speaker head, and the streaming pass with its FIFO, speaker cache and
cache compression.

Writes tests/engine/arch/sortformer/fixtures/sortformer_indep.fx: the tiny model's
weights under their file names (the test writes the model file from them) and, per
case, the probabilities, the speaker segments and the compression record.
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture import Fixture, SeededWeights, rng  # noqa: E402

# The tiny model's shape (the test's writer uses the same numbers).
HP = dict(max_speakers=4, frame_hop=128, n_layers=2, d_model=16, n_heads=2, d_ff=32, conv_kernel=3,
          subsampling_factor=8, subsampling_channels=4, pos_emb_max_len=512, tf_n_layers=1, tf_d_model=8,
          tf_n_heads=2, tf_d_ff=16, num_mels=16, sample_rate=16000, n_fft=64, win_length=48, hop_length=16,
          pre_emphasis=0.97, chunk_len=3, spkcache_len=20, fifo_len=4, spkcache_update_period=3)

LN2 = 0.6931472


# ---------------------------------------------------------------- front-end
def slaney_filterbank(n_mels, n_fft, sr, f_min, f_max):
    step = math.log(6.4) / 27.0
    m15 = 1000.0 / (200.0 / 3.0)

    def hz_to_mel(f):
        return f / (200.0 / 3.0) if f < 1000.0 else m15 + math.log(f / 1000.0) / step

    def mel_to_hz(m):
        return 200.0 * m / 3.0 if m < m15 else 1000.0 * math.exp((m - m15) * step)

    n_freq = n_fft // 2 + 1
    fk = np.arange(n_freq) * sr / n_fft
    lo, hi = hz_to_mel(f_min), hz_to_mel(f_max)
    h = np.array([mel_to_hz(lo + i * (hi - lo) / (n_mels + 1)) for i in range(n_mels + 2)])
    fb = np.zeros((n_mels, n_freq))
    for m in range(n_mels):
        up = (fk - h[m]) / (h[m + 1] - h[m])
        down = (h[m + 2] - fk) / (h[m + 2] - h[m + 1])
        fb[m] = np.maximum(0.0, np.minimum(up, down)) * 2.0 / (h[m + 2] - h[m])
    return fb.astype(np.float32).astype(np.float64)


def log_mel(x):
    """Constant padding, symmetric Hann, frame count ceil(n / hop), ln(e + 2^-24), per-feature
    statistics over all but the last column, which is zeroed. Returns [n_mels][T]."""
    n_fft, win, hop = HP["n_fft"], HP["win_length"], HP["hop_length"]
    x = np.asarray(x, dtype=np.float32).astype(np.float64)
    n = len(x)
    T = (n + hop - 1) // hop
    if T < 2:
        return None
    y = x.copy()
    y[1:] = x[1:] - HP["pre_emphasis"] * x[:-1]
    h = n_fft // 2
    buf = np.concatenate([np.zeros(h), y, np.zeros(h + n_fft)])
    w = np.zeros(n_fft)
    off = (n_fft - win) // 2
    i = np.arange(win)
    w[off:off + win] = 0.5 - 0.5 * np.cos(2 * np.pi * i / (win - 1))
    frames = np.stack([buf[t * hop:t * hop + n_fft] * w for t in range(T)])
    spectrum = np.fft.rfft(frames, axis=1)
    power = (spectrum.real ** 2 + spectrum.imag ** 2).astype(np.float32).astype(np.float64)
    fb = slaney_filterbank(HP["num_mels"], n_fft, HP["sample_rate"], 0.0, 8000.0)
    e = power @ fb.T  # [T][n_mels]
    v = np.log(e + 2.0 ** -24).T.copy()  # [n_mels][T]
    N = T - 1
    for m in range(v.shape[0]):
        if N <= 0:
            continue
        mean = v[m, :N].sum() / N
        var = ((v[m, :N] - mean) ** 2).sum() / (N - 1)
        v[m, :N] = (v[m, :N] - mean) / (math.sqrt(var) + 9.999999747378752e-06)
        v[m, N] = 0.0
    return v


# ---------------------------------------------------------------- network pieces
def conv2d(img, k, b, stride, pad, groups=1):
    """img (C, H, W), kernel (Cout, Cin/groups, kh, kw)."""
    C, H, W = img.shape
    co, ci, kh, kw = k.shape
    p = np.pad(img, ((0, 0), (pad, pad), (pad, pad)))
    Ho = (H + 2 * pad - kh) // stride + 1
    Wo = (W + 2 * pad - kw) // stride + 1
    out = np.zeros((co, Ho, Wo))
    per = co // groups
    for o in range(co):
        g = o // per
        for c in range(ci):
            src = p[g * ci + c]
            for a in range(kh):
                for bb in range(kw):
                    out[o] += k[o, c, a, bb] * src[a:a + stride * (Ho - 1) + 1:stride, bb:bb + stride * (Wo - 1) + 1:stride]
        out[o] += b[o]
    return out


def relu(x):
    return np.maximum(x, 0.0)


def pre_encode(W, mel_tf):
    """mel_tf (T, F) -> (T', d_model)."""
    img = mel_tf[None, :, :]  # one channel, rows = time, columns = frequency
    C = HP["subsampling_channels"]
    a = relu(conv2d(img, W["enc.pre_encode.conv.0.weight"], W["enc.pre_encode.conv.0.bias"], 2, 1))
    a = conv2d(a, W["enc.pre_encode.conv.2.weight"], W["enc.pre_encode.conv.2.bias"], 2, 1, groups=C)
    a = relu(conv2d(a, W["enc.pre_encode.conv.3.weight"], W["enc.pre_encode.conv.3.bias"], 1, 0))
    a = conv2d(a, W["enc.pre_encode.conv.5.weight"], W["enc.pre_encode.conv.5.bias"], 2, 1, groups=C)
    a = relu(conv2d(a, W["enc.pre_encode.conv.6.weight"], W["enc.pre_encode.conv.6.bias"], 1, 0))
    S, Tp, Fp = a.shape
    flat = a.transpose(1, 0, 2).reshape(Tp, S * Fp)  # index s * F' + f
    return flat @ W["enc.pre_encode.out.weight"].T + W["enc.pre_encode.out.bias"]


def layer_norm(x, w, b, eps=1e-5):
    mu = x.mean(axis=-1, keepdims=True)
    var = ((x - mu) ** 2).mean(axis=-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * w + b


def linear(W, name, x, bias=True):
    y = x @ W[name + ".weight"].T
    if bias:
        y = y + W[name + ".bias"]
    return y


def silu(x):
    return x / (1.0 + np.exp(-x))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def rel_pos_table(T, d):
    P = 2 * T - 1
    pos = np.arange(T - 1, -T, -1, dtype=np.float64)
    tab = np.zeros((P, d))
    for i in range(d // 2):
        f = math.exp(-math.log(10000.0) * 2 * i / d)
        tab[:, 2 * i] = np.sin(pos * f)
        tab[:, 2 * i + 1] = np.cos(pos * f)
    return tab


def rel_pos_attention(W, p, a, pos):
    T, D = a.shape
    H = HP["n_heads"]
    h = D // H
    q = linear(W, p + "attn.linear_q", a).reshape(T, H, h)
    k = linear(W, p + "attn.linear_k", a).reshape(T, H, h)
    v = linear(W, p + "attn.linear_v", a).reshape(T, H, h)
    r = (pos @ W[p + "attn.linear_pos.weight"].T).reshape(-1, H, h)  # (2T-1, H, h)
    qu = q + W[p + "attn.pos_bias_u"]
    qv = q + W[p + "attn.pos_bias_v"]
    out = np.zeros((T, H, h))
    scale = 1.0 / math.sqrt(h)
    for n in range(H):
        ac = qu[:, n] @ k[:, n].T  # (t, k)
        bdp = qv[:, n] @ r[:, n].T  # (t, j), column j = distance T-1-j
        bd = np.zeros((T, T))
        for t in range(T):
            for kk in range(T):
                bd[t, kk] = bdp[t, T - 1 - t + kk]
        s = scale * (ac + bd)
        s = s - s.max(axis=1, keepdims=True)
        e = np.exp(s)
        wgt = e / e.sum(axis=1, keepdims=True)
        out[:, n] = wgt @ v[:, n]
    return linear(W, p + "attn.linear_out", out.reshape(T, D))


def conv_module(W, p, c):
    T, D = c.shape
    K = HP["conv_kernel"]
    g = c @ W[p + "conv.pointwise1.weight"].reshape(2 * D, D).T + W[p + "conv.pointwise1.bias"]
    g = g[:, :D] * sigmoid(g[:, D:])
    pad = (K - 1) // 2
    gp = np.pad(g, ((pad, pad), (0, 0)))
    dw = W[p + "conv.depthwise.weight"].reshape(D, K)
    y = np.zeros((T, D))
    for j in range(K):
        y += gp[j:j + T] * dw[:, j]
    y += W[p + "conv.depthwise.bias"]
    scale = W[p + "conv.bn.weight"] / np.sqrt(W[p + "conv.bn.running_var"] + 1e-5)
    shift = W[p + "conv.bn.bias"] - scale * W[p + "conv.bn.running_mean"]
    y = silu(y * scale + shift)
    return y @ W[p + "conv.pointwise2.weight"].reshape(D, D).T + W[p + "conv.pointwise2.bias"]


def ff_half(W, p, norm, ff, x):
    a = layer_norm(x, W[p + norm + ".weight"], W[p + norm + ".bias"])
    return x + 0.5 * linear(W, p + ff + ".linear2", silu(linear(W, p + ff + ".linear1", a)))


def conformer_layer(W, i, x, pos):
    p = "enc.blocks.%d." % i
    y = ff_half(W, p, "norm_ff1", "ff1", x)
    a = layer_norm(y, W[p + "norm_attn.weight"], W[p + "norm_attn.bias"])
    y = y + rel_pos_attention(W, p, a, pos)
    c = layer_norm(y, W[p + "norm_conv.weight"], W[p + "norm_conv.bias"])
    y = y + conv_module(W, p, c)
    y = ff_half(W, p, "norm_ff2", "ff2", y)
    return layer_norm(y, W[p + "norm_out.weight"], W[p + "norm_out.bias"])


def transformer_block(W, i, x):
    p = "tf.blocks.%d." % i
    T, D = x.shape
    H = HP["tf_n_heads"]
    d = D // H
    q = linear(W, p + "attn.q", x).reshape(T, H, d)
    k = linear(W, p + "attn.k", x).reshape(T, H, d)
    v = linear(W, p + "attn.v", x).reshape(T, H, d)
    ctx = np.zeros((T, H, d))
    for n in range(H):
        s = q[:, n] @ k[:, n].T / math.sqrt(d)
        s = s - s.max(axis=1, keepdims=True)
        e = np.exp(s)
        ctx[:, n] = (e / e.sum(axis=1, keepdims=True)) @ v[:, n]
    y = layer_norm(linear(W, p + "attn.out", ctx.reshape(T, D)) + x, W[p + "norm_1.weight"], W[p + "norm_1.bias"])
    z = linear(W, p + "ff.out", relu(linear(W, p + "ff.in", y))) + y
    return layer_norm(z, W[p + "norm_2.weight"], W[p + "norm_2.bias"])


def speaker_head(W, enc):
    x = linear(W, "diar.encoder_proj", enc)
    for i in range(HP["tf_n_layers"]):
        x = transformer_block(W, i, x)
    x = relu(x)
    x = relu(linear(W, "diar.fc1", x))
    return sigmoid(linear(W, "diar.single_spk_head", x))


def infer(W, embs):
    T = embs.shape[0]
    x = embs * math.sqrt(HP["d_model"])
    pos = rel_pos_table(T, HP["d_model"])
    for i in range(HP["n_layers"]):
        x = conformer_layer(W, i, x, pos)
    return speaker_head(W, x)


# ---------------------------------------------------------------- streaming
PRESETS = {
    "very_high_latency": (340, 40, 40, 300, 188),
    "high_latency": (124, 1, 124, 124, 188),
    "low_latency": (6, 7, 188, 144, 188),
    "small": (20, 1, 10, 20, 24),
}


def parse_leading_int(s):
    s = s.lstrip(" \t\n\v\f\r")
    i = 0
    if i < len(s) and s[i] in "+-":
        i += 1
    j = i
    while j < len(s) and s[j].isdigit():
        j += 1
    if j == i:
        return None
    return int(s[:j])


def resolve_config(latency, env):
    cfg = dict(chunk_len=HP["chunk_len"] if HP["chunk_len"] >= 1 else 188, left_context=1, right_context=1,
               fifo_len=HP["fifo_len"], spkcache_len=HP["spkcache_len"] if HP["spkcache_len"] >= 1 else 188,
               spkcache_update_period=HP["spkcache_update_period"] if HP["spkcache_update_period"] >= 1 else 188,
               silence_frames_per_speaker=3, silence_threshold=0.2, score_floor=0.25, recent_frame_boost=0.05,
               strong_boost_fraction=0.75, weak_boost_fraction=1.5, min_positive_fraction=0.5, disabled_index=99999)

    def apply(name):
        c, rc, fl, up, sl = PRESETS[name]
        cfg.update(chunk_len=c, right_context=rc, fifo_len=fl, spkcache_update_period=up, spkcache_len=sl)

    if latency in (1, 2, 3):
        apply(["very_high_latency", "high_latency", "low_latency"][latency - 1])
    pre = env.get("SONARO_SORTFORMER_STREAM_PRESET", "")
    if pre in PRESETS:
        apply(pre)
    for var, field in (("CHUNK_LEN", "chunk_len"), ("FIFO_LEN", "fifo_len"), ("SPKCACHE_LEN", "spkcache_len"),
                       ("UPDATE_PERIOD", "spkcache_update_period"), ("RC", "right_context"), ("LC", "left_context")):
        val = env.get("SONARO_SORTFORMER_STREAM_" + var, "")
        if val:
            n = parse_leading_int(val)
            if n is not None:
                cfg[field] = n
    return cfg


def config_valid(cfg):
    if cfg["chunk_len"] < 1:
        return False
    return min(cfg["left_context"], cfg["right_context"], cfg["fifo_len"], cfg["spkcache_len"],
               cfg["spkcache_update_period"]) >= 0


class State:
    def __init__(self, E, S):
        self.E, self.S = E, S
        self.cache_embs = np.zeros((0, E))
        self.cache_preds = np.zeros((0, S))
        self.cache_preds_valid = False
        self.fifo_embs = np.zeros((0, E))
        self.fifo_preds = np.zeros((0, S))
        self.silence_mean = np.zeros(E)
        self.silence_count = 0
        self.out_preds = np.zeros((0, S))
        self.compressions = []


def boost_top(scores, k, scale):
    N, S = scores.shape
    k = min(k, N)
    if k < 1:
        return
    for s in range(S):
        order = sorted(range(N), key=lambda f: (-scores[f, s], f))[:k]
        for f in order:
            if scores[f, s] != -np.inf:
                scores[f, s] += scale * LN2


def compress(st, cfg):
    S = st.S
    N = st.cache_embs.shape[0]
    K = cfg["spkcache_len"]
    p = st.cache_preds
    per = float(K // S - cfg["silence_frames_per_speaker"])
    strong = math.floor(cfg["strong_boost_fraction"] * per)
    weak = math.floor(cfg["weak_boost_fraction"] * per)
    min_pos = math.floor(cfg["min_positive_fraction"] * per)
    fl = cfg["score_floor"]
    lp = np.log(np.maximum(fl, p))
    l1p = np.log(np.maximum(fl, 1.0 - p))
    base = l1p.sum(axis=1, keepdims=True)
    scores = lp - l1p + base + LN2
    scores[~(p > 0.5)] = -np.inf
    for s in range(S):
        if (scores[:, s] > 0).sum() >= min_pos:
            scores[(scores[:, s] <= 0) & (p[:, s] > 0.5), s] = -np.inf
    if cfg["recent_frame_boost"] > 0:
        scores[K:] += cfg["recent_frame_boost"]
    boost_top(scores, strong, 2.0)
    boost_top(scores, weak, 1.0)
    sil = cfg["silence_frames_per_speaker"]
    scores = np.concatenate([scores, np.full((sil, S), np.inf)])
    R = N + sil
    flat = scores.T.reshape(-1)  # i = s * R + f
    n_sel = min(K, R * S)
    order = sorted(range(R * S), key=lambda i: (-flat[i], i))[:n_sel]
    sel = [cfg["disabled_index"] if flat[i] == -np.inf else i for i in order]
    sel += [cfg["disabled_index"]] * (K - len(sel))
    sel.sort()
    rows, dis = [], []
    new_e, new_p = np.zeros((K, st.E)), np.zeros((K, S))
    for j, i in enumerate(sel):
        f = i % R
        d = i == cfg["disabled_index"] or f >= N
        if d:
            f = 0
            new_e[j] = st.silence_mean
        else:
            new_e[j] = st.cache_embs[f]
            new_p[j] = st.cache_preds[f]
        rows.append(f)
        dis.append(1.0 if d else 0.0)
    st.compressions.append(dict(input_preds=p.copy(), frame_idx=np.array(rows, float), is_disabled=np.array(dis),
                                spkcache_preds=new_p.copy()))
    st.cache_embs, st.cache_preds = new_e, new_p


def update_cache(st, cfg, chunk_embs, chunk_preds, lc_enc, rc_enc):
    n_pre = chunk_embs.shape[0]
    cl, fc = st.cache_embs.shape[0], st.fifo_embs.shape[0]
    n_own = n_pre - lc_enc - rc_enc
    st.fifo_preds = chunk_preds[cl:cl + fc].copy()
    own_e = chunk_embs[lc_enc:lc_enc + n_own]
    own_p = chunk_preds[cl + fc + lc_enc:cl + fc + lc_enc + n_own]
    st.fifo_embs = np.concatenate([st.fifo_embs, own_e])
    st.fifo_preds = np.concatenate([st.fifo_preds, own_p])
    fc = st.fifo_embs.shape[0]
    if fc > cfg["fifo_len"]:
        pop = min(fc, max(cfg["spkcache_update_period"], fc - cfg["fifo_len"]))
        pe, pp = st.fifo_embs[:pop], st.fifo_preds[:pop]
        silent = pp.sum(axis=1) < cfg["silence_threshold"]
        k = int(silent.sum())
        if k >= 1:
            st.silence_mean = (pe[silent].sum(axis=0) + st.silence_mean * st.silence_count) / max(st.silence_count + k, 1)
            st.silence_count += k
        st.fifo_embs, st.fifo_preds = st.fifo_embs[pop:], st.fifo_preds[pop:]
        old_len = st.cache_embs.shape[0]
        st.cache_embs = np.concatenate([st.cache_embs, pe])
        if st.cache_preds_valid:
            st.cache_preds = np.concatenate([st.cache_preds, pp])
            if st.cache_embs.shape[0] > cfg["spkcache_len"]:
                compress(st, cfg)
        elif st.cache_embs.shape[0] > cfg["spkcache_len"]:
            st.cache_preds = np.concatenate([chunk_preds[:old_len], pp])
            st.cache_preds_valid = True
            compress(st, cfg)
    st.out_preds = np.concatenate([st.out_preds, own_p])


def stream(W, mel, cfg):
    """mel [n_mels][d]; returns the state (its out_preds and compressions)."""
    t = HP["subsampling_factor"]
    d = mel.shape[1]
    st = State(HP["d_model"], HP["max_speakers"])
    pos = 0
    while pos < d:
        lc = min(pos, cfg["left_context"] * t)
        end = min(d, pos + cfg["chunk_len"] * t)
        rc = min(d - end, cfg["right_context"] * t)
        lc_enc = (lc + t // 2) // t
        rc_enc = (rc + t - 1) // t
        window = mel[:, pos - lc:end + rc].T
        pos = end
        embs = pre_encode(W, window)
        concat = np.concatenate([st.cache_embs, st.fifo_embs, embs])
        preds = infer(W, concat)
        update_cache(st, cfg, embs, preds, lc_enc, rc_enc)
    return st


def segments(probs, ms_per_frame):
    out = []
    F, S = probs.shape
    for s in range(S):
        f = 0
        while f < F:
            if probs[f, s] > 0.5:
                g = f
                while g < F and probs[g, s] > 0.5:
                    g += 1
                out.append((s + 1, math.floor(f * ms_per_frame + 0.5), math.floor(g * ms_per_frame + 0.5)))
                f = g
            else:
                f += 1
    return out


def diarize(W, x, latency=0, env=None):
    mel = log_mel(x)
    if mel is None:
        return None
    cfg = resolve_config(latency, env or {})
    st = stream(W, mel, cfg)
    frames = min(st.out_preds.shape[0], -(-mel.shape[1] // HP["subsampling_factor"]))
    probs = st.out_preds[:frames]
    return probs, segments(probs, HP["frame_hop"] * 1000.0 / HP["sample_rate"]), st, mel


# ---------------------------------------------------------------- the tiny model
def seeded_weights(f):
    g = rng(6301)
    w = SeededWeights(g)
    C = HP["subsampling_channels"]
    E, L = HP["d_model"], HP["n_layers"]
    fp = HP["num_mels"]
    for _ in range(3):
        fp = (fp - 1) // 2 + 1
    w.add("enc.pre_encode.conv.0.weight", (C, 1, 3, 3), 0.5)
    w.add("enc.pre_encode.conv.0.bias", (C,), 0.1)
    for a, b in ((2, 3), (5, 6)):
        w.add("enc.pre_encode.conv.%d.weight" % a, (C, 1, 3, 3), 0.5)
        w.add("enc.pre_encode.conv.%d.bias" % a, (C,), 0.1)
        w.add("enc.pre_encode.conv.%d.weight" % b, (C, C, 1, 1), 1 / math.sqrt(C))
        w.add("enc.pre_encode.conv.%d.bias" % b, (C,), 0.1)
    w.dense("enc.pre_encode.out", C * fp, E)
    H = HP["n_heads"]
    for i in range(L):
        p = "enc.blocks.%d." % i
        w.norm(p + "norm_ff1", E)
        w.dense(p + "ff1.linear1", E, HP["d_ff"])
        w.dense(p + "ff1.linear2", HP["d_ff"], E)
        w.norm(p + "norm_attn", E)
        for n in ("q", "k", "v", "out"):
            w.dense(p + "attn.linear_" + n, E, E)
        w.dense(p + "attn.linear_pos", E, E, bias=False)
        w.add(p + "attn.pos_bias_u", (H, E // H), 0.2)
        w.add(p + "attn.pos_bias_v", (H, E // H), 0.2)
        w.norm(p + "norm_conv", E)
        w.add(p + "conv.pointwise1.weight", (2 * E, E, 1), 1 / math.sqrt(E))
        w.add(p + "conv.pointwise1.bias", (2 * E,), 0.1)
        w.add(p + "conv.depthwise.weight", (E, 1, HP["conv_kernel"]), 0.5)
        w.add(p + "conv.depthwise.bias", (E,), 0.1)
        w.add(p + "conv.pointwise2.weight", (E, E, 1), 1 / math.sqrt(E))
        w.add(p + "conv.pointwise2.bias", (E,), 0.1)
        w.add(p + "conv.bn.weight", (E,), 0.1, 1.0)
        w.add(p + "conv.bn.bias", (E,), 0.1)
        w.add(p + "conv.bn.running_mean", (E,), 0.1)
        w[p + "conv.bn.running_var"] = 0.5 + g.random(E)
        w.norm(p + "norm_ff2", E)
        w.dense(p + "ff2.linear1", E, HP["d_ff"])
        w.dense(p + "ff2.linear2", HP["d_ff"], E)
        w.norm(p + "norm_out", E)
    D, F, S = HP["tf_d_model"], HP["tf_d_ff"], HP["max_speakers"]
    w.dense("diar.encoder_proj", E, D)
    for i in range(HP["tf_n_layers"]):
        p = "tf.blocks.%d." % i
        w.norm(p + "norm_1", D)
        for n in ("q", "k", "v", "out"):
            w.dense(p + "attn." + n, D, D)
        w.norm(p + "norm_2", D)
        w.dense(p + "ff.in", D, F)
        w.dense(p + "ff.out", F, D)
    w.dense("diar.fc1", D, D)
    # A wide head so that the slots' probabilities spread well away from 0.5.
    w.add("diar.single_spk_head.weight", (S, D), 2.0)
    w.add("diar.single_spk_head.bias", (S,), 0.5)
    w.dense("diar.spk_head", 2 * D, S)
    return w.stored(f)


def test_audio(n, seed):
    """A few bursts of tones and noise with pauses, so that slots switch on and off."""
    g = rng(seed)
    t = np.arange(n) / 16000.0
    x = np.zeros(n)
    seg = n // 6
    for j in range(6):
        if j % 3 == 2:
            continue
        sl = slice(j * seg, (j + 1) * seg)
        x[sl] = 0.4 * np.sin(2 * np.pi * (300 + 700 * j) * t[sl]) + 0.2 * g.standard_normal(seg)
    return x.astype(np.float32)


CASES = [
    # name, samples, seed, latency, environment
    ("file_cfg", 8000, 11, 0, {}),
    ("low_latency", 3000, 12, 3, {}),
    ("high_latency", 3000, 13, 2, {}),
    ("env_chunk_lc0", 6000, 14, 0, {"SONARO_SORTFORMER_STREAM_CHUNK_LEN": " 2xyz", "SONARO_SORTFORMER_STREAM_LC": "0",
                                     "SONARO_SORTFORMER_STREAM_FIFO_LEN": "0"}),
    ("short_tail", 1000, 15, 0, {}),
]


def main():
    f = Fixture()
    W = seeded_weights(f)
    for name, n, seed, lat, env in CASES:
        x = test_audio(n, seed)
        f.add(name + ".audio", x)
        probs, segs, st, mel = diarize(W, x, lat, env)
        f.add(name + ".mel", mel)
        f.add(name + ".probs", probs)
        f.add(name + ".segments", np.array(segs, float).reshape(-1, 3) if segs else np.zeros((0, 3)))
        f.add(name + ".n_compress", len(st.compressions))
        for j, c in enumerate(st.compressions):
            for k, v in c.items():
                f.add("%s.compress.%03d.%s" % (name, j, k), v)
        print(name, "frames", probs.shape[0], "segments", len(segs), "compressions", len(st.compressions),
              "min/max p", float(probs.min()), float(probs.max()))
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/engine/arch/sortformer/indep")
    os.makedirs(out, exist_ok=True)
    f.write(os.path.join(out, "sortformer_indep.fx"))


if __name__ == "__main__":
    main()
