"""Float64 reference of the whisper recogniser loaded from its older single-file binary
format, written from its description alone: the log-mel front-end over the stored
filterbank and a periodic Hann window, the convolutional stem and pre-norm encoder, the
decoder with self- and cross-attention whose head is the token embedding, language
detection, the decoder prompt, the suppression and timestamp rules, greedy decoding and
sampled temperature fallback with its acceptance tests, segment splitting, the raw text,
the per-window decode records, and the window walk of a long recording. A batch on the
CPU is a sequence of such runs.

The tiny model's weights are not stored: the test's model writer and this script draw
them from one shared generator (splitmix64 seeded by the tensor's legacy name), and the
scripted models override the final norm and one column of the token embedding so that
every position sees the same logits, exactly representable in single precision. The
script writes tests/engine/arch/whisper/fixtures/whisper_legacy_indep.fix with the
recording's reference tensors and, per case, tokens, texts, segments and decode records.

    /usr/bin/python3 tools/reference/whisper_legacy_batch_indep_ref.py
"""
import math
import os
import sys
import zlib

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture import Fixture  # noqa: E402

M64 = (1 << 64) - 1

# ---------------------------------------------------------------- the shared generator


def fnv1a64(s):
    h = 0xCBF29CE484222325
    for b in s.encode():
        h ^= b
        h = (h * 0x100000001B3) & M64
    return h


class SplitMix:
    def __init__(self, seed):
        self.s = seed & M64

    def next(self):
        self.s = (self.s + 0x9E3779B97F4A7C15) & M64
        z = self.s
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
        return z ^ (z >> 31)

    def uniform(self):
        """A value in [-1, 1)."""
        return ((self.next() >> 11) * (1.0 / 9007199254740992.0)) * 2.0 - 1.0


def draw(name, count, seed):
    g = SplitMix(fnv1a64(name) ^ seed)
    return np.array([g.uniform() for _ in range(count)], dtype=np.float64)


def draw_fast(name, count, seed):
    """The same values as draw(), vectorised (splitmix64 is a counter generator)."""
    base = (fnv1a64(name) ^ seed) & M64
    k = np.arange(1, count + 1, dtype=np.uint64)
    with np.errstate(over="ignore"):
        z = np.uint64(base) + k * np.uint64(0x9E3779B97F4A7C15)
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        z = z ^ (z >> np.uint64(31))
    return ((z >> np.uint64(11)).astype(np.float64) * (1.0 / 9007199254740992.0)) * 2.0 - 1.0


def f32(x):
    return np.asarray(x, dtype=np.float64).astype(np.float32).astype(np.float64)


# ---------------------------------------------------------------- geometry of the tiny model
SEED = 6630
N_AUDIO_POS = 1500
E = 8
EH = 2
EL = 2
N_TEXT_POS = 40
D = 8
DH = 2
DL = 2
N_MELS = 80
N_FREQ = 201
N_FFT = 400
HOP = 160
WINDOW_SAMPLES = 480000
WINDOW_FRAMES = 3000

LANGS = ("en zh de es ru ko fr ja pt tr pl ca nl ar sv it id hi fi vi he uk el ms cs ro da hu ta no th "
         "ur hr bg lt la mi ml cy sk te fa lv bn sr az sl kn et mk br eu is hy ne mn bs kk sq sw gl mr "
         "pa si km sn yo so af oc ka be tg sd gu am yi lo uz fo ht ps tk nn mt sa lb my bo tl mg as tt "
         "haw ln ha ba jw su yue").split()

SUPPRESS_EN = [1, 2, 7, 8, 9, 10, 14, 25, 26, 27, 28, 29, 31, 58, 59, 60, 61, 62, 63, 90, 91, 92, 93, 357,
               366, 438, 532, 685, 705, 796, 930, 1058, 1220, 1267, 1279, 1303, 1343, 1377, 1391, 1635,
               1782, 1875, 2162, 2361, 2488, 3467, 4008, 4211, 4600, 4808, 5299, 5855, 6329, 7203, 9609,
               9959, 10563, 10786, 11420, 11709, 11907, 13163, 13697, 13700, 14808, 15306, 16410, 16791,
               17992, 19203, 19510, 20724, 22305, 22935, 27007, 30109, 30420, 33409, 34949, 40283,
               40493, 40549, 47282, 49146]
SUPPRESS_ML = [1, 2, 7, 8, 9, 10, 14, 25, 26, 27, 28, 29, 31, 58, 59, 60, 61, 62, 63, 90, 91, 92, 93, 359,
               503, 522, 542, 873, 893, 902, 918, 922, 931, 1350, 1853, 1982, 2460, 2627, 3246, 3253,
               3268, 3536, 3846, 3961, 4183, 4667, 6585, 6647, 7273, 9061, 9383, 10428, 10929, 11938,
               12033, 12331, 12562, 13793, 14157, 14635, 15265, 15618, 16553, 16604, 18362, 18956,
               20075, 21675, 22520, 26130, 26161, 26435, 28279, 29464, 31650, 32302, 32470, 36865,
               42863, 47425, 49870, 50254]

N_PIECES = 50257  # vocabulary records of the file: the text ids 0..50256


def piece(i):
    """Record i of the file's vocabulary (raw bytes); record 0 is empty."""
    if i == 0:
        return b""
    s = ""
    n = i
    while True:
        s = chr(97 + n % 26) + s
        n //= 26
        if n == 0:
            break
    return (" " + s).encode()


class Ids:
    def __init__(self, n_vocab):
        self.n = n_vocab
        self.multi = n_vocab != 51864
        self.n_lang = n_vocab - 51765 - (1 if self.multi else 0)
        if self.multi:
            self.eot, self.sot = 50257, 50258
            self.translate, self.transcribe = n_vocab - 1507, n_vocab - 1506
            self.prev, self.nospeech, self.notimestamps = n_vocab - 1504, n_vocab - 1503, n_vocab - 1502
            self.tb = n_vocab - 1501
        else:
            self.eot, self.sot = 50256, 50257
            self.translate, self.transcribe = 50357, 50358
            self.prev, self.nospeech, self.notimestamps = 50360, 50361, 50362
            self.tb = 50363
        base = SUPPRESS_ML if self.multi else SUPPRESS_EN
        six = [self.sot, self.translate, self.transcribe, self.transcribe + 1, self.prev, self.nospeech]
        self.suppress = base + six
        self.begin_suppress = [220, self.eot]
        self.langs = LANGS[:self.n_lang] if self.multi else ["en"]
        self.lang_ids = [50259 + i for i in range(self.n_lang)] if self.multi else []


# Legacy tensor names with their ggml extents and how their values are drawn
# (scale, offset); the writer of the test uses the same table.
def tensor_table(n_vocab, n_audio_layer=EL, n_text_layer=DL, n_mels=N_MELS):
    t = []

    def add(name, ne, scale, offset=0.0):
        t.append((name, ne, scale, offset))

    add("encoder.positional_embedding", (E, N_AUDIO_POS), 0.5)
    add("encoder.conv1.weight", (3, n_mels, E), 1.5 / math.sqrt(3 * n_mels))
    add("encoder.conv1.bias", (1, E), 0.1)
    add("encoder.conv2.weight", (3, E, E), 1.5 / math.sqrt(3 * E))
    add("encoder.conv2.bias", (1, E), 0.1)
    for l in range(n_audio_layer):
        b = "encoder.blocks.%d." % l
        add(b + "attn_ln.weight", (E,), 0.1, 1.0)
        add(b + "attn_ln.bias", (E,), 0.1)
        for nm in ("query", "key", "value", "out"):
            add(b + "attn.%s.weight" % nm, (E, E), 1.5 / math.sqrt(E))
            if nm != "key":
                add(b + "attn.%s.bias" % nm, (E,), 0.1)
        add(b + "mlp_ln.weight", (E,), 0.1, 1.0)
        add(b + "mlp_ln.bias", (E,), 0.1)
        add(b + "mlp.0.weight", (E, 4 * E), 1.5 / math.sqrt(E))
        add(b + "mlp.0.bias", (4 * E,), 0.1)
        add(b + "mlp.2.weight", (4 * E, E), 1.5 / math.sqrt(4 * E))
        add(b + "mlp.2.bias", (E,), 0.1)
    add("encoder.ln_post.weight", (E,), 0.1, 1.0)
    add("encoder.ln_post.bias", (E,), 0.1)
    add("decoder.positional_embedding", (D, N_TEXT_POS), 100.0)
    add("decoder.token_embedding.weight", (D, n_vocab), 24.0)
    for l in range(n_text_layer):
        b = "decoder.blocks.%d." % l
        for ln, att in (("attn_ln", "attn"), ("cross_attn_ln", "cross_attn")):
            add(b + ln + ".weight", (D,), 0.1, 1.0)
            add(b + ln + ".bias", (D,), 0.1)
            for nm in ("query", "key", "value", "out"):
                add(b + "%s.%s.weight" % (att, nm), (D, D), 1.5 / math.sqrt(D))
                if nm != "key":
                    add(b + "%s.%s.bias" % (att, nm), (D,), 0.1)
        add(b + "mlp_ln.weight", (D,), 0.1, 1.0)
        add(b + "mlp_ln.bias", (D,), 0.1)
        add(b + "mlp.0.weight", (D, 4 * D), 1.5 / math.sqrt(D))
        add(b + "mlp.0.bias", (4 * D,), 0.1)
        add(b + "mlp.2.weight", (4 * D, D), 1.5 / math.sqrt(4 * D))
        add(b + "mlp.2.bias", (D,), 0.1)
    add("decoder.ln.weight", (D,), 0.1, 1.0)
    add("decoder.ln.bias", (D,), 0.1)
    return t


SPECIAL_ROW_SCALE = 0.25  # rows from the start of transcript up to the first timestamp


def tensor_values(name, ne, scale, offset, ids):
    n = int(np.prod(ne))
    v = draw_fast(name, n, SEED)
    if name == "decoder.token_embedding.weight":
        rows = np.arange(ne[1])
        s = np.where((rows >= ids.sot) & (rows < ids.tb), scale * SPECIAL_ROW_SCALE, scale)
        out = offset + v.reshape(ne[1], ne[0]) * s[:, None]
        return f32(out)
    return f32(offset + scale * v).reshape(tuple(reversed(ne)))


def filterbank():
    """The stored filterbank: band m weighs bins 2m .. 2m + 11 (|u| / 50)."""
    u = np.abs(draw_fast("mel_filters", N_MELS * N_FREQ, SEED)).reshape(N_MELS, N_FREQ)
    fb = np.zeros((N_MELS, N_FREQ))
    for m in range(N_MELS):
        lo = 2 * m
        hi = min(N_FREQ, lo + 12)
        fb[m, lo:hi] = u[m, lo:hi] * 0.02
    return f32(fb)


def recording(name, n):
    v = draw_fast(name, n, SEED)
    i = np.arange(n)
    env = (i % 4000) / 4000.0
    return f32(0.25 * v * env)


def long_recording(base, n):
    i = np.arange(n)
    half = ((i // len(base)) % 2) == 1
    return np.where(half, base[i % len(base)] * 0.5, base[i % len(base)])


# ---------------------------------------------------------------- scripted logits
# (id, logit) pairs; every other id gets DEFAULT. The writer puts them in column 0 of the
# token embedding and makes the final norm produce e0.
SCRIPT_DEFAULT = -16.0


def scripts(ids):
    t0 = ids.tb
    X, Y, Z = 1000, 2000, 3000
    return {
        # Nothing is said: no-speech dominates the start position and every text id ties.
        "silent": {"default": 0.0, ids.nospeech: 24.0, ids.eot: -4.0},
        # A token that repeats until the context is full compresses well: every temperature
        # is tried, sampling with the run's generator.
        "fallback": {"default": SCRIPT_DEFAULT, X: 2.0, Y: 1.5, Z: 1.25, ids.eot: 0.5},
        # Timestamps: text between timestamp pairs, the window left open at the end.
        # The first timestamp: the best one lies beyond the default limit of 50 steps.
        "stamps": {"default": -30.0, X: 1.0, ids.eot: 0.5, t0 + 10: 3.0, t0 + 100: 4.0, t0 + 200: 2.5},
    }


def script_logits(sc, ids):
    l = np.full(ids.n, sc["default"])
    for k, v in sc.items():
        if k != "default":
            l[k] = v
    return f32(l)


# ---------------------------------------------------------------- front-end


def hann_periodic():
    j = np.arange(N_FFT)
    return f32(0.5 * (1.0 - np.cos(2.0 * np.pi * j / N_FFT)))


def log_mel(pcm, fb):
    n = len(pcm)
    h = N_FFT // 2
    buf = np.concatenate([pcm[1:h + 1][::-1], pcm, pcm[n - 1 - h:n - 1][::-1]])
    T = n // HOP + 1
    w = hann_periodic()
    idx = np.arange(T)[:, None] * HOP + np.arange(N_FFT)[None, :]
    frames = buf[idx] * w[None, :]
    spectrum = np.fft.rfft(frames, axis=1)
    power = f32(spectrum.real ** 2 + spectrum.imag ** 2)
    e = power @ fb.T  # (T, n_mels)
    v = np.log10(np.maximum(1e-10, e))
    K = T - 1
    v = v[:K]
    c = v.max() - 8.0
    return (np.maximum(v, c) + 4.0) * 0.25  # frame-major (K, n_mels)


# ---------------------------------------------------------------- encoder and decoder


def ln(x, w, b):
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    return (x - mu) / np.sqrt(var + 1e-5) * w + b


def gelu(x):
    return 0.5 * x * (1.0 + np.vectorize(math.erf)(x / math.sqrt(2.0)))


def gelu_fast(x):
    from math import erf
    flat = x.ravel()
    return (0.5 * flat * (1.0 + np.array([erf(t / math.sqrt(2.0)) for t in flat]))).reshape(x.shape)


def softmax(s):
    m = s.max(-1, keepdims=True)
    e = np.exp(s - m)
    return e / e.sum(-1, keepdims=True)


def attention(q, k, v, heads, mask=None):
    Tq, Dm = q.shape
    d = Dm // heads
    scale = float(np.float32(1.0 / math.sqrt(d)))
    out = np.zeros((Tq, Dm))
    for hh in range(heads):
        sl = slice(hh * d, (hh + 1) * d)
        s = q[:, sl] @ k[:, sl].T * scale
        if mask is not None:
            s = s + mask
        out[:, sl] = softmax(s) @ v[:, sl]
    return out


def conv1d(x, w, b, stride):
    """x (T, C_in); w (C_out, C_in, 3); padding 1."""
    T = x.shape[0]
    xp = np.concatenate([np.zeros((1, x.shape[1])), x, np.zeros((1, x.shape[1]))])
    T_out = (T + 2 - 3) // stride + 1
    cols = np.stack([xp[np.arange(T_out) * stride + k] for k in range(3)], axis=2)  # (T_out, C_in, 3)
    return np.einsum("tck,ock->to", cols, w) + b


class Model:
    def __init__(self, n_vocab, script=None):
        self.ids = Ids(n_vocab)
        self.W = {}
        for name, ne, scale, offset in tensor_table(n_vocab):
            self.W[name] = tensor_values(name, ne, scale, offset, self.ids)
        self.W["encoder.conv1.bias"] = self.W["encoder.conv1.bias"].reshape(-1)
        self.W["encoder.conv2.bias"] = self.W["encoder.conv2.bias"].reshape(-1)
        if script is not None:
            emb = self.W["decoder.token_embedding.weight"].copy()
            emb[:, 0] = script_logits(script, self.ids)
            self.W["decoder.token_embedding.weight"] = emb
            self.W["decoder.ln.weight"] = np.zeros(D)
            e0 = np.zeros(D)
            e0[0] = 1.0
            self.W["decoder.ln.bias"] = e0
        self.fb = filterbank()

    def encoder(self, mel):
        W = self.W
        taps = {}
        x = gelu_fast(conv1d(mel, W["encoder.conv1.weight"], W["encoder.conv1.bias"], 1))
        taps["enc.conv1.out"] = x
        x = gelu_fast(conv1d(x, W["encoder.conv2.weight"], W["encoder.conv2.bias"], 2))
        taps["enc.conv2.out"] = x
        T = x.shape[0]
        pos = W["encoder.positional_embedding"][:T]
        taps["enc.pos_emb"] = pos
        x = x + pos
        taps["enc.embed.out"] = x
        for l in range(EL):
            b = "encoder.blocks.%d." % l
            h = ln(x, W[b + "attn_ln.weight"], W[b + "attn_ln.bias"])
            q = h @ W[b + "attn.query.weight"].T + W[b + "attn.query.bias"]
            k = h @ W[b + "attn.key.weight"].T
            v = h @ W[b + "attn.value.weight"].T + W[b + "attn.value.bias"]
            a = attention(q, k, v, EH)
            x = x + a @ W[b + "attn.out.weight"].T + W[b + "attn.out.bias"]
            h = ln(x, W[b + "mlp_ln.weight"], W[b + "mlp_ln.bias"])
            f = gelu_fast(h @ W[b + "mlp.0.weight"].T + W[b + "mlp.0.bias"])
            x = x + f @ W[b + "mlp.2.weight"].T + W[b + "mlp.2.bias"]
            taps["enc.block.%d.out" % l] = x
        y = ln(x, W["encoder.ln_post.weight"], W["encoder.ln_post.bias"])
        taps["enc.final"] = y
        return y, taps

    def cross_kv(self, enc):
        W = self.W
        kv = []
        for l in range(DL):
            b = "decoder.blocks.%d.cross_attn." % l
            kv.append((enc @ W[b + "key.weight"].T, enc @ W[b + "value.weight"].T + W[b + "value.bias"]))
        return kv

    def decode(self, tokens, enc_kv, taps=None):
        """Full decode of the token list from position 0 (causal); rows of raw logits."""
        W = self.W
        n = len(tokens)
        te = W["decoder.token_embedding.weight"][tokens]
        pe = W["decoder.positional_embedding"][:n]
        x = te + pe
        if taps is not None:
            taps["dec.token_emb"] = te
            taps["dec.pos_emb"] = pe
            taps["dec.embed_sum"] = x
        mask = np.triu(np.full((n, n), -np.inf), 1)
        for l in range(DL):
            b = "decoder.blocks.%d." % l
            h = ln(x, W[b + "attn_ln.weight"], W[b + "attn_ln.bias"])
            q = h @ W[b + "attn.query.weight"].T + W[b + "attn.query.bias"]
            k = h @ W[b + "attn.key.weight"].T
            v = h @ W[b + "attn.value.weight"].T + W[b + "attn.value.bias"]
            x = x + attention(q, k, v, DH, mask) @ W[b + "attn.out.weight"].T + W[b + "attn.out.bias"]
            h = ln(x, W[b + "cross_attn_ln.weight"], W[b + "cross_attn_ln.bias"])
            q = h @ W[b + "cross_attn.query.weight"].T + W[b + "cross_attn.query.bias"]
            ck, cv = enc_kv[l]
            x = x + attention(q, ck, cv, DH) @ W[b + "cross_attn.out.weight"].T + W[b + "cross_attn.out.bias"]
            h = ln(x, W[b + "mlp_ln.weight"], W[b + "mlp_ln.bias"])
            f = gelu_fast(h @ W[b + "mlp.0.weight"].T + W[b + "mlp.0.bias"])
            x = x + f @ W[b + "mlp.2.weight"].T + W[b + "mlp.2.bias"]
            if taps is not None:
                taps["dec.block.%d.out" % l] = x
        y = ln(x, W["decoder.ln.weight"], W["decoder.ln.bias"])
        logits = y @ W["decoder.token_embedding.weight"].T
        if taps is not None:
            taps["dec.out_before_head"] = y
            taps["dec.logits_raw"] = logits
        return logits


# ---------------------------------------------------------------- std::mt19937


class MT19937:
    def __init__(self, seed):
        self.mt = [0] * 624
        self.mt[0] = seed & 0xFFFFFFFF
        for i in range(1, 624):
            self.mt[i] = (1812433253 * (self.mt[i - 1] ^ (self.mt[i - 1] >> 30)) + i) & 0xFFFFFFFF
        self.i = 624

    def __call__(self):
        if self.i >= 624:
            mt = self.mt
            for k in range(624):
                y = (mt[k] & 0x80000000) | (mt[(k + 1) % 624] & 0x7FFFFFFF)
                mt[k] = mt[(k + 397) % 624] ^ (y >> 1) ^ (0x9908B0DF if y & 1 else 0)
            self.i = 0
        y = self.mt[self.i]
        self.i += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        y ^= y >> 18
        return y


# ---------------------------------------------------------------- decoding rules

NEG = -np.inf


def greedy_token(l):
    i = int(np.argmax(l))
    fin = l[np.isfinite(l)]
    if len(fin) == 0:
        return i, NEG
    m = fin.max()
    return i, float(l[i] - (math.log(np.exp(fin - m).sum()) + m))


def sample_token(l, T, gen):
    fin = np.isfinite(l)
    if not fin.any():
        return 0
    m = l[fin].max()
    p = np.where(fin, np.exp((np.where(fin, l, m) - m) / T), 0.0)
    S = float(np.cumsum(p)[-1])
    if S > 0:
        a = gen()
        b = gen()
        u = (a + b * 4294967296.0) * (2.0 ** -64)
        if u >= 1.0:
            u = 1.0 - 2.0 ** -53
        u *= S
        c = np.cumsum(p)
        k = int(np.searchsorted(c, u, side="right"))
        return min(k, len(l) - 1)
    return int(np.argmax(l))


def token_logprob(l, i, T):
    s = T if T > 0 else 1.0
    if i < 0 or i >= len(l):
        return NEG
    fin = np.isfinite(l)
    if not fin.any():
        return NEG
    sl = s * l[fin]
    m = sl.max()
    tot = np.exp(sl - m).sum()
    if tot == 0:
        return NEG
    return float(s * l[i] - (math.log(tot) + m))


def is_ts(t, ids):
    return ids.tb <= t < ids.n


def apply_timestamp_rules(l, sampled, ts_on, ids, max_init, margins):
    if not ts_on:
        return
    l[ids.notimestamps] = NEG
    tb = ids.tb
    if not sampled:
        l[:tb] = NEG
        if max_init >= 0:
            l[tb + max_init + 1:] = NEG
    else:
        last = sampled[-1]
        if is_ts(last, ids):
            if len(sampled) == 1 or is_ts(sampled[-2], ids):
                l[tb:] = NEG
            else:
                l[:min(ids.eot, ids.n)] = NEG
        stamps = [t for t in sampled if is_ts(t, ids)]
        if stamps:
            lt = stamps[-1]
            keep_last = is_ts(last, ids) and len(sampled) >= 2 and not is_ts(sampled[-2], ids)
            l[tb:lt] = NEG
            if not keep_last:
                l[lt] = NEG
    ts = l[tb:]
    fin = ts[np.isfinite(ts)]
    mass = NEG if len(fin) == 0 else float(fin.max() + math.log(np.exp(fin - fin.max()).sum()))
    text_max = float(l[:tb].max())
    if np.isfinite(mass) or np.isfinite(text_max):
        margins.append(("ts-mass", abs(mass - text_max) if np.isfinite(mass) and np.isfinite(text_max) else 99))
    if mass > text_max:
        l[:tb] = NEG


def compression_ratio(tokens, n_vocab):
    if not tokens:
        return 0.0
    w = int(math.floor(math.log2(n_vocab) / 8)) + 1 if n_vocab > 1 else 1
    raw = b"".join(int(t).to_bytes(w, "little") for t in tokens)
    c = zlib.compress(raw)
    if not c:
        return 0.0
    return float(np.float32(len(raw) / len(c)))


def decode_text(ids_list):
    return b"".join(piece(t) for t in ids_list if 0 <= t < N_PIECES)


def text_of(tokens, ids):
    return decode_text([t for t in tokens if t <= 50256 and not is_ts(t, ids)]).strip(b" \t\r\n")


def split_segments(T, ids, O, L, ts_on):
    tb = ids.tb
    n = len(T)
    segs, lists = [], []
    if n == 0:
        return segs, lists, L
    pairs = [i + 1 for i in range(n - 1) if is_ts(T[i], ids) and is_ts(T[i + 1], ids)]
    single = n >= 2 and not is_ts(T[n - 2], ids) and is_ts(T[n - 1], ids)
    if not pairs or n == 1:
        lists.append(list(T))
        if ts_on:
            txt = text_of(T, ids)
            if txt:
                w = None
                for t in reversed(T):
                    if is_ts(t, ids) and t != tb:
                        w = t - tb
                        break
                end = O + 20 * w if w is not None else O + 20 * (L // 2)
                segs.append((txt, O, end))
        return segs, lists, L
    slices = list(pairs)
    if single:
        slices.append(n)
    else:
        slices[-1] += 1
    last = 0
    for si, s in enumerate(slices):
        is_last = si == len(slices) - 1
        e = s - 1 if (not is_last or single) else s - 2
        if last < s and is_ts(T[last], ids) and last <= e < n and is_ts(T[e], ids):
            toks = list(T[last:s])
            lists.append(toks)
            txt = text_of(toks, ids)
            if ts_on and txt:
                t0 = O + 20 * (T[last] - tb)
                t1 = O + 20 * (T[e] - tb)
                if T[e] < T[last]:
                    t1 = t0
                segs.append((txt, t0, t1))
        last = s
    if single:
        adv = L
    elif last > 1 and is_ts(T[last - 2], ids):
        adv = 2 * (T[last - 2] - tb)
    else:
        adv = L
    return segs, lists, adv


def timestamp_text(tokens, ids):
    out = b""
    gathered = []
    for t in tokens:
        if t >= ids.tb:
            out += decode_text(gathered)
            gathered = []
            out += ("<|%.2f|>" % ((t - ids.tb) * 0.02)).encode()
        else:
            gathered.append(t)
    return out + decode_text(gathered)


def schedule(t0=0.0, inc=0.2):
    s = [float(np.float32(t0))]
    if inc > 0:
        k = 1
        t = np.float32(t0)
        while True:
            t = np.float32(t + np.float32(inc))
            if t > 1.0001:
                break
            s.append(float(t))
            k += 1
    return s


# ---------------------------------------------------------------- the run


class Options:
    def __init__(self, timestamps=True, language=None, task=0, seed=42, temperature=0.0, increment=0.2,
                 max_initial=1.0, prompt_tokens=None):
        self.timestamps = timestamps
        self.language = language
        self.task = task
        self.seed = seed
        self.temperature = temperature
        self.increment = increment
        self.max_initial = max_initial
        self.prompt_tokens = prompt_tokens or []


def run(model, pcm, opt, taps=None, margins=None):
    ids = model.ids
    if margins is None:
        margins = []
    n_ctx = N_TEXT_POS
    padded = pcm if len(pcm) > WINDOW_SAMPLES else np.concatenate([pcm, np.zeros(WINDOW_SAMPLES - len(pcm))])
    mel = log_mel(padded, model.fb)
    n_frames = mel.shape[0]
    if taps is not None:
        taps["enc.mel.in"] = mel
    gen = MT19937(opt.seed)
    temps = schedule(opt.temperature, opt.increment)
    mi = opt.max_initial
    max_init = int(math.floor(mi / 0.02)) if (math.isfinite(mi) and mi >= 0) else -1
    B = 223
    P = opt.prompt_tokens[-B:] if opt.prompt_tokens else []
    lang_tok = None
    detected = ""
    if ids.multi and opt.language:
        lang_tok = ids.lang_ids[ids.langs.index(opt.language)]
    task_tok = (ids.translate if opt.task == 1 else ids.transcribe) if ids.multi else None
    seek = 0
    text_tokens, all_tokens, segments, infos = [], [], [], []
    first = True
    while seek < n_frames:
        L = min(WINDOW_FRAMES, n_frames - seek)
        block = np.zeros((WINDOW_FRAMES, N_MELS))
        block[:L] = mel[seek:seek + L]
        enc, etaps = model.encoder(block)
        if taps is not None and first:
            taps.update(etaps)
        kv = model.cross_kv(enc)
        if first and ids.multi and lang_tok is None:
            row = model.decode([ids.sot], kv)[0]
            best = None
            for code, t in zip(ids.langs, ids.lang_ids):
                if 0 <= t < ids.n and (best is None or row[t] > row[best[1]]):
                    best = (code, t)
            vals = sorted((row[t] for t in ids.lang_ids), reverse=True)
            margins.append(("lang", vals[0] - vals[1]))
            detected, lang_tok = best
        Q = ([ids.prev] + P) if (P and first) else []
        init = Q + [ids.sot]
        if ids.multi:
            init += [lang_tok, task_tok]
        if not opt.timestamps:
            init += [ids.notimestamps]
        assert len(init) < n_ctx
        n = len(init)
        no_speech = 0.0
        chosen = None
        attempts = []
        for ai, T in enumerate(temps):
            dtaps = {} if (taps is not None and first and ai == 0) else None
            rows = model.decode(init, kv, dtaps)
            if dtaps is not None:
                taps.update(dtaps)
            if ai == 0:
                r = rows[len(Q)]
                m = r.max()
                no_speech = float(math.exp(r[ids.nospeech] - m) / np.exp(r - m).sum())
            l = rows[-1].copy()
            for t in ids.suppress + ids.begin_suppress:
                if 0 <= t < ids.n:
                    l[t] = NEG
            sampled, texts, lps = [], [], []
            apply_timestamp_rules(l, sampled, opt.timestamps, ids, max_init, margins)

            def choose(l):
                if T <= 0:
                    i, lp = greedy_token(l)
                    fin = np.sort(l[np.isfinite(l)])
                    if len(fin) > 1:
                        margins.append(("greedy", fin[-1] - fin[-2]))
                    return i, lp
                i = sample_token(l, T, gen)
                return i, token_logprob(l, i, T)

            tok, lp = choose(l)
            lps.append(lp)
            n_past = n
            ended = False
            seq = list(init)
            for step in range(256):
                if tok == ids.eot:
                    ended = True
                    break
                sampled.append(tok)
                if tok <= 50256 and not is_ts(tok, ids):
                    texts.append(tok)
                if n_past >= n_ctx:
                    break
                seq.append(tok)
                l = model.decode(seq, kv)[-1].copy()
                for t in ids.suppress:
                    if 0 <= t < ids.n:
                        l[t] = NEG
                apply_timestamp_rules(l, sampled, opt.timestamps, ids, max_init, margins)
                tok, lp = choose(l)
                lps.append(lp)
                n_past += 1
            cr = compression_ratio(sampled + ([ids.eot] if ended else []), ids.n)
            avg = float(np.float32(sum(lps) / len(lps)))
            silent = no_speech > 0.6 and avg < -1.0
            accepted = silent or (cr <= 2.4 and avg >= -1.0)
            margins.append(("cr", abs(cr - 2.4)))
            margins.append(("lp", abs(avg + 1.0)))
            attempts.append((T, cr, avg, sampled, texts, silent, ended))
            if accepted:
                chosen = ai
                break
        if chosen is None:
            chosen = len(attempts) - 1
            T, cr, avg, sampled, texts, _, ended = attempts[-1]
            silent = False
        else:
            T, cr, avg, sampled, texts, silent, ended = attempts[chosen]
        infos.append((seek * 10, (seek + L) * 10, T, cr, avg, no_speech, 1 if silent else 0, chosen))
        if silent:
            seek += L
        else:
            segs, lists, adv = split_segments(sampled, ids, seek * 10, L, opt.timestamps)
            segments += segs
            text_tokens += texts
            all_tokens += sampled
            seek += adv if adv >= 1 else L
        first = False
    text = decode_text(text_tokens).strip(b" \t\r\n")
    if not opt.timestamps:
        segments = [(text, 0, 0)]
    raw = timestamp_text(all_tokens, ids)
    return {
        "text": text, "raw": raw, "segments": segments, "language": detected if not opt.language else "",
        "infos": infos, "tokens": all_tokens, "kind": 2 if opt.timestamps else 0,
    }


# ---------------------------------------------------------------- fixture


def add_result(f, name, r):
    pre = "ref.%s." % name
    f.add(pre + "text", np.frombuffer(r["text"], dtype=np.uint8) if r["text"] else np.zeros(0))
    f.add(pre + "raw", np.frombuffer(r["raw"], dtype=np.uint8) if r["raw"] else np.zeros(0))
    lang = r["language"].encode()
    f.add(pre + "language", np.frombuffer(lang, dtype=np.uint8) if lang else np.zeros(0))
    f.add(pre + "kind", [r["kind"]])
    f.add(pre + "tokens", np.array(r["tokens"], dtype=np.float64))
    segs = r["segments"]
    f.add(pre + "segments.n", [len(segs)])
    for i, (txt, t0, t1) in enumerate(segs):
        f.add(pre + "segment.%d.text" % i, np.frombuffer(txt, dtype=np.uint8) if txt else np.zeros(0))
        f.add(pre + "segment.%d.times" % i, [t0, t1])
    info = np.array([list(x) for x in r["infos"]], dtype=np.float64)
    f.add(pre + "infos", info)


def report(name, r, margins):
    def low(kind):
        v = [m for k, m in margins if k == kind]
        return min(v) if v else float("nan")
    print("%-14s text=%r raw=%r segs=%d lang=%r infos=%s" % (name, r["text"][:60], r["raw"][:80],
          len(r["segments"]), r["language"], [(i[2], round(i[3], 3), round(i[4], 3), round(i[5], 3), i[6], i[7])
                                              for i in r["infos"]]))
    print("%14s margins greedy=%.4g ts-mass=%.4g lang=%.4g cr=%.4g lp=%.4g" % (
        "", low("greedy"), low("ts-mass"), low("lang"), low("cr"), low("lp")))


def main():
    f = Fixture()
    multi = Model(51865)
    pcm = recording("audio", 16000)
    pcm2 = recording("audio2", 9600)
    taps = {}
    cases = {}
    m = []
    cases["ts"] = run(multi, pcm, Options(timestamps=True), taps, m)
    report("ts", cases["ts"], m)
    HEAD = 256
    f.add("ref.ts.enc.mel.in.head", taps["enc.mel.in"][:HEAD])
    for k in ("enc.conv1.out", "enc.conv2.out", "enc.pos_emb", "enc.embed.out", "enc.block.0.out",
              "enc.block.1.out", "enc.final"):
        f.add("ref.ts." + k + ".head", taps[k][:HEAD])
    for k in ("dec.token_emb", "dec.pos_emb", "dec.embed_sum", "dec.block.0.out", "dec.block.1.out",
              "dec.out_before_head"):
        f.add("ref.ts." + k, taps[k])
    lr = taps["dec.logits_raw"]
    f.add("ref.ts.dec.logits_raw.last.stride7", lr[-1][::7])
    ls = lr[-1] - (lr[-1].max() + math.log(np.exp(lr[-1] - lr[-1].max()).sum()))
    f.add("ref.ts.dec.logits.last.stride7", ls[::7])
    add_result(f, "ts", cases["ts"])

    for name, pc, opt in (
            ("plain", pcm, Options(timestamps=False)),
            ("ro", pcm, Options(timestamps=True, language="ro")),
            ("translate", pcm, Options(timestamps=False, task=1)),
            ("second", pcm2, Options(timestamps=True)),
    ):
        m = []
        cases[name] = run(multi, pc, opt, None, m)
        report(name, cases[name], m)
        add_result(f, name, cases[name])

    m = []
    pcm_long = long_recording(pcm, 640000)
    cases["long"] = run(multi, pcm_long, Options(timestamps=True), None, m)
    report("long", cases["long"], m)
    add_result(f, "long", cases["long"])

    en = Model(51864)
    for name, pc, opt in (("en", pcm, Options(timestamps=True)), ("en.plain", pcm2, Options(timestamps=False))):
        m = []
        cases[name] = run(en, pc, opt, None, m)
        report(name, cases[name], m)
        add_result(f, name, cases[name])

    ids = multi.ids
    for sname, sc in scripts(ids).items():
        pairs = [sc["default"]]
        for k, v in sc.items():
            if k != "default":
                pairs += [k, v]
        f.add("script.%s" % sname, pairs)
        model = Model(51865, sc)
        variants = {
            "silent": [("silent", Options(timestamps=False))],
            "fallback": [("fallback.seed42", Options(timestamps=False, seed=42)),
                         ("fallback.seed7", Options(timestamps=False, seed=7)),
                         # A batch decoded together seeds slot i with seed + i, and with
                         # 1463005566 + i without a seed.
                         ("fallback.seed43", Options(timestamps=False, seed=43)),
                         ("fallback.seed44", Options(timestamps=False, seed=44)),
                         ("fallback.batch0", Options(timestamps=False, seed=1463005566)),
                         ("fallback.batch1", Options(timestamps=False, seed=1463005567)),
                         ("fallback.ts", Options(timestamps=True, seed=42)),
                         ("fallback.single", Options(timestamps=False, seed=42, increment=0.0)),
                         ("fallback.hot", Options(timestamps=False, seed=42, temperature=1.2))],
            "stamps": [("stamps", Options(timestamps=True)),
                       ("stamps.noinit", Options(timestamps=True, max_initial=-1.0)),
                       ("stamps.init0", Options(timestamps=True, max_initial=0.0))],
        }[sname]
        for name, opt in variants:
            m = []
            cases[name] = run(model, pcm, opt, None, m)
            report(name, cases[name], m)
            add_result(f, name, cases[name])

    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "engine", "arch",
                       "whisper", "fixtures", "whisper_legacy_indep.fix")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    f.write(os.path.normpath(out))
    print("wrote", os.path.normpath(out))


if __name__ == "__main__":
    main()
