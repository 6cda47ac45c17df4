"""Float64 reference of the whisper encoder and of the decoder's prompt pass, for
tests/engine/arch/whisper/fixtures/whisper_ref.bin. The fixture holds every weight of a
small model (the real token layout with 300 text pieces: vocabulary 1908) under its
model-file name, the log-mel input, the prompt ids and the expected output of each
stage under its dump name. Run once by hand: /usr/bin/python3 whisper_ref.py
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from conformer_ref import layer_norm, lin  # noqa: E402
from fixture import Fixture, rng  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "engine", "arch", "whisper", "fixtures")

E, H, FE, NL, S, MELS = 32, 4, 64, 2, 16, 80  # encoder
HD, FD, LD, V, P = 4, 64, 2, 1908, 32  # decoder
FRAMES = 12  # six encoder positions, fewer than S
PROMPT = [301, 302, 402, 406]  # start of transcript, <|en|>, transcribe, no timestamps
GENERATED = [7 + 13 * k for k in range(17)]  # positions 4 to 20

erf = np.vectorize(math.erf)


def gelu(x):
    return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)))


def conv3(x, w, b, stride):
    """x (T, Cin); w (Cout, Cin, 3): padding 1."""
    T = x.shape[0]
    xp = np.concatenate([np.zeros((1, x.shape[1])), x, np.zeros((1, x.shape[1]))])
    T_out = (T + 2 - 3) // stride + 1
    y = np.zeros((T_out, w.shape[0]))
    for t in range(T_out):
        win = xp[t * stride:t * stride + 3]  # (3, Cin)
        y[t] = np.einsum("ock,kc->o", w, win)
    return gelu(y + b)


def attention(xq, xkv, wq, bq, wk, wv, bv, wo, bo, heads, mask=None):
    q, k, v = lin(xq, wq, bq), lin(xkv, wk), lin(xkv, wv, bv)
    n, m, d = q.shape[0], k.shape[0], q.shape[1] // heads
    out = np.zeros_like(q)
    for h in range(heads):
        s = q[:, h * d:(h + 1) * d] @ k[:, h * d:(h + 1) * d].T / math.sqrt(d)
        if mask is not None:
            s = s + mask
        s = np.exp(s - s.max(-1, keepdims=True))
        s /= s.sum(-1, keepdims=True)
        out[:, h * d:(h + 1) * d] = s @ v[:, h * d:(h + 1) * d]
    return lin(out, wo, bo)


def add_encoder_weights(w, E, FE, NL, S, MELS, final_norm):
    """The whisper-style encoder's weights (a SeededWeights): two convolutions, the
    position table, the final norm `final_norm` and NL blocks."""
    w.add("enc.conv.0.weight", (E, MELS, 3), 1 / np.sqrt(3 * MELS))
    w.add("enc.conv.0.bias", (E,), 0.1)
    w.add("enc.conv.1.weight", (E, E, 3), 1 / np.sqrt(3 * E))
    w.add("enc.conv.1.bias", (E,), 0.1)
    w.add("enc.pos_emb.weight", (S, E), 0.5)
    w.norm(final_norm, E)
    for b in range(NL):
        p = "enc.blocks.%d." % b
        w.norm(p + "norm_attn", E)
        w.dense(p + "attn.q", E, E)
        w.dense(p + "attn.k", E, E, False)
        w.dense(p + "attn.v", E, E)
        w.dense(p + "attn.out", E, E)
        w.norm(p + "norm_ffn", E)
        w.dense(p + "ffn.fc1", E, FE)
        w.dense(p + "ffn.fc2", FE, E)


def encoder_stem(w, mel):
    """The two convolutions over mel (MELS, frames) and the position table: (rows, E)."""
    x = conv3(mel.T, w["enc.conv.0.weight"], w["enc.conv.0.bias"], 1)
    x = conv3(x, w["enc.conv.1.weight"], w["enc.conv.1.bias"], 2)
    return x + w["enc.pos_emb.weight"][:x.shape[0]]


def encoder_block(w, p, x, heads):
    """One pre-norm encoder block under prefix p ("enc.blocks.%d.")."""
    h = layer_norm(x, w[p + "norm_attn.weight"], w[p + "norm_attn.bias"])
    x = x + attention(h, h, w[p + "attn.q.weight"], w[p + "attn.q.bias"], w[p + "attn.k.weight"],
                      w[p + "attn.v.weight"], w[p + "attn.v.bias"], w[p + "attn.out.weight"], w[p + "attn.out.bias"],
                      heads)
    h = layer_norm(x, w[p + "norm_ffn.weight"], w[p + "norm_ffn.bias"])
    return x + lin(gelu(lin(h, w[p + "ffn.fc1.weight"], w[p + "ffn.fc1.bias"])), w[p + "ffn.fc2.weight"],
                   w[p + "ffn.fc2.bias"])


def main():
    g = rng(26)
    f = Fixture()
    w = {}

    def add(name, shape, scale, offset=0.0):
        w[name] = offset + scale * g.standard_normal(shape)
        f.add(name, w[name])

    def norm(name, n):
        add(name + ".weight", (n,), 0.1, 1.0)
        add(name + ".bias", (n,), 0.1)

    def dense(name, n_in, n_out, bias=True):
        add(name + ".weight", (n_out, n_in), 1 / np.sqrt(n_in))
        if bias:
            add(name + ".bias", (n_out,), 0.1)

    add("enc.conv.0.weight", (E, MELS, 3), 1 / np.sqrt(3 * MELS))
    add("enc.conv.0.bias", (E,), 0.1)
    add("enc.conv.1.weight", (E, E, 3), 1 / np.sqrt(3 * E))
    add("enc.conv.1.bias", (E,), 0.1)
    add("enc.pos_emb.weight", (S, E), 0.5)
    norm("enc.final_norm", E)
    for b in range(NL):
        p = "enc.blocks.%d." % b
        norm(p + "norm_attn", E)
        dense(p + "attn.q", E, E)
        dense(p + "attn.k", E, E, False)
        dense(p + "attn.v", E, E)
        dense(p + "attn.out", E, E)
        norm(p + "norm_ffn", E)
        dense(p + "ffn.fc1", E, FE)
        dense(p + "ffn.fc2", FE, E)
    add("dec.token_embd.weight", (V, E), 1.0)
    add("dec.pos_emb.weight", (P, E), 0.5)
    norm("dec.final_norm", E)
    for b in range(LD):
        p = "dec.blocks.%d." % b
        for a, n in (("self_attn", "norm_self"), ("cross_attn", "norm_cross")):
            norm(p + n, E)
            dense(p + a + ".q", E, E)
            dense(p + a + ".k", E, E, False)
            dense(p + a + ".v", E, E)
            dense(p + a + ".out", E, E)
        norm(p + "norm_ffn", E)
        dense(p + "ffn.fc1", E, FD)
        dense(p + "ffn.fc2", FD, E)
    # The file stores single precision: the reference computes from the same values.
    w = {k: v.astype(np.float32).astype(np.float64) for k, v in w.items()}

    mel = g.standard_normal((FRAMES, MELS))
    f.add("in.mel", mel)  # ggml (MELS, FRAMES)
    x = conv3(mel, w["enc.conv.0.weight"], w["enc.conv.0.bias"], 1)
    f.add("enc.conv1.out", x)
    x = conv3(x, w["enc.conv.1.weight"], w["enc.conv.1.bias"], 2)
    f.add("enc.conv2.out", x)
    T = x.shape[0]
    x = x + w["enc.pos_emb.weight"][:T]
    f.add("enc.embed.out", x)
    for b in range(NL):
        p = "enc.blocks.%d." % b
        h = layer_norm(x, w[p + "norm_attn.weight"], w[p + "norm_attn.bias"])
        x = x + attention(h, h, w[p + "attn.q.weight"], w[p + "attn.q.bias"], w[p + "attn.k.weight"],
                          w[p + "attn.v.weight"], w[p + "attn.v.bias"], w[p + "attn.out.weight"],
                          w[p + "attn.out.bias"], H)
        h = layer_norm(x, w[p + "norm_ffn.weight"], w[p + "norm_ffn.bias"])
        x = x + lin(gelu(lin(h, w[p + "ffn.fc1.weight"], w[p + "ffn.fc1.bias"])), w[p + "ffn.fc2.weight"],
                    w[p + "ffn.fc2.bias"])
        f.add("enc.block.%d.out" % b, x)
    enc = layer_norm(x, w["enc.final_norm.weight"], w["enc.final_norm.bias"])
    f.add("enc.final", enc)

    def decode(tokens):
        """The decoder over the whole token sequence: every stage's rows and the raw logits."""
        n = len(tokens)
        stages = {}
        te = w["dec.token_embd.weight"][tokens]
        stages["dec.token_emb"] = te
        x = te + w["dec.pos_emb.weight"][:n]
        stages["dec.embed_sum"] = x
        mask = np.triu(np.full((n, n), -1e9), 1)
        for b in range(LD):
            p = "dec.blocks.%d." % b

            def mha(xq, xkv, a, m=None):
                return attention(xq, xkv, w[p + a + ".q.weight"], w[p + a + ".q.bias"], w[p + a + ".k.weight"],
                                 w[p + a + ".v.weight"], w[p + a + ".v.bias"], w[p + a + ".out.weight"],
                                 w[p + a + ".out.bias"], HD, m)

            h = layer_norm(x, w[p + "norm_self.weight"], w[p + "norm_self.bias"])
            x = x + mha(h, h, "self_attn", mask)
            h = layer_norm(x, w[p + "norm_cross.weight"], w[p + "norm_cross.bias"])
            x = x + mha(h, enc, "cross_attn")
            h = layer_norm(x, w[p + "norm_ffn.weight"], w[p + "norm_ffn.bias"])
            x = x + lin(gelu(lin(h, w[p + "ffn.fc1.weight"], w[p + "ffn.fc1.bias"])), w[p + "ffn.fc2.weight"],
                        w[p + "ffn.fc2.bias"])
            stages["dec.block.%d.out" % b] = x
        y = layer_norm(x, w["dec.final_norm.weight"], w["dec.final_norm.bias"])
        stages["dec.out_before_head"] = y
        return stages, y @ w["dec.token_embd.weight"].T

    f.add("in.prompt", np.array(PROMPT, dtype=np.float64))
    stages, raw = decode(PROMPT)
    for name in ["dec.token_emb", "dec.embed_sum"] + ["dec.block.%d.out" % b for b in range(LD)] + \
            ["dec.out_before_head"]:
        f.add(name, stages[name])
    f.add("dec.logits_raw", raw)
    m = raw.max(-1, keepdims=True)
    f.add("dec.logits", raw - (np.log(np.exp(raw - m).sum(-1, keepdims=True)) + m))
    # Text tokens fed one at a time after the prompt: the logits at position 20.
    f.add("in.generated", np.array(GENERATED, dtype=np.float64))
    _, raw = decode(PROMPT + GENERATED)
    f.add("dec.logits_raw.gen20", raw[20])

    os.makedirs(OUT, exist_ok=True)
    f.write(os.path.join(OUT, "whisper_ref.bin"))


if __name__ == "__main__":
    main()
