/*
 * Runs the updater against a local HTTPS server, from the signed manifest through the download to
 * the start of the installer. A test publishes a manifest envelope and an installer, calls
 * check_for_update through the fixture, and looks at the result, the files under the data folder's
 * "updates" and the requests the server saw. Replies stay in place until another one is served for
 * the same path, and downloaded files stay until the test ends, so the order of steps within a
 * test matters. The last tests cover the shared UpdateState and restart_to_update, with a shell
 * script as the installer.
 */
#include "updater/updater.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "support/eventually.h"
#include "support/https_server.h"
#include "support/signing_key.h"
#include "support/temp_dir.h"

namespace parlivo {
namespace {

using test::HttpReply;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The path that update_base_url() adds to the server address. The manifest is served below it as
// version.json and the installers under update/.
const std::string kBase = "/desktop/parlivo/";

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, so a comparison
// with real content still fails.
std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string hex_digest(std::string_view data) { return crypto::digest_to_hex(crypto::sha256(data)); }

// Joins the values without escaping them, so they must hold no quotes or backslashes. Nothing is
// checked, which lets tests publish bad names, digests and sizes.
std::string manifest_json(const std::string &version, const std::string &platform,
                          const std::string &filename, const std::string &sha256, uint64_t size) {
  return "{\"version\":\"" + version + "\",\"platforms\":{\"" + platform +
         "\":{\"filename\":\"" + filename + "\",\"sha256\":\"" + sha256 +
         "\",\"size\":" + std::to_string(size) + "}}}";
}

// Gives each test its own data folder, server, signing key and configuration. Tests change config
// between checks, and each check reads it anew.
class UpdaterTest : public ::testing::Test {
 protected:
  // The program counts as version 0.1.14 on linux-x86_64. The public key belongs to the key that
  // signs in publish_manifest(), and the trust file lets the client accept the local server's
  // certificate.
  UpdaterTest() {
    config.server = server.url("");
    config.public_key = key.public_key();
    config.own_version = "0.1.14";
    config.platform = "linux-x86_64";
    config.client.connect_timeout = 5s;
    config.client.request_timeout = 10s;
    config.client.trust_file = server.trust_file();
  }

  // Publishes a signed manifest for `version` whose installer is `installer`.
  void publish(const std::string &version, const std::string &installer,
               const std::string &filename = "setup-0.2.0.bin") {
    publish_manifest(manifest_json(version, "linux-x86_64", filename, hex_digest(installer),
                                   installer.size()));
    server.serve(kBase + "update/" + filename, HttpReply::ok(installer));
  }
  void publish_manifest(const std::string &manifest) {
    // The envelope is signed with the key the configuration expects, so a failure after this comes
    // from the manifest's content and not from its signature.
    server.serve(kBase + "version.json", HttpReply::ok(key.envelope(manifest)));
  }

  Result<std::optional<PendingUpdate>> check() { return check_for_update(data.path(), config); }

  // Makes a whole new check on each call, with its requests and any download. "no failure" also
  // covers a check that succeeds but finds nothing newer.
  std::string failure() {
    auto r = check();
    return r ? "no failure" : r.error().to_string();
  }

  // Counts from the start of the server and is not reset, so a test with several checks compares
  // totals or takes a difference.
  size_t installer_requests() const {
    size_t n = 0;
    for (const auto &r : server.requests()) n += r.rfind(kBase + "update/", 0) == 0;
    return n;
  }

  test::TempDir data;
  test::TempDir web;
  // Must be declared after web, because members are initialized in order of declaration and the
  // server needs that folder's path.
  test::HttpsServer server{web.path()};
  test::SigningKey key;
  UpdateConfig config;
  const std::string installer = std::string(150000, 'i') + "end";
};

TEST_F(UpdaterTest, NewerVersionsOnlyAreDownloaded) {
  const struct {
    const char *version;
    bool newer;
  } cases[] = {
      {"v0.1.15", true},      {"vv0.2.0", true},       {"0.1.14+2", true},   {"1.0.0", true},
      {"0.1.14", false},      {"0.1.14-rc.1", false},  {"0.1.13", false},    {"v0.1.14", false},
      {"0.0.99", false},
  };
  // Leading "v"s are dropped before parsing, even two of them, although parse_semver itself
  // refuses "v0.1.15". The own version is 0.1.14, so "0.1.14+2" is newer through its build
  // metadata, while "0.1.14-rc.1" is older as a pre-release.
  for (const auto &c : cases) {
    publish(c.version, installer);
    const size_t before = installer_requests();
    auto r = check();
    ASSERT_TRUE(r) << c.version << ": " << r.error().to_string();
    EXPECT_EQ(r->has_value(), c.newer) << c.version;
    // An older or equal version must not cost a download, so the count grows by one only for the
    // newer ones.
    EXPECT_EQ(installer_requests() - before, c.newer ? 1u : 0u) << c.version;
    if (c.newer) {
      // The folder keeps the version as written.
      EXPECT_EQ((*r)->installer, data.path() / "updates" / c.version / "setup-0.2.0.bin");
      EXPECT_EQ((*r)->version, c.version);
      EXPECT_EQ(slurp((*r)->installer), installer);
      // The download goes to a file whose extension is replaced by ".part"; none may be left once
      // the installer has its final name.
      EXPECT_FALSE(fs::exists(data.path() / "updates" / c.version / "setup-0.2.0.part"));
    }
  }
}

TEST_F(UpdaterTest, VersionsThatAreNotSemanticFail) {
  // Only a lower-case "v" is dropped, so the capital one fails, as do a missing patch number and a
  // trailing space.
  for (const char *v : {"V0.1.15", "0.1", "0.1.15 "}) {
    publish(v, installer);
    EXPECT_EQ(failure().rfind("Invalid version \"", 0), 0u) << v << ": " << failure();
  }
  // The program's own version passes through the same parser. The published one is valid here, so
  // the message must name "0.1".
  config.own_version = "0.1";
  publish("0.2.0", installer);
  EXPECT_EQ(failure().rfind("Invalid version \"0.1\"", 0), 0u) << failure();
}

TEST_F(UpdaterTest, VerifiedDownloadIsReusedAndAChangedOneFetchedAgain) {
  publish("0.2.0", installer);
  auto first = check();
  ASSERT_TRUE(first && first->has_value()) << failure();
  EXPECT_EQ(installer_requests(), 1u);
  EXPECT_EQ((*first)->size, installer.size());
  EXPECT_EQ((*first)->sha256, hex_digest(installer));

  auto again = check();
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ(**again, **first);
  // The file on disk still matches the manifest, so the second check fetches only the manifest and
  // the count stays at 1.
  EXPECT_EQ(installer_requests(), 1u);

  // The temporary stream is closed at the end of this statement, so the changed bytes are on disk
  // before the next check reads them.
  std::ofstream((*first)->installer, std::ios::binary | std::ios::trunc) << "tampered";
  auto third = check();
  ASSERT_TRUE(third && third->has_value());
  EXPECT_EQ(installer_requests(), 2u);
  EXPECT_EQ(slurp((*third)->installer), installer);
}

TEST_F(UpdaterTest, UpperCaseDigestIsAccepted) {
  std::string upper = hex_digest(installer);
  for (char &c : upper) c = static_cast<char>(toupper(c));
  publish_manifest(manifest_json("0.2.0", "linux-x86_64", "setup.exe", upper, installer.size()));
  server.serve(kBase + "update/setup.exe", HttpReply::ok(installer));
  auto r = check();
  ASSERT_TRUE(r && r->has_value()) << failure();
  // The result carries the digest as hex_digest() writes it, not in the manifest's upper case.
  EXPECT_EQ((*r)->sha256, hex_digest(installer));
}

TEST_F(UpdaterTest, SignatureAndManifestErrors) {
  test::SigningKey other;
  // The manifest itself is valid and newer; only the key is wrong. The check must stop at the
  // signature, before it requests the installer.
  server.serve(kBase + "version.json",
               HttpReply::ok(other.envelope(manifest_json("0.2.0", "linux-x86_64", "a.bin",
                                                          hex_digest(installer), installer.size()))));
  EXPECT_EQ(failure(), "Invalid update signature");
  EXPECT_EQ(installer_requests(), 0u);

  publish_manifest("{\"version\":\"0.2.0\"}");
  // Column 19 is the closing brace, where the object ends without the field.
  EXPECT_EQ(failure(), "missing field `platforms` at line 1 column 19");
  publish_manifest("{\"version\":\"0.2.0\",\"platforms\":[]}");
  // Column 31 is the colon, the last character before the array begins.
  EXPECT_EQ(failure(), "invalid type: sequence, expected a map at line 1 column 31");
  // The entry for another platform is parsed too, so its missing fields fail the check although
  // this program runs on linux-x86_64.
  publish_manifest("{\"version\":\"0.2.0\",\"platforms\":{\"windows-x86_64\":{}}}");
  EXPECT_EQ(failure().rfind("missing field `filename`", 0), 0u) << failure();
  // A later key replaces an earlier one.
  publish_manifest("{\"version\":\"0.2.0\",\"platforms\":{\"linux-x86_64\":{\"filename\":\"../x\","
                   "\"sha256\":\"" + hex_digest(installer) + "\",\"size\":1},\"linux-x86_64\":" +
                   "{\"filename\":\"b.bin\",\"sha256\":\"" + hex_digest(installer) +
                   "\",\"size\":" + std::to_string(installer.size()) + "}}}");
  server.serve(kBase + "update/b.bin", HttpReply::ok(installer));
  // The first entry alone would be refused for its name "../x", so success shows that the second
  // one was used.
  EXPECT_EQ(failure(), "no failure");

  publish_manifest(manifest_json("0.2.0", "windows-x86_64", "a.bin", hex_digest(installer), 5));
  EXPECT_EQ(failure(), "Update not available for this architecture");
}

TEST_F(UpdaterTest, ArtifactMetadataIsChecked) {
  const std::string digest = hex_digest(installer);
  const struct {
    std::string filename, sha256;
    uint64_t size;
  } bad[] = {
      {"../setup.exe", digest, 10},   {"set..up.exe", digest, 10}, {"set up.exe", digest, 10},
      {"", digest, 10},                {"dir/setup.exe", digest, 10}, {"setup.exe", digest, 0},
      {"setup.exe", digest, 1073741824}, {"setup.exe", digest.substr(1), 10},
      {"setup.exe", digest.substr(1) + "g", 10},
  };
  // The names fail for "..", a space, a slash or being empty. The sizes fail at 0 and at
  // 1073741824, which is 2^30. One digest has a character too few; the other has the right length
  // but ends in "g", which is no hex digit.
  for (const auto &b : bad) {
    publish_manifest(manifest_json("0.2.0", "linux-x86_64", b.filename, b.sha256, b.size));
    EXPECT_EQ(failure(), "Invalid update artifact metadata") << b.filename << " " << b.size;
  }
  EXPECT_EQ(installer_requests(), 0u);
  // The metadata is checked before any folder is made, so refused entries leave no trace on disk.
  EXPECT_FALSE(fs::exists(data.path() / "updates"));
}

TEST_F(UpdaterTest, ManifestStatusesAndSize) {
  EXPECT_EQ(failure(), "No app release has been published yet");  // nothing served: 404
  server.serve(kBase + "version.json", HttpReply::status_only(503, "Service Unavailable"));
  EXPECT_EQ(failure(), "Cannot check for updates right now; retry later");
  server.serve(kBase + "version.json", HttpReply::status_only(403, "Forbidden"));
  EXPECT_EQ(failure(), "Cannot check for updates right now; retry later");

  // An envelope padded with white space to exactly the limit is read; one byte more is not.
  std::string envelope = key.envelope(manifest_json("0.1.0", "linux-x86_64", "a.bin",
                                                    hex_digest(installer), 5));
  // The limit is 1048576 bytes, and JSON allows the white space at the end. Version 0.1.0 is older
  // than the program's own, so a manifest that is read gives an empty result without a download.
  envelope.resize(1048576, ' ');
  server.serve(kBase + "version.json", HttpReply::ok(envelope));
  auto r = check();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->has_value());
  envelope.push_back(' ');
  server.serve(kBase + "version.json", HttpReply::ok(envelope));
  EXPECT_EQ(failure(), "Update manifest is too large");
}

TEST_F(UpdaterTest, InstallerFaults) {
  // Every step below uses this one folder, so a part left by one fault is still there when the
  // next download starts.
  const fs::path folder = data.path() / "updates" / "0.2.0";
  const fs::path part = folder / "setup-0.2.0.part";
  const fs::path final_path = folder / "setup-0.2.0.bin";
  const std::string url = server.url(kBase + "update/setup-0.2.0.bin");

  // The manifest promises more than the server sends: deleted.
  publish_manifest(manifest_json("0.2.0", "linux-x86_64", "setup-0.2.0.bin",
                                 hex_digest(installer), installer.size() + 1));
  server.serve(kBase + "update/setup-0.2.0.bin", HttpReply::ok(installer));
  // The server sends 150003 bytes and the manifest promises 150004. The digest is right, so the
  // size alone causes the mismatch.
  EXPECT_EQ(failure(), "Update checksum mismatch");
  EXPECT_FALSE(fs::exists(part));

  // The right size with another digest: deleted.
  publish_manifest(manifest_json("0.2.0", "linux-x86_64", "setup-0.2.0.bin",
                                 hex_digest(installer + "x"), installer.size()));
  EXPECT_EQ(failure(), "Update checksum mismatch");
  EXPECT_FALSE(fs::exists(part));

  // Longer than promised: stops there, the part stays.
  publish_manifest(manifest_json("0.2.0", "linux-x86_64", "setup-0.2.0.bin",
                                 hex_digest(installer), installer.size() - 1));
  EXPECT_EQ(failure(), "Oversized update");
  EXPECT_TRUE(fs::exists(part));
  // The part may hold at most the 150002 promised bytes, however much the server sends.
  EXPECT_LE(fs::file_size(part), installer.size() - 1);

  // A body cut short is a read failure; the next download empties the part first.
  publish("0.2.0", installer);
  HttpReply cut = HttpReply::ok(installer.substr(0, 1000));
  // The reply announces 150003 bytes but carries 1000, so the connection ends in the middle of the
  // body.
  cut.announced_length = installer.size();
  server.serve(kBase + "update/setup-0.2.0.bin", cut);
  EXPECT_EQ(failure().rfind(url + ": ", 0), 0u) << failure();
  EXPECT_TRUE(fs::exists(part));

  // The manifest from publish() stays valid from here on; only the reply for the installer
  // changes.
  server.serve(kBase + "update/setup-0.2.0.bin", HttpReply::status_only(404, "Not Found"));
  EXPECT_EQ(failure(), "HTTP status 404 Not Found for " + url);

  server.serve(kBase + "update/setup-0.2.0.bin",
               HttpReply::redirect("http://127.0.0.1:" + std::to_string(server.port()) + "/x"));
  EXPECT_EQ(failure(), "Refused a redirect that leaves HTTPS: http://127.0.0.1:" +
                           std::to_string(server.port()) + "/x");
  // None of the faults above may produce a file under the final name, since a later check could
  // take it for a finished download.
  EXPECT_FALSE(fs::exists(final_path));

  server.serve(kBase + "update/setup-0.2.0.bin", HttpReply::ok(installer));
  EXPECT_EQ(failure(), "no failure");
  EXPECT_FALSE(fs::exists(part));
  // The whole content is compared, so bytes left from an earlier part would show up here.
  EXPECT_EQ(slurp(final_path), installer);
}

TEST_F(UpdaterTest, TransportFailures) {
  publish("0.2.0", installer);
  // A server whose certificate nobody trusts.
  test::TempDir other_web;
  test::HttpsServer untrusted(other_web.path(), test::HttpsServer::Certificate::Untrusted);
  // A copy, so that the steps below still use the fixture's own server.
  UpdateConfig foreign = config;
  foreign.server = untrusted.url("");
  foreign.client.trust_file = untrusted.trust_file();
  auto r = check_for_update(data.path(), foreign);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("certificate"), std::string::npos) << r.error().to_string();

  // A manifest that comes too slowly.
  HttpReply slow = HttpReply::ok(key.envelope("{}"));
  slow.delay = 5s;
  server.serve(kBase + "version.json", slow);
  // The reply waits 5 s and the client gives up after 500 ms, so the envelope's content "{}" plays
  // no part.
  config.client.request_timeout = 500ms;
  EXPECT_NE(failure().find("timed out"), std::string::npos) << failure();

  // Plain http and no server at all.
  config.server = "http://127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(failure().rfind("Refused an address that is not HTTPS: http://", 0), 0u) << failure();
  config.server = "";
  EXPECT_EQ(failure(), "No update server is configured in this build");
  // The slash at the end of the server address is not doubled.
  EXPECT_EQ(update_base_url("https://h.example/"), "https://h.example/desktop/parlivo/");
}

TEST_F(UpdaterTest, CheckThreadReportsInTheInterfaceLanguage) {
  UpdateState state;
  // Failures, translated before the colon only.
  ASSERT_TRUE(state.try_begin());
  // Called directly, the function works on the test's own thread, so the status is final when it
  // returns. It also ends the running state that try_begin() set.
  update_check_thread(data.path(), UiLanguage::Romanian, state, config);
  EXPECT_EQ(state.status(), "Actualizarea a eșuat: No app release has been published yet");
  EXPECT_FALSE(state.running());

  publish("0.2.0", installer);
  update_check_thread(data.path(), UiLanguage::English, state, config);
  EXPECT_EQ(state.status(), "Version 0.2.0 downloaded · restart to install");
  ASSERT_TRUE(state.pending());
  EXPECT_EQ(state.pending()->version, "0.2.0");

  // Nothing new is published, so this check finds the same version; the status is written again in
  // the language passed to it.
  update_check_thread(data.path(), UiLanguage::Romanian, state, config);
  EXPECT_EQ(state.status(), "Versiunea 0.2.0 descărcată · repornește pentru instalare");

  // Neither "up to date" nor a failure clears the pending update.
  publish("0.1.14", installer);
  update_check_thread(data.path(), UiLanguage::English, state, config);
  EXPECT_EQ(state.status(), "You’re up to date");
  config.server = "";
  update_check_thread(data.path(), UiLanguage::English, state, config);
  EXPECT_EQ(state.status(), "Update failed: No update server is configured in this build");
  EXPECT_TRUE(state.pending());
}

TEST_F(UpdaterTest, OneCheckAtATime) {
  HttpReply slow = HttpReply::ok(key.envelope(manifest_json("0.1.0", "linux-x86_64", "a.bin",
                                                           hex_digest(installer), 5)));
  // The delay keeps the first check under way while the second one is tried.
  slow.delay = 700ms;
  server.serve(kBase + "version.json", slow);
  auto state = std::make_shared<UpdateState>();
  ASSERT_TRUE(start_update_check(state, data.path(), UiLanguage::English, config));
  EXPECT_EQ(state->status(), "Checking for updates…");
  EXPECT_TRUE(state->running());
  // The refused call passes Romanian, yet the status below is English, so it has left the state of
  // the running check alone.
  EXPECT_FALSE(start_update_check(state, data.path(), UiLanguage::Romanian, config));
  EXPECT_TRUE(test::eventually([&] { return !state->running(); }, 60s));
  EXPECT_EQ(state->status(), "You’re up to date");
  // One request in total: the second call sent none, and version 0.1.0 is too old to need an
  // installer.
  EXPECT_EQ(server.requests().size(), 1u);
}

// The stand-in installer records its arguments and the files it inherited.
std::string stand_in(const fs::path &record) {
  // The script writes its arguments one per line, then the targets of its open descriptors from
  // /proc. It works on a ".tmp" file and renames it at the end, so a test that waits for the
  // record never reads half of it.
  return "#!/bin/sh\n"
         "printf '%s\\n' \"$@\" > '" + record.string() + ".tmp'\n"
         "for f in /proc/$$/fd/*; do readlink \"$f\"; done >> '" + record.string() + ".tmp'\n"
         "mv '" + record.string() + ".tmp' '" + record.string() + "'\n";
}

bool wait_for_file(const fs::path &p) {
  return test::eventually([&] { return fs::exists(p); }, 60s);
}

TEST_F(UpdaterTest, RestartRunsTheVerifiedInstallerWithSlashS) {
  const fs::path record = web.path() / "record.txt";
  publish("0.2.0", stand_in(record), "setup-0.2.0.sh");
  auto r = check();
  ASSERT_TRUE(r && r->has_value()) << failure();
  const PendingUpdate update = **r;

  // A descriptor of ours that the installer must not inherit.
  const fs::path marker = web.path() / "marker";
  int fd = open(marker.c_str(), O_WRONLY | O_CREAT, 0600);  // without close-on-exec
  ASSERT_GE(fd, 0);
  // The descriptor stays open until the installer has been started; closing it earlier would leave
  // nothing to inherit and make the check empty.
  Status st = restart_to_update(update);
  close(fd);
  ASSERT_TRUE(st) << st.error().to_string();
  ASSERT_TRUE(wait_for_file(record));
  const std::string got = slurp(record);
  // "/S" must be the first argument, as the script writes its arguments before the descriptors.
  EXPECT_EQ(got.rfind("/S\n", 0), 0u) << got;
  EXPECT_EQ(got.find(marker.string()), std::string::npos) << got;
}

TEST_F(UpdaterTest, RestartRefusesAnInstallerChangedSinceItsCheck) {
  const fs::path record = web.path() / "record.txt";
  publish("0.2.0", stand_in(record), "setup-0.2.0.sh");
  auto r = check();
  ASSERT_TRUE(r && r->has_value()) << failure();
  PendingUpdate update = **r;

  std::string changed = stand_in(record);
  // The last line end becomes a space, so a comparison of sizes would miss the change and only the
  // digest can show it.
  changed.back() = ' ';  // same size, other bytes
  {
    // The inner block closes the stream, so the new bytes are on disk before restart_to_update()
    // reads the file.
    std::ofstream out(update.installer, std::ios::binary | std::ios::trunc);
    out << changed;
  }
  Status st = restart_to_update(update);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().to_string(), "Update checksum mismatch");

  fs::remove(update.installer);
  st = restart_to_update(update);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().to_string().find("No such file or directory"), std::string::npos);

  // A verified file that cannot be started gives the system's message.
  {
    std::ofstream out(update.installer, std::ios::binary | std::ios::trunc);
    // These are the published bytes again, so the digest matches and the call gets as far as
    // starting the file.
    out << stand_in(record);
  }
  // Without the execute permission the system refuses to start it with error 13, EACCES on Linux.
  fs::permissions(update.installer, fs::perms::owner_read | fs::perms::owner_write);
  st = restart_to_update(update);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().to_string(), "Permission denied (os error 13)");
  // The script would have written this record, so its absence shows that none of the three
  // attempts ran it.
  EXPECT_FALSE(fs::exists(record));
}

}  // namespace
}  // namespace parlivo
