/*
 * Runs a hidden top-level window on a thread of its own, which hears MAME's registered broadcast
 * messages and WM_COPYDATA names and passes each to the caller's listener, along with a
 * WindowChannel that sends requests back to MAME. start_mame_window_thread starts the thread and
 * waits on an event until the window is made or has failed, then returns a holder whose deleter
 * posts WM_QUIT and joins. The window procedure finds its WindowState through GWLP_USERDATA and
 * hands every message to DefWindowProcW while the state's channel is null, which is the case
 * before the loop starts and after closing. Every listener call is made on that thread.
 */
#include "host/mame_window.h"

#include <cstring>
#include <thread>

#include <windows.h>

namespace {

// MAME's window, by class and title alike.
constexpr const wchar_t* MAME_WINDOW_NAME = L"MAMEOutput";
// A request to MAME is given up after this: a MAME that hangs holds up
// nothing.
constexpr UINT REQUEST_TIMEOUT_MS = 1000;
// TICK_TIMER is the timer id that the window procedure checks in WM_TIMER's wparam, so that only
// this timer counts as a tick.
constexpr UINT TICK_MS = 500;
constexpr UINT_PTR TICK_TIMER = 1;
// dwData of MAME's WM_COPYDATA that carries an output's name.
constexpr ULONG_PTR COPYDATA_ID_STRING = 1;

// Numbers come from RegisterWindowMessageW, which MAME also calls with the same names; a
// registration that fails leaves its field 0.
struct MameMessages {
    UINT start = 0;
    UINT stop = 0;
    UINT update_state = 0;
    UINT register_client = 0;
    UINT unregister_client = 0;
    UINT get_id_string = 0;
};

// Each request carries this window's handle as wparam so that MAME knows where to send its answer.
// The object holds a reference to the thread's MameMessages, which must outlive it; both are
// locals of the thread's lambda.
class WindowChannel : public MameWindowChannel {
public:
    WindowChannel(HWND window, const MameMessages& messages) : window_(window), messages_(messages) {}

    MameWindowId find_mame() override
    {
        // A null HWND converts to 0, the "none" id.
        return reinterpret_cast<MameWindowId>(FindWindowW(MAME_WINDOW_NAME, MAME_WINDOW_NAME));
    }
    bool window_exists(MameWindowId mame) override { return IsWindow(reinterpret_cast<HWND>(mame)) != FALSE; }
    bool register_client(MameWindowId mame) override { return send(mame, messages_.register_client, client_id()); }
    void unregister_client(MameWindowId mame) override { send(mame, messages_.unregister_client, client_id()); }
    bool ask_name(MameWindowId mame, std::uint32_t id) override { return send(mame, messages_.get_id_string, id); }

private:
    // MAME keys its clients by this id: one of this process's own.
    static LPARAM client_id() { return static_cast<LPARAM>(GetCurrentProcessId()); }
    // A sent message: MAME's answers sent back meanwhile are handled while
    // this waits.
    bool send(MameWindowId mame, UINT message, LPARAM lparam)
    {
        DWORD_PTR result = 0;
        // Nonzero only when MAME handled the message within REQUEST_TIMEOUT_MS, so a slow or hung
        // MAME yields false rather than blocking the thread. While it waits, messages that other
        // threads send to this thread are processed, which is how MAME's WM_COPYDATA answer
        // reaches named before ask_name returns.
        return SendMessageTimeoutW(reinterpret_cast<HWND>(mame), message, reinterpret_cast<WPARAM>(window_), lparam,
                                   SMTO_ABORTIFHUNG | SMTO_NORMAL, REQUEST_TIMEOUT_MS, &result) != 0;
    }

    HWND window_;
    const MameMessages& messages_;
};

// Stored in the window's GWLP_USERDATA. A null channel turns the window procedure into a
// pass-through.
struct WindowState {
    MameWindowListener* listener = nullptr;
    MameMessages messages;
    WindowChannel* channel = nullptr;
};

LRESULT CALLBACK on_window_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    // Messages sent during CreateWindowExW arrive before SetWindowLongPtrW stores the state, so a
    // null state pointer is expected there.
    auto* state = reinterpret_cast<WindowState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (state == nullptr || state->channel == nullptr)
        return DefWindowProcW(window, message, wparam, lparam);
    MameWindowListener& listener = *state->listener;
    if (message == WM_COPYDATA) {
        // {UINT32 id; char name[]}, the name up to its NUL within cbData.
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
        // FALSE tells MAME that the copy was not taken: the wrong dwData, no data, or too few
        // bytes to hold the 4-byte id.
        if (data == nullptr || data->dwData != COPYDATA_ID_STRING || data->lpData == nullptr ||
            data->cbData < sizeof(std::uint32_t))
            return FALSE;
        const auto* bytes = static_cast<const char*>(data->lpData);
        std::uint32_t id = 0;
        // Copied rather than cast, because lpData need not be aligned for a uint32.
        std::memcpy(&id, bytes, sizeof id);
        const char* name = bytes + sizeof id;
        // For example, cbData 10 holding the id and "lamp0" followed by a NUL gives room 6; memchr
        // finds the NUL at offset 5, so the name is "lamp0". Without a NUL, all room bytes form
        // the name.
        const std::size_t room = data->cbData - sizeof id;
        const auto* end = static_cast<const char*>(std::memchr(name, '\0', room));
        listener.named(static_cast<MameWindowId>(wparam), id,
                       std::string(name, end != nullptr ? static_cast<std::size_t>(end - name) : room));
        return TRUE;
    }
    if (message == WM_TIMER && wparam == TICK_TIMER) {
        listener.ticked(*state->channel);
        return 0;
    }
    // A field left 0 by a failed registration would otherwise treat message 0 (WM_NULL) as that
    // MAME message.
    if (message == 0)
        return DefWindowProcW(window, message, wparam, lparam);
    if (message == state->messages.start) {
        listener.started(*state->channel, static_cast<MameWindowId>(wparam));
        return 0;
    }
    if (message == state->messages.stop) {
        listener.stopped(*state->channel, static_cast<MameWindowId>(wparam));
        return 0;
    }
    if (message == state->messages.update_state) {
        // The low 32 bits of lparam are read as signed, so 0xFFFFFFFF becomes -1.
        listener.updated(*state->channel, static_cast<std::uint32_t>(wparam),
                         static_cast<std::int32_t>(static_cast<std::uint32_t>(lparam)));
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

} // namespace

// The thread writes thread_id before it signals the ready event; the deleter reads it to post
// WM_QUIT.
struct MameWindowThread {
    std::thread thread;
    DWORD thread_id = 0;
};

bool mame_window_messages_here()
{
    return true;
}

void MameWindowThreadFree::operator()(MameWindowThread* thread) const
{
    // WM_QUIT ends the GetMessageW loop. The thread's queue already exists by this point, because
    // PeekMessageW ran before the ready event.
    PostThreadMessageW(thread->thread_id, WM_QUIT, 0, 0);
    thread->thread.join();
    delete thread;
}

MameWindowThreadHolder start_mame_window_thread(MameWindowListener& listener, std::string& why)
{
    MameWindowThreadHolder holder(new MameWindowThread);
    // Manual-reset and initially unset; the thread signals it once, whether or not the window was
    // made.
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool window_made = false;
    DWORD failure = 0;
    MameWindowThread& thread = *holder;
    // The lambda captures window_made, failure and ready from this frame by reference. The thread
    // writes them only before SetEvent, and this function reads them only after its wait.
    thread.thread = std::thread([&thread, &listener, ready, &window_made, &failure] {
        thread.thread_id = GetCurrentThreadId();
        // The thread's queue, before the caller can post WM_QUIT to it.
        MSG message;
        // PostThreadMessageW fails for a thread that has no queue yet.
        PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
        WindowState state;
        state.listener = &listener;
        state.messages.start = RegisterWindowMessageW(L"MAMEOutputStart");
        state.messages.stop = RegisterWindowMessageW(L"MAMEOutputStop");
        state.messages.update_state = RegisterWindowMessageW(L"MAMEOutputUpdateState");
        state.messages.register_client = RegisterWindowMessageW(L"MAMEOutputRegister");
        state.messages.unregister_client = RegisterWindowMessageW(L"MAMEOutputUnregister");
        state.messages.get_id_string = RegisterWindowMessageW(L"MAMEOutputGetIDString");
        WNDCLASSW window_class{};
        window_class.lpfnWndProc = on_window_message;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = L"setoutputs-serve MAME outputs";
        // On a second start RegisterClassW fails because the class already exists, and
        // CreateWindowExW still uses that class; only the window's creation is checked.
        RegisterClassW(&window_class);
        // Top-level, as MAME's start and stop are broadcast, and never shown.
        HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, window_class.lpszClassName, L"setoutputs-serve MAME", WS_POPUP,
                                      0, 0, 0, 0, nullptr, nullptr, window_class.hInstance, nullptr);
        // failure is read straight after CreateWindowExW, before any other call can overwrite the
        // last error.
        window_made = window != nullptr;
        if (window == nullptr)
            failure = GetLastError();
        SetEvent(ready);
        if (window == nullptr)
            return;
        WindowChannel channel(window, state.messages);
        // Until channel is set on the next line, the procedure passes every message to
        // DefWindowProcW.
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&state));
        state.channel = &channel;
        // The first tick comes before the timer starts, as MameWindowListener::ticked promises.
        listener.ticked(channel);
        SetTimer(window, TICK_TIMER, TICK_MS, nullptr);
        // GetMessageW returns 0 on WM_QUIT and -1 on error; either value ends the loop.
        while (GetMessageW(&message, nullptr, 0, 0) > 0)
            DispatchMessageW(&message);
        // The timer is killed first, then closing runs while the channel still works. The channel
        // is then cleared so that messages sent during DestroyWindow reach only DefWindowProcW,
        // before state and channel go out of scope.
        KillTimer(window, TICK_TIMER);
        listener.closing(channel);
        state.channel = nullptr;
        DestroyWindow(window);
    });
    WaitForSingleObject(ready, INFINITE);
    CloseHandle(ready);
    // On failure the thread has already returned after SetEvent, so join is immediate. The object
    // is deleted through release() so that the deleter does not post to and join a thread that is
    // already joined, and the returned holder is empty.
    if (!window_made) {
        thread.thread.join();
        why = "no window could be made to hear MAME (error " + std::to_string(failure) + ")";
        // The thread is over: nothing for the holder to end.
        delete holder.release();
    }
    return holder;
}
