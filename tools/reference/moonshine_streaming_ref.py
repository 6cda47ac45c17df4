"""Float64 reference of the streaming moonshine encoder (per-frame normalisation and
compression of the raw samples, linear embedding, two causal stride-2 convolutions,
sliding-window self-attention layers with zero-padded heads), the adapter (learned
positions and a projection to the decoder width), the first decoder step (rotary
self-attention, cross-attention, gated SiLU feed-forward, own output head) and greedy
decoding on to the raw logits of the step at position 20, for
tests/engine/arch/moonshine_streaming/fixtures/moonshine_streaming_ref.bin. The fixture
holds every weight of a tiny model under its model-file name, the audio, and the
expected output of each stage under the engine's dump names.
Run once by hand: /usr/bin/python3 moonshine_streaming_ref.py
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from conformer_ref import layer_norm, silu, softmax  # noqa: E402
from fixture import Fixture, rng  # noqa: E402
from moonshine_ref import attention, conv1d, gelu, rope  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "engine", "arch", "moonshine_streaming",
                   "fixtures")

E, H, HD, FE, LE = 32, 2, 16, 48, 2
D, HDEC, FD, LD, V, P = 24, 2, 32, 2, 40, 32
FRAME = 16
WINDOWS = ((3, 2), (2, 0))
ROT = 0.8
THETA = 10000.0
CMVN_EPS = 1e-6
N = 800  # 50 raw frames, 13 encoder frames
START = 1
EOS = 2
GEN = 20  # the step whose raw logits are dumped


def causal_conv(x, w, b):
    """x (m, Cin): four zero frames before, stride 2 -> (ceil(m / 2), Cout)."""
    xp = np.concatenate([np.zeros((4, x.shape[1])), x])
    return conv1d(xp, w, 2) + b


def window_mask(T, left, right):
    m = np.full((T, T), -np.inf)
    for q in range(T):
        for k in range(T):
            if (k <= q and q - k < left) or (k > q and k - q < right):
                m[q, k] = 0.0
    return m


def masked_attention(q, k, v, h, mask):
    s = np.einsum("nhd,mhd->hnm", q, k) / math.sqrt(h) + mask[None]
    return np.einsum("hnm,mhd->nhd", softmax(s), v).reshape(q.shape[0], -1)


def main():
    f = Fixture()
    w = {}
    g = rng(53)

    def add(name, shape, scale, offset=0.0):
        w[name] = offset + scale * g.standard_normal(shape)
        f.add(name, w[name])
        return w[name]

    add("enc.embedder.comp.log_k", (1,), 0.3)
    add("enc.embedder.linear.weight", (E, FRAME), 1 / math.sqrt(FRAME))
    add("enc.embedder.conv1.weight", (2 * E, E, 5), 1 / math.sqrt(5 * E))
    add("enc.embedder.conv1.bias", (2 * E,), 0.1)
    add("enc.embedder.conv2.weight", (E, 2 * E, 5), 1 / math.sqrt(10 * E))
    add("enc.embedder.conv2.bias", (E,), 0.1)
    add("enc.final_norm.weight", (E,), 0.1, 1.0)
    for l in range(LE):
        p = "enc.blocks.%d." % l
        add(p + "norm_attn.weight", (E,), 0.1, 1.0)
        for n in ("q", "k", "v"):
            add(p + "attn." + n + ".weight", (H * HD, E), 1 / math.sqrt(E))
        add(p + "attn.out.weight", (E, H * HD), 1 / math.sqrt(H * HD))
        add(p + "norm_ffn.weight", (E,), 0.1, 1.0)
        add(p + "ffn.fc1.weight", (FE, E), 1 / math.sqrt(E))
        add(p + "ffn.fc1.bias", (FE,), 0.1)
        add(p + "ffn.fc2.weight", (E, FE), 1 / math.sqrt(FE))
        add(p + "ffn.fc2.bias", (E,), 0.1)
    add("adapter.pos_emb.weight", (P, E), 0.5)
    add("adapter.proj.weight", (D, E), 1 / math.sqrt(E))
    add("dec.token_embd.weight", (V, D), 1.0)
    add("dec.final_norm.weight", (D,), 0.1, 1.0)
    add("dec.lm_head.weight", (V, D), 1 / math.sqrt(D))
    for l in range(LD):
        p = "dec.blocks.%d." % l
        for n in ("norm_self", "norm_cross", "norm_ffn"):
            add(p + n + ".weight", (D,), 0.1, 1.0)
        for a in ("self_attn", "cross_attn"):
            for n in ("q", "k", "v", "out"):
                add(p + a + "." + n + ".weight", (D, D), 1 / math.sqrt(D))
        add(p + "ffn.fc1.weight", (2 * FD, D), 1 / math.sqrt(D))
        add(p + "ffn.fc1.bias", (2 * FD,), 0.1)
        add(p + "ffn.fc2.weight", (D, FD), 1 / math.sqrt(FD))
        add(p + "ffn.fc2.bias", (D,), 0.1)

    t = np.arange(N) / 16000.0
    audio = 0.5 * np.sin(2 * np.pi * 220 * t) + 0.1 * g.standard_normal(N)
    f.add("in.audio", audio)

    # Embedder.
    x = audio.reshape(-1, FRAME)
    x = (x - x.mean(axis=1, keepdims=True)) / np.sqrt(x.var(axis=1, keepdims=True) + CMVN_EPS)
    f.add("enc.embedder.cmvn.out", x)
    x = np.arcsinh(x * math.exp(w["enc.embedder.comp.log_k"][0]))
    f.add("enc.embedder.comp.out", x)
    x = silu(x @ w["enc.embedder.linear.weight"].T)
    f.add("enc.embedder.linear.out", x)
    x = silu(causal_conv(x, w["enc.embedder.conv1.weight"], w["enc.embedder.conv1.bias"]))
    f.add("enc.embedder.conv1.out", x)
    x = causal_conv(x, w["enc.embedder.conv2.weight"], w["enc.embedder.conv2.bias"])
    f.add("enc.embedder.conv2.out", x)
    T = x.shape[0]

    for l in range(LE):
        p = "enc.blocks.%d." % l
        a = layer_norm(x, w[p + "norm_attn.weight"])
        q, k, v = ((a @ w[p + "attn." + n + ".weight"].T).reshape(T, H, HD) for n in ("q", "k", "v"))
        o = masked_attention(q, k, v, HD, window_mask(T, *WINDOWS[l]))
        x = x + o @ w[p + "attn.out.weight"].T
        y = gelu(layer_norm(x, w[p + "norm_ffn.weight"]) @ w[p + "ffn.fc1.weight"].T + w[p + "ffn.fc1.bias"])
        x = x + y @ w[p + "ffn.fc2.weight"].T + w[p + "ffn.fc2.bias"]
        f.add("enc.block.%d.out" % l, x)
    enc = layer_norm(x, w["enc.final_norm.weight"])
    f.add("enc.final", enc)

    pe = w["adapter.pos_emb.weight"][:T]
    f.add("adapter.pos_emb", pe)
    ad = (enc + pe) @ w["adapter.proj.weight"].T
    f.add("adapter.out", ad)

    # The decoder over tokens at positions 0 .. n - 1 (causal self-attention).
    h = D // HDEC
    n_rot = int(h * ROT) & ~1
    causal = np.where(np.tril(np.ones((GEN + 1, GEN + 1))) > 0, 0.0, -np.inf)

    def decode(ids):
        n = len(ids)
        x = w["dec.token_embd.weight"][ids]
        taps = {"dec.token_emb": x, "dec.embed_sum": x}
        pos = np.arange(n, dtype=np.float64)
        for l in range(LD):
            p = "dec.blocks.%d." % l
            a = layer_norm(x, w[p + "norm_self.weight"])
            q = rope((a @ w[p + "self_attn.q.weight"].T).reshape(n, HDEC, h), pos, n_rot)
            k = rope((a @ w[p + "self_attn.k.weight"].T).reshape(n, HDEC, h), pos, n_rot)
            v = (a @ w[p + "self_attn.v.weight"].T).reshape(n, HDEC, h)
            x = x + masked_attention(q, k, v, h, causal[:n, :n]) @ w[p + "self_attn.out.weight"].T
            c = layer_norm(x, w[p + "norm_cross.weight"])
            q = (c @ w[p + "cross_attn.q.weight"].T).reshape(n, HDEC, h)
            k = (ad @ w[p + "cross_attn.k.weight"].T).reshape(T, HDEC, h)
            v = (ad @ w[p + "cross_attn.v.weight"].T).reshape(T, HDEC, h)
            x = x + attention(q, k, v, h) @ w[p + "cross_attn.out.weight"].T
            y = layer_norm(x, w[p + "norm_ffn.weight"]) @ w[p + "ffn.fc1.weight"].T + w[p + "ffn.fc1.bias"]
            x = x + (silu(y[:, FD:]) * y[:, :FD]) @ w[p + "ffn.fc2.weight"].T + w[p + "ffn.fc2.bias"]
            taps["dec.block.%d.out" % l] = x
        out = layer_norm(x, w["dec.final_norm.weight"])
        taps["dec.out_before_head"] = out
        taps["logits"] = out @ w["dec.lm_head.weight"].T
        return taps

    # First decoder step: the start token at position 0.
    first = decode([START])
    for name in ("dec.token_emb", "dec.embed_sum", "dec.block.0.out", "dec.block.1.out", "dec.out_before_head"):
        f.add(name, first[name])
    logits = first["logits"]
    f.add("dec.logits_raw", logits)
    m = logits.max(axis=-1, keepdims=True)
    f.add("dec.logits", logits - m - np.log(np.exp(logits - m).sum(axis=-1, keepdims=True)))

    # Greedy decoding on to position GEN.
    ids = [START]
    gaps = []
    while len(ids) <= GEN:
        row = decode(ids)["logits"][-1]
        top = np.sort(row)[-2:]
        gaps.append(top[1] - top[0])
        ids.append(int(np.argmax(row)))
        assert ids[-1] != EOS, "end of text before position %d" % GEN
    print("tokens", ids[1:], "smallest top-2 gap %.4f" % min(gaps))
    f.add("dec.logits_raw.gen20", decode(ids)["logits"][GEN])

    os.makedirs(OUT, exist_ok=True)
    f.write(os.path.join(OUT, "moonshine_streaming_ref.bin"))


if __name__ == "__main__":
    main()
