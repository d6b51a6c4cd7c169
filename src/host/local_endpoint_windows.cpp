/*
 * Client side of the local endpoint on Windows: it connects to the server's named pipe, makes sure
 * that server runs as this same user, then reads and writes the pipe handle synchronously. A
 * LocalConnection carries the in and out handles (one pipe handle twice, or the two standard
 * handles) and, when it could be opened, a handle to the server's process. close_connection
 * releases all of them, and wait_for_server_end waits on that process handle.
 */
#include "host/local_endpoint.h"

#include <windows.h>

#include "host/pipe_names_windows.h"
#include "host/user_security_windows.h"

std::string default_endpoint_name(std::string&)
{
    return "\\\\.\\pipe\\setoutputs";
}

Connecting connect_local_endpoint(const std::string& name, LocalConnection& connection, std::string& error)
{
    const std::wstring path = pipe_path(name);
    // Ten tries at most. Each busy try waits up to 500 ms, so a server whose every instance stays
    // busy is given up after about five seconds.
    for (int attempt = 0; attempt < 10; ++attempt) {
        // Identification only: the server may learn who we are, never act
        // as us.
        HANDLE pipe = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            // Pipe names are shared by every user of the computer: another
            // may have made this one first and would receive every state.
            ULONG server_id = 0;
            // When the id cannot be read, server_id stays 0 and the message names process 0.
            if (!GetNamedPipeServerProcessId(pipe, &server_id) || !process_is_this_user(server_id)) {
                error = "the pipe " + name + " is served by a program of another user, or of one this program may not ask (process " +
                        std::to_string(server_id) + ")";
                CloseHandle(pipe);
                return Connecting::untrusted;
            }
            const auto handle = reinterpret_cast<std::intptr_t>(pipe);
            // One duplex handle serves both directions; close_connection sees out equal to in and
            // closes it once.
            connection = LocalConnection{handle, handle};
            // Asked now, while the pipe holds the server: its id cannot yet
            // belong to another process.
            HANDLE server = OpenProcess(SYNCHRONIZE, FALSE, server_id);
            // If this fails, server_process stays unset and wait_for_server_end returns false at
            // once.
            if (server != nullptr)
                connection.server_process = reinterpret_cast<std::intptr_t>(server);
            return Connecting::connected;
        }
        const DWORD failure = GetLastError();
        // Only a busy pipe is retried; any other error, such as no pipe of that name, ends the
        // attempt.
        if (failure != ERROR_PIPE_BUSY) {
            error = pipe_error(name, failure);
            return Connecting::no_server;
        }
        // Its result is not checked: the next CreateFileW tells whether an instance came free.
        WaitNamedPipeW(path.c_str(), 500);
    }
    error = name + ": every instance of the pipe is busy";
    return Connecting::no_server;
}

LocalConnection standard_streams()
{
    return LocalConnection{reinterpret_cast<std::intptr_t>(GetStdHandle(STD_INPUT_HANDLE)),
                           reinterpret_cast<std::intptr_t>(GetStdHandle(STD_OUTPUT_HANDLE))};
}

long read_connection(const LocalConnection& connection, char* buffer, std::size_t size)
{
    DWORD length = 0;
    // Reads are capped at PIPE_BUFFER; a larger buffer just gets a short count.
    const DWORD wanted = size > PIPE_BUFFER ? PIPE_BUFFER : static_cast<DWORD>(size);
    if (ReadFile(reinterpret_cast<HANDLE>(connection.in), buffer, wanted, &length, nullptr))
        return static_cast<long>(length);
    const DWORD failure = GetLastError();
    // The server closing its end reads as end of stream (0); any other failure is -1.
    return failure == ERROR_BROKEN_PIPE || failure == ERROR_PIPE_NOT_CONNECTED ? 0 : -1;
}

bool write_connection(const LocalConnection& connection, std::string_view bytes)
{
    while (!bytes.empty()) {
        DWORD length = 0;
        const DWORD wanted = bytes.size() > PIPE_BUFFER ? PIPE_BUFFER : static_cast<DWORD>(bytes.size());
        // A write that moves no bytes counts as failure, so the loop cannot spin forever.
        if (!WriteFile(reinterpret_cast<HANDLE>(connection.out), bytes.data(), wanted, &length, nullptr) || length == 0)
            return false;
        bytes.remove_prefix(length);
    }
    return true;
}

void close_connection(LocalConnection& connection)
{
    if (connection.in != -1)
        CloseHandle(reinterpret_cast<HANDLE>(connection.in));
    if (connection.out != -1 && connection.out != connection.in)
        CloseHandle(reinterpret_cast<HANDLE>(connection.out));
    if (connection.server_process != -1)
        CloseHandle(reinterpret_cast<HANDLE>(connection.server_process));
    // Reset to an empty connection, so that a second call closes nothing twice.
    connection = LocalConnection{};
}

bool wait_for_server_end(const LocalConnection& connection, std::chrono::milliseconds limit)
{
    if (connection.server_process == -1)
        return false;
    // True only when the server's process has ended within the limit; a timeout or a failed wait
    // gives false.
    return WaitForSingleObject(reinterpret_cast<HANDLE>(connection.server_process),
                               static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}
