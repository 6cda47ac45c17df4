"""Float64 reference of the cohere_asr encoder (with its query bias and position
biases kept apart, as the model file stores them) and of the decoder's prompt pass
(the head tied to the token embedding), for
tests/engine/arch/cohere/fixtures/cohere_ref.bin. The fixture holds every weight of a
tiny model under its model-file name, the log-mel input, the prompt ids and the
expected outputs of each stage. Run once by hand: /usr/bin/python3 cohere_ref.py
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from conformer_ref import layer_norm, lin  # noqa: E402
from enc_dec_ref import (COHERE_DECODER, decode_prompt, decoder_weights, encode, encoder_weights,  # noqa: E402
                         positive_running_var)
from fixture import Fixture, rng  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "engine", "arch", "cohere", "fixtures")

D, H, FF, K, CH, NL = 32, 4, 64, 9, 4, 2  # encoder
DD, HD, FD, LD, V, P = 32, 4, 64, 2, 40, 16  # decoder
MELS, FRAMES = 128, 40
PROMPT = [12, 2, 3, 4, 9, 9, 5, 6, 7, 8]


def main():
    f = Fixture()
    w = {}
    g = rng(43)

    def add(name, shape, scale, offset=0.0):
        w[name] = offset + scale * g.standard_normal(shape)
        f.add(name, w[name])
        return w[name]

    pe, blocks = encoder_weights(add, D, H, FF, K, CH, NL, MELS)
    add("enc_dec_proj.weight", (DD, D), 1 / np.sqrt(D))
    add("enc_dec_proj.bias", (DD,), 0.1)
    decoder_weights(add, COHERE_DECODER, DD, FD, LD, V, P)
    add("dec.final_norm.weight", (DD,), 0.1, 1.0)
    add("dec.final_norm.bias", (DD,), 0.1)
    add("head.bias", (V,), 0.1)
    positive_running_var(f, w, NL)

    mel = g.standard_normal((MELS, FRAMES))
    f.add("in.mel", mel)  # ggml [FRAMES, MELS]
    x = encode(f, pe, blocks, mel, D, H, K)
    f.add("out.enc.final", x)
    enc = lin(x, w["enc_dec_proj.weight"], w["enc_dec_proj.bias"])
    f.add("out.enc.proj", enc)

    f.add("in.prompt", np.array(PROMPT, dtype=np.float64))

    def tap(l, part, value):
        if part == "block":
            f.add("out.dec.block.%d" % l, value)

    x = decode_prompt(w, COHERE_DECODER, PROMPT, enc, HD, LD, tap)
    logits = lin(layer_norm(x, w["dec.final_norm.weight"], w["dec.final_norm.bias"]), w["dec.embed.token.weight"],
                 w["head.bias"])
    f.add("out.dec.logits", logits)
    m = logits.max(axis=1, keepdims=True)
    f.add("out.dec.log_probs", logits - m - np.log(np.exp(logits - m).sum(axis=1, keepdims=True)))
    os.makedirs(OUT, exist_ok=True)
    f.write(os.path.join(OUT, "cohere_ref.bin"))


if __name__ == "__main__":
    main()
