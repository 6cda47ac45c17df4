"""Float64 reference of a whole voxtral_realtime run of a tiny model, offline and as a
stream. The recording is padded as the run pads it (32 silent audio tokens before, the
delay and 11 tokens after, whole tokens), turned into log-mel features, and goes through
the causal convolution stem (two 3-wide convolutions padded on the left only, the
second of stride 2, exact GELU), the rotary encoder blocks over a sliding window (q and
v biases, no k bias, SwiGLU with a down bias), the final norm and the projector that
stacks four frames per audio token. The time conditioning of the delay (cosine/sine
embedding through each layer's two-layer projection, folded into the feed-forward
norm) feeds the decoder-only model over token embeddings plus audio rows
(grouped-query attention, NeoX rotary positions, SwiGLU, tied head). Greedy decoding
gives the offline output; the teacher-forced pass over the prompt, that output and
filler gives the decoder's middle outputs and the logits of the prompt's last row and
of row P + 7. The stream decodes the same audio rows with the prompt under a causal
mask and every later row over the decoder's window only.
Writes tests/engine/arch/voxtral_realtime/fixtures/voxtral_realtime_ref.bin: every
weight under its model-file name, the recording, and the expected output of each stage
under the engine's dump names. Run once by hand:
/usr/bin/python3 voxtral_realtime_ref.py
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from fixture import Fixture, rng  # noqa: E402
from frontend_reference import log_mel, test_signal  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "engine", "arch", "voxtral_realtime", "fixtures")

# Encoder: layers, width, heads, head size, feed-forward, mel bins, window, stacking.
LE, E, EH, EHD, EF, MELS, WIN, DS = 2, 16, 2, 8, 32, 16, 24, 4
# Decoder: layers, hidden, intermediate, heads, key/value heads, head size, time width, vocabulary.
LD, H, I, NH, NKV, HD, A, V = 2, 32, 64, 4, 2, 8, 16, 304
ENC_EPS, DEC_EPS, ENC_THETA, DEC_THETA = 1e-5, 1e-5, 1e6, 10000.0
HOP, TOKEN_HOPS, LEAD, TAIL = 160, 2 * DS, 32, 11
S = HOP * TOKEN_HOPS  # samples per audio token
N = 12 * S - 300  # the recording: 12 audio tokens, the last one partly silence
DELAY = 30  # the offline run's; the stream is asked for the same
DEC_WINDOW = 48
BOS, EOS, PAD, FILL = 1, 2, 32, 11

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
        # The file stores single precision: compute from the same values.
        v = r.uniform(offset - scale, offset + scale, size=shape).astype(np.float32).astype(np.float64)
        return fx.add(name, v)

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
    p2 = w("proj.linear_2.weight", H, H, scale=2.0 / math.sqrt(H))
    emb = w("dec.token_embd.weight", V, H, scale=0.3)
    emb[PAD] *= 0.02  # a faint padding row: the audio rows choose the tokens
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

    # The recording, padded as the run pads it.
    pcm = (0.5 * test_signal(N)).astype(np.float32)
    fx.add("in.pcm", pcm)
    total = LEAD + (N + S - 1) // S + DELAY + TAIL
    padded = np.zeros(total * S, dtype=np.float32)
    padded[LEAD * S:LEAD * S + N] = pcm
    cfg = dict(sample_rate=16000, n_mels=MELS, n_fft=400, win_length=400, hop_length=HOP, pre_emphasis=0.0,
               f_min=0.0, f_max=8000.0, pad_mode="reflect", window="hann_periodic", normalize="global",
               global_log_mel_max=1.5, n_samples=len(padded), n_out_frames=0)
    mel = log_mel(cfg, padded)  # [mels][frames]: ggml [frames, mels]
    fx.add("enc.mel.in", mel)
    FRAMES = mel.shape[1]

    # Stem: causal left padding.
    xp = np.concatenate([np.zeros((MELS, 2)), mel], axis=1)
    y = np.einsum("cmk,tmk->tc", c0, np.stack([xp[:, t:t + 3] for t in range(FRAMES)])) + b0
    y = gelu(y)  # [FRAMES, E]
    yp = np.concatenate([np.zeros((1, E)), y], axis=0)
    T = FRAMES // 2
    z = np.einsum("cik,tki->tc", c1, np.stack([yp[2 * j:2 * j + 3] for j in range(T)])) + b1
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
    assert n_audio == total
    stacked = x[:n_audio * DS].reshape(n_audio, E * DS)
    audio = gelu(stacked @ p1.T) @ p2.T
    fx.add("proj.out", audio)

    # Time conditioning of DELAY.
    t = np.zeros(H)
    t[:H // 2] = np.cos(inv * DELAY)
    t[H // 2:] = np.sin(inv * DELAY)
    ada = np.stack([(1.0 + l["a2"] @ gelu(l["a1"] @ t)) * l["nf"] for l in layers], axis=0)
    fx.add("ada.scale_all", ada)

    P = DELAY + 1 + LEAD

    def forward(ids, allowed):
        L = len(ids)
        x = emb[ids] + audio[:L]
        out = {"dec.token_emb": emb[ids], "dec.audio_injected": x}
        pos = np.arange(L, dtype=np.float64)
        for i, l in enumerate(layers):
            h = rms(x, l["na"], DEC_EPS)
            q = (h @ l["q"].T).reshape(L, NH, HD)
            k = (h @ l["k"].T).reshape(L, NKV, HD)
            v = (h @ l["v"].T).reshape(L, NKV, HD)
            x = x + attention(rope(q, pos, DEC_THETA), rope(k, pos, DEC_THETA), v, allowed[:L, :L]) @ l["o"].T
            f = rms(x, ada[i], DEC_EPS)
            x = x + (silu(f @ l["g"].T) * (f @ l["u"].T)) @ l["d"].T
            out["dec.block.%d.out" % i] = x
        hn = rms(x, onorm, DEC_EPS)
        out["dec.out_before_head"] = hn
        out["logits"] = hn @ emb.T
        return out

    def greedy(allowed, label):
        """The prompt and one token per audio row from row P - 1 on; end of text stops."""
        ids = [BOS] + [PAD] * (P - 1)
        gaps = []
        while True:
            row = forward(ids, allowed)["logits"][len(ids) - 1]
            top = np.sort(row)[-2:]
            gaps.append(top[1] - top[0])
            tok = int(np.argmax(row))
            if tok == EOS and len(ids) > P:
                break
            ids.append(tok)
            if tok == EOS or len(ids) > n_audio:
                break
        print("%s: %d tokens, smallest top-2 gap %.4f" % (label, len(ids) - P, min(gaps)))
        return ids

    causal = np.tril(np.ones((n_audio, n_audio), dtype=bool))
    offline_ids = greedy(causal, "offline")
    fx.add("out.ids", offline_ids[P:])
    forced = (offline_ids + [FILL] * n_audio)[:n_audio]
    res = forward(forced, causal)
    for name in ("dec.token_emb", "dec.audio_injected", "dec.block.0.out", "dec.block.1.out", "dec.out_before_head"):
        fx.add(name, res[name])
    fx.add("dec.logits_raw", res["logits"][P - 1])
    fx.add("dec.logits_raw.gen8", res["logits"][P + 7])

    # The stream: the prompt under a causal mask, every later row over the window.
    r_, c_ = np.arange(n_audio)[:, None], np.arange(n_audio)[None, :]
    windowed = (c_ <= r_) & ((r_ < P) | (r_ - c_ < DEC_WINDOW))
    stream_ids = greedy(windowed, "stream")
    fx.add("stream.ids", stream_ids[P:])
    res = forward(stream_ids[:P + 8], windowed)
    fx.add("stream.logits_raw", res["logits"][P - 1])
    fx.add("stream.logits_raw.gen8", res["logits"][P + 7])

    os.makedirs(OUT, exist_ok=True)
    fx.write(os.path.join(OUT, "voxtral_realtime_ref.bin"))


if __name__ == "__main__":
    main()
