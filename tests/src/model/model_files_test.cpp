#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "model/model_files.h"
#include "support/eventually.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace parlivo {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path &p, const std::string &bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

ModelFile pinned(const std::string &name, const std::string &content, const std::string &url) {
  return ModelFile{name, crypto::digest_to_hex(crypto::sha256(content)), url, content.size()};
}

TEST(ModelFileCheck, SizeThenDigestThenConfiguredPin) {
  test::TempDir dir;
  std::string content(3000, 'm');
  write(dir / "m.gguf", content);
  ModelFile file = pinned("m.gguf", content, "");
  EXPECT_TRUE(verify_model_file(dir / "m.gguf", file).ok());

  ModelFile wrong_size = file;
  wrong_size.size += 1;
  EXPECT_EQ(verify_model_file(dir / "m.gguf", wrong_size).error().to_string(),
            "Speech file size does not match the pinned release");
  ModelFile wrong_digest = file;
  wrong_digest.sha256[0] = wrong_digest.sha256[0] == '0' ? '1' : '0';
  EXPECT_EQ(verify_model_file(dir / "m.gguf", wrong_digest).error().to_string(),
            "Model checksum mismatch");
  ModelFile unpinned = file;
  unpinned.sha256.clear();
  std::string text = verify_model_file(dir / "m.gguf", unpinned).error().to_string();
  EXPECT_NE(text.find("PARLIVO_SPEECH_MODEL_SHA256"), std::string::npos) << text;
  EXPECT_NE(verify_model_file(dir / "missing", file).error().to_string().find("os error 2"),
            std::string::npos);
}

TEST(ModelFileCheck, DownloadErrorTexts) {
  EXPECT_EQ(map_download_error(404),
            "The model is not available on the download server yet. Try again after the first "
            "model release is published.");
  EXPECT_EQ(map_download_error(500), "Model download failed. Check your connection and try again.");
  EXPECT_EQ(kSpeechModelSize + kLangidModelSize, kModelDownloadTotal);
  EXPECT_EQ(speech_model_file().file_name, "canary-1b-v2-Q8_0.gguf");
  EXPECT_EQ(langid_model_file().size, kLangidModelSize);
}

TEST(ModelFileCheck, StalePartialsOfEndedProcessesAreRemoved) {
  test::TempDir dir;
  ModelManifest m{pinned("a.gguf", "x", ""), pinned("b.gguf", "y", ""), {}};
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);  // a process id that no longer runs
  fs::path dead = partial_path(dir.path(), m.speech, child);
  fs::path mine = partial_path(dir.path(), m.langid, getpid());
  fs::path living = partial_path(dir.path(), m.speech, getppid());
  fs::path other = dir / "notes.part";
  for (const fs::path &p : {dead, mine, living, other}) write(p, "partial");
  remove_stale_partials(dir.path(), m);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(mine));
  EXPECT_TRUE(fs::exists(living));
  EXPECT_TRUE(fs::exists(other));
}

class ModelDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    speech_content = std::string(200000, 's');
    for (size_t i = 0; i < speech_content.size(); i += 7) speech_content[i] = static_cast<char>(i);
    langid_content = std::string(50000, 'l');
    manifest.speech = pinned("speech.gguf", speech_content, https.url("/models/speech.gguf"));
    manifest.langid = pinned("langid.gguf", langid_content, https.url("/models/langid.gguf"));
    manifest.client.trust_file = https.trust_file();
    manifest.client.connect_timeout = std::chrono::seconds(20);
    manifest.client.request_timeout = std::chrono::seconds(60);
    hooks.progress = [this](uint64_t done, uint64_t total) {
      progress.push_back(static_cast<float>(done) / static_cast<float>(total));
    };
  }
  fs::path models() const { return data.path() / "models"; }
  bool no_partials() const {
    for (const auto &e : fs::directory_iterator(models())) {
      if (e.path().extension() == ".part") return false;
    }
    return true;
  }

  test::TempDir data, certs;
  test::HttpsServer https{certs.path()};
  std::string speech_content, langid_content;
  ModelManifest manifest;
  DownloadHooks hooks;
  std::vector<float> progress;
};

TEST_F(ModelDownload, FetchesBothAndThenOnlyChecksThem) {
  https.serve("/models/speech.gguf", test::HttpReply::ok(speech_content));
  https.serve("/models/langid.gguf", test::HttpReply::ok(langid_content));
  Result<fs::path> got = download_models(models(), manifest, hooks);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(*got, models() / "speech.gguf");
  EXPECT_EQ(read(models() / "speech.gguf"), speech_content);
  EXPECT_EQ(read(models() / "langid.gguf"), langid_content);
  EXPECT_TRUE(no_partials());
  ASSERT_FALSE(progress.empty());
  // Each file's progress is its own bytes received over its size: it rises to 1 for
  // the first file, starts again and ends at 1 with the second.
  auto restart = std::adjacent_find(progress.begin(), progress.end(), std::greater<float>());
  ASSERT_NE(restart, progress.end());
  EXPECT_FLOAT_EQ(*restart, 1.0f);
  EXPECT_TRUE(std::is_sorted(progress.begin(), restart + 1));
  EXPECT_TRUE(std::is_sorted(restart + 1, progress.end()));
  EXPECT_FLOAT_EQ(progress.back(), 1.0f);

  // Present and valid: no network access at all.
  size_t requests = https.requests().size();
  ASSERT_TRUE(download_models(models(), manifest, hooks).ok());
  EXPECT_EQ(https.requests().size(), requests);

  // One flipped byte: fetched again over the same name.
  std::string damaged = speech_content;
  damaged[100] ^= 1;
  write(models() / "speech.gguf", damaged);
  ASSERT_TRUE(download_models(models(), manifest, hooks).ok());
  EXPECT_EQ(read(models() / "speech.gguf"), speech_content);
}

TEST_F(ModelDownload, RefusedBodiesLeaveNoFiles) {
  test::HttpReply longer = test::HttpReply::ok(speech_content + "extra");
  test::HttpReply shorter = test::HttpReply::ok(speech_content.substr(0, 1000));
  test::HttpReply cut = test::HttpReply::ok(speech_content.substr(0, 5000));
  cut.announced_length = speech_content.size();
  std::string flipped = speech_content;
  flipped[5] ^= 0x40;
  struct Case {
    test::HttpReply reply;
    std::string error;
  } cases[] = {
      {test::HttpReply::status_only(404, "Not Found"),
       "The model is not available on the download server yet. Try again after the first model "
       "release is published."},
      {test::HttpReply::status_only(500, "Internal Server Error"),
       "Model download failed. Check your connection and try again."},
      {longer, "Model download exceeds expected size"},
      {shorter, "Speech file size does not match the pinned release"},
      {test::HttpReply::ok(flipped), "Model checksum mismatch"},
      {cut, ""},  // the client's own error for a body cut short
      {test::HttpReply::redirect("http://127.0.0.1:1/models/speech.gguf"), ""},
  };
  for (const Case &c : cases) {
    https.serve("/models/speech.gguf", c.reply);
    Result<fs::path> got = download_models(models(), manifest, hooks);
    ASSERT_FALSE(got.ok()) << c.error;
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().to_string(), c.error);
    }
    EXPECT_FALSE(fs::exists(models() / "speech.gguf"));
    EXPECT_FALSE(fs::exists(models() / "langid.gguf"));  // never attempted after a failure
    EXPECT_TRUE(no_partials());
  }
}

TEST_F(ModelDownload, UnreachableHostAndUntrustedCertificate) {
  ModelManifest nowhere = manifest;
  nowhere.speech.url = "https://127.0.0.1:1/models/speech.gguf";
  Result<fs::path> got = download_models(models(), nowhere, hooks);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "Cannot reach the Parlivo model host");

  test::TempDir other_certs;
  test::HttpsServer untrusted(other_certs.path(), test::HttpsServer::Certificate::Untrusted);
  untrusted.serve("/models/speech.gguf", test::HttpReply::ok(speech_content));
  ModelManifest bad = manifest;
  bad.speech.url = untrusted.url("/models/speech.gguf");
  Result<fs::path> refused = download_models(models(), bad, hooks);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Cannot reach the Parlivo model host");
  EXPECT_FALSE(fs::exists(models() / "speech.gguf"));
}

TEST_F(ModelDownload, CancelStopsADownloadAndLeavesNothing) {
  test::HttpReply slow = test::HttpReply::ok(speech_content);
  slow.delay = std::chrono::seconds(60);
  https.serve("/models/speech.gguf", slow);
  std::atomic<bool> cancel{false};
  hooks.cancel = &cancel;
  // Cancelled while the download waits for its answer.
  std::thread stopper([&] {
    test::eventually([&] { return !https.requests().empty(); }, std::chrono::seconds(30));
    cancel = true;
  });
  auto start = std::chrono::steady_clock::now();
  Result<fs::path> got = download_models(models(), manifest, hooks);
  stopper.join();
  EXPECT_FALSE(got.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(45));
  EXPECT_FALSE(fs::exists(models() / "speech.gguf"));
  EXPECT_TRUE(no_partials());
}

}  // namespace
}  // namespace parlivo
