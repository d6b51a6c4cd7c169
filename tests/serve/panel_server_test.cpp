// The panel's HTTP API against a hub on the fake link: every endpoint, every
// refusal, and the report bytes each request writes.
#include "serve/panel_server.h"

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include <httplib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_controller_link.h"

namespace {

using namespace std::chrono_literals;

// Channel 3 drives output 17, as the mapping file would say.
void load_test_map(OutputMap& map)
{
    map[2] = 16;
}

OutputReport report_of(const std::string& digits)
{
    OutputMap map;
    reset_output_map(map);
    load_test_map(map);
    return make_output_report(OutputCommand{build_output_mask(digits, map), 0});
}

class PanelServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        link_.attach("/dev/hidraw0", L"VOC0");
        link_.attach("/dev/hidraw1", L"VOC1");
        hub_.rescan();
        start({});
    }
    void TearDown() override { stop_panel(panel_); }

    // On a free port of the dynamic range.
    void start(PanelOptions options)
    {
        // Stopping first lets a test call start again with other options and replace the server
        // SetUp began. Each of up to 20 tries picks a port from 20000 to 59999 and stops once
        // panel_ holds a server. The error text is dropped, and the loader and log sink are the
        // fixture's own.
        stop_panel(panel_);
        std::random_device seed;
        for (int attempt = 0; attempt < 20 && !panel_; ++attempt) {
            options.port = 20000 + static_cast<int>(seed() % 40000);
            std::string error;
            start_panel(hub_, options, load_map_, [](const std::string&) {}, panel_, error);
        }
        // If all 20 tries fail, the test stops here rather than running against port 0.
        ASSERT_TRUE(panel_);
        port_ = options.port;
        origin_ = "http://127.0.0.1:" + std::to_string(port_);
    }

    // Every request goes to /api/request with the JSON type unless a case passes another. The
    // headers are taken by value, so callers can build them in place.
    httplib::Result post(const std::string& body, httplib::Headers headers, const std::string& type = "application/json")
    {
        httplib::Client client("127.0.0.1", port_);
        return client.Post("/api/request", headers, body, type.c_str());
    }
    httplib::Headers own_origin() const { return {{"Origin", origin_}}; }

    FakeControllerLink link_;
    // These are declared after link_ because hub_ is built from link_ and load_map_. Members are
    // constructed in declaration order, so moving hub_ above either would hand it an unbuilt
    // object.
    MapLoader load_map_ = load_test_map;
    Hub hub_{link_, load_map_, [](const std::string&) {}};
    PanelServerHolder panel_;
    int port_ = 0;
    std::string origin_;
};

TEST_F(PanelServerTest, PageAndControllersWithoutCorsAndNotFramed)
{
    httplib::Client client("127.0.0.1", port_);
    const auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<title>setoutputs panel</title>"), std::string::npos);
    EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_FALSE(page->has_header("Access-Control-Allow-Origin"));

    // Giving VOC1 a state first lets the listing below show one controller with a state and one
    // without.
    ASSERT_EQ(post(R"({"request":"@VOC1 3"})", own_origin())->status, 200);
    // A GET from a foreign Origin is still answered, but without a CORS header, so a browser on
    // that site cannot read it.
    const auto listed = client.Get("/api/controllers", {{"Origin", "http://elsewhere.example"}});
    ASSERT_TRUE(listed);
    EXPECT_FALSE(listed->has_header("Access-Control-Allow-Origin"));
    const auto json = nlohmann::json::parse(listed->body);
    ASSERT_EQ(json["controllers"].size(), 2u);
    EXPECT_EQ(json["controllers"][1]["path"], "/dev/hidraw1");
    EXPECT_EQ(json["controllers"][1]["serial"], "VOC1");
    EXPECT_EQ(json["controllers"][1]["open"], true);
    // The state is the digits of the request that set it. VOC0 never got one, so its state below
    // is null.
    EXPECT_EQ(json["controllers"][1]["state"], "3");
    EXPECT_EQ(json["controllers"][1]["mask"], "0000000000010001");
    EXPECT_TRUE(json["controllers"][0]["state"].is_null());
    // Routes are listed by zero-based channel and hold one-based outputs. Channel 3, index 2,
    // shows the 17 set by load_test_map, and channel 4 keeps output 4.
    EXPECT_EQ(json["routes"][2], 17);
    EXPECT_EQ(json["routes"][3], 4);
}

// A request is a line of the socket's protocol, answered the same way, and
// writes the report that line writes.
TEST_F(PanelServerTest, RequestsWriteTheirReports)
{
    auto reply = post(R"({"request":"1020"})", own_origin());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // An unnamed line went to both attached controllers and replied ok 2. A line naming one path
    // below replies ok 1.
    EXPECT_EQ(nlohmann::json::parse(reply->body)["reply"], "ok 2");
    reply = post(R"({"request":"@/dev/hidraw1 003"})", {{"Origin", "http://localhost:" + std::to_string(port_)},
                                                         {"Host", "localhost:" + std::to_string(port_)}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(nlohmann::json::parse(reply->body)["reply"], "ok 1");
    // Writes happen after the reply, so the test waits for the hub to flush before reading the
    // fake devices.
    ASSERT_TRUE(hub_.flush(1s));
    // hidraw0 got only the unnamed line's report. hidraw1 got that one and then the routed one,
    // hence the check of back() below.
    EXPECT_EQ(link_.device("/dev/hidraw0").reports, std::vector<OutputReport>{report_of("1020")});
    // Channel 3 drives output 17: its signals 1 and 2, bits 48 and 32.
    const OutputReport routed = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
    EXPECT_EQ(link_.device("/dev/hidraw1").reports.back(), routed);

    reply = post(R"({"request":"12a"})", own_origin());
    EXPECT_EQ(reply->status, 400);
    // rfind with position 0 is a prefix test: the reply must start with this text.
    EXPECT_EQ(nlohmann::json::parse(reply->body)["reply"].get<std::string>().rfind("error: not a state", 0), 0u);
}

TEST_F(PanelServerTest, RefusalsWriteNothing)
{
    const std::string port = std::to_string(port_);
    struct Case {
        const char* name;
        std::string method;
        httplib::Headers headers;
        std::string type;
        std::string body;
        int status;
    };
    const std::string state = R"({"request":"33"})";
    // Each case breaks exactly one rule: host, port, origin, content type, body or method. Any
    // case that writes shows up in the device checks at the end.
    const Case cases[] = {
        {"a name that resolves here (DNS rebinding)", "POST", {{"Host", "attacker.example:" + port}, {"Origin", "http://attacker.example:" + port}}, "application/json", state, 403},
        {"another port", "POST", {{"Host", "127.0.0.1:1"}, {"Origin", "http://127.0.0.1:1"}}, "application/json", state, 403},
        {"no Origin", "POST", {}, "application/json", state, 403},
        {"another site's Origin", "POST", {{"Origin", "http://attacker.example"}}, "application/json", state, 403},
        {"the null Origin of a sandboxed page", "POST", {{"Origin", "null"}}, "application/json", state, 403},
        {"a form post", "POST", {{"Origin", origin_}}, "application/x-www-form-urlencoded", "request=33", 415},
        {"plain text", "POST", {{"Origin", origin_}}, "text/plain", state, 415},
        {"not JSON", "POST", {{"Origin", origin_}}, "application/json", "request=33", 400},
        {"no request", "POST", {{"Origin", origin_}}, "application/json", R"({"state":"33"})", 400},
        {"PUT", "PUT", {{"Origin", origin_}}, "application/json", state, 405},
    };
    httplib::Client client("127.0.0.1", port_);
    for (const Case& c : cases) {
        // httplib has no generic call here, so the one PUT case is sent with Put.
        const auto result = c.method == "PUT" ? client.Put("/api/request", c.headers, c.body, c.type.c_str())
                                              : client.Post("/api/request", c.headers, c.body, c.type.c_str());
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->status, c.status) << c.name;
        // No refusal, whatever its status, may carry a CORS header.
        EXPECT_FALSE(result->has_header("Access-Control-Allow-Origin")) << c.name;
    }
    // A read through a foreign Host name is refused as well, not only writes.
    const auto read = client.Get("/api/controllers", {{"Host", "attacker.example:" + port}});
    EXPECT_EQ(read->status, 403) << "read through a rebound name";
    // The flush result is not checked: nothing should have been queued.
    hub_.flush(1s);
    EXPECT_TRUE(link_.device("/dev/hidraw0").reports.empty());
    EXPECT_TRUE(link_.device("/dev/hidraw1").reports.empty());
}

TEST_F(PanelServerTest, AnotherAddressNeedsTheToken)
{
    // Setting an address switches on the token check. Both routes then answer 401 without the
    // token, even a POST with the right Origin.
    PanelOptions options;
    options.address = "127.0.0.1";
    options.token = "a-token-of-sixteen-or-more";
    start(options);
    httplib::Client client("127.0.0.1", port_);
    EXPECT_EQ(client.Get("/api/controllers")->status, 401);
    EXPECT_EQ(post(R"({"request":"1"})", own_origin())->status, 401);
    // The token is accepted as a query parameter on a GET and as the X-Setoutputs-Token header on
    // a POST.
    EXPECT_EQ(client.Get("/api/controllers?token=a-token-of-sixteen-or-more")->status, 200);
    httplib::Headers with_token = own_origin();
    with_token.emplace("X-Setoutputs-Token", "a-token-of-sixteen-or-more");
    EXPECT_EQ(post(R"({"request":"1"})", with_token)->status, 200);
    hub_.flush(1s);
    // The unnamed line "1" reached hidraw0 as the same report the protocol would write.
    EXPECT_EQ(link_.device("/dev/hidraw0").reports, std::vector<OutputReport>{report_of("1")});
}

// The event stream sends the state at once, and again after every change.
TEST_F(PanelServerTest, EventsFollowEveryChange)
{
    std::vector<std::string> events;
    std::string buffer;
    // The 300 ms delay lets the stream deliver its first event, the current state, before the
    // change arrives as the second.
    std::thread sender([&] {
        std::this_thread::sleep_for(300ms);
        post(R"({"request":"@VOC0 2"})", own_origin());
    });
    httplib::Client client("127.0.0.1", port_);
    // The 5 second read timeout bounds the wait if the second event never comes.
    client.set_read_timeout(5, 0);
    client.Get("/api/events", [&](const char* data, std::size_t length) {
        buffer.append(data, length);
        // Events end with a blank line. Each complete one is moved out of the buffer, and a
        // partial one waits for more data.
        for (std::size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
            events.push_back(buffer.substr(0, end));
            buffer.erase(0, end + 2);
        }
        // Returning false after the second event ends the Get, so the stream does not block the
        // test.
        return events.size() < 2;
    });
    sender.join();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].rfind("data: {", 0), 0u);
    // substr(6) drops the leading "data: " before parsing the JSON.
    const auto second = nlohmann::json::parse(events[1].substr(6));
    EXPECT_EQ(second["controllers"][0]["state"], "2");
}

} // namespace
