// MAME's side of its `-output windows` protocol, for the tests of
// setoutputs-serve --mame windows under Wine. Commands, one a line on
// standard input, each answered by a line on standard output once done:
//
//   start ROM          a new window of class and title MAMEOutput, its
//                      outputs numbered afresh from 1 (id 0 names the game),
//                      and MAMEOutputStart broadcast with it
//   set NAME VALUE     the output's value (its id given at its first set),
//                      posted to every registered client; answered with the
//                      post's time in milliseconds
//   toggle NAME N MS   sets the output to 1, 0, 1, ... N times, MS
//                      milliseconds apart; answered with each post's time
//   clients N          waits (10 s at most) until N clients are registered
//   stop               MAMEOutputStop broadcast; the window stays, as MAME's
//                      does until it exits
//   kill               ends at once, without a stop
//   exit               ends, its windows with it
//
// Registration, the replay of every current value, the names by
// WM_COPYDATA and unregistration are answered on the window's thread as
// they come; each registration and unregistration is told by a line
// `registered` or `unregistered`. The commands are read on a thread of their own and handed to
// the window's thread.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

UINT om_start, om_stop, om_update_state, om_register, om_unregister, om_get_id_string;
constexpr UINT COMMAND_MESSAGE = WM_APP + 1;

struct Output {
    std::string name;
    std::int32_t value = 0;
};

HWND window = nullptr;                   // the game's window
std::vector<HWND> windows;               // every window made, kept until the end
std::vector<Output> outputs;             // by id: 0 is the game's name
std::map<LPARAM, HWND> clients;          // by the client's id

double now_ms()
{
    static LARGE_INTEGER frequency{};
    if (frequency.QuadPart == 0)
        QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER count;
    QueryPerformanceCounter(&count);
    return static_cast<double>(count.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

void answer(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void send_name(HWND client, UINT32 id)
{
    if (id >= outputs.size())
        return;
    // {UINT32 id; char name[1]}: the name's length past the struct, as
    // MAME counts it, padding included.
    struct IdString {
        UINT32 id;
        char name[1];
    };
    const std::string& name = outputs[id].name;
    std::vector<char> data(sizeof(IdString) + name.size(), '\0');
    std::memcpy(data.data(), &id, sizeof id);
    std::memcpy(data.data() + offsetof(IdString, name), name.c_str(), name.size() + 1);
    COPYDATASTRUCT copy{};
    copy.dwData = 1;
    copy.cbData = static_cast<DWORD>(data.size());
    copy.lpData = data.data();
    SendMessageW(client, WM_COPYDATA, reinterpret_cast<WPARAM>(window), reinterpret_cast<LPARAM>(&copy));
}

// Handles what comes for `milliseconds`, as MAME's window does meanwhile.
void pump_for(ULONGLONG milliseconds)
{
    const ULONGLONG until = GetTickCount64() + milliseconds;
    MSG message;
    for (ULONGLONG now = GetTickCount64(); now < until; now = GetTickCount64()) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(until - now), QS_ALLINPUT);
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&message);
    }
}

// The output's id, given at its first set; posted to every client. The
// post's time in milliseconds.
double set_output(const std::string& name, std::int32_t value)
{
    std::size_t id = 1;
    while (id < outputs.size() && outputs[id].name != name)
        ++id;
    if (id == outputs.size())
        outputs.push_back(Output{name, 0});
    outputs[id].value = value;
    const double posted = now_ms();
    for (const auto& [client_id, client] : clients)
        PostMessageW(client, om_update_state, id, static_cast<LPARAM>(value));
    return posted;
}

void run_command(const std::string& line)
{
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "start") {
        window = CreateWindowExW(0, L"MAMEOutput", L"MAMEOutput", WS_OVERLAPPEDWINDOW, 0, 0, 0, 0, nullptr, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
        windows.push_back(window);
        outputs.assign(1, Output{rest, 0});
        clients.clear();
        PostMessageW(HWND_BROADCAST, om_start, reinterpret_cast<WPARAM>(window), 0);
        answer(window != nullptr ? "started" : "no window");
    } else if (verb == "set") {
        const auto value_at = rest.rfind(' ');
        char text[64];
        std::snprintf(text, sizeof text, "set @%.3f",
                      set_output(rest.substr(0, value_at), static_cast<std::int32_t>(std::stol(rest.substr(value_at + 1)))));
        answer(text);
    } else if (verb == "toggle") {
        char name[256] = "";
        int count = 0;
        int pause = 0;
        std::sscanf(rest.c_str(), "%255s %d %d", name, &count, &pause);
        std::string times = "toggled";
        for (int i = 1; i <= count; ++i) {
            char text[32];
            std::snprintf(text, sizeof text, " %.3f", set_output(name, i % 2));
            times += text;
            pump_for(static_cast<ULONGLONG>(pause));
        }
        answer(times);
    } else if (verb == "clients") {
        const std::size_t wanted = std::stoul(rest);
        const ULONGLONG until = GetTickCount64() + 10000;
        while (clients.size() != wanted && GetTickCount64() < until)
            pump_for(50);
        answer("clients " + std::to_string(clients.size()));
    } else if (verb == "stop") {
        PostMessageW(HWND_BROADCAST, om_stop, reinterpret_cast<WPARAM>(window), 0);
        clients.clear();
        answer("stopped");
    } else if (verb == "kill") {
        TerminateProcess(GetCurrentProcess(), 9);
    } else if (verb == "exit") {
        for (HWND made : windows)
            DestroyWindow(made);
        answer("exited");
        PostQuitMessage(0);
    } else {
        answer("unknown: " + line);
    }
}

LRESULT CALLBACK on_message(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == COMMAND_MESSAGE) {
        auto* line = reinterpret_cast<std::string*>(lparam);
        run_command(*line);
        delete line;
        return 0;
    }
    if (message != 0 && message == om_register) {
        const auto client = reinterpret_cast<HWND>(wparam);
        clients[lparam] = client;
        answer("registered");
        // Every current value, posted at once.
        for (std::size_t id = 1; id < outputs.size(); ++id)
            PostMessageW(client, om_update_state, id, static_cast<LPARAM>(outputs[id].value));
        return 1;
    }
    if (message != 0 && message == om_unregister) {
        clients.erase(lparam);
        answer("unregistered");
        return 1;
    }
    if (message != 0 && message == om_get_id_string) {
        send_name(reinterpret_cast<HWND>(wparam), static_cast<UINT32>(lparam));
        return 1;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

} // namespace

int main()
{
    om_start = RegisterWindowMessageW(L"MAMEOutputStart");
    om_stop = RegisterWindowMessageW(L"MAMEOutputStop");
    om_update_state = RegisterWindowMessageW(L"MAMEOutputUpdateState");
    om_register = RegisterWindowMessageW(L"MAMEOutputRegister");
    om_unregister = RegisterWindowMessageW(L"MAMEOutputUnregister");
    om_get_id_string = RegisterWindowMessageW(L"MAMEOutputGetIDString");
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = on_message;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"MAMEOutput";
    RegisterClassW(&window_class);
    // Commands go to this message-only window, on the window's thread.
    HWND commands = CreateWindowExW(0, L"MAMEOutput", L"commands", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    window_class.hInstance, nullptr);
    std::thread reader([commands] {
        std::string line;
        while (std::getline(std::cin, line)) {
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
                line.pop_back();
            PostMessageW(commands, COMMAND_MESSAGE, 0, reinterpret_cast<LPARAM>(new std::string(line)));
        }
    });
    reader.detach();
    answer("ready");
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0)
        DispatchMessageW(&message);
    return 0;
}
