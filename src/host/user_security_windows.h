// Who a process runs as, and security for objects of this user alone, on
// Windows: what the pipe's server and client, and the panel's file, share.
// Included by the Windows files only.
#pragma once

#include <string>

#include <windows.h>

#include <sddl.h>

// The TOKEN_USER of a token, kept in `buffer`; its SID by user_sid().
inline bool token_user(HANDLE token, std::string& buffer)
{
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0)
        return false;
    buffer.assign(size, '\0');
    return GetTokenInformation(token, TokenUser, buffer.data(), size, &size) != 0;
}

inline PSID user_sid(std::string& buffer)
{
    return reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
}

// The user a process runs as (this process for 0). False where its token may
// not be read.
inline bool process_user(DWORD process_id, std::string& buffer)
{
    HANDLE process = process_id == 0 ? GetCurrentProcess()
                                     : OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
    if (process == nullptr)
        return false;
    HANDLE token = nullptr;
    const bool opened = OpenProcessToken(process, TOKEN_QUERY, &token) != 0;
    const bool got = opened && token_user(token, buffer);
    if (opened)
        CloseHandle(token);
    if (process_id != 0)
        CloseHandle(process);
    return got;
}

// Whether the process runs as the same user as this one. Another process
// is always asked by its number: 0 is none.
inline bool process_is_this_user(DWORD process_id)
{
    if (process_id == 0)
        return false;
    std::string mine;
    std::string theirs;
    return process_user(0, mine) && process_user(process_id, theirs) && EqualSid(user_sid(mine), user_sid(theirs));
}

// Owned by the user who runs this process, with full access for that user
// and nobody else. Freed with LocalFree.
inline PSECURITY_DESCRIPTOR user_only_security(std::string& error)
{
    std::string buffer;
    wchar_t* sid = nullptr;
    if (!process_user(0, buffer) || !ConvertSidToStringSidW(user_sid(buffer), &sid)) {
        error = "the user's SID: error " + std::to_string(GetLastError());
        return nullptr;
    }
    const std::wstring sddl = L"O:" + std::wstring(sid) + L"D:P(A;;GA;;;" + std::wstring(sid) + L")";
    LocalFree(sid);
    PSECURITY_DESCRIPTOR security = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &security, nullptr)) {
        error = "a security descriptor for this user alone: error " + std::to_string(GetLastError());
        return nullptr;
    }
    return security;
}
