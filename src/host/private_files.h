// Files of the user's alone: beside the server's endpoint, the panel's
// address with its secret, which the server writes and setoutputs-send
// reads; and the server's state file. One implementation file per platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Whether the folder that holds `path` is this user's own and closed to all
// others (Linux: owned by the user, mode 0700 or stricter; no link). False,
// with `error` naming the folder, when it is not. Windows keeps these files
// under the user's profile and its pipes in no folder: true there.
bool folder_is_private(const std::string& path, std::string& error);

// `size` bytes from the system's generator of random numbers for secrets.
// False, with `error`, when the system gives none.
bool random_bytes(unsigned char* bytes, std::size_t size, std::string& error);

// Where the panel's address is kept for the server at `endpoint` (a socket
// path or a pipe name): beside the socket on Linux, among the user's own
// application data on Windows.
std::string panel_file_path(const std::string& endpoint);

// Replaces the file at `path` with `text`, readable and writable by this
// user alone, in a folder that only this user may enter (Linux) or under
// the user's profile (Windows).
bool write_private_file(const std::string& path, const std::string& text, std::string& error);

enum class PrivateRead {
    read,
    missing,  // no such file (or folder)
    refused,  // not this user's own, or others may read it or its folder
    failed,
    held,     // another program holds it open and lets no one read it (Windows:
              // a backup, a virus scanner), still after a few seconds of tries
};

// Reads the file at `path` (up to 4 KiB), only when it is this user's own and
// closed to others; otherwise `error` names the file or folder.
PrivateRead read_private_file(const std::string& path, std::string& text, std::string& error);

// Removes the file at `path` while it still holds `text`: not the file of a
// server that came after.
void remove_private_file(const std::string& path, const std::string& text);

// Where the server keeps its controllers' states by default:
// $XDG_STATE_HOME/setoutputs/state, or ~/.local/state/setoutputs/state
// (Linux); %LOCALAPPDATA%\setoutputs\state (Windows). Empty when the
// environment names no such place.
std::string default_state_file_path();

// Reads the file at `path`, up to `limit` bytes, only when it is this
// user's own, no link, and no other user may write it or its folder
// (refused otherwise, with `error` naming the file or folder). Longer files
// are `failed`. A file another program holds open for a moment is tried
// again.
PrivateRead read_own_file(const std::string& path, std::size_t limit, std::string& text, std::string& error);

// Replaces the file at `path` with `text`, readable and writable by this
// user alone, so that a crash or a power cut at any moment leaves the old
// file or the new one, never a mix: the text is written beside it, flushed
// to the disk and renamed over it. A missing folder is made, for this user
// alone; one that other users may write is refused. A file another program
// holds open for a moment (Windows) is tried again for a little while.
bool replace_file_durably(const std::string& path, const std::string& text, std::string& error);

// Renames the file at `path` to PATH.bad, over an older one.
bool set_file_aside(const std::string& path, std::string& error);

enum class ClaimOutcome {
    held,     // this process alone uses the file now
    taken,    // another process holds it
    refused,  // its folder may be written by other users (`error` names it)
    failed,
};

// A file used by one process at a time (the state file): the claim is a
// lock on PATH.lock beside it, made when missing (and its folder, for this
// user alone), which the system lets go when the process ends, however it
// ends. The lock file itself stays.
class FileClaim {
public:
    FileClaim() = default;
    ~FileClaim();
    FileClaim(const FileClaim&) = delete;
    FileClaim& operator=(const FileClaim&) = delete;

    ClaimOutcome claim(const std::string& path, std::string& error);

private:
    std::intptr_t lock_ = -1;  // the lock file's descriptor or handle
};
