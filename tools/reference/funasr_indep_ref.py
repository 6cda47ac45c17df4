"""Float64 reference of the funasr_nano recogniser, written from its description alone:
the Kaldi-style filter bank with low-frame-rate stacking, the SAN-M encoder (first layer,
further layers, after-norm, tp layers, tp-norm), the audio adaptor (two linear layers and
bidirectional transformer blocks), the chat prompt with its hot-word block and instruction
variants, the decoder-only language model (RMSNorm, grouped-query attention with per-head
Q/K norms, NeoX rotary embedding, SwiGLU, head tied to the token embedding) with the audio
rows spliced over the placeholders, and greedy decoding with its budget and repetition rules.

It draws a tiny seeded model, runs it on seeded recordings and writes
tests/engine/arch/funasr_nano/fixtures/funasr_indep.fix: the weights under their model-file
names (the test writes its model file from them), the recordings, and for each case the
intermediate tensors, the prompt and generated token ids, the text and the stop.

    /usr/bin/python3 tools/reference/funasr_indep_ref.py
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
WIN = 400
HOP = 160
LFR_M = 7
LFR_N = 6
D_IN = N_MELS * LFR_M  # 56

N_BLOCKS = 4      # first layer + 3 further layers
TP_BLOCKS = 2
D = 16            # encoder d_model
EH = 2            # encoder heads
DFF = 32
KERNEL = 5

A_BLOCKS = 2
E_DIM = 16        # adaptor encoder_dim
P_DIM = 24        # pre_ffn_dim
L_DIM = 16        # llm_dim
B_FFN = 32        # block_ffn_dim
AH = 2            # adaptor heads
AD = 8            # adaptor d_head
A_EPS = 1e-5

LAYERS = 2
HID = 16
INTER = 32
QH = 4
KVH = 2
HD = 8
MAX_POS = 1024
RMS_EPS = 1e-6
THETA = 10000.0
USE_LFR = True

# ---------------------------------------------------------------- vocabulary


def byte_table():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAC + 1)) + list(range(0xAE, 0xFF + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


B2U = byte_table()
U2B = {v: k for k, v in B2U.items()}
# ids 0..255: the byte pieces in byte order; then the specials and the role words.
VOCAB = [B2U[b] for b in range(256)] + ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "system", "user",
                                        "assistant", B2U[0] + B2U[1]]
V = len(VOCAB)
EOT = 256
IM_START = 257
IM_END = 258
EOS = EOT
# One merge (of two bytes no prompt holds), so the vocabulary can encode: every text
# becomes its bytes.
MERGES = [B2U[0] + " " + B2U[1]]
TOKEN_TYPES = [1] * V
TOKEN_TYPES[EOT] = TOKEN_TYPES[IM_START] = TOKEN_TYPES[IM_END] = 3


def encode(text):
    return list(text.encode("utf-8"))


def decode_bytes(ids):
    out = bytearray()
    for i in ids:
        if i < 0 or i >= V:
            continue
        for ch in VOCAB[i]:
            if ch in U2B:
                out.append(U2B[ch])
            else:
                out.extend(ch.encode("utf-8"))
    return bytes(out)


HOT_OPEN = "请结合上下文信息，更加准确地完成语音转写任务。如果没有相关信息，我们会留空。\n\n\n**上下文信息：**\n\n\n热词列表：["
HEAD = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n"
TAIL = "<|im_end|>\n<|im_start|>assistant\n"
assert len(HOT_OPEN.encode()) == 158 and len(HEAD.encode()) == 75 and len(TAIL.encode()) == 33


def encode_chat(text):
    ids = []
    pos = 0
    while pos < len(text):
        a = text.find("<|im_start|>", pos)
        b = text.find("<|im_end|>", pos)
        if a < 0 and b < 0:
            ids += encode(text[pos:])
            break
        if b >= 0 and (a < 0 or b < a):
            s, mid, n = b, IM_END, len("<|im_end|>")
        else:
            s, mid, n = a, IM_START, len("<|im_start|>")
        ids += encode(text[pos:s])
        ids.append(mid)
        pos = s + n
    return ids


def user_text(terms, lang, normalise):
    t = ""
    if terms:
        t += HOT_OPEN + ", ".join(terms) + "]\n"
    t += ("语音转写成" + lang) if lang else "语音转写"
    if not normalise:
        t += "，不进行文本规整"
    return t + "："


def chat_prompt(terms, lang, normalise, n_audio):
    ids = encode_chat(HEAD + user_text(terms, lang, normalise))
    prefix = len(ids)
    ids += [0] * max(n_audio, 0)
    ids += encode_chat(TAIL)
    return ids, prefix


# ---------------------------------------------------------------- front-end


def mel(f):
    return 1127.0 * math.log(1.0 + f / 700.0)


def filterbank(n_fft):
    nb = n_fft // 2 + 1
    low = mel(20.0)
    high = 1127.0 * math.log(1.0 + float(np.float32(SAMPLE_RATE * 0.5)) / 700.0)
    s = (high - low) / (N_MELS + 1)
    fb = np.zeros((N_MELS, nb))
    hz = lambda m: 700.0 * (math.exp(m / 1127.0) - 1.0)  # noqa: E731
    for i in range(N_MELS):
        left, centre, right = hz(i * s + low), hz((i + 1) * s + low), hz((i + 2) * s + low)
        for j in range(nb):
            f = SAMPLE_RATE / n_fft * j
            if left < f < right:
                w = (f - left) / (centre - left) if f <= centre else (right - f) / (right - centre)
                fb[i, j] = max(w, 0.0)
    return fb


def fbank_lfr(pcm, upscale=True):
    n = len(pcm)
    if n < WIN:
        return np.zeros((0, D_IN))
    F = (n - WIN) // HOP + 1
    n_fft = 1
    while n_fft < WIN:
        n_fft *= 2
    fb = filterbank(n_fft)
    win = 0.54 - 0.46 * np.cos(2 * np.pi * np.arange(WIN) / (WIN - 1))
    feats = np.zeros((F, N_MELS))
    for t in range(F):
        x = pcm[t * HOP:t * HOP + WIN].astype(np.float64) * (32768.0 if upscale else 1.0)
        x = x - x.mean()
        y = x.copy()
        y[1:] = x[1:] - 0.97 * x[:-1]
        y[0] = x[0] * (1 - 0.97)
        y = y * win
        spectrum = np.fft.rfft(y, n_fft)
        p = spectrum.real ** 2 + spectrum.imag ** 2
        e = fb @ p
        feats[t] = np.log(np.maximum(e, 2.0 ** -23))
    S = -(-F // LFR_N)
    P = (LFR_M - 1) // 2
    out = np.zeros((S, D_IN))
    for j in range(S):
        rows = [min(max(j * LFR_N - P + m, 0), F - 1) for m in range(LFR_M)]
        out[j] = np.concatenate([feats[r] for r in rows])
    return out


def sinusoidal(T, dim):
    pe = np.zeros((T, dim))
    if T <= 0 or dim <= 3:
        return pe
    n = dim // 2
    inv = np.exp(-np.arange(n) * math.log(10000.0) / (n - 1))
    p = np.arange(1, T + 1)[:, None] * inv[None, :]
    pe[:, :n] = np.sin(p)
    pe[:, n:2 * n] = np.cos(p)
    return pe


# ---------------------------------------------------------------- encoder


def ln(x, w, b, eps):
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * w + b


def lin(x, w, b=None):
    y = x @ w.T
    return y + b if b is not None else y


def softmax(s):
    s = s - s.max(-1, keepdims=True)
    e = np.exp(s)
    return e / e.sum(-1, keepdims=True)


def mha(q, k, v, heads, causal=False):
    T, W = q.shape
    h = W // heads
    out = np.zeros((T, W))
    for i in range(heads):
        sl = slice(i * h, (i + 1) * h)
        s = q[:, sl] @ k[:, sl].T / math.sqrt(h)
        if causal:
            s = s + np.triu(np.full((T, k.shape[0]), -np.inf), 1)
        out[:, sl] = softmax(s) @ v[:, sl]
    return out


def fsmn(v, kern):
    # kern: (d, 1, K); cross-correlation along time, symmetric zero padding.
    T, d = v.shape
    pad = (KERNEL - 1) // 2
    vp = np.concatenate([np.zeros((pad, d)), v, np.zeros((pad, d))])
    out = np.zeros((T, d))
    for k in range(KERNEL):
        out += vp[k:k + T] * kern[:, 0, k][None, :]
    return out + v


def sanm_layer(W, p, x, first):
    y = ln(x, W[p + ".norm_attn.weight"], W[p + ".norm_attn.bias"], 1e-12)
    qkv = lin(y, W[p + ".attn.qkv.weight"], W[p + ".attn.qkv.bias"])
    q, k, v = qkv[:, :D], qkv[:, D:2 * D], qkv[:, 2 * D:]
    mem = fsmn(v, W[p + ".attn.fsmn.weight"])
    att = lin(mha(q, k, v, EH), W[p + ".attn.out.weight"], W[p + ".attn.out.bias"]) + mem
    a = att if first else x + att
    z = ln(a, W[p + ".norm_ffn.weight"], W[p + ".norm_ffn.bias"], 1e-12)
    f = lin(np.maximum(lin(z, W[p + ".ffn.fc1.weight"], W[p + ".ffn.fc1.bias"]), 0), W[p + ".ffn.fc2.weight"],
            W[p + ".ffn.fc2.bias"])
    return a + f


def encoder(W, feats, n_blocks=N_BLOCKS, tp_blocks=TP_BLOCKS):
    taps = {}
    T = feats.shape[0]
    taps["frontend.fbank.lfr.cmvn.out"] = feats
    x = feats * math.sqrt(D) + sinusoidal(T, D_IN)
    taps["enc.embed.out"] = x
    x = sanm_layer(W, "enc.encoders0.0", x, True)
    taps["enc.encoders0.0.out"] = x
    for i in range(n_blocks - 1):
        x = sanm_layer(W, "enc.encoders.%d" % i, x, False)
        taps["enc.encoders.%d.out" % i] = x
    x = ln(x, W["enc.after_norm.weight"], W["enc.after_norm.bias"], 1e-12)
    taps["enc.after_norm.out"] = x
    for i in range(tp_blocks):
        x = sanm_layer(W, "enc.tp_encoders.%d" % i, x, False)
        taps["enc.tp_encoders.%d.out" % i] = x
    x = ln(x, W["enc.tp_norm.weight"], W["enc.tp_norm.bias"], 1e-12)
    taps["enc.tp_norm.out"] = x
    return x, taps


def adaptor(W, e, taps, blocks=A_BLOCKS):
    x = lin(e, W["adaptor.linear1.weight"], W["adaptor.linear1.bias"])
    taps["adaptor.linear1.out"] = x
    h = lin(np.maximum(x, 0), W["adaptor.linear2.weight"], W["adaptor.linear2.bias"])
    taps["adaptor.linear2.out"] = h
    for i in range(blocks):
        p = "adaptor.blocks.%d" % i
        y = ln(h, W[p + ".norm_attn.weight"], W[p + ".norm_attn.bias"], A_EPS)
        q = lin(y, W[p + ".attn.q.weight"], W[p + ".attn.q.bias"])
        k = lin(y, W[p + ".attn.k.weight"], W[p + ".attn.k.bias"])
        v = lin(y, W[p + ".attn.v.weight"], W[p + ".attn.v.bias"])
        h1 = h + lin(mha(q, k, v, AH), W[p + ".attn.out.weight"], W[p + ".attn.out.bias"])
        y2 = ln(h1, W[p + ".norm_ffn.weight"], W[p + ".norm_ffn.bias"], A_EPS)
        h = h1 + lin(np.maximum(lin(y2, W[p + ".ffn.fc1.weight"], W[p + ".ffn.fc1.bias"]), 0),
                     W[p + ".ffn.fc2.weight"], W[p + ".ffn.fc2.bias"])
        if i == 0:
            taps["adaptor.blocks.0.out"] = h
    taps["adaptor.out"] = h
    return h


# ---------------------------------------------------------------- decoder


def rms(x, w):
    return x / np.sqrt((x * x).mean(-1, keepdims=True) + RMS_EPS) * w


def rope(x, pos):
    # x: (T, heads, HD), NeoX: dimension i pairs with i + HD/2.
    half = HD // 2
    inv = THETA ** (-np.arange(half) * 2.0 / HD)
    ang = np.asarray(pos, dtype=np.float64)[:, None] * inv[None, :]
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return np.concatenate([a * c - b * s, a * s + b * c], -1)


class Decoder:
    def __init__(self, W):
        self.W = W
        self.k = [np.zeros((0, KVH, HD)) for _ in range(LAYERS)]
        self.v = [np.zeros((0, KVH, HD)) for _ in range(LAYERS)]

    def forward(self, x, pos, taps=None):
        W = self.W
        T = x.shape[0]
        for l in range(LAYERS):
            p = "dec.layers.%d" % l
            h = rms(x, W[p + ".norm_attn.weight"])
            q = lin(h, W[p + ".attn.q.weight"]).reshape(T, QH, HD)
            k = lin(h, W[p + ".attn.k.weight"]).reshape(T, KVH, HD)
            v = lin(h, W[p + ".attn.v.weight"]).reshape(T, KVH, HD)
            q = rms(q, W[p + ".attn.q_norm.weight"])
            k = rms(k, W[p + ".attn.k_norm.weight"])
            q, k = rope(q, pos), rope(k, pos)
            self.k[l] = np.concatenate([self.k[l], k])
            self.v[l] = np.concatenate([self.v[l], v])
            K, Vv = self.k[l], self.v[l]
            n = K.shape[0]
            att = np.zeros((T, QH, HD))
            for hh in range(QH):
                g = hh // (QH // KVH)
                s = q[:, hh, :] @ K[:, g, :].T / math.sqrt(HD)
                # causal over the whole cache: query t sits at position n - T + t
                s = s + np.triu(np.full((T, n), -np.inf), n - T + 1)
                att[:, hh, :] = softmax(s) @ Vv[:, g, :]
            r = x + lin(att.reshape(T, QH * HD), W[p + ".attn.o.weight"])
            f = rms(r, W[p + ".norm_ffn.weight"])
            gate = lin(f, W[p + ".ffn.gate.weight"])
            up = lin(f, W[p + ".ffn.up.weight"])
            x = r + lin(gate / (1 + np.exp(-gate)) * up, W[p + ".ffn.down.weight"])
            if taps is not None and (l == 0 or l == LAYERS - 1):
                taps["dec.block.%d.out" % l] = x
        hN = rms(x, W["dec.output_norm.weight"])
        if taps is not None:
            taps["dec.out_before_head"] = hN
        return hN, hN @ W["dec.token_embd.weight"].T


def periodic_tail(ids, L, copies):
    n = copies * L
    if len(ids) < n:
        return False
    tail = ids[-n:]
    return all(tail[i] == tail[i - L] for i in range(L, n))


def drop_copies(ids, L):
    ids = list(ids)
    while len(ids) >= 2 * L and ids[-L:] == ids[-2 * L:-L]:
        ids = ids[:-L]
    return ids


def running_guard(ids):
    for L in range(1, 129):
        c = max(4, -(-min(max(8 * L, 64), 192) // L))
        if periodic_tail(ids, L, c):
            return L
    return 0


def budget_trim(ids):
    for L in range(1, 257):
        c = max(3, -(-max(32, 3 * L) // L))
        if periodic_tail(ids, L, c):
            return L
    return 0


# The decoder's audio rows. With the low frame rate one row stands for eight adaptor
# rows: the mean of its group (the last group may be shorter), so the whole recording
# reaches the language model. FIRST_ROWS_ONLY takes the first n_audio adaptor rows
# instead, which leaves all but the first eighth of the recording unheard.
FIRST_ROWS_ONLY = False


def audio_rows(a, n_audio, use_lfr=USE_LFR):
    if FIRST_ROWS_ONLY or not use_lfr:
        return a[:n_audio]
    return np.stack([a[8 * i:8 * i + 8].mean(0) for i in range(n_audio)])


def audio_tokens(T, use_lfr=USE_LFR):
    return (T - 1) // 8 + 1 if use_lfr else T


def budget_of(n_audio, n_ctx_eff, T_prompt, use_lfr=USE_LFR):
    ms = LFR_N * (8 if use_lfr else 1) * HOP * 1000.0 / SAMPLE_RATE
    if n_audio <= 0:
        b = 256
    else:
        bb = n_audio * ms / 1000.0 * 12
        b = 256 if bb <= 0 else max(int(min(bb, 2147483647)), 256)
    return min(b, n_ctx_eff - T_prompt)


def greedy(W, audio_rows, prompt, prefix, n_ctx_eff, n_audio, guard=True, use_lfr=USE_LFR):
    """Returns taps, the tokens, the stop (status, block, kept/dropped), the smallest
    argmax margin and the hidden states of each pick."""
    T = len(prompt)
    taps = {}
    emb = W["dec.token_embd.weight"][prompt]
    taps["dec.token_emb"] = emb
    x = emb.copy()
    x[prefix:prefix + n_audio] = audio_rows[:n_audio]
    taps["dec.inputs_embeds.with_audio"] = x
    dec = Decoder(W)
    hN, logits = dec.forward(x, np.arange(T), taps)
    taps["dec.logits_raw.prefill"] = logits[-1]
    budget = budget_of(n_audio, n_ctx_eff, T, use_lfr)
    need = budget + T
    kv_n = 1024
    while kv_n < need:
        kv_n *= 2
    kv_n = min(kv_n, n_ctx_eff)
    cache_n = kv_n if kv_n > 2048 else 2048  # the session's cache: 2048 positions unless grown
    max_n_kv = 1024
    while max_n_kv < need:
        max_n_kv *= 2
    max_n_kv = min(max_n_kv, cache_n)

    def pick(row):
        o = np.argsort(-row, kind="stable")
        return int(o[0]), float(row[o[0]] - row[o[1]])

    hidden = [hN[-1]]
    tok, margin = pick(logits[-1])
    ids = [tok]
    stop = {"status": 0, "block": 0, "count": 0, "dropped": 0}
    n_past = T
    k = 0
    if tok != EOS:
        while True:
            if len(ids) >= budget or n_past >= max_n_kv:
                stop["status"] = 18
                stop["count"] = len(ids)
                if guard:
                    L = budget_trim(ids)
                    if L:
                        kept = drop_copies(ids, L)
                        stop["dropped"] = len(ids) - len(kept)
                        stop["block"] = L
                        ids = kept
                break
            e = W["dec.token_embd.weight"][[ids[-1]]]
            hN, lg = dec.forward(e, [n_past])
            hidden.append(hN[-1])
            if k == 7:
                taps["dec.logits_raw.gen8"] = lg[-1]
            t, m = pick(lg[-1])
            margin = min(margin, m)
            ids.append(t)
            if t == EOS:
                break
            if guard:
                L = running_guard(ids)
                if L:
                    ids = drop_copies(ids, L)
                    stop["status"] = 19
                    stop["block"] = L
                    stop["count"] = len(ids)
                    break
            n_past += 1
            k += 1
    out = ids[:-1] if ids and ids[-1] == EOS else ids
    return taps, ids, out, stop, margin, budget, hidden


# ---------------------------------------------------------------- model


def draw_weights(g):
    W = SeededWeights(g)

    def sanm(p, w_in):
        W.norm(p + ".norm_attn", w_in)
        W.dense(p + ".attn.qkv", w_in, 3 * D)
        W.dense(p + ".attn.out", D, D)
        W.add(p + ".attn.fsmn.weight", (D, 1, KERNEL), 0.3)
        W.norm(p + ".norm_ffn", D)
        W.dense(p + ".ffn.fc1", D, DFF)
        W.dense(p + ".ffn.fc2", DFF, D)

    sanm("enc.encoders0.0", D_IN)
    for i in range(N_BLOCKS - 1):
        sanm("enc.encoders.%d" % i, D)
    W.norm("enc.after_norm", D)
    for i in range(TP_BLOCKS):
        sanm("enc.tp_encoders.%d" % i, D)
    W.norm("enc.tp_norm", D)
    W.dense("adaptor.linear1", E_DIM, P_DIM)
    W.dense("adaptor.linear2", P_DIM, L_DIM)
    for i in range(A_BLOCKS):
        p = "adaptor.blocks.%d" % i
        W.norm(p + ".norm_attn", L_DIM)
        W.dense(p + ".attn.q", L_DIM, L_DIM)
        W.dense(p + ".attn.k", L_DIM, L_DIM)
        W.dense(p + ".attn.v", L_DIM, L_DIM)
        W.dense(p + ".attn.out", L_DIM, L_DIM)
        W.norm(p + ".norm_ffn", L_DIM)
        W.dense(p + ".ffn.fc1", L_DIM, B_FFN)
        W.dense(p + ".ffn.fc2", B_FFN, L_DIM)
    W.add("dec.token_embd.weight", (V, HID), 1.0)
    for l in range(LAYERS):
        p = "dec.layers.%d" % l
        W.add(p + ".norm_attn.weight", (HID,), 0.1, 1.0)
        W.add(p + ".norm_ffn.weight", (HID,), 0.1, 1.0)
        W.dense(p + ".attn.q", HID, QH * HD, bias=False)
        W.dense(p + ".attn.k", HID, KVH * HD, bias=False)
        W.dense(p + ".attn.v", HID, KVH * HD, bias=False)
        # Strong attention and feed-forward outputs, so the stream is more than the
        # embedding of the last token (a tied head would echo it).
        W.add(p + ".attn.o.weight", (HID, QH * HD), 4 / np.sqrt(QH * HD))
        W.add(p + ".attn.q_norm.weight", (HD,), 0.1, 1.0)
        W.add(p + ".attn.k_norm.weight", (HD,), 0.1, 1.0)
        W.dense(p + ".ffn.gate", HID, INTER, bias=False)
        W.dense(p + ".ffn.up", HID, INTER, bias=False)
        W.add(p + ".ffn.down.weight", (HID, INTER), 4 / np.sqrt(INTER))
    W.add("dec.output_norm.weight", (HID,), 0.1, 1.0)
    return W


def recording(g, n, f0=220.0):
    t = np.arange(n) / SAMPLE_RATE
    x = 0.3 * np.sin(2 * np.pi * f0 * t) + 0.2 * np.sin(2 * np.pi * 1375 * t + 0.4)
    x = x + 0.05 * g.standard_normal(n)
    return x.astype(np.float32).astype(np.float64)


def front_and_encoder(W, pcm, n_blocks=N_BLOCKS, tp_blocks=TP_BLOCKS, a_blocks=A_BLOCKS):
    feats = fbank_lfr(pcm)
    e, taps = encoder(W, feats, n_blocks, tp_blocks)
    a = adaptor(W, e, taps, a_blocks)
    return feats, a, taps


def kept_terms(terms, budget):
    """The longest leading run of terms whose hot-word block fits the token budget."""
    budget = max(budget, 0)
    block = lambda m: len(encode(HOT_OPEN + ", ".join(terms[:m]) + "]\n")) if m else 0  # noqa: E731
    if block(len(terms)) <= budget:
        return list(terms)
    lo, hi = 0, len(terms)
    while lo < hi:
        mid = (lo + hi + 1) // 2
        if block(mid) <= budget:
            lo = mid
        else:
            hi = mid - 1
    return list(terms[:lo])


def add_case(f, name, W, pcm, terms=(), lang=None, normalise=False, n_ctx_eff=MAX_POS, guard=True,
             use_lfr=USE_LFR, enc=None, quiet_taps=False):
    feats, a, etaps = enc if enc is not None else front_and_encoder(W, pcm)
    T = feats.shape[0]
    n_audio = audio_tokens(T, use_lfr)
    terms = kept_terms(list(terms), n_ctx_eff - n_audio - 304)
    prompt, prefix = chat_prompt(terms, lang, normalise, n_audio)
    if len(prompt) + 256 > n_ctx_eff:
        f.add("ref.%s.stop" % name, np.array([17, 0, 0, 0, len(prompt), n_audio, 0, T, prefix], dtype=np.float64))
        print("%-8s T_prompt=%d: too long for %d" % (name, len(prompt), n_ctx_eff))
        return (feats, a, etaps), [], []
    rows = audio_rows(a, n_audio, use_lfr)
    taps, ids, out, stop, margin, budget, hidden = greedy(W, rows, prompt, prefix, n_ctx_eff, n_audio, guard,
                                                          use_lfr)
    pre = "ref.%s." % name
    if not quiet_taps:
        for k, v in etaps.items():
            f.add(pre + k, v)
        for k, v in taps.items():
            f.add(pre + k, v)
    f.add(pre + "prompt", np.array(prompt, dtype=np.float64))
    f.add(pre + "tokens", np.array(ids, dtype=np.float64))
    text = decode_bytes(out)
    f.add(pre + "text", np.frombuffer(text, dtype=np.uint8).astype(np.float64) if text else np.zeros(0))
    f.add(pre + "stop", np.array([stop["status"], stop["block"], stop["count"], stop["dropped"], len(prompt),
                                  n_audio, budget, T, prefix], dtype=np.float64))
    print("%-8s T=%d n_audio=%d T_prompt=%d budget=%d status=%d tokens=%d margin=%.4g stop=%s text=%r" %
          (name, T, n_audio, len(prompt), budget, stop["status"], len(ids), margin, stop, text[:60]))
    return (feats, a, etaps), hidden, ids


def orthogonal_row(hidden, k, scale):
    """A row of the output matrix that scores 0 against the first k picks' hidden states
    and `scale` against the (k+1)-th."""
    h = hidden[k].copy()
    basis = []
    for j in range(k):
        u = hidden[j].copy()
        for b in basis:
            u -= (u @ b) * b
        basis.append(u / np.linalg.norm(u))
    for b in basis:
        h -= (h @ b) * b
    return h / (h @ hidden[k]) * scale


def main():
    g = rng(6307)
    f = Fixture()
    W = draw_weights(g).stored(f)
    pcm = recording(g, 24000)
    f.add("audio", pcm)
    pcm2 = recording(rng(6308), 17000, 330.0)
    f.add("audio2", pcm2)
    enc, hidden, ids = add_case(f, "base", W, pcm)
    add_case(f, "en_itn", W, pcm, lang="en", normalise=True, enc=enc, quiet_taps=True)
    add_case(f, "en", W, pcm, lang="en", normalise=False, enc=enc)
    add_case(f, "norm", W, pcm, normalise=True, enc=enc, quiet_taps=True)
    add_case(f, "hot", W, pcm, terms=("alpha", "beta"), enc=enc, quiet_taps=True)
    # A context whose prompt budget holds no term: the block is left out.
    add_case(f, "hot_trim", W, pcm, terms=("alpha", "beta"), n_ctx_eff=470, enc=enc, quiet_taps=True)
    # Room for the block, not for the output after it.
    add_case(f, "hot_long", W, pcm, terms=("alpha", "beta"), n_ctx_eff=480, enc=enc, quiet_taps=True)
    add_case(f, "noguard", W, pcm, guard=False, enc=enc, quiet_taps=True)
    enc2, _, _ = add_case(f, "audio2", W, pcm2)
    add_case(f, "hot2", W, pcm2, terms=("alpha", "beta"), enc=enc2, quiet_taps=True)
    # The smallest graphs: one further encoder layer, no tp layers, no adaptor blocks.
    add_case(f, "small", W, pcm, enc=front_and_encoder(W, pcm, 2, 0, 0))
    # use_low_frame_rate off: one decoder row per LFR frame.
    add_case(f, "nolfr", W, pcm, use_lfr=False)

    # Scripted end of text: the end-of-text row (never part of a prompt) is chosen so
    # that it wins at the (k+1)-th pick and scores 0 before it.
    for k in (0, 3):
        Ws = dict(W)
        E = W["dec.token_embd.weight"].copy()
        E[EOS] = orthogonal_row(hidden, k, 40.0)
        E = E.astype(np.float32).astype(np.float64)
        Ws["dec.token_embd.weight"] = E
        f.add("script.eos%d" % k, E[EOS])
        add_case(f, "eos%d" % k, Ws, pcm, enc=enc, quiet_taps=True)
        # The second recording on the same weights, for batches in which sequences end
        # by the end of text beside others.
        add_case(f, "eos%d_a2" % k, Ws, pcm2, enc=enc2, quiet_taps=True)

    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "engine",
                       "arch", "funasr_nano", "fixtures", "funasr_indep.fix")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    f.write(os.path.normpath(out))
    print("wrote", os.path.normpath(out))


if __name__ == "__main__":
    main()
