// model_writer: writes a model file.
//   model_writer tiny <path> [seed]      canary, seeded weights, F32 (tests)
//   model_writer canary-1b-v2 <path>     canary of the shipped model's shapes, Q8_0 (benchmark)
//   model_writer cohere <path> [seed]    cohere_asr of the smallest shapes, F32 (fuzz seeds)
//   model_writer canary-small <path> [seed]  canary of the smallest shapes, F32 (fuzz seeds)
//   model_writer granite5-small <path> [seed]  granite_speech5_ctc of the smallest shapes, F32 (fuzz seeds)
//   model_writer granite-nar-small <path> [seed]  granite_speech_nar of the smallest shapes, F32 (fuzz seeds)
//   model_writer granite-speech-nar <path>  granite_speech_nar of the release shapes, Q8_0
//   model_writer granite-speech-5.0-470m-turboctc <path>  granite_speech5_ctc of the release shapes, Q8_0 (benchmark)
//   model_writer granite-speech <path> [seed]        granite_speech, tiny seeded shapes, F32 (tests)
//   model_writer granite-speech-small <path> [seed]  granite_speech of the smallest shapes, F32 (fuzz seeds)
//   model_writer granite-speech-4.1-2b <path>        granite_speech of the 2b release's shapes, Q8_0 (benchmark)
//   model_writer granite-speech-scripted <path> [variant]  granite_speech answering by script (tests)
//   model_writer moonshine <path> [seed]        moonshine, seeded weights, F32 (tests)
//   model_writer moonshine-small <path> [seed]  moonshine of the smallest shapes, F32 (fuzz seeds)
//   model_writer moonshine-release <path>       moonshine of the release's shapes, Q8_0, ending after
//                                               30 scripted tokens (benchmark)
//   model_writer moonshine-streaming <path> [seed]        moonshine_streaming, seeded, F32 (tests)
//   model_writer moonshine-streaming-small <path> [seed]  moonshine_streaming of the smallest shapes (fuzz seeds)
//   model_writer moonshine-streaming-release <path>       moonshine_streaming of the release's shapes, Q8_0,
//                                                         ending after 30 scripted tokens (benchmark)
//   model_writer sensevoice <path> [seed]      sensevoice of the smallest shapes, F32 (fuzz seeds)
//   model_writer sensevoice-tiny <path> [seed] sensevoice, seeded, F32 with F16 memory kernels (tests)
//   model_writer sensevoice-small <path>       sensevoice of the release shapes, Q8_0 (benchmark)
//   model_writer qwen3 <path> [seed]     qwen3_asr, tiny seeded shapes, F32 (tests)
//   model_writer funasr <path> [seed]             funasr_nano of the smallest shapes, F32 (fuzz seeds)
//   model_writer funasr-tiny <path> [seed]        funasr_nano, tiny seeded shapes, F32 (tests)
//   model_writer fun-asr-nano-2512 <path>         funasr_nano of the release shapes, Q8_0 (benchmark)
//   model_writer qwen3-small <path> [seed]  qwen3_asr of the smallest shapes, F32 (fuzz seeds)
//   model_writer qwen3-asr-1.7b <path>   qwen3_asr of the public release's shapes, Q8_0 (benchmark)
//   model_writer voxtral-rt <path> [seed]        voxtral_realtime, tiny seeded shapes, F32 (tests)
//   model_writer voxtral-rt-small <path> [seed]  voxtral_realtime of the smallest shapes, F32 (fuzz seeds)
//   model_writer voxtral-rt-q8 <path>            voxtral_realtime of the release's shapes, Q8_0 (benchmark)
//   model_writer voxtral-rt-q4k <path>           the same with Q4_K matrices (benchmark)
//   model_writer moss <path> [seed]        moss, tiny seeded shapes, F32 (tests)
//   model_writer moss-small <path> [seed]  moss of the smallest shapes, F32 (fuzz seeds)
//   model_writer moss-release <path>       moss of the public release's shapes, Q8_0 (benchmark)
//   model_writer voxtral <path> [seed]     voxtral, tiny seeded shapes, F32 (tests)
//   model_writer voxtral-small <path> [seed]  voxtral of the smallest shapes, F32 (fuzz seeds)
//   model_writer voxtral-release <path>    voxtral of voxtral-mini-3b-2507's shapes, Q8_0 (benchmark)
//   model_writer canary-qwen <path> [seed]        canary_qwen, tiny seeded shapes, F32 (tests)
//   model_writer canary-qwen-small <path> [seed]  canary_qwen of the smallest shapes, F32 (fuzz seeds)
//   model_writer canary-qwen-2.5b <path>          canary_qwen of the public release's shapes, Q8_0 (benchmark)
//   model_writer whisper-tiny <path> [seed]   whisper of the real token layout, seeded, F32 (tests)
//   model_writer whisper-small <path> [seed]  whisper of the smallest shapes, F16 (fuzz seeds)
//   model_writer whisper-turbo <path>         whisper of large-v3-turbo's shapes, Q8_0 (benchmark)
//   model_writer whisper-bin-small <path> [seed]  older-format whisper of the smallest shapes (fuzz seeds)
//   model_writer whisper-turbo-bin <path>     older-format whisper of large-v3-turbo's shapes, Q8_0 (benchmark)
//   model_writer parakeet-tdt-0.6b-v2 <path>  parakeet of the shipped model's shapes (benchmark)
//   model_writer parakeet-small <path> [seed] parakeet of the smallest shapes, F32 (fuzz seeds)
//   model_writer sortformer-small <path> [seed]   sortformer of the smallest shapes, F32 (fuzz seeds)
//   model_writer sortformer-4spk-v2.1 <path>      sortformer of the release's shapes, Q8_0 (benchmark)
//   model_writer parakeet-multitalker <path>      24 x 1024 streaming RNN-T with speaker kernels and that
//                                                 diarizer embedded, Q8_0 (benchmark)
//   model_writer parakeet-multitalker-small <path> [seed]  parakeet and diarizer of the smallest shapes,
//                                                 speaker kernels, F32 (fuzz seeds)
//   model_writer gigaam-small <path> [seed]   gigaam (CTC) of the smallest shapes, F32 (fuzz seeds)
//   model_writer gigaam-v3-e2e-rnnt <path>    gigaam of the release's shapes, Q8_0, reading tones (benchmark)
//   model_writer medasr-small <path> [seed]   medasr of the smallest shapes, F32 (fuzz seeds)
//   model_writer medasr-release <path>        medasr of about 105 M parameters, Q8_0 (benchmark)
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "model_writer/canary_file.h"
#include "model_writer/canary_qwen_file.h"
#include "model_writer/cohere_file.h"
#include "model_writer/gigaam_file.h"
#include "model_writer/granite5_file.h"
#include "model_writer/granite_nar_file.h"
#include "model_writer/granite_speech_file.h"
#include "model_writer/medasr_file.h"
#include "model_writer/moonshine_file.h"
#include "model_writer/moss_file.h"
#include "model_writer/voxtral_file.h"
#include "model_writer/moonshine_streaming_file.h"
#include "model_writer/sensevoice_file.h"
#include "model_writer/qwen3_file.h"
#include "model_writer/voxtral_rt_file.h"
#include "model_writer/funasr_file.h"
#include "model_writer/whisper_file.h"
#include "model_writer/whisper_legacy.h"
#include "model_writer/parakeet_file.h"
#include "model_writer/sortformer_file.h"

namespace {

// The smallest shapes a file of either family loads with: one English layer each way,
// eight wide.
template <class Desc>
Desc smallest(uint32_t seed) {
  Desc d;
  d.enc_layers = 1;
  d.enc_d = 8;
  d.enc_heads = 2;
  d.enc_ff = 8;
  d.conv_kernel = 3;
  d.sub_channels = 2;
  d.dec_layers = 1;
  d.dec_d = 8;
  d.dec_heads = 2;
  d.dec_ff = 8;
  if constexpr (requires { d.max_seq_len; }) d.max_seq_len = 16;
  else d.max_position = 16;
  d.languages = {"en"};
  d.seed = seed;
  return d;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: model_writer <kind> <path> [seed] (the kinds are listed at the top of main.cpp)\n");
    return 2;
  }
  const std::string kind = argv[1];
  const uint32_t seed = argc > 3 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 1;
  try {
    parlivo::tools::FileDesc f;
    if (kind == "whisper-bin-small" || kind == "whisper-turbo-bin") {
      parlivo::tools::WhisperDesc d = parlivo::tools::whisper_turbo_desc();
      if (kind == "whisper-bin-small") {
        d = parlivo::tools::WhisperDesc{};
        d.english_only = true;
        d.words.clear();
        d.languages = {"en"};
        d.enc_layers = d.dec_layers = 1;
        d.enc_d = 1;
        d.enc_heads = d.dec_heads = 1;
        d.enc_ff = d.dec_ff = 4;
        d.n_audio_ctx = 1;
        d.n_text_ctx = 2;
        d.matrix_type = d.conv_type = GGML_TYPE_F16;
      }
      d.seed = seed;
      parlivo::tools::LegacyWhisperFile legacy = parlivo::tools::build_whisper_legacy(d);
      if (kind == "whisper-bin-small") legacy.vocabulary.resize(256);  // the bytes only
      legacy.write(argv[2]);
      return 0;
    }
    if (kind == "cohere") {
      f = parlivo::tools::build_cohere(smallest<parlivo::tools::CohereDesc>(seed));
    } else if (kind == "sensevoice" || kind == "sensevoice-tiny" || kind == "sensevoice-small") {
      parlivo::tools::SenseVoiceDesc d = kind == "sensevoice"        ? parlivo::tools::sensevoice_smallest_desc(seed)
                                         : kind == "sensevoice-small" ? parlivo::tools::sensevoice_small_desc()
                                                                      : parlivo::tools::SenseVoiceDesc{};
      if (argc > 3) d.seed = seed;
      f = parlivo::tools::build_sensevoice(d);
    } else if (kind == "qwen3" || kind == "qwen3-small" || kind == "qwen3-asr-1.7b") {
      parlivo::tools::Qwen3Desc d = kind == "qwen3-asr-1.7b" ? parlivo::tools::qwen3_release_desc() : parlivo::tools::Qwen3Desc{};
      if (kind == "qwen3-small") {
        d.enc_layers = d.dec_layers = 1;
        d.enc_d = 4, d.enc_heads = 1, d.enc_ff = 4, d.mel_bins = 8, d.stem = 1, d.n_window = 1;
        d.hidden = 8, d.inter = 8, d.heads = 2, d.kv_heads = 1, d.head_dim = 2, d.max_pos = 16;
      }
      d.seed = seed;
      f = parlivo::tools::build_qwen3(d);
    } else if (kind == "voxtral-rt" || kind == "voxtral-rt-small" || kind == "voxtral-rt-q8" ||
               kind == "voxtral-rt-q4k") {
      parlivo::tools::VoxtralRtDesc d =
          kind == "voxtral-rt-small" ? parlivo::tools::voxtral_rt_smallest_desc(seed)
          : kind == "voxtral-rt-q8"  ? parlivo::tools::voxtral_rt_release_desc(GGML_TYPE_Q8_0)
          : kind == "voxtral-rt-q4k" ? parlivo::tools::voxtral_rt_release_desc(GGML_TYPE_Q4_K)
                                     : parlivo::tools::VoxtralRtDesc{};
      if (argc > 3) d.seed = seed;
      f = parlivo::tools::build_voxtral_rt(d);
    } else if (kind == "funasr" || kind == "funasr-tiny" || kind == "fun-asr-nano-2512") {
      parlivo::tools::FunAsrDesc d = kind == "funasr"              ? parlivo::tools::funasr_smallest_desc(seed)
                                     : kind == "fun-asr-nano-2512" ? parlivo::tools::funasr_release_desc()
                                                                   : parlivo::tools::FunAsrDesc{};
      if (argc > 3) d.seed = seed;
      f = parlivo::tools::build_funasr(d);
    } else if (kind == "moss" || kind == "moss-small" || kind == "moss-release") {
      parlivo::tools::MossDesc d = kind == "moss-release" ? parlivo::tools::moss_release_desc() : parlivo::tools::MossDesc{};
      if (kind == "moss-small") {
        d.enc_layers = d.dec_layers = 1;
        d.enc_d = 4, d.enc_heads = 1, d.enc_ff = 4, d.mel_bins = 8, d.max_source_positions = 4;
        d.n_samples = 1280, d.merge = 1, d.tokens_per_second = 12.5f;
        d.hidden = 8, d.inter = 8, d.heads = 2, d.kv_heads = 1, d.head_dim = 2, d.max_pos = 16;
      }
      if (argc > 3) d.seed = seed;
      f = parlivo::tools::build_moss(d);
    } else if (kind == "voxtral" || kind == "voxtral-small" || kind == "voxtral-release") {
      parlivo::tools::VoxtralDesc d =
          kind == "voxtral-release" ? parlivo::tools::voxtral_release_desc() : parlivo::tools::VoxtralDesc{};
      if (kind == "voxtral-small") {
        d.enc_layers = d.dec_layers = 1;
        d.enc_d = 4, d.enc_heads = 1, d.enc_ff = 4, d.mel_bins = 8, d.max_source_positions = 4, d.downsample = 2;
        d.hidden = 8, d.inter = 8, d.heads = 2, d.kv_heads = 1, d.head_dim = 2, d.max_pos = 512;
      }
      if (argc > 3) d.seed = seed;
      f = parlivo::tools::build_voxtral(d);
    } else if (kind == "canary-qwen" || kind == "canary-qwen-small" || kind == "canary-qwen-2.5b") {
      parlivo::tools::CanaryQwenDesc d =
          kind == "canary-qwen-2.5b" ? parlivo::tools::canary_qwen_release_desc() : parlivo::tools::CanaryQwenDesc{};
      if (kind == "canary-qwen-small") {
        d.enc_layers = d.dec_layers = 1;
        d.enc_d = 4, d.enc_heads = 1, d.enc_ff = 4, d.sub_channels = 1;
        d.hidden = 8, d.inter = 8, d.heads = 2, d.kv_heads = 1, d.max_pos = 512, d.pos_emb_max_len = 64;
      }
      d.seed = seed;
      f = parlivo::tools::build_canary_qwen(d);
    } else if (kind == "canary-small") {
      f = parlivo::tools::build_canary(smallest<parlivo::tools::CanaryDesc>(seed));
    } else if (kind == "whisper-tiny" || kind == "whisper-small" || kind == "whisper-turbo") {
      parlivo::tools::WhisperDesc d =
          kind == "whisper-turbo" ? parlivo::tools::whisper_turbo_desc() : parlivo::tools::WhisperDesc{};
      if (kind == "whisper-small") {
        d.text_pieces = 256;
        d.words.clear();
        d.n_table_languages = 1;
        d.languages = {"en"};
        d.enc_layers = d.dec_layers = 1;
        d.enc_d = 8;
        d.enc_heads = d.dec_heads = 2;
        d.enc_ff = d.dec_ff = 8;
        d.n_mels = 2;
        d.n_audio_ctx = 2;
        d.n_text_ctx = 4;
        d.matrix_type = GGML_TYPE_F16;
      }
      d.seed = seed;
      f = parlivo::tools::build_whisper(d);
    } else if (kind == "parakeet-tdt-0.6b-v2" || kind == "parakeet-small") {
      parlivo::tools::ParakeetDesc d = kind == "parakeet-small" ? parlivo::tools::parakeet_smallest_desc()
                                                                 : parlivo::tools::parakeet_tdt_0_6b_v2_desc();
      d.seed = seed;
      f = parlivo::tools::build_parakeet(d);
    } else if (kind == "sortformer-small" || kind == "sortformer-4spk-v2.1") {
      parlivo::tools::SortformerDesc d = kind == "sortformer-small" ? parlivo::tools::sortformer_smallest_desc()
                                                                    : parlivo::tools::sortformer_4spk_v2_1_desc();
      d.seed = seed;
      f = parlivo::tools::build_sortformer(d);
    } else if (kind == "parakeet-multitalker") {
      f = parlivo::tools::build_multitalker_bench();
    } else if (kind == "parakeet-multitalker-small") {
      parlivo::tools::ParakeetDesc p = parlivo::tools::parakeet_smallest_desc();
      p.spk_kernel = p.bg_spk_kernel = true;
      p.seed = seed;
      parlivo::tools::SortformerDesc d = parlivo::tools::sortformer_smallest_desc();
      d.seed = seed;
      f = parlivo::tools::build_parakeet(p);
      parlivo::tools::embed_diarizer(f, parlivo::tools::build_sortformer(d));
    } else if (kind == "gigaam-small") {
      parlivo::tools::GigaamDesc d;
      d.layers = 1;
      d.d = 2;
      d.heads = 1;
      d.ff = 2;
      d.conv_kernel = d.subs_kernel = 1;
      d.num_mels = 1;
      d.n_fft = d.win_length = 4;
      d.vocab_size = 1;
      d.seed = seed;
      f = parlivo::tools::build_gigaam(d);
    } else if (kind == "gigaam-v3-e2e-rnnt") {
      f = parlivo::tools::build_gigaam(parlivo::tools::gigaam_release_desc());
    } else if (kind == "medasr-small") {
      parlivo::tools::MedAsrDesc d;
      d.layers = 1;
      d.hidden = 2;
      d.heads = 1;
      d.intermediate = 2;
      d.conv_kernel = 2;
      d.sub_kernel = 1;
      d.sub_channels = 1;
      d.num_mels = 1;
      d.n_fft = d.win_length = 4;
      d.vocab_size = 4;
      d.seed = seed;
      f = parlivo::tools::build_medasr(d);
    } else if (kind == "medasr-release") {
      f = parlivo::tools::build_medasr(parlivo::tools::medasr_release_desc());
    } else if (kind == "granite5-small") {
      parlivo::tools::Granite5Desc d;
      d.layers = 1;
      d.hidden = 4;
      d.heads = 1;
      d.head_dim = 4;
      d.intermediate = 4;
      d.context = 2;
      d.max_pos_emb = 1;
      d.num_mels = 2;
      d.n_fft = 8;
      d.win_length = 8;
      d.vocab_size = 3;
      d.seed = seed;
      f = parlivo::tools::build_granite5(d);
    } else if (kind == "granite-nar-small") {
      parlivo::tools::GraniteNarDesc d = parlivo::tools::granite_nar_smallest_desc();
      d.seed = seed;
      f = parlivo::tools::build_granite_nar(d);
    } else if (kind == "granite-speech-nar") {
      f = parlivo::tools::build_granite_nar(parlivo::tools::granite_nar_release_desc());
    } else if (kind == "granite-speech" || kind == "granite-speech-small") {
      parlivo::tools::GraniteSpeechDesc d = kind == "granite-speech" ? parlivo::tools::GraniteSpeechDesc{}
                                                                     : parlivo::tools::granite_speech_smallest_desc();
      d.seed = seed;
      f = parlivo::tools::build_granite_speech(d);
    } else if (kind == "granite-speech-4.1-2b") {
      f = parlivo::tools::build_granite_speech(parlivo::tools::granite_speech_release_desc());
    } else if (kind == "granite-speech-scripted") {
      parlivo::tools::GraniteSpeechDesc d;
      d.scripted = true;
      d.vocab_size = 0;
      if (argc > 3) d.variant = argv[3];
      f = parlivo::tools::build_granite_speech(d);
    } else if (kind == "granite-speech-5.0-470m-turboctc") {
      f = parlivo::tools::build_granite5(parlivo::tools::granite5_release_desc());
    } else if (kind == "moonshine" || kind == "moonshine-small") {
      parlivo::tools::MoonshineDesc d =
          kind == "moonshine" ? parlivo::tools::MoonshineDesc{} : parlivo::tools::moonshine_smallest_desc();
      d.seed = seed;
      f = parlivo::tools::build_moonshine(d);
    } else if (kind == "moonshine-streaming" || kind == "moonshine-streaming-small") {
      parlivo::tools::MoonshineStreamingDesc d = kind == "moonshine-streaming"
                                                     ? parlivo::tools::MoonshineStreamingDesc{}
                                                     : parlivo::tools::moonshine_streaming_smallest_desc();
      d.seed = seed;
      f = parlivo::tools::build_moonshine_streaming(d);
    } else if (kind == "moonshine-streaming-release") {
      f = parlivo::tools::build_moonshine_streaming(parlivo::tools::moonshine_streaming_release_desc(30));
    } else if (kind == "moonshine-release") {
      f = parlivo::tools::build_moonshine(parlivo::tools::moonshine_release_desc(30));
    } else if (kind == "tiny" || kind == "canary-1b-v2") {
      parlivo::tools::CanaryDesc d = kind == "tiny" ? parlivo::tools::CanaryDesc{} : parlivo::tools::canary_1b_v2_desc();
      if (argc > 3) d.seed = seed;
      f = parlivo::tools::build_canary(d);
    } else {
      std::fprintf(stderr, "model_writer: unknown kind %s\n", kind.c_str());
      return 2;
    }
    f.write(argv[2]);
    std::printf("%s: %llu bytes\n", argv[2], static_cast<unsigned long long>(f.file_size()));
  } catch (const std::exception &e) {
    std::fprintf(stderr, "model_writer: %s\n", e.what());
    return 1;
  }
  return 0;
}
