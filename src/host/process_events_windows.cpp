#include "host/process_events.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <asio/post.hpp>

#include <windows.h>
#include <dbt.h>

// A hidden window on a thread of its own hears of HID devices arriving and
// leaving (Windows sends these only to windows), and of the session ending
// (sent only to top-level windows: a server without a console has no other
// way to hear of a sign-out or a shutdown); each is handed to the loop.
struct ProcessEvents {
    explicit ProcessEvents(asio::io_context& context) : loop(context) {}
    asio::io_context& loop;
    std::function<void()> on_stop;
    std::function<void()> changed;
    std::thread window_thread;
    DWORD window_thread_id = 0;
};

namespace {

// The console's handler runs on a thread the system makes: it finds the
// loop here.
std::mutex current_mutex;
ProcessEvents* current = nullptr;
HANDLE stop_finished = nullptr;
// The window's thread waits in the session's end for the server's end: it
// is not joined then, as the server's end would wait for it.
std::atomic<bool> session_ending{false};

// Windows ends the process when the handler of the session's end returns:
// the server's end (the controllers' last states) is waited for, within the
// few seconds Windows allows.
void stop_and_wait()
{
    {
        std::lock_guard<std::mutex> lock(current_mutex);
        if (current != nullptr)
            asio::post(current->loop, current->on_stop);
    }
    WaitForSingleObject(stop_finished, 4000);
}

BOOL WINAPI on_console_event(DWORD event)
{
    // Windows ends the process when this returns for these: wait until the
    // server has closed everything.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        stop_and_wait();
        return TRUE;
    }
    std::lock_guard<std::mutex> lock(current_mutex);
    if (current != nullptr)
        asio::post(current->loop, current->on_stop);
    return TRUE;
}

// The device interface class of HID devices.
constexpr GUID HID_INTERFACE_CLASS = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

LRESULT CALLBACK on_window_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_DEVICECHANGE && (wparam == DBT_DEVICEARRIVAL || wparam == DBT_DEVICEREMOVECOMPLETE)) {
        auto* events = reinterpret_cast<ProcessEvents*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (events != nullptr)
            asio::post(events->loop, events->changed);
        return TRUE;
    }
    if (message == WM_QUERYENDSESSION)
        return TRUE;
    if (message == WM_ENDSESSION && wparam != 0) {
        session_ending = true;
        stop_and_wait();
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

bool start_device_window(ProcessEvents& events)
{
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool registered = false;
    bool window_made = false;
    events.window_thread = std::thread([&events, ready, &registered, &window_made] {
        events.window_thread_id = GetCurrentThreadId();
        WNDCLASSW window_class{};
        window_class.lpfnWndProc = on_window_message;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = L"setoutputs-serve device watch";
        RegisterClassW(&window_class);
        // Top-level (a message-only window hears no session's end), and
        // never shown.
        HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, window_class.lpszClassName, L"setoutputs-serve", WS_POPUP, 0,
                                      0, 0, 0, nullptr, nullptr, window_class.hInstance, nullptr);
        HDEVNOTIFY notification = nullptr;
        if (window != nullptr) {
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&events));
            DEV_BROADCAST_DEVICEINTERFACE_W filter{};
            filter.dbcc_size = sizeof filter;
            filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
            filter.dbcc_classguid = HID_INTERFACE_CLASS;
            notification = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        }
        registered = notification != nullptr;
        window_made = window != nullptr;
        SetEvent(ready);
        if (window == nullptr)
            return;
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0)
            DispatchMessageW(&message);
        if (notification != nullptr)
            UnregisterDeviceNotification(notification);
        DestroyWindow(window);
    });
    WaitForSingleObject(ready, INFINITE);
    CloseHandle(ready);
    if (!window_made)
        events.window_thread.join();
    return registered;
}

} // namespace

void ProcessEventsFree::operator()(ProcessEvents* events) const
{
    stop_device_notices(*events);
    {
        std::lock_guard<std::mutex> lock(current_mutex);
        current = nullptr;
    }
    delete events;
}

ProcessEventsHolder watch_process_events(asio::io_context& loop, std::function<void()> on_stop,
                                         std::function<void()> devices_changed, bool& device_notices)
{
    ProcessEventsHolder events(new ProcessEvents(loop));
    events->on_stop = std::move(on_stop);
    events->changed = std::move(devices_changed);
    {
        std::lock_guard<std::mutex> lock(current_mutex);
        current = events.get();
        if (stop_finished == nullptr)
            stop_finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    SetConsoleCtrlHandler(on_console_event, TRUE);
    device_notices = start_device_window(*events);
    return events;
}

void stop_device_notices(ProcessEvents& events)
{
    if (!events.window_thread.joinable())
        return;
    if (session_ending) {
        // It waits for the end of this process, which is near.
        events.window_thread.detach();
        return;
    }
    PostThreadMessageW(events.window_thread_id, WM_QUIT, 0, 0);
    events.window_thread.join();
}

void stop_request_done()
{
    if (stop_finished != nullptr)
        SetEvent(stop_finished);
}

int away_rescan_milliseconds()
{
    // Measured under Wine: a controller unplugged while a write to it was
    // under way came back without an arrival notice.
    return 2000;
}

void end_process_now(int status)
{
    std::fflush(stdout);
    std::_Exit(status);
}

void keep_standard_streams()
{
}
