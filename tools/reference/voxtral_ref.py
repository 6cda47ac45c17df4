"""Float64 reference of a whole voxtral run, for tests/engine/arch/voxtral/fixtures/voxtral_ref.bin:
the log-mel of the recording zero-padded to two whole windows, every window through the
whisper-style encoder (the whole position table) and the stacking projector, then the
decoder-only language model over the transcription prompt (audio rows in place of the
placeholders), its own output head, and greedy decoding to the ninth output token. The
fixture holds every weight of a tiny model under its model-file name, the recording
("in.pcm") and each stage under its dump name.
Run once by hand: /usr/bin/python3 voxtral_ref.py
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

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "engine", "arch", "voxtral", "fixtures")

# Model shapes (the test builds the same file with tools/model_writer, vocabulary 512).
E, EH, FE, NL, S, MELS, DOWN = 16, 2, 32, 2, 20, 16, 4  # encoder and projector
HOP = 160
WINDOW, FRAMES, TOKENS = 2 * S * HOP, 2 * S, S // DOWN
H, NH, NKV, HD, I, LD, V = 32, 4, 2, 16, 64, 3, 512  # decoder
EPS, THETA = 1e-5, 1e6
BOS, EOS, INST, INST_END, BEGIN_AUDIO, TRANSCRIBE, AUDIO = 0, 1, 2, 3, 4, 5, 6
N = WINDOW + 2000  # two windows


def main():
    g = rng(41)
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
    norm("enc.ln_post", E)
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
    dense("proj.linear_1", E * DOWN, H, False)
    dense("proj.linear_2", H, H, False)
    add("dec.token_embd.weight", (V, H), 1.0)
    add("dec.output.weight", (V, H), 1.0)
    for b in range(LD):
        p = "dec.blocks.%d." % b
        norm(p + "norm_attn", H, False)
        norm(p + "norm_ffn", H, False)
        dense(p + "attn.q", H, NH * HD, False)
        dense(p + "attn.k", H, NKV * HD, False)
        dense(p + "attn.v", H, NKV * HD, False)
        dense(p + "attn.o", NH * HD, H, False)
        dense(p + "ffn.gate", H, I, False)
        dense(p + "ffn.up", H, I, False)
        dense(p + "ffn.down", I, H, False)
    norm("dec.output_norm", H, False)
    # The file stores single precision: the reference computes from the same values.
    w = {k: v.astype(np.float32).astype(np.float64) for k, v in w.items()}
    for k, v in w.items():
        f.add(k, v)

    pcm = (0.5 * test_signal(N)).astype(np.float32)
    f.add("in.pcm", pcm)

    windows = (N + WINDOW - 1) // WINDOW
    padded = np.zeros(windows * WINDOW, dtype=np.float32)
    padded[:N] = pcm
    cfg = dict(sample_rate=16000, n_mels=MELS, n_fft=400, win_length=400, hop_length=HOP, pre_emphasis=0.0,
               f_min=0.0, f_max=8000.0, pad_mode="reflect", window="hann_periodic", normalize="per_utterance",
               n_samples=len(padded), n_out_frames=0)
    mel = log_mel(cfg, padded)  # (MELS, frames) of the whole padded recording
    f.add("enc.mel.in", mel)
    rows = []
    for c in range(windows):
        x = conv3(mel[:, c * FRAMES:(c + 1) * FRAMES].T, w["enc.conv.0.weight"], w["enc.conv.0.bias"], 1)
        x = conv3(x, w["enc.conv.1.weight"], w["enc.conv.1.bias"], 2)
        x = x + w["enc.pos_emb.weight"]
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
        x = layer_norm(x, w["enc.ln_post.weight"], w["enc.ln_post.bias"])
        stacked = x.reshape(TOKENS, E * DOWN)  # DOWN consecutive frames, in time order
        y = gelu(stacked @ w["proj.linear_1.weight"].T) @ w["proj.linear_2.weight"].T
        if c == 0:
            f.add("enc.out", x)
            f.add("proj.out", y)
        rows.append(y)
    audio = np.concatenate(rows)
    A = audio.shape[0]
    prompt = [BOS, INST, BEGIN_AUDIO] + [AUDIO] * A + [INST_END, TRANSCRIBE]

    layers = []
    for b in range(LD):
        p = "dec.blocks.%d." % b
        layers.append({
            "attn_norm": w[p + "norm_attn.weight"], "ffn_norm": w[p + "norm_ffn.weight"],
            "wq": w[p + "attn.q.weight"], "wk": w[p + "attn.k.weight"], "wv": w[p + "attn.v.weight"],
            "wo": w[p + "attn.o.weight"],
            "gate_up": np.concatenate([w[p + "ffn.gate.weight"], w[p + "ffn.up.weight"]]),
            "down": w[p + "ffn.down.weight"],
        })

    def forward(ids, record):
        emb = w["dec.token_embd.weight"][ids]
        x = emb.copy()
        x[3:3 + A] = audio
        if record:
            f.add("dec.token_emb", emb)
            f.add("dec.audio_injected", x)
        for b in range(LD):
            x = lm.decoder_layer(layers[b], x, NH, NKV, HD, EPS, THETA, qk_norm=False)
            if record and b in (0, LD // 2, LD - 1):
                f.add("dec.block.%d.out" % b, x)
        y = lm.rms(x, w["dec.output_norm.weight"], EPS)
        if record:
            f.add("dec.out_before_head", y)
        return y[-1] @ w["dec.output.weight"].T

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
    f.write(os.path.join(OUT, "voxtral_ref.bin"))


if __name__ == "__main__":
    main()
