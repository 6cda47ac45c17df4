"""Float64 reference of parakeet's two streaming modes, written from their description
alone: the cache-aware stream (chunks of mel frames cut from the pending audio, causal
subsampling, conformer layers carrying key, value and convolution caches, the chunked
attention mask, the RNN-T stream decoder carrying its predictor state) and the buffered
stream (windows of left context, chunk and right context run through the ordinary
encoder with the window's attention mask, only the chunk's frames decoded).

It draws two tiny seeded RNN-T models (one "chunked_limited", one
"chunked_limited_with_rc"), runs each on a seeded recording fed in scripted pieces, and
writes tests/engine/arch/parakeet/fixtures/parakeet_stream_indep.fix: the weights under
their model-file names (prefixed "ca/" and "bf/"; the test writes the model files from
them), the recordings, and per case the chunk inputs, the encoder frames of every chunk,
the update record of every feed and finalize, and the final tokens with their times.

    /usr/bin/python3 tools/reference/parakeet_stream_indep_ref.py
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture import Fixture, SeededWeights, rng  # noqa: E402

# ---------------------------------------------------------------- geometry
SR = 16000
N_MELS = 16
N_FFT = 512
WIN = 400
HOP = 160
PRE_EMPH = 0.97
F_MIN = 0.0
F_MAX = 8000.0

LAYERS = 2
D = 8
H = 2
FF = 16
K = 3
CH = 2
HP = 12         # predictor hidden (one unit per vocabulary entry)
VP = 12         # predictor vocabulary, blank included (blank = 11)
HJ = 12         # joint hidden (one unit per output)
BLANK = VP - 1
MAX_SYMBOLS = 10
SUB = 8

# Tokenizer pieces (ids 0..10); the blank id 11 has no piece.
VOCAB = ["<unk>", "\u2581a", "\u2581be", "c", "\u2581do", "e", "<en-US>", "\u2581fa", "g",
         "\u2581hi", "<|x|>"]
TOKEN_TYPES = [2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3]

# cache-aware model
CA_LEFT, CA_RIGHT = 4, 1
CA_MENU = [(4, 1), (4, 0), (2, 0)]
CA_CONV_LEFT, CA_CONV_RIGHT = K - 1, 0
# buffered model
BF_LEFT_MENU = [2, 4]
BF_CHUNK_MENU = [1, 2]
BF_RIGHT_MENU = [1, 2]
W_SAMPLES = SUB * HOP       # 1280 samples per encoder frame
FRAME_MS = 80


def hidden(i):
    if TOKEN_TYPES[i] == 3 or TOKEN_TYPES[i] == 2:
        return True
    p = VOCAB[i]
    if len(p) < 7 or p[0] != "<" or p[-1] != ">":
        return False
    body = p[1:-1]
    if "-" not in body:
        return False
    a, b = body.split("-", 1)
    return (2 <= len(a) <= 3 and a.isascii() and a.isalpha() and a.islower() and
            2 <= len(b) <= 4 and b.isascii() and b.isalpha())


def decode_text(ids):
    out = ""
    for i in ids:
        if 0 <= i < len(VOCAB):
            out += VOCAB[i].replace("\u2581", " ")
    return out


def clean_text(s):
    out = []
    for ch in s:
        if ch == " " and out and out[-1] == " ":
            continue
        out.append(ch)
    return "".join(out).strip(" ")


# ---------------------------------------------------------------- front-end
def hz_to_mel(f):
    f_sp = 200.0 / 3
    min_log_mel = 1000.0 / f_sp
    logstep = math.log(6.4) / 27.0
    return f / f_sp if f < 1000.0 else min_log_mel + math.log(f / 1000.0) / logstep


def mel_to_hz(m):
    f_sp = 200.0 / 3
    min_log_mel = 1000.0 / f_sp
    logstep = math.log(6.4) / 27.0
    return f_sp * m if m < min_log_mel else 1000.0 * math.exp((m - min_log_mel) * logstep)


def filterbank():
    n_freq = N_FFT // 2 + 1
    fk = np.arange(n_freq) * SR / N_FFT
    m0, m1 = hz_to_mel(F_MIN), hz_to_mel(F_MAX)
    h = np.array([mel_to_hz(m0 + i * (m1 - m0) / (N_MELS + 1)) for i in range(N_MELS + 2)])
    fb = np.zeros((N_MELS, n_freq))
    for m in range(N_MELS):
        lo = (fk - h[m]) / (h[m + 1] - h[m])
        hi = (h[m + 2] - fk) / (h[m + 2] - h[m + 1])
        fb[m] = np.maximum(0, np.minimum(lo, hi)) * 2.0 / (h[m + 2] - h[m])
    return fb.astype(np.float32).astype(np.float64)


FB = filterbank()


def log_mel(x, normalize="per_feature"):
    """Constant padding, symmetric Hann window, per-feature normalisation or none: [M, T]
    or None when the audio is too short (fewer than two frames)."""
    n = len(x)
    T = n // HOP + 1
    if T < 2:
        return None
    y = np.empty(n)
    y[0] = x[0]
    y[1:] = x[1:] - np.float32(PRE_EMPH) * x[:-1]
    h = N_FFT // 2
    padded = np.concatenate([np.zeros(h), y, np.zeros(h + N_FFT)])
    win = np.zeros(N_FFT)
    off = (N_FFT - WIN) // 2
    i = np.arange(WIN)
    win[off:off + WIN] = 0.5 - 0.5 * np.cos(2 * np.pi * i / (WIN - 1))
    frames = np.stack([padded[t * HOP:t * HOP + N_FFT] * win for t in range(T)])
    spectrum = np.fft.rfft(frames, axis=1)
    power = (spectrum.real ** 2 + spectrum.imag ** 2).astype(np.float32).astype(np.float64)
    logm = np.log(power @ FB.T + 2.0 ** -24).T     # [M, T]
    N = T - 1
    out = logm.copy()
    if normalize == "none":
        out[:, n // HOP:] = 0.0
        return out
    mean = logm[:, :N].mean(axis=1, keepdims=True)
    var = ((logm[:, :N] - mean) ** 2).sum(axis=1, keepdims=True) / (N - 1) if N > 1 else np.zeros((N_MELS, 1))
    out[:, :N] = (logm[:, :N] - mean) / (np.sqrt(var) + float(np.float32(1e-5)))
    out[:, N] = 0.0
    return out


# ---------------------------------------------------------------- blocks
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


def conv2d(img, w, b, stride, pads_t, pads_f, depthwise=False):
    """img [C, T, F]; w [Cout, Cin or 1, kt, kf]; pads (before, after) per axis."""
    p = np.pad(img, ((0, 0), pads_t, pads_f))
    kt, kf = w.shape[2], w.shape[3]
    Ho = (p.shape[1] - kt) // stride + 1
    Wo = (p.shape[2] - kf) // stride + 1
    out = np.zeros((w.shape[0], Ho, Wo))
    for a in range(kt):
        for c in range(kf):
            patch = p[:, a:a + stride * (Ho - 1) + 1:stride, c:c + stride * (Wo - 1) + 1:stride]
            if depthwise:
                out += w[:, 0, a, c][:, None, None] * patch
            else:
                out += np.einsum("oi,ihw->ohw", w[:, :, a, c], patch)
    return out + b[:, None, None]


def f16(x):
    return np.asarray(x).astype(np.float16).astype(np.float64)


def pre_encode(W, mel, causal):
    """mel [M, T] -> [T', D]. Causal subsampling pads two before and one after on both
    axes (extent e/2 + 1 per stage); otherwise one on each side ((e - 1)/2 + 1)."""
    pads = (2, 1) if causal else (1, 1)
    x = mel.T[None, :, :]
    p = "enc.pre_encode."
    # The full first convolution and the two pointwise ones go through ggml_conv_2d,
    # whose im2col columns are F16 (and its product takes the kernel in F16 too): the
    # one place where the engine's arithmetic is narrower than single precision by
    # design, so the reference rounds the same two operands.
    x = np.maximum(conv2d(f16(x), f16(W[p + "conv.0.weight"]), W[p + "conv.0.bias"], 2, pads, pads), 0)
    x = conv2d(x, W[p + "conv.2.weight"], W[p + "conv.2.bias"], 2, pads, pads, depthwise=True)
    x = np.maximum(conv2d(f16(x), f16(W[p + "conv.3.weight"]), W[p + "conv.3.bias"], 1, (0, 0), (0, 0)), 0)
    x = conv2d(x, W[p + "conv.5.weight"], W[p + "conv.5.bias"], 2, pads, pads, depthwise=True)
    x = np.maximum(conv2d(f16(x), f16(W[p + "conv.6.weight"]), W[p + "conv.6.bias"], 1, (0, 0), (0, 0)), 0)
    C, T2, F2 = x.shape
    flat = x.transpose(1, 0, 2).reshape(T2, C * F2)
    return lin(flat, W[p + "out.weight"], W[p + "out.bias"])


def inv_freq():
    j = np.arange(D // 2, dtype=np.float64)
    return np.exp(2 * j * np.float32(-9.2103405 / D)).astype(np.float32).astype(np.float64)


def pos_rows(positions):
    """One row of D values per position: sin at 2j, cos at 2j + 1."""
    w = inv_freq()
    pe = np.zeros((len(positions), D))
    for r, p in enumerate(positions):
        pe[r, 0::2] = np.sin(p * w)
        pe[r, 1::2] = np.cos(p * w)
    return pe.astype(np.float32).astype(np.float64)


def rel_attention(W, pre, a, kv_in, q_pos, k_pos, mask):
    """Queries from a [Tq, D]; keys and values projected from kv_in [Tkv, D] (the cached
    frames' inputs followed by a); q_pos / k_pos are the frames' positions; mask [Tq, Tkv]
    additive."""
    hs = D // H
    scale = float(np.float32(1.0 / math.sqrt(hs)))
    q = lin(a, W[pre + "attn.linear_q.weight"], W[pre + "attn.linear_q.bias"])
    k = lin(kv_in, W[pre + "attn.linear_k.weight"], W[pre + "attn.linear_k.bias"])
    v = lin(kv_in, W[pre + "attn.linear_v.weight"], W[pre + "attn.linear_v.bias"])
    u = W[pre + "attn.pos_bias_u"]     # [H, hs]
    bv = W[pre + "attn.pos_bias_v"]
    Tq, Tkv = len(a), len(kv_in)
    dist = q_pos[:, None] - k_pos[None, :]
    uniq = sorted(set(dist.ravel().tolist()))
    R = lin(pos_rows(uniq), W[pre + "attn.linear_pos.weight"])     # [len(uniq), D]
    idx = {d_: i for i, d_ in enumerate(uniq)}
    Ridx = np.vectorize(idx.get)(dist)          # [Tq, Tkv]
    out = np.zeros((Tq, D))
    for hh in range(H):
        sl = slice(hh * hs, (hh + 1) * hs)
        qu = q[:, sl] + u[hh]
        qv = q[:, sl] + bv[hh]
        ac = qu @ k[:, sl].T
        bd = np.einsum("tc,tkc->tk", qv, R[Ridx][:, :, sl])
        s = scale * (ac + bd + mask)
        open_row = np.isfinite(s).any(axis=1)
        s = np.where(open_row[:, None], s, 0.0)
        s = s - s.max(axis=1, keepdims=True)
        e = np.exp(s) * open_row[:, None]
        tot = e.sum(axis=1, keepdims=True)
        # A row whose every key is masked attends to nothing (zero weights).
        out[:, sl] = (e / np.where(tot > 0, tot, 1.0)) @ v[:, sl]
    return lin(out, W[pre + "attn.linear_out.weight"], W[pre + "attn.linear_out.bias"])


def ff_half(W, pre, x, n):
    y = ln(x, W[pre + "norm_" + n + ".weight"], W[pre + "norm_" + n + ".bias"])
    y = silu(lin(y, W[pre + n + ".linear1.weight"], W[pre + n + ".linear1.bias"]))
    return x + 0.5 * lin(y, W[pre + n + ".linear2.weight"], W[pre + n + ".linear2.bias"])


def conv_module(W, pre, c, conv_pads, cache=None, valid=None):
    """c [T, D] normalised input. conv_pads (left, right); with a cache its left frames
    replace the left zeros. Returns (out, joined signal before the depthwise)."""
    pw1 = W[pre + "conv.pointwise1.weight"][:, :, 0]
    g = lin(c, pw1, W[pre + "conv.pointwise1.bias"])
    g = g[:, :D] * sigmoid(g[:, D:])
    if valid is not None:
        g = g * valid[:, None]
    left, right = conv_pads
    if cache is not None:
        joined = np.concatenate([cache, g])
    else:
        joined = np.concatenate([np.zeros((left, D)), g])
    joined = np.concatenate([joined, np.zeros((right, D))])
    dw = W[pre + "conv.depthwise.weight"][:, 0, :]      # [D, K]
    T = len(g)
    y = np.zeros((T, D))
    for t in range(T):
        y[t] = (joined[t:t + K] * dw.T).sum(axis=0)
    y = y + W[pre + "conv.depthwise.bias"]
    gamma, beta = W[pre + "conv.bn.weight"], W[pre + "conv.bn.bias"]
    mean, var = W[pre + "conv.bn.running_mean"], W[pre + "conv.bn.running_var"]
    sc = (gamma / np.sqrt(var + 1e-5)).astype(np.float32).astype(np.float64)
    sh = (beta - sc * mean).astype(np.float32).astype(np.float64)
    y = silu(y * sc + sh)
    out = lin(y, W[pre + "conv.pointwise2.weight"][:, :, 0], W[pre + "conv.pointwise2.bias"])
    return out, np.concatenate([cache, g]) if cache is not None else None


def layer(W, i, x, kv_cache, q_pos, k_pos, mask, conv_pads, conv_cache=None, valid=None):
    """kv_cache: the cached attention inputs [L, D] (None for self-attention). Returns
    (out, the joined attention inputs, the joined convolution signal)."""
    pre = "enc.blocks.%d." % i
    y = ff_half(W, pre, x, "ff1")
    a = ln(y, W[pre + "norm_attn.weight"], W[pre + "norm_attn.bias"])
    kv_in = a if kv_cache is None else np.concatenate([kv_cache, a])
    y = y + rel_attention(W, pre, a, kv_in, q_pos, k_pos, mask)
    c = ln(y, W[pre + "norm_conv.weight"], W[pre + "norm_conv.bias"])
    cv, joined_conv = conv_module(W, pre, c, conv_pads, conv_cache, valid)
    y = y + cv
    y = ff_half(W, pre, y, "ff2")
    return ln(y, W[pre + "norm_out.weight"], W[pre + "norm_out.bias"]), kv_in, joined_conv


# ---------------------------------------------------------------- RNN-T decoder
class Decoder:
    def __init__(self, W):
        self.W = W
        self.h = np.zeros(HP)
        self.c = np.zeros(HP)
        self.last = -1
        self.frame = 0
        self.tokens = []        # (id, confidence, frame)
        self.margin = 1e9

    def pred(self, tok, h, c):
        W = self.W
        x = W["pred.embed.weight"][tok] if tok >= 0 else np.zeros(HP)
        z = lin(x, W["pred.lstm.0.Wx"]) + lin(h, W["pred.lstm.0.Wh"]) + W["pred.lstm.0.bias"]
        i, f, g, o = sigmoid(z[:HP]), sigmoid(z[HP:2 * HP]), np.tanh(z[2 * HP:3 * HP]), sigmoid(z[3 * HP:])
        c2 = f * c + i * g
        h2 = o * np.tanh(c2)
        return h2, h2, c2

    def joint(self, g, e):
        W = self.W
        z = e + lin(g, W["joint.pred.weight"], W["joint.pred.bias"])
        return lin(np.maximum(z, 0), W["joint.out.weight"], W["joint.out.bias"])

    def decode(self, enc):
        """Greedy RNN-T over the chunk's frames, continuing from the carried state."""
        W = self.W
        proj = lin(enc, W["joint.enc.weight"], W["joint.enc.bias"])
        n = len(enc)
        m = s = 0
        h, c, last = self.h, self.c, self.last
        while True:
            g, h2, c2 = self.pred(last, h, c)
            while True:
                lg = self.joint(g, proj[m])
                srt = np.sort(lg)
                self.margin = min(self.margin, srt[-1] - srt[-2])
                t = int(np.argmax(lg))
                if t == BLANK:
                    m += 1
                    s = 0
                    if m < n:
                        continue
                    self.h, self.c, self.last = h, c, last
                    self.frame += n
                    return
                break
            p = np.exp(lg - lg.max())
            p = p / p.sum()
            ent = -(p * np.log(p + 1e-10)).sum()
            self.tokens.append((t, 1 - ent / math.log(VP), self.frame + m))
            s += 1
            if s >= MAX_SYMBOLS:
                m += 1
                s = 0
            h, c, last = h2, c2, t
            if m >= n:
                self.h, self.c, self.last = h, c, last
                self.frame += n
                return


def result(dec, received_ms=None):
    kept = [(t, cf, fr) for (t, cf, fr) in dec.tokens if not hidden(t)]
    toks = []
    for t, cf, fr in kept:
        t0 = int(math.floor(fr * 80.0 + 0.5))
        t1 = int(math.floor((fr + 1) * 80.0 + 0.5))
        if received_ms is not None:
            t1 = min(t1, received_ms)
            t0 = min(t0, t1)
        toks.append((t, cf, t0, t1))
    text = clean_text(decode_text([t for t, _, _ in kept]))
    raw = decode_text([t for t, _, _ in dec.tokens])
    return toks, text, raw


# ---------------------------------------------------------------- cache-aware stream
class CacheAwareStream:
    def __init__(self, W, left, right, t_cache=CA_LEFT):
        self.W = W
        self.L, self.R = left, right
        self.T_cache = t_cache                 # the model's att_context_left
        pre = SUB + 1
        self.drop = (pre - 1) // SUB + 1
        sff = SUB
        self.shift = (right + 1) * SUB
        self.first_shift = right * SUB + sff
        self.first_total = self.first_shift
        self.total = pre + self.shift
        self.first_chunk = True
        self.pending = np.zeros(0)
        self.pending_base = 0
        self.fed = 0
        self.next_frame = 0
        self.kv = [np.zeros((self.T_cache, D)) for _ in range(LAYERS)]     # attention inputs
        self.cv = [np.zeros((CA_CONV_LEFT, D)) for _ in range(LAYERS)]
        self.cache_len = 0
        self.dec = Decoder(W)
        self.chunks = []        # (mel chunk [M, T], enc out [f, D], T, drop, shift, cache_len before)
        self.revision = 0
        self.updates = []       # changed, revision, received, decoded, lag (ms)
        self.has_result = False
        self.lookahead = (HOP + N_FFT // 2 - 1) // HOP

    def run_chunk(self, chunk, T, drop, S):
        W = self.W
        x = pre_encode(W, chunk, causal=True) * math.sqrt(D)
        x = x[drop:]
        f = len(x)
        L = self.T_cache
        e = L + f
        h = self.R + 1
        left_chunks = self.L // h
        invalid = L - self.cache_len
        mask = np.full((f, e), -np.inf)
        for q in range(f):
            i = e - f + q
            nn = i // h
            for k in range(e):
                if max(0, h * (nn - left_chunks)) <= k < h * (nn + 1) and k >= invalid:
                    mask[q, k] = 0.0
        q_pos = np.arange(L, e, dtype=np.int64)
        k_pos = np.arange(e, dtype=np.int64)
        cache_before = self.cache_len
        for li in range(LAYERS):
            x, kv_in, joined = layer(W, li, x, self.kv[li], q_pos, k_pos, mask,
                                     (CA_CONV_LEFT, CA_CONV_RIGHT), self.cv[li])
            self.kv[li] = kv_in[len(kv_in) - L:]
            self.cv[li] = joined[-CA_CONV_LEFT:]
        self.cache_len = min(L, self.cache_len + f)
        self.chunks.append((chunk.copy(), x.copy(), T, drop, S, cache_before))
        self.dec.decode(x)
        self.next_frame += S

    def build_chunk(self, mel, base_frame, S, T):
        chunk = np.zeros((N_MELS, T))
        for j in range(T):
            a = self.next_frame - (T - S) + j
            if a < 0:
                continue
            chunk[:, j] = mel[:, a - base_frame]
        return chunk

    def feed(self, pcm):
        before = len(self.dec.tokens)
        self.pending = np.concatenate([self.pending, pcm])
        self.fed += len(pcm)
        received_us = self.fed * 1000000 // 16000
        mel = log_mel(self.pending, "none")
        if mel is None:
            self.updates.append((0, self.revision, received_us // 1000, self.decoded_us() // 1000,
                                 (received_us - self.decoded_us()) // 1000))
            return
        base_frame = self.pending_base // HOP
        frames = mel.shape[1]
        while True:
            S, T, Dd = ((self.first_shift, self.first_total, 0) if self.first_chunk
                        else (self.shift, self.total, self.drop))
            avail = base_frame + frames - self.next_frame
            if avail < S + self.lookahead:
                break
            chunk = self.build_chunk(mel, base_frame, S, T)
            self.first_chunk = False
            self.run_chunk(chunk, T, Dd, S)
        changed = len(self.dec.tokens) > before
        if changed:
            self.revision += 1
            self.has_result = True
            self.emit_ms = received_us // 1000
        limit = HOP * (self.next_frame - (self.total - self.shift)) - N_FFT // 2
        if limit > self.pending_base:
            rel = (limit - self.pending_base) // HOP * HOP
            if rel > 0 and len(self.pending) >= rel:
                self.pending = self.pending[rel:]
                self.pending_base += rel
        dec_us = self.decoded_us()
        self.updates.append((int(changed), self.revision, received_us // 1000, dec_us // 1000,
                             (received_us - dec_us) // 1000))

    def decoded_us(self):
        return self.next_frame * HOP * 1000000 // SR

    def finalize(self):
        before = len(self.dec.tokens)
        if len(self.pending):
            mel = log_mel(self.pending, "none")
            if mel is not None:
                base_frame = self.pending_base // HOP
                rem = base_frame + mel.shape[1] - self.next_frame
                if rem > 0:
                    S, T, Dd = ((self.first_shift, self.first_total, 0) if self.first_chunk
                                else (self.shift, self.total, self.drop))
                    Tl = (T - S) + rem
                    chunk = np.zeros((N_MELS, Tl))
                    for j in range(Tl):
                        a = self.next_frame - (T - S) + j
                        if a >= 0:
                            chunk[:, j] = mel[:, a - base_frame]
                    self.first_chunk = False
                    self.run_chunk(chunk, Tl, Dd, rem)
        received_ms = self.fed * 1000000 // 16000 // 1000
        if len(self.dec.tokens) > before or not self.has_result:
            self.has_result = len(self.dec.tokens) > 0
            self.emit_ms = received_ms
        self.revision += 1
        self.updates.append((int(self.has_result), self.revision,
                             received_ms, received_ms, 0))


# ---------------------------------------------------------------- buffered stream
def buffered_window_encode(W, audio, Lf, Cf, Rf):
    """The ordinary encoder over one window of audio with its chunked mask."""
    mel = log_mel(audio)
    x = pre_encode(W, mel, causal=False) * math.sqrt(D)
    n = len(x)
    valid = min(len(audio) // W_SAMPLES, n)
    mask = np.full((n, n), -np.inf)
    for i in range(n):
        s = i - (i % Cf)
        for k in range(n):
            if max(0, s - Lf) <= k <= min(n - 1, s + Cf + Rf - 1) and i < valid and k < valid:
                mask[i, k] = 0.0
        if i >= valid:
            # A padding query keeps its first key open: a row closed everywhere has no
            # softmax.
            mask[i, 0] = 0.0
    vm = np.array([1.0 if t < min(valid, n) else 0.0 for t in range(n)])
    pos = np.arange(n, dtype=np.int64)
    outs = []
    for li in range(LAYERS):
        x, _, _ = layer(W, li, x, None, pos, pos, mask, ((K - 1) // 2, (K - 1) // 2), None,
                        vm if valid < n else None)
        outs.append(x)
    buffered_window_encode.block0 = outs[0]
    return mel, x


class BufferedStream:
    def __init__(self, W, Lf, Cf, Rf):
        self.W = W
        self.Lf, self.Cf, self.Rf = Lf, Cf, Rf
        self.Ls, self.Cs, self.Rs = Lf * W_SAMPLES, Cf * W_SAMPLES, Rf * W_SAMPLES
        self.pending = np.zeros(0)
        self.consumed = self.left_len = self.chunk_len = self.carry = 0
        self.started = False
        self.fed = 0
        self.dec = Decoder(W)
        self.windows = []       # (audio, mel, enc out [K, D], P0, Q)
        self.block0 = []        # the first layer's output of every window
        self.revision = 0
        self.updates = []
        self.decoded_us = 0
        self.has_result = False

    def window(self, o, final, pad):
        X = o + self.carry
        if not final:
            self.carry = X - self.Cs
            v = self.Cs
        else:
            self.carry = 0
            v = X
        u = self.left_len + self.chunk_len
        excess = max(0, u + v + self.carry - self.Ls - self.Cs - self.Rs)
        self.left_len = u - excess
        self.chunk_len = v + pad
        w = self.left_len + self.chunk_len + self.carry
        Hend = self.consumed + o + pad
        audio = np.zeros(w)
        for k in range(w):
            idx = Hend - w + k
            if 0 <= idx < len(self.pending):
                audio[k] = self.pending[idx]
        mel, enc = buffered_window_encode(self.W, audio, self.Lf, self.Cf, self.Rf)
        self.block0.append(buffered_window_encode.block0)
        Kf = len(enc)
        P0 = self.left_len // W_SAMPLES
        Q = 0
        if P0 < Kf:
            Q = Kf - P0 if final else min(self.chunk_len // W_SAMPLES, Kf - P0)
            if Q >= 1:
                self.dec.decode(enc[P0:P0 + Q])
        self.windows.append((audio, mel, enc, P0, Q))
        self.started = True
        self.consumed += o

    def feed(self, pcm):
        before = len(self.dec.tokens)
        self.pending = np.concatenate([self.pending, pcm])
        self.fed += len(pcm)
        received_us = self.fed * 1000000 // 16000
        ran = False
        while True:
            need = self.Cs + (0 if self.started else self.Rs)
            if self.consumed + need > len(self.pending):
                break
            self.window(need, False, 0)
            ran = True
        changed = len(self.dec.tokens) > before
        if changed:
            self.revision += 1
            self.has_result = True
            self.emit_ms = received_us // 1000
        if ran:
            self.decoded_us = (self.consumed - self.carry) * 1000000 // 16000
        self.updates.append((int(changed), self.revision, received_us // 1000, self.decoded_us // 1000,
                             (received_us - self.decoded_us) // 1000))

    def finalize(self):
        before = len(self.dec.tokens)
        if self.consumed < len(self.pending) or self.carry > 0:
            self.window(len(self.pending) - self.consumed, True, self.Rs)
        received_ms = self.fed * 1000000 // 16000 // 1000
        if len(self.dec.tokens) > before or not self.has_result:
            self.has_result = len(self.dec.tokens) > 0
            self.emit_ms = received_ms
        self.revision += 1
        self.updates.append((int(self.has_result), self.revision,
                             received_ms, received_ms, 0))


# ---------------------------------------------------------------- weights
PRED_SCALE = 8.0


def draw_weights(g, causal, blank_bias, enc_scale):
    W = SeededWeights(g)
    p = "enc.pre_encode."
    W.add(p + "conv.0.weight", (CH, 1, 3, 3), 0.5)
    W.add(p + "conv.0.bias", (CH,), 0.1)
    W.add(p + "conv.2.weight", (CH, 1, 3, 3), 0.5)
    W.add(p + "conv.2.bias", (CH,), 0.1)
    W.add(p + "conv.3.weight", (CH, CH, 1, 1), 0.7)
    W.add(p + "conv.3.bias", (CH,), 0.1)
    W.add(p + "conv.5.weight", (CH, 1, 3, 3), 0.5)
    W.add(p + "conv.5.bias", (CH,), 0.1)
    W.add(p + "conv.6.weight", (CH, CH, 1, 1), 0.7)
    W.add(p + "conv.6.bias", (CH,), 0.1)
    fq = 3 if causal else 2
    W.dense(p + "out", CH * fq, D)
    for i in range(LAYERS):
        b = "enc.blocks.%d." % i
        W.norm(b + "norm_ff1", D)
        W.dense(b + "ff1.linear1", D, FF)
        W.dense(b + "ff1.linear2", FF, D)
        W.norm(b + "norm_attn", D)
        for nm in ("q", "k", "v", "out"):
            W.dense(b + "attn.linear_" + nm, D, D)
        W.dense(b + "attn.linear_pos", D, D, bias=False)
        W.add(b + "attn.pos_bias_u", (H, D // H), 0.2)
        W.add(b + "attn.pos_bias_v", (H, D // H), 0.2)
        W.norm(b + "norm_conv", D)
        W.add(b + "conv.pointwise1.weight", (2 * D, D, 1), 1 / np.sqrt(D))
        W.add(b + "conv.pointwise1.bias", (2 * D,), 0.1)
        W.add(b + "conv.depthwise.weight", (D, 1, K), 1 / np.sqrt(K))
        W.add(b + "conv.depthwise.bias", (D,), 0.1)
        W.add(b + "conv.pointwise2.weight", (D, D, 1), 1 / np.sqrt(D))
        W.add(b + "conv.pointwise2.bias", (D,), 0.1)
        W.norm(b + "conv.bn", D)
        W.add(b + "conv.bn.running_mean", (D,), 0.1)
        W["%sconv.bn.running_var" % b] = 1.0 + 0.2 * np.abs(g.standard_normal(D))
        W.norm(b + "norm_ff2", D)
        W.dense(b + "ff2.linear1", D, FF)
        W.dense(b + "ff2.linear2", FF, D)
        W.norm(b + "norm_out", D)
    # A scripted decoder: the predictor's output is (nearly) the one-hot of the last
    # token, the joint's unit j reads token j's score from the encoder frame and is
    # suppressed right after token j was emitted; the blank unit is a constant.
    W["pred.embed.weight"] = 3.0 * np.eye(VP, HP)
    wx = np.zeros((4 * HP, HP))
    wx[2 * HP:3 * HP] = np.eye(HP)
    W["pred.lstm.0.Wx"] = wx
    W["pred.lstm.0.Wh"] = 0.01 * g.standard_normal((4 * HP, HP))
    W["pred.lstm.0.bias"] = np.concatenate([np.full(HP, 6.0), np.full(HP, -6.0), np.zeros(HP),
                                            np.full(HP, 6.0)])
    we = enc_scale * g.standard_normal((HJ, D))
    we[BLANK] = 0
    W["joint.enc.weight"] = we
    be = 0.1 * g.standard_normal(HJ)
    be[BLANK] = blank_bias
    W["joint.enc.bias"] = be
    W["joint.pred.weight"] = -PRED_SCALE * np.eye(HJ, HP)
    W["joint.pred.bias"] = np.zeros(HJ)
    W["joint.out.weight"] = np.eye(VP, HJ)
    W["joint.out.bias"] = 0.01 * g.standard_normal(VP)
    return W


def recording(g, n):
    """Pieces of 0.12 s, each a tone of its own pitch and loudness (some silent), with a
    little noise: the encoder frames change from piece to piece."""
    seg = 1920
    x = np.zeros(n)
    t = np.arange(seg) / SR
    for s0 in range(0, n, seg):
        f0 = g.uniform(150, 3500)
        amp = g.choice([0.0, 0.1, 0.3, 0.6])
        piece = amp * np.sin(2 * np.pi * f0 * t + g.uniform(0, 6.28))
        piece += 0.5 * amp * np.sin(2 * np.pi * 2.3 * f0 * t)
        m = min(seg, n - s0)
        x[s0:s0 + m] = piece[:m]
    x = x + 0.02 * g.standard_normal(n)
    return x.astype(np.float32).astype(np.float64)


def add_stream_case(f, name, st, pieces, pcm):
    pre = "ref.%s." % name
    at = 0
    for n in pieces:
        st.feed(pcm[at:at + n])
        at += n
    st.finalize()
    f.add(pre + "pieces", np.array(pieces, dtype=np.float64))
    f.add(pre + "updates", np.array(st.updates, dtype=np.float64))
    toks, text, raw = result(st.dec, st.emit_ms if isinstance(st, BufferedStream) else None)
    f.add(pre + "tokens", np.array([[t, cf, t0, t1] for t, cf, t0, t1 in toks] or np.zeros((0, 4)),
                                   dtype=np.float64).reshape(-1, 4))
    f.add(pre + "all_tokens", np.array([[t, fr] for t, _, fr in st.dec.tokens] or np.zeros((0, 2)),
                                       dtype=np.float64).reshape(-1, 2))
    f.add(pre + "text", np.frombuffer(text.encode(), dtype=np.uint8).astype(np.float64))
    f.add(pre + "raw", np.frombuffer(raw.encode(), dtype=np.uint8).astype(np.float64))
    if isinstance(st, CacheAwareStream):
        f.add(pre + "n_chunks", np.array([len(st.chunks)], dtype=np.float64))
        for i, (chunk, enc, T, drop, S, cl) in enumerate(st.chunks):
            f.add(pre + "chunk.%d.mel_in" % i, chunk)
            f.add(pre + "chunk.%d.enc_out" % i, enc)
            f.add(pre + "chunk.%d.geom" % i, np.array([T, drop, S, cl], dtype=np.float64))
    else:
        f.add(pre + "n_chunks", np.array([len(st.windows)], dtype=np.float64))
        for i, (audio, mel, enc, P0, Q) in enumerate(st.windows):
            if i < 2:
                f.add(pre + "chunk.%d.audio_in" % i, audio)
                f.add(pre + "chunk.%d.mel" % i, mel)
                f.add(pre + "chunk.%d.block0_out" % i, st.block0[i])
            f.add(pre + "chunk.%d.enc_final" % i, enc)
            f.add(pre + "chunk.%d.geom" % i, np.array([len(audio), P0, Q], dtype=np.float64))
    print("%-10s chunks=%d tokens=%d margin=%.4g text=%r updates=%s" %
          (name, len(st.chunks) if isinstance(st, CacheAwareStream) else len(st.windows),
           len(st.dec.tokens), st.dec.margin, text, st.updates))


def prefixed(f, prefix, W):
    out = {k: v.astype(np.float32).astype(np.float64) for k, v in W.items()}
    for k, v in out.items():
        f.add(prefix + k, v)
    return out


def main():
    f = Fixture()
    # Seeds and joint scales chosen so that every greedy decision of the cases below
    # wins by a clear margin (printed).
    Wca = prefixed(f, "ca/", draw_weights(rng(112), causal=True, blank_bias=7.0, enc_scale=1.5))
    Wbf = prefixed(f, "bf/", draw_weights(rng(100), causal=False, blank_bias=7.0, enc_scale=2.0))
    pcm = recording(rng(6367), 20800)
    f.add("audio", pcm)
    pieces = [3000, 100, 4000, 2560, 5000, 6140]
    # cache-aware, the model's default pair (4, 1)
    add_stream_case(f, "ca_default", CacheAwareStream(Wca, 4, 1), pieces, pcm)
    # right context 0: the first menu pair with that right context, (4, 0)
    add_stream_case(f, "ca_right0", CacheAwareStream(Wca, 4, 0), pieces, pcm)
    # one feed of everything
    add_stream_case(f, "ca_whole", CacheAwareStream(Wca, 4, 1), [len(pcm)], pcm)
    # a model whose attention context is (0, 1): no key cache, each chunk attends to
    # its own frames only
    add_stream_case(f, "ca_noleft", CacheAwareStream(Wca, 0, 1, t_cache=0), pieces, pcm)
    # a stream shorter than one chunk: everything in finalize
    short = pcm[:2000]
    add_stream_case(f, "ca_short", CacheAwareStream(Wca, 4, 1), [2000], short)
    # buffered, the defaults (4, 2, 2)
    add_stream_case(f, "bf_default", BufferedStream(Wbf, 4, 2, 2), pieces, pcm)
    # buffered (2, 1, 1) frames = (160, 80, 80) ms
    add_stream_case(f, "bf_small", BufferedStream(Wbf, 2, 1, 1), pieces, pcm)
    # a stream shorter than the first window
    add_stream_case(f, "bf_short", BufferedStream(Wbf, 4, 2, 2), [3000], pcm[:3000])
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "engine",
                       "arch", "parakeet", "fixtures", "parakeet_stream_indep.fix")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    f.write(os.path.normpath(out))
    print("wrote", os.path.normpath(out), os.path.getsize(out), "bytes")


if __name__ == "__main__":
    main()
