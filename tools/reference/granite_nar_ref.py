"""Float64 reference of the granite NAR recogniser for
tests/engine/arch/granite_speech_nar/fixtures/granite_nar_ref.bin: the stacked
log-mel features, the encoder (block attention with Shaw positions, the intermediate
CTC head fed back, two captured blocks, the pooled BPE head), the projector (query
transformer over windows) and the one bidirectional decoder pass over the text slots.
The fixture holds every weight of a tiny model under its model-file name, one
recording ("in"), every named result ("ref.<name>"), the window ids, the hypothesis,
the slots and the collapsed token ids.
Run once by hand: /usr/bin/python3 granite_nar_ref.py
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from fixture import Fixture, rng  # noqa: E402
from frontend_reference import log_mel, test_signal  # noqa: E402
from granite_lm_ref import (RoundedWeights, add_decoder_weights, add_frontend_tables, decoder_layer,  # noqa: E402
                            rms)
from granite5_ctc_ref import lin, ln, silu, softmax  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "engine", "arch", "granite_speech_nar", "fixtures")

# Model shapes (the test builds the same file with tools/model_writer).
LAYERS, D, HEADS, HD, FFM, K, EXP, C, MAXPOS = 4, 32, 2, 16, 2, 3, 2, 4, 5
CHARS, VOCAB, WIN_POOL = 6, 20, 4
CAPTURES = [2, -1]
PRJ_LAYERS, H, PRJ_HEADS, MLP, BLOCK, DS = 2, 32, 2, 2, 4, 2
DEC_LAYERS, DH, DI, DEC_HEADS, KV_HEADS, DHD = 2, 32, 64, 4, 1, 8
EMB_MULT, LOGIT_SCALE, ATT_MULT, RES_MULT, THETA, EPS = 4.0, 2.0, 0.25, 0.5, 10000.0, 1e-5
MELS, NFFT, WIN, HOP = 16, 512, 400, 160
CD, FF, QPB, BPE = D * EXP, D * FFM, BLOCK // DS, VOCAB + 1
FILLER = 1
COUNT = HOP * 15 + 37  # 16 mel frames, 15 kept, 14 used: 7 encoder frames


def features(w, x):
    cfg = dict(sample_rate=16000, n_mels=MELS, n_fft=NFFT, win_length=WIN, hop_length=HOP, pre_emphasis=0.0,
               f_min=0.0, f_max=8000.0, pad_mode="reflect", window="hann_periodic", normalize="per_utterance",
               n_samples=len(x), n_out_frames=0, mel_filterbank=list(w["frontend.mel_filterbank"].ravel()),
               window_samples=list(w["frontend.window"]))
    mel = log_mel(cfg, x)  # (MELS, frames)
    frames = mel.shape[1] // 2 * 2
    return mel[:, :frames].T.reshape(frames // 2, 2 * MELS)


def ff(x, w, q, n):
    h = silu(lin(ln(x, w[q + "norm_%s.weight" % n], w[q + "norm_%s.bias" % n]), w[q + n + "_up.weight"],
                 w[q + n + "_up.bias"]))
    return x + 0.5 * lin(h, w[q + n + "_down.weight"], w[q + n + "_down.bias"])


def attention(x, w, q):
    T = x.shape[0]
    y = ln(x, w[q + "norm_attn.weight"], w[q + "norm_attn.bias"])
    n = (T + C - 1) // C
    y = np.concatenate([y, np.zeros((n * C - T, D))])
    qq = lin(y, w[q + "attn_q.weight"])
    kv = lin(y, w[q + "attn_kv.weight"])
    kk, vv = kv[:, :HEADS * HD], kv[:, HEADS * HD:]
    pos = w[q + "attn_rel_pos_emb.weight"]  # (2 MAXPOS + 1, HD)
    out = np.zeros((n * C, HEADS * HD))
    for j in range(n):
        rows = slice(j * C, (j + 1) * C)
        last = T - C * (n - 1)
        mask = np.zeros(C)
        if j == n - 1 and 0 < last < C:
            mask[last:] = -np.inf
        for h in range(HEADS):
            cols = slice(h * HD, (h + 1) * HD)
            qa, kb, vb = qq[rows, cols], kk[rows, cols], vv[rows, cols]
            s = np.array([[(qa[a] @ kb[b] + qa[a] @ pos[MAXPOS + a - b]) / math.sqrt(HD) + mask[b]
                           for b in range(C)] for a in range(C)])
            out[rows, cols] = softmax(s) @ vb
    return lin(out[:T], w[q + "attn_out.weight"], w[q + "attn_out.bias"])


def conv_module(x, w, q):
    T = x.shape[0]
    y = lin(ln(x, w[q + "norm_conv.weight"], w[q + "norm_conv.bias"]), w[q + "conv_pointwise1.weight"][:, :, 0],
            w[q + "conv_pointwise1.bias"])
    g = y[:, :CD] / (1.0 + np.exp(-y[:, CD:]))
    pad = (K - 1) // 2
    gp = np.concatenate([np.zeros((pad, CD)), g, np.zeros((pad, CD))])
    kern = w[q + "conv_depthwise.weight"][:, 0, :]  # (CD, K)
    z = np.array([(gp[t:t + K] * kern.T).sum(axis=0) for t in range(T)])
    z = (z - w[q + "conv_bn.running_mean"]) / np.sqrt(w[q + "conv_bn.running_var"] + 1e-5) * w[q + "conv_bn.weight"] \
        + w[q + "conv_bn.bias"]
    return lin(silu(z), w[q + "conv_pointwise2.weight"][:, :, 0], w[q + "conv_pointwise2.bias"])


def encode(w, feats, named):
    T = feats.shape[0]
    mid = LAYERS // 2
    x = lin(feats, w["enc.input_linear.weight"], w["enc.input_linear.bias"])
    named["enc.mel.in"] = feats
    named["enc.input_linear.out"] = x
    blocks = [e - 1 if e > 0 else (0 if e == 0 else LAYERS + e) for e in CAPTURES]
    taken = {}
    blank = None
    for i in range(LAYERS):
        q = "enc.blocks.%d." % i
        x1 = ff(x, w, q, "ff1")
        x2 = x1 + attention(x1, w, q)
        x3 = x2 + conv_module(x2, w, q)
        x4 = ff(x3, w, q, "ff2")
        x = ln(x4, w[q + "norm_post.weight"], w[q + "norm_post.bias"])
        if i == 0:
            named.update({"enc.block.0.post_ff1": x1, "enc.block.0.post_attn": x2, "enc.block.0.post_conv": x3,
                          "enc.block.0.post_ff2": x4})
        if i in (0, mid - 1, LAYERS - 1):
            named["enc.block.%d.out" % i] = x
        if i + 1 == mid:
            logits = lin(x, w["enc.ctc_proj.weight"], w["enc.ctc_proj.bias"])
            named["enc.ctc_logits"] = logits
            p = softmax(logits)
            blank = p[:, 0]
            x = x + lin(p, w["enc.ctc_bypass.weight"], w["enc.ctc_bypass.bias"])
        for k, b in enumerate(blocks):
            if b == i:
                taken[k] = x
        if i == mid:
            named["enc.block.%d.out" % i] = x
    named["enc.cat_out"] = np.concatenate([taken[k] for k in range(len(blocks))], axis=1)
    # Pooled BPE head.
    nw = (T + WIN_POOL - 1) // WIN_POOL
    m = np.concatenate([1.0 - blank, np.zeros(nw * WIN_POOL - T)]).reshape(nw, WIN_POOL)
    xs = np.concatenate([x, np.zeros((nw * WIN_POOL - T, D))]).reshape(nw, WIN_POOL, D)
    mass = m.sum(axis=1)
    weights = m / np.clip(mass, 1e-9, 3.4028235e38)[:, None]
    pooled = (xs * weights[:, :, None]).sum(axis=1)
    ids = np.argmax(lin(pooled, w["enc.ctc_bpe.weight"], w["enc.ctc_bpe.bias"]), axis=1)
    hyp, prev = [], -1
    for k in range(nw):
        if mass[k] <= 1e-9:
            prev = 0
            continue
        if ids[k] != prev and ids[k] != 0:
            hyp.append(int(ids[k]) - 1)
        prev = int(ids[k])
    return ids, hyp


def gelu(x):
    return 0.5 * x * (1.0 + np.vectorize(math.erf)(x / math.sqrt(2.0)))


def project(w, cat, named):
    T = cat.shape[0]
    nb = (T + BLOCK - 1) // BLOCK
    parts = [ln(cat[:, i * D:(i + 1) * D], w["prj.layer_norms.%d.weight" % i], w["prj.layer_norms.%d.bias" % i])
             for i in range(len(CAPTURES))]
    h = gelu(lin(np.concatenate(parts, axis=1), w["prj.layer_projector.weight"], w["prj.layer_projector.bias"]))
    h = np.concatenate([h, np.zeros((nb * BLOCK - T, H))]).reshape(nb, BLOCK, H)
    kv = h + w["prj.window_positions"][0]
    p = h.reshape(nb, QPB, DS, H).mean(axis=2)
    u = w["prj.query"][0]
    d = H // PRJ_HEADS
    j = 0
    while True:
        v = p + u
        if j == PRJ_LAYERS:
            break
        q = "prj.blocks.%d." % j
        a = ln(v, w[q + "norm_attn.weight"], w[q + "norm_attn.bias"])
        Q = lin(a, w[q + "cross_attn_q.weight"], w[q + "cross_attn_q.bias"])
        Kt = lin(kv, w[q + "cross_attn_k.weight"], w[q + "cross_attn_k.bias"])
        Vt = lin(kv, w[q + "cross_attn_v.weight"], w[q + "cross_attn_v.bias"])
        out = np.zeros_like(Q)
        for b in range(nb):
            for hh in range(PRJ_HEADS):
                c = slice(hh * d, (hh + 1) * d)
                out[b, :, c] = softmax(Q[b, :, c] @ Kt[b, :, c].T / math.sqrt(d)) @ Vt[b, :, c]
        p = v + lin(out, w[q + "cross_attn_o.weight"], w[q + "cross_attn_o.bias"])
        f = ln(p, w[q + "norm_ffn.weight"], w[q + "norm_ffn.bias"])
        u = lin(silu(lin(f, w[q + "ffn_fc1.weight"], w[q + "ffn_fc1.bias"])), w[q + "ffn_fc2.weight"],
                w[q + "ffn_fc2.bias"])
        j += 1
    named["proj.qformer.out"] = v.reshape(nb * QPB, H)
    y = ln(v.reshape(nb * QPB, H), w["prj.out_norm.weight"], w["prj.out_norm.bias"])
    out = lin(y, w["prj.out_linear.weight"], w["prj.out_linear.bias"])
    named["proj.out"] = out
    return out[:min(T // DS, QPB * nb)]


def decode(w, audio, slots, named):
    n_audio, n_text = audio.shape[0], len(slots)
    audio32 = (audio.astype(np.float32) * np.float32(1.0 / EMB_MULT)).astype(np.float64)
    emb = w["dec.token_embd.weight"]  # (VOCAB, DH)
    x = np.concatenate([audio32, emb[slots]])
    named["dec.flat_embeds"] = x
    x = x * EMB_MULT
    pos = np.arange(n_audio + n_text, dtype=np.float64)
    for i in range(DEC_LAYERS):
        x = decoder_layer(w, "dec.blocks.%d." % i, x, pos, DEC_HEADS, KV_HEADS, DHD, EPS, THETA, ATT_MULT, RES_MULT)
    x = rms(x, w["dec.output_norm.weight"], EPS)[n_audio:]
    logits = x @ emb.T
    named["dec.text_logits"] = logits / LOGIT_SCALE
    ids = np.argmax(logits, axis=1)
    tokens, prev = [], -1
    for t in ids:
        if t != FILLER and t != prev:
            tokens.append(int(t))
        prev = int(t)
    return tokens


def main():
    g = rng(74)
    f = Fixture()
    w = RoundedWeights(g, f)
    add, matrix, vector, norm = w.add, w.matrix, w.vector, w.norm

    matrix("enc.input_linear.weight", 2 * MELS, D)
    vector("enc.input_linear.bias", D)
    matrix("enc.ctc_proj.weight", D, CHARS)
    vector("enc.ctc_proj.bias", CHARS)
    matrix("enc.ctc_bypass.weight", CHARS, D)
    vector("enc.ctc_bypass.bias", D)
    matrix("enc.ctc_bpe.weight", D, BPE)
    vector("enc.ctc_bpe.bias", BPE)
    for i in range(LAYERS):
        q = "enc.blocks.%d." % i
        for n in ("ff1", "attn", "conv", "ff2"):
            if n.startswith("ff"):
                norm(q + "norm_" + n, D)
                matrix(q + n + "_up.weight", D, FF)
                vector(q + n + "_up.bias", FF)
                matrix(q + n + "_down.weight", FF, D)
                vector(q + n + "_down.bias", D)
            elif n == "attn":
                norm(q + "norm_attn", D)
                matrix(q + "attn_q.weight", D, HEADS * HD)
                matrix(q + "attn_kv.weight", D, 2 * HEADS * HD)
                matrix(q + "attn_out.weight", HEADS * HD, D)
                vector(q + "attn_out.bias", D)
                add(q + "attn_rel_pos_emb.weight", (2 * MAXPOS + 1, HD), 0.5)
            else:
                norm(q + "norm_conv", D)
                add(q + "conv_pointwise1.weight", (2 * CD, D, 1), 1.0 / math.sqrt(D))
                vector(q + "conv_pointwise1.bias", 2 * CD)
                add(q + "conv_depthwise.weight", (CD, 1, K), 0.5)
                vector(q + "conv_bn.weight", CD, 0.1, 1.0)
                vector(q + "conv_bn.bias", CD)
                vector(q + "conv_bn.running_mean", CD)
                w.put(q + "conv_bn.running_var", (0.5 + g.random(CD)).astype(np.float32).astype(np.float64))
                add(q + "conv_pointwise2.weight", (D, CD, 1), 1.0 / math.sqrt(CD))
                vector(q + "conv_pointwise2.bias", D)
        norm(q + "norm_post", D)
    matrix("prj.layer_projector.weight", len(CAPTURES) * D, H)
    vector("prj.layer_projector.bias", H)
    norm("prj.out_norm", H)
    matrix("prj.out_linear.weight", H, DH)
    vector("prj.out_linear.bias", DH)
    add("prj.query", (1, QPB, H), 0.5)
    add("prj.window_positions", (1, BLOCK, H), 0.5)
    for i in range(len(CAPTURES)):
        norm("prj.layer_norms.%d" % i, D)
    for i in range(PRJ_LAYERS):
        q = "prj.blocks.%d." % i
        norm(q + "norm_attn", H)
        for n in "qkvo":
            matrix(q + "cross_attn_%s.weight" % n, H, H)
            vector(q + "cross_attn_%s.bias" % n, H)
        norm(q + "norm_ffn", H)
        matrix(q + "ffn_fc1.weight", H, H * MLP)
        vector(q + "ffn_fc1.bias", H * MLP)
        matrix(q + "ffn_fc2.weight", H * MLP, H)
        vector(q + "ffn_fc2.bias", H)
    add_decoder_weights(w, VOCAB, DH, DI, DEC_HEADS, KV_HEADS, DHD, DEC_LAYERS)
    add_frontend_tables(w, NFFT, MELS, WIN)

    x = test_signal(4000)[:COUNT].copy()
    f.add("in", x.astype(np.float64))
    named = {}
    feats = features(w, x)
    ids, hyp = encode(w, feats, named)
    assert hyp, "the reference recording needs a hypothesis"
    audio = project(w, named["enc.cat_out"], named)
    slots = [FILLER] * max(8, 2 * len(hyp) + 1)
    for i, t in enumerate(hyp):
        slots[2 * i + 1] = t
    tokens = decode(w, audio, slots, named)
    for name, value in named.items():
        f.add("ref." + name, value)
    f.add("window_ids", ids.astype(np.float64))
    f.add("hypothesis", np.array(hyp, dtype=np.float64))
    f.add("tokens", np.array(tokens, dtype=np.float64))
    print("T", feats.shape[0], "windows", list(ids), "hypothesis", hyp, "tokens", tokens)
    os.makedirs(OUT, exist_ok=True)
    f.write(os.path.join(OUT, "granite_nar_ref.bin"))


if __name__ == "__main__":
    main()
