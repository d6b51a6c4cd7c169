// Any topic and payload on the broker (the input's bytes up to its first NUL
// as the topic, the rest as the payload): each message reads as one command
// with what that command promises (a signal's PULSE one term, never more),
// or as a refusal that says why; and a
// topic level made of any bytes keeps only the characters topics allow.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "serve/core/controller_names.h"
#include "serve/mqtt/mqtt_topics.h"

namespace {

constexpr std::string_view BASE = "setoutputs/node";

bool one_line(const std::string& line)
{
    return line.find_first_of("\r\n") == std::string::npos && line.size() <= MAX_MQTT_PAYLOAD;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    const std::string_view topic = input.substr(0, nul);
    const std::string_view payload = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

    for (const std::string_view discovery : {std::string_view("homeassistant"), std::string_view()}) {
        const MqttCommand command = read_mqtt_command(BASE, discovery, topic, payload);
        const bool ours = topic.size() > BASE.size() && topic.substr(0, BASE.size()) == BASE && topic[BASE.size()] == '/';
        switch (command.kind) {
        case MqttCommandKind::signal:
            if (!ours || command.controller.empty() || command.output < 1 || command.output > 32 ||
                (command.signal != 1 && command.signal != 2) || payload != (command.on ? "ON" : "OFF") ||
                topic != std::string(BASE) + "/" + command.controller + "/" + std::to_string(command.output) + "/" +
                             std::to_string(command.signal) + "/set")
                std::abort();
            break;
        case MqttCommandKind::controller_line: {
            // A request line on state/set, or a signal's PULSE [DURATION] as
            // the line OUTPUT.SIGNAL=1/DURATION.
            const bool pulse = command.output != 0 &&
                               topic == std::string(BASE) + "/" + command.controller + "/" +
                                            std::to_string(command.output) + "/" + std::to_string(command.signal) +
                                            "/set" &&
                               (payload == "PULSE" || payload.substr(0, 6) == "PULSE ") &&
                               command.line == std::to_string(command.output) + "." + std::to_string(command.signal) +
                                                   "=1/" + (payload == "PULSE" ? std::string("500ms")
                                                                               : std::string(payload.substr(6)));
            if (!ours || command.controller.empty() || !one_line(command.line) ||
                (pulse && command.line.find(' ') != std::string::npos) ||
                (!pulse && topic != std::string(BASE) + "/" + command.controller + "/state/set"))
                std::abort();
            break;
        }
        case MqttCommandKind::line:
            if (topic != std::string(BASE) + "/set" || !one_line(command.line))
                std::abort();
            break;
        case MqttCommandKind::kept_state:
        case MqttCommandKind::kept_availability:
            if (!ours || command.controller.empty() ||
                topic != std::string(BASE) + "/" + command.controller +
                             (command.kind == MqttCommandKind::kept_state ? "/state" : "/available"))
                std::abort();
            break;
        case MqttCommandKind::discovery_online:
        case MqttCommandKind::ignored:
            if (discovery.empty() || topic != "homeassistant/status" ||
                (command.kind == MqttCommandKind::discovery_online) != (payload == "online"))
                std::abort();
            break;
        case MqttCommandKind::refused:
            if (command.error.empty())
                std::abort();
            break;
        }
    }

    const std::string name = token_of(input);
    if (name.size() != (input.empty() ? 1 : input.size()))
        std::abort();
    for (const char c : name) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            std::abort();
    }
    return 0;
}
