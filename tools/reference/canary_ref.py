"""Float64 reference of the canary encoder and of the decoder's prompt pass, for
tests/engine/arch/canary/fixtures/canary_ref.bin. The fixture holds every weight of a
tiny model under its model-file name, the log-mel input, the prompt ids and the
expected outputs of each stage. Run once by hand: /usr/bin/python3 canary_ref.py
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from conformer_ref import layer_norm, lin  # noqa: E402
from enc_dec_ref import (CANARY_DECODER, decode_prompt, decoder_weights, encode, encoder_weights,  # noqa: E402
                         positive_running_var)
from fixture import Fixture, rng  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "engine", "arch", "canary", "fixtures")

D, H, FF, K, CH, NL = 32, 4, 64, 9, 4, 2  # encoder
DD, HD, FD, LD, V, P = 32, 4, 64, 2, 40, 16  # decoder
MELS, FRAMES = 128, 40
PROMPT = [4, 2, 18, 19, 19, 6, 9]


def main():
    g = rng(41)
    f = Fixture()
    w = {}

    def add(name, shape, scale, offset=0.0):
        w[name] = offset + scale * g.standard_normal(shape)
        f.add(name, w[name])
        return w[name]

    pe, blocks = encoder_weights(add, D, H, FF, K, CH, NL, MELS)
    decoder_weights(add, CANARY_DECODER, DD, FD, LD, V, P)
    add("dec.norm.weight", (DD,), 0.1, 1.0)
    add("dec.norm.bias", (DD,), 0.1)
    add("dec.head.weight", (V, DD), 1 / np.sqrt(DD))
    add("dec.head.bias", (V,), 0.1)
    positive_running_var(f, w, NL)

    mel = g.standard_normal((MELS, FRAMES))
    f.add("in.mel", mel)  # ggml [FRAMES, MELS]
    enc = encode(f, pe, blocks, mel, D, H, K)
    f.add("out.enc.final", enc)

    f.add("in.prompt", np.array(PROMPT, dtype=np.float64))

    def tap(l, part, value):
        if part != "block":
            f.add("out.dec.layer.%d.%s" % (l, part), value)

    x = decode_prompt(w, CANARY_DECODER, PROMPT, enc, HD, LD, tap)
    logits = lin(layer_norm(x, w["dec.norm.weight"], w["dec.norm.bias"]), w["dec.head.weight"], w["dec.head.bias"])
    f.add("out.dec.logits", logits)
    os.makedirs(OUT, exist_ok=True)
    f.write(os.path.join(OUT, "canary_ref.bin"))


if __name__ == "__main__":
    main()
