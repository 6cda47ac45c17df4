"""Float64 reference of a tiny voxtral_realtime model: the causal convolution stem (two
3-wide convolutions padded on the left only, the second of stride 2, exact GELU), the
rotary encoder blocks over a sliding window (q and v biases, no k bias, SwiGLU with a
down bias), the final norm and the projector that stacks four frames per audio token;
the time conditioning of a delay count (cosine/sine embedding through each layer's
two-layer projection, folded into the feed-forward norm); and the decoder-only model
over token embeddings plus audio rows (grouped-query attention, NeoX rotary positions,
SwiGLU, tied head), teacher-forced over every position. Writes
tests/engine/arch/voxtral_realtime/fixtures/voxtral_realtime_ref.bin: every weight
under its model-file name, the mel input, the ids, and the expected output of each
stage under the engine's dump names. Run once by hand:
/usr/bin/python3 voxtral_realtime_ref.py
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from fixture import Fixture, rng  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "engine", "arch", "voxtral_realtime", "fixtures")

# Encoder: layers, width, heads, head size, feed-forward, mel bins, window, stacking.
LE, E, EH, EHD, EF, MELS, WIN, DS = 2, 16, 2, 8, 32, 16, 24, 4
# Decoder: layers, hidden, intermediate, heads, key/value heads, head size, time width, vocabulary.
LD, H, I, NH, NKV, HD, A, V = 2, 32, 64, 4, 2, 8, 16, 304
ENC_EPS, DEC_EPS, ENC_THETA, DEC_THETA = 1e-5, 1e-5, 1e6, 10000.0
FRAMES = 81  # 40 encoder frames (the odd last mel frame makes none): 10 audio tokens
DELAY = 30

erf = np.frompyfunc(math.erf, 1, 1)


def gelu(x):
    return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)).astype(np.float64))


def silu(x):
    return x / (1.0 + np.exp(-x))


def rms(x, w, eps):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * w


def rope(x, positions, theta):
    """NeoX rotation of x [T, heads, hd] over all hd values."""
    hd = x.shape[-1]
    half = hd // 2
    freq = theta ** (-2.0 * np.arange(half) / hd)
    ang = positions[:, None] * freq[None, :]
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return np.concatenate([a * c - b * s, a * s + b * c], axis=-1)


def softmax(x):
    x = x - np.max(x, axis=-1, keepdims=True)
    e = np.exp(x)
    return e / np.sum(e, axis=-1, keepdims=True)


def attention(q, k, v, allowed):
    """q [T, nh, hd], k and v [S, nkv, hd], allowed [T, S]: [T, nh * hd]."""
    T, nh, hd = q.shape
    group = nh // k.shape[1]
    out = np.zeros((T, nh, hd))
    for h in range(nh):
        s = q[:, h, :] @ k[:, h // group, :].T / math.sqrt(hd)
        s = np.where(allowed, s, -np.inf)
        out[:, h, :] = softmax(s) @ v[:, h // group, :]
    return out.reshape(T, nh * hd)


def main():
    r = rng(42)
    fx = Fixture()

    def w(name, *shape, scale=None, offset=0.0):
        if scale is None:
            scale = 0.24 / math.sqrt(shape[-1])
        return fx.add(name, r.uniform(offset - scale, offset + scale, size=shape))

    # Stem.
    c0 = w("enc.conv.0.weight", E, MELS, 3, scale=0.3 / math.sqrt(3 * MELS))
    b0 = w("enc.conv.0.bias", E, scale=0.05)
    c1 = w("enc.conv.1.weight", E, E, 3, scale=0.6 / math.sqrt(3 * E))
    b1 = w("enc.conv.1.bias", E, scale=0.05)
    fnorm = w("enc.final_norm.weight", E, scale=0.1, offset=1.0)
    blocks = []
    for i in range(LE):
        p = "enc.blocks.%d." % i
        blocks.append(dict(
            na=w(p + "norm_attn.weight", E, scale=0.1, offset=1.0),
            q=w(p + "attn.q.weight", EH * EHD, E), qb=w(p + "attn.q.bias", EH * EHD, scale=0.05),
            k=w(p + "attn.k.weight", EH * EHD, E),
            v=w(p + "attn.v.weight", EH * EHD, E), vb=w(p + "attn.v.bias", EH * EHD, scale=0.05),
            o=w(p + "attn.out.weight", E, EH * EHD), ob=w(p + "attn.out.bias", E, scale=0.05),
            nf=w(p + "norm_ffn.weight", E, scale=0.1, offset=1.0),
            g=w(p + "ffn.gate.weight", EF, E), u=w(p + "ffn.up.weight", EF, E),
            d=w(p + "ffn.down.weight", E, EF), db=w(p + "ffn.down.bias", E, scale=0.05)))
    p1 = w("proj.linear_1.weight", H, E * DS)
    p2 = w("proj.linear_2.weight", H, H)
    emb = w("dec.token_embd.weight", V, H, scale=1.0)
    layers = []
    for i in range(LD):
        p = "dec.blocks.%d." % i
        layers.append(dict(
            na=w(p + "norm_attn.weight", H, scale=0.1, offset=1.0),
            nf=w(p + "norm_ffn.weight", H, scale=0.1, offset=1.0),
            q=w(p + "attn.q.weight", NH * HD, H), k=w(p + "attn.k.weight", NKV * HD, H),
            v=w(p + "attn.v.weight", NKV * HD, H), o=w(p + "attn.o.weight", H, NH * HD),
            g=w(p + "ffn.gate.weight", I, H), u=w(p + "ffn.up.weight", I, H), d=w(p + "ffn.down.weight", H, I),
            a1=w(p + "ada.linear_1.weight", A, H, scale=1.0 / math.sqrt(H)),
            a2=w(p + "ada.linear_2.weight", H, A, scale=1.0 / math.sqrt(A))))
    onorm = w("dec.output_norm.weight", H, scale=0.1, offset=1.0)
    inv = fx.add("dec.time_embed.inv_freq", 10000.0 ** (-2.0 * np.arange(H // 2) / H))

    # Mel input [frames, mels] (frame-major, as the engine's dump holds it after transposing).
    mel = r.uniform(-1.0, 1.0, size=(MELS, FRAMES))
    fx.add("enc.mel.in", mel)  # [mels][frames]: ggml [frames, mels]

    # Stem: causal left padding.
    xp = np.concatenate([np.zeros((MELS, 2)), mel], axis=1)
    y = np.stack([np.einsum("cmk,mk->c", c0, xp[:, t:t + 3]) for t in range(FRAMES)], axis=0) + b0
    y = gelu(y)  # [FRAMES, E]
    yp = np.concatenate([np.zeros((1, E)), y], axis=0)
    T = FRAMES // 2
    z = np.stack([np.einsum("cik,ki->c", c1, yp[2 * j:2 * j + 3]) for j in range(T)], axis=0) + b1
    x = gelu(z)  # [T, E]
    fx.add("enc.embedder.out", x)
    pos = np.arange(T, dtype=np.float64)
    allowed = np.array([[c <= q and q - c < WIN for c in range(T)] for q in range(T)])
    for i, b in enumerate(blocks):
        h = rms(x, b["na"], ENC_EPS)
        q = (h @ b["q"].T + b["qb"]).reshape(T, EH, EHD)
        k = (h @ b["k"].T).reshape(T, EH, EHD)
        v = (h @ b["v"].T + b["vb"]).reshape(T, EH, EHD)
        att = attention(rope(q, pos, ENC_THETA), rope(k, pos, ENC_THETA), v, allowed)
        x = x + att @ b["o"].T + b["ob"]
        h = rms(x, b["nf"], ENC_EPS)
        x = x + (silu(h @ b["g"].T) * (h @ b["u"].T)) @ b["d"].T + b["db"]
        fx.add("enc.block.%d.out" % i, x)
    x = rms(x, fnorm, ENC_EPS)
    fx.add("enc.out", x)
    n_audio = T // DS
    stacked = x[:n_audio * DS].reshape(n_audio, E * DS)
    audio = gelu(stacked @ p1.T) @ p2.T
    fx.add("proj.out", audio)

    # Time conditioning of DELAY.
    t = np.zeros(H)
    t[:H // 2] = np.cos(inv * DELAY)
    t[H // 2:] = np.sin(inv * DELAY)
    ada = np.stack([(1.0 + l["a2"] @ gelu(l["a1"] @ t)) * l["nf"] for l in layers], axis=0)
    fx.add("ada.scale_all", ada)

    # Decoder, teacher-forced over n_audio positions.
    ids = np.array([1] + [32] * 4 + [100, 200, 290, 33, 7])[:n_audio]
    fx.add("in.ids", ids)
    x = emb[ids] + audio
    fx.add("dec.audio_injected", x)
    pos = np.arange(n_audio, dtype=np.float64)
    causal = np.tril(np.ones((n_audio, n_audio), dtype=bool))
    for i, l in enumerate(layers):
        h = rms(x, l["na"], DEC_EPS)
        q = (h @ l["q"].T).reshape(n_audio, NH, HD)
        k = (h @ l["k"].T).reshape(n_audio, NKV, HD)
        v = (h @ l["v"].T).reshape(n_audio, NKV, HD)
        x = x + attention(rope(q, pos, DEC_THETA), rope(k, pos, DEC_THETA), v, causal) @ l["o"].T
        f = rms(x, ada[i], DEC_EPS)
        x = x + (silu(f @ l["g"].T) * (f @ l["u"].T)) @ l["d"].T
        fx.add("dec.block.%d.out" % i, x)
    hn = rms(x, onorm, DEC_EPS)
    fx.add("dec.out_before_head", hn)
    fx.add("dec.logits_all", hn @ emb.T)

    os.makedirs(OUT, exist_ok=True)
    fx.write(os.path.join(OUT, "voxtral_realtime_ref.bin"))


if __name__ == "__main__":
    main()
