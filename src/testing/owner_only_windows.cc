/*
 * Tells whether a file's access list lets in this process's user and, besides it, at most the
 * system account. IsOwnerOnly compares the SIDs of the file's allow entries with the user's, which
 * currentUser takes from the process token. A failed lookup answers false.
 */
#include "testing/owner_only.h"

// clang-format off
#include <windows.h>
#include <aclapi.h>
// clang-format on

#include <filesystem>
#include <vector>

namespace corvane::testing {

namespace fs = std::filesystem;

namespace {

std::vector<unsigned char> currentUser() {
  HANDLE token = nullptr;
  std::vector<unsigned char> user;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return user;
  // The size varies with the SID stored behind the struct, so a first call without a buffer asks
  // for it.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  user.resize(size);
  if (!::GetTokenInformation(token, TokenUser, user.data(), size, &size)) user.clear();
  ::CloseHandle(token);
  return user;
}

}  // namespace

bool IsOwnerOnly(const std::string& path) {
  std::vector<unsigned char> user = currentUser();
  if (user.empty()) return false;
  // Points into `user`, which must outlive it.
  PSID me = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  unsigned char system[SECURITY_MAX_SID_SIZE];
  DWORD system_size = sizeof system;
  if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &system_size)) return false;
  // Points into `descriptor`, so it is freed with it, after the loop.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring wide = fs::path(path).wstring();
  if (::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  // Inherited entries would show here too, so only the user's and the system's may appear.
  bool mine = false;
  bool others = dacl == nullptr;  // no list at all lets everyone in
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return false;
    // The cast below fits this entry type.
    if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (::EqualSid(sid, me)) {
      mine = true;
    } else if (!::EqualSid(sid, system)) {
      others = true;
    }
  }
  ::LocalFree(descriptor);
  // User and system give true; user and Everyone, or system alone, false.
  return mine && !others;
}

}  // namespace corvane::testing
