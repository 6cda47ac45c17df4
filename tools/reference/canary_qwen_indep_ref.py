#!/usr/bin/env python3
"""Independent float64 reference of a whole canary_qwen run on a tiny seeded model.

Front-end (log-mel, reflect padding, per-feature normalisation), FastConformer encoder
(subsampling by 8, relative-position blocks with folded batch norm), perception
projection, chat prompt with the audio rows in place of the placeholders, and greedy
decoding with the decoder-only language model (RMSNorm, grouped-query attention with
per-head Q/K norm, NeoX RoPE, SwiGLU, tied output head) under the budget and the
repetition rules.

Writes tests/engine/arch/canary_qwen/fixtures/canary_qwen_indep.fix: the weights under
their model-file names, the audio, the stage values ("ref.*") and the decoded tokens,
text and status. The C++ helper writes the model file's keys and vocabulary itself.
"""
import os

import numpy as np

from fixture import Fixture, SeededWeights, rng

# Geometry of the tiny model (mirrored by indep_model_helper.cpp).
D, HEADS, FF, KERNEL, CH = 16, 2, 32, 5, 4
ENC_LAYERS = 2
NMELS, SUB = 128, 8
HID, DHEADS, KVHEADS, HD, INTER = 16, 4, 2, 4, 32
DEC_LAYERS = 2
MAXPOS = 1024
EPS = 1e-6
THETA = 10000.0
SR, NFFT, WIN, HOP, PREEMPH = 16000, 512, 400, 160, 0.97

# Vocabulary: 256 byte pieces (id = byte), one merge, the chat pieces, eos.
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

BYTES = byte_table()
PIECES = [BYTES[b] for b in range(256)] + ["er", "<|im_start|>", "<|im_end|>", "<|endoftext|>", "user", "assistant"]
ER, IM_START, IM_END, EOS, USER, ASSISTANT = 256, 257, 258, 259, 260, 261
V = len(PIECES)


def encode(text):
    """Byte-level BPE with the single merge "e r" (rank 0)."""
    ids = list(text.encode())
    out = []
    i = 0
    while i < len(ids):
        if i + 1 < len(ids) and ids[i] == ord("e") and ids[i + 1] == ord("r"):
            out.append(ER)
            i += 2
        else:
            out.append(ids[i])
            i += 1
    return out


PREFIX = [IM_START] + encode("user\nTranscribe the following: ")
SUFFIX = [IM_END] + encode("\n") + [IM_START] + encode("assistant\n")


def decode_text(ids):
    inv = {c: b for b, c in BYTES.items()}
    out = bytearray()
    for t in ids:
        p = PIECES[t]
        if t < 256:
            out.append(t)
        elif t == ER:
            out += b"er"
        else:
            out += p.encode()
    return bytes(out)


# ---------------------------------------------------------------- front-end

def mel_filterbank():
    """A triangular filterbank table written into the model file."""
    nf = NFFT // 2 + 1
    fb = np.zeros((NMELS, nf))
    edges = np.linspace(1, nf - 2, NMELS + 2)
    k = np.arange(nf)
    for m in range(NMELS):
        a, b, c = edges[m], edges[m + 1], edges[m + 2]
        fb[m] = np.maximum(0, np.minimum((k - a) / (b - a), (c - k) / (c - b)))
    return fb


def log_mel(x, fb):
    n = len(x)
    h = NFFT // 2
    y = np.array(x, dtype=np.float64)
    y[1:] = y[1:] - PREEMPH * y[:-1]
    pad = np.concatenate([y[1:h + 1][::-1], y, y[n - 1 - h:n - 1][::-1]])
    T = n // HOP + 1
    win = np.zeros(NFFT)
    off = (NFFT - WIN) // 2
    i = np.arange(WIN)
    win[off:off + WIN] = 0.5 - 0.5 * np.cos(2 * np.pi * i / (WIN - 1))
    fb32 = fb.astype(np.float32).astype(np.float64)
    out = np.zeros((NMELS, T))
    for t in range(T):
        fr = pad[t * HOP:t * HOP + NFFT] * win
        spectrum = np.fft.rfft(fr)
        p = (spectrum.real ** 2 + spectrum.imag ** 2)
        out[:, t] = np.log(fb32 @ p + 2.0 ** -24)
    mean = out.mean(axis=1, keepdims=True)
    var = ((out - mean) ** 2).sum(axis=1, keepdims=True) / (T - 1)
    return (out - mean) / (np.sqrt(var) + np.float32(1e-5))


# ---------------------------------------------------------------- encoder

def conv2d(x, w, b, stride, pad, groups):
    """x: (C, H=time, W=freq); w: (Cout, Cin/groups, kh, kw); cross-correlation."""
    C, H, Wd = x.shape
    xp = np.pad(x, ((0, 0), (pad, pad), (pad, pad)))
    kh, kw = w.shape[2], w.shape[3]
    Ho = (H + 2 * pad - kh) // stride + 1
    Wo = (Wd + 2 * pad - kw) // stride + 1
    cout = w.shape[0]
    out = np.zeros((cout, Ho, Wo))
    for o in range(cout):
        if groups == 1:
            ins = range(C)
        else:
            ins = [o]
        for ci, c in enumerate(ins):
            for i in range(kh):
                for j in range(kw):
                    out[o] += w[o, ci if groups == 1 else 0, i, j] * xp[c, i:i + stride * Ho:stride, j:j + stride * Wo:stride]
        out[o] += b[o]
    return out


def relu(x):
    return np.maximum(x, 0)


def silu(x):
    return x / (1 + np.exp(-x))


def sigmoid(x):
    return 1 / (1 + np.exp(-x))


def ln(x, w, b):
    """x: (T, d)."""
    m = x.mean(-1, keepdims=True)
    v = ((x - m) ** 2).mean(-1, keepdims=True)
    return (x - m) / np.sqrt(v + 1e-5) * w + b


def softmax(s):
    s = s - s.max(-1, keepdims=True)
    e = np.exp(s)
    return e / e.sum(-1, keepdims=True)


def pre_encode(W, mel):
    x = mel.T[None]  # (1, T, F)
    p = "enc.pre_encode."
    x = relu(conv2d(x, W[p + "conv.0.weight"], W[p + "conv.0.bias"], 2, 1, 1))
    x = conv2d(x, W[p + "conv.2.weight"], W[p + "conv.2.bias"], 2, 1, CH)
    x = relu(conv2d(x, W[p + "conv.3.weight"], W[p + "conv.3.bias"], 1, 0, 1))
    x = conv2d(x, W[p + "conv.5.weight"], W[p + "conv.5.bias"], 2, 1, CH)
    x = relu(conv2d(x, W[p + "conv.6.weight"], W[p + "conv.6.bias"], 1, 0, 1))
    C, T, F = x.shape
    flat = x.transpose(1, 0, 2).reshape(T, C * F)  # index c * F' + f
    return flat @ W[p + "out.weight"].T + W[p + "out.bias"]


def rel_pos_table(T):
    tab = np.zeros((2 * T - 1, D), dtype=np.float32)
    inv = np.exp(-(np.float32(9.2103405) / np.float32(D)) * (2 * np.arange(D // 2)).astype(np.float32)).astype(np.float32)
    for r in range(2 * T - 1):
        p = np.float32(T - 1 - r)
        tab[r, 0::2] = np.sin(p * inv)
        tab[r, 1::2] = np.cos(p * inv)
    return tab.astype(np.float64)


def block(W, i, x, pe):
    p = "enc.blocks.%d." % i
    T = x.shape[0]

    def ffh(name, x):
        h = ln(x, W[p + "norm_" + name + ".weight"], W[p + "norm_" + name + ".bias"])
        h = silu(h @ W[p + name + ".linear1.weight"].T + W[p + name + ".linear1.bias"])
        h = h @ W[p + name + ".linear2.weight"].T + W[p + name + ".linear2.bias"]
        return x + 0.5 * h

    x = ffh("ff1", x)
    a = ln(x, W[p + "norm_attn.weight"], W[p + "norm_attn.bias"])
    dh = D // HEADS
    q = (a @ W[p + "attn.linear_q.weight"].T + W[p + "attn.linear_q.bias"]).reshape(T, HEADS, dh)
    k = (a @ W[p + "attn.linear_k.weight"].T + W[p + "attn.linear_k.bias"]).reshape(T, HEADS, dh)
    v = (a @ W[p + "attn.linear_v.weight"].T + W[p + "attn.linear_v.bias"]).reshape(T, HEADS, dh)
    r = (pe @ W[p + "attn.linear_pos.weight"].T).reshape(2 * T - 1, HEADS, dh)
    qu = q + W[p + "attn.pos_bias_u"]
    qv = q + W[p + "attn.pos_bias_v"]
    scale = float(np.float32(1 / np.sqrt(dh)))
    out = np.zeros((T, HEADS, dh))
    for hh in range(HEADS):
        ac = qu[:, hh] @ k[:, hh].T
        bdp = qv[:, hh] @ r[:, hh].T  # (T, 2T-1): column j = distance T-1-j
        bd = np.zeros((T, T))
        for t in range(T):
            for kk in range(T):
                bd[t, kk] = bdp[t, T - 1 - t + kk]
        w = softmax(scale * (ac + bd))
        out[:, hh] = w @ v[:, hh]
    att = out.reshape(T, D) @ W[p + "attn.linear_out.weight"].T + W[p + "attn.linear_out.bias"]
    x = x + att
    c = ln(x, W[p + "norm_conv.weight"], W[p + "norm_conv.bias"])
    g = c @ W[p + "conv.pointwise1.weight"][:, :, 0].T + W[p + "conv.pointwise1.bias"]
    g = g[:, :D] * sigmoid(g[:, D:])
    pad = (KERNEL - 1) // 2
    gp = np.pad(g, ((pad, pad), (0, 0)))
    dw = W[p + "conv.depthwise.weight"][:, 0, :]  # (D, K)
    y = np.zeros_like(g)
    for t in range(T):
        y[t] = (gp[t:t + KERNEL].T * dw).sum(-1)
    y = y + W[p + "conv.depthwise.bias"]
    bw, bb = W[p + "conv.bn.weight"], W[p + "conv.bn.bias"]
    bm, bv = W[p + "conv.bn.running_mean"], W[p + "conv.bn.running_var"]
    sc = bw / np.sqrt(bv + 1e-5)
    y = y * sc + (bb - sc * bm)
    y = silu(y)
    y = y @ W[p + "conv.pointwise2.weight"][:, :, 0].T + W[p + "conv.pointwise2.bias"]
    x = x + y
    x = ffh("ff2", x)
    return ln(x, W[p + "norm_out.weight"], W[p + "norm_out.bias"])


def encoder(W, mel):
    st = {}
    x = pre_encode(W, mel)
    st["pre"] = x
    T = x.shape[0]
    pe = rel_pos_table(T)
    st["pos_emb"] = pe
    for i in range(ENC_LAYERS):
        x = block(W, i, x, pe)
        st["block%d" % i] = x
    st["final"] = x
    st["proj"] = x @ W["enc.proj.weight"].T + W["enc.proj.bias"]
    return st


# ---------------------------------------------------------------- decoder

def rms(x, w):
    return x / np.sqrt((x ** 2).mean(-1, keepdims=True) + EPS) * w


def rope(x, pos):
    """x: (T, heads, hd), NeoX halves."""
    half = HD // 2
    inv = THETA ** (-2.0 * np.arange(half) / HD)
    ang = pos[:, None] * inv[None]
    c, s = np.cos(ang)[:, None], np.sin(ang)[:, None]
    a, b = x[..., :half], x[..., half:]
    return np.concatenate([a * c - b * s, a * s + b * c], -1)


class Decoder:
    def __init__(self, W):
        self.W = W
        self.k = [np.zeros((0, KVHEADS, HD)) for _ in range(DEC_LAYERS)]
        self.v = [np.zeros((0, KVHEADS, HD)) for _ in range(DEC_LAYERS)]
        self.taps = {}

    def forward(self, x, pos0):
        W = self.W
        T = x.shape[0]
        pos = np.arange(pos0, pos0 + T, dtype=np.float64)
        for i in range(DEC_LAYERS):
            p = "dec.blocks.%d." % i
            h = rms(x, W[p + "norm_attn.weight"])
            q = (h @ W[p + "attn.q.weight"].T).reshape(T, DHEADS, HD)
            k = (h @ W[p + "attn.k.weight"].T).reshape(T, KVHEADS, HD)
            v = (h @ W[p + "attn.v.weight"].T).reshape(T, KVHEADS, HD)
            q = rope(rms(q, W[p + "attn.q_norm.weight"]), pos)
            k = rope(rms(k, W[p + "attn.k_norm.weight"]), pos)
            self.k[i] = np.concatenate([self.k[i], k])
            self.v[i] = np.concatenate([self.v[i], v])
            K, Vv = self.k[i], self.v[i]
            n = K.shape[0]
            out = np.zeros((T, DHEADS, HD))
            for hh in range(DHEADS):
                g = hh // (DHEADS // KVHEADS)
                s = q[:, hh] @ K[:, g].T / np.sqrt(HD)
                mask = np.arange(n)[None, :] > (pos0 + np.arange(T))[:, None]
                s[mask] = -np.inf
                out[:, hh] = softmax(s) @ Vv[:, g]
            x = x + out.reshape(T, HID) @ W[p + "attn.o.weight"].T
            h = rms(x, W[p + "norm_ffn.weight"])
            gte = h @ W[p + "ffn.gate.weight"].T
            up = h @ W[p + "ffn.up.weight"].T
            x = x + (silu(gte) * up) @ W[p + "ffn.down.weight"].T
            if T > 1:
                self.taps["block%d" % i] = x
        n = rms(x, W["dec.output_norm.weight"])
        if T > 1:
            self.taps["before_head"] = n
        return n[-1] @ W["dec.token_embd.weight"].T


def repeats(ids, L, c):
    if len(ids) < L * c:
        return False
    tail = len(ids) - L * c
    return all(ids[j] == ids[j - L] for j in range(max(tail, L), len(ids)))


def guard_decode_time(ids):
    for L in range(1, 129):
        s = min(max(8 * L, 64), 192)
        c = max(4, -(-s // L))
        if repeats(ids, L, c):
            while len(ids) >= 2 * L and ids[-L:] == ids[-2 * L:-L]:
                del ids[-L:]
            return L
    return 0


def guard_budget(ids):
    for L in range(1, 257):
        c = max(3, -(-max(32, 3 * L) // L))
        if repeats(ids, L, c):
            n0 = len(ids)
            while len(ids) >= 2 * L and ids[-L:] == ids[-2 * L:-L]:
                del ids[-L:]
            return L, n0 - len(ids)
    return 0, 0


def greedy(W, audio_rows, n_ctx=MAXPOS, ms_per_frame=80.0, guard=True):
    """Returns (tokens without the trailing eos, status, taps, first logits); the taps
    hold the prefill stages and the logits of the eighth step ("gen8")."""
    Ta = audio_rows.shape[0]
    prompt = PREFIX + [0] * Ta + SUFFIX
    Tp = len(prompt)
    if Tp + 256 > n_ctx:
        return None, 17, {}, None
    v = Ta * ms_per_frame / 1000 * 12
    budget = 256 if Ta < 1 else max(256, int(v))
    budget = min(budget, n_ctx - Tp)
    cap = 1024
    while cap < Tp + budget:
        cap *= 2
    cap = min(cap, n_ctx)
    e = W["dec.token_embd.weight"][np.array(PREFIX + [0] * Ta + SUFFIX)]
    taps = {"tok_emb": e.copy()}
    x = e.copy()
    x[len(PREFIX):len(PREFIX) + Ta] = audio_rows
    taps["injected"] = x.copy()
    dec = Decoder(W)
    logits = dec.forward(x, 0)
    taps.update(dec.taps)
    logits0 = logits
    ids = [int(np.argmax(logits))]
    status = 0
    pos = Tp
    truncated = False
    while ids[-1] != EOS:
        if len(ids) >= budget or pos >= cap:
            truncated = True
            if guard:
                guard_budget(ids)
            break
        logits = dec.forward(W["dec.token_embd.weight"][ids[-1]][None], pos)
        ids.append(int(np.argmax(logits)))
        if len(ids) == 9:
            taps["gen8"] = logits
        if ids[-1] == EOS:
            break
        if guard and guard_decode_time(ids):
            status = 19
            break
        pos += 1
    if status == 0 and truncated:
        status = 18
    if ids and ids[-1] == EOS:
        ids = ids[:-1]
    return ids, status, taps, logits0


# ---------------------------------------------------------------- weights

def draw_weights(g):
    W = SeededWeights(g)
    p = "enc.pre_encode."
    W.add(p + "conv.0.weight", (CH, 1, 3, 3), 0.3)
    W.add(p + "conv.0.bias", (CH,), 0.1)
    for a, b in (("2", "3"), ("5", "6")):
        W.add(p + "conv.%s.weight" % a, (CH, 1, 3, 3), 0.3)
        W.add(p + "conv.%s.bias" % a, (CH,), 0.1)
        W.add(p + "conv.%s.weight" % b, (CH, CH, 1, 1), 0.5)
        W.add(p + "conv.%s.bias" % b, (CH,), 0.1)
    W.dense(p + "out", CH * NMELS // SUB, D)
    for i in range(ENC_LAYERS):
        b = "enc.blocks.%d." % i
        W.norm(b + "norm_ff1", D)
        W.dense(b + "ff1.linear1", D, FF)
        W.dense(b + "ff1.linear2", FF, D)
        W.norm(b + "norm_attn", D)
        for n in ("q", "k", "v", "out"):
            W.dense(b + "attn.linear_" + n, D, D)
        W.dense(b + "attn.linear_pos", D, D, bias=False)
        W.add(b + "attn.pos_bias_u", (HEADS, D // HEADS), 0.2)
        W.add(b + "attn.pos_bias_v", (HEADS, D // HEADS), 0.2)
        W.norm(b + "norm_conv", D)
        W.add(b + "conv.pointwise1.weight", (2 * D, D, 1), 0.25)
        W.add(b + "conv.pointwise1.bias", (2 * D,), 0.1)
        W.add(b + "conv.depthwise.weight", (D, 1, KERNEL), 0.3)
        W.add(b + "conv.depthwise.bias", (D,), 0.1)
        W.add(b + "conv.pointwise2.weight", (D, D, 1), 0.25)
        W.add(b + "conv.pointwise2.bias", (D,), 0.1)
        W.add(b + "conv.bn.weight", (D,), 0.1, 1.0)
        W.add(b + "conv.bn.bias", (D,), 0.1)
        W.add(b + "conv.bn.running_mean", (D,), 0.1)
        W["%sconv.bn.running_var" % b] = 0.5 + np.abs(g.standard_normal(D))
        W.norm(b + "norm_ff2", D)
        W.dense(b + "ff2.linear1", D, FF)
        W.dense(b + "ff2.linear2", FF, D)
        W.norm(b + "norm_out", D)
    W.dense("enc.proj", D, HID)
    emb = g.standard_normal((V, HID))
    emb[256:] *= 0.05  # merge, chat pieces and eos rarely win a step
    W["dec.token_embd.weight"] = emb
    W.add("dec.output_norm.weight", (HID,), 0.1, 1.0)
    for i in range(DEC_LAYERS):
        b = "dec.blocks.%d." % i
        W.add(b + "norm_attn.weight", (HID,), 0.1, 1.0)
        W.add(b + "norm_ffn.weight", (HID,), 0.1, 1.0)
        W.dense(b + "attn.q", HID, DHEADS * HD, bias=False)
        W.dense(b + "attn.k", HID, KVHEADS * HD, bias=False)
        W.dense(b + "attn.v", HID, KVHEADS * HD, bias=False)
        W.dense(b + "attn.o", DHEADS * HD, HID, bias=False)
        W.add(b + "attn.q_norm.weight", (HD,), 0.1, 1.0)
        W.add(b + "attn.k_norm.weight", (HD,), 0.1, 1.0)
        W.dense(b + "ffn.gate", HID, INTER, bias=False)
        W.dense(b + "ffn.up", HID, INTER, bias=False)
        W.dense(b + "ffn.down", INTER, HID, bias=False)
    return W


def add_case(f, name, W, fb, pcm, guard=True):
    mel = log_mel(pcm.astype(np.float64), fb)
    f.add("ref.%s.mel" % name, mel)
    st = encoder(W, mel)
    for k, v in st.items():
        f.add("ref.%s.enc.%s" % (name, k), v)
    ids, status, taps, logits0 = greedy(W, st["proj"], guard=guard)
    for k, v in taps.items():
        f.add("ref.%s.dec.%s" % (name, k), v)
    f.add("ref.%s.dec.logits0" % name, logits0)
    s = np.sort(logits0)
    f.add("ref.%s.tokens" % name, np.array(ids, dtype=np.float64))
    f.add("ref.%s.status" % name, status)
    f.add("ref.%s.t_audio" % name, st["proj"].shape[0])
    txt = decode_text(ids)
    f.add("ref.%s.text" % name, np.frombuffer(txt, dtype=np.uint8).astype(np.float64) if txt else np.zeros(0))
    print(name, "T_audio", st["proj"].shape[0], "tokens", len(ids), "status", status,
          "first margin %.3f" % (s[-1] - s[-2]), "specials", [t for t in ids if t >= 256])


def main():
    g = rng(6312)
    f = Fixture()
    W = draw_weights(g).stored(f)
    fb = mel_filterbank()
    f.add("frontend.mel_filterbank", fb)
    t = np.arange(12000) / SR
    pcm = (0.3 * np.sin(2 * np.pi * 330 * t[:8000]) + 0.05 * g.standard_normal(8000)).astype(np.float32)
    pcm2 = (0.2 * np.sin(2 * np.pi * 510 * t) * np.cos(2 * np.pi * 3 * t) + 0.05 * g.standard_normal(12000)).astype(np.float32)
    f.add("audio", pcm)
    f.add("audio_b", pcm2)
    f.add("ref.prompt", np.array(PREFIX + SUFFIX, dtype=np.float64))
    f.add("ref.prefix_len", len(PREFIX))
    add_case(f, "a", W, fb, pcm)
    add_case(f, "b", W, fb, pcm2)
    add_case(f, "a_noguard", W, fb, pcm, guard=False)
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "engine",
                       "arch", "canary_qwen", "fixtures", "canary_qwen_indep.fix")
    f.write(os.path.normpath(out))
    print("wrote", os.path.normpath(out))


if __name__ == "__main__":
    main()
