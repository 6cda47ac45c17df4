"""Float64 reference of a tiny canary_qwen model: the FastConformer encoder (the canary
family's, enc_dec_ref.py), the perception projection, and the decoder-only language
model (causal_lm_ref.py's layer: grouped-query attention with per-head Q/K norms,
NeoX rotary positions, SwiGLU, head tied to the token embedding) over the fixed prompt
with the projected rows in place of its placeholders, then one step. Writes
tests/engine/arch/canary_qwen/fixtures/canary_qwen_ref.bin: every weight under its
model-file name, the log-mel input, the prompt ids and the expected output of each
stage under the engine's dump names. Run once by hand: /usr/bin/python3 canary_qwen_ref.py
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from causal_lm_ref import audio_prompt_logits  # noqa: E402
from enc_dec_ref import encode, encoder_weights  # noqa: E402
from fixture import Fixture, rng  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "engine", "arch", "canary_qwen", "fixtures")

D, H, FF, K, CH, NL = 16, 2, 32, 3, 4, 2  # encoder
HID, INTER, NH, NKV, LD, V = 32, 32, 4, 2, 2, 400  # decoder
HD = HID // NH
EPS, THETA = 1e-6, 10000.0
MELS, FRAMES = 128, 40
PREFIX, SUFFIX, NEXT = [2, 270, 11, 300], [271, 10, 2, 280, 10], 33


def main():
    g = rng(59)
    f = Fixture()
    w = {}

    def add(name, shape, scale, offset=0.0):
        w[name] = offset + scale * g.standard_normal(shape)
        f.add(name, w[name])
        return w[name]

    pe, blocks = encoder_weights(add, D, H, FF, K, CH, NL, MELS)
    # The running variance must be positive in the file as in the reference.
    f.entries = [(n, np.abs(a) if n.endswith("running_var") else a) for n, a in f.entries]
    add("enc.proj.weight", (HID, D), 1 / np.sqrt(D))
    add("enc.proj.bias", (HID,), 0.1)
    add("dec.token_embd.weight", (V, HID), 1.0)
    add("dec.output_norm.weight", (HID,), 0.1, 1.0)
    for l in range(LD):
        p = "dec.blocks.%d." % l
        add(p + "norm_attn.weight", (HID,), 0.1, 1.0)
        add(p + "norm_ffn.weight", (HID,), 0.1, 1.0)
        add(p + "attn.q.weight", (HID, HID), 1 / np.sqrt(HID))
        add(p + "attn.k.weight", (NKV * HD, HID), 1 / np.sqrt(HID))
        add(p + "attn.v.weight", (NKV * HD, HID), 1 / np.sqrt(HID))
        add(p + "attn.o.weight", (HID, HID), 1 / np.sqrt(HID))
        add(p + "attn.q_norm.weight", (HD,), 0.2, 1.0)
        add(p + "attn.k_norm.weight", (HD,), 0.2, 1.0)
        add(p + "ffn.gate.weight", (INTER, HID), 1 / np.sqrt(HID))
        add(p + "ffn.up.weight", (INTER, HID), 1 / np.sqrt(HID))
        add(p + "ffn.down.weight", (HID, INTER), 1 / np.sqrt(INTER))

    mel = g.standard_normal((MELS, FRAMES))
    f.add("enc.mel.in", mel)  # ggml [FRAMES, MELS]
    x = encode(f, pe, blocks, mel, D, H, K)
    f.add("enc.final", x)
    audio = f.add("perception.proj.out", x @ w["enc.proj.weight"].T + w["enc.proj.bias"])
    t_audio = audio.shape[0]

    ids = PREFIX + [0] * t_audio + SUFFIX
    f.add("in.prompt_ids", np.array(ids, dtype=np.float64))
    f.add("in.prefix_len", np.array([len(PREFIX)], dtype=np.float64))
    f.add("in.next_id", np.array([NEXT], dtype=np.float64))

    def decode(all_ids, taps):
        return audio_prompt_logits(w, all_ids, audio, len(PREFIX), LD, NH, NKV, HD, EPS, THETA, f.add if taps else None)

    f.add("dec.logits_raw.gen0", decode(ids, True)[-1])
    f.add("step.logits", decode(ids + [NEXT], False)[-1])

    os.makedirs(OUT, exist_ok=True)
    f.write(os.path.join(OUT, "canary_qwen_ref.bin"))


if __name__ == "__main__":
    main()
