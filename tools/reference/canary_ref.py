"""Float64 reference of the canary encoder and of the decoder's prompt pass, for
tests/engine/arch/canary/fixtures/canary_ref.bin. The fixture holds every weight of a
tiny model under its model-file name, the log-mel input, the prompt ids and the
expected outputs of each stage. Run once by hand: /usr/bin/python3 canary_ref.py
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from conformer_ref import conformer_layer, layer_norm, lin, pre_encode, softmax  # noqa: E402
from fixture import Fixture, rng  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "engine", "arch", "canary", "fixtures")

D, H, FF, K, CH, NL = 32, 4, 64, 9, 4, 2  # encoder
DD, HD, FD, LD, V, P = 32, 4, 64, 2, 40, 16  # decoder
MELS, FRAMES = 128, 40
PROMPT = [4, 2, 18, 19, 19, 6, 9]


def position_table(t, d):
    inv = np.exp(np.arange(0, d, 2) * (-np.log(10000.0) / d))
    rows = []
    for r in range(2 * t - 1):
        p = t - 1 - r
        row = np.zeros(d)
        row[0::2] = np.sin(p * inv)
        row[1::2] = np.cos(p * inv)
        rows.append(row)
    return np.array(rows)


def mha(x_q, x_kv, w, pre, n_heads, mask=None):
    q = lin(x_q, w[pre + "q.weight"], w[pre + "q.bias"])
    k = lin(x_kv, w[pre + "k.weight"], w[pre + "k.bias"])
    v = lin(x_kv, w[pre + "v.weight"], w[pre + "v.bias"])
    n, d = q.shape
    h = d // n_heads
    q = q.reshape(n, n_heads, h).transpose(1, 0, 2)
    k = k.reshape(-1, n_heads, h).transpose(1, 0, 2)
    v = v.reshape(-1, n_heads, h).transpose(1, 0, 2)
    s = np.einsum("hnd,hkd->hnk", q, k) / np.sqrt(h)
    if mask is not None:
        s = s + mask[None]
    o = np.einsum("hnk,hkd->hnd", softmax(s), v).transpose(1, 0, 2).reshape(n, d)
    return lin(o, w[pre + "o.weight"], w[pre + "o.bias"])


def main():
    g = rng(41)
    f = Fixture()
    w = {}

    def add(name, shape, scale, offset=0.0):
        w[name] = offset + scale * g.standard_normal(shape)
        f.add(name, w[name])
        return w[name]

    pe = {}
    for i, shape in ((0, (CH, 1, 3, 3)), (2, (CH, 1, 3, 3)), (3, (CH, CH, 1, 1)), (5, (CH, 1, 3, 3)), (6, (CH, CH, 1, 1))):
        pe["conv%d_w" % i] = add("enc.pre_encode.conv.%d.weight" % i, shape, 0.4)
        pe["conv%d_b" % i] = add("enc.pre_encode.conv.%d.bias" % i, (CH,), 0.1)
    pe["out_w"] = add("enc.pre_encode.out.weight", (D, CH * (MELS // 8)), 1 / np.sqrt(CH * MELS / 8))
    pe["out_b"] = add("enc.pre_encode.out.bias", (D,), 0.1)
    blocks = []
    for b in range(NL):
        q = "enc.blocks.%d." % b
        p = {}

        def norm(key, n):
            p[key + "_w"] = add(q + n + ".weight", (D,), 0.1, 1.0)
            p[key + "_b"] = add(q + n + ".bias", (D,), 0.1)

        norm("ff1_norm", "norm_ff1")
        p["ff1_w1"] = add(q + "ff1.linear1.weight", (FF, D), 1 / np.sqrt(D))
        p["ff1_b1"] = add(q + "ff1.linear1.bias", (FF,), 0.1)
        p["ff1_w2"] = add(q + "ff1.linear2.weight", (D, FF), 1 / np.sqrt(FF))
        p["ff1_b2"] = add(q + "ff1.linear2.bias", (D,), 0.1)
        norm("att_norm", "norm_attn")
        for k, n in (("q", "linear_q"), ("k", "linear_k"), ("v", "linear_v"), ("out", "linear_out")):
            p[k + "_w"] = add(q + "attn." + n + ".weight", (D, D), 1 / np.sqrt(D))
            p[k + "_b"] = add(q + "attn." + n + ".bias", (D,), 0.1)
        p["pos_w"] = add(q + "attn.linear_pos.weight", (D, D), 1 / np.sqrt(D))
        p["pos_bias_u"] = add(q + "attn.pos_bias_u", (H, D // H), 0.2)
        p["pos_bias_v"] = add(q + "attn.pos_bias_v", (H, D // H), 0.2)
        norm("conv_norm", "norm_conv")
        p["pw1_w"] = add(q + "conv.pointwise1.weight", (2 * D, D, 1), 1 / np.sqrt(D))
        p["pw1_b"] = add(q + "conv.pointwise1.bias", (2 * D,), 0.1)
        p["dw_w"] = add(q + "conv.depthwise.weight", (D, 1, K), 0.3)
        p["dw_b"] = add(q + "conv.depthwise.bias", (D,), 0.1)
        p["pw2_w"] = add(q + "conv.pointwise2.weight", (D, D, 1), 1 / np.sqrt(D))
        p["pw2_b"] = add(q + "conv.pointwise2.bias", (D,), 0.1)
        bw = add(q + "conv.bn.weight", (D,), 0.1, 1.0)
        bb = add(q + "conv.bn.bias", (D,), 0.1)
        bm = add(q + "conv.bn.running_mean", (D,), 0.1)
        bv = np.abs(add(q + "conv.bn.running_var", (D,), 0.1, 1.0))
        p["bn_scale"] = bw / np.sqrt(bv + 1e-5)
        p["bn_shift"] = bb - bm * p["bn_scale"]
        norm("ff2_norm", "norm_ff2")
        p["ff2_w1"] = add(q + "ff2.linear1.weight", (FF, D), 1 / np.sqrt(D))
        p["ff2_b1"] = add(q + "ff2.linear1.bias", (FF,), 0.1)
        p["ff2_w2"] = add(q + "ff2.linear2.weight", (D, FF), 1 / np.sqrt(FF))
        p["ff2_b2"] = add(q + "ff2.linear2.bias", (D,), 0.1)
        norm("out_norm", "norm_out")
        blocks.append(p)
    add("dec.embed.token.weight", (V, DD), 1.0)
    add("dec.embed.pos_enc", (P, DD), 0.5)
    add("dec.embed.norm.weight", (DD,), 0.1, 1.0)
    add("dec.embed.norm.bias", (DD,), 0.1)
    for l in range(LD):
        q = "dec.layer.%d." % l
        for n in ("norm1", "norm2", "norm3"):
            add(q + n + ".weight", (DD,), 0.1, 1.0)
            add(q + n + ".bias", (DD,), 0.1)
        for a in ("self_attn", "cross_attn"):
            for n in ("q", "k", "v", "o"):
                add(q + a + "." + n + ".weight", (DD, DD), 1 / np.sqrt(DD))
                add(q + a + "." + n + ".bias", (DD,), 0.1)
        add(q + "ffn.up.weight", (FD, DD), 1 / np.sqrt(DD))
        add(q + "ffn.up.bias", (FD,), 0.1)
        add(q + "ffn.down.weight", (DD, FD), 1 / np.sqrt(FD))
        add(q + "ffn.down.bias", (DD,), 0.1)
    add("dec.norm.weight", (DD,), 0.1, 1.0)
    add("dec.norm.bias", (DD,), 0.1)
    add("dec.head.weight", (V, DD), 1 / np.sqrt(DD))
    add("dec.head.bias", (V,), 0.1)

    # The running variance must be positive in the file as in the reference.
    for b in range(NL):
        name = "enc.blocks.%d.conv.bn.running_var" % b
        w[name] = np.abs(w[name])
    f.entries = [(n, np.abs(a) if n.endswith("running_var") else a) for n, a in f.entries]

    mel = g.standard_normal((MELS, FRAMES))
    f.add("in.mel", mel)  # ggml [FRAMES, MELS]
    x = pre_encode(pe, mel[None, None], False)  # (1, T, D)
    f.add("out.enc.pre_encode", x[0])
    t = x.shape[1]
    pos = position_table(t, D)
    for b, p in enumerate(blocks):
        x, _ = conformer_layer(p, H, K, x, pos)
        f.add("out.enc.block.%d" % b, x[0])
    enc = x[0]
    f.add("out.enc.final", enc)

    f.add("in.prompt", np.array(PROMPT, dtype=np.float64))
    n = len(PROMPT)
    x = layer_norm(w["dec.embed.token.weight"][PROMPT] + w["dec.embed.pos_enc"][:n],
                   w["dec.embed.norm.weight"], w["dec.embed.norm.bias"])
    mask = np.triu(np.full((n, n), -1e9), 1)
    for l in range(LD):
        q = "dec.layer.%d." % l
        h = layer_norm(x, w[q + "norm1.weight"], w[q + "norm1.bias"])
        a = mha(h, h, w, q + "self_attn.", HD, mask)
        f.add("out.dec.layer.%d.self_attn" % l, a)
        x1 = x + a
        c = mha(layer_norm(x1, w[q + "norm2.weight"], w[q + "norm2.bias"]), enc, w, q + "cross_attn.", HD)
        f.add("out.dec.layer.%d.cross_attn" % l, c)
        x2 = x1 + c
        hh = np.maximum(lin(layer_norm(x2, w[q + "norm3.weight"], w[q + "norm3.bias"]), w[q + "ffn.up.weight"],
                            w[q + "ffn.up.bias"]), 0)
        ff = lin(hh, w[q + "ffn.down.weight"], w[q + "ffn.down.bias"])
        f.add("out.dec.layer.%d.ffn" % l, ff)
        x = x2 + ff
    logits = lin(layer_norm(x, w["dec.norm.weight"], w["dec.norm.bias"]), w["dec.head.weight"], w["dec.head.bias"])
    f.add("out.dec.logits", logits)
    os.makedirs(OUT, exist_ok=True)
    f.write(os.path.join(OUT, "canary_ref.bin"))


if __name__ == "__main__":
    main()
