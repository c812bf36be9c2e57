/*
 * Decides whether a file is private by reading its access list and comparing each entry with the
 * SID of the user running the process. A failed system call counts as not private, so a test
 * cannot pass by accident.
 */
#include "base/testing/owner_only.h"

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
  // The first query has no buffer and only reports the size needed, as the SID's length varies;
  // the second fills the buffer.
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
  // The SID lies inside `user`, which must therefore stay alive and unresized until the
  // comparisons are done.
  PSID me = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  PACL dacl = nullptr;
  // `dacl` points into this block, so it is freed only after the last entry is read.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring wide = fs::path(path).wstring();
  if (::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // Protected means that no entries are inherited from the parent directory. A null list would
  // grant access to everyone and an empty one to nobody, so neither counts as owner-only.
  bool owner_only = ::GetSecurityDescriptorControl(descriptor, &control, &revision) &&
                    (control & SE_DACL_PROTECTED) != 0 && dacl != nullptr && dacl->AceCount > 0;
  // One entry of another type, or for another SID, settles the answer as false and ends the loop.
  for (DWORD i = 0; owner_only && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    owner_only = ::GetAce(dacl, i, &ace) &&
                 static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
                 ::EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, me);
  }
  ::LocalFree(descriptor);
  return owner_only;
}

}  // namespace corvane::testing
