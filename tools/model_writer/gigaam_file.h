#pragma once

// gigaam model files from a description: tiny models with seeded weights (CTC or RNN-T
// head), scripted models for exact texts, and files of gigaam-v3-e2e-rnnt's shapes for
// the benchmark.
//
// A scripted CTC model reads tones: its filterbank splits the spectrum into num_mels
// equal bands, label k (the k-th of `labels`, id k - 1) lights when the loudest band
// is band k - 1, and silence gives the blank (the last class). The subsampling passes
// band m's level to channel m, every block adds nothing to its input (zero weights)
// and the head compares each band with the bands' mean, the blank winning a tie.
// A scripted RNN-T model spells `script` through its predictor and joint whatever the
// audio (transducer_script.h).
// A note-reading RNN-T model (`note_transducer`) passes the bands on as the scripted CTC
// model does and emits label k (id k) once each time band k becomes the loudest by a
// wide lead: its predictor remembers the last label, whose score it then holds down.
// Tones that change every few frames (gigaam_notes) make it emit at a speech-like rate.

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "model_writer/file_desc.h"
#include "model_writer/transducer_script.h"

namespace parlivo::tools {

struct GigaamDesc {
  std::string head = "ctc";  // "ctc" or "rnnt"
  int layers = 2, d = 16, heads = 2, ff = 32, conv_kernel = 3, subs_kernel = 3;
  int num_mels = 8, n_fft = 400, win_length = 400, hop_length = 160;
  int pred_hidden = 8, pred_layers = 1, joint_hidden = 8;
  int vocab_size = 12;  // seeded: pieces "▁w<i>" (the blank follows them)
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;
  uint32_t seed = 1;
  float weight_scale = 0.5f;
  std::string variant;                 // empty: no stt.variant key
  std::vector<std::string> labels;     // scripted CTC: the label pieces
  bool scripted_rnnt = false;          // with `script`
  TransducerScript script;
  bool note_transducer = false;        // an RNN-T head reading the bands
};

FileDesc build_gigaam(const GigaamDesc &desc);

// gigaam-v3-e2e-rnnt's shapes, Q8_0 matrices and F16 convolutions, with the note-reading
// transducer: random weights would make the head emit its 10 symbols on nearly every
// frame (a tone sweep barely moves a random encoder's output, and the prediction
// changes only on emissions), where a trained model emits a few tens of symbols in 10 s
// of speech. The encoder's work does not depend on its values.
GigaamDesc gigaam_release_desc();

// The centre frequency of band `band` of the scripted filterbank, in Hz.
double gigaam_band_hz(const GigaamDesc &desc, int band);

// `seconds` of 16 kHz tones, one band after another, each `note_s` long with short
// fades, on a frequency bin of the band's middle: band 2 + (7 i mod 20) for the i-th.
std::vector<float> gigaam_notes(const GigaamDesc &desc, double seconds, double note_s);

}  // namespace parlivo::tools
