// MAME's output window messages (`-output windows`, a Windows build of
// MAME): a hidden top-level window of this program's own on a thread of its
// own hears MAME's start and stop (broadcast, so only top-level windows hear
// them) and its outputs' values, and sends MAME its requests. What the
// messages mean is the caller's: this only carries them. One implementation
// file per platform; none on a system without window messages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// A window of MAME's; 0 is none.
using MameWindowId = std::uintptr_t;

// What the thread may ask of MAME, called on the thread (from within a
// MameWindowListener's calls).
class MameWindowChannel {
public:
    virtual ~MameWindowChannel() = default;
    // MAME's window, found by its class and title; 0 when none is there.
    virtual MameWindowId find_mame() = 0;
    virtual bool window_exists(MameWindowId mame) = 0;
    // Asks MAME for its outputs' values, now and at each change; false when
    // MAME did not take the request.
    virtual bool register_client(MameWindowId mame) = 0;
    virtual void unregister_client(MameWindowId mame) = 0;
    // Asks MAME for the name of output `id`; the answer, when MAME gives
    // one, reaches MameWindowListener::named before this returns.
    virtual bool ask_name(MameWindowId mame, std::uint32_t id) = 0;
};

// What the thread hears, called on the thread.
class MameWindowListener {
public:
    virtual ~MameWindowListener() = default;
    virtual void started(MameWindowChannel& channel, MameWindowId mame) = 0;
    virtual void stopped(MameWindowChannel& channel, MameWindowId mame) = 0;
    virtual void updated(MameWindowChannel& channel, std::uint32_t id, std::int32_t value) = 0;
    virtual void named(MameWindowId from, std::uint32_t id, const std::string& name) = 0;
    // Twice a second, and once at the thread's start.
    virtual void ticked(MameWindowChannel& channel) = 0;
    // At the thread's end, before its window goes.
    virtual void closing(MameWindowChannel& channel) = 0;
};

// True where MAME's window messages exist.
bool mame_window_messages_here();

struct MameWindowThread;  // per platform
struct MameWindowThreadFree {
    void operator()(MameWindowThread* thread) const;  // ends and joins the thread
};
using MameWindowThreadHolder = std::unique_ptr<MameWindowThread, MameWindowThreadFree>;

// Starts the thread and its window, which tell `listener` what they hear
// until the holder goes; empty, with `why` set, when the window could not be
// made.
MameWindowThreadHolder start_mame_window_thread(MameWindowListener& listener, std::string& why);
