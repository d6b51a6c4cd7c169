#include "host/private_files.h"

#include <algorithm>
#include <cstdlib>

#include <windows.h>

#include <aclapi.h>
#include <ntsecapi.h>

#include "host/pipe_names_windows.h"
#include "host/user_security_windows.h"

namespace {

constexpr DWORD MAX_PRIVATE_FILE = 4096;
constexpr char NO_PLACE[] = "LOCALAPPDATA is not set: there is no folder of the user's own for the file";

std::wstring folder_of(const std::wstring& path)
{
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L"." : path.substr(0, slash);
}

// How long a file another program holds open (a backup, a virus scanner)
// is tried again, and how often.
constexpr int HELD_FILE_READ_TRIES = 40;
constexpr int HELD_FILE_SHORT_TRIES = 10;  // replacing (the writer tries again later)
// Claiming: a lock held this long (5 s) is another server's, not a scanner's
// or a backup's look at it, which must not keep the server from starting.
constexpr int HELD_LOCK_TRIES = 100;
constexpr DWORD HELD_FILE_PAUSE_MS = 50;

// A failure that says another program has the file open for a moment.
bool held_by_another(DWORD failure)
{
    return failure == ERROR_SHARING_VIOLATION || failure == ERROR_LOCK_VIOLATION;
}

// The folder and any missing folder above it (those that exist fail).
void make_folders(const std::wstring& folder, SECURITY_ATTRIBUTES& attributes)
{
    for (std::size_t slash = folder.find_first_of(L"\\/"); slash != std::wstring::npos;
         slash = folder.find_first_of(L"\\/", slash + 1)) {
        if (slash > 0 && folder[slash - 1] != L':' && folder[slash - 1] != L'\\' && folder[slash - 1] != L'?')
            CreateDirectoryW(folder.substr(0, slash).c_str(), &attributes);
    }
    CreateDirectoryW(folder.c_str(), &attributes);
}

// Whether the open file belongs to this user.
bool owned_by_this_user(HANDLE file)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR security = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &security) != ERROR_SUCCESS)
        return false;
    std::string mine;
    const bool same = owner != nullptr && process_user(0, mine) && EqualSid(owner, user_sid(mine));
    LocalFree(security);
    return same;
}

// Writes the text whole under another name, then puts it in place, in a
// folder of the user's made when missing: a reader sees the old file or the
// new one, never half of one. `durable`: the file and its rename are on the
// disk before it returns, so that a power cut too leaves one or the other.
bool replace_file(const std::string& path, const std::string& text, bool durable, std::string& error)
{
    if (path.empty()) {
        error = NO_PLACE;
        return false;
    }
    PSECURITY_DESCRIPTOR security = user_only_security(error);
    if (security == nullptr)
        return false;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, security, FALSE};
    const std::wstring target = wide_text(path);
    make_folders(folder_of(target), attributes);
    // Made afresh, with this user's security: one left by a process killed in
    // the middle goes first, and one that comes back meanwhile fails the
    // write rather than lend it its owner.
    const std::wstring temporary = target + L".new";
    DeleteFileW(temporary.c_str());
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD failure = GetLastError();
    bool done = false;
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        done = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
               written == text.size() && (!durable || FlushFileBuffers(file));
        failure = GetLastError();
        CloseHandle(file);
        // A reader that holds the old file (a backup, a virus scanner) keeps
        // it from being replaced for a moment.
        for (int tries = 0; done; ++tries) {
            if (MoveFileExW(temporary.c_str(), target.c_str(),
                            MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0)))
                break;
            failure = GetLastError();
            done = (held_by_another(failure) || failure == ERROR_ACCESS_DENIED) && tries + 1 < HELD_FILE_SHORT_TRIES;
            if (done)
                Sleep(HELD_FILE_PAUSE_MS);
        }
        if (!done)
            DeleteFileW(temporary.c_str());
    }
    LocalFree(security);
    if (!done)
        error = pipe_error(path, failure);
    return done;
}

} // namespace

bool folder_is_private(const std::string&, std::string&)
{
    return true;
}

bool random_bytes(unsigned char* bytes, std::size_t size, std::string& error)
{
    // The system's generator, as the C runtime's rand_s uses it, from a
    // library every one of our programs loads already.
    if (size > MAXDWORD || !RtlGenRandom(bytes, static_cast<ULONG>(size))) {
        error = "no random numbers from the system";
        return false;
    }
    return true;
}

std::string panel_file_path(const std::string& endpoint)
{
    // %LOCALAPPDATA%\setoutputs\PIPE.panel, the pipe's name made a file name.
    std::wstring name = pipe_path(endpoint).substr(std::size(PIPE_PREFIX) - 1);
    for (wchar_t& c : name) {
        if (c == L'\\' || c == L'/' || c == L':' || c == L'*' || c == L'?' || c == L'"' || c == L'<' || c == L'>' ||
            c == L'|' || c < 32)
            c = L'_';
    }
    // Without the user's folder of application data there is no place of
    // the user's own: an empty path, which no file has.
    const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
    if (local == nullptr || local[0] == L'\0')
        return "";
    return utf8_text(std::wstring(local) + L"\\setoutputs\\" + name + L".panel");
}

bool write_private_file(const std::string& path, const std::string& text, std::string& error)
{
    return replace_file(path, text, false, error);
}

PrivateRead read_private_file(const std::string& path, std::string& text, std::string& error)
{
    return read_own_file(path, MAX_PRIVATE_FILE, text, error);
}

void remove_private_file(const std::string& path, const std::string& text)
{
    std::string now;
    std::string ignored;
    if (read_private_file(path, now, ignored) == PrivateRead::read && now == text)
        DeleteFileW(wide_text(path).c_str());
}

std::string default_state_file_path()
{
    const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
    if (local == nullptr || local[0] == L'\0')
        return "";
    return utf8_text(std::wstring(local) + L"\\setoutputs\\state");
}

PrivateRead read_own_file(const std::string& path, std::size_t limit, std::string& text, std::string& error)
{
    if (path.empty()) {
        error = NO_PLACE;
        return PrivateRead::failed;
    }
    // The link itself, if it is one: a link is refused, never followed. A
    // file another program holds open is tried again for a while.
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD failure = ERROR_SUCCESS;
    for (int tries = 0; tries < HELD_FILE_READ_TRIES; ++tries) {
        if (tries > 0)
            Sleep(HELD_FILE_PAUSE_MS);
        file = CreateFileW(wide_text(path).c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        failure = GetLastError();
        if (file != INVALID_HANDLE_VALUE || !held_by_another(failure))
            break;
    }
    if (file == INVALID_HANDLE_VALUE) {
        error = pipe_error(path, failure);
        if (held_by_another(failure))
            return PrivateRead::held;
        return failure == ERROR_FILE_NOT_FOUND || failure == ERROR_PATH_NOT_FOUND ? PrivateRead::missing
                                                                                  : PrivateRead::failed;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    const bool ours = GetFileInformationByHandle(file, &information) &&
                      (information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
                      owned_by_this_user(file);
    text.clear();
    std::string buffer(64 * 1024, '\0');
    bool read = ours;
    while (read && text.size() <= limit) {
        DWORD length = 0;
        const DWORD wanted = static_cast<DWORD>(std::min(buffer.size(), limit + 1 - text.size()));
        read = ReadFile(file, buffer.data(), wanted, &length, nullptr) != 0;
        if (!read || length == 0)
            break;
        text.append(buffer.data(), length);
    }
    failure = GetLastError();
    CloseHandle(file);
    if (!ours) {
        error = path + " is not your own file, or it is a link: it is not used";
        return PrivateRead::refused;
    }
    if (!read) {
        error = pipe_error(path, failure);
        return PrivateRead::failed;
    }
    if (text.size() > limit) {
        error = path + " is longer than " + std::to_string(limit) + " bytes: not a file of ours";
        return PrivateRead::failed;
    }
    return PrivateRead::read;
}

bool replace_file_durably(const std::string& path, const std::string& text, std::string& error)
{
    return replace_file(path, text, true, error);
}

bool set_file_aside(const std::string& path, std::string& error)
{
    if (!MoveFileExW(wide_text(path).c_str(), wide_text(path + ".bad").c_str(), MOVEFILE_REPLACE_EXISTING)) {
        error = pipe_error(path, GetLastError());
        return false;
    }
    return true;
}

FileClaim::~FileClaim()
{
    if (lock_ != -1)
        CloseHandle(reinterpret_cast<HANDLE>(lock_));
}

ClaimOutcome FileClaim::claim(const std::string& path, std::string& error)
{
    if (path.empty()) {
        error = NO_PLACE;
        return ClaimOutcome::failed;
    }
    PSECURITY_DESCRIPTOR security = user_only_security(error);
    if (security == nullptr)
        return ClaimOutcome::failed;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, security, FALSE};
    const std::wstring lock = wide_text(path + ".lock");
    make_folders(folder_of(lock), attributes);
    // Shared with no one: a second opener is refused while this handle is
    // open, and the system closes it when the process ends. A virus scanner
    // that looks at it holds it for a moment only.
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD failure = ERROR_SUCCESS;
    for (int tries = 0; tries < HELD_LOCK_TRIES; ++tries) {
        if (tries > 0)
            Sleep(HELD_FILE_PAUSE_MS);
        file = CreateFileW(lock.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &attributes, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        failure = GetLastError();
        if (file != INVALID_HANDLE_VALUE || !held_by_another(failure))
            break;
    }
    LocalFree(security);
    if (file == INVALID_HANDLE_VALUE) {
        error = pipe_error(path + ".lock", failure);
        return held_by_another(failure) ? ClaimOutcome::taken : ClaimOutcome::failed;
    }
    lock_ = reinterpret_cast<std::intptr_t>(file);
    return ClaimOutcome::held;
}
