// setoutputs-serve on an MQTT broker (libmosquitto): each controller's
// signals as retained state topics and command topics, Home Assistant's
// discovery, the server's and each controller's availability.
//
// The client runs on a thread of its own, which connects, reconnects with a
// pause from 1 s doubling to 30 s, and posts what arrives to the server's
// loop. Everything else happens on the loop: commands become requests for
// the hub, like any other client's, and the hub's change notices become
// publications (gathered for 50 ms).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <asio/io_context.hpp>

#include "host/platform.h"
#include "serve/core/hub.h"

struct MqttOptions {
    std::string host;        // empty: no MQTT
    int port = 1883;
    std::string node;        // empty: the host name
    std::string prefix = "setoutputs";
    std::string discovery = "homeassistant";  // empty: no discovery
    std::string user;
    NativeString password_file;  // empty: no password
    std::string cafile;          // empty: no TLS
};

// Reads HOST[:PORT] (HOST may be [IPv6]); false when it is no such thing.
bool read_mqtt_address(const std::string& text, MqttOptions& options);

// A topic prefix: levels of A-Z a-z 0-9 _ - separated by single slashes.
bool is_mqtt_prefix(const std::string& text);

class MqttBridge;
struct MqttBridgeFree {
    void operator()(MqttBridge* bridge) const;
};
using MqttBridgeHolder = std::unique_ptr<MqttBridge, MqttBridgeFree>;

// Starts the client: false, with `error`, when it cannot (a password file
// that cannot be read, TLS where the library has none).
bool start_mqtt_bridge(asio::io_context& loop, Hub& hub, const MqttOptions& options, HubLog log,
                       MqttBridgeHolder& bridge, std::string& error);

// On the loop, as the server's end begins: no more commands are taken; the
// state topics go on following what the controllers take.
void stop_mqtt_commands(MqttBridgeHolder& bridge);

// On the loop, at the server's end, once the controllers' last writes are
// done: what each controller took last, then `offline`, and the client
// disconnects. The holder may be dropped once `mqtt_bridge_finished` says so.
void stop_mqtt_bridge(MqttBridgeHolder& bridge);

// Waits up to `deadline` for the client's thread to end; false when it has
// not (the process must then end without dropping the holder).
bool mqtt_bridge_finished(MqttBridgeHolder& bridge, std::chrono::milliseconds deadline);
