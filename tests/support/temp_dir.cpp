/*
 * Gives tests a scratch folder that lasts as long as its TempDir, and file helpers whose work
 * differs between Windows and other systems. The permission check reads the access list on Windows
 * and the mode bits elsewhere. The symlink helper reports failure as false instead of throwing, so
 * a test can react to a system that makes no links.
 */
#include "support/temp_dir.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: the security headers need its types.
#include <aclapi.h>

#include <vector>
#endif

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace parlivo::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "parlivo-test-XXXXXX").string();
  // mkdtemp replaces the six X's in place and creates the folder, so `tmpl` holds the real name
  // only after this call.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

std::filesystem::path fresh_file(const std::filesystem::path &dir, const std::string &name) {
  std::filesystem::path p = dir / name;
#ifdef _WIN32
  // Numbers are added to the original name, not to the last one tried, so "m-1.gguf" is followed
  // by "m-2.gguf" and not by "m-1-2.gguf".
  const std::filesystem::path base = p;
  for (int n = 1; std::filesystem::exists(p); ++n)
    p = base.parent_path() / (base.stem().string() + "-" + std::to_string(n) + base.extension().string());
#endif
  return p;
}

#if defined(_WIN32)

bool private_to_user(const std::filesystem::path &file) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // `dacl` points into the descriptor `sd`, so `sd` may be freed only after the entries have been
  // walked.
  if (GetNamedSecurityInfoW(file.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &sd) != ERROR_SUCCESS)
    return false;
  HANDLE token = nullptr;
  DWORD n = 0;
  std::vector<unsigned char> user;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    // The first call only asks for the size, which lands in `n`; the second fills the buffer. If
    // either step fails, `user` stays empty and the answer is false.
    GetTokenInformation(token, TokenUser, nullptr, 0, &n);
    user.resize(n);
    if (n == 0 || !GetTokenInformation(token, TokenUser, user.data(), n, &n)) user.clear();
    CloseHandle(token);
  }
  // Every entry that allows access is for the user or for the system itself (wine shows
  // a file's owner-only mode as the user and LocalSystem); at least one is the user's.
  bool user_allowed = false, other_allowed = dacl == nullptr || user.empty();
  // A null access list grants everyone access, so it counts as others being allowed and the loop
  // is skipped. An empty list has no entry for the user and also gives false.
  for (DWORD i = 0; !other_allowed && i < dacl->AceCount; ++i) {
    void *ace = nullptr;
    if (!GetAce(dacl, i, &ace)) {
      other_allowed = true;
      break;
    }
    const auto *header = static_cast<const ACE_HEADER *>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE *>(ace)->SidStart;
    if (EqualSid(sid, reinterpret_cast<TOKEN_USER *>(user.data())->User.Sid))
      user_allowed = true;
    else if (!IsWellKnownSid(sid, WinLocalSystemSid))
      other_allowed = true;
  }
  LocalFree(sd);
  return user_allowed && !other_allowed;
}

bool make_file_symlink(const std::filesystem::path &target, const std::filesystem::path &link) {
  // libstdc++ makes no links on Windows; the system's call, allowed without the
  // privilege where developer mode is on.
  const DWORD unprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  if (!CreateSymbolicLinkW(link.wstring().c_str(), target.wstring().c_str(), unprivileged)) return false;
  // A reported success isn't enough, since the call may have made nothing; the link counts only if
  // a reparse point really exists there.
  const DWORD attributes = GetFileAttributesW(link.wstring().c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

#else

bool private_to_user(const std::filesystem::path &file) {
  // The mask leaves the nine read, write and execute bits, which must equal 0600 exactly: 0640
  // fails, and so does 0400. A file that doesn't exist has no permissions and gives false.
  return (std::filesystem::status(file).permissions() & std::filesystem::perms::all) ==
         (std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

bool make_file_symlink(const std::filesystem::path &target, const std::filesystem::path &link) {
  std::error_code ec;
  std::filesystem::create_symlink(target, link, ec);
  return !ec;
}

#endif

TempDir::~TempDir() {
  // With an error code remove_all reports a failed removal there instead of throwing, which in a
  // destructor would end the process.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace parlivo::test
