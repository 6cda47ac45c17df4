"""Float64 references of the parakeet live streams, for the fixtures
tests/engine/arch/parakeet/fixtures/parakeet_stream_ref.bin (cache-aware) and
parakeet_buffered_ref.bin (buffered windows).

Cache-aware: the step chunk by chunk with its per-layer caches.

The model is the tiny cache-aware RNN-T file of the stream tests (2 layers, width 16,
2 heads, kernel 3 with a causal convolution, 16 mels, contexts (4, 1), first chunk of
one mel frame plus the right context). The fixture holds every encoder weight under its
model-file name, the test signal, and per chunk c the expected "stream.chunk.<c>.*"
tensors: the chunk's log-mel, the attention-input and convolution caches going in and
coming out of each layer, the new encoder frames and the filled cache length.

Buffered: the same shapes with a symmetric convolution and a plain subsampling, the
window menu left {0, 4}, chunk {1, 2}, right {0, 1} at its default (4, 2, 1). Each
window of left context, chunk and right context (the last one closed with the right
context's length of zeros) is encoded from scratch under the chunk mask; the fixture
holds per window the audio it reads and the chunk frames it decodes.
Run once by hand: /usr/bin/python3 parakeet_stream_ref.py
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from conformer_ref import conv_module, ff_half, layer_norm, pre_encode, rel_attention  # noqa: E402
from enc_dec_ref import encoder_weights  # noqa: E402
from fixture import Fixture, rng  # noqa: E402
import frontend_reference as fr  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "engine", "arch", "parakeet", "fixtures")

D, H, FF, K, CH, NL, MELS = 16, 2, 16, 3, 4, 2, 16
LEFT, RIGHT = 4, 1          # attention context in encoder frames
SUB, FIRST = 8, 1           # subsampling; mel frames of the first chunk before its right context
N_SAMPLES = 16000
NEG = -1e30

MEL_CFG = dict(sample_rate=16000, n_mels=MELS, n_fft=512, win_length=400, hop_length=160, pre_emphasis=0.97,
               f_min=0.0, f_max=8000.0, pad_mode="constant", window="hann_symmetric", normalize="none",
               log_floor=0.0, n_samples=N_SAMPLES)


def positions(first, count, d):
    inv = np.exp(np.arange(0, d, 2) * (-np.log(10000.0) / d))
    rows = np.zeros((count, d))
    for r in range(count):
        p = first - r
        rows[r, 0::2] = np.sin(p * inv)
        rows[r, 1::2] = np.cos(p * inv)
    return rows


def weights(seed):
    """A fixture and the drawer of its weights (batch-norm variances kept positive)."""
    g = rng(seed)
    f = Fixture()

    def add(name, shape, scale, offset=0.0):
        v = offset + scale * g.standard_normal(shape)
        if name.endswith("running_var"):
            v = np.abs(v)
        return f.add(name, v)

    return f, add


def chunk_mask(frames, cache, filled):
    """Query q of the chunk sits at key cache + q; it sees its attention chunk and
    LEFT / (RIGHT + 1) chunks before it, never an unfilled cache slot."""
    h = RIGHT + 1
    e = cache + frames
    m = np.full((frames, e), NEG)
    for q in range(frames):
        c = (cache + q) // h
        lo = max(0, h * (c - LEFT // h), cache - filled)
        m[q, lo:min(e, h * (c + 1))] = 0.0
    return m


def step(blocks, mel, drop, caches, filled):
    """One chunk: mel (MELS, A) -> new frames (T, D); caches updated in place."""
    x = pre_encode(blocks["pre"], mel[None, None], True) * np.sqrt(D)
    x = x[:, drop:]
    t = x.shape[1]
    pos = positions(LEFT + t - 1, LEFT + 2 * t - 1, D)
    mask = chunk_mask(t, LEFT, filled)
    for layer, p in enumerate(blocks["layers"]):
        att_cache, conv_cache = caches[layer]
        y = ff_half(x, p, "ff1_")
        a = layer_norm(y, p["att_norm_w"], p["att_norm_b"])
        keys = np.concatenate([att_cache[None], a], 1)
        y = y + rel_attention(p, H, a, keys, pos, style=1, att_mask=mask)
        c = layer_norm(y, p["conv_norm_w"], p["conv_norm_b"])
        cm, conv_next = conv_module(p, c, K, pad_left=K - 1, pad_right=0, cache=conv_cache)
        y = y + cm
        y = ff_half(y, p, "ff2_")
        x = layer_norm(y, p["out_norm_w"], p["out_norm_b"])
        caches[layer] = (keys[0, -LEFT:], conv_next)
    return x[0], min(LEFT, filled + t)


def cache_aware():
    f, add = weights(43)

    bins = 3  # 16 mels through three causal stride-2 stages: 9, 5, 3
    pe, layers = encoder_weights(add, D, H, FF, K, CH, NL, MELS)
    f.entries = [e for e in f.entries if e[0] != "enc.pre_encode.out.weight"]  # drawn for a plain front
    pe["out_w"] = add("enc.pre_encode.out.weight", (D, CH * bins), 1 / np.sqrt(CH * bins))
    blocks = {"pre": pe, "layers": layers}

    pcm = fr.test_signal(N_SAMPLES)
    f.add("in.pcm", pcm)
    mel = fr.log_mel(MEL_CFG, pcm)  # (MELS, frames) from the whole signal

    # Chunk geometry: later chunks carry SUB + 1 mel frames of context and drop the
    # subsampled frames those make; every chunk leaves RIGHT + 1 encoder frames.
    pre = SUB + 1
    drop = (pre - 1) // SUB + 1
    shift = (RIGHT + 1) * SUB
    lookahead = 2  # mel frames past a chunk that its last frame's window reaches
    usable = N_SAMPLES // 160 - 1
    caches = [(np.zeros((LEFT, D)), np.zeros((K - 1, D))) for _ in range(NL)]
    filled, nxt, c = 0, 0, 0
    while True:
        first = c == 0
        s = RIGHT * SUB + FIRST if first else shift
        if nxt + s + lookahead > usable:
            break
        ctx = 0 if first else pre
        chunk = np.zeros((MELS, ctx + s))
        for k in range(ctx + s):
            a = nxt - ctx + k
            if a >= 0:
                chunk[:, k] = mel[:, a]
        n = "stream.chunk.%d." % c
        f.add(n + "mel_in", chunk)
        for layer in range(NL):
            f.add(n + "cache_lc_in_%d" % layer, caches[layer][0])
            f.add(n + "cache_lt_in_%d" % layer, caches[layer][1].T)
        out, filled = step(blocks, chunk, 0 if first else drop, caches, filled)
        f.add(n + "enc_out", out)
        for layer in range(NL):
            f.add(n + "cache_lc_out_%d" % layer, caches[layer][0])
            f.add(n + "cache_lt_out_%d" % layer, caches[layer][1].T)
        f.add(n + "channel_len", np.array([filled]))
        nxt += s
        c += 1
    f.add("chunks", np.array([c]))
    f.write(os.path.join(OUT, "parakeet_stream_ref.bin"))


def window_mask(n, valid, left, chunk, right):
    m = np.full((n, n), NEG)
    for i in range(n):
        if i >= valid:
            m[i, 0] = 0.0  # a padding query keeps one key so that its row stays finite
            continue
        s = i - i % chunk
        m[i, max(0, s - left):min(n - 1, s + chunk + right - 1, valid - 1) + 1] = 0.0
    return m


def encode_window(pe, layers, mel, valid, window):
    x = pre_encode(pe, mel[None, None], False) * np.sqrt(D)
    n = x.shape[1]
    pos = positions(n - 1, 2 * n - 1, D)
    mask = window_mask(n, valid, *window)
    conv_valid = None
    if valid < n:
        conv_valid = np.zeros((1, 1, n))
        conv_valid[0, 0, :valid] = 1.0
    for p in layers:
        y = ff_half(x, p, "ff1_")
        a = layer_norm(y, p["att_norm_w"], p["att_norm_b"])
        y = y + rel_attention(p, H, a, a, pos, style=1, att_mask=mask)
        c = layer_norm(y, p["conv_norm_w"], p["conv_norm_b"])
        cm, _ = conv_module(p, c, K, valid=conv_valid)
        y = y + cm
        y = ff_half(y, p, "ff2_")
        x = layer_norm(y, p["out_norm_w"], p["out_norm_b"])
    return x[0]


def buffered():
    f, add = weights(121)

    pe, layers = encoder_weights(add, D, H, FF, K, CH, NL, MELS)
    pcm = fr.test_signal(N_SAMPLES)
    f.add("in.pcm", pcm)
    lf, cf, rf = 4, 2, 1
    w_frame = SUB * 160
    ls, cs, rs = lf * w_frame, cf * w_frame, rf * w_frame
    consumed = left_len = chunk_len = carry = 0
    windows = []  # (new samples, final, pad)
    started = False
    while True:
        need = cs + (0 if started else rs)
        if consumed + need > N_SAMPLES:
            break
        windows.append((need, False, 0))
        consumed += need
        started = True
    windows.append((N_SAMPLES - consumed, True, rs))
    consumed = 0
    for c, (o, final, pad) in enumerate(windows):
        x = o + carry
        if final:
            carry, v = 0, x
        else:
            carry, v = x - cs, cs
        u = left_len + chunk_len
        excess = max(0, u + v + carry - ls - cs - rs)
        left_len, chunk_len = u - excess, v + pad
        w = left_len + chunk_len + carry
        end = consumed + o + pad
        audio = np.zeros(w)
        for k in range(w):
            a = end - w + k
            if 0 <= a < N_SAMPLES:
                audio[k] = pcm[a]
        n = "stream.chunk.%d." % c
        f.add(n + "audio_in", audio)
        mel = fr.log_mel(dict(MEL_CFG, n_samples=w), audio.astype(np.float32))
        enc = encode_window(pe, layers, mel, w // w_frame, (lf, cf, rf))
        p0 = left_len // w_frame
        q = len(enc) - p0 if final else min(chunk_len // w_frame, len(enc) - p0)
        f.add(n + "enc_out", enc[p0:p0 + q])
        consumed += o
    f.add("windows", np.array([len(windows)]))
    f.write(os.path.join(OUT, "parakeet_buffered_ref.bin"))


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    cache_aware()
    buffered()
