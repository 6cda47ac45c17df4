"""Float64 reference of the voxtral_realtime recogniser, written from its description
alone: the log-mel front-end ("global" normalisation), the causal convolution stem, the
sliding-window rotary encoder blocks, the stacking projector, the delay-conditioned
decoder (time embedding, per-layer adaptive feed-forward norm scale), the padded offline
run with its fixed prompt and one token per audio token, the stream (its own delay, its
decoder attention window, the audio tokens each feed makes available) and the
teacher-forced pass of the dumps.

It draws a tiny seeded model, runs it on seeded recordings and writes
tests/engine/arch/voxtral_realtime/fixtures/voxtral_realtime_indep.fix: the weights
under their model-file names (the test writes its model file from them), the
recordings, and for each case the stages, the token ids and the texts.

    /usr/bin/python3 tools/reference/voxtral_realtime_indep_ref.py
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
N_FFT = 64
WIN = 48
HOP = 16
F_MIN = 0.0
F_MAX = 8000.0
LOG_MEL_MAX = 1.5

ENC_LAYERS = 2
D = 16            # encoder d_model
EH = 2            # encoder heads (= kv heads)
EHD = 8           # encoder head_dim
EFF = 32          # encoder ffn
ENC_WINDOW = 24   # encoder sliding window (frames)
ENC_THETA = 10000.0
ENC_EPS = 1e-5
DS = 4            # projector downsample factor
LEN_PER_TOK = 8   # mel hops per audio token (= 2 * DS)

DEC_LAYERS = 3
DD = 16           # decoder hidden (= time embed dim)
DH = 4            # decoder heads
DKV = 2           # decoder kv heads
DHD = 4           # decoder head_dim
DFF = 32
ADA = 8           # time.ada_hidden
DEC_THETA = 50000.0
DEC_EPS = 1e-5
DEC_WINDOW = 16   # decoder sliding window (stream)
DEC_MAX_POS = 1024
DEFAULT_DELAY = 6
EMBED_THETA = 10000.0

SPT = LEN_PER_TOK * HOP   # samples per audio token
LEFT_PAD = 32

VOCAB = (["<unk>", "<s>", "</s>"] +
         ["\u2581a", "\u2581b", "\u2581c", "\u2581de", "\u2581la", "\u2581the", "e", "i", "n",
          "o", "s", "t", "\u2581un", "\u2581o", "\u2581si", "ri", "\u2581pe", "\u2581in",
          "\u2581sun", "\u2581now", "\u2581go", "\u2581it", "ing", "ed", "\u2581ok", "<0x41>",
          "\u2581yes", "\u2581no", "\u2581da"] +
         ["[STREAMING_PAD]"] +
         ["\u2581x", "\u2581y", "z", "\u2581up", "\u2581on", "er", "\u2581at", "\u2581be",
          "\u2581we", "\u2581me", "\u2581to", "\u2581so", "\u2581hi", "\u2581ma", "[CTRL]"])
V = len(VOCAB)
BOS, EOS, PAD = 1, 2, 32
CONTROL = {1, 2, 32, V - 1}
# token types: 1 normal, 2 unknown, 3 control, 6 byte
TOKEN_TYPES = [3 if i in CONTROL else 1 for i in range(V)]
TOKEN_TYPES[0] = 2
TOKEN_TYPES[VOCAB.index("<0x41>")] = 6
assert VOCAB[PAD] == "[STREAMING_PAD]" and V == 48


def piece_bytes(i):
    p = VOCAB[i]
    if len(p) == 6 and p.startswith("<0x") and p.endswith(">"):
        return bytes([int(p[3:5], 16)])
    return p.replace("\u2581", " ").encode()


def raw_text(ids):
    return b"".join(piece_bytes(i) for i in ids)


def text_of(ids):
    return b"".join(piece_bytes(i) for i in ids if TOKEN_TYPES[i] != 3).strip(b" \t\n\v\f\r")


# ---------------------------------------------------------------- front-end
def hz_to_mel(f):
    f_sp = 200.0 / 3
    return f / f_sp if f < 1000.0 else 1000.0 / f_sp + math.log(f / 1000.0) / (math.log(6.4) / 27.0)


def mel_to_hz(m):
    f_sp = 200.0 / 3
    lo = 1000.0 / f_sp
    return f_sp * m if m < lo else 1000.0 * math.exp((m - lo) * (math.log(6.4) / 27.0))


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


FB = filterbank()


def log_mel(x):
    """Reflect padding, symmetric Hann window of WIN centred in N_FFT, no pre-emphasis,
    log10 energies, "global" normalisation (the last frame dropped). -> [M, T-1]."""
    n = len(x)
    h = N_FFT // 2
    padded = np.concatenate([x[1:h + 1][::-1], x, x[n - 1 - h:n - 1][::-1]])
    T = n // HOP + 1
    win = np.zeros(N_FFT)
    off = (N_FFT - WIN) // 2
    i = np.arange(WIN)
    win[off:off + WIN] = 0.5 - 0.5 * np.cos(2 * np.pi * i / (WIN - 1))
    frames = np.stack([padded[t * HOP:t * HOP + N_FFT] * win for t in range(T)])
    spectrum = np.fft.rfft(frames, axis=1)
    power = (spectrum.real ** 2 + spectrum.imag ** 2).astype(np.float32).astype(np.float64)
    e = power @ FB.T                               # [T, M]
    lg = np.log10(np.maximum(1e-10, e)).T          # [M, T]
    c = LOG_MEL_MAX - 8.0
    return (np.maximum(lg[:, :T - 1], c) + 4.0) * 0.25


# ---------------------------------------------------------------- blocks
def gelu(x):
    from math import erf
    v = np.vectorize(erf)
    return 0.5 * x * (1.0 + v(x / math.sqrt(2.0)))


def silu(x):
    return x / (1 + np.exp(-x))


def rms(x, w, eps):
    return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + eps) * w


def softmax(s):
    s = s - s.max(axis=-1, keepdims=True)
    e = np.exp(s)
    return e / e.sum(axis=-1, keepdims=True)


def rope(x, pos, theta):
    """x [n, heads, hd] at positions pos [n]; NeoX pairing (i, i + hd/2)."""
    hd = x.shape[-1]
    half = hd // 2
    inv = theta ** (-2.0 * np.arange(half) / hd)
    ang = np.asarray(pos, dtype=np.float64)[:, None] * inv[None, :]
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return np.concatenate([a * c - b * s, a * s + b * c], axis=-1)


def stem(W, mel):
    """mel [M, F] -> [T_enc, D]: causal convolutions (2 and 1 zero frames on the left)."""
    x = mel.T                                       # [F, M]
    F = x.shape[0]
    w0, b0 = W["enc.conv.0.weight"], W["enc.conv.0.bias"]   # [D, M, 3]
    xp = np.concatenate([np.zeros((2, N_MELS)), x])
    y = np.zeros((F, D))
    for k in range(3):
        y += xp[k:k + F] @ w0[:, :, k].T
    y = gelu(y + b0)
    w1, b1 = W["enc.conv.1.weight"], W["enc.conv.1.bias"]
    yp = np.concatenate([np.zeros((1, D)), y])
    T = F // 2
    z = np.zeros((T, D))
    for k in range(3):
        z += yp[k:k + 2 * T:2] @ w1[:, :, k].T
    return gelu(z + b1)


def encoder(W, mel):
    out = {}
    x = stem(W, mel)
    out["enc.embedder.out"] = x
    T = x.shape[0]
    pos = np.arange(T)
    for i in range(ENC_LAYERS):
        p = "enc.blocks.%d." % i
        h = rms(x, W[p + "norm_attn.weight"], ENC_EPS)
        q = (h @ W[p + "attn.q.weight"].T + W[p + "attn.q.bias"]).reshape(T, EH, EHD)
        k = (h @ W[p + "attn.k.weight"].T).reshape(T, EH, EHD)
        v = (h @ W[p + "attn.v.weight"].T + W[p + "attn.v.bias"]).reshape(T, EH, EHD)
        q, k = rope(q, pos, ENC_THETA), rope(k, pos, ENC_THETA)
        att = np.zeros((T, EH, EHD))
        for r in range(T):
            lo = max(0, r - ENC_WINDOW + 1)
            for hh in range(EH):
                s = k[lo:r + 1, hh] @ q[r, hh] / math.sqrt(EHD)
                att[r, hh] = softmax(s) @ v[lo:r + 1, hh]
        x = x + att.reshape(T, EH * EHD) @ W[p + "attn.out.weight"].T + W[p + "attn.out.bias"]
        h = rms(x, W[p + "norm_ffn.weight"], ENC_EPS)
        f = silu(h @ W[p + "ffn.gate.weight"].T) * (h @ W[p + "ffn.up.weight"].T)
        x = x + f @ W[p + "ffn.down.weight"].T + W[p + "ffn.down.bias"]
        out["enc.block.%d.out" % i] = x
    x = rms(x, W["enc.final_norm.weight"], ENC_EPS)
    out["enc.out"] = x
    n_audio = T // DS
    st = x[:n_audio * DS].reshape(n_audio, DS * D)
    out["proj.out"] = gelu(st @ W["proj.linear_1.weight"].T) @ W["proj.linear_2.weight"].T
    return out


# ---------------------------------------------------------------- decoder
def ada_scale(W, n):
    half = DD // 2
    inv = W["dec.time_embed.inv_freq"]
    t = np.zeros(DD)
    a = inv * float(n)
    t[:half] = np.cos(a).astype(np.float32)
    t[half:2 * half] = np.sin(a).astype(np.float32)
    out = []
    for i in range(DEC_LAYERS):
        p = "dec.blocks.%d." % i
        u = W[p + "ada.linear_2.weight"] @ gelu(W[p + "ada.linear_1.weight"] @ t)
        out.append((1.0 + u) * W[p + "norm_ffn.weight"])
    return t, out


class Decoder:
    """One position at a time; keys and values of every position kept. `window` limits
    the attention of positions from `window_from` on to the last `window` positions."""

    def __init__(self, W, delay, window=None, window_from=0):
        self.W = W
        self.scale = ada_scale(W, delay)[1]
        self.window = window
        self.window_from = window_from
        self.K = [[] for _ in range(DEC_LAYERS)]
        self.Vv = [[] for _ in range(DEC_LAYERS)]

    def forward(self, tok, audio_row, p, taps=None):
        W = self.W
        te = W["dec.token_embd.weight"][tok]
        x = te + audio_row
        if taps is not None:
            taps.setdefault("dec.token_emb", []).append(te)
            taps.setdefault("dec.audio_injected", []).append(x)
        lo = 0
        if self.window is not None and p >= self.window_from:
            lo = max(0, p - self.window + 1)
        g = DH // DKV
        for i in range(DEC_LAYERS):
            b = "dec.blocks.%d." % i
            h = rms(x, W[b + "norm_attn.weight"], DEC_EPS)
            q = rope((h @ W[b + "attn.q.weight"].T).reshape(1, DH, DHD), [p], DEC_THETA)[0]
            k = rope((h @ W[b + "attn.k.weight"].T).reshape(1, DKV, DHD), [p], DEC_THETA)[0]
            v = (h @ W[b + "attn.v.weight"].T).reshape(DKV, DHD)
            self.K[i].append(k)
            self.Vv[i].append(v)
            Ks = np.stack(self.K[i][lo:p + 1])
            Vs = np.stack(self.Vv[i][lo:p + 1])
            att = np.zeros((DH, DHD))
            for hh in range(DH):
                s = Ks[:, hh // g] @ q[hh] / math.sqrt(DHD)
                att[hh] = softmax(s) @ Vs[:, hh // g]
            x = x + att.reshape(DH * DHD) @ W[b + "attn.o.weight"].T
            h = rms(x, 1.0, DEC_EPS) * self.scale[i]
            f = silu(h @ W[b + "ffn.gate.weight"].T) * (h @ W[b + "ffn.up.weight"].T)
            x = x + f @ W[b + "ffn.down.weight"].T
            if taps is not None and i in (0, DEC_LAYERS // 2, DEC_LAYERS - 1):
                taps.setdefault("dec.block.%d.out" % i, []).append(x)
        hn = rms(x, W["dec.output_norm.weight"], DEC_EPS)
        if taps is not None:
            # The head's input: the last layer's output after the output norm.
            taps.setdefault("dec.out_before_head", []).append(hn)
        return W["dec.token_embd.weight"] @ hn


def margin(logits):
    s = np.sort(logits)
    return s[-1] - s[-2]


def greedy(W, emb, delay, n_positions, window=None, stop_at=None):
    """The prompt (bos, delay + 32 pads) over audio rows 0..P-1, then one token per
    position up to `stop_at` input positions (default: every row). Returns the tokens
    (the first for position P; an end-of-sequence token ends the list and is kept
    last), the logits of position P-1 and P+7 and the smallest arg-max margin."""
    P = delay + LEFT_PAD + 1
    dec = Decoder(W, delay, window, window_from=P)
    prompt = [BOS] + [PAD] * (P - 1)
    logits = None
    for p in range(P):
        logits = dec.forward(prompt[p], emb[p], p)
    out = {"prefix": logits}
    mins = [margin(logits)]
    tok = int(np.argmax(logits))
    tokens = [tok]
    stop = n_positions if stop_at is None else stop_at
    p = P
    while tok != EOS and p < stop:
        lg = dec.forward(tok, emb[p], p)
        if p == P + 7:
            out["gen8"] = lg
        mins.append(margin(lg))
        tok = int(np.argmax(lg))
        tokens.append(tok)
        p += 1
    return tokens, out, min(mins)


def teacher_forced(W, emb, tokens, delay):
    n = emb.shape[0]
    P = delay + LEFT_PAD + 1
    ids = ([BOS] + [PAD] * (P - 1) + [t for t in tokens if t != EOS])[:n]
    ids += [11] * (n - len(ids))
    dec = Decoder(W, delay)
    taps = {}
    rows = []
    for p in range(n):
        rows.append(dec.forward(ids[p], emb[p], p, taps))
    taps = {k: np.stack(v) for k, v in taps.items()}
    taps["dec.logits_raw"] = rows[P - 1]
    if P + 7 < n:
        taps["dec.logits_raw.gen8"] = rows[P + 7]
    return taps


# ---------------------------------------------------------------- runs
def padded(pcm, delay):
    n = len(pcm)
    n_tok = LEFT_PAD + (n + SPT - 1) // SPT + delay + 11
    buf = np.zeros(n_tok * SPT)
    buf[LEFT_PAD * SPT:LEFT_PAD * SPT + n] = pcm
    return buf


def offline(W, pcm):
    buf = padded(pcm, 30)
    mel = log_mel(buf)
    enc = encoder(W, mel)
    enc["enc.mel.in"] = mel              # the front-end output as it is, band-major [M, frames]
    emb = enc["proj.out"]
    tokens, lg, mn = greedy(W, emb, 30, emb.shape[0])
    return enc, tokens, kept_list(tokens), mn


def kept_list(tokens):
    """The output list: the first token is kept even when it ends the sequence; a later
    end-of-sequence token ends decoding without being kept."""
    if len(tokens) > 1 and tokens[-1] == EOS:
        return tokens[:-1]
    return list(tokens)


def stream_counts(n_total_fed, feeds, delay, step_ms=0):
    """The audio tokens available after each feed (a step on every feed: step_ms 0) and
    at finalize, from the front-end's frame arithmetic. Returns (per feed, final)."""
    lead = LEFT_PAD * SPT
    mfd = 0
    tokens_done = 0
    total = 0
    per = []
    for f in feeds:
        total += f
        start_frame = max(mfd - 4, 0)
        start = start_frame * HOP
        end = lead + total
        if end > start:
            T = (end - start) // HOP + 1
            avail = start_frame + (T - 1)
            avail = min(avail, max((end - WIN) // HOP + 1, 0))
            if avail > 4:
                n_tok = (avail - mfd) // (2 * DS)
                mfd += 2 * DS * n_tok
                tokens_done += n_tok
        per.append(tokens_done)
    start_frame = max(mfd - 4, 0)
    end = lead + ((total + SPT - 1) // SPT + delay + 11) * SPT
    T = (end - start_frame * HOP) // HOP + 1
    avail = start_frame + T - 1
    final_count = (avail // 2) // DS
    n_tok = (avail - mfd) // (2 * DS)
    tokens_done += n_tok
    assert total == n_total_fed
    return per, min(final_count, tokens_done)


def stream_texts(tokens, P, counts):
    """The text after a step that has `count` audio tokens: the first count - P + 1
    tokens (none before the prompt fits), the end-of-sequence token dropped."""
    out = []
    for a in counts:
        if a < P:
            out.append(b"")
            continue
        out.append(text_of(kept_list(tokens[:a - P + 1])))
    return out


# ---------------------------------------------------------------- model
def draw_weights(g):
    W = SeededWeights(g)

    def lin(name, n_in, n_out, bias=False, gain=1.0):
        W.add(name + ".weight", (n_out, n_in), gain / math.sqrt(n_in))
        if bias:
            W.add(name + ".bias", (n_out,), 0.1)

    W.add("enc.conv.0.weight", (D, N_MELS, 3), 1 / math.sqrt(3 * N_MELS))
    W.add("enc.conv.0.bias", (D,), 0.1)
    W.add("enc.conv.1.weight", (D, D, 3), 1 / math.sqrt(3 * D))
    W.add("enc.conv.1.bias", (D,), 0.1)
    W.add("enc.final_norm.weight", (D,), 0.1, 1.0)
    for i in range(ENC_LAYERS):
        p = "enc.blocks.%d." % i
        W.add(p + "norm_attn.weight", (D,), 0.1, 1.0)
        lin(p + "attn.q", D, EH * EHD, bias=True, gain=2.0)
        lin(p + "attn.k", D, EH * EHD, gain=2.0)
        lin(p + "attn.v", D, EH * EHD, bias=True)
        lin(p + "attn.out", EH * EHD, D, bias=True)
        W.add(p + "norm_ffn.weight", (D,), 0.1, 1.0)
        lin(p + "ffn.gate", D, EFF)
        lin(p + "ffn.up", D, EFF)
        lin(p + "ffn.down", EFF, D, bias=True)
    lin("proj.linear_1", DS * D, DD)
    lin("proj.linear_2", DD, DD, gain=float(os.environ.get("VXR_PG", "3.0")))
    W.add("dec.token_embd.weight", (V, DD), float(os.environ.get("VXR_EG", "0.6")))
    for i in range(DEC_LAYERS):
        p = "dec.blocks.%d." % i
        W.add(p + "norm_attn.weight", (DD,), 0.1, 1.0)
        W.add(p + "norm_ffn.weight", (DD,), 0.1, 1.0)
        lin(p + "attn.q", DD, DH * DHD, gain=2.0)
        lin(p + "attn.k", DD, DKV * DHD, gain=2.0)
        lin(p + "attn.v", DD, DKV * DHD)
        lin(p + "attn.o", DH * DHD, DD)
        lin(p + "ffn.gate", DD, DFF)
        lin(p + "ffn.up", DD, DFF)
        lin(p + "ffn.down", DFF, DD)
        lin(p + "ada.linear_1", DD, ADA)
        lin(p + "ada.linear_2", ADA, DD, gain=0.5)
    W.add("dec.output_norm.weight", (DD,), 0.1, 1.0)
    # Not the frequencies time.embed_theta would give: the run must read the tensor.
    W["dec.time_embed.inv_freq"] = 1.3 * EMBED_THETA ** (-np.arange(DD // 2) / (DD // 2))
    return W


def recording(g, n):
    """Pieces of 200 samples, each a tone of its own frequency and loudness over a
    little noise, so that neighbouring audio tokens differ."""
    x = np.zeros(n)
    phase = 0.0
    for a in range(0, n, 200):
        m = min(200, n - a)
        f0 = 150 + 3500 * g.random()
        amp = 0.05 + 0.5 * g.random()
        t = np.arange(m)
        x[a:a + m] = amp * np.sin(phase + 2 * np.pi * f0 * t / SAMPLE_RATE)
        phase += 2 * np.pi * f0 * m / SAMPLE_RATE
    x = x + 0.03 * g.standard_normal(n)
    return x.astype(np.float32).astype(np.float64)


def add_text(f, name, ids, with_raw=True):
    f.add(name + ".tokens", np.array(ids, dtype=np.float64))
    f.add(name + ".text", np.frombuffer(text_of(ids), dtype=np.uint8).astype(np.float64))
    if with_raw:
        f.add(name + ".raw", np.frombuffer(raw_text(ids), dtype=np.uint8).astype(np.float64))


def formula_recording(n, seed):
    """A recording the test rebuilds sample for sample (integer steps, then one double
    expression per sample, rounded to float): pieces of 200 samples, each a triangle
    wave of its own period and loudness, over a little noise."""
    st = seed
    out = np.zeros(n, dtype=np.float32)
    period, amp = 8, 0.0
    for i in range(n):
        if i % 200 == 0:
            st = (st * 1103515245 + 12345) % 2147483648
            period = 8 + (st >> 16) % 120
            st = (st * 1103515245 + 12345) % 2147483648
            amp = (32 + (st >> 16) % 480) / 1024.0
        st = (st * 1103515245 + 12345) % 2147483648
        noise = ((st >> 16) % 2001 - 1000) / 32768.0
        ph = i % period
        out[i] = np.float32(amp * (abs(2 * ph - period) * 2.0 / period - 1.0) + noise)
    return out.astype(np.float64)


RING_SAMPLES = 262600
RING_SEED = 4242

FEED = 700


def main():
    seed = int(os.environ.get("VXR_SEED", "6316"))
    g = rng(seed)
    f = Fixture()
    W = draw_weights(g).stored(f)
    # The front-end's own filterbank and window, for a file that carries them.
    f.add("ref.frontend.mel_filterbank", FB.reshape(-1))
    f.add("ref.frontend.window", 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(WIN) / (WIN - 1)))
    audios = {"audio": 2000, "audio_b": 2900, "audio_c": 1000}
    pcms = {}
    for k, n in audios.items():
        pcms[k] = recording(g, n)
        f.add(k, pcms[k])
    margins = []
    # Offline runs (delay 30, every position attends to all earlier ones).
    for k, pcm in pcms.items():
        enc, tokens, kept, mn = offline(W, pcm)
        margins.append((k, mn))
        pre = "ref.off.%s" % k
        if k == "audio":
            for name, v in enc.items():
                f.add(pre + "." + name, v)
            taps = teacher_forced(W, enc["proj.out"], tokens, 30)
            for name, v in taps.items():
                f.add(pre + "." + name, v)
        f.add(pre + ".n_audio", np.array([enc["proj.out"].shape[0]]))
        add_text(f, pre, kept)
        print("%-8s n_audio=%d tokens=%d eos=%s margin=%.4g text=%r" %
              (k, enc["proj.out"].shape[0], len(tokens), tokens[-1] == EOS, mn, text_of(kept)))
    # Streams: feeds of FEED samples with a step on every feed.
    for delay, window, label in ((DEFAULT_DELAY, DEC_WINDOW, "d6"), (30, DEC_WINDOW, "d30"),
                                 (3, DEC_WINDOW, "d3")):
        pcm = pcms["audio"]
        buf = padded(pcm, delay)
        emb = encoder(W, log_mel(buf))["proj.out"]
        feeds = [FEED] * (len(pcm) // FEED) + ([len(pcm) % FEED] if len(pcm) % FEED else [])
        per, final = stream_counts(len(pcm), feeds, delay)
        tokens, lg, mn = greedy(W, emb, delay, emb.shape[0], window=window, stop_at=final)
        margins.append(("stream " + label, mn))
        P = delay + LEFT_PAD + 1
        pre = "ref.stream.%s" % label
        ids = kept_list(tokens)
        add_text(f, pre, ids)
        f.add(pre + ".counts", np.array(per + [final], dtype=np.float64))
        texts = stream_texts(tokens, P, per)
        for i, t in enumerate(texts):
            f.add(pre + ".feed.%d" % i, np.frombuffer(t, dtype=np.uint8).astype(np.float64))
        if label == "d6":
            f.add(pre + ".proj.out", emb)
            f.add(pre + ".logits_raw", lg["prefix"])
            if "gen8" in lg:
                f.add(pre + ".logits_raw.gen8", lg["gen8"])
        print("stream %s P=%d counts=%s final=%d tokens=%d margin=%.4g text=%r" %
              (label, P, per, final, len(tokens), mn, text_of(ids)))
    # A long stream (several encoder chunks, the encoder cache compacted).
    g2 = rng(seed + 1)
    long_pcm = recording(g2, 64000)
    f.add("audio_long", long_pcm)
    buf = padded(long_pcm, DEFAULT_DELAY)
    emb = encoder(W, log_mel(buf))["proj.out"]
    tokens, lg, mn = greedy(W, emb, DEFAULT_DELAY, emb.shape[0], window=DEC_WINDOW)
    margins.append(("long", mn))
    add_text(f, "ref.stream.long", kept_list(tokens))
    f.add("ref.stream.long.n_audio", np.array([emb.shape[0]]))
    print("long n_audio=%d tokens=%d margin=%.4g" % (emb.shape[0], len(tokens), mn))
    # A stream longer than the decoder cache of 2048 positions: the ring wraps.
    ring = formula_recording(RING_SAMPLES, RING_SEED)
    f.add("ref.ring.head", ring[:16])
    buf = padded(ring, DEFAULT_DELAY)
    emb = encoder(W, log_mel(buf))["proj.out"]
    tokens, lg, mn = greedy(W, emb, DEFAULT_DELAY, emb.shape[0], window=DEC_WINDOW)
    margins.append(("ring", mn))
    add_text(f, "ref.stream.ring", kept_list(tokens), with_raw=False)
    f.add("ref.stream.ring.n_audio", np.array([emb.shape[0]]))
    print("ring n_audio=%d tokens=%d margin=%.4g" % (emb.shape[0], len(tokens), mn))
    # The same recording offline: more positions than the first decoder cache holds.
    enc, tokens, kept, mn = offline(W, ring)
    margins.append(("ring offline", mn))
    add_text(f, "ref.off.ring", kept, with_raw=False)
    f.add("ref.off.ring.n_audio", np.array([enc["proj.out"].shape[0]]))
    print("ring offline n_audio=%d tokens=%d margin=%.4g" % (enc["proj.out"].shape[0], len(tokens), mn))
    print("margins:", ", ".join("%s %.4g" % m for m in margins))
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "engine",
                       "arch", "voxtral_realtime", "fixtures", "voxtral_realtime_indep.fix")
    if os.environ.get("VXR_NO_WRITE"):
        return
    os.makedirs(os.path.dirname(out), exist_ok=True)
    f.write(os.path.normpath(out))
    print("wrote", os.path.normpath(out), os.path.getsize(out), "bytes")


if __name__ == "__main__":
    main()
