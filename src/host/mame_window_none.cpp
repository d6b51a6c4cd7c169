#include "host/mame_window.h"

// No window messages on this system: MAME's network output is followed
// instead.
struct MameWindowThread {};

bool mame_window_messages_here()
{
    return false;
}

void MameWindowThreadFree::operator()(MameWindowThread* thread) const
{
    delete thread;
}

MameWindowThreadHolder start_mame_window_thread(MameWindowListener&, std::string& why)
{
    why = "MAME's window messages exist on Windows only";
    return {};
}
