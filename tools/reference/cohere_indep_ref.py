"""Float64 reference of the cohere_asr recogniser, written from its description alone
(log-mel front-end, eightfold convolutional subsampling, FastConformer blocks with
relative-position attention, the encoder-to-decoder projection, the pre-LN decoder whose
head is the token embedding, the fixed ten-token prompt and greedy decoding with its
budget and repetition rules).

It draws a tiny seeded model, runs it on a seeded recording and writes
tests/engine/arch/cohere/fixtures/cohere_indep.fix: the weights under their model-file
names (the test writes its model file from them), the recording, and for each case the
intermediate tensors, the generated token ids, the text and the stop kind.

    /usr/bin/python3 tools/reference/cohere_indep_ref.py
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture import Fixture, SeededWeights, rng  # noqa: E402

# ---------------------------------------------------------------- geometry
N_MELS = 128
SAMPLE_RATE = 16000
N_FFT = 512
WIN = 400
HOP = 160
PRE_EMPH = 0.97
F_MIN = 0.0
F_MAX = 8000.0

ENC_LAYERS = 4
D = 16          # encoder d_model
H = 2           # encoder heads
FF = 32         # encoder d_ff
K = 5           # depthwise kernel
CH = 4          # subsampling channels
POS_MAX = 16    # pos_emb_max_len

DEC_LAYERS = 2
DD = 12         # decoder hidden
DH = 3          # decoder heads
DF = 24         # decoder inner size
MAX_SEQ = 64    # decoder max_seq_len

# Vocabulary: the prompt pieces, an end-of-text piece and a few text pieces.
VOCAB = [
    "<unk>", "<|endoftext|>", "\u2581", "<|startofcontext|>", "<|startoftranscript|>",
    "<|emo:undefined|>", "<|en|>", "<|ro|>", "<|pnc|>", "<|noitn|>", "<|notimestamp|>",
    "<|nodiarize|>", "<0x41>", "<0x4a>",
    "\u2581a", "\u2581b", "\u2581c", "\u2581de", "\u2581la", "\u2581the", "e", "i", "n", "o",
    "s", "t", "\u2581un", "\u2581o", "\u2581si", "ri", "\u2581pe", "\u2581in",
    "\u2581sun", "\u2581now", "\u2581go", "\u2581it", "ing", "ed", "\u2581ok", "\u2581yes",
]
V = len(VOCAB)
EOS = 1
# token types: 1 normal, 2 unknown, 3 control, 6 byte
TOKEN_TYPES = [2, 3, 1] + [3] * 9 + [6, 6] + [1] * (V - 14)


def lookup(piece):
    return VOCAB.index(piece) if piece in VOCAB else -1


def prompt_pieces(lang):
    tag = "<|" + lang + "|>"
    return ["\u2581", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>",
            tag, tag, "<|pnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"]


def decode_text(ids):
    out = bytearray()
    for i in ids:
        p = VOCAB[i]
        if len(p) == 6 and p.startswith("<0x") and p.endswith(">"):
            out.append(int(p[3:5], 16))
        else:
            out += p.replace("\u2581", " ").encode()
    return bytes(out)


# ---------------------------------------------------------------- front-end
def hz_to_mel(f):
    f_sp = 200.0 / 3
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = math.log(6.4) / 27.0
    return f / f_sp if f < min_log_hz else min_log_mel + math.log(f / min_log_hz) / logstep


def mel_to_hz(m):
    f_sp = 200.0 / 3
    min_log_mel = 1000.0 / f_sp
    logstep = math.log(6.4) / 27.0
    return f_sp * m if m < min_log_mel else 1000.0 * math.exp((m - min_log_mel) * logstep)


def filterbank():
    n_freq = N_FFT // 2 + 1
    fk = np.arange(n_freq) * SAMPLE_RATE / N_FFT
    m0, m1 = hz_to_mel(F_MIN), hz_to_mel(F_MAX)
    h = np.array([mel_to_hz(m0 + i * (m1 - m0) / (N_MELS + 1)) for i in range(N_MELS + 2)])
    fb = np.zeros((N_MELS, n_freq))
    for m in range(N_MELS):
        lo = (fk - h[m]) / (h[m + 1] - h[m])
        hi = (h[m + 2] - fk) / (h[m + 2] - h[m + 1])
        fb[m] = np.maximum(0, np.minimum(lo, hi)) * 2.0 / (h[m + 2] - h[m])
    return fb.astype(np.float32).astype(np.float64)


def log_mel(x):
    n = len(x)
    y = np.empty(n)
    y[0] = x[0]
    y[1:] = x[1:] - PRE_EMPH * x[:-1]
    h = N_FFT // 2
    padded = np.concatenate([y[1:h + 1][::-1], y, y[n - 1 - h:n - 1][::-1]])
    T = n // HOP + 1
    win = np.zeros(N_FFT)
    off = (N_FFT - WIN) // 2
    i = np.arange(WIN)
    win[off:off + WIN] = 0.5 - 0.5 * np.cos(2 * np.pi * i / (WIN - 1))
    frames = np.stack([padded[t * HOP:t * HOP + N_FFT] * win for t in range(T)])
    spectrum = np.fft.rfft(frames, axis=1)
    power = (spectrum.real ** 2 + spectrum.imag ** 2).astype(np.float32).astype(np.float64)
    mel = power @ filterbank().T            # [T, M]
    logm = np.log(mel + 2.0 ** -24).T      # [M, T]
    mean = logm.mean(axis=1, keepdims=True)
    var = ((logm - mean) ** 2).sum(axis=1, keepdims=True) / (T - 1)
    return (logm - mean) / (np.sqrt(var) + np.float32(1e-5))   # [M, T]


# ---------------------------------------------------------------- blocks
def ln(x, w, b):
    """Normalises each row (last axis) of x."""
    m = x.mean(axis=-1, keepdims=True)
    v = ((x - m) ** 2).mean(axis=-1, keepdims=True)
    return (x - m) / np.sqrt(v + 1e-5) * w + b


def lin(x, w, b=None):
    """x [n, in], w [out, in]."""
    y = x @ w.T
    return y if b is None else y + b


def silu(x):
    return x / (1 + np.exp(-x))


def softmax(s):
    s = s - s.max(axis=-1, keepdims=True)
    e = np.exp(s)
    return e / e.sum(axis=-1, keepdims=True)


def conv2d(img, w, b, stride, pad, depthwise=False):
    """img [C, Ht, Wf] (time, frequency); w [Cout, Cin or 1, kt, kf]."""
    C, Ht, Wf = img.shape
    kt, kf = w.shape[2], w.shape[3]
    p = np.pad(img, ((0, 0), (pad, pad), (pad, pad)))
    Ho = (Ht + 2 * pad - kt) // stride + 1
    Wo = (Wf + 2 * pad - kf) // stride + 1
    Cout = w.shape[0]
    out = np.zeros((Cout, Ho, Wo))
    for a in range(kt):
        for c in range(kf):
            patch = p[:, a:a + stride * Ho:stride, c:c + stride * Wo:stride][:, :Ho, :Wo]
            if depthwise:
                out += w[:, 0, a, c][:, None, None] * patch
            else:
                out += np.einsum("oi,ihw->ohw", w[:, :, a, c], patch)
    return out + b[:, None, None]


def f16(x):
    return x.astype(np.float16).astype(np.float64)


NARROW_CONV_2D = True


def ggml_conv_2d(x, w, b, stride, pad):
    """The full and pointwise subsampling convolutions go through ggml_conv_2d, whose
    im2col buffer is F16 (its product then takes the kernel in F16 too): the one place
    where the engine's arithmetic is narrower than single precision by design, so the
    reference rounds the same two operands."""
    if not NARROW_CONV_2D:
        return conv2d(x, w, b, stride, pad)
    return conv2d(f16(x), f16(w), b, stride, pad)


def pre_encode(W, mel):
    """mel [M, T] -> [T', D]."""
    img = mel.T[None, :, :]                 # [1, T, F]
    p = "enc.pre_encode."
    x = np.maximum(ggml_conv_2d(img, W[p + "conv.0.weight"], W[p + "conv.0.bias"], 2, 1), 0)
    x = conv2d(x, W[p + "conv.2.weight"], W[p + "conv.2.bias"], 2, 1, depthwise=True)
    x = np.maximum(ggml_conv_2d(x, W[p + "conv.3.weight"], W[p + "conv.3.bias"], 1, 0), 0)
    x = conv2d(x, W[p + "conv.5.weight"], W[p + "conv.5.bias"], 2, 1, depthwise=True)
    x = np.maximum(ggml_conv_2d(x, W[p + "conv.6.weight"], W[p + "conv.6.bias"], 1, 0), 0)
    C, T2, F2 = x.shape
    flat = x.transpose(1, 0, 2).reshape(T2, C * F2)   # feature index c * F' + f
    return lin(flat, W[p + "out.weight"], W[p + "out.bias"])


def pos_table(T):
    inv = np.exp(2 * np.arange(D // 2) * (-9.2103405 / D))
    pos = (T - 1) - np.arange(2 * T - 1)
    tab = np.zeros((2 * T - 1, D))
    tab[:, 0::2] = np.sin(pos[:, None] * inv[None, :])
    tab[:, 1::2] = np.cos(pos[:, None] * inv[None, :])
    return tab


def rel_attention(W, p, a, pe):
    T = a.shape[0]
    hd = D // H
    q = lin(a, W[p + "linear_q.weight"], W[p + "linear_q.bias"])
    k = lin(a, W[p + "linear_k.weight"], W[p + "linear_k.bias"])
    v = lin(a, W[p + "linear_v.weight"], W[p + "linear_v.bias"])
    r = lin(pe, W[p + "linear_pos.weight"])
    u = W[p + "pos_bias_u"]                 # [H, hd]
    bv = W[p + "pos_bias_v"]
    out = np.zeros((T, D))
    idx = (T - 1) - np.arange(T)[:, None] + np.arange(T)[None, :]   # row of distance t - k
    for h in range(H):
        sl = slice(h * hd, (h + 1) * hd)
        qu = q[:, sl] + u[h]
        qv = q[:, sl] + bv[h]
        ac = qu @ k[:, sl].T
        bd_full = qv @ r[:, sl].T           # [T, 2T-1]
        bd = np.take_along_axis(bd_full, idx, axis=1)
        w = softmax((ac + bd) / math.sqrt(hd))
        out[:, sl] = w @ v[:, sl]
    return lin(out, W[p + "linear_out.weight"], W[p + "linear_out.bias"])


def ff_half(W, p, x):
    h = ln(x, W[p.replace("ff", "norm_ff") + ".weight"], W[p.replace("ff", "norm_ff") + ".bias"])
    h = silu(lin(h, W[p + ".linear1.weight"], W[p + ".linear1.bias"]))
    return x + 0.5 * lin(h, W[p + ".linear2.weight"], W[p + ".linear2.bias"])


def conv_module(W, p, c):
    T = c.shape[0]
    g = lin(c, W[p + "pointwise1.weight"][:, :, 0], W[p + "pointwise1.bias"])
    g = g[:, :D] * (1 / (1 + np.exp(-g[:, D:])))
    pad = (K - 1) // 2
    gp = np.pad(g, ((pad, pad), (0, 0)))
    dw = W[p + "depthwise.weight"][:, 0, :]     # [D, K]
    y = np.zeros((T, D))
    for j in range(K):
        y += gp[j:j + T] * dw[:, j]
    y += W[p + "depthwise.bias"]
    scale = W[p + "bn.weight"] / np.sqrt(W[p + "bn.running_var"] + 1e-5)
    shift = W[p + "bn.bias"] - W[p + "bn.running_mean"] * scale
    y = silu(y * scale + shift)
    return lin(y, W[p + "pointwise2.weight"][:, :, 0], W[p + "pointwise2.bias"])


def conformer_block(W, i, x, pe):
    p = "enc.blocks.%d." % i
    y = ff_half(W, p + "ff1", x)
    a = ln(y, W[p + "norm_attn.weight"], W[p + "norm_attn.bias"])
    y = y + rel_attention(W, p + "attn.", a, pe)
    c = ln(y, W[p + "norm_conv.weight"], W[p + "norm_conv.bias"])
    y = y + conv_module(W, p + "conv.", c)
    y = ff_half(W, p + "ff2", y)
    return ln(y, W[p + "norm_out.weight"], W[p + "norm_out.bias"])


def encoder(W, pcm):
    out = {}
    mel = log_mel(pcm)
    out["enc.mel.in"] = mel
    x = pre_encode(W, mel)
    out["enc.pre_encode.out"] = x
    T = x.shape[0]
    pe = pos_table(T)
    out["enc.pos_emb"] = pe
    for i in range(ENC_LAYERS):
        x = conformer_block(W, i, x, pe)
        if i == 0 or i == ENC_LAYERS // 2 - 1 or i == ENC_LAYERS - 1:
            out["enc.block.%d.out" % i] = x
    out["enc.final"] = x
    out["enc_dec_proj.out"] = lin(x, W["enc_dec_proj.weight"], W["enc_dec_proj.bias"])
    return out


# ---------------------------------------------------------------- decoder
class Decoder:
    """Keeps the self-attention keys and values of every position decoded so far."""

    def __init__(self, W, enc, activation):
        self.W = W
        self.act = activation
        self.kself = [np.zeros((0, DD)) for _ in range(DEC_LAYERS)]
        self.vself = [np.zeros((0, DD)) for _ in range(DEC_LAYERS)]
        self.kx, self.vx = [], []
        for l in range(DEC_LAYERS):
            p = "dec.blocks.%d.cross_attn." % l
            self.kx.append(lin(enc, W[p + "k.weight"], W[p + "k.bias"]))
            self.vx.append(lin(enc, W[p + "v.weight"], W[p + "v.bias"]))

    def attend(self, q, k, v, causal_from):
        hd = DD // DH
        out = np.zeros_like(q)
        n, nk = q.shape[0], k.shape[0]
        for h in range(DH):
            sl = slice(h * hd, (h + 1) * hd)
            s = q[:, sl] @ k[:, sl].T / math.sqrt(hd)
            if causal_from is not None:
                mask = np.arange(nk)[None, :] > (causal_from + np.arange(n))[:, None]
                s = np.where(mask, -np.inf, s)
            out[:, sl] = softmax(s) @ v[:, sl]
        return out

    def forward(self, ids, pos0):
        W = self.W
        taps = {}
        n = len(ids)
        te = W["dec.embed.token.weight"][ids]
        pe = W["dec.embed.pos_enc"][pos0:pos0 + n]
        taps["dec.token_emb"], taps["dec.pos_emb"] = te, pe
        x = ln(te + pe, W["dec.embed.norm.weight"], W["dec.embed.norm.bias"])
        taps["dec.embed_norm"] = x
        for l in range(DEC_LAYERS):
            p = "dec.blocks.%d." % l
            h = ln(x, W[p + "norm_self.weight"], W[p + "norm_self.bias"])
            q = lin(h, W[p + "self_attn.q.weight"], W[p + "self_attn.q.bias"])
            k = lin(h, W[p + "self_attn.k.weight"], W[p + "self_attn.k.bias"])
            v = lin(h, W[p + "self_attn.v.weight"], W[p + "self_attn.v.bias"])
            self.kself[l] = np.concatenate([self.kself[l], k])
            self.vself[l] = np.concatenate([self.vself[l], v])
            a = self.attend(q, self.kself[l], self.vself[l], pos0)
            x = x + lin(a, W[p + "self_attn.out.weight"], W[p + "self_attn.out.bias"])
            h = ln(x, W[p + "norm_cross.weight"], W[p + "norm_cross.bias"])
            q = lin(h, W[p + "cross_attn.q.weight"], W[p + "cross_attn.q.bias"])
            c = self.attend(q, self.kx[l], self.vx[l], None)
            x = x + lin(c, W[p + "cross_attn.out.weight"], W[p + "cross_attn.out.bias"])
            h = ln(x, W[p + "norm_ff.weight"], W[p + "norm_ff.bias"])
            f = lin(h, W[p + "ff.dense_in.weight"], W[p + "ff.dense_in.bias"])
            f = np.maximum(f, 0) if self.act == "relu" else silu(f)
            x = x + lin(f, W[p + "ff.dense_out.weight"], W[p + "ff.dense_out.bias"])
            taps["dec.block.%d.out" % l] = x
        taps["dec.out_before_head"] = x
        hn = ln(x, W["dec.final_norm.weight"], W["dec.final_norm.bias"])
        taps["dec.final_norm.out"] = hn
        logits = lin(hn, W["dec.embed.token.weight"], W["head.bias"])
        taps["dec.logits_raw"] = logits
        m = logits.max(axis=-1, keepdims=True)
        taps["dec.logits.logsoftmax"] = logits - m - np.log(np.exp(logits - m).sum(axis=-1, keepdims=True))
        return taps


def periodic(ids, b, k):
    n = len(ids)
    if n < k * b:
        return False
    return all(ids[i] == ids[i - b] for i in range(n - (k - 1) * b, n))


def drop_copies(ids, b):
    while len(ids) >= 2 * b and ids[-b:] == ids[-2 * b:-b]:
        del ids[-b:]


def running_guard(ids):
    for b in range(1, 129):
        k = max(4, -(-min(max(8 * b, 64), 192) // b))
        if periodic(ids, b, k):
            drop_copies(ids, b)
            return b
    return 0


def budget_trim(ids):
    for b in range(1, 257):
        k = max(3, -(-max(3 * b, 32) // b))
        if periodic(ids, b, k):
            n0 = len(ids)
            drop_copies(ids, b)
            return b, n0 - len(ids)
    return 0, 0


def greedy(W, enc, activation, lang, n_ctx, frame_ms=80.0):
    """The single-run decode: returns the fixture arrays of the prompt pass, the tokens,
    the stop kind (0 end of text, 18 truncated, 19 repetition) and the log figures."""
    ids = [lookup(pc) for pc in prompt_pieces(lang)]
    assert min(ids) >= 0
    X = len(ids)
    T = enc.shape[0]
    dec = Decoder(W, enc, activation)
    taps = dec.forward(ids, 0)
    B = int(math.floor(T * frame_ms / 1000 * 12))
    max_new = max(0, min(max(B, 512), n_ctx - X))
    margins = []

    def pick(row):
        srt = np.sort(row)
        margins.append(srt[-1] - srt[-2])
        return int(np.argmax(row))

    tokens = []
    last = pick(taps["dec.logits_raw"][-1])
    info = {"repeat_block": 0, "trunc_count": 0, "dropped": 0, "drop_block": 0}
    if last != EOS:
        tokens.append(last)
    n_past = X
    repetition = False
    if max_new > 1:
        while True:
            if last == EOS:
                break
            if n_past >= n_ctx:
                break
            st = dec.forward([last], n_past)
            n_past += 1
            last = pick(st["dec.logits_raw"][-1])
            if last != EOS:
                tokens.append(last)
                b = running_guard(tokens)
                if b:
                    info["repeat_block"] = b
                    repetition = True
                    break
            if not (n_past - X + 1) < max_new:
                break
    if repetition:
        kind = 19
    elif last == EOS:
        kind = 0
    else:
        kind = 18
        info["trunc_count"] = len(tokens)
        b, dropped = budget_trim(tokens)
        info["drop_block"], info["dropped"] = b, dropped
    return taps, tokens, kind, info, min(margins) if margins else 0.0, max_new


# ---------------------------------------------------------------- model
def draw_weights(g):
    W = SeededWeights(g)
    p = "enc.pre_encode."
    W.add(p + "conv.0.weight", (CH, 1, 3, 3), 0.5)
    W.add(p + "conv.0.bias", (CH,), 0.1)
    W.add(p + "conv.2.weight", (CH, 1, 3, 3), 0.5)
    W.add(p + "conv.2.bias", (CH,), 0.1)
    W.add(p + "conv.3.weight", (CH, CH, 1, 1), 0.5)
    W.add(p + "conv.3.bias", (CH,), 0.1)
    W.add(p + "conv.5.weight", (CH, 1, 3, 3), 0.5)
    W.add(p + "conv.5.bias", (CH,), 0.1)
    W.add(p + "conv.6.weight", (CH, CH, 1, 1), 0.5)
    W.add(p + "conv.6.bias", (CH,), 0.1)
    W.dense(p + "out", CH * (N_MELS // 8), D)
    for i in range(ENC_LAYERS):
        b = "enc.blocks.%d." % i
        W.norm(b + "norm_ff1", D)
        W.dense(b + "ff1.linear1", D, FF)
        W.dense(b + "ff1.linear2", FF, D)
        W.norm(b + "norm_attn", D)
        for nm in ("linear_q", "linear_k", "linear_v", "linear_out"):
            W.dense(b + "attn." + nm, D, D)
        W.dense(b + "attn.linear_pos", D, D, bias=False)
        W.add(b + "attn.pos_bias_u", (H, D // H), 0.3)
        W.add(b + "attn.pos_bias_v", (H, D // H), 0.3)
        W.norm(b + "norm_conv", D)
        W.add(b + "conv.pointwise1.weight", (2 * D, D, 1), 1 / math.sqrt(D))
        W.add(b + "conv.pointwise1.bias", (2 * D,), 0.1)
        W.add(b + "conv.depthwise.weight", (D, 1, K), 1 / math.sqrt(K))
        W.add(b + "conv.depthwise.bias", (D,), 0.1)
        W.add(b + "conv.pointwise2.weight", (D, D, 1), 1 / math.sqrt(D))
        W.add(b + "conv.pointwise2.bias", (D,), 0.1)
        W.add(b + "conv.bn.weight", (D,), 0.1, 1.0)
        W.add(b + "conv.bn.bias", (D,), 0.1)
        W.add(b + "conv.bn.running_mean", (D,), 0.1)
        W["%sconv.bn.running_var" % b] = 1.0 + 0.2 * np.abs(g.standard_normal(D))
        W.norm(b + "norm_ff2", D)
        W.dense(b + "ff2.linear1", D, FF)
        W.dense(b + "ff2.linear2", FF, D)
        W.norm(b + "norm_out", D)
    W.dense("enc_dec_proj", D, DD)
    W.add("dec.embed.token.weight", (V, DD), 1.0)
    W.add("dec.embed.pos_enc", (MAX_SEQ, DD), 5.0)
    W.norm("dec.embed.norm", DD)
    for l in range(DEC_LAYERS):
        b = "dec.blocks.%d." % l
        W.norm(b + "norm_self", DD)
        for nm in ("q", "k", "v", "out"):
            W.dense(b + "self_attn." + nm, DD, DD)
        W.norm(b + "norm_cross", DD)
        for nm in ("q", "k", "v", "out"):
            W.dense(b + "cross_attn." + nm, DD, DD)
        W.norm(b + "norm_ff", DD)
        W.dense(b + "ff.dense_in", DD, DF)
        W.dense(b + "ff.dense_out", DF, DD)
    W.norm("dec.final_norm", DD)
    W.add("head.bias", (V,), 0.1)
    return W


def recording(g, n):
    t = np.arange(n) / SAMPLE_RATE
    x = 0.3 * np.sin(2 * np.pi * 220 * t) + 0.2 * np.sin(2 * np.pi * 1375 * t + 0.4)
    x = x + 0.05 * g.standard_normal(n)
    return x.astype(np.float32).astype(np.float64)


def add_case(f, name, W, pcm, activation, lang, n_ctx, enc_out=None):
    enc = enc_out if enc_out is not None else encoder(W, pcm)
    taps, tokens, kind, info, margin, max_new = greedy(W, enc["enc_dec_proj.out"], activation, lang, n_ctx)
    pre = "ref.%s." % name
    if enc_out is None:
        for k, v in enc.items():
            f.add(pre + k, v)
    for k, v in taps.items():
        f.add(pre + k, v)
    f.add(pre + "tokens", np.array(tokens, dtype=np.float64))
    f.add(pre + "text", np.frombuffer(decode_text(tokens), dtype=np.uint8).astype(np.float64))
    f.add(pre + "stop", np.array([kind, info["repeat_block"], info["trunc_count"], info["dropped"],
                                  info["drop_block"], max_new], dtype=np.float64))
    print("%-6s kind=%d tokens=%d max_new=%d min argmax margin=%.4g text=%r info=%s" %
          (name, kind, len(tokens), max_new, margin, decode_text(tokens), info))
    return enc


def main():
    g = rng(6301)
    W = draw_weights(g).stored(f := Fixture())
    pcm = recording(g, 12000)
    f.add("audio", pcm)
    enc = add_case(f, "en", W, pcm, "relu", "en", MAX_SEQ)
    add_case(f, "ro", W, pcm, "relu", "ro", MAX_SEQ, enc_out=enc)
    add_case(f, "silu", W, pcm, "silu", "en", MAX_SEQ, enc_out=enc)
    # The encoder in single precision throughout (the direct depthwise form of the
    # subsampling keeps its convolutions out of ggml_conv_2d).
    global NARROW_CONV_2D
    NARROW_CONV_2D = False
    for k, v in encoder(W, pcm).items():
        f.add("ref.exact." + k, v)
    NARROW_CONV_2D = True
    # The longest input the position table serves: 16 encoder frames.
    pcm_long = recording(rng(6302), 20479)
    f.add("audio_long", pcm_long)
    add_case(f, "long", W, pcm_long, "relu", "en", MAX_SEQ)
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "engine",
                       "arch", "cohere", "fixtures", "cohere_indep.fix")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    f.write(os.path.normpath(out))
    print("wrote", os.path.normpath(out))


if __name__ == "__main__":
    main()
