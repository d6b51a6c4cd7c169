#include "host/local_endpoint.h"

#include <atomic>

#include <windows.h>
#include <sddl.h>

struct LocalEndpoint {
    std::wstring name;
    HANDLE mutex = nullptr;        // one server per pipe name
    HANDLE pending = INVALID_HANDLE_VALUE;  // the instance the next client connects to
    PSECURITY_DESCRIPTOR security = nullptr;
    std::atomic<bool> stopping{false};
};

namespace {

constexpr wchar_t PIPE_PREFIX[] = L"\\\\.\\pipe\\";
constexpr DWORD PIPE_BUFFER = 4096;

std::wstring wide(const std::string& text)
{
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), length);
    return result;
}

std::wstring pipe_path(const std::string& name)
{
    std::wstring path = wide(name);
    if (path.rfind(PIPE_PREFIX, 0) != 0)
        path = PIPE_PREFIX + path;
    return path;
}

std::string system_error(const std::string& what, DWORD error)
{
    char* text = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = text != nullptr ? text : "";
    LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    return what + ": " + message + " (error " + std::to_string(error) + ")";
}

// Full access for the user who runs the server, and for nobody else.
PSECURITY_DESCRIPTOR user_only_security(std::string& error)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        error = system_error("OpenProcessToken", GetLastError());
        return nullptr;
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    wchar_t* sid = nullptr;
    const bool got = GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
                     ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid);
    CloseHandle(token);
    if (!got) {
        error = system_error("the user's SID", GetLastError());
        return nullptr;
    }
    const std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(sid) + L")";
    LocalFree(sid);
    PSECURITY_DESCRIPTOR security = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &security, nullptr)) {
        error = system_error("the pipe's security descriptor", GetLastError());
        return nullptr;
    }
    return security;
}

HANDLE new_instance(LocalEndpoint& endpoint, bool first)
{
    SECURITY_ATTRIBUTES attributes{sizeof attributes, endpoint.security, FALSE};
    // The first instance claims the name, so that no other process can
    // have made it first and listen in; remote clients are turned away.
    return CreateNamedPipeW(endpoint.name.c_str(), PIPE_ACCESS_DUPLEX | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, PIPE_BUFFER, PIPE_BUFFER, 0, &attributes);
}

} // namespace

void LocalEndpointFree::operator()(LocalEndpoint* endpoint) const
{
    delete endpoint;
}

std::string default_endpoint_name(std::string&)
{
    return "\\\\.\\pipe\\setoutputs";
}

EndpointOpening open_local_endpoint(const std::string& name, LocalEndpointHolder& endpoint, std::string& error)
{
    LocalEndpointHolder opened(new LocalEndpoint);
    opened->name = pipe_path(name);
    // One server per pipe name, also where FILE_FLAG_FIRST_PIPE_INSTANCE is
    // not enforced (Wine): a mutex named after the pipe, in this session.
    std::wstring mutex_name = L"Local\\setoutputs-serve-";
    for (wchar_t c : opened->name.substr(std::size(PIPE_PREFIX) - 1))
        mutex_name.push_back(c == L'\\' ? L'_' : c);
    opened->mutex = CreateMutexW(nullptr, TRUE, mutex_name.c_str());
    if (opened->mutex == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
        const DWORD failure = GetLastError();
        if (opened->mutex != nullptr)
            CloseHandle(opened->mutex);
        if (failure == ERROR_ALREADY_EXISTS || failure == ERROR_ACCESS_DENIED) {
            error = "another setoutputs-serve listens on " + name;
            return EndpointOpening::in_use;
        }
        error = system_error(name, failure);
        return EndpointOpening::failed;
    }
    opened->security = user_only_security(error);
    if (opened->security != nullptr)
        opened->pending = new_instance(*opened, true);
    if (opened->pending == INVALID_HANDLE_VALUE) {
        const DWORD failure = GetLastError();
        const bool taken = failure == ERROR_ACCESS_DENIED || failure == ERROR_PIPE_BUSY;
        if (opened->security != nullptr)
            error = taken ? "the pipe " + name + " is held by another program" : system_error(name, failure);
        LocalFree(opened->security);
        ReleaseMutex(opened->mutex);
        CloseHandle(opened->mutex);
        return taken ? EndpointOpening::in_use : EndpointOpening::failed;
    }
    endpoint = std::move(opened);
    return EndpointOpening::opened;
}

bool accept_local_connection(LocalEndpoint& endpoint, LocalConnection& connection, std::string&)
{
    for (;;) {
        if (endpoint.pending == INVALID_HANDLE_VALUE)
            return false;
        const bool connected = ConnectNamedPipe(endpoint.pending, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
        if (endpoint.stopping) {
            DisconnectNamedPipe(endpoint.pending);
            return false;
        }
        if (!connected) {
            // A client that went away before it was taken: the instance is
            // made ready again.
            DisconnectNamedPipe(endpoint.pending);
            continue;
        }
        const auto handle = reinterpret_cast<std::intptr_t>(endpoint.pending);
        connection = LocalConnection{handle, handle};
        endpoint.pending = new_instance(endpoint, false);
        return true;
    }
}

void wake_local_endpoint(LocalEndpoint& endpoint)
{
    endpoint.stopping = true;
    // A connection of our own ends the wait in ConnectNamedPipe.
    HANDLE self = CreateFileW(endpoint.name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (self != INVALID_HANDLE_VALUE)
        CloseHandle(self);
}

void close_local_endpoint(LocalEndpointHolder& endpoint)
{
    if (!endpoint)
        return;
    if (endpoint->pending != INVALID_HANDLE_VALUE)
        CloseHandle(endpoint->pending);
    LocalFree(endpoint->security);
    ReleaseMutex(endpoint->mutex);
    CloseHandle(endpoint->mutex);
    endpoint.reset();
}

bool connect_local_endpoint(const std::string& name, LocalConnection& connection, std::string& error)
{
    const std::wstring path = pipe_path(name);
    for (int attempt = 0; attempt < 10; ++attempt) {
        // Identification only: the server may learn who we are, never act
        // as us.
        HANDLE pipe = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            const auto handle = reinterpret_cast<std::intptr_t>(pipe);
            connection = LocalConnection{handle, handle};
            return true;
        }
        const DWORD failure = GetLastError();
        if (failure != ERROR_PIPE_BUSY) {
            error = system_error(name, failure);
            return false;
        }
        WaitNamedPipeW(path.c_str(), 500);
    }
    error = name + ": every instance of the pipe is busy";
    return false;
}

LocalConnection standard_streams()
{
    return LocalConnection{reinterpret_cast<std::intptr_t>(GetStdHandle(STD_INPUT_HANDLE)),
                           reinterpret_cast<std::intptr_t>(GetStdHandle(STD_OUTPUT_HANDLE))};
}

long read_connection(const LocalConnection& connection, char* buffer, std::size_t size)
{
    DWORD length = 0;
    const DWORD wanted = size > PIPE_BUFFER ? PIPE_BUFFER : static_cast<DWORD>(size);
    if (ReadFile(reinterpret_cast<HANDLE>(connection.in), buffer, wanted, &length, nullptr))
        return static_cast<long>(length);
    const DWORD failure = GetLastError();
    return failure == ERROR_BROKEN_PIPE || failure == ERROR_PIPE_NOT_CONNECTED ? 0 : -1;
}

bool write_connection(const LocalConnection& connection, std::string_view bytes)
{
    while (!bytes.empty()) {
        DWORD length = 0;
        const DWORD wanted = bytes.size() > PIPE_BUFFER ? PIPE_BUFFER : static_cast<DWORD>(bytes.size());
        if (!WriteFile(reinterpret_cast<HANDLE>(connection.out), bytes.data(), wanted, &length, nullptr) || length == 0)
            return false;
        bytes.remove_prefix(length);
    }
    return true;
}

void interrupt_connection(const LocalConnection& connection)
{
    // The server's end of a pipe: a read waiting on it fails at once.
    DisconnectNamedPipe(reinterpret_cast<HANDLE>(connection.in));
    CancelIoEx(reinterpret_cast<HANDLE>(connection.in), nullptr);
}

void close_connection(LocalConnection& connection)
{
    if (connection.in != -1)
        CloseHandle(reinterpret_cast<HANDLE>(connection.in));
    if (connection.out != -1 && connection.out != connection.in)
        CloseHandle(reinterpret_cast<HANDLE>(connection.out));
    connection = LocalConnection{};
}
