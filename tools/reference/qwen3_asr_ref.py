"""Float64 reference of a tiny qwen3_asr model: the chunked convolution stem (three 3 x 3
stride-2 convolutions with GELU, then the flattening projection), sinusoid positions
that restart in every chunk, the transformer encoder with its post norm and two-layer
projection, and the decoder-only language model (grouped-query attention with per-head
Q/K norms, NeoX rotary positions, SwiGLU, tied head) over a prompt whose placeholder
rows carry the audio rows. Writes tests/engine/arch/qwen3_asr/fixtures/qwen3_asr_ref.bin:
every weight under its model-file name, the mel features, the prompt ids and the
expected output of each stage under the engine's dump names, plus the logits of the
prompt followed by three more tokens, prefilled whole. Run once by hand:
/usr/bin/python3 qwen3_asr_ref.py
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from causal_lm_ref import audio_prompt_logits  # noqa: E402
from conformer_ref import layer_norm, softmax  # noqa: E402
from fixture import Fixture, rng  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "engine", "arch", "qwen3_asr", "fixtures")

# Encoder: layers, width, heads, feed-forward, mel bins, stem channels, n_window.
LE, E, EH, EF, MELS, C, NW = 2, 16, 2, 32, 16, 4, 8
# Decoder: layers, hidden, intermediate, heads, key/value heads, head size, vocabulary.
LD, H, I, NH, NKV, HD, V = 2, 48, 64, 4, 2, 8, 400
EPS, THETA = 1e-6, 10000.0
FRAMES = 40  # chunks of 16, 16 and 8 frames: 2 + 2 + 1 audio rows
PREFIX, SUFFIX, CONTINUE = [11, 263, 97], [264, 10], [300, 45, 120]

erf = np.frompyfunc(math.erf, 1, 1)


def gelu(x):
    return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)).astype(np.float64))


def h2(n):
    return (n + 1) // 2


def conv_out_len(n):
    return h2(h2(h2(n)))


def conv2d(x, w, b):
    """x (Cin, M, T); w (Cout, Cin, 3 [mel], 3 [time]); stride 2, padding 1 -> (Cout, M', T')."""
    cin, m, t = x.shape
    xp = np.zeros((cin, m + 2, t + 2))
    xp[:, 1:-1, 1:-1] = x
    mo, to = h2(m), h2(t)
    y = np.zeros((w.shape[0], mo, to))
    for a in range(3):
        for c in range(3):
            patch = xp[:, a:a + 2 * mo:2, c:c + 2 * to:2]  # (Cin, mo, to)
            y += np.einsum("oi,imt->omt", w[:, :, a, c], patch)
    return y + b[:, None, None]


def sinusoid(dim, count):
    half = dim // 2
    step = math.log(10000.0) / (half - 1)
    ang = np.arange(count)[:, None] * np.exp(-np.arange(half) * step)[None, :]
    return np.concatenate([np.sin(ang), np.cos(ang)], -1)


def main():
    f = Fixture()
    w = {}
    g = rng(53)

    def add(name, shape, scale, offset=0.0):
        w[name] = offset + scale * g.standard_normal(shape)
        f.add(name, w[name])
        return w[name]

    add("enc.conv.0.weight", (C, 1, 3, 3), 0.3)
    add("enc.conv.0.bias", (C,), 0.05)
    for i in (1, 2):
        add("enc.conv.%d.weight" % i, (C, C, 3, 3), 0.3 / math.sqrt(C))
        add("enc.conv.%d.bias" % i, (C,), 0.05)
    fq = conv_out_len(MELS)
    add("enc.conv_out.weight", (E, C * fq), 1 / math.sqrt(C * fq))
    for l in range(LE):
        p = "enc.blocks.%d." % l
        add(p + "norm_attn.weight", (E,), 0.1, 1.0)
        add(p + "norm_attn.bias", (E,), 0.05)
        for m in ("q", "k", "v", "out"):
            add(p + "attn.%s.weight" % m, (E, E), 1 / math.sqrt(E))
            add(p + "attn.%s.bias" % m, (E,), 0.05)
        add(p + "norm_ffn.weight", (E,), 0.1, 1.0)
        add(p + "norm_ffn.bias", (E,), 0.05)
        add(p + "ffn.fc1.weight", (EF, E), 1 / math.sqrt(E))
        add(p + "ffn.fc1.bias", (EF,), 0.05)
        add(p + "ffn.fc2.weight", (E, EF), 1 / math.sqrt(EF))
        add(p + "ffn.fc2.bias", (E,), 0.05)
    add("enc.ln_post.weight", (E,), 0.1, 1.0)
    add("enc.ln_post.bias", (E,), 0.05)
    add("enc.proj1.weight", (E, E), 1 / math.sqrt(E))
    add("enc.proj1.bias", (E,), 0.05)
    add("enc.proj2.weight", (H, E), 1 / math.sqrt(E))
    add("enc.proj2.bias", (H,), 0.05)
    add("dec.token_embd.weight", (V, H), 1.0)
    for l in range(LD):
        p = "dec.blocks.%d." % l
        add(p + "norm_attn.weight", (H,), 0.1, 1.0)
        add(p + "norm_ffn.weight", (H,), 0.1, 1.0)
        add(p + "attn.q.weight", (NH * HD, H), 1 / math.sqrt(H))
        add(p + "attn.k.weight", (NKV * HD, H), 1 / math.sqrt(H))
        add(p + "attn.v.weight", (NKV * HD, H), 1 / math.sqrt(H))
        add(p + "attn.o.weight", (H, NH * HD), 1 / math.sqrt(NH * HD))
        add(p + "attn.q_norm.weight", (HD,), 0.2, 1.0)
        add(p + "attn.k_norm.weight", (HD,), 0.2, 1.0)
        add(p + "ffn.gate.weight", (I, H), 1 / math.sqrt(H))
        add(p + "ffn.up.weight", (I, H), 1 / math.sqrt(H))
        add(p + "ffn.down.weight", (H, I), 1 / math.sqrt(I))
    add("dec.output_norm.weight", (H,), 0.1, 1.0)

    mel = f.add("enc.mel.in", g.standard_normal((MELS, FRAMES)))

    # Stem, chunk by chunk; the last chunk's tail is zero.
    cf = 2 * NW
    n_chunks = -(-FRAMES // cf)
    per_chunk = conv_out_len(cf)
    t_enc = per_chunk * (n_chunks - 1) + conv_out_len(FRAMES - (n_chunks - 1) * cf)
    stem = np.zeros((n_chunks, per_chunk, E))
    for j in range(n_chunks):
        chunk = np.zeros((1, MELS, cf))
        part = mel[:, j * cf:(j + 1) * cf]
        chunk[0, :, :part.shape[1]] = part
        y = chunk
        for i in range(3):
            y = gelu(conv2d(y, w["enc.conv.%d.weight" % i], w["enc.conv.%d.bias" % i]))
        feat = y.transpose(2, 0, 1).reshape(per_chunk, C * fq)  # feature = channel x F + frequency
        stem[j] = feat @ w["enc.conv_out.weight"].T
    f.add("enc.subsample.out", stem)
    x = (stem + sinusoid(E, per_chunk)[None]).reshape(-1, E)[:t_enc]
    f.add("enc.pos_add.out", x)
    hd = E // EH
    for l in range(LE):
        p = "enc.blocks.%d." % l
        a = layer_norm(x, w[p + "norm_attn.weight"], w[p + "norm_attn.bias"])
        q, k, v = (a @ w[p + "attn.%s.weight" % m].T + w[p + "attn.%s.bias" % m] for m in "qkv")
        q, k, v = (z.reshape(t_enc, EH, hd) for z in (q, k, v))
        s = np.einsum("nhd,mhd->hnm", q, k) / math.sqrt(hd)
        o = np.einsum("hnm,mhd->nhd", softmax(s), v).reshape(t_enc, E)
        x = x + o @ w[p + "attn.out.weight"].T + w[p + "attn.out.bias"]
        y = layer_norm(x, w[p + "norm_ffn.weight"], w[p + "norm_ffn.bias"])
        y = gelu(y @ w[p + "ffn.fc1.weight"].T + w[p + "ffn.fc1.bias"])
        x = x + y @ w[p + "ffn.fc2.weight"].T + w[p + "ffn.fc2.bias"]
        f.add("enc.block.%d.out" % l, x)
    x = f.add("enc.ln_post.out", layer_norm(x, w["enc.ln_post.weight"], w["enc.ln_post.bias"]))
    x = gelu(x @ w["enc.proj1.weight"].T + w["enc.proj1.bias"])
    audio = f.add("enc.proj.out", x @ w["enc.proj2.weight"].T + w["enc.proj2.bias"])

    # Decoder. The placeholder rows hold id 0; their embeddings are replaced.
    ids = PREFIX + [0] * t_enc + SUFFIX
    f.add("in.prompt_ids", np.array(ids, dtype=np.float64))
    f.add("in.prefix_len", np.array([len(PREFIX)], dtype=np.float64))
    f.add("in.continue_ids", np.array(CONTINUE, dtype=np.float64))

    def decode(all_ids, taps):
        return audio_prompt_logits(w, all_ids, audio, len(PREFIX), LD, NH, NKV, HD, EPS, THETA, f.add if taps else None)

    logits = decode(ids, True)
    f.add("dec.logits_raw", logits[-1])
    # The prompt and the continuation in one prefill: the logits of the prompt's last
    # row and of every continuation row.
    whole = decode(ids + CONTINUE, False)
    f.add("dec.whole.logits", whole[len(ids) - 1:])

    os.makedirs(OUT, exist_ok=True)
    f.write(os.path.join(OUT, "qwen3_asr_ref.bin"))


if __name__ == "__main__":
    main()
