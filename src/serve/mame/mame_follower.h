// setoutputs-serve's MAME front end: a TCP client of MAME's `-output
// network` on the server's loop. Each output MAME reports is applied through
// MameOutputs.txt as per-signal requests, the newest request per signal
// winning as for every client; what the map drove is switched off when the
// game ends, when MAME goes, and when the server stops. MAME reads what a
// client sends as commands: nothing is ever sent to it.
//
// While MAME is not there the follower tries again twice a second, with one
// log line when it starts waiting. A connection closed at once (no MAME
// listens there) is tried again after pauses doubling to 8 s; a MAME that
// vanished without closing is noticed by the system's probes. A listener on
// loopback that is not the user's own is refused unread, as MAME not there.
//
// With `--mame windows` it follows MAME's window messages instead
// (mame_window_client.h), on Windows, with the same map and the same view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "host/platform.h"
#include "serve/core/front_end.h"
#include "serve/core/hub.h"
#include "serve/mame/mame_map.h"

// Names of MAME's outputs kept for the view; past this, new names are still
// applied through the map but not listed.
constexpr std::size_t MAX_MAME_NAMES = 1024;

struct MameOptions {
    std::string host = "127.0.0.1";
    int port = 0;           // 0: no MAME on the network
    bool windows = false;   // MAME's window messages
    NativeString map_path;  // empty: none can be found
};

// Reads [HOST:]PORT (HOST may be [IPv6]), or `windows`; false when it is
// no such thing.
bool read_mame_address(const std::string& text, MameOptions& options);

// True when MAME is to be followed, one way or the other.
bool mame_wanted(const MameOptions& options);

// One of MAME's outputs as the view shows it.
struct MameOutputView {
    std::string name;
    std::int64_t value = 0;
    bool mapped = false;
    std::vector<MameTarget> targets;  // what the map drives with it in this game
};

struct MameView {
    std::string address;  // HOST:PORT, or `windows`
    bool connected = false;
    std::string game;     // empty when no game runs
    std::vector<MameOutputView> outputs;  // by name
};

// "1.1", "3" (both signals), "4.2@VOC1".
std::string mame_target_text(const MameTarget& target);

// The lines `?` gives for MAME, each ending in a line break.
std::string mame_query_lines(const MameView& view);

// Starts following MAME at `options`: connecting, or waiting for it; it
// always starts (`error` stays empty). Its stop switches off what the map
// drove in the game under way, then closes the connection. It is not
// settled while a lookup of MAME's host name is under way.
bool start_mame_follower(asio::io_context& loop, Hub& hub, const MameOptions& options, HubLog log,
                         FrontEndHolder& follower, std::string& error);

// What the follower sees of MAME; false when `front_end` is no MAME
// follower.
bool mame_view(const FrontEnd& front_end, MameView& view);
