// The topics of setoutputs-serve on an MQTT broker, and the reader of what
// arrives on them. BASE is PREFIX/NODE; CTRL a controller's name in topics.
//
//   BASE/status               online; offline at a clean stop and as the will
//   BASE/CTRL/available       online / offline as the controller comes and goes
//   BASE/CTRL/O/S             ON / OFF: the signal as the controller last took
//                             it, a blinking one ON; None: not known (nothing
//                             taken since the server started)
//   BASE/CTRL/O/S/attributes  JSON: {"blink":false}, or {"blink":true,
//                             "on_ms":N,"off_ms":M} while it blinks
//   BASE/CTRL/state           the 64-bit mask of those ON, 16 hex digits; None
//   BASE/CTRL/O/S/set         command ON / OFF: that signal of that controller;
//                             PULSE [DURATION]: on, and off after DURATION (500ms)
//   BASE/CTRL/state/set       a request line for that controller
//   BASE/set                  a request line for every controller
//   DISCOVERY/status          online: Home Assistant started again
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The longest payload read; a longer one is refused unread.
constexpr std::size_t MAX_MQTT_PAYLOAD = 1024;

enum class MqttCommandKind {
    signal,            // `controller` output `output` signal `signal` set to `on`
    controller_line,   // `line` for `controller`
    line,              // `line` for every controller (it may name one)
    discovery_online,  // Home Assistant is there (again)
    ignored,           // DISCOVERY/status other than online
    kept_state,        // BASE/CTRL/state, as the broker keeps it (maybe from an earlier run)
    kept_availability, // BASE/CTRL/available, as the broker keeps it
    refused,           // `error` says why
};

struct MqttCommand {
    MqttCommandKind kind = MqttCommandKind::refused;
    std::string controller;  // the name in the topic
    int output = 0;          // 1 to 32
    int signal = 0;          // 1 or 2
    bool on = false;
    std::string line;        // a request line, without a final line break
    std::string error;
};

// What a message on `topic` says, for a server whose BASE is `base` and
// whose discovery prefix is `discovery` (empty: none).
MqttCommand read_mqtt_command(std::string_view base, std::string_view discovery, std::string_view topic,
                              std::string_view payload);
