"""Float64 reference of a whole moss run, for tests/engine/arch/moss/fixtures/moss_ref.bin:
the log-mel of every 1-s chunk, the whisper-style encoder, the frames kept per chunk
and the merge adaptor, then the decoder-only language model over the marked prompt
(audio rows at the placeholders, the seconds between them) and greedy decoding to the
ninth output token. The fixture holds every weight of a tiny model under its model-file
name, the recording ("in.pcm"), the prompt's pieces ("in.prefix", "in.suffix",
"in.digits", "in.audio_id") and each stage under its dump name.
Run once by hand: /usr/bin/python3 moss_ref.py
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import causal_lm_ref as lm  # noqa: E402
from conformer_ref import layer_norm, lin  # noqa: E402
from fixture import Fixture, rng  # noqa: E402
from frontend_reference import log_mel, test_signal  # noqa: E402
from whisper_ref import attention, conv3, gelu  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "engine", "arch", "moss", "fixtures")

# Model shapes (the test builds the same file with tools/model_writer).
E, EH, FE, NL, S, MELS = 16, 2, 32, 2, 50, 16  # encoder
CHUNK, HOP, MERGE, TPS, EVERY = 16000, 160, 2, 25.0, 1
H, NH, NKV, HD, I, LD, V = 48, 4, 2, 8, 64, 2, 512  # decoder
EPS, THETA, EOS = 1e-6, 1e6, 256
PREFIX, SUFFIX, DIGITS, AUDIO = [300, 301], [302, 303, 304], list(range(48, 58)), 259
N = CHUNK + 4800  # two chunks: 25 + 8 audio tokens


def main():
    g = rng(40)
    f = Fixture()
    w = {}

    def add(name, shape, scale, offset=0.0):
        w[name] = offset + scale * g.standard_normal(shape)

    def norm(name, n, bias=True):
        add(name + ".weight", (n,), 0.1, 1.0)
        if bias:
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
    dense("adaptor.fc1", E * MERGE, H)
    dense("adaptor.fc2", H, H)
    norm("adaptor.norm_out", H)
    add("dec.token_embd.weight", (V, H), 1.0)
    for b in range(LD):
        p = "dec.blocks.%d." % b
        norm(p + "norm_attn", H, False)
        norm(p + "norm_ffn", H, False)
        dense(p + "attn.q", H, NH * HD, False)
        dense(p + "attn.k", H, NKV * HD, False)
        dense(p + "attn.v", H, NKV * HD, False)
        dense(p + "attn.o", NH * HD, H, False)
        add(p + "attn.q_norm.weight", (HD,), 0.2, 1.0)
        add(p + "attn.k_norm.weight", (HD,), 0.2, 1.0)
        dense(p + "ffn.gate", H, I, False)
        dense(p + "ffn.up", H, I, False)
        dense(p + "ffn.down", I, H, False)
    norm("dec.output_norm", H, False)
    # The file stores single precision: the reference computes from the same values.
    w = {k: v.astype(np.float32).astype(np.float64) for k, v in w.items()}
    for k, v in w.items():
        f.add(k, v)

    pcm = np.concatenate([test_signal(16000), 0.5 * test_signal(N - 16000)]).astype(np.float32)
    f.add("in.pcm", pcm)
    f.add("in.prefix", np.array(PREFIX, dtype=np.float64))
    f.add("in.suffix", np.array(SUFFIX, dtype=np.float64))
    f.add("in.digits", np.array(DIGITS, dtype=np.float64))
    f.add("in.audio_id", np.array([AUDIO], dtype=np.float64))

    cfg = dict(sample_rate=16000, n_mels=MELS, n_fft=400, win_length=400, hop_length=HOP, pre_emphasis=0.0,
               f_min=0.0, f_max=8000.0, pad_mode="reflect", window="hann_periodic", normalize="per_utterance",
               n_samples=CHUNK, n_out_frames=0)
    kept = []
    for c, start in enumerate(range(0, N, CHUNK)):
        r = min(CHUNK, N - start)
        tokens = (r - 1) // (2 * HOP * MERGE) + 1
        chunk = np.zeros(CHUNK, dtype=np.float32)
        chunk[:r] = pcm[start:start + r]
        mel = log_mel(cfg, chunk)  # (MELS, frames)
        x = conv3(mel.T, w["enc.conv.0.weight"], w["enc.conv.0.bias"], 1)
        x = conv3(x, w["enc.conv.1.weight"], w["enc.conv.1.bias"], 2)
        x = x + w["enc.pos_emb.weight"][:x.shape[0]]
        if c == 0:
            f.add("enc.mel.in", mel)
            f.add("enc.pos_add.out", x)
        for b in range(NL):
            p = "enc.blocks.%d." % b
            h = layer_norm(x, w[p + "norm_attn.weight"], w[p + "norm_attn.bias"])
            x = x + attention(h, h, w[p + "attn.q.weight"], w[p + "attn.q.bias"], w[p + "attn.k.weight"],
                              w[p + "attn.v.weight"], w[p + "attn.v.bias"], w[p + "attn.out.weight"],
                              w[p + "attn.out.bias"], EH)
            h = layer_norm(x, w[p + "norm_ffn.weight"], w[p + "norm_ffn.bias"])
            x = x + lin(gelu(lin(h, w[p + "ffn.fc1.weight"], w[p + "ffn.fc1.bias"])), w[p + "ffn.fc2.weight"],
                        w[p + "ffn.fc2.bias"])
            if c == 0:
                f.add("enc.block.%d.out" % b, x)
        x = layer_norm(x, w["enc.final_norm.weight"], w["enc.final_norm.bias"])
        if c == 0:
            f.add("enc.ln_post.out", x)
        kept.append(x[:tokens * MERGE])
    frames = np.concatenate(kept)
    merged = frames.reshape(-1, E * MERGE)
    f.add("enc.merge.out", merged)
    y = lin(lm.silu(lin(merged, w["adaptor.fc1.weight"], w["adaptor.fc1.bias"])), w["adaptor.fc2.weight"],
            w["adaptor.fc2.bias"])
    audio = layer_norm(y, w["adaptor.norm_out.weight"], w["adaptor.norm_out.bias"], EPS)
    f.add("enc.adaptor.out", audio)
    T = audio.shape[0]

    # The marked audio section: a marker after every EVERY seconds of tokens.
    section, positions = [], []
    n_per = int(np.float32(EVERY) * np.float32(TPS))
    D = int(np.float32(T) / np.float32(TPS))
    emitted = 0
    for m in range(EVERY, D + 1, EVERY):
        while emitted < n_per * (m // EVERY):
            positions.append(len(PREFIX) + len(section))
            section.append(AUDIO)
            emitted += 1
        section += [DIGITS[int(ch)] for ch in str(m)]
    while emitted < T:
        positions.append(len(PREFIX) + len(section))
        section.append(AUDIO)
        emitted += 1
    prompt = PREFIX + section + SUFFIX

    lm.N_HEAD, lm.N_KV, lm.HEAD, lm.INTER, lm.THETA = NH, NKV, HD, I, THETA
    layers = []
    for b in range(LD):
        p = "dec.blocks.%d." % b
        layers.append({
            "attn_norm": w[p + "norm_attn.weight"], "ffn_norm": w[p + "norm_ffn.weight"],
            "wq": w[p + "attn.q.weight"], "wk": w[p + "attn.k.weight"], "wv": w[p + "attn.v.weight"],
            "wo": w[p + "attn.o.weight"], "q_norm": w[p + "attn.q_norm.weight"], "k_norm": w[p + "attn.k_norm.weight"],
            "gate_up": np.concatenate([w[p + "ffn.gate.weight"], w[p + "ffn.up.weight"]]),
            "down": w[p + "ffn.down.weight"], "ffn_in_scale": np.ones(H),
        })

    def forward(ids, record):
        emb = w["dec.token_embd.weight"][ids]
        x = emb.copy()
        for k, pos in enumerate(positions):
            x[pos] = audio[k]
        if record:
            f.add("dec.token_emb", emb)
            f.add("dec.audio_injected", x)
        for b in range(LD):
            x = lm.layer(layers[b], x, True)
            if record and (b == 0 or b == LD - 1):
                f.add("dec.block.%d.out" % b, x)
        y = lm.rms(x, w["dec.output_norm.weight"], EPS)
        if record:
            f.add("dec.out_before_head", y)
        return y[-1] @ w["dec.token_embd.weight"].T

    logits = forward(prompt, True)
    f.add("dec.logits_raw", logits)
    out = [int(np.argmax(logits))]
    while len(out) < 9:
        assert out[-1] != EOS, "the seeded model ends early: choose another seed"
        logits = forward(prompt + out, False)
        if len(out) == 8:
            f.add("dec.logits_raw.gen8", logits)
        out.append(int(np.argmax(logits)))
    f.add("out.tokens", np.array(out, dtype=np.float64))

    os.makedirs(OUT, exist_ok=True)
    f.write(os.path.join(OUT, "moss_ref.bin"))


if __name__ == "__main__":
    main()
