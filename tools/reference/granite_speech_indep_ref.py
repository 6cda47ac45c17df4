"""Float64 reference of the granite_speech recogniser, written from its description alone:
the per-utterance log-mel front-end, the stacking of frame pairs, the conformer encoder
with block-local Shaw attention, its CTC bypass and concatenated intermediate states,
the windowed Q-Former projector, the chat prompt of each task, the decoder with its four
multipliers, greedy decoding with the budget and repetition rules.

It draws a tiny seeded model and two seeded recordings and writes
tests/engine/arch/granite_speech/fixtures/granite_speech_indep.fix: the weights under
their model-file names (the test writes its model file from them), the recordings, the
prompts of the tasks (token ids), and for each decode case the intermediate tensors, the
generated ids, the text, the stop kind and the smallest arg-max margin of each step.

    /usr/bin/python3 tools/reference/granite_speech_indep_ref.py
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture import Fixture, SeededWeights, rng  # noqa: E402

# ---------------------------------------------------------------- geometry
SR = 16000
N_MELS = 8
N_FFT = 64
WIN = 48
HOP = 32
PRE_EMPH = 0.97
N_FREQ = N_FFT // 2 + 1

E = 16           # encoder hidden
NH = 2           # encoder heads
DHE = 8          # encoder head width
FFM = 2
KC = 3           # conv kernel
CEXP = 2
G = E * CEXP
PM = 8           # encoder max_pos_emb
CB = 4           # encoder context_size (block length)
ENC_LAYERS = 4
O = 10           # encoder output_dim (CTC classes)
CAT = [2]
S = E * (1 + len(CAT))
IN_DIM = 2 * N_MELS

Q = 16           # projector hidden
QH = 2
QI = 32
QL = 2
QEPS = 1e-6
WSZ = 6          # window_size
DR = 2           # downsample_rate
NQ = WSZ // DR

D = 72
DL = 2
M = 96
H = 4
HKV = 2
DH = 18
RMS_EPS = 1e-6
THETA = 10000.0
PMAX = 768
M_EMB = 1.5
S_LOGITS = 2.0
M_ATTN = 0.25
M_RES = 0.6
HEAD_SCALE = float(os.environ.get("HS", "10.0"))

# ---------------------------------------------------------------- vocabulary
# A byte-level vocabulary: id b is the piece of byte b, then the special pieces, one
# merged piece (the tokenizer needs a merge list) and multi-byte pieces for the scripted
# outputs.


def byte_to_unicode():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("\xa1"), ord("\xac") + 1)) + \
        list(range(ord("\xae"), ord("\xff") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


B2U = byte_to_unicode()
U2B = {v: k for k, v in B2U.items()}
SPECIALS = ["<|end_of_text|>", "<|audio|>", "<|pad|>", "<|start_of_role|>", "<|end_of_role|>"]
EXTRA = ["QZ", "hello", "\u0120[T:45]", "\u0120world", "\u0120[T:82]", "\u0120_", "\u0120[T:990]",
         "\u0120next", "\u0120[T:10]", "\u0120[x]", "\u0120tail", "lead", "\u0120[Speaker\u01201]:",
         "\u0120one", "\u0120two", "\u0120[Speaker\u01200]", "\u0120x", "\u0120[Speaker\u01202]:", "\u0120three"]
VOCAB = [B2U[b] for b in range(256)] + SPECIALS + EXTRA
V = len(VOCAB)
EOS = VOCAB.index("<|end_of_text|>")
AUDIO = VOCAB.index("<|audio|>")
SOR = VOCAB.index("<|start_of_role|>")
EOR = VOCAB.index("<|end_of_role|>")
# Tokens the head of the tiny model can emit: lower-case letters, the space and eos.
EMITTABLE = list(range(ord("a"), ord("z") + 1)) + [ord(" "), EOS]


def encode(text):
    return list(text.encode())


def decode(ids):
    out = bytearray()
    for i in ids:
        if 0 <= i < V:
            p = VOCAB[i]
            if p in SPECIALS:
                out += p.encode()
            else:
                out += bytes(U2B[c] for c in p)
    return bytes(out)


# ---------------------------------------------------------------- prompt
PLUS = "granite-speech-4.1-2b-plus"
TWO_B = "granite-speech-4.1-2b"
SYS_PLUS = ("Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\n"
            "You are Granite, developed by IBM. You are a helpful AI assistant")
SYS_OTHER = "You are a helpful assistant. Please ensure responses are professional, accurate, and safe."
TS_TEXT = (" Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end "
           "time in centiseconds, e.g. hello [T:45] world [T:82]")
SPK_TEXT = (" Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and "
            "[Speaker 2]: tags before speaker turns.")
assert len(TS_TEXT) == 141
LANGS = [("German", ["de", "ger", "deu", "german"]), ("French", ["fr", "fra", "fre", "french"]),
         ("Spanish", ["es", "spa", "spanish"]), ("Portuguese", ["pt", "por", "portuguese"]),
         ("Japanese", ["ja", "jpn", "japanese"]), ("Italian", ["it", "ita", "italian"]),
         ("Mandarin", ["zh", "zh-cn", "cmn", "mandarin", "chinese"]), ("English", ["en", "eng", "english"])]


def chat_prompt(variant, task=0, target=None, word_ts=False, speaker=False, terms=(), budget=10 ** 9,
                chat=True, prefix=None):
    """Returns (prefix ids, suffix ids) or an error text."""
    if variant == PLUS:
        instr = " can you transcribe the speech into a written format?"
    elif variant == TWO_B:
        instr = "transcribe the speech with proper punctuation and capitalization."
    else:
        instr = "can you transcribe the speech into a written format?"
    plain = True
    if task == 1:
        name = None
        for nm, vals in LANGS:
            if target.lower() in vals:
                name = nm
                break
        if name is None:
            return "not advertised"
        instr = "translate the speech to " + name + "."
        plain = False
    elif word_ts:
        if speaker:
            return "exclusive"
        instr = TS_TEXT
        plain = False
    elif speaker:
        instr = SPK_TEXT
        plain = False
    terms = [t for t in terms if t]
    if terms:
        take = True
        if task == 1 and variant != TWO_B:
            take = False
        elif task != 1 and not plain:
            take = False
        if take:
            kept = []
            cost = 0
            toks = [encode(t) for t in terms]
            # build_prompt: drops terms from the end until their tokens fit the budget.
            n = len(terms)
            while n > 0 and sum(len(t) for t in toks[:n]) > max(budget, 0):
                n -= 1
            kept = terms[:n]
            if kept:
                if variant == PLUS and plain:
                    instr = " Can you transcribe the speech into a written format?"
                instr = instr + " Keywords: " + ", ".join(kept)
    if chat:
        systext = SYS_PLUS if variant == PLUS else SYS_OTHER
        pre = [SOR] + encode("system") + [EOR] + encode(systext) + [EOS] + encode("\n") + [SOR] + \
            encode("user") + [EOR]
        suf = encode(instr) + [EOS] + encode("\n") + [SOR] + encode("assistant") + [EOR]
        if prefix is not None:
            if not plain:
                return "prefix"
            suf += encode(prefix)
    else:
        pre = encode("USER: ")
        suf = encode(instr + "\n ASSISTANT:")
    return pre, suf


# ---------------------------------------------------------------- front-end
def log_mel(x, fb):
    n = len(x)
    y = np.empty(n)
    y[0] = x[0]
    y[1:] = x[1:] - np.float64(np.float32(PRE_EMPH)) * x[:-1]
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
    e = power @ fb.T                        # [T, M]
    lg = np.log10(np.maximum(1e-10, e)).T   # [M, T]
    K = T - 1
    lg = lg[:, :K]
    c = lg.max() - 8
    return (np.maximum(lg, c) + 4) * 0.25   # [M, K]


def stacked(mel):
    nf = mel.shape[1]
    if nf % 2:
        nf -= 1
    T = nf // 2
    out = np.zeros((T, 2 * N_MELS))
    for t in range(T):
        out[t, :N_MELS] = mel[:, 2 * t]
        out[t, N_MELS:] = mel[:, 2 * t + 1]
    return out


# ---------------------------------------------------------------- blocks
def ln(x, w, b, eps=1e-5):
    m = x.mean(axis=-1, keepdims=True)
    v = ((x - m) ** 2).mean(axis=-1, keepdims=True)
    return (x - m) / np.sqrt(v + eps) * w + b


def rms(x, w, eps=RMS_EPS):
    return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + eps) * w


def lin(x, w, b=None):
    y = x @ w.T
    return y if b is None else y + b


def silu(x):
    return x / (1 + np.exp(-x))


def sigmoid(x):
    return 1 / (1 + np.exp(-x))


_erf = np.frompyfunc(math.erf, 1, 1)


def gelu(x):
    return 0.5 * x * (1 + _erf(x / math.sqrt(2)).astype(np.float64))


def softmax(s):
    s = s - s.max(axis=-1, keepdims=True)
    e = np.exp(s)
    return e / e.sum(axis=-1, keepdims=True)


# ---------------------------------------------------------------- encoder
def block_attention(W, p, x):
    T = x.shape[0]
    nb = -(-T // CB)
    Tp = nb * CB
    L = T - CB * (nb - 1)
    h = ln(x, W[p + "norm_attn.weight"], W[p + "norm_attn.bias"])
    h = np.concatenate([h, np.zeros((Tp - T, E))])
    q = lin(h, W[p + "attn.q.weight"])
    kv = lin(h, W[p + "attn.kv.weight"])
    k, v = kv[:, :NH * DHE], kv[:, NH * DHE:]
    R = W[p + "attn.rel_pos_emb.weight"]     # [2P+1, dh]
    ctx = np.zeros((Tp, NH * DHE))
    qi = np.arange(CB)[:, None]
    ki = np.arange(CB)[None, :]
    rel = PM + qi - ki
    for b in range(nb):
        rows = slice(b * CB, (b + 1) * CB)
        mask = np.zeros((CB, CB))
        if b == nb - 1 and 0 < L < CB:
            mask[:, L:] = -np.inf
        for n in range(NH):
            sl = slice(n * DHE, (n + 1) * DHE)
            qq, kk, vv = q[rows, sl], k[rows, sl], v[rows, sl]
            pos = np.einsum("qd,qkd->qk", qq, R[rel])
            s = (qq @ kk.T + pos) / math.sqrt(DHE) + mask
            ctx[rows, sl] = softmax(s) @ vv
    return lin(ctx[:T], W[p + "attn.out.weight"], W[p + "attn.out.bias"])


def ff_half(W, p, x):
    h = ln(x, W[p.replace("ff", "norm_ff") + ".weight"], W[p.replace("ff", "norm_ff") + ".bias"])
    h = silu(lin(h, W[p + ".up.weight"], W[p + ".up.bias"]))
    return x + 0.5 * lin(h, W[p + ".down.weight"], W[p + ".down.bias"])


def conv_module(W, p, x):
    T = x.shape[0]
    h = ln(x, W[p + "norm_conv.weight"], W[p + "norm_conv.bias"])
    g = lin(h, W[p + "conv.pointwise1.weight"][:, :, 0], W[p + "conv.pointwise1.bias"])
    g = g[:, :G] * sigmoid(g[:, G:])
    pad = (KC - 1) // 2
    gp = np.pad(g, ((pad, pad), (0, 0)))
    dw = W[p + "conv.depthwise.weight"][:, 0, :]   # [G, K]
    y = np.zeros((T, G))
    for j in range(KC):
        y += gp[j:j + T] * dw[:, j]
    scale = W[p + "conv.bn.weight"] / np.sqrt(W[p + "conv.bn.running_var"] + 1e-5)
    shift = W[p + "conv.bn.bias"] - scale * W[p + "conv.bn.running_mean"]
    y = silu(y * scale + shift)
    return lin(y, W[p + "conv.pointwise2.weight"][:, :, 0], W[p + "conv.pointwise2.bias"])


def encoder(W, feats):
    out = {"enc.mel.in": feats}
    x = lin(feats, W["enc.input_linear.weight"], W["enc.input_linear.bias"])
    out["enc.input_linear.out"] = x
    saved = []
    for i in range(ENC_LAYERS):
        p = "enc.blocks.%d." % i
        x = ff_half(W, p + "ff1", x)
        x = x + block_attention(W, p, x)
        x = x + conv_module(W, p, x)
        x = ff_half(W, p + "ff2", x)
        x = ln(x, W[p + "norm_post.weight"], W[p + "norm_post.bias"])
        if (i + 1) in CAT:
            saved.append(x)
        if i + 1 == ENC_LAYERS // 2:
            logits = lin(x, W["enc.ctc_proj.weight"], W["enc.ctc_proj.bias"])
            x = x + lin(softmax(logits), W["enc.ctc_bypass.weight"], W["enc.ctc_bypass.bias"])
        if i in (0, ENC_LAYERS // 2, ENC_LAYERS - 1):
            out["enc.block.%d.out" % i] = x
    out["enc.out"] = np.concatenate(saved + [x], axis=1)
    return out


# ---------------------------------------------------------------- projector
def qattn(q, k, v):
    dq = Q // QH
    out = np.zeros((q.shape[0], Q))
    for n in range(QH):
        sl = slice(n * dq, (n + 1) * dq)
        out[:, sl] = softmax(q[:, sl] @ k[:, sl].T / math.sqrt(dq)) @ v[:, sl]
    return out


def projector(W, enc):
    T = enc.shape[0]
    nwin = -(-T // WSZ)
    pad = WSZ * nwin - T
    frames = np.concatenate([enc, np.zeros((pad, S))])
    query = W["proj.query"].reshape(3, Q)
    query = ln(query, W["proj.qformer.final_norm.weight"], W["proj.qformer.final_norm.bias"], QEPS)
    query = np.tile(query, (NQ // 3, 1))
    toks = []
    for w in range(nwin):
        fr = frames[w * WSZ:(w + 1) * WSZ]
        x = query
        for l in range(QL):
            p = "proj.qformer.blocks.%d." % l

            def P(nm, inp):
                return lin(inp, W[p + nm + ".weight"], W[p + nm + ".bias"])
            a = qattn(P("self_attn.q", x), P("self_attn.k", x), P("self_attn.v", x))
            x = ln(P("self_attn.out", a) + x, W[p + "norm_self_attn.weight"], W[p + "norm_self_attn.bias"], QEPS)
            a = qattn(P("cross_attn.q", x), P("cross_attn.k", fr), P("cross_attn.v", fr))
            x = ln(P("cross_attn.out", a) + x, W[p + "norm_cross_attn.weight"], W[p + "norm_cross_attn.bias"], QEPS)
            y = P("ffn.down", gelu(P("ffn.up", x)))
            x = ln(y + x, W[p + "norm_ffn.weight"], W[p + "norm_ffn.bias"], QEPS)
        toks.append(x)
    qf = np.concatenate(toks)
    return {"proj.qformer.out": qf, "proj.out": lin(qf, W["proj.linear.weight"], W["proj.linear.bias"])}


# ---------------------------------------------------------------- decoder
def rope(x, pos):
    """x [n, heads, dh] at positions pos [n]: NeoX halves."""
    half = DH // 2
    inv = THETA ** (-2.0 * np.arange(half) / DH)
    ang = pos[:, None] * inv[None, :]
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return np.concatenate([a * c - b * s, a * s + b * c], axis=-1)


class Decoder:
    def __init__(self, W, tied=False):
        self.W = W
        self.head = W["dec.token_embd.weight"] if tied else W["dec.output.weight"]
        self.k = [np.zeros((0, HKV, DH)) for _ in range(DL)]
        self.v = [np.zeros((0, HKV, DH)) for _ in range(DL)]

    def forward(self, x, pos0):
        """x [n, D] (already scaled) -> taps and logits of the last row."""
        W = self.W
        n = x.shape[0]
        pos = np.arange(pos0, pos0 + n).astype(np.float64)
        taps = {}
        rep = H // HKV
        for l in range(DL):
            p = "dec.blocks.%d." % l
            h = rms(x, W[p + "norm_attn.weight"])
            q = rope(lin(h, W[p + "attn.q.weight"]).reshape(n, H, DH), pos)
            k = rope(lin(h, W[p + "attn.k.weight"]).reshape(n, HKV, DH), pos)
            v = lin(h, W[p + "attn.v.weight"]).reshape(n, HKV, DH)
            self.k[l] = np.concatenate([self.k[l], k])
            self.v[l] = np.concatenate([self.v[l], v])
            nk = self.k[l].shape[0]
            att = np.zeros((n, H, DH))
            mask = np.where(np.arange(nk)[None, :] > (pos0 + np.arange(n))[:, None], -np.inf, 0.0)
            for hh in range(H):
                kv = hh // rep
                s = q[:, hh] @ self.k[l][:, kv].T * M_ATTN + mask
                att[:, hh] = softmax(s) @ self.v[l][:, kv]
            x = x + M_RES * lin(att.reshape(n, H * DH), W[p + "attn.o.weight"])
            h = rms(x, W[p + "norm_ffn.weight"])
            f = silu(lin(h, W[p + "ffn.gate.weight"])) * lin(h, W[p + "ffn.up.weight"])
            x = x + M_RES * lin(f, W[p + "ffn.down.weight"])
            taps["dec.block.%d.out" % l] = x
        y = rms(x, W["dec.output_norm.weight"])
        taps["dec.out_before_head"] = y
        logits = lin(y[-1:], self.head)[0] / S_LOGITS
        taps["dec.logits_raw"] = logits
        return taps


def periodic(ids, b, r):
    n = len(ids)
    if n < r:
        return False
    return all(ids[i] == ids[i - b] for i in range(n - (r - b), n))


def drop_copies(ids, b):
    while len(ids) >= 2 * b and ids[-b:] == ids[-2 * b:-b]:
        del ids[-b:]


def running_guard(ids):
    for b in range(1, 129):
        r = b * max(4, -(-min(max(8 * b, 64), 192) // b))
        if periodic(ids, b, r):
            drop_copies(ids, b)
            return b
    return 0


def budget_trim(ids):
    for b in range(1, 257):
        r = b * max(3, -(-max(32, 3 * b) // b))
        if periodic(ids, b, r):
            n0 = len(ids)
            drop_copies(ids, b)
            return b, n0 - len(ids)
    return 0, 0


def audio_ms_per_token():
    return (WSZ / NQ) * 2 * HOP * 1000 / SR


def run_decode(W, audio_tokens, pre, suf, n_ctx=PMAX, word_ts=False, tied=False, max_tokens=None):
    n_audio = audio_tokens.shape[0]
    ids = pre + [0] * n_audio + suf
    T = len(ids)
    assert T + 256 <= n_ctx, T
    x_e = W["dec.token_embd.weight"][ids]
    x = np.concatenate([x_e[:len(pre)], audio_tokens, x_e[len(pre) + n_audio:]]) * M_EMB
    dec = Decoder(W, tied)
    taps = dec.forward(x, 0)
    taps["dec.token_emb"] = x_e
    taps["dec.audio_injected"] = x / M_EMB
    xval = n_audio * audio_ms_per_token() / 1000 * 12
    base = 0 if xval <= 0 else int(xval)
    if word_ts:
        base *= 3
    steps = min(max(base, 256), n_ctx - T)
    need = -(-min(T + steps, n_ctx) // 256) * 256
    max_steps = min(steps, need - T, n_ctx - T)
    if max_tokens is not None:
        max_steps = min(max_steps, max_tokens)
    margins = []

    def pick(row):
        srt = np.sort(row)
        margins.append(srt[-1] - srt[-2])
        return int(np.argmax(row))

    cur = pick(taps["dec.logits_raw"])
    gen = []
    info = {"kind": 0, "block": 0, "trunc": 0, "dropped": 0}
    p = T
    guard = 0
    for _ in range(max_steps):
        if cur == EOS:
            break
        gen.append(cur)
        guard = running_guard(gen)
        if guard:
            break
        st = dec.forward(W["dec.token_embd.weight"][[cur]] * M_EMB, p)
        cur = pick(st["dec.logits_raw"])
        p += 1
    if guard:
        info["kind"], info["block"] = 19, guard
    elif cur != EOS:
        info["kind"] = 18
        info["trunc"] = len(gen)
        b, dropped = budget_trim(gen)
        info["block"], info["dropped"] = b, dropped
    return taps, gen, info, margins, steps


# ---------------------------------------------------------------- model
def draw_weights(g):
    W = SeededWeights(g)
    W.dense("enc.input_linear", IN_DIM, E)
    W.dense("enc.ctc_proj", E, O)
    W.dense("enc.ctc_bypass", O, E)
    for i in range(ENC_LAYERS):
        b = "enc.blocks.%d." % i
        W.norm(b + "norm_ff1", E)
        W.dense(b + "ff1.up", E, E * FFM)
        W.dense(b + "ff1.down", E * FFM, E)
        W.norm(b + "norm_attn", E)
        W.dense(b + "attn.q", E, NH * DHE, bias=False)
        W.dense(b + "attn.kv", E, 2 * NH * DHE, bias=False)
        W.dense(b + "attn.out", NH * DHE, E)
        W.add(b + "attn.rel_pos_emb.weight", (2 * PM + 1, DHE), 0.5)
        W.norm(b + "norm_conv", E)
        W.add(b + "conv.pointwise1.weight", (2 * G, E, 1), 1 / math.sqrt(E))
        W.add(b + "conv.pointwise1.bias", (2 * G,), 0.1)
        W.add(b + "conv.depthwise.weight", (G, 1, KC), 1 / math.sqrt(KC))
        W.add(b + "conv.bn.weight", (G,), 0.1, 1.0)
        W.add(b + "conv.bn.bias", (G,), 0.1)
        W.add(b + "conv.bn.running_mean", (G,), 0.1)
        W[b + "conv.bn.running_var"] = 1.0 + 0.2 * np.abs(g.standard_normal(G))
        W.add(b + "conv.pointwise2.weight", (E, G, 1), 1 / math.sqrt(G))
        W.add(b + "conv.pointwise2.bias", (E,), 0.1)
        W.norm(b + "norm_ff2", E)
        W.dense(b + "ff2.up", E, E * FFM)
        W.dense(b + "ff2.down", E * FFM, E)
        W.norm(b + "norm_post", E)
    W.add("proj.query", (1, 3, Q), 1.0)
    W.add("proj.linear.weight", (D, Q), 3 / math.sqrt(Q))
    W.add("proj.linear.bias", (D,), 0.1)
    W.norm("proj.qformer.final_norm", Q)
    for l in range(QL):
        b = "proj.qformer.blocks.%d." % l
        for nm in ("q", "k", "v", "out"):
            W.dense(b + "self_attn." + nm, Q, Q)
        W.norm(b + "norm_self_attn", Q)
        W.dense(b + "cross_attn.q", Q, Q)
        W.dense(b + "cross_attn.k", S, Q)
        W.dense(b + "cross_attn.v", S, Q)
        W.dense(b + "cross_attn.out", Q, Q)
        W.norm(b + "norm_cross_attn", Q)
        W.dense(b + "ffn.up", Q, QI)
        W.dense(b + "ffn.down", QI, Q)
        W.norm(b + "norm_ffn", Q)
    W.add("dec.token_embd.weight", (V, D), 1.0)
    for l in range(DL):
        b = "dec.blocks.%d." % l
        W.add(b + "norm_attn.weight", (D,), 0.1, 1.0)
        W.add(b + "norm_ffn.weight", (D,), 0.1, 1.0)
        W.dense(b + "attn.q", D, H * DH, bias=False)
        W.dense(b + "attn.k", D, HKV * DH, bias=False)
        W.dense(b + "attn.v", D, HKV * DH, bias=False)
        W.dense(b + "attn.o", H * DH, D, bias=False)
        W.dense(b + "ffn.gate", D, M, bias=False)
        W.dense(b + "ffn.up", D, M, bias=False)
        W.dense(b + "ffn.down", M, D, bias=False)
    W.add("dec.output_norm.weight", (D,), 0.1, 1.0)
    head = HEAD_SCALE * g.standard_normal((V, D)) / math.sqrt(D)
    keep = np.zeros(V, dtype=bool)
    keep[EMITTABLE] = True
    head[~keep] = 0.0
    W["dec.output.weight"] = head
    W["frontend.mel_filterbank"] = np.abs(g.standard_normal((N_MELS, N_FREQ))) * 0.05
    return W


def recording(g, n):
    t = np.arange(n) / SR
    x = 0.3 * np.sin(2 * np.pi * 440 * t) + 0.2 * np.sin(2 * np.pi * 2750 * t + 0.4)
    x = x + 0.05 * g.standard_normal(n)
    return x.astype(np.float32).astype(np.float64)


def audio_path(W, pcm):
    out = encoder(W, stacked(log_mel(pcm, W["frontend.mel_filterbank"])))
    out.update(projector(W, out["enc.out"]))
    return out


def add_case(f, name, W, audio, pre, suf, taps_kept=None, **kw):
    taps, gen, info, margins, steps = run_decode(W, audio["proj.out"], pre, suf, **kw)
    pfx = "ref.%s." % name
    for k, v in taps.items():
        if taps_kept is None or k in taps_kept:
            f.add(pfx + k, v)
    f.add(pfx + "tokens", np.array(gen, dtype=np.float64))
    f.add(pfx + "text", np.frombuffer(decode(gen), dtype=np.uint8).astype(np.float64))
    f.add(pfx + "margins", np.array(margins, dtype=np.float64))
    f.add(pfx + "stop", np.array([info["kind"], info["block"], info["trunc"], info["dropped"], steps,
                                  len(pre) + len(suf) + audio["proj.out"].shape[0]], dtype=np.float64))
    print("%-8s kind=%d gen=%d steps=%d T=%d min margin=%.4g first low=%s text=%r" % (
        name, info["kind"], len(gen), steps, len(pre) + len(suf) + audio["proj.out"].shape[0],
        min(margins), next((i for i, m in enumerate(margins) if m < 1e-3), None), decode(gen)))


def main():
    g = rng(int(os.environ.get("SEED", "8")))
    f = Fixture()
    W = draw_weights(g).stored(f)
    pcm = recording(g, 975)
    pcm2 = recording(g, 700)
    f.add("audio", pcm)
    f.add("audio2", pcm2)
    a1 = audio_path(W, pcm)
    a2 = audio_path(W, pcm2)
    for k, v in a1.items():
        f.add("ref.main." + k, v)
    f.add("ref.second.proj.out", a2["proj.out"])
    print("n_audio", a1["proj.out"].shape[0], a2["proj.out"].shape[0], "T_enc", a1["enc.out"].shape[0])
    pre, suf = chat_prompt("granite-speech")
    add_case(f, "main", W, a1, pre, suf)
    add_case(f, "second", W, a2, pre, suf, taps_kept=())
    add_case(f, "tied", W, a1, pre, suf, tied=True, max_tokens=0, taps_kept=("dec.logits_raw",))
    # Prompts of the tasks (ids of the whole prompt, audio slots as 0), for the main audio.
    n_audio = a1["proj.out"].shape[0]
    prompts = {
        "plain_other": chat_prompt("granite-speech"),
        "plain_plus": chat_prompt(PLUS),
        "plain_2b": chat_prompt(TWO_B),
        "kw_plus": chat_prompt(PLUS, terms=["a", "b"]),
        "kw_2b": chat_prompt(TWO_B, terms=["a", "b"]),
        "kw_other": chat_prompt("granite-speech", terms=["a", "", "b"]),
        "tr_de_2b_kw": chat_prompt(TWO_B, task=1, target="DE", terms=["a", "b"]),
        "tr_zh_other_kw": chat_prompt("granite-speech", task=1, target="zh-CN", terms=["a", "b"]),
        "ts_kw": chat_prompt("granite-speech", word_ts=True, terms=["a", "b"]),
        "spk": chat_prompt("granite-speech", speaker=True),
        "plain_form": chat_prompt("granite-speech", chat=False),
        "prefix": chat_prompt("granite-speech", prefix="ok then"),
        "kw_budget": chat_prompt(PLUS, terms=["x" * 450], budget=PMAX - n_audio - 320),
    }
    for k, (pre_k, suf_k) in prompts.items():
        ids = pre_k + [0] * n_audio + suf_k
        assert len(ids) + 256 <= PMAX, (k, len(ids))
        f.add("prompt.%s" % k, np.array(ids, dtype=np.float64))
        f.add("prompt.%s.prefix_len" % k, np.array([len(pre_k)], dtype=np.float64))
    print("prompt lengths", {k: len(a) + len(b) + n_audio for k, (a, b) in prompts.items()})
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "engine",
                       "arch", "granite_speech", "fixtures", "granite_speech_indep.fix")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    f.write(os.path.normpath(out))
    print("wrote", os.path.normpath(out))


if __name__ == "__main__":
    main()
