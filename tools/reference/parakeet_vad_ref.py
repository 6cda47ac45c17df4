"""Float64 reference of the parakeet voice-activity head: the shared subsampling, the
projection, the context convolution and the speech probability, for
tests/engine/arch/parakeet/fixtures/parakeet_vad_ref.bin. The fixture holds the
subsampling and head weights of a tiny model under their model-file names, the log-mel
input and each stage's expected output. Run once by hand: /usr/bin/python3 parakeet_vad_ref.py
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from conformer_ref import pre_encode, sigmoid, silu  # noqa: E402
from enc_dec_ref import encoder_weights  # noqa: E402
from fixture import Fixture, rng  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "engine", "arch", "parakeet", "fixtures")

D, CH, MELS, FRAMES = 32, 4, 128, 90
HV, KV = 8, 5


def main():
    g = rng(34)
    f = Fixture()

    def add(name, shape, scale, offset=0.0):
        return f.add(name, offset + scale * g.standard_normal(shape))

    pe, _ = encoder_weights(add, D, 4, 64, 9, CH, 0, MELS)
    wp = add("vad.proj.weight", (HV, D, 1), 1 / np.sqrt(D))
    bp = add("vad.proj.bias", (HV,), 0.1)
    wc = add("vad.ctx.weight", (HV, HV, KV), 1 / np.sqrt(HV * KV))
    bc = add("vad.ctx.bias", (HV,), 0.1)
    wo = add("vad.out.weight", (1, HV, 1), 1 / np.sqrt(HV))
    bo = add("vad.out.bias", (1,), 0.1)

    mel = g.standard_normal((MELS, FRAMES))
    f.add("in.mel", mel)  # ggml [FRAMES, MELS]
    x = pre_encode(pe, mel[None, None], False)[0]  # (T', D)
    f.add("out.vad.pre_encode", x)
    proj = silu(x @ wp[:, :, 0].T + bp)  # (T', HV)
    f.add("out.vad.proj", proj)
    t = proj.shape[0]
    padded = np.concatenate([np.zeros((KV // 2, HV)), proj, np.zeros((KV // 2, HV))])
    ctx = np.zeros((t, HV))
    for k in range(KV):
        ctx += padded[k:k + t] @ wc[:, :, k].T
    ctx = silu(ctx + bc)
    f.add("out.vad.ctx", ctx)
    prob = sigmoid(ctx @ wo[0, :, 0] + bo)
    f.add("out.vad.prob", prob[:, None])
    os.makedirs(OUT, exist_ok=True)
    f.write(os.path.join(OUT, "parakeet_vad_ref.bin"))


if __name__ == "__main__":
    main()
