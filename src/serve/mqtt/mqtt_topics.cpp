#include "serve/mqtt/mqtt_topics.h"

#include <vector>

#include "serve/text.h"

namespace {

MqttCommand refused(std::string why)
{
    MqttCommand command;
    command.error = std::move(why);
    return command;
}

// A request line: one line, one final line break allowed.
bool read_line(std::string_view payload, std::string& line, std::string& error)
{
    if (payload.size() >= 2 && payload.substr(payload.size() - 2) == "\r\n")
        payload.remove_suffix(2);
    else if (!payload.empty() && payload.back() == '\n')
        payload.remove_suffix(1);
    if (payload.find_first_of("\r\n") != std::string_view::npos) {
        error = "one request line per message";
        return false;
    }
    line = payload;
    return true;
}

} // namespace

MqttCommand read_mqtt_command(std::string_view base, std::string_view discovery, std::string_view topic,
                              std::string_view payload)
{
    if (payload.size() > MAX_MQTT_PAYLOAD)
        return refused("a payload over " + std::to_string(MAX_MQTT_PAYLOAD) + " bytes");
    if (!discovery.empty() && topic.size() == discovery.size() + 7 && topic.substr(0, discovery.size()) == discovery &&
        topic.substr(discovery.size()) == "/status") {
        MqttCommand command;
        command.kind = payload == "online" ? MqttCommandKind::discovery_online : MqttCommandKind::ignored;
        return command;
    }
    if (topic.size() <= base.size() || topic.substr(0, base.size()) != base || topic[base.size()] != '/')
        return refused("not a topic of this server");
    const std::vector<std::string_view> levels = slash_levels(topic.substr(base.size() + 1));
    MqttCommand command;
    if (levels.size() > 1 && levels[0].empty())
        return refused("no controller in the topic");
    if (levels.size() == 1 && levels[0] == "set") {
        command.kind = MqttCommandKind::line;
    } else if (levels.size() == 2 && (levels[1] == "state" || levels[1] == "available")) {
        // What the server itself publishes: read back at its start.
        command.kind = levels[1] == "state" ? MqttCommandKind::kept_state : MqttCommandKind::kept_availability;
        command.controller = levels[0];
        return command;
    } else if (levels.size() == 3 && levels[1] == "state" && levels[2] == "set") {
        command.kind = MqttCommandKind::controller_line;
        command.controller = levels[0];
    } else if (levels.size() == 4 && levels[3] == "set") {
        command.kind = MqttCommandKind::signal;
        command.controller = levels[0];
        command.output = small_number(levels[1], 32);
        command.signal = small_number(levels[2], 2);
        if (command.output == 0)
            return refused("no output 1 to 32 in the topic");
        if (command.signal == 0)
            return refused("no signal 1 or 2 in the topic");
        // PULSE [DURATION]: on now, off after it (500 ms by default), as the
        // line OUTPUT.SIGNAL=1/DURATION says it; the line's reader checks the
        // duration.
        if (payload == "PULSE" || payload.substr(0, 6) == "PULSE ") {
            const std::string_view duration = payload == "PULSE" ? std::string_view("500ms") : payload.substr(6);
            if (duration.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz") != std::string_view::npos)
                return refused("not a duration after PULSE: write PULSE or PULSE DURATION, such as PULSE 2s");
            command.kind = MqttCommandKind::controller_line;
            command.line = std::to_string(command.output) + "." + std::to_string(command.signal) + "=1/" +
                           std::string(duration);
            return command;
        }
        if (payload != "ON" && payload != "OFF")
            return refused("the payload is not ON, OFF, PULSE or PULSE DURATION");
        command.on = payload == "ON";
        return command;
    } else {
        return refused("not a topic this server takes");
    }
    if (!read_line(payload, command.line, command.error))
        return refused(command.error);
    return command;
}
