"""Float64 pieces shared by the reference scripts of the canary family (canary_ref.py,
cohere_ref.py): the relative position table, multi-head attention, the weights of the
conformer encoder drawn in one fixed order, the encoder's stages, and the transformer
decoder's weights and prompt pass under either family member's tensor names.
"""
import numpy as np

from conformer_ref import conformer_layer, layer_norm, lin, pre_encode, softmax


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


def mha(x_q, x_kv, w, pre, n_heads, mask=None, out="o"):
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
    return lin(o, w[pre + out + ".weight"], w[pre + out + ".bias"])


def encoder_weights(add, D, H, FF, K, CH, NL, MELS):
    """Draws the pre-encode and block weights through add(name, shape, scale, offset)."""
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
    return pe, blocks


def encode(f, pe, blocks, mel, D, H, K):
    """The encoder's stages into the fixture; the last block's output (T, D)."""
    x = pre_encode(pe, mel[None, None], False)  # (1, T, D)
    f.add("out.enc.pre_encode", x[0])
    t = x.shape[1]
    pos = position_table(t, D)
    for b, p in enumerate(blocks):
        x, _ = conformer_layer(p, H, K, x, pos)
        f.add("out.enc.block.%d" % b, x[0])
    return x[0]


# A decoder layer's tensor names: the layer prefix, its three norms (self-attention,
# cross-attention, feed-forward), the attention's output projection and the
# feed-forward's two layers.
CANARY_DECODER = {"layer": "dec.layer.%d.", "norms": ("norm1", "norm2", "norm3"), "out": "o",
                  "ff_in": "ffn.up", "ff_out": "ffn.down"}
COHERE_DECODER = {"layer": "dec.blocks.%d.", "norms": ("norm_self", "norm_cross", "norm_ff"), "out": "out",
                  "ff_in": "ff.dense_in", "ff_out": "ff.dense_out"}


def decoder_weights(add, names, DD, FD, LD, V, P):
    """Draws the embeddings and the LD layers (not the final norm or the head) through
    add(name, shape, scale, offset)."""
    add("dec.embed.token.weight", (V, DD), 1.0)
    add("dec.embed.pos_enc", (P, DD), 0.5)
    add("dec.embed.norm.weight", (DD,), 0.1, 1.0)
    add("dec.embed.norm.bias", (DD,), 0.1)
    for l in range(LD):
        q = names["layer"] % l
        for n in names["norms"]:
            add(q + n + ".weight", (DD,), 0.1, 1.0)
            add(q + n + ".bias", (DD,), 0.1)
        for a in ("self_attn", "cross_attn"):
            for n in ("q", "k", "v", names["out"]):
                add(q + a + "." + n + ".weight", (DD, DD), 1 / np.sqrt(DD))
                add(q + a + "." + n + ".bias", (DD,), 0.1)
        add(q + names["ff_in"] + ".weight", (FD, DD), 1 / np.sqrt(DD))
        add(q + names["ff_in"] + ".bias", (FD,), 0.1)
        add(q + names["ff_out"] + ".weight", (DD, FD), 1 / np.sqrt(FD))
        add(q + names["ff_out"] + ".bias", (DD,), 0.1)


def positive_running_var(f, w, NL):
    """The running variance must be positive in the file as in the reference."""
    for b in range(NL):
        name = "enc.blocks.%d.conv.bn.running_var" % b
        w[name] = np.abs(w[name])
    f.entries = [(n, np.abs(a) if n.endswith("running_var") else a) for n, a in f.entries]


def decode_prompt(w, names, prompt, enc, HD, LD, tap):
    """The decoder's pass over the prompt's ids with cross-attention over enc; each
    layer's self-attention, cross-attention, feed-forward and block outputs go to
    tap(layer, part, value) in that order. The output before the final norm."""
    n = len(prompt)
    x = layer_norm(w["dec.embed.token.weight"][prompt] + w["dec.embed.pos_enc"][:n],
                   w["dec.embed.norm.weight"], w["dec.embed.norm.bias"])
    mask = np.triu(np.full((n, n), -1e9), 1)
    n1, n2, n3 = names["norms"]
    for l in range(LD):
        q = names["layer"] % l
        h = layer_norm(x, w[q + n1 + ".weight"], w[q + n1 + ".bias"])
        a = mha(h, h, w, q + "self_attn.", HD, mask, names["out"])
        tap(l, "self_attn", a)
        x1 = x + a
        h = layer_norm(x1, w[q + n2 + ".weight"], w[q + n2 + ".bias"])
        c = mha(h, enc, w, q + "cross_attn.", HD, out=names["out"])
        tap(l, "cross_attn", c)
        x2 = x1 + c
        hh = np.maximum(lin(layer_norm(x2, w[q + n3 + ".weight"], w[q + n3 + ".bias"]),
                            w[q + names["ff_in"] + ".weight"], w[q + names["ff_in"] + ".bias"]), 0)
        ff = lin(hh, w[q + names["ff_out"] + ".weight"], w[q + names["ff_out"] + ".bias"])
        tap(l, "ffn", ff)
        x = x2 + ff
        tap(l, "block", x)
    return x
