// setoutputs-serve's DMX front end: E1.31 (sACN) and Art-Net received on
// the server's loop, one universe each. Frames from every source are merged
// (dmx_sources.h), their slots go through DmxOutputs.txt (dmx_map.h) to
// signals, and each frame's changes become one per-signal request per
// controller: the newest request per signal wins, as for every client, and
// signals no slot maps are never touched. When the last source goes, what
// DMX drove goes off (or is held, with DmxLoss::hold).
//
// Datagrams that are no frame for the universe are dropped, counted and
// logged a few lines a minute; nothing a sender does ends or slows the loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "host/platform.h"
#include "serve/dmx/dmx_map.h"
#include "serve/dmx/dmx_sources.h"
#include "serve/core/front_end.h"
#include "serve/core/hub.h"

enum class DmxLoss { off, hold };

struct DmxOptions {
    int sacn_universe = 0;         // 0: no sACN
    int artnet_port_address = -1;  // -1: no Art-Net
    std::string listen;            // empty: every interface
    NativeString map_path;         // empty: none can be found (every controller takes slots 1 to 64)
    DmxLoss loss = DmxLoss::off;
};

bool dmx_wanted(const DmxOptions& options);

struct DmxSourceView {
    std::string protocol;  // "sacn" or "artnet"
    std::string name;
    std::string address;
    int priority = 0;
    double frames_per_second = 0;
    std::int64_t heard_ms_ago = 0;
};

struct DmxSlotsView {
    std::string controller;
    int first = 0;
    int count = 0;
    std::vector<int> levels;  // the merged levels of its slots, last frame
};

struct DmxView {
    int sacn_universe = 0;
    int artnet_port_address = -1;
    std::string listen;  // "every interface" or the address
    std::vector<DmxSourceView> sources;
    std::vector<DmxSlotsView> slots;
    std::uint64_t frames = 0;
    std::uint64_t dropped = 0;  // bad, late, for another universe, preview or another start code
};

// The lines `?` gives for DMX, each ending in a line break.
std::string dmx_query_lines(const DmxView& view);

// Opens the sockets and starts receiving; false, with `error`, when a port
// cannot be bound. Its stop closes the sockets, and what DMX drove goes off
// unless held.
bool start_dmx_receiver(asio::io_context& loop, Hub& hub, const DmxOptions& options, HubLog log,
                        FrontEndHolder& receiver, std::string& error);

// What the receiver hears and drives; false when `front_end` is no DMX
// receiver.
bool dmx_view(const FrontEnd& front_end, DmxView& view);
