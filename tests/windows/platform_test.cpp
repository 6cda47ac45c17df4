// The program's Windows layers against Windows itself (under wine in this build).
#include <gtest/gtest.h>

#include "platform/windows_text.h"

#include <array>
#include <chrono>
#include <thread>

#include "net/https_client.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/system.h"
#include "support/temp_dir.h"
#include "ui/settings/autostart.h"

using namespace parlivo;

namespace {

// A view, not a copy: the text must outlive the span.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

// Handles, not processes, hold these locks: a second handle in this process is
// another holder.
TEST(WindowsInstanceLock, OneHolderAtATimeAndTheTranscriptionMark) {
  test::TempDir dir;
  // Opened outside the inner scope, so that it outlives the first holder and can take the lock
  // after it.
  auto second = platform::InstanceLock::open(dir / "instance.lock");
  ASSERT_TRUE(second.ok());
  {
    auto first = platform::InstanceLock::open(dir / "instance.lock");
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    EXPECT_TRUE(*first->try_lock());
    // A lock held elsewhere is a false value, not an error. The mark is separate from the lock:
    // the second handle still reads it as unset here.
    EXPECT_FALSE(*second->try_lock());
    EXPECT_FALSE(second->held_by_transcription());
    ASSERT_TRUE(first->mark_transcription());
    EXPECT_TRUE(second->held_by_transcription());
  }  // the holder goes
  // Closing the first handle drops both the lock and the mark, with no explicit unlock.
  EXPECT_FALSE(second->held_by_transcription());
  EXPECT_TRUE(*second->try_lock());
  // The folder "no" does not exist, and opening a lock does not create it.
  EXPECT_FALSE(platform::InstanceLock::open(dir / "no" / "instance.lock").ok());
}

TEST(WindowsSystem, DataFolderRandomProgramAndLanguages) {
  std::optional<std::filesystem::path> folder = platform::data_folder();
  ASSERT_TRUE(folder);
  // Just the last three parts are checked, since what stands above them depends on the account and
  // the machine.
  EXPECT_EQ(folder->filename(), "data");
  EXPECT_EQ(folder->parent_path().filename(), "parlivo");
  EXPECT_EQ(folder->parent_path().parent_path().filename(), "zolt");
  test::TempDir dir;
  // Neither "a" nor "b" exists yet, so the missing parent has to be created as well.
  ASSERT_TRUE(platform::create_data_folder(dir / "a" / "b"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "b"));
  // Puts a regular file under the name, so the next call must fail instead of taking the name for
  // an existing folder.
  ASSERT_TRUE(platform::replace_file(dir / "f", dir / "f.tmp", "x"));
  EXPECT_FALSE(platform::create_data_folder(dir / "f"));

  // Both start as zeros: a call that reported success without filling its array twice over would
  // leave them equal.
  std::array<uint8_t, 64> a{}, b{};
  ASSERT_TRUE(platform::random_bytes(a));
  ASSERT_TRUE(platform::random_bytes(b));
  EXPECT_NE(a, b);

  auto exe = platform::executable_path();
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(exe->extension(), ".exe");
  EXPECT_GT(platform::processor_count(), 0u);
  EXPECT_FALSE(platform::preferred_ui_languages().empty());
}

TEST(WindowsFiles, WholeFilesStreamsAndRenames) {
  test::TempDir dir;
  const std::filesystem::path f = dir / "settings.json";
  // A missing file is a success with no value here, while read_file treats the same path as an
  // error.
  auto missing = platform::read_file_if_exists(f);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(platform::read_file(f).ok());
  // The first call creates the target and the second replaces it. The two bytes outside ASCII must
  // come back unchanged, and the temporary name must be gone afterwards.
  ASSERT_TRUE(platform::replace_file(f, dir / "settings.json.tmp", "old"));
  ASSERT_TRUE(platform::replace_file(f, dir / "settings.json.tmp", "new \xc8\x99"));
  EXPECT_EQ(*platform::read_file(f), "new \xc8\x99");
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.tmp"));
  auto limited = platform::read_file_if_exists(f, 2);
  ASSERT_TRUE(limited.ok());
  EXPECT_EQ(**limited, "new");  // one byte over the limit tells it is too long

  auto folder = platform::read_file(dir.path());
  ASSERT_FALSE(folder.ok());
  // The first message in the chain names the path; the cause behind it is left unchecked.
  EXPECT_EQ(folder.error().chain().front(), "Cannot read " + dir.path().string());
  ASSERT_TRUE(platform::write_file(dir / "w", "abc", 0600));
  // The shorter text must replace the longer one whole: "d", not "dbc".
  ASSERT_TRUE(platform::write_file(dir / "w", "d", 0600));
  EXPECT_EQ(*platform::read_file(dir / "w"), "d");

  using platform::OutputFile;
  // The first turn creates the file and the second adds to it, so "12" and "34" make the 4 bytes
  // checked below. Each turn closes its handle before the next opens the same file.
  for (auto [mode, text] : {std::pair{OutputFile::Mode::Truncate, "12"}, {OutputFile::Mode::Append, "34"}}) {
    auto out = OutputFile::open(dir / "part", mode, 0600);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    ASSERT_TRUE(out->write(bytes_of(text)));
    ASSERT_TRUE(out->sync());
    ASSERT_TRUE(out->close());
  }
  auto info = platform::file_info(dir / "part");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->kind, platform::FileInfo::Kind::Regular);
  EXPECT_EQ(info->size, 4u);
  EXPECT_EQ(platform::file_info(dir.path())->kind, platform::FileInfo::Kind::Directory);
  EXPECT_FALSE(platform::file_info(dir / "none").ok());

  {
    auto in = platform::InputFile::open(dir / "part");
    ASSERT_TRUE(in.ok());
    // Smaller than the 4 bytes of the file, so it takes at least two reads before the one that
    // returns 0 at the end.
    std::array<uint8_t, 3> buf{};
    std::string got;
    for (;;) {
      auto n = in->read(buf);
      ASSERT_TRUE(n.ok());
      if (*n == 0) break;
      // Just the first *n bytes are new; after a short read the rest of the buffer still holds the
      // previous piece.
      got.append(reinterpret_cast<const char *>(buf.data()), *n);
    }
    EXPECT_EQ(got, "1234");
  }  // the handle on "part" goes: it can be moved

  // The target still holds the "new" text, so this has to replace it. The second move fails
  // because its source has gone.
  ASSERT_TRUE(platform::move_replacing(dir / "part", f));
  EXPECT_EQ(*platform::read_file(f), "1234");
  EXPECT_FALSE(platform::move_replacing(dir / "part", f));
}

TEST(WindowsSocket, ALineThereAndBack) {
  auto listener = platform::listen_loopback();
  ASSERT_TRUE(listener.ok()) << listener.error().to_string();
  // The listener was given no port, so the client has to ask which one it got.
  auto port = platform::local_port(*listener);
  ASSERT_TRUE(port.ok());
  // The thread uses the listener by reference and must end before it does. A failed ASSERT in here
  // returns from the lambda alone, and the client's own read then fails or reaches its deadline.
  std::thread server([&] {
    auto conn = platform::accept_connection(*listener);
    ASSERT_TRUE(conn.ok());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto line = platform::read_line(*conn, 1024, deadline);
    ASSERT_TRUE(line.ok());
    ASSERT_TRUE(platform::write_all(*conn, "got " + *line, deadline));
  });
  auto client = platform::connect_loopback(*port, std::chrono::seconds(30));
  ASSERT_TRUE(client.ok()) << client.error().to_string();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Reading stops at the newline and keeps it, so the server answers with "got status\n" and
  // "rest" plays no part.
  ASSERT_TRUE(platform::write_all(*client, "status\nrest", deadline));
  auto answer = platform::read_line(*client, 1024, deadline);
  // Joined before the answer is asserted: a failed ASSERT leaves the test, and destroying a thread
  // that is still joinable ends the program.
  server.join();
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, "got status\n");
  // A line longer than the limit stops at the limit; nothing waits past the deadline.
  auto late = platform::read_line(*client, 1024, std::chrono::steady_clock::now());
  // The server has sent its one line and finished, so an error and an empty line are both right;
  // further text would be wrong.
  EXPECT_TRUE(!late.ok() || late->empty());
}

TEST(WindowsProcess, ThisOneRunsAMissingProgramDoesNotStart) {
  EXPECT_TRUE(platform::process_runs(platform::current_process_id()));
  test::TempDir dir;
  // The temporary folder is empty, so the failure to start has to come back from the call itself.
  auto st = platform::start_program(dir / "missing setup.exe", {"/S"});
  EXPECT_FALSE(st.ok());
}

std::wstring registry_text(const wchar_t *key, const wchar_t *name) {
  wchar_t buf[2048];
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
    return L"<none>";
  return buf;
}

TEST(WindowsStartAtLogin, TheRunValueAndItsApproval) {
  const wchar_t *run = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
  // The path contains a space and so needs its quotes in the entry; the argument has none and
  // stays bare.
  auto entry = StartAtLogin::create("ParlivoTest", "C:\\Program Files\\Parlivo\\parlivo.exe", {"--hidden"});
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->entry_text(), "\"C:\\Program Files\\Parlivo\\parlivo.exe\" --hidden");
  ASSERT_TRUE(entry->enable());
  EXPECT_EQ(registry_text(run, L"ParlivoTest"), L"\"C:\\Program Files\\Parlivo\\parlivo.exe\" --hidden");
  // Larger than the 12 bytes expected, so a value of up to 16 is still read and its true size
  // shows.
  BYTE approved[16];
  DWORD size = sizeof approved;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER,
                         L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run",
                         L"ParlivoTest", RRF_RT_REG_BINARY, nullptr, approved, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(approved[0], 2);
  ASSERT_TRUE(entry->disable());
  EXPECT_EQ(registry_text(run, L"ParlivoTest"), L"<none>");
  EXPECT_TRUE(entry->disable());  // already gone: not an error
  // The entry puts the path between quotes, so a path with a quote of its own is refused.
  EXPECT_FALSE(StartAtLogin::create("ParlivoTest", "C:\\a\"b.exe", {}).ok());
}

TEST(WindowsHttps, RefusalsAndAnUnreachableServer) {
  // Shared by both requests below; the last check shows that neither left anything in it.
  net::MemorySink sink(1024, "too large");
  auto client = net::HttpsClient::create({});
  ASSERT_TRUE(client.ok());
  auto plain = client->get("http://127.0.0.1/x", sink);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().to_string(), "Refused an address that is not HTTPS: http://127.0.0.1/x");
  net::ClientOptions with_file;
  with_file.trust_file = "ca.pem";
  // Here the options themselves are refused: create fails before there is a client to send a
  // request.
  EXPECT_FALSE(net::HttpsClient::create(with_file).ok());
  // A port nobody listens on: the listener is closed before the request.
  uint16_t port = 0;
  {
    auto listener = platform::listen_loopback();
    ASSERT_TRUE(listener.ok());
    // Copied out before the listener closes at the end of this scope, which leaves the port
    // without a listener.
    port = *platform::local_port(*listener);
  }
  net::ClientOptions quick;
  quick.connect_timeout = std::chrono::seconds(20);
  auto unreachable = net::HttpsClient::create(quick);
  ASSERT_TRUE(unreachable.ok());
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/models/a.gguf";
  auto refused = unreachable->get(url, sink);
  ASSERT_FALSE(refused.ok());
  // Finding the text at position 0 makes this a prefix test: the message must begin with the
  // address, and the reason after it is left open.
  EXPECT_EQ(refused.error().to_string().rfind(url + ": ", 0), 0u) << refused.error().to_string();
  EXPECT_TRUE(sink.body().empty());
}

}  // namespace
