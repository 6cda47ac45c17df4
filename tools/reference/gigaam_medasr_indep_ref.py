"""Float64 reference of the gigaam and medasr recognisers, written from their description
alone.

gigaam: its own log-mel front-end (window and filterbank from the file, no padding,
natural log of the clamped mel energies), two stride-2 subsampling convolutions, conformer
blocks whose attention input is rotated before the query and key projections, and the two
host heads (greedy CTC with log-softmax, greedy RNN-T with a one-layer LSTM prediction
network and a ReLU joint), the windowed encoding of long recordings and the per-utterance
valid lengths of a padded batch.

medasr: the shared log-mel front-end without padding, a dense layer, two unpadded stride-2
convolutions and a second dense layer, conformer blocks with weighted residual sums,
rotary queries and keys and a fused BatchNorm in the convolution module, the output norm,
the CTC projection and the greedy CTC decode that never outputs ids 1, 2 and 3.

Each tiny model is drawn from a seed; the fixture holds its weights under their model-file
names (the tests write the model files from them), the recordings, and per case the
intermediate tensors in the engine's memory order, the token ids, their frames and the text.

    /usr/bin/python3 tools/reference/gigaam_medasr_indep_ref.py
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture import Fixture, SeededWeights, rng  # noqa: E402

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def ln_(x, w, b=None, eps=1e-5):
    m = x.mean(axis=-1, keepdims=True)
    v = ((x - m) ** 2).mean(axis=-1, keepdims=True)
    y = (x - m) / np.sqrt(v + eps) * w
    return y if b is None else y + b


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


def rope_neox(x, n_heads, base):
    """x [T, d] seen as T rows of n_heads heads of hd values; each head's halves rotated."""
    T, d = x.shape
    hd = d // n_heads
    half = hd // 2
    pos = np.arange(T)[:, None]
    theta = pos * base ** (-2.0 * np.arange(half)[None, :] / hd)
    c, s = np.cos(theta), np.sin(theta)
    out = x.copy()
    for h in range(n_heads):
        a = x[:, h * hd:h * hd + half]
        b = x[:, h * hd + half:(h + 1) * hd]
        out[:, h * hd:h * hd + half] = a * c - b * s
        out[:, h * hd + half:(h + 1) * hd] = a * s + b * c
    return out


def attention(q, k, v, n_heads):
    T, d = q.shape
    hd = d // n_heads
    out = np.zeros((T, d))
    for h in range(n_heads):
        sl = slice(h * hd, (h + 1) * hd)
        out[:, sl] = softmax(q[:, sl] @ k[:, sl].T / math.sqrt(hd)) @ v[:, sl]
    return out


def conv1d(x, w, b, stride, pad_l, pad_r):
    """x [T, Cin], w [Cout, Cin, k] (cross-correlation, as ggml) -> [T', Cout]."""
    k = w.shape[2]
    xp = np.pad(x, ((pad_l, pad_r), (0, 0)))
    To = (xp.shape[0] - k) // stride + 1
    out = np.zeros((max(To, 0), w.shape[0]))
    for t in range(To):
        seg = xp[t * stride:t * stride + k]           # [k, Cin]
        out[t] = np.einsum("oik,ki->o", w, seg)
    return out if b is None else out + b


def depthwise(x, w, pad_l, pad_r):
    """x [T, C], w [C, k]."""
    T = x.shape[0]
    k = w.shape[1]
    xp = np.pad(x, ((pad_l, pad_r), (0, 0)))
    y = np.zeros_like(x)
    for j in range(k):
        y += xp[j:j + T] * w[:, j]
    return y


def argmax_first(row):
    return int(np.argmax(row)) if len(row) >= 2 else 0


def margin(row):
    s = np.sort(row)
    return s[-1] - s[-2] if len(s) >= 2 else float("inf")


def piece_text(vocab, ids):
    return "".join(vocab[i] for i in ids).replace("\u2581", " ")


def put_text(f, name, text):
    f.add(name, np.frombuffer(text.encode(), dtype=np.uint8).astype(np.float64))


def recording(g, n, f1=310.0, f2=1730.0):
    t = np.arange(n) / 16000.0
    env = 0.6 + 0.4 * np.sin(2 * np.pi * 3.0 * t)
    x = env * (0.3 * np.sin(2 * np.pi * f1 * t) + 0.2 * np.sin(2 * np.pi * f2 * t + 0.7))
    x = x + 0.05 * g.standard_normal(n)
    return x.astype(np.float32).astype(np.float64)


# ======================================================================== gigaam
class G:
    N_MELS = 6
    N_FFT = 48          # 16 * 3: the transform recurses down to an odd length
    WIN = 40
    HOP = 160
    NB = N_FFT // 2 + 1
    L = 2               # conformer blocks
    D = 8
    HEADS = 2
    FF = 16
    K = 3               # depthwise kernel
    KS = 3              # subsampling kernel
    PH = 6              # predictor hidden
    J = 7               # joint hidden
    VOCAB = ["\u2581a", "\u2581b", "\u2581c", "e", "i", "n", "o", "s", "t", "\u2581the", "\u2581on", "<blk>"]
    V = len(VOCAB)
    BLANK = V - 1


def g_weights(g):
    W = SeededWeights(g)
    n = np.arange(G.WIN)
    W["frontend.window"] = 0.5 - 0.5 * np.cos(2 * np.pi * n / (G.WIN - 1)) + 0.02 * g.random(G.WIN)
    W["frontend.mel_filterbank"] = 0.1 * g.random((G.N_MELS, G.NB))
    W.add("enc.pre_encode.conv.0.weight", (G.D, G.N_MELS, G.KS), 1 / math.sqrt(G.N_MELS * G.KS))
    W.add("enc.pre_encode.conv.0.bias", (G.D,), 0.1)
    W.add("enc.pre_encode.conv.2.weight", (G.D, G.D, G.KS), 1 / math.sqrt(G.D * G.KS))
    W.add("enc.pre_encode.conv.2.bias", (G.D,), 0.1)
    for i in range(G.L):
        b = "enc.blocks.%d." % i
        W.norm(b + "norm_ff1", G.D)
        W.dense(b + "ff1.linear1", G.D, G.FF)
        W.dense(b + "ff1.linear2", G.FF, G.D)
        W.norm(b + "norm_conv", G.D)
        W.add(b + "conv.pointwise1.weight", (2 * G.D, G.D, 1), 1 / math.sqrt(G.D))
        W.add(b + "conv.pointwise1.bias", (2 * G.D,), 0.1)
        W.add(b + "conv.depthwise.weight", (G.D, 1, G.K), 1 / math.sqrt(G.K))
        W.add(b + "conv.depthwise.bias", (G.D,), 0.1)
        W.norm(b + "conv.ln", G.D)
        W.add(b + "conv.pointwise2.weight", (G.D, G.D, 1), 1 / math.sqrt(G.D))
        W.add(b + "conv.pointwise2.bias", (G.D,), 0.1)
        W.norm(b + "norm_attn", G.D)
        for nm in ("linear_q", "linear_k", "linear_v", "linear_out"):
            W.dense(b + "attn." + nm, G.D, G.D)
        W.norm(b + "norm_ff2", G.D)
        W.dense(b + "ff2.linear1", G.D, G.FF)
        W.dense(b + "ff2.linear2", G.FF, G.D)
        W.norm(b + "norm_out", G.D)
    W.add("head.ctc.weight", (G.V, G.D, 1), 1.5)
    W.add("head.ctc.bias", (G.V,), 0.3)
    W["head.ctc.bias"][G.BLANK] += 1.0
    W.add("pred.embed.weight", (G.V, G.PH), 1.0)
    W.add("pred.lstm.0.Wx", (4 * G.PH, G.PH), 0.6)
    W.add("pred.lstm.0.Wh", (4 * G.PH, G.PH), 0.6)
    W.add("pred.lstm.0.bias", (4 * G.PH,), 0.2)
    W.add("joint.enc.weight", (G.J, G.D), 2 / math.sqrt(G.D))
    W.add("joint.enc.bias", (G.J,), 0.1)
    W.add("joint.pred.weight", (G.J, G.PH), 0.5 / math.sqrt(G.PH))
    W.add("joint.pred.bias", (G.J,), 0.1)
    W.add("joint.out.weight", (G.V, G.J), 1.5)
    W.add("joint.out.bias", (G.V,), 0.2)
    W["joint.out.bias"][G.BLANK] += 2.8
    return W


def g_mel(W, x):
    n = len(x)
    F = (n - G.WIN) // G.HOP + 1
    power = np.zeros((F, G.NB))
    for f in range(F):
        buf = np.zeros(G.N_FFT)
        buf[:G.WIN] = x[f * G.HOP:f * G.HOP + G.WIN] * W["frontend.window"]
        X = np.fft.fft(buf)[:G.NB]
        power[f] = X.real ** 2 + X.imag ** 2
    mel = W["frontend.mel_filterbank"] @ power.T          # [M, F]
    return np.log(np.clip(mel, 1e-9, 1e9))


def g_ff(W, p, x):
    h = ln_(x, W[p.replace("ff", "norm_ff") + ".weight"], W[p.replace("ff", "norm_ff") + ".bias"])
    h = silu(lin(h, W[p + ".linear1.weight"], W[p + ".linear1.bias"]))
    return x + 0.5 * lin(h, W[p + ".linear2.weight"], W[p + ".linear2.bias"])


def g_block(W, i, x, taps):
    p = "enc.blocks.%d." % i
    x1 = g_ff(W, p + "ff1", x)
    a = ln_(x1, W[p + "norm_attn.weight"], W[p + "norm_attn.bias"])
    r = rope_neox(a, G.HEADS, 5000.0)
    q = lin(r, W[p + "attn.linear_q.weight"], W[p + "attn.linear_q.bias"])
    k = lin(r, W[p + "attn.linear_k.weight"], W[p + "attn.linear_k.bias"])
    v = lin(a, W[p + "attn.linear_v.weight"], W[p + "attn.linear_v.bias"])
    x2 = x1 + lin(attention(q, k, v, G.HEADS), W[p + "attn.linear_out.weight"], W[p + "attn.linear_out.bias"])
    c = ln_(x2, W[p + "norm_conv.weight"], W[p + "norm_conv.bias"])
    c = lin(c, W[p + "conv.pointwise1.weight"][:, :, 0], W[p + "conv.pointwise1.bias"])
    c = c[:, :G.D] * sigmoid(c[:, G.D:])
    pad = (G.K - 1) // 2
    c = depthwise(c, W[p + "conv.depthwise.weight"][:, 0, :], pad, pad) + W[p + "conv.depthwise.bias"]
    c = silu(ln_(c, W[p + "conv.ln.weight"], W[p + "conv.ln.bias"]))
    c = lin(c, W[p + "conv.pointwise2.weight"][:, :, 0], W[p + "conv.pointwise2.bias"])
    x3 = x2 + c
    x4 = g_ff(W, p + "ff2", x3)
    out = ln_(x4, W[p + "norm_out.weight"], W[p + "norm_out.bias"])
    if i == 0:
        taps["enc.block.0.after_attn"] = x2
        taps["enc.block.0.after_conv"] = x3
    return out


def g_encode(W, mel):
    """mel [M, F] -> ([T, D], taps in the engine's memory order)."""
    taps = {"enc.mel.in": mel}
    pad = (G.KS - 1) // 2
    y = np.maximum(conv1d(mel.T, W["enc.pre_encode.conv.0.weight"], W["enc.pre_encode.conv.0.bias"], 2, pad, pad), 0)
    y = np.maximum(conv1d(y, W["enc.pre_encode.conv.2.weight"], W["enc.pre_encode.conv.2.bias"], 2, pad, pad), 0)
    taps["enc.subsample.out"] = y
    x = y
    for i in range(G.L):
        x = g_block(W, i, x, taps)
        taps["enc.block.%d.out" % i] = x
    taps["enc.out"] = x.T
    return x, taps


def g_plan(T):
    if T <= 625:
        return []
    K = -(-T // 525)
    return [i * T // K for i in range(K + 1)]


def g_encode_windowed(W, mel, T):
    b = g_plan(T)
    nF = mel.shape[1]
    out = np.zeros((T, G.D))
    spans = []
    for w in range(len(b) - 1):
        s = max(0, b[w] - 50)
        e = min(T, b[w + 1] + 50)
        cnt = 4 * (e - s) if b[w + 1] + 50 < T else nF - 4 * s
        enc, _ = g_encode(W, mel[:, 4 * s:4 * s + cnt])
        assert enc.shape[0] == e - s, (enc.shape, e - s)
        out[b[w]:b[w + 1]] = enc[b[w] - s:b[w + 1] - s]
        spans.append((s, e))
    return out, b, spans


def g_ctc(W, x, margins):
    logits = lin(x, W["head.ctc.weight"][:, :, 0], W["head.ctc.bias"])
    m = logits.max(axis=1, keepdims=True)
    lp = logits - (m + np.log(np.exp(logits - m).sum(axis=1, keepdims=True)))
    ids, frames, prev = [], [], -1
    for t in range(lp.shape[0]):
        margins.append(margin(lp[t]))
        best = argmax_first(lp[t])
        if best != prev and best != G.BLANK:
            ids.append(best)
            frames.append(t)
        prev = best
    return ids, frames, logits, lp


def lstm_cell(x, h, c, Wx, Wh, b):
    H = len(h)
    gt = b + Wh @ h + Wx @ x
    i, f, cc, o = gt[:H], gt[H:2 * H], gt[2 * H:3 * H], gt[3 * H:]
    c2 = sigmoid(f) * c + sigmoid(i) * np.tanh(cc)
    return sigmoid(o) * np.tanh(c2), c2


def g_rnnt(W, x, margins, max_symbols=10, joint_bias=None):
    jb = W["joint.out.bias"] if joint_bias is None else joint_bias
    T = x.shape[0]
    E = lin(x, W["joint.enc.weight"], W["joint.enc.bias"])
    Wx, Wh, bb = W["pred.lstm.0.Wx"], W["pred.lstm.0.Wh"], W["pred.lstm.0.bias"]
    h = np.zeros(G.PH)
    c = np.zeros(G.PH)
    hp, cp = lstm_cell(np.zeros(G.PH), h, c, Wx, Wh, bb)
    ids, frames = [], []

    def score(t, hv):
        Gv = lin(hv, W["joint.pred.weight"], W["joint.pred.bias"])
        A = np.maximum(0, E[t] + Gv)
        s = W["joint.out.weight"] @ A + jb
        margins.append(margin(s))
        return argmax_first(s)

    t = 0
    while t < T:
        best = score(t, hp)
        if best == G.BLANK:
            t += 1
            continue
        ids.append(best)
        frames.append(t)
        h, c = hp, cp
        count = 1
        while True:
            hp, cp = lstm_cell(W["pred.embed.weight"][ids[-1]], h, c, Wx, Wh, bb)
            if max_symbols == 1 or (max_symbols >= 1 and count >= max_symbols):
                break
            best = score(t, hp)
            if best == G.BLANK:
                break
            ids.append(best)
            frames.append(t)
            h, c = hp, cp
            count += 1
            if max_symbols >= 1 and count >= max_symbols:
                hp, cp = lstm_cell(W["pred.embed.weight"][ids[-1]], h, c, Wx, Wh, bb)
                break
        t += 1
    return ids, frames


def g_case(f, name, W, x, head, margins, windowed=False):
    pre = "ref.gigaam.%s." % name
    n0 = len(margins)
    mel = g_mel(W, x)
    F = mel.shape[1]
    T = ((F - 1) >> 2) + 1
    if windowed:
        enc, b, spans = g_encode_windowed(W, mel, T)
        f.add(pre + "plan", np.array(b, dtype=np.float64))
        taps = {}
    else:
        enc, taps = g_encode(W, mel)
        assert enc.shape[0] == T
    f.add(pre + "frontend.mel.out", mel)
    for k, v in taps.items():
        f.add(pre + k, v)
    f.add(pre + "dec.enc_out", enc)
    if head == "ctc":
        ids, frames, logits, lp = g_ctc(W, enc, margins)
        f.add(pre + "ctc.logits.raw", logits)
        f.add(pre + "ctc.log_probs", lp)
    else:
        ids, frames = g_rnnt(W, enc, margins)
    f.add(pre + "ids", np.array(ids, dtype=np.float64))
    f.add(pre + "frames", np.array(frames, dtype=np.float64))
    text = piece_text(G.VOCAB, ids)
    put_text(f, pre + "text", text)
    print("gigaam %-8s F=%d T=%d tokens=%d margin=%.3g text=%r" % (name, F, T, len(ids), min(margins[n0:]), text))
    return ids, frames


def gigaam(f):
    g = rng(16301)
    W = g_weights(g).stored(f)
    a = recording(g, 16000)
    b = recording(g, 12000, 520.0, 2900.0)
    c = recording(g, 16000, 180.0, 990.0)
    # 2502 mel frames, 626 encoder frames: the recording c over and over (the test
    # builds it the same way).
    long_ = np.tile(c, 26)[:400200]
    f.add("audio", a)
    f.add("audio_b", b)
    f.add("audio_c", c)
    margins = []
    for head in ("ctc", "rnnt"):
        g_case(f, head, W, a, head, margins)
        g_case(f, head + "_b", W, b, head, margins)
        g_case(f, head + "_c", W, c, head, margins)
    g_case(f, "long", W, long_, "ctc", margins, windowed=True)
    # Every frame scored for one forced token: ten symbols a frame.
    mel = g_mel(W, a)
    enc, _ = g_encode(W, mel)
    jb = W["joint.out.bias"].copy()
    jb[4] += 1000.0
    ids, frames = g_rnnt(W, enc, [], joint_bias=jb)
    f.add("ref.gigaam.forced.ids", np.array(ids, dtype=np.float64))
    f.add("ref.gigaam.forced.frames", np.array(frames, dtype=np.float64))
    print("gigaam min argmax margin %.4g" % min(margins))


# ======================================================================== medasr
class M:
    N_MELS = 6
    N_FFT = 32
    WIN = 24
    HOP = 160
    NB = N_FFT // 2 + 1
    L = 2
    H = 8
    HEADS = 2
    FF = 16
    K = 4               # even: the extra zero goes after
    SK = 3              # subsampling kernel
    SC = 5              # subsampling channels
    EPS = 1e-6
    THETA = 10000.0
    MAX_POS = 64
    LOG_FLOOR = 1e-6
    VOCAB = ["<pad>", "<s>", "</s>", "<unk>", "\u2581a", "\u2581b", "\u2581c", "e", "i", "n", "o", "s"]
    V = len(VOCAB)
    BLANK = 0


def m_weights(g):
    W = SeededWeights(g)
    W["frontend.window"] = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(M.WIN) / (M.WIN - 1)) + 0.02 * g.random(M.WIN)
    W["frontend.mel_filterbank"] = 0.1 * g.random((M.NB, M.N_MELS))      # per bin, its mel weights
    W.dense("enc.subsampling.dense_0", M.N_MELS, M.H)
    W.add("enc.subsampling.conv_0.weight", (M.H, M.H, M.SK), 1 / math.sqrt(M.H * M.SK))
    W.add("enc.subsampling.conv_0.bias", (M.H,), 0.1)
    W.add("enc.subsampling.conv_1.weight", (M.SC, M.H, M.SK), 1 / math.sqrt(M.H * M.SK))
    W.add("enc.subsampling.conv_1.bias", (M.SC,), 0.1)
    W.dense("enc.subsampling.dense_1", M.SC, M.H)
    for i in range(M.L):
        b = "enc.blocks.%d." % i
        W.norm(b + "norm_ff1", M.H, bias=False)
        W.add(b + "ff1_up.weight", (M.FF, M.H), 1 / math.sqrt(M.H))
        W.add(b + "ff1_down.weight", (M.H, M.FF), 1 / math.sqrt(M.FF))
        W.norm(b + "norm_attn", M.H, bias=False)
        for nm in ("attn_q", "attn_k", "attn_v", "attn_o"):
            W.add(b + nm + ".weight", (M.H, M.H), 1 / math.sqrt(M.H))
        W.norm(b + "norm_conv", M.H, bias=False)
        W.add(b + "conv_pointwise1.weight", (2 * M.H, M.H, 1), 1 / math.sqrt(M.H))
        W.add(b + "conv_depthwise.weight", (M.H, 1, M.K), 1 / math.sqrt(M.K))
        W.add(b + "conv_pointwise2.weight", (M.H, M.H, 1), 1 / math.sqrt(M.H))
        W.add(b + "conv_bn.weight", (M.H,), 0.1, 1.0)
        W.add(b + "conv_bn.bias", (M.H,), 0.1)
        W.add(b + "conv_bn.running_mean", (M.H,), 0.1)
        W[b + "conv_bn.running_var"] = 0.5 + g.random(M.H)
        W.norm(b + "norm_ff2", M.H, bias=False)
        W.add(b + "ff2_up.weight", (M.FF, M.H), 1 / math.sqrt(M.H))
        W.add(b + "ff2_down.weight", (M.H, M.FF), 1 / math.sqrt(M.FF))
        W.norm(b + "norm_post", M.H, bias=False)
    W.norm("enc.out_norm", M.H, bias=False)
    W.add("ctc.proj.weight", (M.V, M.H, 1), 1.5)
    W.add("ctc.proj.bias", (M.V,), 0.3)
    W["ctc.proj.bias"][M.BLANK] += 1.0
    return W


def m_mel(W, x):
    n = len(x)
    F = (n - M.WIN) // M.HOP + 1
    fb = W["frontend.mel_filterbank"].T                     # [M, NB]
    power = np.zeros((F, M.NB))
    for f in range(F):
        buf = np.zeros(M.N_FFT)
        buf[:M.WIN] = x[f * M.HOP:f * M.HOP + M.WIN] * W["frontend.window"]
        X = np.fft.fft(buf)[:M.NB]
        power[f] = (X.real ** 2 + X.imag ** 2).astype(np.float32)
    e = fb @ power.T
    return np.log(np.maximum(np.float32(M.LOG_FLOOR), e))   # [M, F]


def m_frames(n_mel):
    t1 = (n_mel - M.SK) // 2 + 1 if n_mel >= M.SK else 0
    return (t1 - M.SK) // 2 + 1 if t1 >= M.SK else 0


def m_encode(W, mel, rw, eps=M.EPS, theta=M.THETA):
    w0, w1, cw0, cw1 = rw
    taps = {}
    N = lambda x, name: ln_(x, W[name + ".weight"], None, eps)  # noqa: E731
    p = "enc.subsampling."
    y = np.maximum(lin(mel.T, W[p + "dense_0.weight"], W[p + "dense_0.bias"]), 0)
    y = np.maximum(conv1d(y, W[p + "conv_0.weight"], W[p + "conv_0.bias"], 2, 0, 0), 0)
    y = np.maximum(conv1d(y, W[p + "conv_1.weight"], W[p + "conv_1.bias"], 2, 0, 0), 0)
    x = lin(y, W[p + "dense_1.weight"], W[p + "dense_1.bias"])
    taps["enc.subsampling.out"] = x
    for i in range(M.L):
        b = "enc.blocks.%d." % i
        f1 = lin(silu(lin(N(x, b + "norm_ff1"), W[b + "ff1_up.weight"])), W[b + "ff1_down.weight"])
        x1 = w0 * x + w1 * f1
        a = N(x1, b + "norm_attn")
        q = rope_neox(lin(a, W[b + "attn_q.weight"]), M.HEADS, theta)
        k = rope_neox(lin(a, W[b + "attn_k.weight"]), M.HEADS, theta)
        v = lin(a, W[b + "attn_v.weight"])
        x2 = x1 + lin(attention(q, k, v, M.HEADS), W[b + "attn_o.weight"])
        c = lin(N(x2, b + "norm_conv"), W[b + "conv_pointwise1.weight"][:, :, 0])
        c = c[:, :M.H] * sigmoid(c[:, M.H:])
        c = depthwise(c, W[b + "conv_depthwise.weight"][:, 0, :], (M.K - 1) // 2, M.K - 1 - (M.K - 1) // 2)
        scale = (W[b + "conv_bn.weight"] / np.sqrt(W[b + "conv_bn.running_var"] + 1e-5))
        shift = W[b + "conv_bn.bias"] - scale * W[b + "conv_bn.running_mean"]
        c = silu(c * scale + shift)
        c = lin(c, W[b + "conv_pointwise2.weight"][:, :, 0])
        x3 = cw0 * x2 + cw1 * c
        f2 = lin(silu(lin(N(x3, b + "norm_ff2"), W[b + "ff2_up.weight"])), W[b + "ff2_down.weight"])
        x4 = w0 * x3 + w1 * f2
        x = N(x4, b + "norm_post")
        taps["enc.block.%d.out" % i] = x
        if i == 0:
            taps["enc.block.0.post_ff1"] = x1
            taps["enc.block.0.post_attn"] = x2
            taps["enc.block.0.post_conv"] = x3
            taps["enc.block.0.post_ff2"] = x4
    out = N(x, "enc.out_norm")
    taps["enc.out_norm.out"] = out
    logits = lin(out, W["ctc.proj.weight"][:, :, 0], W["ctc.proj.bias"])
    taps["enc.ctc_logits"] = logits.T
    return out, logits, taps


def m_ctc(logits, blank, margins):
    ids, frames, prev = [], [], -1
    for t in range(logits.shape[0]):
        margins.append(margin(logits[t]))
        best = argmax_first(logits[t])
        if best == blank:
            prev = -1
        elif best == prev:
            pass
        elif best in (1, 2, 3):
            prev = best
        else:
            ids.append(best)
            frames.append(t)
            prev = best
    return ids, frames


RW = (1.0, 0.5, 1.0, 1.0)          # ff_residual_w0, w1, conv_residual_w0, w1 of the file
RW_OTHER = (0.9, 0.7, 0.8, 1.2)


def m_case(f, name, W, x, margins, rw=RW, **kw):
    pre = "ref.medasr.%s." % name
    mel = m_mel(W, x)
    T = m_frames(mel.shape[1])
    out, logits, taps = m_encode(W, mel, rw, **kw)
    assert out.shape[0] == T, (out.shape, T)
    f.add(pre + "mel.in", mel.T)
    for k, v in taps.items():
        f.add(pre + k, v)
    f.add(pre + "dec.enc_out", out)
    ids, frames = m_ctc(logits, M.BLANK, margins)
    f.add(pre + "ids", np.array(ids, dtype=np.float64))
    f.add(pre + "frames", np.array(frames, dtype=np.float64))
    text = piece_text(M.VOCAB, ids)
    put_text(f, pre + "text", text)
    print("medasr %-8s F=%d T=%d tokens=%d text=%r ids=%s" % (name, mel.shape[1], T, len(ids), text, ids))


def medasr(f):
    g = rng(16401)
    W = m_weights(g).stored(f)
    a = recording(g, 16000)
    b = recording(g, 11000, 520.0, 2900.0)
    c = recording(g, 16000, 180.0, 990.0)
    f.add("audio", a)
    f.add("audio_b", b)
    f.add("audio_c", c)
    margins = []
    m_case(f, "a", W, a, margins)
    m_case(f, "b", W, b, margins)
    m_case(f, "c", W, c, margins)
    m_case(f, "resid", W, a, margins, RW_OTHER)
    # The normalisations take the file's epsilon; the folded batch norms keep 1e-5.
    m_case(f, "eps", W, a, margins, eps=0.5)
    m_case(f, "theta", W, a, margins, theta=500.0)
    W0 = dict(W)
    for i in range(M.L):
        W0["enc.blocks.%d.conv_bn.running_var" % i] = np.zeros(M.H)
    m_case(f, "bnvar", W0, a, margins)
    print("medasr min argmax margin %.4g" % min(margins))


def main():
    fg = Fixture()
    gigaam(fg)
    out = os.path.join(ROOT, "tests", "engine", "arch", "gigaam", "fixtures", "gigaam_indep.fix")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    fg.write(out)
    print("wrote", out)
    fm = Fixture()
    medasr(fm)
    out = os.path.join(ROOT, "tests", "engine", "arch", "medasr", "fixtures", "medasr_indep.fix")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    fm.write(out)
    print("wrote", out)


if __name__ == "__main__":
    main()
