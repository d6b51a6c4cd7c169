// The panel's HTTP API against a hub on the fake link: every endpoint, every
// refusal, and the report bytes each request writes.
#include "serve/panel/panel_server.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/ip/host_name.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <future>
#include <httplib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../fake_controller_link.h"
#include "../hub_views.h"
#include "serve/text.h"

namespace {

using namespace std::chrono_literals;

constexpr char SECRET[] = "0123456789abcdef0123456789abcdef";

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

OutputReport report_of(OutputMask mask)
{
    return make_output_report(OutputCommand{mask, 0});
}

// Only outputs 1 and 5 driven: channel 2 drives output 5, every other
// channel output 1.
void load_two_outputs(OutputMap& map)
{
    map.fill(0);
    map[1] = 4;
}

// The panel on the server's loop, run on a thread of its own as the server
// runs it; the test talks to it over HTTP, and to the hub only through the
// loop.
class PanelServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        link_.attach("/dev/hidraw0", L"VOC0");
        link_.attach("/dev/hidraw1", L"VOC1");
        hub_.rescan(false);
        loop_thread_ = std::thread([this] { loop_.run(); });
        ASSERT_TRUE(eventually([&] {
            return on_loop([&] { return all_open(hub_, 2); });
        }));
        start(PanelOptions{0, "", SECRET, nullptr, nullptr});
    }
    void TearDown() override
    {
        on_loop([&] {
            stop_panel(panel_);
            return true;
        });
        work_.reset();
        loop_.stop();
        loop_thread_.join();
    }

    // Runs `work` on the loop and waits for its result.
    template <typename Work>
    auto on_loop(Work work) -> decltype(work())
    {
        std::promise<decltype(work())> result;
        asio::post(loop_, [&] { result.set_value(work()); });
        return result.get_future().get();
    }
    template <typename Condition>
    bool eventually(Condition done)
    {
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    // Until the controller's last report is `report`, and the hub knows.
    bool shows(const std::string& path, const OutputReport& report)
    {
        return eventually([&] {
            const auto reports = link_.device(path).reports;
            return !reports.empty() && reports.back() == report && on_loop([&] {
                for (const ControllerView& view : hub_.controllers()) {
                    if (view.path == path)
                        return view.has_written && make_output_report(OutputCommand{view.written, 0}) == report;
                }
                return false;
            });
        });
    }

    // On a free port of the dynamic range; false when none was free, or
    // the address is not one of this computer's.
    bool try_start(PanelOptions options)
    {
        on_loop([&] {
            stop_panel(panel_);
            return true;
        });
        std::random_device seed;
        for (int attempt = 0; attempt < 20 && !panel_; ++attempt) {
            options.port = 20000 + static_cast<int>(seed() % 40000);
            on_loop([&] {
                std::string error;
                return start_panel(loop_, hub_, options, load_map_, [](const std::string&) {}, panel_, error);
            });
        }
        port_ = options.port;
        origin_ = "http://127.0.0.1:" + std::to_string(port_);
        return static_cast<bool>(panel_);
    }
    void start(PanelOptions options) { ASSERT_TRUE(try_start(std::move(options))); }

    // A client with the secret in each request, as a script sends it.
    std::unique_ptr<httplib::Client> client() const
    {
        auto made = std::make_unique<httplib::Client>("127.0.0.1", port_);
        made->set_default_headers({{"X-Setoutputs-Token", SECRET}});
        return made;
    }
    httplib::Result post(const std::string& body, httplib::Headers headers, const std::string& type = "application/json")
    {
        return client()->Post("/api/request", headers, body, type.c_str());
    }
    httplib::Headers own_origin() const { return {{"Origin", origin_}}; }
    httplib::Result post_walk(const std::string& body, const std::string& target = "/api/walk")
    {
        return client()->Post(target, own_origin(), body, "application/json");
    }
    // A request as another front end hands it to the hub.
    std::string answer(const std::string& line)
    {
        return on_loop([&] { return hub_.answer(parse_request(line)); });
    }
    nlohmann::json listed_controller(std::size_t index)
    {
        return nlohmann::json::parse(client()->Get("/api/controllers")->body)["controllers"][index];
    }

    // A raw connection to the panel, for what no well-behaved client sends.
    asio::ip::tcp::socket connect_raw(const char* address = "127.0.0.1")
    {
        asio::ip::tcp::socket socket(client_context_);
        asio::error_code error;
        socket.connect({asio::ip::make_address(address), static_cast<unsigned short>(port_)}, error);
        EXPECT_FALSE(error) << error.message();
        return socket;
    }
    // The status of the answer to `request`, sent whole on a connection to
    // `address`; 0 when there is none.
    int status_of(const std::string& request, const char* address = "127.0.0.1")
    {
        auto socket = connect_raw(address);
        asio::error_code error;
        asio::write(socket, asio::buffer(request), error);
        bool closed = false;
        const std::string answer = read_to_end(socket, 2000ms, closed);
        if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12)
            return 0;
        return std::atoi(answer.substr(9, 3).c_str());
    }
    // An event stream with the secret, once its answer's head and first
    // event have come; `status` is the answer's.
    asio::ip::tcp::socket open_event_stream(int& status)
    {
        auto socket = connect_raw();
        std::string request = "GET /api/events?token=";
        request += SECRET;
        request += " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
        asio::write(socket, asio::buffer(request));
        std::string received;
        status = 0;
        socket.non_blocking(true);
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (std::chrono::steady_clock::now() < deadline) {
            char buffer[4096];
            asio::error_code error;
            const std::size_t length = socket.read_some(asio::buffer(buffer), error);
            if (error == asio::error::would_block) {
                std::this_thread::sleep_for(2ms);
                continue;
            }
            if (error)
                break;
            received.append(buffer, length);
            const std::size_t head_end = received.find("\r\n\r\n");
            if (head_end != std::string::npos && received.find("\n\n", head_end + 4) != std::string::npos)
                break;
        }
        if (received.rfind("HTTP/1.1 ", 0) == 0 && received.size() >= 12)
            status = std::atoi(received.substr(9, 3).c_str());
        return socket;
    }
    // Everything the panel sends until it closes, or `timeout`.
    static std::string read_to_end(asio::ip::tcp::socket& socket, std::chrono::milliseconds timeout, bool& closed)
    {
        std::string received;
        closed = false;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        socket.non_blocking(true);
        while (std::chrono::steady_clock::now() < deadline) {
            char buffer[4096];
            asio::error_code error;
            const std::size_t length = socket.read_some(asio::buffer(buffer), error);
            if (error == asio::error::would_block) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            if (error) {
                closed = true;
                break;
            }
            received.append(buffer, length);
        }
        return received;
    }

    FakeControllerLink link_;
    asio::io_context loop_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(loop_);
    MapLoader load_map_ = load_test_map;
    Hub hub_{loop_, link_, load_map_, [](const std::string&) {}};
    PanelServerHolder panel_;
    std::thread loop_thread_;
    asio::io_context client_context_;
    int port_ = 0;
    std::string origin_;
};

TEST_F(PanelServerTest, PageAndControllersWithoutCorsAndNotFramed)
{
    auto http = client();
    httplib::Client& client = *http;
    const auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<title>setoutputs panel</title>"), std::string::npos);
    EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_FALSE(page->has_header("Access-Control-Allow-Origin"));

    ASSERT_EQ(post(R"({"request":"@VOC1 3"})", own_origin())->status, 200);
    ASSERT_TRUE(shows("/dev/hidraw1", report_of("3")));
    const auto listed = client.Get("/api/controllers", {{"Origin", "http://elsewhere.example"}});
    ASSERT_TRUE(listed);
    EXPECT_FALSE(listed->has_header("Access-Control-Allow-Origin"));
    const auto json = nlohmann::json::parse(listed->body);
    ASSERT_EQ(json["controllers"].size(), 2u);
    EXPECT_EQ(json["controllers"][1]["path"], "/dev/hidraw1");
    EXPECT_EQ(json["controllers"][1]["serial"], "VOC1");
    EXPECT_EQ(json["controllers"][1]["open"], true);
    EXPECT_EQ(json["controllers"][1]["status"], "open");
    // What the controller took: its outputs, and the mask.
    EXPECT_EQ(json["controllers"][1]["state"], "3" + std::string(31, '0'));
    EXPECT_EQ(json["controllers"][1]["mask"], "0000000000010001");
    EXPECT_TRUE(json["controllers"][0]["state"].is_null());
    EXPECT_EQ(json["routes"][2], 17);
    EXPECT_EQ(json["routes"][3], 4);
    EXPECT_TRUE(json["controllers"][1]["pending"].empty());

    // A pulse, with the time to its end.
    ASSERT_EQ(post(R"({"request":"@VOC1 9.2=1/10s"})", own_origin())->status, 200);
    const auto pulsing = nlohmann::json::parse(client.Get("/api/controllers")->body)["controllers"][1]["pending"];
    ASSERT_EQ(pulsing.size(), 1u);
    EXPECT_EQ(pulsing[0]["output"], 9);
    EXPECT_EQ(pulsing[0]["signal"], 2);
    EXPECT_EQ(pulsing[0]["kind"], "pulse");
    EXPECT_EQ(pulsing[0]["next"], "off");
    EXPECT_GT(pulsing[0]["in_ms"].get<int>(), 9000);
    EXPECT_LE(pulsing[0]["in_ms"].get<int>(), 10000);
}

// The snapshot marks the signals under a rule, the member of an interlock
// that waits, and a blink whose time on max-on cut.
TEST_F(PanelServerTest, TheSnapshotShowsTheRules)
{
    on_loop([&] {
        OutputRules rules;
        const bool read = read_output_rules("interlock 5.1 5.2 wait 10s\nmax-on 7.1 100ms @VOC1", rules);
        hub_.set_rules(std::move(rules));
        return read;
    });
    ASSERT_EQ(post(R"({"request":"5.1=1"})", own_origin())->status, 200);
    ASSERT_EQ(post(R"({"request":"5.2=1 7.1=blink/10s,1s"})", own_origin())->status, 200);
    nlohmann::json voc1;
    ASSERT_TRUE(eventually([&] {
        voc1 = nlohmann::json::parse(client()->Get("/api/controllers")->body)["controllers"][1];
        return voc1["cut"] == hex_mask(signal1_bit(6));
    }));
    EXPECT_EQ(voc1["ruled"], hex_mask(signal1_bit(4) | signal2_bit(4) | signal1_bit(6)));
    const auto& pending = voc1["pending"];
    ASSERT_EQ(pending.size(), 2u) << pending.dump();
    EXPECT_EQ(pending[0]["output"], 5);
    EXPECT_EQ(pending[0]["signal"], 2);
    EXPECT_EQ(pending[0]["kind"], "interlock");
    EXPECT_EQ(pending[0]["next"], "on");
    EXPECT_EQ(pending[1]["kind"], "blink");
    const auto voc0 = nlohmann::json::parse(client()->Get("/api/controllers")->body)["controllers"][0];
    EXPECT_EQ(voc0["ruled"], hex_mask(signal1_bit(4) | signal2_bit(4)));
    EXPECT_EQ(voc0["cut"], hex_mask(0));
}

// A request is a line of the socket's protocol, answered the same way, and
// writes the report that line writes.
TEST_F(PanelServerTest, RequestsWriteTheirReports)
{
    auto reply = post(R"({"request":"1020"})", own_origin());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(nlohmann::json::parse(reply->body)["reply"], "ok 2");
    reply = post(R"({"request":"@/dev/hidraw1 003"})", {{"Origin", "http://localhost:" + std::to_string(port_)},
                                                         {"Host", "localhost:" + std::to_string(port_)}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(nlohmann::json::parse(reply->body)["reply"], "ok 1");
    // Channel 3 drives output 17: its signals 1 and 2, bits 48 and 32.
    const OutputReport routed = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
    EXPECT_TRUE(shows("/dev/hidraw1", routed));
    EXPECT_EQ(link_.device("/dev/hidraw0").reports, std::vector<OutputReport>{report_of("1020")});

    // One signal of one controller, the others kept.
    reply = post(R"({"request":"@VOC0 2.1=1"})", own_origin());
    ASSERT_TRUE(reply);
    EXPECT_EQ(nlohmann::json::parse(reply->body)["reply"], "ok 1");
    const OutputReport one_more = {0x00, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
    EXPECT_TRUE(shows("/dev/hidraw0", one_more));

    reply = post(R"({"request":"12a"})", own_origin());
    EXPECT_EQ(reply->status, 400);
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
    auto http = client();
    httplib::Client& client = *http;
    for (const Case& c : cases) {
        const auto result = c.method == "PUT" ? client.Put("/api/request", c.headers, c.body, c.type.c_str())
                                              : client.Post("/api/request", c.headers, c.body, c.type.c_str());
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->status, c.status) << c.name;
        EXPECT_FALSE(result->has_header("Access-Control-Allow-Origin")) << c.name;
    }
    const auto read = client.Get("/api/controllers", {{"Host", "attacker.example:" + port}});
    EXPECT_EQ(read->status, 403) << "read through a rebound name";
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(link_.device("/dev/hidraw0").reports.empty());
    EXPECT_TRUE(link_.device("/dev/hidraw1").reports.empty());
}

// Every page, API and event-stream request needs the secret, from the query
// or the header; without it 401, with a wrong one 403, and nothing changes.
// A cookie never lets in: the browser would send it to any port of the host.
TEST_F(PanelServerTest, EveryRequestNeedsTheSecret)
{
    const std::string wrong = "0123456789abcdef0123456789abcdee";
    struct Case {
        const char* name;
        std::string method;
        std::string target;
        httplib::Headers headers;
        int status;
    };
    const Case cases[] = {
        {"the page without it", "GET", "/", {}, 401},
        {"the page with a wrong one", "GET", "/?token=" + wrong, {}, 403},
        {"the controllers without it", "GET", "/api/controllers", {}, 401},
        {"the controllers with a wrong header", "GET", "/api/controllers", {{"X-Setoutputs-Token", wrong}}, 403},
        {"a shorter secret", "GET", "/api/controllers", {{"X-Setoutputs-Token", std::string(SECRET, 31)}}, 403},
        {"a longer secret", "GET", "/api/controllers", {{"X-Setoutputs-Token", std::string(SECRET) + "0"}}, 403},
        {"an empty one", "GET", "/api/controllers?token=", {}, 403},
        {"events without it", "GET", "/api/events", {}, 401},
        {"events with a wrong one", "GET", "/api/events?token=" + wrong, {}, 403},
        {"the secret as a cookie", "GET", "/api/controllers", {{"Cookie", "setoutputs=" + std::string(SECRET)}}, 401},
        {"a change without it", "POST", "/api/request", {{"Origin", origin_}}, 401},
        {"a change with a wrong one", "POST", "/api/request", {{"Origin", origin_}, {"X-Setoutputs-Token", wrong}}, 403},
        {"the page with it", "GET", "/?token=" + std::string(SECRET), {}, 200},
        {"the query", "GET", "/api/controllers?token=" + std::string(SECRET), {}, 200},
        {"the header", "GET", "/api/controllers", {{"X-Setoutputs-Token", SECRET}}, 200},
    };
    httplib::Client bare("127.0.0.1", port_);
    for (const Case& c : cases) {
        const auto result = c.method == "GET" ? bare.Get(c.target, c.headers)
                                              : bare.Post(c.target, c.headers, R"({"request":"33"})", "application/json");
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->status, c.status) << c.name;
        EXPECT_FALSE(result->has_header("Set-Cookie")) << c.name;
        EXPECT_EQ(result->get_header_value("Referrer-Policy"), "no-referrer") << c.name;
        if (c.target.rfind("/?", 0) == 0 || c.target == "/") {
            const bool locked = result->body.find("setoutputs-send --panel --open") != std::string::npos;
            EXPECT_EQ(locked, c.status != 200) << c.name;
            EXPECT_EQ(result->body.find(SECRET), std::string::npos) << c.name;
        }
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(link_.device("/dev/hidraw0").reports.empty());

    const auto changed = bare.Post("/api/request", {{"Origin", origin_}, {"X-Setoutputs-Token", SECRET}},
                                   R"({"request":"1"})", "application/json");
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 200);
    EXPECT_TRUE(shows("/dev/hidraw0", report_of("1")));
}

// On another address the token given is the secret, the same way.
TEST_F(PanelServerTest, AnotherAddressTakesTheTokenGiven)
{
    PanelOptions options;
    options.address = "127.0.0.1";
    options.token = "a-token-of-sixteen-or-more";
    start(options);
    httplib::Client client("127.0.0.1", port_);
    EXPECT_EQ(client.Get("/api/controllers")->status, 401);
    EXPECT_EQ(client.Get("/api/controllers?token=a-token-of-sixteen-or-more")->status, 200);
    httplib::Headers with_token = own_origin();
    with_token.emplace("X-Setoutputs-Token", "a-token-of-sixteen-or-more");
    EXPECT_EQ(client.Post("/api/request", with_token, R"({"request":"1"})", "application/json")->status, 200);
    EXPECT_TRUE(shows("/dev/hidraw0", report_of("1")));
    EXPECT_EQ(link_.device("/dev/hidraw0").reports, std::vector<OutputReport>{report_of("1")});
}

// The event stream sends the state at once, and again after every change:
// the request, and then the report it took.
TEST_F(PanelServerTest, EventsFollowEveryChange)
{
    std::vector<nlohmann::json> events;
    std::string buffer;
    std::thread sender([&] {
        std::this_thread::sleep_for(300ms);
        post(R"({"request":"@VOC0 2"})", own_origin());
    });
    const std::string taken = "2" + std::string(31, '0');
    auto http = client();
    httplib::Client& client = *http;
    client.set_read_timeout(5, 0);
    client.Get("/api/events", [&](const char* data, std::size_t length) {
        buffer.append(data, length);
        for (std::size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
            if (buffer.rfind("data: ", 0) == 0)
                events.push_back(nlohmann::json::parse(buffer.substr(6, end - 6)));
            buffer.erase(0, end + 2);
        }
        return events.empty() || events.back()["controllers"][0]["state"] != taken;
    });
    sender.join();
    ASSERT_GE(events.size(), 2u);
    EXPECT_TRUE(events.front()["controllers"][0]["state"].is_null());
    EXPECT_EQ(events.back()["controllers"][0]["state"], taken);
    EXPECT_EQ(events.back()["controllers"][0]["status"], "open");
}

// A body beyond the limit is refused at once, unread; so is a head beyond
// its own.
TEST_F(PanelServerTest, OverlongRequestsAreRefusedUnread)
{
    auto socket = connect_raw();
    const std::string head = "POST /api/request HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                             "\r\nOrigin: " + origin_ + "\r\nContent-Type: application/json\r\n"
                             "Content-Length: 50000000\r\n\r\n";
    asio::write(socket, asio::buffer(head + std::string(1000, '{')));
    bool closed = false;
    const std::string answer = read_to_end(socket, 2000ms, closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer;
    EXPECT_TRUE(closed);

    auto second = connect_raw();
    asio::write(second, asio::buffer("GET / HTTP/1.1\r\nX-Long: " + std::string(20000, 'x') + "\r\n\r\n"));
    EXPECT_EQ(read_to_end(second, 2000ms, closed).rfind("HTTP/1.1 431 ", 0), 0u);
    EXPECT_TRUE(link_.device("/dev/hidraw0").reports.empty());
}

// Idle connections, which any local program may open, give way to new ones:
// they cannot lock out a request with the secret.
TEST_F(PanelServerTest, IdleConnectionsCannotLockTheOwnerOut)
{
    std::vector<asio::ip::tcp::socket> idle;
    for (int i = 0; i < 40; ++i)
        idle.push_back(connect_raw());
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 5; ++i) {
        const auto listed = client()->Get("/api/controllers");
        ASSERT_TRUE(listed) << i;
        EXPECT_EQ(listed->status, 200) << i;
    }
    // The oldest of them were closed to make room.
    bool closed = false;
    read_to_end(idle.front(), 200ms, closed);
    EXPECT_TRUE(closed);
}

// A client that sends its request a byte at a time is closed when the
// request's time is up; a stop closes it at once.
TEST_F(PanelServerTest, SlowClientsAreClosedAndAStopClosesEveryConnection)
{
    auto slow = connect_raw();
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    for (char c : std::string("GET /api/controllers HTTP/1.1\r\n")) {
        asio::error_code error;
        asio::write(slow, asio::buffer(&c, 1), error);
        if (error)
            break;
        read_to_end(slow, 250ms, closed);
        if (closed)
            break;
    }
    EXPECT_TRUE(closed);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GT(took, 4s);
    EXPECT_LT(took, 7s);

    auto idle = connect_raw();
    asio::write(idle, asio::buffer(std::string("GET / HT")));
    std::this_thread::sleep_for(100ms);
    on_loop([&] {
        stop_panel(panel_);
        return true;
    });
    read_to_end(idle, 1000ms, closed);
    EXPECT_TRUE(closed);
}

// A stream whose client went (a tab closed, a browser killed) frees its slot
// at once, so that closed tabs never lock the user out of the panel.
TEST_F(PanelServerTest, EventStreamsOfGoneClientsFreeTheirSlotsAtOnce)
{
    struct Case {
        const char* name;
        bool reset;
    };
    const Case cases[] = {{"closed", false}, {"reset, as by a killed client", true}};
    for (const Case& c : cases) {
        start(PanelOptions{0, "", SECRET, nullptr, nullptr});
        std::vector<asio::ip::tcp::socket> streams;
        for (int i = 0; i < 4; ++i) {
            int status = 0;
            streams.push_back(open_event_stream(status));
            ASSERT_EQ(status, 200) << c.name << ": stream " << i;
        }
        int status = 0;
        open_event_stream(status);
        ASSERT_EQ(status, 503) << c.name << ": a fifth while four are open";

        for (auto& stream : streams) {
            asio::error_code ignored;
            if (c.reset)
                stream.set_option(asio::socket_base::linger(true, 0), ignored);
            stream.close(ignored);
        }
        const auto closed = std::chrono::steady_clock::now();
        std::vector<asio::ip::tcp::socket> reopened;
        while (reopened.size() < 4 && std::chrono::steady_clock::now() - closed < 2s) {
            auto stream = open_event_stream(status);
            if (status == 200)
                reopened.push_back(std::move(stream));
            else
                std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(reopened.size(), 4u) << c.name;
    }
}

// Beyond loopback the secret keeps strangers out, and the Host check lets in
// this computer's names and addresses: any on every address, the address and
// the computer's name (with the port) on one address. On loopback alone only
// the loopback names, so that a name some web page makes resolve here gets
// nowhere.
TEST_F(PanelServerTest, HostsAnsweredOnEachAddress)
{
    std::string name = asio::ip::host_name();
    for (char& letter : name)
        letter = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    // Where the loopback name is the computer's own, the rows on the name show nothing.
    const bool named = !name.empty() && name != "localhost";
    std::string shouted = name;
    for (char& letter : shouted)
        letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));

    struct Config {
        const char* address;
        // Where the test connects.
        const char* connect_to;
    };
    const Config configs[] = {{"", "127.0.0.1"}, {"127.0.0.2", "127.0.0.2"}, {"0.0.0.0", "127.0.0.1"}, {"::", "::1"}};
    struct Case {
        const char* name;
        // The Host header; PORT stands for the panel's port, NAME for the
        // computer's name.
        std::string host;
        // 200 or 403 in each configuration above.
        int status[4];
    };
    const Case cases[] = {
        {"localhost", "localhost:PORT", {200, 200, 200, 200}},
        {"127.0.0.1", "127.0.0.1:PORT", {200, 200, 200, 200}},
        {"[::1]", "[::1]:PORT", {200, 200, 200, 200}},
        {"the given address", "127.0.0.2:PORT", {403, 200, 200, 200}},
        {"the computer's name", "NAME:PORT", {403, 200, 200, 200}},
        {"the computer's name in capitals", "SHOUTED:PORT", {403, 200, 200, 200}},
        {"the computer's name without the port", "NAME", {403, 403, 200, 200}},
        {"the given address without the port", "127.0.0.2", {403, 403, 200, 200}},
        {"the computer's name at another port", "NAME:1", {403, 403, 200, 200}},
        {"another name (DNS rebinding)", "attacker.example:PORT", {403, 403, 200, 200}},
        {"another address", "192.0.2.7:PORT", {403, 403, 200, 200}},
        {"localhost at another port", "localhost:1", {403, 403, 200, 200}},
    };
    for (std::size_t config = 0; config < std::size(configs); ++config) {
        PanelOptions options{0, configs[config].address, SECRET, nullptr, nullptr};
        if (!try_start(options)) {
            ASSERT_EQ(std::string(configs[config].address), "::") << "cannot listen on " << configs[config].address;
            continue; // a system without IPv6
        }
        const std::string port = std::to_string(port_);
        for (const Case& c : cases) {
            if (!named && c.host.find("NAME") != std::string::npos)
                continue;
            std::string host = c.host;
            for (const auto& [placeholder, value] : {std::pair<std::string, std::string>{"PORT", port},
                                                     {"SHOUTED", shouted}, {"NAME", name}}) {
                const std::size_t at = host.find(placeholder);
                if (at != std::string::npos)
                    host.replace(at, placeholder.size(), value);
            }
            const std::string head = "GET /api/controllers HTTP/1.1\r\nHost: " + host + "\r\nX-Setoutputs-Token: " +
                                     SECRET + "\r\n";
            const std::string where = std::string(c.name) + " (" + host + ") on '" + configs[config].address + "'";
            EXPECT_EQ(status_of(head + "\r\n", configs[config].connect_to), c.status[config]) << where;
            // A change comes from the page of the Host it was sent to, and
            // from no other.
            const std::string change = "POST /api/request HTTP/1.1\r\nHost: " + host + "\r\nX-Setoutputs-Token: " +
                                       SECRET + "\r\nContent-Type: application/json\r\nContent-Length: 15\r\n";
            EXPECT_EQ(status_of(change + "Origin: http://" + host + "\r\n\r\n{\"request\":\"0\"}",
                                configs[config].connect_to),
                      c.status[config])
                << where;
            EXPECT_EQ(status_of(change + "Origin: http://elsewhere.example:" + port + "\r\n\r\n{\"request\":\"0\"}",
                                configs[config].connect_to),
                      403)
                << where << " from another page";
        }
    }
}

// A walk shows its step instead of the controller's state, while the
// requests are taken as ever: a pulse that runs out meanwhile, another
// client's change. However it ends, the controller then shows what they set,
// as if it had never been walked, and the other controller is untouched.
TEST_F(PanelServerTest, AWalkEndsInWhatTheRequestsSetMeanwhile)
{
    struct Case {
        const char* name;
        std::function<void()> end;
    };
    const Case cases[] = {
        {"stopped", [&] { EXPECT_EQ(post_walk("{}", "/api/walk/stop")->status, 200); }},
        {"the panel stopped, as at the server's end", [&] { on_loop([&] { stop_panel(panel_); return true; }); }},
        {"another walk started, on the other controller",
         [&] { EXPECT_EQ(post_walk(R"({"controller":"VOC1","step_ms":10000})")->status, 200); }},
    };
    const OutputMask kept = signal2_bit(3);  // 4.2
    const OutputMask pulsed = signal1_bit(16);  // 17.1
    const OutputMask changed = signal1_bit(8);  // 9.1
    const OutputMask first_step = signal1_bit(0);
    for (const Case& c : cases) {
        start(PanelOptions{0, "", SECRET, nullptr, nullptr});
        ASSERT_EQ(answer("@VOC0 0"), "ok 1");
        ASSERT_EQ(answer("@VOC0 4.2=1 17.1=1/800ms"), "ok 1") << c.name;
        ASSERT_TRUE(shows("/dev/hidraw0", report_of(kept | pulsed))) << c.name;
        const auto walk = post_walk(R"({"controller":"VOC0","step_ms":10000})");
        ASSERT_TRUE(walk) << c.name;
        EXPECT_EQ(walk->status, 200) << c.name;
        ASSERT_TRUE(shows("/dev/hidraw0", report_of(first_step))) << c.name;
        ASSERT_EQ(listed_controller(0)["pending"].size(), 1u) << c.name << ": the pulse ended before the walk began";
        EXPECT_EQ(listed_controller(0)["walk"], hex_mask(first_step)) << c.name;
        EXPECT_TRUE(listed_controller(1)["walk"].is_null()) << c.name;
        EXPECT_NE(answer("?").find(" walk=1000"), std::string::npos) << c.name;

        const std::size_t written = link_.device("/dev/hidraw0").reports.size();
        ASSERT_EQ(answer("@VOC0 9.1=1"), "ok 1") << c.name;
        ASSERT_TRUE(eventually([&] {
            return on_loop([&] {
                const ControllerView view = hub_.controllers()[0];
                return view.pending.empty() && view.wanted == (kept | changed);
            });
        })) << c.name << ": the pulse did not end";
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(link_.device("/dev/hidraw0").reports.size(), written) << c.name << ": the walk's step was not kept";

        c.end();
        EXPECT_TRUE(shows("/dev/hidraw0", report_of(kept | changed))) << c.name;
        EXPECT_TRUE(on_loop([&] { return !hub_.controllers()[0].walk.has_value(); })) << c.name;
    }
    EXPECT_EQ(post_walk("{}", "/api/walk/stop")->status, 200);
    EXPECT_TRUE(shows("/dev/hidraw1", report_of(0)));
}

// Left alone, a walk lights each output that a channel drives, signal 1,
// signal 2, then both, a step each, and ends by itself: a page closed midway
// leaves nothing behind. A controller that no request addressed ends all off.
TEST_F(PanelServerTest, AWalkRunsItsCourseAndEndsByItself)
{
    load_map_ = load_two_outputs;
    start(PanelOptions{0, "", SECRET, nullptr, nullptr});
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(post_walk(R"({"controller":"VOC1","step_ms":50})")->status, 200);
    std::vector<OutputReport> steps;
    for (const int k : {0, 4}) {
        for (const OutputMask step : {signal1_bit(k), signal2_bit(k), signal1_bit(k) | signal2_bit(k)})
            steps.push_back(report_of(step));
    }
    steps.push_back(report_of(0));
    ASSERT_TRUE(eventually([&] { return link_.device("/dev/hidraw1").reports.size() >= steps.size(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 6 * 50ms);
    EXPECT_EQ(link_.device("/dev/hidraw1").reports, steps);
    EXPECT_TRUE(listed_controller(1)["walk"].is_null());
    EXPECT_TRUE(link_.device("/dev/hidraw0").reports.empty());
}

// A walk needs a known controller and a step of 50 ms to 10 s; one refused
// writes nothing.
TEST_F(PanelServerTest, WalksRefused)
{
    struct Case {
        const char* name;
        std::string body;
        httplib::Headers headers;
        int status;
    };
    const Case cases[] = {
        {"an unknown controller", R"({"controller":"VOC9","step_ms":800})", own_origin(), 400},
        {"no controller", R"({"controller":"","step_ms":800})", own_origin(), 400},
        {"a step too short", R"({"controller":"VOC0","step_ms":49})", own_origin(), 400},
        {"a step too long", R"({"controller":"VOC0","step_ms":10001})", own_origin(), 400},
        {"no step", R"({"controller":"VOC0"})", own_origin(), 400},
        {"a step in words", R"({"controller":"VOC0","step_ms":"800"})", own_origin(), 400},
        {"not JSON", "controller=VOC0", own_origin(), 400},
        {"another site's page", R"({"controller":"VOC0","step_ms":800})", {{"Origin", "http://attacker.example"}}, 403},
    };
    for (const Case& c : cases) {
        const auto result = client()->Post("/api/walk", c.headers, c.body, "application/json");
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->status, c.status) << c.name;
    }
    const auto stop = client()->Post("/api/walk/stop", {}, "{}", "application/json");
    EXPECT_EQ(stop->status, 403) << "a stop without the page's Origin";
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(link_.device("/dev/hidraw0").reports.empty());
    EXPECT_TRUE(link_.device("/dev/hidraw1").reports.empty());
}

} // namespace
