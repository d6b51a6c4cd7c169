// The test panel of setoutputs-serve: one page and a small JSON API over
// HTTP, on the loopback addresses unless told otherwise, served from the
// server's loop. Every request that changes anything is a line of the same
// protocol as the socket's, answered by the same hub, or the start or stop
// of a walk through one controller's outputs, which the panel runs on the
// loop and the hub shows instead of that controller's state.
//
// Every request needs the panel's secret, as `?token=SECRET` or in an
// X-Setoutputs-Token header; without it 401, with a wrong one 403. The page
// keeps it in its origin's storage.
//
// Limits: a request's head at most 16 KiB and its body at most 64 KiB (413
// unread beyond); the whole request within 5 s of the connection, or it is
// closed; at most 32 connections and 4 event streams at once. Every
// connection is closed when the server stops.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "serve/core/hub.h"
#include "serve/dmx/dmx_receiver.h"
#include "serve/mame/mame_follower.h"

// MAME's side as the server follows it; false when it does not.
using MameViewSource = std::function<bool(MameView& view)>;
// The DMX front end as it is; false when there is none.
using DmxViewSource = std::function<bool(DmxView& view)>;

struct PanelOptions {
    int port = 0;
    // Empty: 127.0.0.1 and ::1 only.
    std::string address;
    // The secret every request must carry; never empty.
    std::string token;
    // Shown beside the controllers when set.
    MameViewSource mame;
    DmxViewSource dmx;
};

class PanelServer;
struct PanelServerFree {
    void operator()(PanelServer* server) const;
};
using PanelServerHolder = std::unique_ptr<PanelServer, PanelServerFree>;

// A fresh secret for the panel: 256 bits from the system's generator, as 64
// hex digits. False, with `error`, when the system gives none.
bool make_panel_secret(std::string& secret, std::string& error);

// Starts listening; false, with `error`, when no address could be bound.
// `load_map` gives the routes of the mapping file in effect.
bool start_panel(asio::io_context& loop, Hub& hub, const PanelOptions& options, MapLoader load_map, HubLog log,
                 PanelServerHolder& server, std::string& error);

// Closes every connection (event streams too) and stops listening.
void stop_panel(PanelServerHolder& server);

// What the API tells of the controllers and routes, as JSON: the body of
// GET /api/controllers and of each event of GET /api/events.
std::string panel_snapshot(const Hub& hub, const MapLoader& load_map, const MameViewSource& mame = nullptr,
                           const DmxViewSource& dmx = nullptr);

// The Host header values the panel answers to. On loopback alone only the
// loopback names, so that a name some web page makes resolve to this
// computer gets nowhere. On an address other computers reach, where the
// secret keeps strangers out, also that address and this computer's name; on
// every address (0.0.0.0, ::) any name.
struct PanelHosts {
    bool any = false;
    // In lower case, each with the port.
    std::vector<std::string> names;
};
PanelHosts panel_hosts(const PanelOptions& options);

// Whether a request's Host is one of `hosts` (names compared in any case).
bool panel_answers_to(const PanelHosts& hosts, const std::string& host);
