// WAV file input for transcription: RIFF/WAVE files in integer PCM (8, 16, 24 and
// 32 bits) or 32-bit IEEE float, WAVE_FORMAT_EXTENSIBLE included, at most 60
// seconds, returned as 16 kHz mono float samples ready for recognition.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "error.h"

namespace parlivo {

// The highest sample rate a WAV file may declare.
inline constexpr uint32_t kMaxWavRate = 384000;

// Reads the file and converts it to 16 kHz mono. The path must name a regular
// file; anything else (a FIFO, a device, a folder) is refused before it is opened.
Result<std::vector<float>> load_wav(const std::filesystem::path &path);

// The same for a WAV file image already in memory.
Result<std::vector<float>> load_wav_bytes(std::span<const uint8_t> bytes);

}  // namespace parlivo
