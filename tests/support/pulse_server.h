#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace parlivo::test {

// A private PulseAudio server for tests, with a null sink "speakers" as the
// default output. Starting it points PULSE_SERVER of this process at it; the
// server stops when the object goes.
class PulseServer {
 public:
  PulseServer();
  ~PulseServer();
  PulseServer(const PulseServer &) = delete;
  PulseServer &operator=(const PulseServer &) = delete;

  bool started() const { return pid_ > 0; }
  const std::filesystem::path &dir() const { return dir_.path(); }

  // Runs pactl with these arguments; its standard output, or nothing on failure.
  std::optional<std::string> pactl(const std::vector<std::string> &args) const;
  // Streams that record from a source now, and streams that play into a sink now.
  size_t recording_streams() const;
  size_t playing_streams() const;
  // Whether the sound server has read everything written into the FIFO of pipe
  // source `name`.
  bool fifo_drained(const std::string &name) const;
  // Loads a module ("module-pipe-source source_name=mic ..."); its index.
  std::optional<int> load_module(const std::string &name, const std::vector<std::string> &args) const;
  bool unload_module(int index) const;

  // A source fed from a FIFO that the test writes raw samples into; returns the
  // module index. The FIFO is dir()/<name>.fifo.
  std::optional<int> add_pipe_source(const std::string &name, const std::string &format,
                                     unsigned rate, unsigned channels) const;
  // Writes samples into an "s16le" mono pipe source's FIFO; false when that fails.
  bool feed_s16(const std::string &name, const std::vector<float> &samples) const;
  // The same without waiting: what the FIFO does not take now is dropped (the source
  // reads only while something records from it).
  bool offer_s16(const std::string &name, const std::vector<float> &samples) const;

 private:
  bool write_s16(const std::string &name, const std::vector<float> &samples, bool wait) const;
  TempDir dir_;
  pid_t pid_ = -1;
  std::optional<std::string> previous_server_;
};

}  // namespace parlivo::test
