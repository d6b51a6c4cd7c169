// setoutputs-serve's OSC front end, for show control (Bitfocus Companion,
// TouchOSC, QLab): OSC 1.0 datagrams received on the server's loop become
// requests (osc_packets.h), and every signal a controller takes that
// changed, whoever changed it, is sent back to each feedback address as
// /setoutputs/CTRL/O/S ,i 0|1.
//
// Datagrams that ask nothing this server can do are dropped, counted and
// logged a few lines a minute; nothing a sender does ends or slows the loop.
#pragma once

#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "serve/core/front_end.h"
#include "serve/core/hub.h"

struct OscFeedbackAddress {
    std::string host;
    int port = 0;
};

struct OscOptions {
    int port = 0;        // 0: no OSC
    std::string listen;  // empty: 127.0.0.1 and ::1
    std::vector<OscFeedbackAddress> feedback;
};

bool osc_wanted(const OscOptions& options);

// Opens the sockets and starts receiving; false, with `error`, when the
// port cannot be bound or a feedback address is none.
bool start_osc_receiver(asio::io_context& loop, Hub& hub, const OscOptions& options, HubLog log,
                        FrontEndHolder& receiver, std::string& error);
