// The server's benchmark, run in the test VM by scripts/benchmark.sh. The
// reports are read where they arrive, at the gadget end (/dev/hidgN), by a
// thread of this program.
//
//   serve_bench server SOCKET STATES CONTROLLERS   through setoutputs-serve
//   serve_bench direct STATES CONTROLLERS          the yardstick: a program
//       that opened the controllers once (hidapi) and writes the same reports
//       in a loop, one controller after the other
//   serve_bench mame PORT RECORDS CONTROLLERS      a fake MAME for
//       setoutputs-serve --mame 127.0.0.1:PORT
//   serve_bench mame-direct RECORDS CONTROLLERS    its yardstick: the same
//       reports on the same schedule, written as direct writes them
//   serve_bench mqtt PORT COMMANDS CONTROLLERS     an MQTT client of the
//       broker on 127.0.0.1:PORT, for setoutputs-serve --mqtt-node bench
//
// server and direct: two rounds: paced, each state handed on once the one
// before has reached every controller, timed from the request to its arrival
// at the last one; then a flood, every state handed on at once, counting the
// states that reach every controller until the last one has. Prints
// "SERVE-PACED <mode> <controllers> <states> <seconds> <median ms> <p99 ms>
// <lost>" (lost: never arrived within a second) and "SERVE-FLOOD <mode>
// <controllers> <states> <seconds> <states that reached every controller>
// <last arrived everywhere: 1 or 0>".
//
// mame: listens on 127.0.0.1:PORT like MAME's `-output network`, waits for
// the server, starts the game "bench" and sends RECORDS records on a steady
// schedule, one every 1/300 s whether or not the one before has arrived.
// The server's map drives output K+1 signal 1 with lampK (K 0 to 15). Record
// i switches the one lamp in which the Gray codes of i-1 and i differ, so the
// lamps' bits in the report are the Gray code of i: every record changes the
// report, and a report names the last record it carries. A record has
// arrived at a controller with the first report that carries it (its own, or
// a later record's when the server skipped its own); it is timed from its
// send (mame-direct: from the start of its writes) until it has arrived at
// every controller. Prints "SERVE-MAME <mode> <controllers> <records>
// <seconds> <median ms> <p99 ms> <lost> <skipped> <p99 ms from the
// schedule>" (mode mame or direct; seconds: from the first send to the
// last; lost: not at every controller within a second; skipped: arrived,
// but only within a later record's report at some controller; the last
// figure times each record from when the schedule said to send it, which
// counts the wait of a record whose writer was still busy with the one
// before).
//
// pulses: PULSES pulses of 500 ms (OUTPUT.SIGNAL=1/500ms) through the
// server's socket, one every 20 ms, each on a random signal of outputs 1-16
// whose last pulse has ended, while a second connection floods outputs
// 17-32 with requests as fast as the server takes them. Each pulse's end is
// timed from its send + 500 ms until a report without it has arrived at
// every controller (its start: from the send until a report with it has).
// Prints "SERVE-PULSES <controllers> <pulses> <seconds> <median ms> <p99 ms>
// <max ms> <lost> <flood requests> <start median ms> <start p99 ms>" (the
// first three figures for the ends; lost: a start or an end never seen at
// some controller).
//
// mqtt: joins the broker on 127.0.0.1:PORT, waits (up to 30 s) until
// setoutputs/bench/status is online and each controller VOC0 to
// VOC<CONTROLLERS-1> is available, turns outputs 1-16 signal 1 off, and then
// publishes COMMANDS commands on a steady schedule, one every 10 ms for each
// controller (100 publications a second) whether or not the one before has
// arrived, at QoS 1. Command i is
// the Gray-code step of the mame mode, ON or OFF on
// setoutputs/bench/VOCn/K/1/set, published once for every controller, one
// after the other; it is timed from its first publish until a report
// carrying it has arrived at every controller. Prints "SERVE-MQTT
// <controllers> <commands> <seconds> <median ms> <p99 ms> <lost> <skipped>
// <p99 ms from the schedule> <commands back> <median ms> <p99 ms>", the last
// three for the broker's leg alone: with one controller, this client also
// subscribes to the commands to VOC0 and times each from its publish until it
// has it back (0 0 0 with more controllers).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <hidapi.h>
#include <mosquitto.h>

namespace {

using Clock = std::chrono::steady_clock;

// State i: a different digit string each time, with its 9 report bytes as
// the gadget receives them (the identity map; channels 1-8 carry i's bits).
std::string state_of(int i)
{
    std::string state;
    for (int channel = 0; channel < 8; ++channel)
        state.push_back(static_cast<char>('0' + ((i >> (2 * channel)) & 3)));
    return state;
}

std::vector<unsigned char> report_of(const std::string& state)
{
    std::uint64_t mask = 0;
    for (std::size_t k = 0; k < state.size(); ++k) {
        const int value = state[k] - '0';
        if (value & 1)
            mask |= std::uint64_t{1} << (32 * (k / 16) + 16 + k % 16);
        if (value & 2)
            mask |= std::uint64_t{1} << (32 * (k / 16) + k % 16);
    }
    std::vector<unsigned char> bytes(9, 0);
    for (int b = 0; b < 8; ++b)
        bytes[b] = static_cast<unsigned char>(mask >> (8 * b));
    return bytes;
}

// What each gadget has received: every report, read as it comes, and when
// it was read.
struct Arrivals {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<std::vector<unsigned char>>> reports;
    std::vector<std::vector<Clock::time_point>> times;
    bool stop = false;
};

void read_gadgets(std::vector<pollfd> gadgets, Arrivals& arrivals)
{
    for (;;) {
        for (pollfd& fd : gadgets)
            fd.revents = 0;
        poll(gadgets.data(), gadgets.size(), 100);
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(arrivals.mutex);
        if (arrivals.stop)
            return;
        for (std::size_t g = 0; g < gadgets.size(); ++g) {
            unsigned char report[64];
            while ((gadgets[g].revents & POLLIN) != 0 && read(gadgets[g].fd, report, sizeof report) == 9) {
                arrivals.reports[g].emplace_back(report, report + 9);
                arrivals.times[g].push_back(now);
            }
        }
        arrivals.changed.notify_all();
    }
}

// True once every gadget's newest report is `wanted`, within a second.
bool wait_arrival(Arrivals& arrivals, const std::vector<unsigned char>& wanted)
{
    std::unique_lock<std::mutex> lock(arrivals.mutex);
    return arrivals.changed.wait_for(lock, std::chrono::seconds(1), [&] {
        for (const auto& received : arrivals.reports) {
            if (received.empty() || received.back() != wanted)
                return false;
        }
        return true;
    });
}

// Every controller attached, opened once, in enumeration order.
std::vector<hid_device*> open_controllers()
{
    std::vector<hid_device*> handles;
    hid_init();
    hid_device_info* list = hid_enumerate(0x0483, 0x5750);
    for (hid_device_info* entry = list; entry != nullptr; entry = entry->next) {
        if (hid_device* handle = hid_open_path(entry->path))
            handles.push_back(handle);
    }
    hid_free_enumeration(list);
    return handles;
}

class Sender {
public:
    Sender(bool server, const char* socket_path) : server_(server)
    {
        if (server_) {
            sock_ = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, socket_path, sizeof address.sun_path - 1);
            if (connect(sock_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                std::perror("connect");
            // The replies ("ok N") are read and dropped as they come.
            replies_ = std::thread([this] {
                char buffer[4096];
                while (recv(sock_, buffer, sizeof buffer, 0) > 0) {
                }
            });
        } else {
            handles_ = open_controllers();
        }
    }
    ~Sender()
    {
        if (server_) {
            shutdown(sock_, SHUT_RDWR);
            replies_.join();
            close(sock_);
        }
        for (hid_device* handle : handles_)
            hid_close(handle);
    }
    void send_state(const std::string& state, const std::vector<unsigned char>& report_bytes)
    {
        if (server_) {
            const std::string line = state + "\n";
            if (send(sock_, line.data(), line.size(), MSG_NOSIGNAL) < 0)
                std::perror("send");
            return;
        }
        unsigned char report[10] = {0};
        std::memcpy(report + 1, report_bytes.data(), 9);
        for (hid_device* handle : handles_)
            hid_write(handle, report, sizeof report);
    }

private:
    bool server_;
    int sock_ = -1;
    std::thread replies_;
    std::vector<hid_device*> handles_;
};

// The fake MAME's records: at 300 a second, over 16 lamps.
constexpr auto MAME_PERIOD = std::chrono::microseconds(3333);
constexpr int MAME_LAMPS = 16;
constexpr int MAME_MAX_RECORDS = (1 << MAME_LAMPS) - 1;

unsigned gray_of(unsigned i)
{
    return i ^ (i >> 1);
}

unsigned index_of_gray(unsigned gray)
{
    unsigned i = gray;
    for (unsigned shift = 1; shift < 32; shift <<= 1)
        i ^= i >> shift;
    return i;
}

// The lamps' bits of a report: lampK is output K+1's signal 1, bit 16+K of
// the first 32-bit word.
unsigned lamps_of(const std::vector<unsigned char>& report)
{
    return report[2] | (unsigned{report[3]} << 8);
}

bool send_text(int sock, const std::string& text)
{
    if (send(sock, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size()))
        return true;
    std::perror("send");
    return false;
}

// The server's connection, once it has come (within 30 s), or -1.
int accept_server(int port)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0) {
        std::perror("listen");
        close(listener);
        return -1;
    }
    pollfd waiting{listener, POLLIN, 0};
    const int sock = poll(&waiting, 1, 30000) == 1 ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    close(listener);
    if (sock < 0) {
        std::fprintf(stderr, "serve_bench: the server did not connect\n");
        return -1;
    }
    // Each record leaves at once, as its own segment.
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return sock;
}

// A client of the broker that sees the server come up.
class MqttClient {
public:
    ~MqttClient()
    {
        if (client_ != nullptr) {
            mosquitto_disconnect(client_);
            mosquitto_loop_stop(client_, false);
            mosquitto_destroy(client_);
            mosquitto_lib_cleanup();
        }
    }
    // False when the broker cannot be joined, or the server and its
    // controllers have not shown up online within 30 s.
    bool open(int port, int controllers)
    {
        controllers_ = controllers;
        mosquitto_lib_init();
        client_ = mosquitto_new("serve_bench", true, this);
        if (client_ == nullptr)
            return false;
        mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* message) {
            auto* me = static_cast<MqttClient*>(self);
            const std::string topic = message->topic;
            const std::string payload(static_cast<const char*>(message->payload),
                                      static_cast<std::size_t>(message->payloadlen));
            std::lock_guard<std::mutex> lock(me->mutex_);
            if (topic.rfind("setoutputs/bench/VOC0/", 0) == 0 && topic.size() > 4 &&
                topic.compare(topic.size() - 4, 4, "/set") == 0) {
                me->echoes_.push_back(Clock::now());
                return;
            }
            me->online_[topic] = payload == "online";
            me->changed_.notify_all();
        });
        // The commands come back to this client too with one controller
        // only: with more, the broker's extra work would slow the round.
        mosquitto_connect_callback_set(client_, [](mosquitto* client, void* self, int) {
            mosquitto_subscribe(client, nullptr, "setoutputs/bench/status", 1);
            mosquitto_subscribe(client, nullptr, "setoutputs/bench/+/available", 1);
            if (static_cast<MqttClient*>(self)->controllers_ == 1)
                mosquitto_subscribe(client, nullptr, "setoutputs/bench/VOC0/+/1/set", 1);
        });
        if (mosquitto_connect(client_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS) {
            std::fprintf(stderr, "serve_bench: cannot join the broker on port %d\n", port);
            return false;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        const bool ready = changed_.wait_for(lock, std::chrono::seconds(30), [&] {
            if (!online_["setoutputs/bench/status"])
                return false;
            for (int c = 0; c < controllers; ++c) {
                if (!online_["setoutputs/bench/VOC" + std::to_string(c) + "/available"])
                    return false;
            }
            return true;
        });
        if (!ready)
            std::fprintf(stderr, "serve_bench: the server or its controllers are not online\n");
        return ready;
    }
    // Output `output` signal 1 of every controller, one after the other.
    bool command(int output, bool on)
    {
        for (int c = 0; c < controllers_; ++c) {
            const std::string topic = "setoutputs/bench/VOC" + std::to_string(c) + "/" + std::to_string(output) + "/1/set";
            const char* payload = on ? "ON" : "OFF";
            const int status = mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(std::strlen(payload)),
                                                 payload, 1, false);
            if (status != MOSQ_ERR_SUCCESS) {
                std::fprintf(stderr, "serve_bench: publish: %s\n", mosquitto_strerror(status));
                return false;
            }
        }
        return true;
    }

    // When this client received its own commands to VOC0 back from the
    // broker, in order: the broker's leg alone.
    std::vector<Clock::time_point> echoes()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return echoes_;
    }

private:
    mosquitto* client_ = nullptr;
    int controllers_ = 0;
    std::vector<Clock::time_point> echoes_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, bool> online_;
};

// Where the records go: to the server as MAME's text, or, for the
// yardstick, straight to the controllers as reports.
class RecordSink {
public:
    // Through the broker on `port`: once the server is online, with outputs
    // 1-16 signal 1 of every controller turned off.
    bool open_mqtt(int port, int controllers)
    {
        mqtt_ = std::make_unique<MqttClient>();
        if (!mqtt_->open(port, controllers))
            return false;
        for (int lamp = 0; lamp < MAME_LAMPS; ++lamp) {
            if (!mqtt_->command(lamp + 1, false))
                return false;
        }
        return true;
    }
    // False when there is no server or no controller.
    bool open(int port)
    {
        if (port != 0) {
            sock_ = accept_server(port);
            if (sock_ < 0)
                return false;
            // The game starts with every lamp off.
            std::string start = "mame_start = bench\r";
            for (int lamp = 0; lamp < MAME_LAMPS; ++lamp)
                start += "lamp" + std::to_string(lamp) + " = 0\r";
            return send_text(sock_, start);
        }
        handles_ = open_controllers();
        write_report(0);
        return !handles_.empty();
    }
    ~RecordSink()
    {
        if (sock_ >= 0) {
            send_text(sock_, "mame_stop = 1\r");
            close(sock_);
        }
        for (hid_device* handle : handles_)
            hid_close(handle);
    }
    MqttClient* mqtt() { return mqtt_.get(); }
    // Record i, which switches `lamp` on or off.
    bool send_record(unsigned i, int lamp, bool on)
    {
        if (mqtt_)
            return mqtt_->command(lamp + 1, on);
        if (sock_ >= 0)
            return send_text(sock_, "lamp" + std::to_string(lamp) + (on ? " = 1\r" : " = 0\r"));
        write_report(gray_of(i));
        return true;
    }

private:
    void write_report(unsigned lamps)
    {
        unsigned char report[10] = {0};
        report[3] = static_cast<unsigned char>(lamps);
        report[4] = static_cast<unsigned char>(lamps >> 8);
        for (hid_device* handle : handles_)
            hid_write(handle, report, sizeof report);
    }

    int sock_ = -1;
    std::vector<hid_device*> handles_;
    std::unique_ptr<MqttClient> mqtt_;
};

double milliseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

enum class Mode { mame, direct, mqtt };

// The gadget ends of the first `controllers` controllers, to be polled.
std::vector<pollfd> open_gadgets(int controllers)
{
    std::vector<pollfd> gadgets;
    for (int g = 0; g < controllers; ++g) {
        const std::string node = "/dev/hidg" + std::to_string(g);
        gadgets.push_back(pollfd{open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), POLLIN, 0});
    }
    return gadgets;
}

// MAME's records, the yardstick's writes (port unused) or MQTT's commands.
int run_mame(Mode mode, int port, int records, int controllers, Arrivals& arrivals)
{
    RecordSink sink;
    if (!(mode == Mode::mqtt ? sink.open_mqtt(port, controllers) : sink.open(mode == Mode::mame ? port : 0)))
        return 1;
    // MQTT: 100 publications a second in all, one per controller a command.
    const Clock::duration period = mode == Mode::mqtt ? Clock::duration(std::chrono::milliseconds(10) * controllers)
                                                      : Clock::duration(MAME_PERIOD);
    // What the start wrote is left out.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    {
        std::lock_guard<std::mutex> lock(arrivals.mutex);
        for (auto& received : arrivals.reports)
            received.clear();
        for (auto& received : arrivals.times)
            received.clear();
    }

    std::vector<Clock::time_point> due(static_cast<std::size_t>(records) + 1);
    std::vector<Clock::time_point> sent(due.size());
    const auto first = Clock::now() + period;
    for (int i = 1; i <= records; ++i) {
        const auto index = static_cast<unsigned>(i);
        due[index] = first + (i - 1) * period;
        std::this_thread::sleep_until(due[index]);
        const unsigned changed = gray_of(index) ^ gray_of(index - 1);
        sent[index] = Clock::now();
        if (!sink.send_record(index, __builtin_ctz(changed), (gray_of(index) & changed) != 0))
            return 1;
    }
    const double seconds = std::chrono::duration<double>(sent.back() - sent[1]).count();

    // Until the last record is everywhere, or a second after it was sent.
    {
        const unsigned last = gray_of(static_cast<unsigned>(records));
        std::unique_lock<std::mutex> lock(arrivals.mutex);
        arrivals.changed.wait_until(lock, sent.back() + std::chrono::seconds(1), [&] {
            for (const auto& received : arrivals.reports) {
                if (received.empty() || lamps_of(received.back()) != last)
                    return false;
            }
            return true;
        });
        arrivals.stop = true;
    }

    // Per record, when it had arrived at every controller, and whether its
    // own report came to each.
    std::vector<Clock::time_point> everywhere(sent.size(), Clock::time_point::min());
    std::vector<bool> reached(sent.size(), true);
    std::vector<bool> own(sent.size(), true);
    for (std::size_t g = 0; g < arrivals.reports.size(); ++g) {
        std::vector<bool> own_here(sent.size(), false);
        std::size_t next = 1;  // the first record not yet arrived here
        for (std::size_t k = 0; k < arrivals.reports[g].size(); ++k) {
            const std::size_t carried = index_of_gray(lamps_of(arrivals.reports[g][k]));
            if (carried >= sent.size())
                continue;
            own_here[carried] = true;
            for (; next <= carried; ++next)
                everywhere[next] = std::max(everywhere[next], arrivals.times[g][k]);
        }
        for (std::size_t i = 1; i < sent.size(); ++i) {
            if (i >= next)
                reached[i] = false;
            if (!own_here[i])
                own[i] = false;
        }
    }
    std::vector<double> latencies;
    std::vector<double> from_schedule;
    int lost = 0;
    int skipped = 0;
    for (std::size_t i = 1; i < sent.size(); ++i) {
        const double ms = milliseconds(everywhere[i] - sent[i]);
        if (!reached[i] || ms > 1000) {
            ++lost;
            continue;
        }
        latencies.push_back(ms);
        from_schedule.push_back(milliseconds(everywhere[i] - due[i]));
        if (!own[i])
            ++skipped;
    }
    auto percentile = [](std::vector<double>& values, double p) {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0.0
                              : values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
    };
    if (mode == Mode::mqtt) {
        // The broker's leg: each command from its publish until this client
        // had it back (the first MAME_LAMPS were the start's).
        const std::vector<Clock::time_point> echoes = sink.mqtt()->echoes();
        std::vector<double> broker;
        for (std::size_t i = 1; i < sent.size() && MAME_LAMPS + i - 1 < echoes.size(); ++i)
            broker.push_back(milliseconds(echoes[MAME_LAMPS + i - 1] - sent[i]));
        std::printf("SERVE-MQTT %d %d %.3f %.2f %.2f %d %d %.2f %zu %.2f %.2f\n", controllers, records, seconds,
                    percentile(latencies, 0.5), percentile(latencies, 0.99), lost, skipped,
                    percentile(from_schedule, 0.99), broker.size(), percentile(broker, 0.5),
                    percentile(broker, 0.99));
    } else {
        std::printf("SERVE-MAME %s %d %d %.3f %.2f %.2f %d %d %.2f\n", mode == Mode::mame ? "mame" : "direct",
                    controllers, records, seconds, percentile(latencies, 0.5), percentile(latencies, 0.99), lost,
                    skipped, percentile(from_schedule, 0.99));
    }
    return 0;
}

// Runs `run` while a thread reads the first `controllers` gadget ends into
// its arrivals; `first`: that thread, and this one, run before every other
// thread of the guest's.
int with_gadget_reader(int controllers, bool first, const std::function<int(Arrivals&)>& run)
{
    std::vector<pollfd> gadgets = open_gadgets(controllers);
    Arrivals arrivals;
    arrivals.reports.resize(gadgets.size());
    arrivals.times.resize(gadgets.size());
    std::thread reader(read_gadgets, gadgets, std::ref(arrivals));
    if (first) {
        const sched_param priority{sched_get_priority_min(SCHED_FIFO)};
        pthread_setschedparam(reader.native_handle(), SCHED_FIFO, &priority);
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
    }
    const int status = run(arrivals);
    {
        std::lock_guard<std::mutex> lock(arrivals.mutex);
        arrivals.stop = true;
    }
    reader.join();
    return status;
}

// A connection of its own to the server.
int connect_server(const char* socket_path)
{
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path, sizeof address.sun_path - 1);
    if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        std::perror("connect");
    return sock;
}

bool send_line(int sock, const std::string& line)
{
    return send(sock, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
}

constexpr auto PULSE = std::chrono::milliseconds(500);
constexpr auto PULSE_PERIOD = std::chrono::milliseconds(20);
constexpr int PULSE_SIGNALS = 32;  // outputs 1-16, signals 1 and 2

int run_pulses(const char* socket_path, int pulses, int controllers, int flood_rate, Arrivals& arrivals)
{
    // The flood: requests on outputs 17-32, each answered before the next
    // is sent (the fastest a client that reads its replies goes).
    std::atomic<bool> flooding{true};
    std::atomic<long> flooded{0};
    std::thread flood([&] {
        const sched_param normal{0};
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
        const int sock = connect_server(socket_path);
        std::mt19937 random(7);
        char reply[64];
        auto due = Clock::now();
        while (flooding && flood_rate >= 0) {
            if (flood_rate > 0) {
                due += std::chrono::microseconds(1000000 / flood_rate);
                std::this_thread::sleep_until(due);
            }
            const std::string line = std::to_string(17 + random() % 16) + "." + std::to_string(1 + random() % 2) + "=" +
                                     std::to_string(random() % 2) + "\n";
            if (!send_line(sock, line) || recv(sock, reply, sizeof reply, 0) <= 0)
                break;
            ++flooded;
        }
        close(sock);
    });
    const int sock = connect_server(socket_path);
    std::thread replies([sock] {
        char buffer[4096];
        while (recv(sock, buffer, sizeof buffer, 0) > 0) {
        }
    });
    struct Pulse {
        int bit;
        Clock::time_point sent;
    };
    std::vector<Pulse> sent;
    std::vector<Clock::time_point> free_at(PULSE_SIGNALS, Clock::time_point{});
    std::mt19937 random(11);
    const auto start = Clock::now();
    auto next = start;
    while (static_cast<int>(sent.size()) < pulses) {
        std::this_thread::sleep_until(next);
        next += PULSE_PERIOD;
        const auto now = Clock::now();
        int choice = static_cast<int>(random() % PULSE_SIGNALS);
        int tries = 0;
        while (free_at[static_cast<std::size_t>(choice)] > now && tries++ < PULSE_SIGNALS)
            choice = (choice + 1) % PULSE_SIGNALS;
        if (free_at[static_cast<std::size_t>(choice)] > now)
            continue;
        const int k = choice / 2;
        const int signal = 1 + choice % 2;
        const int bit = 32 * (k / 16) + k % 16 + (signal == 1 ? 16 : 0);
        free_at[static_cast<std::size_t>(choice)] = now + PULSE + std::chrono::milliseconds(150);
        sent.push_back(Pulse{bit, Clock::now()});
        send_line(sock, std::to_string(k + 1) + "." + std::to_string(signal) + "=1/500ms\n");
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(PULSE + std::chrono::milliseconds(1000));
    flooding = false;
    flood.join();
    shutdown(sock, SHUT_RDWR);
    replies.join();
    close(sock);

    std::vector<double> ends;
    std::vector<double> starts;
    int lost = 0;
    std::lock_guard<std::mutex> lock(arrivals.mutex);
    for (const Pulse& pulse : sent) {
        double end_late = 0;
        double start_late = 0;
        bool seen = true;
        for (int g = 0; g < controllers && seen; ++g) {
            const auto& reports = arrivals.reports[static_cast<std::size_t>(g)];
            const auto& times = arrivals.times[static_cast<std::size_t>(g)];
            const auto on = [&](std::size_t r) {
                return ((reports[r][static_cast<std::size_t>(pulse.bit / 8)] >> (pulse.bit % 8)) & 1) != 0;
            };
            std::size_t i = 0;
            while (i < reports.size() && (times[i] < pulse.sent || !on(i)))
                ++i;
            if (i == reports.size()) {
                seen = false;
                break;
            }
            start_late = std::max(start_late, milliseconds(times[i] - pulse.sent));
            while (i < reports.size() && on(i))
                ++i;
            if (i == reports.size()) {
                seen = false;
                break;
            }
            end_late = std::max(end_late, milliseconds(times[i] - (pulse.sent + PULSE)));
        }
        if (!seen) {
            ++lost;
            continue;
        }
        ends.push_back(end_late);
        starts.push_back(start_late);
    }
    std::sort(ends.begin(), ends.end());
    std::sort(starts.begin(), starts.end());
    const auto percentile = [](const std::vector<double>& values, double p) {
        return values.empty() ? 0.0 : values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
    };
    std::printf("SERVE-PULSES %d %d %.3f %.2f %.2f %.2f %d %ld %.2f %.2f\n", controllers, pulses, seconds,
                percentile(ends, 0.5), percentile(ends, 0.99), ends.empty() ? 0.0 : ends.back(), lost, flooded.load(),
                percentile(starts, 0.5), percentile(starts, 0.99));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "pulses") == 0) {
        const int pulses = std::atoi(argv[3]);
        const int controllers = std::atoi(argv[4]);
        if (pulses < 1 || controllers < 1) {
            std::fprintf(stderr, "serve_bench: pulses SOCKET PULSES CONTROLLERS\n");
            return 64;
        }
        // The reader and the pulses' sender before anything else in the
        // guest (the flood, the server): a report is timed when it arrives,
        // and a pulse sent when it is due, however busy the one CPU is.
        return with_gadget_reader(controllers, true, [&](Arrivals& arrivals) {
            return run_pulses(argv[2], pulses, controllers, argc == 6 ? std::atoi(argv[5]) : 0, arrivals);
        });
    }
    const bool mqtt = argc == 5 && std::strcmp(argv[1], "mqtt") == 0;
    const bool mame = mqtt || (argc == 5 && std::strcmp(argv[1], "mame") == 0);
    const bool mame_direct = argc == 4 && std::strcmp(argv[1], "mame-direct") == 0;
    if (mame || mame_direct) {
        const int port = mame ? std::atoi(argv[2]) : 0;
        const int records = std::atoi(argv[mame ? 3 : 2]);
        const int controllers = std::atoi(argv[mame ? 4 : 3]);
        if ((mame && (port < 1 || port > 65535)) || records < 1 || records > MAME_MAX_RECORDS || controllers < 1) {
            std::fprintf(stderr, "serve_bench: mame PORT RECORDS CONTROLLERS | mame-direct RECORDS CONTROLLERS, "
                                 "RECORDS 1 to %d (mqtt PORT COMMANDS CONTROLLERS alike)\n", MAME_MAX_RECORDS);
            return 64;
        }
        const Mode mode = mqtt ? Mode::mqtt : mame ? Mode::mame : Mode::direct;
        return with_gadget_reader(controllers, false, [&](Arrivals& arrivals) {
            return run_mame(mode, port, records, controllers, arrivals);
        });
    }
    const bool server = argc == 5 && std::strcmp(argv[1], "server") == 0;
    const bool direct = argc == 4 && std::strcmp(argv[1], "direct") == 0;
    if (!server && !direct) {
        std::fprintf(stderr, "usage: serve_bench server SOCKET STATES CONTROLLERS | direct STATES CONTROLLERS\n"
                             "       serve_bench mame PORT RECORDS CONTROLLERS | mame-direct RECORDS CONTROLLERS\n"
                             "       serve_bench mqtt PORT COMMANDS CONTROLLERS\n"
                             "       serve_bench pulses SOCKET PULSES CONTROLLERS\n");
        return 64;
    }
    const int states = std::atoi(argv[server ? 3 : 2]);
    const int controllers = std::atoi(argv[server ? 4 : 3]);
    const char* mode = server ? "server" : "direct";

    std::vector<pollfd> gadgets = open_gadgets(controllers);
    Arrivals arrivals;
    arrivals.reports.resize(gadgets.size());
    arrivals.times.resize(gadgets.size());
    std::thread reader(read_gadgets, gadgets, std::ref(arrivals));
    Sender sender(server, server ? argv[2] : nullptr);

    // Paced.
    std::vector<double> latencies;
    int lost = 0;
    auto start = Clock::now();
    for (int i = 1; i <= states; ++i) {
        const std::string state = state_of(i);
        const std::vector<unsigned char> wanted = report_of(state);
        const auto sent = Clock::now();
        sender.send_state(state, wanted);
        if (wait_arrival(arrivals, wanted))
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        else
            ++lost;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latencies.begin(), latencies.end());
    auto percentile = [&](double p) {
        return latencies.empty() ? 0.0
                                 : latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(p * latencies.size()))];
    };
    std::printf("SERVE-PACED %s %d %d %.3f %.2f %.2f %d\n", mode, controllers, states, seconds, percentile(0.5),
                percentile(0.99), lost);

    // Flood: states from a second range, so that none repeats a paced one.
    {
        std::lock_guard<std::mutex> lock(arrivals.mutex);
        for (auto& received : arrivals.reports)
            received.clear();
        for (auto& received : arrivals.times)
            received.clear();
    }
    start = Clock::now();
    std::vector<unsigned char> last;
    for (int i = states + 1; i <= 2 * states; ++i) {
        const std::string state = state_of(i);
        last = report_of(state);
        sender.send_state(state, last);
    }
    const bool arrived = wait_arrival(arrivals, last);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::size_t everywhere = static_cast<std::size_t>(states);
    {
        std::lock_guard<std::mutex> lock(arrivals.mutex);
        for (const auto& received : arrivals.reports)
            everywhere = std::min(everywhere, received.size());
        arrivals.stop = true;
    }
    reader.join();
    std::printf("SERVE-FLOOD %s %d %d %.3f %zu %d\n", mode, controllers, states, seconds, everywhere, arrived ? 1 : 0);
    return 0;
}
