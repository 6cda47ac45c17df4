/*
 * Takes a test from a model description to logits and reads the arrays to compare them with. A
 * file is written into the test's temporary directory and loaded, a session is opened on the
 * model, and samples go straight to the architecture's run. A failed load comes back as a status
 * for the caller to judge, while a failed session start or a bad fixture is recorded here as a
 * test failure.
 */
#include "ecapa_helper.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "core/handles.h"

namespace ecapa_test {

int load(parlivo::test::TempDir &dir, EcapaFile &file, ModelPtr &out, const std::string &name) {
  const std::string path = (dir / name).string();
  file.write(path);
  sonaro_model *m = nullptr;
  const int st = sonaro_model_load_file(path.c_str(), nullptr, &m);
  // Reached on failure too, so a model that out held before is released either way.
  out.reset(m);
  return st;
}

int load(parlivo::test::TempDir &dir, const EcapaDesc &desc, ModelPtr &out) {
  EcapaFile f(desc);
  return load(dir, f, out);
}

SessionPtr session(sonaro_model *model, int32_t threads) {
  sonaro_langid_session_params p;
  sonaro_langid_session_params_default(&p);
  p.n_threads = threads;
  sonaro_langid_session *s = nullptr;
  EXPECT_EQ(sonaro_langid_session_init(model, &p, &s), SONARO_OK);
  return SessionPtr(s);
}

int run(sonaro_langid_session *s, const std::vector<float> &pcm, std::vector<float> &logits) {
  logits.clear();
  const int st = sonaro::ecapa_tdnn::run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &logits);
  sonaro::per_run_reset(*s);
  return st;
}

std::map<std::string, Array> load_fixture(const std::string &name) {
  std::map<std::string, Array> out;
  const std::string path = std::string(PARLIVO_SOURCE_DIR) + "/tests/engine/arch/ecapa_tdnn/fixtures/" + name;
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f.good()) << path;
  auto u32 = [&f] {
    uint32_t v = 0;
    f.read(reinterpret_cast<char *>(&v), 4);
    return v;
  };
  char magic[4] = {};
  f.read(magic, 4);
  EXPECT_EQ(std::memcmp(magic, "SNFX", 4), 0);
  const uint32_t n = u32();
  for (uint32_t i = 0; i < n && f.good(); ++i) {
    std::string key(u32(), '\0');
    f.read(key.data(), static_cast<std::streamsize>(key.size()));
    Array a;
    const uint32_t dims = u32();
    // Extents of 12 and 76 multiply to 912 values, read below as 3648 bytes.
    int64_t count = 1;
    for (uint32_t d = 0; d < dims; ++d) {
      int64_t e = 0;
      f.read(reinterpret_cast<char *>(&e), 8);
      a.ne.push_back(e);
      count *= e;
    }
    a.data.resize(static_cast<size_t>(count));
    f.read(reinterpret_cast<char *>(a.data.data()), static_cast<std::streamsize>(count * 4));
    out[key] = std::move(a);
  }
  // A read past the end sets the fail bit, so a truncated fixture is caught here.
  EXPECT_TRUE(f.good()) << path;
  return out;
}

}  // namespace ecapa_test
