"""Float64 reference of the sensevoice recogniser, written from its description alone
(Kaldi-style filter bank with low-frame-rate stacking and CMVN, four prefix rows, the
SAN-M encoder with its FSMN memory, the tp layers, a CTC head and greedy CTC decoding
with the detected-language rule).

It draws a tiny seeded model, runs it on seeded recordings and writes
tests/engine/arch/sensevoice/fixtures/sensevoice_indep.fix: the weights under their
model-file names, the recordings, and per case the tensors of the graph, the emitted ids,
the texts and the detected language.

    /usr/bin/python3 tools/reference/sensevoice_indep_ref.py
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture import Fixture, SeededWeights, rng  # noqa: E402

SAMPLE_RATE = 16000
WIN = 400
HOP = 160
N_MELS = 8
LFR_M = 3
LFR_N = 2
D_IN = N_MELS * LFR_M
D = 16
H = 2
FF = 32
K = 5
N_BLOCKS = 3     # the first layer and two further ones
TP_BLOCKS = 2

VOCAB = ["<blank>", "<unk>", "<s>", "</s>", "<|en|>", "<|zh|>", "<|nospeech|>", "<|HAPPY|>", "<|Speech|>",
         "<|withitn|>", "<|woitn|>",
         "\u2581a", "\u2581b", "\u2581the", "\u2581sun", "e", "i", "n", "o", "s", "t", "\u2581go", "\u2581it",
         "ing", "ed", "\u2581ok", "<0x41>", "\u2581yes"]
V = len(VOCAB)
CONTROL = {1: 2, 2: 3, 3: 3, 4: 3, 5: 3, 6: 3, 7: 3, 8: 3, 9: 3, 10: 3}   # id -> token type
# prefix rows of the 16-row table
PREFIX = {"auto": 0, "zh": 3, "en": 4, "yue": 7, "ja": 11, "ko": 12, "nospeech": 13, "withitn": 14, "woitn": 15}


def token_type(i):
    if i in CONTROL:
        return CONTROL[i]
    return 6 if VOCAB[i].startswith("<0x") else 1


def decode(ids):
    out = bytearray()
    for i in ids:
        p = VOCAB[i]
        if len(p) == 6 and p.startswith("<0x") and p.endswith(">"):
            out.append(int(p[3:5], 16))
        else:
            out += p.replace("\u2581", " ").encode()
    return bytes(out)


# ---------------------------------------------------------------- front-end
def fbank(x, shift, scale):
    n = len(x)
    if n < WIN:
        return np.zeros((0, D_IN))
    F = (n - WIN) // HOP + 1
    n_fft = 1
    while n_fft < WIN:
        n_fft *= 2
    n_bins = n_fft // 2 + 1
    low = 1127 * math.log(1 + 20 / 700)
    high = 1127 * math.log(1 + (SAMPLE_RATE * 0.5) / 700)
    s = (high - low) / (N_MELS + 1)
    fb = np.zeros((N_MELS, n_bins))
    for i in range(N_MELS):
        l, c, r = (700 * (math.exp((j * s + low) / 1127) - 1) for j in (i, i + 1, i + 2))
        for j in range(n_bins):
            f = SAMPLE_RATE / n_fft * j
            if l < f < r:
                fb[i, j] = max(0.0, (f - l) / (c - l) if f <= c else (r - f) / (r - c))
    fb = fb.astype(np.float32).astype(np.float64)
    j = np.arange(WIN)
    win = 0.54 - 0.46 * np.cos(2 * np.pi * j / (WIN - 1))
    feats = np.zeros((F, N_MELS))
    for t in range(F):
        fr = x[t * HOP:t * HOP + WIN] * 32768.0
        fr = fr - fr.mean()
        fr = np.concatenate([[fr[0] * (1 - 0.97)], fr[1:] - 0.97 * fr[:-1]])
        fr = fr * win
        spectrum = np.fft.rfft(fr, n_fft)
        p = spectrum.real ** 2 + spectrum.imag ** 2
        e = np.maximum(fb @ p, 2.0 ** -23)
        feats[t] = np.log(e)
    S = -(-F // LFR_N)
    P = (LFR_M - 1) // 2
    out = np.zeros((S, D_IN))
    for jj in range(S):
        rows = [min(max(jj * LFR_N - P + i, 0), F - 1) for i in range(LFR_M)]
        out[jj] = np.concatenate([feats[r] for r in rows])
    if shift is not None:
        out = (out + shift) * scale
    return out


# ---------------------------------------------------------------- encoder
def ln(x, w, b):
    m = x.mean(axis=-1, keepdims=True)
    v = ((x - m) ** 2).mean(axis=-1, keepdims=True)
    return (x - m) / np.sqrt(v + 1e-12) * w + b


def lin(x, w, b=None):
    y = x @ w.T
    return y if b is None else y + b


def softmax(s):
    s = s - s.max(axis=-1, keepdims=True)
    e = np.exp(s)
    return e / e.sum(axis=-1, keepdims=True)


def sinusoid(dim, count):
    t = np.zeros((count, dim))
    if count <= 0 or dim <= 3:
        return t
    n = dim // 2
    inv = np.exp(-np.arange(n) * math.log(10000) / (n - 1))
    p = np.arange(1, count + 1)[:, None] * inv[None, :]
    t[:, :n] = np.sin(p)
    t[:, n:2 * n] = np.cos(p)
    return t


def sanm_attention(W, p, x):
    T = x.shape[0]
    qkv = lin(x, W[p + ".attn.qkv.weight"], W[p + ".attn.qkv.bias"])
    q, k, v = qkv[:, :D], qkv[:, D:2 * D], qkv[:, 2 * D:]
    ker = W[p + ".attn.fsmn.weight"][:, 0, :]      # [D, K]
    pad = (K - 1) // 2
    vp = np.pad(v, ((pad, pad), (0, 0)))
    mem = np.zeros((T, D))
    for j in range(K):
        mem += vp[j:j + T] * ker[:, j]
    mem += v
    hd = D // H
    out = np.zeros((T, D))
    for h in range(H):
        sl = slice(h * hd, (h + 1) * hd)
        w = softmax(q[:, sl] @ k[:, sl].T / math.sqrt(hd))
        out[:, sl] = w @ v[:, sl]
    return lin(out, W[p + ".attn.out.weight"], W[p + ".attn.out.bias"]) + mem


def sanm_layer(W, p, x, first):
    a = sanm_attention(W, p, ln(x, W[p + ".norm_attn.weight"], W[p + ".norm_attn.bias"]))
    if not first:
        a = x + a
    h = ln(a, W[p + ".norm_ffn.weight"], W[p + ".norm_ffn.bias"])
    h = np.maximum(lin(h, W[p + ".ffn.fc1.weight"], W[p + ".ffn.fc1.bias"]), 0)
    return a + lin(h, W[p + ".ffn.fc2.weight"], W[p + ".ffn.fc2.bias"])


def encoder(W, feats, lid, textnorm):
    out = {}
    T = feats.shape[0]
    out["frontend.fbank.lfr.cmvn.out"] = feats
    emb = W["enc.embed.weight"]
    out["enc.prefix.lid_emb"] = emb[[lid]]
    out["enc.prefix.event_emo_emb"] = emb[[1, 2]]
    out["enc.prefix.textnorm_emb"] = emb[[textnorm]]
    x = np.concatenate([emb[[lid]], emb[[1, 2]], emb[[textnorm]], feats])
    out["enc.input.with_prefix"] = x
    x = x * math.sqrt(D) + sinusoid(D_IN, T + 4)
    out["enc.embed.out"] = x
    x = sanm_layer(W, "enc.encoders0.0", x, True)
    out["enc.encoders0.0.out"] = x
    L = N_BLOCKS - 1
    for i in range(L):
        x = sanm_layer(W, "enc.encoders.%d" % i, x, False)
        if i == 0 or i == L // 2 or i == L - 1:
            out["enc.encoders.%d.out" % i] = x
    x = ln(x, W["enc.after_norm.weight"], W["enc.after_norm.bias"])
    out["enc.after_norm.out"] = x
    for i in range(TP_BLOCKS):
        x = sanm_layer(W, "enc.tp_encoders.%d" % i, x, False)
        if i == 0 or i == TP_BLOCKS // 2 or i == TP_BLOCKS - 1:
            out["enc.tp_encoders.%d.out" % i] = x
    x = ln(x, W["enc.tp_norm.weight"], W["enc.tp_norm.bias"])
    out["enc.tp_norm.out"] = x
    logits = lin(x, W["ctc.head.weight"], W["ctc.head.bias"])
    out["ctc.logits.raw"] = logits
    m = logits.max(axis=-1, keepdims=True)
    out["ctc.log_probs"] = logits - m - np.log(np.exp(logits - m).sum(axis=-1, keepdims=True))
    return out


def ctc(lp):
    ids, prev, margins = [], -1, []
    for row in lp:
        srt = np.sort(row)
        margins.append(srt[-1] - srt[-2])
        a = int(np.argmax(row))
        if a == 0:
            prev = 0
        elif a != prev:
            ids.append(a)
            prev = a
    return ids, min(margins)


def result(ids, lang_text, keep_special=False):
    raw = decode(ids)
    lang = b""
    if ids and (lang_text in (None, "", "auto")) and token_type(ids[0]) == 3:
        t = decode([ids[0]])
        if t.startswith(b" "):
            t = t[1:]
        if len(t) > 4 and t.startswith(b"<|") and t.endswith(b"|>") and t[2:-2] in (b"zh", b"en", b"yue", b"ja", b"ko"):
            lang = t[2:-2]
    keep = ids if keep_special else [i for i in ids if token_type(i) != 3]
    text = decode(keep)
    if text.startswith(b" "):
        text = text[1:]
    return text, raw, lang


# ---------------------------------------------------------------- model
def draw_weights(g):
    W = SeededWeights(g)

    def layer(p, w_in):
        W.norm(p + ".norm_attn", w_in)
        W.dense(p + ".attn.qkv", w_in, 3 * D)
        W.dense(p + ".attn.out", D, D)
        W.add(p + ".attn.fsmn.weight", (D, 1, K), 0.3)
        W.norm(p + ".norm_ffn", D)
        W.dense(p + ".ffn.fc1", D, FF)
        W.dense(p + ".ffn.fc2", FF, D)

    W.add("enc.embed.weight", (16, D_IN), 1.0)
    layer("enc.encoders0.0", D_IN)
    for i in range(N_BLOCKS - 1):
        layer("enc.encoders.%d" % i, D)
    W.norm("enc.after_norm", D)
    for i in range(TP_BLOCKS):
        layer("enc.tp_encoders.%d" % i, D)
    W.norm("enc.tp_norm", D)
    W.add("ctc.head.weight", (V, D), 3.0)
    W.add("ctc.head.bias", (V,), 0.1)
    return W


def recording(g, n, f0):
    t = np.arange(n) / SAMPLE_RATE
    x = 0.3 * np.sin(2 * np.pi * f0 * t) + 0.1 * np.sin(2 * np.pi * 3 * f0 * t + 0.3)
    x = x * (0.6 + 0.4 * np.sin(2 * np.pi * 3 * t))
    return (x + 0.02 * g.standard_normal(n)).astype(np.float32).astype(np.float64)


def main():
    g = rng(6312)
    f = Fixture()
    W = draw_weights(g).stored(f)
    pcm = recording(g, 16000, 230)
    pcm2 = recording(g, 9000, 410)
    raw = fbank(pcm, None, None)
    shift = -raw.mean(axis=0)
    scale = 1.0 / (raw.std(axis=0) + 1e-3)
    shift, scale = (v.astype(np.float32).astype(np.float64) for v in (shift, scale))
    W["frontend.cmvn.shift"], W["frontend.cmvn.scale"] = shift, scale
    f.add("frontend.cmvn.shift", shift)
    f.add("frontend.cmvn.scale", scale)
    f.add("audio", pcm)
    f.add("audio2", pcm2)
    cases = [("auto", pcm, "auto", PREFIX["auto"], PREFIX["withitn"]),
             ("en_woitn", pcm, "en", PREFIX["en"], PREFIX["woitn"]),
             ("zh", pcm, "zh", PREFIX["zh"], PREFIX["withitn"]),
             ("short", pcm2, "auto", PREFIX["auto"], PREFIX["withitn"])]
    for name, x, lang, lid, tn in cases:
        feats = fbank(x, shift, scale)
        enc = encoder(W, feats, lid, tn)
        ids, margin = ctc(enc["ctc.log_probs"])
        text, rawt, dl = result(ids, lang)
        pre = "ref.%s." % name
        for k, v in enc.items():
            f.add(pre + k, v)
        f.add(pre + "ids", np.array(ids, dtype=np.float64))
        f.add(pre + "text", np.frombuffer(text, dtype=np.uint8).astype(np.float64))
        f.add(pre + "raw", np.frombuffer(rawt, dtype=np.uint8).astype(np.float64))
        f.add(pre + "lang", np.frombuffer(dl, dtype=np.uint8).astype(np.float64))
        print("%-9s T=%d ids=%d margin=%.4g lang=%r text=%r raw=%r" % (name, feats.shape[0], len(ids), margin, dl,
                                                                        text, rawt))
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "engine", "arch",
                       "sensevoice", "fixtures", "sensevoice_indep.fix")
    os.makedirs(os.path.dirname(os.path.normpath(out)), exist_ok=True)
    f.write(os.path.normpath(out))
    print("wrote", os.path.normpath(out))


if __name__ == "__main__":
    main()
