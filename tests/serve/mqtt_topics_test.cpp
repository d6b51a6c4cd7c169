#include "serve/mqtt/mqtt_topics.h"
#include "serve/mqtt/mqtt_bridge.h"

#include <string>

#include <gtest/gtest.h>

namespace {

constexpr char BASE[] = "setoutputs/cab1";

TEST(MqttTopics, EachCommandAndEachRefusal)
{
    struct Case {
        std::string topic;
        std::string payload;
        MqttCommandKind kind;
        const char* controller;
        int output;
        int signal;
        bool on;
        const char* line;   // the line, or a part of the refusal
    };
    const std::string big(MAX_MQTT_PAYLOAD + 1, '1');
    const Case cases[] = {
        {"setoutputs/cab1/SI0/5/2/set", "ON", MqttCommandKind::signal, "SI0", 5, 2, true, ""},
        {"setoutputs/cab1/SI0/32/1/set", "OFF", MqttCommandKind::signal, "SI0", 32, 1, false, ""},
        {"setoutputs/cab1/SI0/state/set", "1.1=1 2=3\r\n", MqttCommandKind::controller_line, "SI0", 0, 0, false,
         "1.1=1 2=3"},
        {"setoutputs/cab1/set", "3333\n", MqttCommandKind::line, "", 0, 0, false, "3333"},
        {"homeassistant/status", "online", MqttCommandKind::discovery_online, "", 0, 0, false, ""},
        {"homeassistant/status", "offline", MqttCommandKind::ignored, "", 0, 0, false, ""},
        {"setoutputs/cab1/SI0/5/2/set", "PULSE", MqttCommandKind::controller_line, "SI0", 5, 2, false, "5.2=1/500ms"},
        {"setoutputs/cab1/SI0/5/2/set", "PULSE 2s", MqttCommandKind::controller_line, "SI0", 5, 2, false, "5.2=1/2s"},
        // The line's reader refuses a bad duration.
        {"setoutputs/cab1/SI0/5/2/set", "PULSE 2", MqttCommandKind::controller_line, "SI0", 5, 2, false, "5.2=1/2"},
        {"setoutputs/cab1/SI0/5/2/set", "PULSE 2s 6=3", MqttCommandKind::refused, "", 0, 0, false,
         "not a duration after PULSE"},
        {"setoutputs/cab1/SI0/5/2/set", "PULSE /2s", MqttCommandKind::refused, "", 0, 0, false, "not a duration"},
        {"setoutputs/cab1/SI0/5/2/set", "PULSE ", MqttCommandKind::controller_line, "SI0", 5, 2, false, "5.2=1/"},
        {"setoutputs/cab1/SI0/5/2/set", "PULSE2s", MqttCommandKind::refused, "", 0, 0, false, "not ON, OFF, PULSE"},
        {"setoutputs/cab1/SI0/5/2/set", "on", MqttCommandKind::refused, "", 0, 0, false, "not ON, OFF, PULSE"},
        {"setoutputs/cab1/SI0/5/2/set", "\xff\xfe", MqttCommandKind::refused, "", 0, 0, false, "not ON, OFF"},
        {"setoutputs/cab1/SI0/33/1/set", "ON", MqttCommandKind::refused, "", 0, 0, false, "no output 1 to 32"},
        {"setoutputs/cab1/SI0/05/1/set", "ON", MqttCommandKind::refused, "", 0, 0, false, "no output 1 to 32"},
        {"setoutputs/cab1/SI0/5/3/set", "ON", MqttCommandKind::refused, "", 0, 0, false, "no signal 1 or 2"},
        {"setoutputs/cab1//5/1/set", "ON", MqttCommandKind::refused, "", 0, 0, false, "no controller"},
        {"setoutputs/cab1/SI0/state/set", "1\n2", MqttCommandKind::refused, "", 0, 0, false, "one request line"},
        {"setoutputs/cab1/SI0/state/set", big, MqttCommandKind::refused, "", 0, 0, false, "over 1024 bytes"},
        {"setoutputs/cab1/SI0/state", "0000000000010000", MqttCommandKind::kept_state, "SI0", 0, 0, false, ""},
        {"setoutputs/cab1/SI0/available", "online", MqttCommandKind::kept_availability, "SI0", 0, 0, false, ""},
        {"setoutputs/cab1/SI0/5/2", "ON", MqttCommandKind::refused, "", 0, 0, false, "not a topic this server"},
        {"setoutputs/cab10/set", "1", MqttCommandKind::refused, "", 0, 0, false, "not a topic of this server"},
        {"setoutputs/cab1", "1", MqttCommandKind::refused, "", 0, 0, false, "not a topic of this server"},
    };
    for (const Case& c : cases) {
        const MqttCommand command = read_mqtt_command(BASE, "homeassistant", c.topic, c.payload);
        const std::string name = c.topic + " " + c.payload.substr(0, 20);
        EXPECT_EQ(command.kind, c.kind) << name << ": " << command.error;
        if (c.kind == MqttCommandKind::refused) {
            EXPECT_NE(command.error.find(c.line), std::string::npos) << name << ": " << command.error;
            continue;
        }
        EXPECT_EQ(command.controller, c.controller) << name;
        EXPECT_EQ(command.output, c.output) << name;
        EXPECT_EQ(command.signal, c.signal) << name;
        EXPECT_EQ(command.on, c.on) << name;
        EXPECT_EQ(command.line, c.line) << name;
    }
    // Without discovery, Home Assistant's status is nothing of ours.
    EXPECT_EQ(read_mqtt_command(BASE, "", "homeassistant/status", "online").kind, MqttCommandKind::refused);
}

TEST(MqttOptions, Prefixes)
{
    for (const char* good : {"setoutputs", "home/lamps", "a-b_c/D9"})
        EXPECT_TRUE(is_mqtt_prefix(good)) << good;
    for (const char* bad : {"", "/a", "a/", "a//b", "a/+", "#", "a b", "caf\xc3\xa9"})
        EXPECT_FALSE(is_mqtt_prefix(bad)) << bad;
}

} // namespace
