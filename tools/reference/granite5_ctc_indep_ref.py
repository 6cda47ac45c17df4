"""Float64 reference of the granite_speech5_ctc recogniser, written from its description
alone: the log-mel front-end ("reflect" padding, "per_utterance" normalisation, the
model file's window and filterbank tables), the first-order deltas and the stacking of
two frames per encoder input row, the conformer encoder (macaron feed-forwards,
block-local attention with Shaw relative positions, the gated convolution module with
its folded batch norm, time subsampling by two inside chosen blocks, self-conditioning
through an intermediate CTC), the CTC projection, greedy CTC decoding and the result.

It draws a tiny seeded model, runs it on two seeded recordings (single runs, a padded
batch of both, and variants of the file's options) and writes
tests/engine/arch/granite5_ctc/fixtures/granite5_ctc_indep.fix: the weights under their
model-file names (the test writes its model file from them), the recordings, and per
case the intermediate tensors, the emitted tokens with their probabilities and frames,
and the text.

    /usr/bin/python3 tools/reference/granite5_ctc_indep_ref.py
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture import Fixture, SeededWeights, rng  # noqa: E402

# ---------------------------------------------------------------- geometry
SAMPLE_RATE = 16000
N_MELS = 8
N_FFT = 128
WIN = 100
HOP = 64
N_FREQ = N_FFT // 2 + 1

N_LAYERS = 5
HIDDEN = 16
N_HEADS = 2
HEAD_DIM = 4
ATT = N_HEADS * HEAD_DIM
INTER = 24
EXPANSION = 2
CONV = HIDDEN * EXPANSION
KERNEL = 5
CTX = 4             # attention block length c
MAX_POS = 5
SUBSAMPLE = [0, 2]  # written to the file as 2, 0
SELF_COND = 2
BLANK = 0

VOCAB = ["<blank>", "\u2581a", "\u2581the", "n", "e", "\u2581un", "s", "<0x41>", "\u2581o", "t",
         "\u2581go", "i"]
V = len(VOCAB)


def decode_text(ids):
    out = bytearray()
    for i in ids:
        if i < 0 or i >= V:
            continue
        p = VOCAB[i]
        if len(p) == 6 and p.startswith("<0x") and p.endswith(">"):
            out.append(int(p[3:5], 16))
        else:
            out += p.replace("\u2581", " ").encode()
    return bytes(out)


def normalise(raw):
    out = bytearray()
    in_ws = False
    for ch in raw:
        if ch in (9, 10, 13, 32):
            in_ws = True
            continue
        if in_ws and out:
            out.append(32)
        in_ws = False
        out.append(ch)
    return bytes(out)


# ---------------------------------------------------------------- front-end
def hz_to_mel(f):
    f_sp = 200.0 / 3
    return f / f_sp if f < 1000.0 else 1000.0 / f_sp + math.log(f / 1000.0) / (math.log(6.4) / 27.0)


def mel_to_hz(m):
    f_sp = 200.0 / 3
    mm = 1000.0 / f_sp
    return f_sp * m if m < mm else 1000.0 * math.exp((m - mm) * math.log(6.4) / 27.0)


def filterbank_table():
    """The table the model file carries (a Slaney-scale bank from 0 to 8 kHz)."""
    fk = np.arange(N_FREQ) * SAMPLE_RATE / N_FFT
    m0, m1 = hz_to_mel(0.0), hz_to_mel(SAMPLE_RATE / 2)
    h = np.array([mel_to_hz(m0 + i * (m1 - m0) / (N_MELS + 1)) for i in range(N_MELS + 2)])
    fb = np.zeros((N_MELS, N_FREQ))
    for m in range(N_MELS):
        lo = (fk - h[m]) / (h[m + 1] - h[m])
        hi = (h[m + 2] - fk) / (h[m + 2] - h[m + 1])
        fb[m] = np.maximum(0, np.minimum(lo, hi)) * 2.0 / (h[m + 2] - h[m])
    return fb


def window_table():
    i = np.arange(WIN)
    return 0.5 - 0.5 * np.cos(2 * np.pi * i / WIN)


def log_mel(x, fb, win_tab, keep):
    """The front-end's per_utterance log-mel matrix [M, keep] of samples x."""
    n = len(x)
    T = n // HOP + 1
    assert T >= 2 and n >= N_FFT // 2 + 1 and T >= keep
    h = N_FFT // 2
    padded = np.concatenate([x[1:h + 1][::-1], x, x[n - 1 - h:n - 1][::-1]])
    win = np.zeros(N_FFT)
    off = (N_FFT - WIN) // 2
    win[off:off + WIN] = win_tab
    frames = np.stack([padded[t * HOP:t * HOP + N_FFT] * win for t in range(T)])
    spectrum = np.fft.rfft(frames, axis=1)
    power = (spectrum.real ** 2 + spectrum.imag ** 2).astype(np.float32).astype(np.float64)
    mel = (power @ fb.T).T                 # [M, T]
    lg = np.log10(np.maximum(1e-10, mel))[:, :keep]
    ceiling = lg.max() - 8
    return (np.maximum(lg, ceiling) + 4) * 0.25


def stack_features(x, fb, win_tab, deltas=True):
    """Stacked encoder input [Ts, input_dim] of samples x (None when refused)."""
    frames = len(x) // HOP
    if frames <= 0:
        return None
    F = frames + (frames % 2)
    S = HOP * (F - 1) + 1
    if len(x) < S:
        x = np.concatenate([x, np.zeros(S - len(x))])
    mel = log_mel(x, fb, win_tab, F)        # [M, F]
    rows = [mel]
    if deltas:
        idx = np.arange(F)
        d = (mel[:, np.minimum(idx + 1, F - 1)] - mel[:, np.maximum(idx - 1, 0)]) * 0.5
        rows.append(d)
    per_frame = np.concatenate(rows, axis=0).T      # [F, w]
    return per_frame.reshape(F // 2, -1)            # row s: frame 2s then 2s+1


# ---------------------------------------------------------------- encoder
def ln(x, w, b):
    m = x.mean(axis=-1, keepdims=True)
    v = ((x - m) ** 2).mean(axis=-1, keepdims=True)
    return (x - m) / np.sqrt(v + 1e-5) * w + b


def lin(x, w, b=None):
    y = x @ w.T
    return y if b is None else y + b


def silu(x):
    return x / (1 + np.exp(-x))


def sigmoid(x):
    return 1 / (1 + np.exp(-x))


def softmax(s):
    s = s - s.max(axis=-1, keepdims=True)
    e = np.exp(s)
    return e / e.sum(axis=-1, keepdims=True)


def ff_half(W, p, x, which):
    h = ln(x, W[p + "norm_%s.weight" % which], W[p + "norm_%s.bias" % which])
    h = silu(lin(h, W[p + "%s.linear1.weight" % which], W[p + "%s.linear1.bias" % which]))
    return x + 0.5 * lin(h, W[p + "%s.linear2.weight" % which], W[p + "%s.linear2.bias" % which])


def block_attention(W, p, x, valid):
    """x [B, L, hidden]; valid[u]: keys of utterance u open below it."""
    B, L, _ = x.shape
    n = -(-L // CTX)
    y = ln(x, W[p + "norm_attn.weight"], W[p + "norm_attn.bias"])
    y = np.concatenate([y, np.zeros((B, n * CTX - L, HIDDEN))], axis=1)
    q = lin(y, W[p + "attn.q.weight"])
    kv = lin(y, W[p + "attn.kv.weight"])
    k, v = kv[..., :ATT], kv[..., ATT:]
    P = W[p + "attn.rel_pos_emb.weight"]            # [2 MAX_POS + 1, head_dim]
    a = np.arange(CTX)
    dist = MAX_POS + a[:, None] - a[None, :]         # row of query a, key b
    out = np.zeros((B, n * CTX, ATT))
    for u in range(B):
        for j in range(n):
            open_cols = min(max(valid[u] - j * CTX, 0), CTX)
            mask = np.where(np.arange(CTX) < open_cols, 0.0, -1e30)
            sl = slice(j * CTX, (j + 1) * CTX)
            for hh in range(N_HEADS):
                hs = slice(hh * HEAD_DIM, (hh + 1) * HEAD_DIM)
                qq, kk, vv = q[u, sl, hs], k[u, sl, hs], v[u, sl, hs]
                content = qq @ kk.T
                pos = np.einsum("ad,abd->ab", qq, P[dist])
                s = (content + pos) / math.sqrt(HEAD_DIM) + mask[None, :]
                out[u, sl, hs] = softmax(s) @ vv
    out = out[:, :L]
    return lin(out, W[p + "attn.out.weight"], W[p + "attn.out.bias"])


def fused_bn(W, p):
    g = W[p + "conv.bn.weight"].astype(np.float32)
    b = W[p + "conv.bn.bias"].astype(np.float32)
    mu = W[p + "conv.bn.running_mean"].astype(np.float32)
    var = W[p + "conv.bn.running_var"].astype(np.float32)
    scale = g / np.sqrt(var + np.float32(1e-5))
    shift = b - mu * scale
    return scale.astype(np.float64), shift.astype(np.float64)


def conv_module(W, p, x, fmask, stride):
    """x [B, L, hidden] -> [B, L', hidden]."""
    B, L, _ = x.shape
    y = ln(x, W[p + "norm_conv.weight"], W[p + "norm_conv.bias"])
    y = lin(y, W[p + "conv.pointwise1.weight"], W[p + "conv.pointwise1.bias"])
    y = y[..., :CONV] * sigmoid(y[..., CONV:])
    if fmask is not None:
        y = y * fmask[:, :, None]
    pad = (KERNEL - 1) // 2
    yp = np.pad(y, ((0, 0), (pad, pad), (0, 0)))
    Lo = (L + 2 * pad - (KERNEL - 1) - 1) // stride + 1
    kern = W[p + "conv.depthwise.weight"][:, 0, :]   # [conv_dim, K]
    z = np.zeros((B, Lo, CONV))
    for j in range(KERNEL):
        z += yp[:, j:j + stride * (Lo - 1) + 1:stride, :] * kern[:, j]
    scale, shift = fused_bn(W, p)
    z = silu(z * scale + shift)
    return lin(z, W[p + "conv.pointwise2.weight"], W[p + "conv.pointwise2.bias"])


def encoder(W, feats, lengths, subsample, self_cond, n_layers=N_LAYERS):
    """feats [B, T, input_dim] (utterance-major, zero-padded); lengths in stacked frames
    or None for one utterance. Returns the named tensors and the output lengths."""
    B, T, _ = feats.shape
    ragged = lengths is not None and any(l != T for l in lengths)
    cur = list(lengths) if lengths is not None else [T] * B

    def fmask(L, lens):
        if not ragged:
            return None
        return np.array([[1.0 if t < min(l, L) else 0.0 for t in range(L)] for l in lens])

    out = {"mel.in": feats}
    x = lin(feats, W["enc.input_linear.weight"], W["enc.input_linear.bias"])
    m0 = fmask(T, cur)
    if m0 is not None:
        x = x * m0[:, :, None]
    out["enc.input_linear.out"] = x
    last_sub = max(subsample) if subsample else -1
    for i in range(n_layers):
        p = "enc.blocks.%d." % i
        L = x.shape[1]
        valid = [min(l, L) for l in cur]
        fm = fmask(L, cur)
        sub = i in subsample
        if sub and L < 2:
            return None, "collapse", i
        x1 = ff_half(W, p, x, "ff1")
        x2 = x1 + block_attention(W, p, x1, valid)
        y = conv_module(W, p, x2, fm, 2 if sub else 1)
        if sub:
            h = L // 2
            r = (x2[:, 0:2 * h:2] + x2[:, 1:2 * h:2]) * 0.5
            x3 = r + y[:, :h]
            cur = [l // 2 for l in cur]
        else:
            x3 = x2 + y
        x4 = ff_half(W, p, x3, "ff2")
        x = ln(x4, W[p + "norm_out.weight"], W[p + "norm_out.bias"])
        if i <= (last_sub + 1 if subsample else 0):
            out["enc.block.%d.post_ff1" % i] = x1
            out["enc.block.%d.post_attn" % i] = x2
            out["enc.block.%d.post_conv" % i] = x3
            out["enc.block.%d.post_ff2" % i] = x4
        out["enc.block.%d.out" % i] = x
        if self_cond == i + 1:
            m = lin(x, W["enc.ctc_proj.weight"], W["enc.ctc_proj.bias"])
            inj = lin(softmax(m), W["enc.ctc_bypass.weight"], W["enc.ctc_bypass.bias"])
            out["enc.ctc.mid_logits"] = m
            out["enc.ctc.mid_injection"] = inj
            x = x + inj
    out["enc.out"] = x
    out["enc.ctc_logits"] = lin(x, W["enc.ctc_proj.weight"], W["enc.ctc_proj.bias"])
    return out, cur if lengths is not None else [x.shape[1]] * B, None


# ---------------------------------------------------------------- decoding
def ctc_greedy(logits, blank=BLANK):
    """logits [frames, V] as the engine holds them (single precision)."""
    toks = []
    prev = -1
    lg = logits.astype(np.float32)
    for t in range(lg.shape[0]):
        row = lg[t]
        best = 0
        for k in range(1, len(row)):
            if row[k] > row[best]:
                best = k
        if best == prev:
            continue
        if best == blank:
            prev = blank
            continue
        vmax = row[best]
        diffs = (row - vmax).astype(np.float32).astype(np.float64)
        ssum = np.exp(diffs).sum()
        pr = math.exp(float(diffs[best])) / ssum if ssum > 0 else 0.0
        toks.append((best, pr, t))
        prev = best
    return toks


def margins(logits):
    srt = np.sort(logits, axis=-1)
    return float((srt[:, -1] - srt[:, -2]).min())


# ---------------------------------------------------------------- model
def draw_weights(g):
    W = SeededWeights(g)
    W.dense("enc.input_linear", 4 * N_MELS, HIDDEN)
    W.add("enc.ctc_proj.weight", (V, HIDDEN), 3.0 / math.sqrt(HIDDEN))
    W.add("enc.ctc_proj.bias", (V,), 0.1)
    W.dense("enc.ctc_bypass", V, HIDDEN)
    for i in range(N_LAYERS):
        b = "enc.blocks.%d." % i
        W.norm(b + "norm_ff1", HIDDEN)
        W.dense(b + "ff1.linear1", HIDDEN, INTER)
        W.dense(b + "ff1.linear2", INTER, HIDDEN)
        W.norm(b + "norm_attn", HIDDEN)
        W.dense(b + "attn.q", HIDDEN, ATT, bias=False)
        W.dense(b + "attn.kv", HIDDEN, 2 * ATT, bias=False)
        W.dense(b + "attn.out", ATT, HIDDEN)
        W.add(b + "attn.rel_pos_emb.weight", (2 * MAX_POS + 1, HEAD_DIM), 0.5)
        W.norm(b + "norm_conv", HIDDEN)
        W.dense(b + "conv.pointwise1", HIDDEN, 2 * CONV)
        W.add(b + "conv.depthwise.weight", (CONV, 1, KERNEL), 1 / math.sqrt(KERNEL))
        W.add(b + "conv.bn.weight", (CONV,), 0.1, 1.0)
        W.add(b + "conv.bn.bias", (CONV,), 0.1)
        W.add(b + "conv.bn.running_mean", (CONV,), 0.1)
        W[b + "conv.bn.running_var"] = 1.0 + 0.2 * np.abs(g.standard_normal(CONV))
        W.dense(b + "conv.pointwise2", CONV, HIDDEN)
        W.norm(b + "norm_ff2", HIDDEN)
        W.dense(b + "ff2.linear1", HIDDEN, INTER)
        W.dense(b + "ff2.linear2", INTER, HIDDEN)
        W.norm(b + "norm_out", HIDDEN)
    W["frontend.mel_filterbank"] = filterbank_table()
    W["frontend.window"] = window_table()
    return W


def recording(g, n, f0):
    t = np.arange(n) / SAMPLE_RATE
    x = 0.3 * np.sin(2 * np.pi * f0 * t) + 0.2 * np.sin(2 * np.pi * 2.7 * f0 * t + 0.4)
    x = x * (0.6 + 0.4 * np.sin(2 * np.pi * 3.0 * t))
    x = x + 0.05 * g.standard_normal(n)
    return x.astype(np.float32).astype(np.float64)


def add_result(f, pre, logits, n_samples):
    toks = ctc_greedy(logits)
    ids = [t[0] for t in toks]
    raw = decode_text(ids)
    f.add(pre + "tokens", np.array(ids, dtype=np.float64))
    f.add(pre + "probs", np.array([t[1] for t in toks], dtype=np.float64))
    f.add(pre + "frames", np.array([t[2] for t in toks], dtype=np.float64))
    f.add(pre + "raw", np.frombuffer(raw, dtype=np.uint8).astype(np.float64))
    f.add(pre + "text", np.frombuffer(normalise(raw), dtype=np.uint8).astype(np.float64))
    f.add(pre + "end_ms", np.array([n_samples * 1000 // SAMPLE_RATE], dtype=np.float64))
    return toks, raw


# The tensors a variant case keeps (the main cases keep every named tensor).
VARIANT_KEEP = ("mel.in", "enc.input_linear.out", "enc.block.0.post_ff1", "enc.block.0.out",
                "enc.ctc.mid_logits", "enc.ctc.mid_injection", "enc.out", "enc.ctc_logits")


def single_case(f, name, W, pcm, fb, win, subsample=SUBSAMPLE, self_cond=SELF_COND, deltas=True,
                n_layers=N_LAYERS, keep_all=False):
    feats = stack_features(pcm, fb, win, deltas)
    out, lens, _ = encoder(W, feats[None], None, subsample, self_cond, n_layers)
    pre = "ref.%s." % name
    f.add(pre + "names", np.frombuffer(" ".join(out.keys()).encode(), dtype=np.uint8).astype(np.float64))
    for k, v in out.items():
        if keep_all or k in VARIANT_KEEP:
            f.add(pre + k, v[0])
    logits = out["enc.ctc_logits"][0]
    f.add(pre + "dec.ctc_logits", logits)
    toks, raw = add_result(f, pre, logits, len(pcm))
    print("%-8s Ts=%d T_out=%d tokens=%d min margin=%.4g raw=%r" %
          (name, feats.shape[0], logits.shape[0], len(toks), margins(logits), raw))
    return out


def batch_case(f, name, W, pcms, fb, win, keep=True):
    feats = [stack_features(p, fb, win) for p in pcms]
    lens = [a.shape[0] for a in feats]
    T = max(lens)
    batch = np.zeros((len(pcms), T, feats[0].shape[1]))
    for u, a in enumerate(feats):
        batch[u, :a.shape[0]] = a
    out, out_lens, _ = encoder(W, batch, lens, SUBSAMPLE, SELF_COND)
    pre = "ref.%s." % name
    for k, v in out.items():
        if keep and (k in VARIANT_KEEP or (k.startswith("enc.block.") and k.endswith(".out"))):
            f.add(pre + k, v)
    f.add(pre + "lengths", np.array(lens, dtype=np.float64))
    f.add(pre + "out_lengths", np.array(out_lens, dtype=np.float64))
    for u in range(len(pcms)):
        lg = out["enc.ctc_logits"][u][:min(out_lens[u], out["enc.ctc_logits"].shape[1])]
        f.add(pre + "dec.ctc_logits.b%d" % u, lg)
        toks, raw = add_result(f, pre + "b%d." % u, lg, len(pcms[u]))
        print("%-8s utt %d T=%d len=%d out_len=%d tokens=%d raw=%r" %
              (name, u, T, lens[u], out_lens[u], len(toks), raw))
    return out, out_lens


def main():
    g = rng(6305)
    f = Fixture()
    W = draw_weights(g).stored(f)
    # A second input projection for a file without deltas (input_dim = 2 x num_mels).
    alt = SeededWeights(rng(6306))
    alt.dense("enc.input_linear", 2 * N_MELS, HIDDEN, bias=False)
    alt_w = alt["enc.input_linear.weight"].astype(np.float32).astype(np.float64)
    f.add("alt.nodelta.enc.input_linear.weight", alt_w)

    fb, win = W["frontend.mel_filterbank"], W["frontend.window"]
    pcm_a = recording(g, 15936, 230.0)    # 249 frames: padded to 250, a copy of 15937 samples
    pcm_b = recording(g, 9000, 410.0)     # 140 frames, no copy
    f.add("audio_a", pcm_a)
    f.add("audio_b", pcm_b)

    single_case(f, "a", W, pcm_a, fb, win)
    single_case(f, "b", W, pcm_b, fb, win, keep_all=True)
    single_case(f, "nosub", W, pcm_b, fb, win, subsample=[])
    single_case(f, "sc0", W, pcm_b, fb, win, self_cond=0)
    single_case(f, "sclast", W, pcm_b, fb, win, self_cond=N_LAYERS)
    Wn = dict(W)
    Wn["enc.input_linear.weight"] = alt_w
    single_case(f, "nodelta", Wn, pcm_b, fb, win, deltas=False)

    out, out_lens = batch_case(f, "batch", W, [pcm_a, pcm_b], fb, win)
    # The valid frames of each utterance in the padded batch equal its single run.
    for u, name in enumerate(("a", "b")):
        single = f.entries[[e[0] for e in f.entries].index("ref.%s.enc.ctc_logits" % name)][1]
        diff = np.abs(out["enc.ctc_logits"][u][:out_lens[u]] - single).max()
        print("batch utt %d vs single: max diff %.3g" % (u, diff))
        assert diff < 1e-9
    # A batch of equal lengths (no frame masks).
    batch_case(f, "same", W, [pcm_b, pcm_b[::-1].copy()], fb, win, keep=False)

    # Audio too short for the second subsampling block: 200 samples give 2 stacked frames.
    short = stack_features(recording(g, 200, 300.0), fb, win)
    res = encoder(W, short[None], None, SUBSAMPLE, SELF_COND)
    assert res[0] is None and res[2] == 2, res[1:]

    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "engine",
                        "arch", "granite5_ctc", "fixtures", "granite5_ctc_indep.fix")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    f.write(os.path.normpath(path))
    print("wrote", os.path.normpath(path))


if __name__ == "__main__":
    main()
