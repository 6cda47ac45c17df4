"""Pieces the float64 references of the granite recognisers share: their seeded weights
(rounded to single precision, as the model file stores them, and added to the fixture
as they are made), the front-end tables, and the language model's layer (RMS norms,
grouped-query attention with NeoX rotary positions and an attention multiplier,
residual multipliers, SwiGLU).
"""
import math

import numpy as np

from frontend_reference import slaney_filterbank
from granite5_ctc_ref import lin, silu, softmax


class RoundedWeights(dict):
    def __init__(self, g, f):
        super().__init__()
        self.g = g
        self.f = f

    def put(self, name, value):
        self[name] = value
        self.f.add(name, value)

    def add(self, name, shape, scale, offset=0.0):
        self.put(name, (offset + scale * self.g.standard_normal(shape)).astype(np.float32).astype(np.float64))

    def matrix(self, name, n_in, n_out):
        self.add(name, (n_out, n_in), 1.0 / math.sqrt(n_in))

    def vector(self, name, n, scale=0.1, offset=0.0):
        self.add(name, (n,), scale, offset)

    def norm(self, name, n):
        self.vector(name + ".weight", n, 0.1, 1.0)
        self.vector(name + ".bias", n)

    def linear(self, name, n_in, n_out):
        self.matrix(name + ".weight", n_in, n_out)
        self.vector(name + ".bias", n_out)


def add_decoder_weights(w, vocab, d, inter, heads, kv_heads, hd, layers):
    """The token embedding (vocab, d), the layers "dec.blocks.%d.*" and the output norm."""
    w.add("dec.token_embd.weight", (vocab, d), 1.0)
    for i in range(layers):
        q = "dec.blocks.%d." % i
        w.vector(q + "norm_attn.weight", d, 0.1, 1.0)
        w.vector(q + "norm_ffn.weight", d, 0.1, 1.0)
        w.matrix(q + "attn.q.weight", d, heads * hd)
        w.matrix(q + "attn.k.weight", d, kv_heads * hd)
        w.matrix(q + "attn.v.weight", d, kv_heads * hd)
        w.matrix(q + "attn.o.weight", heads * hd, d)
        w.matrix(q + "ffn.gate.weight", d, inter)
        w.matrix(q + "ffn.up.weight", d, inter)
        w.matrix(q + "ffn.down.weight", inter, d)
    w.vector("dec.output_norm.weight", d, 0.1, 1.0)


def add_frontend_tables(w, nfft, mels, win):
    """The Slaney filterbank and the periodic Hann window the file carries."""
    w.put("frontend.mel_filterbank", slaney_filterbank(16000, nfft, mels, 0.0, 8000.0).astype(np.float32).astype(np.float64))
    w.put("frontend.window",
          (0.5 - 0.5 * np.cos(2 * math.pi * np.arange(win) / win)).astype(np.float32).astype(np.float64))


def rms(x, w, eps):
    return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + eps) * w


def rope(x, positions, hd, theta):
    # x (n, heads, d), NEOX halves.
    half = hd // 2
    inv = theta ** (-2.0 * np.arange(half) / hd)
    ang = positions[:, None] * inv[None, :]
    cos, sin = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return np.concatenate([a * cos - b * sin, a * sin + b * cos], axis=-1)


def decoder_layer(w, q, x, pos, heads, kv_heads, hd, eps, theta, att_mult, res_mult, causal=None):
    """Layer q ("dec.blocks.%d.") over x at positions pos; causal (a mask added to the
    scores) or bidirectional when None."""
    a = rms(x, w[q + "norm_attn.weight"], eps)
    Qh = rope(lin(a, w[q + "attn.q.weight"]).reshape(-1, heads, hd), pos, hd, theta)
    Kh = rope(lin(a, w[q + "attn.k.weight"]).reshape(-1, kv_heads, hd), pos, hd, theta)
    Vh = lin(a, w[q + "attn.v.weight"]).reshape(-1, kv_heads, hd)
    att = np.zeros_like(Qh)
    group = heads // kv_heads
    for h in range(heads):
        kvh = h // group
        s = Qh[:, h] @ Kh[:, kvh].T * att_mult
        if causal is not None:
            s = s + causal
        att[:, h] = softmax(s) @ Vh[:, kvh]
    x = x + lin(att.reshape(-1, heads * hd), w[q + "attn.o.weight"]) * res_mult
    f = rms(x, w[q + "norm_ffn.weight"], eps)
    return x + lin(silu(lin(f, w[q + "ffn.gate.weight"])) * lin(f, w[q + "ffn.up.weight"]),
                   w[q + "ffn.down.weight"]) * res_mult
