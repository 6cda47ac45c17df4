"""Float64 reference of the conformer blocks: one layer, the attention forms, the
subsampling front and the Shaw block attention. Writes the fixtures of
tests/engine/blocks/fixtures/. Run once by hand: /usr/bin/python3 conformer_ref.py
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from fixture import Fixture, rng  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "engine", "blocks", "fixtures")
NEG = -1e30


def layer_norm(x, w=None, b=None, eps=1e-5):
    m = x.mean(-1, keepdims=True)
    v = ((x - m) ** 2).mean(-1, keepdims=True)
    y = (x - m) / np.sqrt(v + eps)
    if w is not None:
        y = y * w
    if b is not None:
        y = y + b
    return y


def silu(x):
    return x / (1 + np.exp(-x))


def sigmoid(x):
    return 1 / (1 + np.exp(-x))


def softmax(s):
    m = s.max(-1, keepdims=True)
    e = np.exp(s - m)
    return e / e.sum(-1, keepdims=True)


def lin(x, w, b=None):
    y = x @ w.T
    return y if b is None else y + b


def ff_half(x, p, pre):
    h = layer_norm(x, p[pre + "norm_w"], p[pre + "norm_b"])
    h = silu(lin(h, p[pre + "w1"], p[pre + "b1"]))
    return x + 0.5 * lin(h, p[pre + "w2"], p[pre + "b2"])


def heads(x, n):  # (B, T, D) -> (B, H, T, h)
    b, t, d = x.shape
    return x.reshape(b, t, n, d // n).transpose(0, 2, 1, 3)


def rel_attention(p, n_heads, xq, xkv, pos, left=-1, right=-1, style=0, att_mask=None, pad_mask=None,
                  k_given=None, v_given=None):
    """Explicit relative-position attention. xq (B, Tq, D); keys from xkv or given."""
    d = xq.shape[-1]
    h = d // n_heads
    q = heads(lin(xq, p["q_w"], p["q_b"]), n_heads)
    k = heads(k_given if k_given is not None else lin(xkv, p["k_w"], p["k_b"]), n_heads)
    v = heads(v_given if v_given is not None else lin(xkv, p["v_w"], p["v_b"]), n_heads)
    r = lin(pos, p["pos_w"]).reshape(pos.shape[0], n_heads, h).transpose(1, 0, 2)  # (H, P, h)
    qu = q + p["pos_bias_u"][None, :, None, :]
    qv = q + p["pos_bias_v"][None, :, None, :]
    tq, tkv = q.shape[2], k.shape[2]
    ac = np.einsum("bhtd,bhkd->bhtk", qu, k)
    bdp = np.einsum("bhtd,hpd->bhtp", qv, r)
    bd = np.full(ac.shape, -np.inf)
    banded = style != 1 and left >= 0 and right >= 0
    for t in range(tq):
        for kk in range(tkv):
            if banded:
                dist = t - kk
                if -right <= dist <= left:
                    bd[:, :, t, kk] = bdp[:, :, t, left - dist]
            else:
                bd[:, :, t, kk] = bdp[:, :, t, tq - 1 - t + kk]
    if style == 1 and att_mask is not None:
        bd = bd + att_mask[None, None]
    if pad_mask is not None:
        bd = bd + pad_mask
    scale = 1.0 / np.sqrt(h)
    w = softmax(scale * (ac + bd))
    out = np.einsum("bhtk,bhkd->bhtd", w, v)
    out = out.transpose(0, 2, 1, 3).reshape(xq.shape[0], tq, d)
    return lin(out, p["out_w"], p["out_b"])


def windowed_attention(p, n_heads, x, pos, chunk, window, pad, att_mask):
    """Chunked windows: chunk j's queries see `window` keys from j*chunk - pad."""
    b, t, d = x.shape
    h = d // n_heads
    n = -(-t // chunk)
    q = heads(lin(x, p["q_w"], p["q_b"]), n_heads)
    k = heads(lin(x, p["k_w"], p["k_b"]), n_heads)
    v = heads(lin(x, p["v_w"], p["v_b"]), n_heads)
    r = lin(pos, p["pos_w"]).reshape(pos.shape[0], n_heads, h).transpose(1, 0, 2)
    qu = q + p["pos_bias_u"][None, :, None, :]
    qv = q + p["pos_bias_v"][None, :, None, :]
    out = np.zeros((b, n_heads, n * chunk, h))
    zq = np.zeros((b, n_heads, n * chunk - t, h))
    qu = np.concatenate([qu, zq], 2)
    qv = np.concatenate([qv, zq], 2)
    scale = 1.0 / np.sqrt(h)
    for bi in range(b):
        for j in range(n):
            start = j * chunk - pad
            kw = np.zeros((n_heads, window, h))
            vw = np.zeros((n_heads, window, h))
            for kk in range(window):
                f = start + kk
                if 0 <= f < t:
                    kw[:, kk] = k[bi, :, f]
                    vw[:, kk] = v[bi, :, f]
            mask = att_mask[bi * n + j, 0]  # (chunk, window)
            for i in range(chunk):
                qi = j * chunk + i
                ac = np.einsum("hd,hkd->hk", qu[bi, :, qi], kw)
                bd = np.stack([np.einsum("hd,hd->h", qv[bi, :, qi], r[:, chunk - 1 - i + kk]) for kk in range(window)],
                              1)
                w = softmax(scale * (ac + bd + mask[i][None]))
                out[bi, :, qi] = np.einsum("hk,hkd->hd", w, vw)
    out = out[:, :, :t].transpose(0, 2, 1, 3).reshape(b, t, d)
    return lin(out, p["out_w"], p["out_b"])


def conv_module(p, x, kernel, pad_left=-1, pad_right=-1, conv_norm=0, valid=None, cache=None):
    b, t, d = x.shape
    y = np.einsum("btd,od->bto", x, p["pw1_w"][:, :, 0]) + p["pw1_b"]
    g = y[..., :d] * sigmoid(y[..., d:])
    if valid is not None:
        g = g * valid.transpose(0, 2, 1)  # (B, T, 1)
    left = right = (kernel - 1) // 2
    if pad_left >= 0 and pad_right >= 0:
        left, right = pad_left, pad_right
    front = cache[None] if cache is not None else np.zeros((b, left, d))
    gp = np.concatenate([front, g, np.zeros((b, right, d))], 1)
    dw = p["dw_w"][:, 0, :]  # (D, K)
    z = np.zeros((b, t, d))
    for i in range(t):
        z[:, i] = (gp[:, i:i + kernel] * dw.T[None]).sum(1)
    z = z + p["dw_b"]
    if conv_norm == 1:
        z = layer_norm(z, p["conv_ln_w"], p["conv_ln_b"])
    else:
        z = z * p["bn_scale"] + p["bn_shift"]
    z = silu(z)
    out = np.einsum("btd,od->bto", z, p["pw2_w"][:, :, 0]) + p["pw2_b"]
    new_cache = gp[0, -right - left:gp.shape[1] - right] if cache is not None else None
    return out, new_cache


def conformer_layer(p, n_heads, kernel, x, pos, **kw):
    y = ff_half(x, p, "ff1_")
    a = layer_norm(y, p["att_norm_w"], p["att_norm_b"])
    y = y + rel_attention(p, n_heads, a, a, pos, pad_mask=kw.get("pad_mask"))
    after_attn = y
    c = layer_norm(y, p["conv_norm_w"], p["conv_norm_b"])
    cm, _ = conv_module(p, c, kernel, conv_norm=kw.get("conv_norm", 0), valid=kw.get("valid"))
    y = y + cm
    y = ff_half(y, p, "ff2_")
    return layer_norm(y, p["out_norm_w"], p["out_norm_b"]), after_attn


def layer_params(g, d, ff, kernel):
    p = {}
    s = 1.0 / np.sqrt(d)
    for pre in ("ff1_", "ff2_"):
        p[pre + "norm_w"] = 1 + 0.1 * g.standard_normal(d)
        p[pre + "norm_b"] = 0.1 * g.standard_normal(d)
        p[pre + "w1"] = s * g.standard_normal((ff, d))
        p[pre + "b1"] = 0.1 * g.standard_normal(ff)
        p[pre + "w2"] = (1 / np.sqrt(ff)) * g.standard_normal((d, ff))
        p[pre + "b2"] = 0.1 * g.standard_normal(d)
    for n in ("att_norm", "conv_norm", "out_norm", "conv_ln"):
        p[n + "_w"] = 1 + 0.1 * g.standard_normal(d)
        p[n + "_b"] = 0.1 * g.standard_normal(d)
    for n in ("q", "k", "v", "out", "pos"):
        p[n + "_w"] = s * g.standard_normal((d, d))
        p[n + "_b"] = 0.1 * g.standard_normal(d)
    del p["pos_b"]
    p["pos_bias_u"] = 0.2 * g.standard_normal((2, d // 2))
    p["pos_bias_v"] = 0.2 * g.standard_normal((2, d // 2))
    p["pw1_w"] = s * g.standard_normal((2 * d, d, 1))
    p["pw1_b"] = 0.1 * g.standard_normal(2 * d)
    p["dw_w"] = 0.4 * g.standard_normal((d, 1, kernel))
    p["dw_b"] = 0.1 * g.standard_normal(d)
    p["pw2_w"] = s * g.standard_normal((d, d, 1))
    p["pw2_b"] = 0.1 * g.standard_normal(d)
    p["bn_scale"] = 1 + 0.1 * g.standard_normal(d)
    p["bn_shift"] = 0.1 * g.standard_normal(d)
    return p


def write_layer_and_attention():
    g = rng(11)
    d, heads_n, ff, kernel = 8, 2, 12, 5
    p = layer_params(g, d, ff, kernel)
    fx = Fixture()
    for k, v in p.items():
        fx.add("w." + k, v)
    # Layer, one sequence.
    t = 7
    x = fx.add("l1.x", g.standard_normal((1, t, d)))
    pos = fx.add("l1.pos", g.standard_normal((2 * t - 1, d)))
    out, att = conformer_layer(p, heads_n, kernel, x, pos)
    fx.add("l1.after_attn", att)
    fx.add("l1.out", out)
    # Layer, two sequences with padding masks and layer norm in the convolution.
    t = 6
    x = fx.add("l2.x", g.standard_normal((2, t, d)))
    pos = fx.add("l2.pos", g.standard_normal((2 * t - 1, d)))
    lengths = [6, 4]
    pad = np.zeros((2, 1, 1, t))
    valid = np.zeros((2, 1, t))
    for i, n in enumerate(lengths):
        pad[i, 0, 0, n:] = NEG
        valid[i, 0, :n] = 1
    fx.add("l2.pad_mask", pad)
    fx.add("l2.valid", valid)
    out, _ = conformer_layer(p, heads_n, kernel, x, pos, pad_mask=pad, valid=valid, conv_norm=1)
    fx.add("l2.out", out)
    # Attention forms.
    t = 10
    x = fx.add("a.x", g.standard_normal((1, t, d)))
    pos = fx.add("a.pos", g.standard_normal((2 * t - 1, d)))
    fx.add("a.full", rel_attention(p, heads_n, x, x, pos))
    pos3 = fx.add("a.pos_band", g.standard_normal((3, d)))
    fx.add("a.band_2_0", rel_attention(p, heads_n, x, x, pos3, left=2, right=0))
    pos_wide = fx.add("a.pos_band_wide", g.standard_normal((15, d)))  # left 12 > T - 1, right 2
    fx.add("a.band_12_2", rel_attention(p, heads_n, x, x, pos_wide, left=12, right=2))
    chunk_mask = np.full((t, t), NEG)
    for qi in range(t):
        lo = max(0, qi // 2 - 1) * 2
        chunk_mask[qi, lo:(qi // 2 + 1) * 2] = 0
    fx.add("a.chunk_mask", chunk_mask)
    pad1 = np.zeros((1, 1, 1, t))
    pad1[..., 8:] = NEG
    fx.add("a.pad_mask", pad1)
    fx.add("a.style1_masked", rel_attention(p, heads_n, x, x, pos, style=1, att_mask=chunk_mask, pad_mask=pad1))
    fx.add("a.full_padded", rel_attention(p, heads_n, x, x, pos, pad_mask=pad1))
    # Separate queries: the last 3 frames query all 10.
    xq = fx.add("a.xq", g.standard_normal((1, 3, d)))
    pos_r = fx.add("a.pos_rect", g.standard_normal((3 + t - 1, d)))
    fx.add("a.separate_q", rel_attention(p, heads_n, xq, x, pos_r))
    kg = fx.add("a.k_given", g.standard_normal((1, t, d)))
    vg = fx.add("a.v_given", g.standard_normal((1, t, d)))
    fx.add("a.given_kv", rel_attention(p, heads_n, xq, None, pos_r, k_given=kg, v_given=vg))
    # Windowed: T 10 in chunks of 4, windows of 6 keys starting 2 frames before each chunk.
    chunk, window, wpad = 4, 6, 2
    n = 3
    pos_w = fx.add("a.pos_window", g.standard_normal((chunk + window - 1, d)))
    wmask = np.zeros((n, 1, chunk, window))
    for j in range(n):
        for i in range(chunk):
            for kk in range(window):
                f = j * chunk - wpad + kk
                qi = j * chunk + i
                if f < 0 or f >= t or abs(qi - f) > 2:
                    wmask[j, 0, i, kk] = NEG
            if j * chunk + i >= t:
                wmask[j, 0, i, :] = NEG
                wmask[j, 0, i, 0] = 0
    fx.add("a.window_mask", wmask)
    fx.add("a.windowed", windowed_attention(p, heads_n, x, pos_w, chunk, window, wpad, wmask))
    # Convolution module with causal padding, with and without a cache of 4 frames.
    c = fx.add("c.x", g.standard_normal((1, 6, d)))
    out, _ = conv_module(p, c, kernel, pad_left=4, pad_right=0)
    fx.add("c.causal", out)
    cache = g.standard_normal((4, d))  # frames x channels; stored time-fastest
    fx.add("c.cache", cache.T)
    out, new_cache = conv_module(p, c, kernel, pad_left=4, pad_right=0, cache=cache)
    fx.add("c.cached", out)
    fx.add("c.cache_next", new_cache.T)
    fx.write(os.path.join(OUT, "conformer.bin"))


def conv2d(x, w, stride, pad):
    """x (B, C, H, W) cross-correlation with w (O, C/groups..., kh, kw); symmetric pad."""
    b, c, hh, ww = x.shape
    o, ci, kh, kw = w.shape
    xp = np.zeros((b, c, hh + 2 * pad, ww + 2 * pad))
    xp[:, :, pad:pad + hh, pad:pad + ww] = x
    oh = (hh + 2 * pad - kh) // stride + 1
    ow = (ww + 2 * pad - kw) // stride + 1
    y = np.zeros((b, o, oh, ow))
    groups = c // ci
    for i in range(oh):
        for j in range(ow):
            patch = xp[:, :, i * stride:i * stride + kh, j * stride:j * stride + kw]
            if groups == 1:
                y[:, :, i, j] = np.einsum("bckl,ockl->bo", patch, w)
            else:
                y[:, :, i, j] = np.einsum("bckl,ckl->bc", patch, w[:, 0])
    return y


def pre_encode(p, mel, causal):
    """mel (B, F, T) as stored ([T, F, 1, B] in ggml: numpy (B, 1, F, T))."""
    pad = 2 if causal else 1
    x = mel.transpose(0, 1, 3, 2)  # (B, 1, T, F): H = time, W = frequency
    ef, et = x.shape[3], x.shape[2]

    def extents(y):
        nonlocal ef, et
        ef, et = ef // 2 + 1, et // 2 + 1
        if causal:
            if y.shape[3] == ef + 1:
                y = y.copy()
                y[:, :, :, -1] = 0
            if y.shape[2] == et + 1:
                y = y.copy()
                y[:, :, -1, :] = 0
        return y

    x = np.maximum(conv2d(x, p["conv0_w"], 2, pad) + p["conv0_b"][None, :, None, None], 0)
    x = extents(x)
    for dw, pw in (("conv2", "conv3"), ("conv5", "conv6")):
        x = conv2d(x, p[dw + "_w"], 2, pad) + p[dw + "_b"][None, :, None, None]
        x = np.maximum(conv2d(x, p[pw + "_w"], 1, 0) + p[pw + "_b"][None, :, None, None], 0)
        x = extents(x)
    if causal:
        x = x[:, :, :et, :ef]
    b, s, t, f = x.shape
    flat = x.transpose(0, 2, 1, 3).reshape(b, t, s * f)
    return lin(flat, p["out_w"], p["out_b"])


def write_pre_encode():
    g = rng(12)
    ch, d = 3, 8
    fx = Fixture()
    p = {
        "conv0_w": 0.4 * g.standard_normal((ch, 1, 3, 3)),
        "conv2_w": 0.4 * g.standard_normal((ch, 1, 3, 3)),
        "conv3_w": 0.5 * g.standard_normal((ch, ch, 1, 1)),
        "conv5_w": 0.4 * g.standard_normal((ch, 1, 3, 3)),
        "conv6_w": 0.5 * g.standard_normal((ch, ch, 1, 1)),
    }
    for n in ("conv0", "conv2", "conv3", "conv5", "conv6"):
        p[n + "_b"] = 0.1 * g.standard_normal(ch)
    for causal, f in ((False, 16), (True, 15)):
        fo = f
        for _ in range(3):
            fo = fo // 2 + 1 if causal else (fo - 1) // 2 + 1
        tag = "causal" if causal else "plain"
        p_out = {"out_w": (1 / np.sqrt(fo * ch)) * g.standard_normal((d, fo * ch)), "out_b": 0.1 * g.standard_normal(d)}
        fx.add(tag + ".out_w", p_out["out_w"])
        fx.add(tag + ".out_b", p_out["out_b"])
        for t in (37, 40):
            mel = fx.add("%s.mel%d" % (tag, t), g.standard_normal((1, 1, f, t)))
            fx.add("%s.out%d" % (tag, t), pre_encode({**p, **p_out}, mel, causal))
    for k, v in p.items():
        fx.add("w." + k, v)
    fx.write(os.path.join(OUT, "pre_encode.bin"))


def shaw(p, x, n_heads, head, block, n_blocks, max_pos, mask):
    b, t, hid = x.shape
    a = layer_norm(x, p["norm_w"], p["norm_b"])
    tp = block * n_blocks
    a = np.concatenate([a, np.zeros((b, tp - t, hid))], 1)
    q = a @ p["q_w"].T
    kv = a @ p["kv_w"].T
    k, v = kv[..., :n_heads * head], kv[..., n_heads * head:]
    out = np.zeros((b, tp, n_heads * head))
    table = p["rel_pos"]
    for bi in range(b):
        for blk in range(n_blocks):
            sl = slice(blk * block, (blk + 1) * block)
            for hh in range(n_heads):
                hs = slice(hh * head, (hh + 1) * head)
                qq, kk, vv = q[bi, sl, hs], k[bi, sl, hs], v[bi, sl, hs]
                ac = qq @ kk.T  # (query, key)
                bd = np.array([[qq[i] @ table[max_pos + i - j] for j in range(block)] for i in range(block)])
                s = (ac + bd) / np.sqrt(head) + mask[bi * n_blocks + blk]
                out[bi, sl, hs] = softmax(s) @ vv
    return out[:, :t] @ p["out_w"].T + p["out_b"]


def write_shaw():
    g = rng(13)
    hid, n_heads, head, block, n_blocks, t, max_pos = 8, 2, 4, 4, 3, 10, 5
    fx = Fixture()
    p = {
        "norm_w": 1 + 0.1 * g.standard_normal(hid),
        "norm_b": 0.1 * g.standard_normal(hid),
        "q_w": (1 / np.sqrt(hid)) * g.standard_normal((n_heads * head, hid)),
        "kv_w": (1 / np.sqrt(hid)) * g.standard_normal((2 * n_heads * head, hid)),
        "rel_pos": g.standard_normal((2 * max_pos + 1, head)),
        "out_w": (1 / np.sqrt(hid)) * g.standard_normal((hid, n_heads * head)),
        "out_b": 0.1 * g.standard_normal(hid),
    }
    for k, v in p.items():
        fx.add("w." + k, v)
    x = fx.add("x", g.standard_normal((1, t, hid)))
    mask = np.zeros((n_blocks, block, block))
    mask[2, :, 2:] = NEG  # the padded frames of the last block
    fx.add("mask", mask.reshape(n_blocks, 1, block, block))
    fx.add("out", shaw(p, x, n_heads, head, block, n_blocks, max_pos, mask))
    fx.write(os.path.join(OUT, "shaw.bin"))


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    write_layer_and_attention()
    write_pre_encode()
    write_shaw()
