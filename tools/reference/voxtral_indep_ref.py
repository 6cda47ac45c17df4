"""Float64 reference of the voxtral recogniser, written from its description alone
(windowed log-mel front-end with the fixed "global" ceiling, the convolutional stem,
learned positions, pre-norm encoder blocks, the stacking two-layer projector, the
[INST] prompt with its audio placeholders, the decoder-only language model with NeoX
rotary embedding, grouped-query attention and SwiGLU, greedy decoding with its budget,
end token and repetition rules).

It draws a tiny seeded model, runs it on seeded recordings and writes
tests/engine/arch/voxtral/fixtures/voxtral_indep.fix: the weights under their
model-file names (the test writes its model file from them), the recordings, and for
each case the intermediate tensors, the prompt, the generated ids, the text and the
status.

    /usr/bin/python3 tools/reference/voxtral_indep_ref.py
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
HOP = 16
F_MIN = 0.0
F_MAX = 8000.0
WINDOW_SAMPLES = 256    # stt.frontend.n_samples
FPW = 16                # stt.frontend.nb_max_frames = 2 * Sp

ENC_LAYERS = 2
D = 8
H = 2
FE = 16
SP = 8
DN = 2
IP = D * DN
TPW = SP // DN          # audio tokens per window

DEC_LAYERS = 3
DD = 12
NH = 2
NKV = 1
HD = 8                  # attention width 16, unlike the hidden 12
M = 20
EPS = 1e-5
THETA = 10000.0
PMAX = 512
RESERVE = 448

VOCAB = ["a", "<s>", "</s>", "[INST]", "[/INST]", "[BEGIN_AUDIO]", "[TRANSCRIBE]", "[AUDIO]",
         " ", ":", "."] + [chr(c) for c in range(ord("b"), ord("z") + 1)] + ["T", "G", "E", "F", "ok", "the"]
V = len(VOCAB)
BOS, EOS = 1, 2
AUDIO_ID = 7
# token types: 1 normal, 3 control
TOKEN_TYPES = [1] + [3] * 7 + [1] * (V - 8)


def pid(p):
    return VOCAB.index(p)


LANG_NAMES = {"en": "English", "fr": "French", "de": "German", "es": "Spanish", "it": "Italian",
              "pt": "Portuguese", "nl": "Dutch", "hi": "Hindi"}


def encode(text):
    # raw-bytes vocabulary without merges: one id per character
    return [pid(c) for c in text]


def decode_text(ids):
    return "".join(VOCAB[i] for i in ids if 0 <= i < V)


# ---------------------------------------------------------------- front end
def hz_to_mel(f):
    fs = 200.0 / 3
    if f < 1000:
        return f / fs
    return 1000 / fs + math.log(f / 1000) / (math.log(6.4) / 27)


def mel_to_hz(m):
    fs = 200.0 / 3
    if m < 1000 / fs:
        return fs * m
    return 1000 * math.exp((m - 1000 / fs) * math.log(6.4) / 27)


def filterbank():
    n_freq = N_FFT // 2 + 1
    fk = np.arange(n_freq) * SR / N_FFT
    lo, hi = hz_to_mel(F_MIN), hz_to_mel(F_MAX)
    h = [mel_to_hz(lo + i * (hi - lo) / (N_MELS + 1)) for i in range(N_MELS + 2)]
    fb = np.zeros((N_MELS, n_freq))
    for m in range(N_MELS):
        up = (fk - h[m]) / (h[m + 1] - h[m])
        down = (h[m + 2] - fk) / (h[m + 2] - h[m + 1])
        fb[m] = np.maximum(0, np.minimum(up, down)) * 2 / (h[m + 2] - h[m])
    return fb.astype(np.float32).astype(np.float64)


def window():
    w = np.zeros(N_FFT)
    off = (N_FFT - WIN) // 2
    i = np.arange(WIN)
    w[off:off + WIN] = 0.5 - 0.5 * np.cos(2 * np.pi * i / (WIN - 1))
    return w


def n_windows(n):
    return max(1, (WINDOW_SAMPLES + n - 1) // WINDOW_SAMPLES)


def log_mel(pcm):
    nw = n_windows(len(pcm))
    x = np.zeros(nw * WINDOW_SAMPLES)
    x[:len(pcm)] = pcm
    h = N_FFT // 2
    buf = np.pad(x, h, mode="reflect")
    T = len(x) // HOP + 1
    w = window()
    fb = filterbank()
    power = np.stack([np.abs(np.fft.rfft(buf[t * HOP:t * HOP + N_FFT] * w)) ** 2 for t in range(T)], axis=1)
    power = power.astype(np.float32).astype(np.float64)
    e = fb @ power
    v = np.log10(np.maximum(1e-10, e))
    K = T - 1
    c = 1.5 - 8
    return (np.maximum(v[:, :K], c) + 4) * 0.25, nw


# ---------------------------------------------------------------- encoder
def gelu(x):
    from math import erf
    return 0.5 * x * (1 + np.vectorize(erf)(x / math.sqrt(2)))


def ln(x, w, b):
    # x: (T, C)
    mu = x.mean(axis=-1, keepdims=True)
    var = ((x - mu) ** 2).mean(axis=-1, keepdims=True)
    return (x - mu) / np.sqrt(var + 1e-5) * w + b


def conv1d(x, w, b, stride):
    # x: (C_in, T), w: (C_out, C_in, 3), padding 1
    c_in, T = x.shape
    xp = np.pad(x, ((0, 0), (1, 1)))
    T_out = (T + 2 - 3) // stride + 1
    out = np.zeros((w.shape[0], T_out))
    for t in range(T_out):
        seg = xp[:, t * stride:t * stride + 3]
        out[:, t] = np.einsum("ock,ck->o", w, seg)
    return out + b[:, None]


def softmax(s):
    s = s - s.max(axis=-1, keepdims=True)
    e = np.exp(s)
    return e / e.sum(axis=-1, keepdims=True)


def encode_window(W, mel):
    """mel: (N_MELS, FPW) -> block outputs, enc_out (T, D), proj (TPW, DD)"""
    x = gelu(conv1d(mel, W["enc.conv.0.weight"], W["enc.conv.0.bias"], 1))
    x = gelu(conv1d(x, W["enc.conv.1.weight"], W["enc.conv.1.bias"], 2))
    x = x.T + W["enc.pos_emb.weight"]
    T = x.shape[0]
    hd = D // H
    blocks = []
    for i in range(ENC_LAYERS):
        p = "enc.blocks.%d." % i
        h = ln(x, W[p + "norm_attn.weight"], W[p + "norm_attn.bias"])
        q = h @ W[p + "attn.q.weight"].T + W[p + "attn.q.bias"]
        k = h @ W[p + "attn.k.weight"].T
        v = h @ W[p + "attn.v.weight"].T + W[p + "attn.v.bias"]
        att = np.zeros((T, D))
        for hh in range(H):
            sl = slice(hh * hd, (hh + 1) * hd)
            a = softmax(q[:, sl] @ k[:, sl].T / math.sqrt(hd))
            att[:, sl] = a @ v[:, sl]
        x = x + att @ W[p + "attn.out.weight"].T + W[p + "attn.out.bias"]
        y = ln(x, W[p + "norm_ffn.weight"], W[p + "norm_ffn.bias"])
        y = gelu(y @ W[p + "ffn.fc1.weight"].T + W[p + "ffn.fc1.bias"]) @ W[p + "ffn.fc2.weight"].T + W[p + "ffn.fc2.bias"]
        x = x + y
        blocks.append(x.copy())
    enc = ln(x, W["enc.ln_post.weight"], W["enc.ln_post.bias"])
    stacked = enc.reshape(TPW, IP)
    proj = gelu(stacked @ W["proj.linear_1.weight"].T) @ W["proj.linear_2.weight"].T
    return blocks, enc, proj


def audio_embeds(W, pcm):
    mel, nw = log_mel(pcm)
    embeds = []
    first = None
    for w in range(nw):
        blocks, enc, proj = encode_window(W, mel[:, w * FPW:(w + 1) * FPW])
        if w == 0:
            first = (blocks, enc, proj)
        embeds.append(proj)
    return mel, first, np.concatenate(embeds, axis=0)


# ---------------------------------------------------------------- decoder
def rms(x, w):
    return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + EPS) * w


def rope(x, pos):
    # x: (T, heads, HD), NeoX halves
    half = HD // 2
    inv = THETA ** (-2.0 * np.arange(half) / HD)
    ang = np.asarray(pos)[:, None] * inv[None, :]
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    x1, x2 = x[..., :half], x[..., half:]
    return np.concatenate([x1 * c - x2 * s, x2 * c + x1 * s], axis=-1)


class Decoder:
    def __init__(self, W):
        self.W = W
        self.k = [np.zeros((0, NKV, HD)) for _ in range(DEC_LAYERS)]
        self.v = [np.zeros((0, NKV, HD)) for _ in range(DEC_LAYERS)]

    def forward(self, x, pos0):
        """x: (T, DD) new rows at positions pos0.. -> per-layer outputs, normed rows, logits"""
        W = self.W
        T = x.shape[0]
        pos = np.arange(pos0, pos0 + T)
        outs = []
        g = NH // NKV
        for i in range(DEC_LAYERS):
            p = "dec.blocks.%d." % i
            h = rms(x, W[p + "norm_attn.weight"])
            q = rope((h @ W[p + "attn.q.weight"].T).reshape(T, NH, HD), pos)
            k = rope((h @ W[p + "attn.k.weight"].T).reshape(T, NKV, HD), pos)
            v = (h @ W[p + "attn.v.weight"].T).reshape(T, NKV, HD)
            self.k[i] = np.concatenate([self.k[i], k])
            self.v[i] = np.concatenate([self.v[i], v])
            K, Vv = self.k[i], self.v[i]
            n_kv = K.shape[0]
            att = np.zeros((T, NH, HD))
            mask = np.where(np.arange(n_kv)[None, :] <= pos[:, None], 0.0, -np.inf)
            for hh in range(NH):
                s = q[:, hh] @ K[:, hh // g].T / math.sqrt(HD) + mask
                att[:, hh] = softmax(s) @ Vv[:, hh // g]
            x = x + att.reshape(T, NH * HD) @ W[p + "attn.o.weight"].T
            h2 = rms(x, W[p + "norm_ffn.weight"])
            gt = h2 @ W[p + "ffn.gate.weight"].T
            up = h2 @ W[p + "ffn.up.weight"].T
            x = x + (gt / (1 + np.exp(-gt)) * up) @ W[p + "ffn.down.weight"].T
            outs.append(x.copy())
        hn = rms(x, W["dec.output_norm.weight"])
        logits = hn[-1] @ W["dec.output.weight"].T
        return outs, hn, logits


def argmax(v):
    return int(np.argmax(v))  # first maximum: the lowest index wins


def block_check(tok):
    c = len(tok)
    for L in range(1, 129):
        need = L * max(4, -(-min(max(8 * L, 64), 192) // L))
        if c >= need and all(tok[i] == tok[i - L] for i in range(c - need + L, c)):
            r = c
            while r >= 2 * L and tok[r - L:r] == tok[r - 2 * L:r - L]:
                r -= L
            return L, r
    return None


def tail_trim(tok):
    c = len(tok)
    for k in range(1, 257):
        need = k * max(3, -(-max(3 * k, 32) // k))
        if c >= need and all(tok[i] == tok[i - k] for i in range(c - need + k, c)):
            r = c
            while r >= 2 * k and tok[r - k:r] == tok[r - 2 * k:r - k]:
                r -= k
            return k, r
    return None


def instruction(task, target=None, prompt=None):
    if task == 1:
        name = LANG_NAMES.get(target, target) if target else "English"
        return "Translate this to " + name + "."
    if task == 2 and prompt is not None:
        return prompt
    return None


def build_prompt(A, lang=None, instr=None):
    ids = [BOS, pid("[INST]"), pid("[BEGIN_AUDIO]")] + [AUDIO_ID] * A
    if instr is not None:
        ids += encode(instr) + [pid("[/INST]")]
    else:
        ids += [pid("[/INST]")]
        if lang:
            ids += encode("lang:" + lang)
        ids += [pid("[TRANSCRIBE]")]
    return ids


def run(W, pcm, lang=None, task=0, target=None, prompt=None, cap=PMAX):
    """The single run: dict of arrays and the outcome."""
    mel, (blocks, enc, proj), emb = audio_embeds(W, pcm)
    A = emb.shape[0]
    instr = instruction(task, target, prompt)
    ids = build_prompt(A, lang, instr)
    T = len(ids)
    assert T + RESERVE <= cap
    room = cap - T
    base = min(max(A, RESERVE), room)
    budget = room if task == 2 else base
    e = W["dec.token_embd.weight"][ids]
    inj = np.concatenate([e[:3], emb, e[3 + A:]])
    dec = Decoder(W)
    outs, hn, logits = dec.forward(inj, 0)
    out = {"mel": mel, "enc.out": enc, "proj.out": proj, "audio": emb, "prompt": np.array(ids, float),
           "dec.token_emb": e, "dec.audio_injected": inj, "dec.block.0.out": outs[0],
           "dec.block.mid.out": outs[DEC_LAYERS // 2], "dec.block.last.out": outs[-1],
           "dec.out_before_head": hn, "dec.logits_raw": logits}
    for i, b in enumerate(blocks):
        out["enc.block.%d.out" % i] = b
    gen = [argmax(logits)]
    pos = T
    fired = None
    while len(gen) < budget and gen[-1] != EOS:
        _, _, lg = dec.forward(W["dec.token_embd.weight"][[gen[-1]]], pos)
        if pos == T + 7:
            out["gen8"] = lg
        gen.append(argmax(lg))
        if gen[-1] != EOS:
            fired = block_check(gen)
            if fired:
                gen = gen[:fired[1]]
                break
        pos += 1
    status = 0
    trim = None
    if fired:
        status = 19
    elif gen[-1] != EOS:
        status = 18
        trim = tail_trim(gen)
        if trim:
            gen = gen[:trim[1]]
    toks = gen[:-1] if gen and gen[-1] == EOS else gen
    raw = decode_text(toks)
    out["tokens"] = np.array(gen, float)
    out["stop"] = np.array([status, fired[0] if fired else 0, fired[1] if fired else 0,
                            trim[0] if trim else 0, len(gen), T, A])
    out["raw"] = raw
    return out


def draw_weights(g):
    W = SeededWeights(g)
    W.add("enc.conv.0.weight", (D, N_MELS, 3), 1 / math.sqrt(3 * N_MELS))
    W.add("enc.conv.0.bias", (D,), 0.1)
    W.add("enc.conv.1.weight", (D, D, 3), 1 / math.sqrt(3 * D))
    W.add("enc.conv.1.bias", (D,), 0.1)
    W.add("enc.pos_emb.weight", (SP, D), 0.3)
    W.norm("enc.ln_post", D)
    for i in range(ENC_LAYERS):
        p = "enc.blocks.%d." % i
        W.norm(p + "norm_attn", D)
        W.dense(p + "attn.q", D, D)
        W.dense(p + "attn.k", D, D, bias=False)
        W.dense(p + "attn.v", D, D)
        W.dense(p + "attn.out", D, D)
        W.norm(p + "norm_ffn", D)
        W.dense(p + "ffn.fc1", D, FE)
        W.dense(p + "ffn.fc2", FE, D)
    W.dense("proj.linear_1", IP, DD, bias=False)
    W.dense("proj.linear_2", DD, DD, bias=False)
    W.add("dec.token_embd.weight", (V, DD), 1.0)
    W.add("dec.output.weight", (V, DD), 1.0)
    for i in range(DEC_LAYERS):
        p = "dec.blocks.%d." % i
        W.norm(p + "norm_attn", DD, bias=False)
        W.norm(p + "norm_ffn", DD, bias=False)
        W.dense(p + "attn.q", DD, NH * HD, bias=False)
        W.dense(p + "attn.k", DD, NKV * HD, bias=False)
        W.dense(p + "attn.v", DD, NKV * HD, bias=False)
        W.dense(p + "attn.o", NH * HD, DD, bias=False)
        W.dense(p + "ffn.gate", DD, M, bias=False)
        W.dense(p + "ffn.up", DD, M, bias=False)
        W.dense(p + "ffn.down", M, DD, bias=False)
    W.norm("dec.output_norm", DD, bias=False)
    return W


def recording(g, n, f0):
    t = np.arange(n) / SR
    x = 0.3 * np.sin(2 * np.pi * f0 * t) + 0.1 * g.standard_normal(n)
    return x.astype(np.float32).astype(np.float64)


def add_case(f, name, W, pcm, **kw):
    r = run(W, pcm, **kw)
    for k, v in r.items():
        if k == "raw":
            f.add("ref.%s.text" % name, np.frombuffer(v.encode(), dtype=np.uint8).astype(float))
        else:
            f.add("ref.%s.%s" % (name, k), v)
    print(name, "status", int(r["stop"][0]), "T", int(r["stop"][5]), "A", int(r["stop"][6]),
          "tokens", len(r["tokens"]), repr(r["raw"][:60]))
    return r


def main():
    g = rng(20261217)
    f = Fixture()
    W = draw_weights(g).stored(f)
    a1 = f.add("audio.two_windows", recording(g, 400, 440.0))
    a2 = f.add("audio.one_window", recording(g, 200, 1200.0))
    a3 = f.add("audio.three_windows", recording(g, 513, 700.0))
    add_case(f, "plain", W, a1)
    add_case(f, "short", W, a2)
    add_case(f, "three", W, a3)
    add_case(f, "fr", W, a1, lang="fr")
    add_case(f, "de", W, a1, task=1, target="de")
    add_case(f, "sv", W, a2, task=1, target="sv")
    add_case(f, "en", W, a2, task=1)
    add_case(f, "instruct", W, a2, task=2, prompt="hi go")
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "engine",
                        "arch", "voxtral", "fixtures", "voxtral_indep.fix")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    f.write(os.path.normpath(path))


if __name__ == "__main__":
    main()
