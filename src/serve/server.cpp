#include "serve/server.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "app/mapping_file.h"
#include "host/display.h"
#include "host/file_watch.h"
#include "host/local_endpoint.h"
#include "host/local_listener.h"
#include "host/log_place.h"
#include "host/mame_window.h"
#include "host/private_files.h"
#include "host/process_events.h"
#include "host/usb_power_saving.h"
#include "serve/address.h"
#include "serve/core/controller_link.h"
#include "serve/dmx/dmx_receiver.h"
#include "serve/core/hub.h"
#include "serve/core/output_rules.h"
#include "serve/lines/line_clients.h"
#include "serve/mame/mame_follower.h"
#include "serve/mqtt/mqtt_bridge.h"
#include "serve/osc/osc_receiver.h"
#include "serve/panel/panel_server.h"
#include "serve/server_log.h"
#include "serve/keeping/state_keeper.h"

#ifndef SETOUTPUTS_VERSION
#define SETOUTPUTS_VERSION "unknown"
#endif

namespace {

constexpr char USAGE[] =
    "Usage: setoutputs-serve [--socket PATH | --stdin] [--off-at-exit]\n"
    "                        [--initial keep|off|last [--state-file FILE]] [--http PORT]\n"
    "                        [--mame [HOST:]PORT|windows [--mame-map FILE]]\n"
    "                        [--mqtt HOST[:PORT] [--mqtt-... VALUE]...]\n"
    "                        [--sacn UNIVERSE] [--artnet PORT_ADDRESS] [--dmx-...]\n"
    "                        [--rules FILE]\n"
    "                        [--osc PORT [--osc-... VALUE]...]\n"
    "Holds every attached output controller open and writes each state it is\n"
    "given, as setoutputs writes it, until it is told to stop.\n"
    "\n"
    "  --socket PATH  listen there (Linux: a Unix socket path; Windows: a pipe\n"
    "                 name); default $XDG_RUNTIME_DIR/setoutputs.sock, on\n"
    "                 Windows \\\\.\\pipe\\setoutputs\n"
    "  --stdin        read requests from standard input and answer on standard\n"
    "                 output instead; at the end of input, exit once the\n"
    "                 pulses under way have ended and the last state is\n"
    "                 written (blinks refused)\n"
    "  --off-at-exit  switch every output off when the server ends (by default\n"
    "                 the outputs keep their state)\n"
    "  --initial keep|off|last\n"
    "                 what each controller shows before any request sets it:\n"
    "                 keep what it shows (default); all off; or its state when\n"
    "                 the server last ran, kept in a state file (pulses as\n"
    "                 they end, blinks off), all off where none was kept\n"
    "  --state-file FILE\n"
    "                 keep the states there instead of\n"
    "                 $XDG_STATE_HOME/setoutputs/state (Linux; without it\n"
    "                 ~/.local/state/setoutputs/state) or\n"
    "                 %LOCALAPPDATA%\\setoutputs\\state (Windows)\n"
    "  --http PORT    serve the test panel and its API on http://127.0.0.1:PORT/\n"
    "                 and http://[::1]:PORT/, to whoever has its secret: a new\n"
    "                 one at each start, in a file that only you can read;\n"
    "                 setoutputs-send --panel prints the panel's address with it\n"
    "  --http-address ADDRESS --http-token TOKEN\n"
    "                 serve the panel on ADDRESS instead, which other computers\n"
    "                 may reach, with TOKEN as its secret\n"
    "  --mame [HOST:]PORT\n"
    "                 follow the outputs of MAME started with -output network\n"
    "                 (HOST default 127.0.0.1; MAME listens on port 8000): each\n"
    "                 drives the signals that MameOutputs.txt beside this\n"
    "                 executable gives it for the game, read at each game's\n"
    "                 start; what it drove goes off when the game ends\n"
    "  --mame windows\n"
    "                 the same with MAME started with -output windows (on\n"
    "                 Windows), through its window messages\n"
    "  --mame-map FILE\n"
    "                 read that map instead of MameOutputs.txt\n"
    "  --mqtt HOST[:PORT]\n"
    "                 join that MQTT broker (port default 1883): each signal of\n"
    "                 each controller a retained topic and a command topic,\n"
    "                 with Home Assistant's discovery; with\n"
    "    --mqtt-node NAME          this machine's name in topics (default: the\n"
    "                              host name)\n"
    "    --mqtt-prefix PREFIX      the topics' first levels (default setoutputs)\n"
    "    --mqtt-discovery PREFIX   Home Assistant's discovery prefix (default\n"
    "                              homeassistant; off for none)\n"
    "    --mqtt-user USER\n"
    "    --mqtt-password-file FILE the password, the file's first line\n"
    "    --mqtt-cafile FILE        TLS, the broker's certificate checked\n"
    "                              against FILE\n"
    "  --sacn UNIVERSE take E1.31 (sACN) DMX for that universe (1-63999) on\n"
    "                 every interface: each controller's slots (DmxOutputs.txt\n"
    "                 beside this executable; without it slots 1-64) switch its\n"
    "                 signals in order, on from level 128\n"
    "  --artnet PORT_ADDRESS\n"
    "                 take Art-Net DMX for that port address (0-32767 or\n"
    "                 NET:SUBNET:UNIVERSE) the same way; with\n"
    "    --dmx-listen ADDRESS      one interface only (127.0.0.1: this\n"
    "                              computer's unicast alone)\n"
    "    --dmx-map FILE            read that map instead of DmxOutputs.txt\n"
    "    --dmx-loss off|hold       when the last source goes: switch off what\n"
    "                              DMX drove (default), or hold it\n"
    "  --rules FILE   the output rules (interlocks, longest on-times) that\n"
    "                 every state written keeps, whatever sent it: that file\n"
    "                 instead of OutputRules.txt beside this executable; read\n"
    "                 again when it changes. A faulty file stops the start\n"
    "  --osc PORT     take OSC on UDP port PORT of 127.0.0.1 and ::1:\n"
    "                 /setoutputs/OUTPUT/SIGNAL, /setoutputs/OUTPUT,\n"
    "                 /setoutputs/state, each also after /setoutputs/NAME/, and\n"
    "                 /setoutputs/refresh; with\n"
    "    --osc-listen ADDRESS      that address instead (other computers)\n"
    "    --osc-feedback HOST:PORT  send /setoutputs/NAME/OUTPUT/SIGNAL ,i 0|1\n"
    "                              there for each signal that changes (HOST an\n"
    "                              IP address or localhost; repeatable)\n"
    "  --help, --version\n"
    "\n"
    "Requests, one per line, each for every controller or, after @NAME, for\n"
    "the controller with that serial number or path:\n"
    "  STATE               digits 0-9, one per input channel, as setoutputs\n"
    "                      takes them: sets all 64 signals\n"
    "  OUTPUT.SIGNAL=V ... OUTPUT 1-32, SIGNAL 1 or 2, V 0 or 1: sets only\n"
    "                      those signals (OUTPUT=D, D 0-3, sets both)\n"
    "    OUTPUT.SIGNAL=V/DURATION   a pulse: V now, the other value after\n"
    "                               DURATION (10ms to 24h, in ms or s)\n"
    "    OUTPUT=D/DURATION          D now, both off after DURATION\n"
    "    OUTPUT[.SIGNAL]=blink[/ON[,OFF]]\n"
    "                               on and off by turns (500ms each by\n"
    "                               default) until the signal is set again\n"
    "  ?                   the controllers, their status and state (and MAME's\n"
    "                      outputs with --mame), and the output rules\n"
    "  stop                ends the server, as SIGTERM does\n"
    "Each gets one reply line: \"ok N\" (N controllers reached) or \"error: ...\".\n"
    "\n"
    "Exit status: 0 when it ended as asked, 1 when another server listens on\n"
    "the endpoint or, with --stdin, when a controller attached did not take the\n"
    "last state, 2 when the endpoint cannot be made, the rules file is missing\n"
    "or faulty, or the server broke, 64 for a usage error.\n";

// Each controller's last write and close at the end, side by side.
constexpr auto STOP_DEADLINE = std::chrono::milliseconds(2000);
// At the end of --stdin input, the last state may take longer to arrive.
constexpr auto INPUT_END_DEADLINE = std::chrono::milliseconds(10000);
constexpr auto LOG_DEADLINE = std::chrono::milliseconds(500);
// For the state file's last writing, after the controllers'.
constexpr auto STATE_DEADLINE = std::chrono::milliseconds(1000);
// A log file (a server without a console) is begun afresh past this, the
// one before it kept.
constexpr std::uintmax_t LOG_FILE_LIMIT = 1024 * 1024;
// From the controllers' last writes, for the MQTT client's last states and
// goodbye (which it waits 1 s for at most): with the controllers' deadline
// within the 4 s a Windows session's end allows.
constexpr auto MQTT_DEADLINE = std::chrono::milliseconds(1500);
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(1000);
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);
// How often the rules file is looked at for a change.
constexpr auto RULES_CHECK = std::chrono::milliseconds(1000);

enum class InitialState { keep, off, last };

struct ServeOptions {
    std::string endpoint;
    bool use_stdin = false;
    bool off_at_exit = false;
    InitialState initial = InitialState::keep;
    std::string state_file;  // with last: empty for the default
    PanelOptions panel;  // port 0: no panel
    MameOptions mame;    // port 0: no MAME
    bool has_mame_map = false;
    MqttOptions mqtt;    // no host: no MQTT
    bool has_mqtt_detail = false;
    DmxOptions dmx;      // no universe: no DMX
    bool has_dmx_detail = false;
    NativeString rules_path;  // empty: no rules file
    bool has_rules_path = false;  // given: it must exist
    OscOptions osc;      // no port: no OSC
    bool has_osc_detail = false;
};

bool read_sacn_universe(const char* text, DmxOptions& options)
{
    const std::string_view digits = text;
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    const int universe = std::stoi(std::string(digits));
    if (universe < 1 || universe > LAST_SACN_UNIVERSE)
        return false;
    options.sacn_universe = universe;
    return true;
}

bool is_ipv4_address(const char* text)
{
    asio::error_code error;
    asio::ip::make_address_v4(text, error);
    return !error;
}

bool is_ip_address(const char* text)
{
    asio::error_code error;
    asio::ip::make_address(text, error);
    return !error;
}

// HOST:PORT, HOST an IP address ([...] for IPv6) or localhost.
bool read_osc_feedback_address(const char* text, std::vector<OscFeedbackAddress>& addresses)
{
    OscFeedbackAddress address;
    if (!read_host_and_port(text, AddressDefault::host, address.host, address.port) || address.host.empty() ||
        (address.host != "localhost" && !is_ip_address(address.host.c_str())))
        return false;
    addresses.push_back(address);
    return true;
}

int parse_options(int argc, char** argv, ServeOptions& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help") {
            std::fputs(USAGE, stdout);
            return SERVE_DONE;
        }
        if (argument == "--version") {
            std::fputs("setoutputs-serve " SETOUTPUTS_VERSION "\n", stdout);
            return SERVE_DONE;
        }
        if (argument == "--socket" && i + 1 < argc && argv[i + 1][0] != '\0') {
            options.endpoint = argv[++i];
        } else if (argument == "--stdin") {
            options.use_stdin = true;
        } else if (argument == "--off-at-exit") {
            options.off_at_exit = true;
        } else if (argument == "--initial" && i + 1 < argc &&
                   (std::string_view(argv[i + 1]) == "keep" || std::string_view(argv[i + 1]) == "off" ||
                    std::string_view(argv[i + 1]) == "last")) {
            const std::string_view initial = argv[++i];
            options.initial = initial == "keep" ? InitialState::keep
                              : initial == "off" ? InitialState::off
                                                 : InitialState::last;
        } else if (argument == "--state-file" && i + 1 < argc && argv[i + 1][0] != '\0') {
            // The files of the user's are named in UTF-8.
            const std::u8string path = std::filesystem::path(native_path_argument(argv[++i])).u8string();
            options.state_file.assign(path.begin(), path.end());
        } else if (argument == "--http" && i + 1 < argc && read_port(argv[i + 1], options.panel.port)) {
            ++i;
        } else if (argument == "--http-address" && i + 1 < argc) {
            options.panel.address = argv[++i];
        } else if (argument == "--http-token" && i + 1 < argc) {
            options.panel.token = argv[++i];
        } else if (argument == "--mame" && i + 1 < argc && read_mame_address(argv[i + 1], options.mame)) {
            ++i;
        } else if (argument == "--mqtt" && i + 1 < argc && read_mqtt_address(argv[i + 1], options.mqtt)) {
            ++i;
        } else if (argument == "--mqtt-node" && i + 1 < argc && argv[i + 1][0] != '\0') {
            options.mqtt.node = argv[++i];
            options.has_mqtt_detail = true;
        } else if (argument == "--mqtt-prefix" && i + 1 < argc && is_mqtt_prefix(argv[i + 1])) {
            options.mqtt.prefix = argv[++i];
            options.has_mqtt_detail = true;
        } else if (argument == "--mqtt-discovery" && i + 1 < argc &&
                   (std::string_view(argv[i + 1]) == "off" || is_mqtt_prefix(argv[i + 1]))) {
            options.mqtt.discovery = std::string_view(argv[i + 1]) == "off" ? "" : argv[i + 1];
            ++i;
            options.has_mqtt_detail = true;
        } else if (argument == "--mqtt-user" && i + 1 < argc && argv[i + 1][0] != '\0') {
            options.mqtt.user = argv[++i];
            options.has_mqtt_detail = true;
        } else if (argument == "--mqtt-password-file" && i + 1 < argc && argv[i + 1][0] != '\0') {
            options.mqtt.password_file = native_path_argument(argv[++i]);
            options.has_mqtt_detail = true;
        } else if (argument == "--mqtt-cafile" && i + 1 < argc && argv[i + 1][0] != '\0') {
            options.mqtt.cafile = argv[++i];
            options.has_mqtt_detail = true;
        } else if (argument == "--sacn" && i + 1 < argc && read_sacn_universe(argv[i + 1], options.dmx)) {
            ++i;
        } else if (argument == "--artnet" && i + 1 < argc &&
                   read_artnet_port_address(argv[i + 1], options.dmx.artnet_port_address)) {
            ++i;
        } else if (argument == "--dmx-listen" && i + 1 < argc && is_ipv4_address(argv[i + 1])) {
            options.dmx.listen = argv[++i];
            options.has_dmx_detail = true;
        } else if (argument == "--dmx-map" && i + 1 < argc && argv[i + 1][0] != '\0') {
            options.dmx.map_path = native_path_argument(argv[++i]);
            options.has_dmx_detail = true;
        } else if (argument == "--dmx-loss" && i + 1 < argc &&
                   (std::string_view(argv[i + 1]) == "off" || std::string_view(argv[i + 1]) == "hold")) {
            options.dmx.loss = std::string_view(argv[++i]) == "hold" ? DmxLoss::hold : DmxLoss::off;
            options.has_dmx_detail = true;
        } else if (argument == "--rules" && i + 1 < argc && argv[i + 1][0] != '\0') {
            options.rules_path = native_path_argument(argv[++i]);
            options.has_rules_path = true;
        } else if (argument == "--osc" && i + 1 < argc && read_port(argv[i + 1], options.osc.port)) {
            ++i;
        } else if (argument == "--osc-listen" && i + 1 < argc && is_ip_address(argv[i + 1])) {
            options.osc.listen = argv[++i];
            options.has_osc_detail = true;
        } else if (argument == "--osc-feedback" && i + 1 < argc &&
                   read_osc_feedback_address(argv[i + 1], options.osc.feedback)) {
            ++i;
            options.has_osc_detail = true;
        } else if (argument == "--mame-map" && i + 1 < argc && argv[i + 1][0] != '\0') {
            options.mame.map_path = native_path_argument(argv[++i]);
            options.has_mame_map = true;
        } else {
            std::fprintf(stderr, "setoutputs-serve: unknown option or missing value: %s\n%s", argv[i], USAGE);
            return SERVE_USAGE_ERROR;
        }
    }
    if (!options.panel.address.empty() && (options.panel.token.empty() || options.panel.port == 0)) {
        std::fprintf(stderr, "setoutputs-serve: --http-address needs --http PORT and --http-token\n%s", USAGE);
        return SERVE_USAGE_ERROR;
    }
    if (!options.panel.token.empty() &&
        (options.panel.token.size() < 16 ||
         options.panel.token.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-._~") !=
             std::string::npos)) {
        std::fprintf(stderr, "setoutputs-serve: --http-token needs at least 16 letters, digits or - . _ ~\n%s",
                     USAGE);
        return SERVE_USAGE_ERROR;
    }
    if (options.has_mqtt_detail && options.mqtt.host.empty()) {
        std::fprintf(stderr, "setoutputs-serve: the --mqtt-... options need --mqtt\n%s", USAGE);
        return SERVE_USAGE_ERROR;
    }
    if (!options.mqtt.password_file.empty() && options.mqtt.user.empty()) {
        std::fprintf(stderr, "setoutputs-serve: --mqtt-password-file needs --mqtt-user\n%s", USAGE);
        return SERVE_USAGE_ERROR;
    }
    if (options.mame.windows && !mame_window_messages_here()) {
        std::fprintf(stderr, "setoutputs-serve: --mame windows: MAME's window messages exist on Windows only; "
                             "start MAME with -output network and give --mame PORT\n");
        return SERVE_USAGE_ERROR;
    }
    if (options.has_mame_map && !mame_wanted(options.mame)) {
        std::fprintf(stderr, "setoutputs-serve: --mame-map needs --mame\n%s", USAGE);
        return SERVE_USAGE_ERROR;
    }
    if (mame_wanted(options.mame) && !options.has_mame_map &&
        !file_beside_executable(MAME_MAP_FILE_NAME, options.mame.map_path))
        options.mame.map_path.clear();
    if (options.has_dmx_detail && !dmx_wanted(options.dmx)) {
        std::fprintf(stderr, "setoutputs-serve: the --dmx-... options need --sacn or --artnet\n%s", USAGE);
        return SERVE_USAGE_ERROR;
    }
    if (options.has_osc_detail && !osc_wanted(options.osc)) {
        std::fprintf(stderr, "setoutputs-serve: the --osc-... options need --osc\n%s", USAGE);
        return SERVE_USAGE_ERROR;
    }
    if (dmx_wanted(options.dmx) && options.dmx.map_path.empty() &&
        !file_beside_executable(DMX_MAP_FILE_NAME, options.dmx.map_path))
        options.dmx.map_path.clear();
    if (!options.has_rules_path && !file_beside_executable(OUTPUT_RULES_FILE_NAME, options.rules_path))
        options.rules_path.clear();
    if (!options.state_file.empty() && options.initial != InitialState::last) {
        std::fprintf(stderr, "setoutputs-serve: --state-file needs --initial last\n%s", USAGE);
        return SERVE_USAGE_ERROR;
    }
    if (options.use_stdin && !options.endpoint.empty()) {
        std::fprintf(stderr, "setoutputs-serve: --stdin and --socket exclude each other\n%s", USAGE);
        return SERVE_USAGE_ERROR;
    }
    return -1;
}

// Tells the first faulty lines of the rules file as "FILE line N: why: the
// line", and then how many more there are: a file of anything but rules
// must not flood the log.
class RulesFaultLog : public OutputRulesObserver {
public:
    RulesFaultLog(const HubLog& say, const std::string& file) : say_(say), file_(file) {}
    void fault(UserLineNumber line, OutputRuleFault fault, std::string_view text) override
    {
        if (++faults_ <= MAX_TOLD)
            say_(file_ + " " + user_line_fault_text(line, output_rule_fault_text(fault), text));
    }
    void finish() const
    {
        if (faults_ > MAX_TOLD)
            say_(file_ + " ... and " + std::to_string(faults_ - MAX_TOLD) + " more faulty line" +
                 (faults_ - MAX_TOLD == 1 ? "" : "s"));
    }

private:
    static constexpr std::uint64_t MAX_TOLD = 20;
    const HubLog& say_;
    const std::string& file_;
    std::uint64_t faults_ = 0;
};

// Everything the server owns, on one loop, and the order in which it ends:
// stop taking requests, give each controller its last state, close them.
class Server {
public:
    Server(const ServeOptions& options, ServerLog& log)
        : options_(options), say_([&log](const std::string& line) { log.line(line); }),
          hub_(loop_, link_, [this](OutputMap& map) { load_map(map); }, say_),
          clients_(loop_, hub_, [this] { client_asked_to_stop(); }), poll_timer_(loop_),
          accept_pause_(loop_), rules_timer_(loop_)
    {
        has_mapping_path_ = mapping_file_path(mapping_path_);
        if (has_mapping_path_)
            mapping_watch_ = watch_file(mapping_path_);
    }

    // Runs until the end; the exit status.
    int run()
    {
        // The rules hold from the first report on: a faulty file stops the
        // start before anything is opened.
        if (!start_rules())
            return SERVE_FAILED;
        bool device_notices = false;
        events_ = watch_process_events(
            loop_, [this] { asked_to_stop(); },
            [this] { hub_.rescan(true); },
            device_notices);
        polling_ = !device_notices;

        choose_endpoint();
        if (!options_.use_stdin && !open_endpoint())
            return status_;
        if (!claim_state_file()) {
            close_local_listener(listener_);
            return status_;
        }
        if (options_.panel.port != 0 && !open_panel()) {
            close_local_listener(listener_);
            return SERVE_FAILED;
        }
        hub_.on_change([this](const ChangeNotice& notice) {
            if (notice.kind == ChangeKind::controllers)
                after_change();
        });
        // Standard input's server ends once its pulses have: a blink, which
        // never ends, is refused.
        if (options_.use_stdin)
            hub_.refuse_blinks();
        FrontEndHolder mame;
        FrontEndHolder dmx;
        if (dmx_wanted(options_.dmx)) {
            std::string error;
            if (!start_dmx_receiver(loop_, hub_, options_.dmx, say_, dmx, error)) {
                say_(error);
                close_local_listener(listener_);
                stop_panel(panel_);
                remove_panel_file();
                return SERVE_FAILED;
            }
        }
        FrontEndHolder osc;
        if (osc_wanted(options_.osc)) {
            std::string error;
            if (!start_osc_receiver(loop_, hub_, options_.osc, say_, osc, error)) {
                say_(error);
                close_local_listener(listener_);
                stop_panel(panel_);
                remove_panel_file();
                return SERVE_FAILED;
            }
        }
        if (!options_.mqtt.host.empty()) {
            std::string error;
            if (!start_mqtt_bridge(loop_, hub_, options_.mqtt, say_, mqtt_, error)) {
                say_(error);
                close_local_listener(listener_);
                stop_panel(panel_);
                remove_panel_file();
                return SERVE_FAILED;
            }
        }
        if (mame_wanted(options_.mame)) {
            std::string error;
            start_mame_follower(loop_, hub_, options_.mame, say_, mame, error);
        }
        // MAME's lines come before DMX's in `?`.
        if (mame)
            front_ends_.push_back(std::move(mame));
        if (dmx)
            front_ends_.push_back(std::move(dmx));
        if (osc)
            front_ends_.push_back(std::move(osc));
        start_initial_state();
        hub_.add_query_lines([this] { return front_end_query_lines(front_ends_); });
        // Requests are answered once the controllers attached at the start
        // are open (or failing): "ok N" counts them.
        hub_.after_first_scan([this] { start_serving(); });
        hub_.rescan(true);
        schedule_poll();

        // Threads post to the loop (the scanner, the workers, on Windows the
        // console's handler and the device window): it runs until the end
        // stops it, not when it has nothing of its own to wait for.
        auto keep_running = asio::make_work_guard(loop_);
        // One handler at a time: a look at the mapping file holds until the
        // handler that made it returns (load_map).
        mapping_looked_ = false;
        while (loop_.run_one())
            mapping_looked_ = false;
        // The MQTT client's goodbye, on its own thread, which began once the
        // controllers were done: the whole end stays within its deadlines.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            mqtt_stop_began_ + MQTT_DEADLINE - std::chrono::steady_clock::now());
        if (!mqtt_bridge_finished(mqtt_, std::max(left, std::chrono::milliseconds(0)))) {
            say_("the MQTT client did not end in time");
            settled_ = false;
        }
        if (!front_ends_settled(front_ends_))
            settled_ = false;
        return status_;
    }

    // Whether every worker finished: if not, the process must end without
    // waiting for them.
    bool settled() const { return settled_; }

private:
    // The mapping file is read again only once it may have changed, and the
    // system is asked about that once in a handler of the loop: whatever a
    // handler acts on was read from outside before it began, so a state sent
    // after an edit was written uses the edited file, while a flood's states,
    // taken many to a handler, cost no system call each. Without the
    // system's notices, the file is read for each state.
    void load_map(OutputMap& map)
    {
        if (!has_mapping_path_)
            return;
        if (!mapping_watch_) {
            load_output_map_from(mapping_path_, map);
            return;
        }
        if (!mapping_looked_) {
            mapping_looked_ = true;
            if (file_may_have_changed(*mapping_watch_)) {
                reset_output_map(mapping_);
                load_output_map_from(mapping_path_, mapping_);
            }
        }
        map = mapping_;
    }

    // The rules file as it is at the start, handed to the hub before the
    // first scan, and looked at for changes from then on. False when the
    // server must not start: a file given that is not there, or one that
    // cannot be taken whole.
    bool start_rules()
    {
        if (options_.rules_path.empty())
            return true;
        rules_shown_ = display_path(options_.rules_path);
        rules_watch_ = watch_file(options_.rules_path);
        rules_stamp_ = rules_file_stamp();
        rules_file_ = read_output_rules_file(options_.rules_path, rules_text_);
        if (rules_file_ == OutputRulesFile::missing && options_.has_rules_path) {
            say_("there is no rules file " + rules_shown_ + ": this server does not start");
            return false;
        }
        if (rules_file_ == OutputRulesFile::too_big) {
            say_("the rules file " + rules_shown_ + " is larger than 1 MiB: this server does not start");
            return false;
        }
        if (rules_file_ == OutputRulesFile::read) {
            OutputRules rules;
            RulesFaultLog faults(say_, rules_shown_);
            if (!read_output_rules(rules_text_, rules, &faults)) {
                faults.finish();
                say_("the rules file " + rules_shown_ + " has faulty lines: this server does not start");
                return false;
            }
            say_("output rules from " + rules_shown_ + ": " + output_rules_text(rules));
            hub_.set_rules(std::move(rules));
        }
        // Looked at again at the first check: a change within the file
        // system's clock step leaves its time as it was.
        rules_changing_ = true;
        schedule_rules_check();
        return true;
    }

    std::pair<std::filesystem::file_time_type, std::uintmax_t> rules_file_stamp() const
    {
        std::error_code unknown;
        const std::filesystem::path path(options_.rules_path);
        return std::make_pair(std::filesystem::last_write_time(path, unknown),
                              std::filesystem::file_size(path, unknown));
    }

    void schedule_rules_check()
    {
        rules_timer_.expires_after(RULES_CHECK);
        rules_timer_.async_wait([this](const asio::error_code& error) {
            if (error || stopping_)
                return;
            check_rules();
            schedule_rules_check();
        });
    }

    // The rules file, read again when the system's notices say it may have
    // changed (an edit that keeps its time and size too) or its time or size
    // changed (and once more at the check after, for a second change within
    // the file system's clock step): a good new version takes the place of
    // the rules in force, which stay, whole, while the file is faulty or gone.
    void check_rules()
    {
        const bool noticed = rules_watch_ && file_may_have_changed(*rules_watch_);
        const auto stamp = rules_file_stamp();
        const bool changed = noticed || stamp != rules_stamp_;
        if (!changed && !rules_changing_)
            return;
        rules_changing_ = changed;
        rules_stamp_ = stamp;
        std::string text;
        const OutputRulesFile file = read_output_rules_file(options_.rules_path, text);
        if (file == rules_file_ && text == rules_text_)
            return;
        rules_file_ = file;
        rules_text_ = std::move(text);
        const std::string in_force = "the rules in force stay: " + output_rules_text(hub_.rules());
        if (file == OutputRulesFile::missing) {
            say_("the rules file " + rules_shown_ + " is gone; " + in_force);
            return;
        }
        if (file == OutputRulesFile::too_big) {
            say_("the rules file " + rules_shown_ + " is larger than 1 MiB; " + in_force);
            return;
        }
        OutputRules rules;
        RulesFaultLog faults(say_, rules_shown_);
        if (!read_output_rules(rules_text_, rules, &faults)) {
            faults.finish();
            say_("the rules file " + rules_shown_ + " has faulty lines; " + in_force);
            return;
        }
        say_("output rules from " + rules_shown_ + " read again: " + output_rules_text(rules));
        hub_.set_rules(std::move(rules));
    }

    // With `last`, the state file is this server's alone: a second server
    // given the same file (a socket server and a --stdin one) does not
    // start, rather than write over the first one's states. False then.
    bool claim_state_file()
    {
        if (options_.initial != InitialState::last)
            return true;
        state_path_ = options_.state_file.empty() ? default_state_file_path() : options_.state_file;
        if (state_path_.empty())
            return true;
        std::string error;
        switch (state_claim_.claim(state_path_, error)) {
        case ClaimOutcome::held:
            state_claimed_ = true;
            break;
        case ClaimOutcome::taken:
            say_("another setoutputs-serve keeps its states in " + state_path_ + ": this one does not start");
            status_ = SERVE_STATE_FILE_IN_USE;
            return false;
        case ClaimOutcome::refused:
            say_("the state file is refused: " + error + "; every controller starts all off, and no state is kept");
            break;
        case ClaimOutcome::failed:
            say_("the state file cannot be locked: " + error +
                 "; every controller starts all off, and no state is kept");
            break;
        }
        return true;
    }

    // What the controllers show before the first request: with `last`,
    // the states kept from the last run, which are kept from now on.
    void start_initial_state()
    {
        if (options_.initial == InitialState::keep)
            return;
        hub_.switch_off_unaddressed();
        if (options_.initial != InitialState::last)
            return;
        if (state_path_.empty()) {
            say_("no place for the state file (the environment names no folder of the user's): every controller "
                 "starts all off, and no state is kept; choose one with --state-file");
            return;
        }
        std::vector<SavedState> states;
        if (!state_claimed_ || read_kept_states(state_path_, say_, states) == KeptStates::refused)
            return;
        hub_.restore(states);
        keeper_ = std::make_unique<StateKeeper>(loop_, hub_, state_path_, say_);
    }

    // The endpoint's name, given or the default (with --stdin too: the
    // panel's file goes beside it).
    void choose_endpoint()
    {
        endpoint_ = options_.endpoint;
        if (endpoint_.empty()) {
            std::string note;
            endpoint_ = default_endpoint_name(note);
            if (!note.empty() && !options_.use_stdin)
                say_(note);
        }
    }

    bool open_endpoint()
    {
        const std::string& endpoint = endpoint_;
        std::string error;
        const EndpointOpening opening = open_local_listener(loop_, endpoint, listener_, error);
        if (opening != EndpointOpening::opened) {
            say_(error);
            status_ = opening == EndpointOpening::in_use ? SERVE_ENDPOINT_IN_USE : SERVE_FAILED;
            return false;
        }
        say_("listening on " + endpoint);
        return true;
    }

    // The panel with its secret, and the file that tells the user its
    // address: a fresh secret at each start unless --http-token gives one.
    bool open_panel()
    {
        PanelOptions panel = options_.panel;
        if (mame_wanted(options_.mame))
            panel.mame = [this](MameView& view) {
                return std::any_of(front_ends_.begin(), front_ends_.end(),
                                   [&](const FrontEndHolder& front_end) { return mame_view(*front_end, view); });
            };
        if (dmx_wanted(options_.dmx))
            panel.dmx = [this](DmxView& view) {
                return std::any_of(front_ends_.begin(), front_ends_.end(),
                                   [&](const FrontEndHolder& front_end) { return dmx_view(*front_end, view); });
            };
        std::string error;
        if (panel.token.empty() && !make_panel_secret(panel.token, error)) {
            say_("the panel cannot start: " + error);
            return false;
        }
        if (!panel.address.empty())
            say_("WARNING: the panel listens on " + panel.address +
                 ", where other computers may reach it; only requests with the token are answered");
        if (!start_panel(loop_, hub_, panel, [this](OutputMap& map) { load_map(map); }, say_, panel_, error)) {
            say_(error);
            return false;
        }
        // The file's place is claimed for as long as the file is kept: a
        // server on standard input beside one on the socket replaces
        // neither the other's file nor its socket.
        if (claim_panel_file(loop_, endpoint_, panel_claim_, error) != EndpointOpening::opened) {
            say_(error + ": this panel's address is not kept for setoutputs-send --panel (choose its secret with "
                         "--http-token)");
            return true;
        }
        const std::string host = panel.address.empty() ? "127.0.0.1"
                                 : panel.address.find(':') != std::string::npos ? "[" + panel.address + "]"
                                                                                 : panel.address;
        panel_file_text_ = "http://" + host + ":" + std::to_string(panel.port) + "/?token=" + panel.token + "\n";
        panel_file_ = panel_file_path(endpoint_);
        if (!write_private_file(panel_file_, panel_file_text_, error)) {
            say_("the panel's address cannot be kept for setoutputs-send --panel: " + error);
            stop_panel(panel_);
            close_local_listener(panel_claim_);
            panel_file_.clear();
            return false;
        }
        say_("the panel's address, with its secret, is in " + panel_file_);
        return true;
    }

    // The file goes before its claim: a server that starts meanwhile keeps
    // its own.
    void remove_panel_file()
    {
        if (!panel_file_.empty())
            remove_private_file(panel_file_, panel_file_text_);
        panel_file_.clear();
        close_local_listener(panel_claim_);
    }

    void start_serving()
    {
        if (stopping_)
            return;
        if (options_.use_stdin) {
            clients_.serve(open_standard_streams(loop_), [this] { end_of_input(); });
            return;
        }
        accept_next();
    }

    void accept_next()
    {
        accept_local_client(*listener_, [this](Accepted accepted) {
            if (stopping_ || !listener_)
                return;
            if (accepted.error) {
                if (!accepted.out_of_descriptors) {
                    if (accepted.error == asio::error::operation_aborted)
                        return;
                    say_("the endpoint stopped working: " + accepted.error.message());
                    stop(SERVE_FAILED, "the endpoint broke");
                    return;
                }
                // Out of descriptors: the client waiting is told and closed,
                // with the one descriptor kept back for this; the next try
                // after a pause, so that nothing spins.
                if (!out_of_descriptors_said_)
                    say_("out of file descriptors: clients are turned away until others leave");
                out_of_descriptors_said_ = true;
                turn_away_local_client(*listener_, "error: the server is out of file descriptors; try again later\n");
                accept_pause_.expires_after(ACCEPT_PAUSE);
                accept_pause_.async_wait([this](const asio::error_code& error) {
                    if (!error && !stopping_)
                        accept_next();
                });
                return;
            }
            out_of_descriptors_said_ = false;
            if (!accepted.rejected.empty()) {
                say_("refused " + accepted.rejected);
                clients_.turn_away(std::move(accepted.client), "error: refused");
            } else if (clients_.full()) {
                clients_.turn_away(std::move(accepted.client), "error: too many clients (" +
                                                                   std::to_string(MAX_LINE_CLIENTS) +
                                                                   "); try again later");
            } else {
                clients_.serve(std::move(accepted.client));
            }
            accept_next();
        });
    }

    // The pulses under way run out first: the end would cut them short.
    void end_of_input()
    {
        input_ended_ = true;
        hub_.after_timers([this] {
            if (stopping_)
                return;
            say_("end of input: writing the last state");
            stop(SERVE_DONE, "", INPUT_END_DEADLINE);
        });
    }

    // Looks for controllers every second where the system gives no notices,
    // or while one is away where its notices may miss a return.
    void schedule_poll()
    {
        const auto away = std::chrono::milliseconds(away_rescan_milliseconds());
        std::chrono::milliseconds pause{0};
        if (polling_)
            pause = POLL_INTERVAL;
        else if (away.count() > 0 && hub_.has_absent_controllers())
            pause = away;
        if (pause.count() == 0 || stopping_)
            return;
        poll_timer_.expires_after(pause);
        poll_timer_.async_wait([this](const asio::error_code& error) {
            if (error || stopping_)
                return;
            hub_.rescan(false);
            schedule_poll();
        });
    }

    void after_change()
    {
        if (hub_.found_count() != found_before_) {
            found_before_ = hub_.found_count();
            fix_power_saving();
        }
        if (!polling_ && !stopping_ && away_rescan_milliseconds() > 0 && hub_.has_absent_controllers() &&
            poll_timer_.expiry() < std::chrono::steady_clock::now())
            schedule_poll();
    }

    // The power-saving settings, whenever controllers may have appeared; the
    // message, where the rights are missing, once.
    void fix_power_saving()
    {
        const auto registry = system_registry();
        if (!registry)
            return;
        std::FILE* message = std::tmpfile();
        if (message == nullptr)
            return;
        disable_usb_power_saving(*registry, message);
        if (std::ftell(message) > 0 && !power_message_said_) {
            power_message_said_ = true;
            say_(std::string(REGISTRY_WRITE_FAILED_MESSAGE) +
                 " (the controllers' USB power saving stays on: run setoutputs once as administrator)");
        }
        std::fclose(message);
    }

    // A request to end: the end begins, or, when it is under way (the last
    // state at the end of input), it is hurried to the usual deadline.
    void asked_to_stop()
    {
        if (stopping_) {
            hub_.hurry_stop(STOP_DEADLINE);
            return;
        }
        stop(SERVE_DONE, "asked to stop");
    }

    // A client's `stop`: the same end as SIGTERM's.
    void client_asked_to_stop()
    {
        if (stopping_) {
            hub_.hurry_stop(STOP_DEADLINE);
            return;
        }
        stop(SERVE_DONE, "a client asked to stop");
    }

    // The end, in the reverse order of the start: no more requests, then
    // each controller's last state and close, each within the deadline.
    void stop(int status, const std::string& why, std::chrono::milliseconds deadline = STOP_DEADLINE)
    {
        if (stopping_)
            return;
        stopping_ = true;
        status_ = status;
        if (!why.empty())
            say_(why + ": stopping");
        poll_timer_.cancel();
        accept_pause_.cancel();
        rules_timer_.cancel();
        close_local_listener(listener_);
        clients_.close_all();
        stop_panel(panel_);
        // What the front ends drove goes off with the controllers' last
        // writes, and the broker is told of those writes once they are done.
        stop_front_ends(front_ends_);
        stop_mqtt_commands(mqtt_);
        remove_panel_file();
        if (events_)
            stop_device_notices(*events_);
        hub_.stop(options_.off_at_exit, deadline, [this](const Hub::StopOutcome& outcome) {
            settled_ = outcome.all_finished;
            // MQTT's goodbye (what the controllers took last, then
            // `offline`) began with the hub's notice of the end.
            mqtt_stop_began_ = std::chrono::steady_clock::now();
            if (keeper_ && !keeper_->finish(STATE_DEADLINE)) {
                say_("the states were not kept at the end: the disk did not take them within " +
                     std::to_string(STATE_DEADLINE.count()) + " ms");
                settled_ = false;
            }
            // At the end of input, 0 says that every controller attached
            // took the last state.
            if (input_ended_ && !outcome.all_delivered && status_ == SERVE_DONE) {
                say_("not every controller took the last state");
                status_ = SERVE_NOT_DELIVERED;
            }
            loop_.stop();
        });
    }

    const ServeOptions& options_;
    HubLog say_;
    std::string endpoint_;
    std::string panel_file_;
    std::string panel_file_text_;
    asio::io_context loop_{1};
    HidControllerLink link_;
    NativeString mapping_path_;
    bool has_mapping_path_ = false;
    FileWatchHolder mapping_watch_;
    OutputMap mapping_;  // the file's map over the default one, while watched
    bool mapping_looked_ = false;  // in the handler under way
    Hub hub_;
    LineClients clients_;
    LocalListenerHolder listener_;
    LocalListenerHolder panel_claim_;
    PanelServerHolder panel_;
    FrontEnds front_ends_;  // MAME's follower, the DMX receiver
    MqttBridgeHolder mqtt_;
    std::string state_path_;
    FileClaim state_claim_;  // before the keeper: it outlives its writes
    bool state_claimed_ = false;
    std::unique_ptr<StateKeeper> keeper_;
    ProcessEventsHolder events_;
    asio::steady_timer poll_timer_;
    asio::steady_timer accept_pause_;
    std::string rules_shown_;  // the rules file's path, as the log shows it
    FileWatchHolder rules_watch_;  // empty where the system gives no notices
    std::pair<std::filesystem::file_time_type, std::uintmax_t> rules_stamp_{};
    bool rules_changing_ = false;  // its stamp changed at the last check
    OutputRulesFile rules_file_ = OutputRulesFile::missing;
    std::string rules_text_;  // as last read
    asio::steady_timer rules_timer_;
    bool polling_ = false;
    std::uint64_t found_before_ = 0;
    bool power_message_said_ = false;
    bool out_of_descriptors_said_ = false;
    bool stopping_ = false;
    bool input_ended_ = false;
    std::chrono::steady_clock::time_point mqtt_stop_began_{};
    bool settled_ = true;
    int status_ = SERVE_DONE;
};

} // namespace

int run_serve(int argc, char** argv)
{
    ServeOptions options;
    const int early = parse_options(argc, argv, options);
    if (early >= 0)
        return early;

    std::filesystem::path log_file;
    auto log_holder = log_goes_to_file(log_file) ? std::make_unique<ServerLog>(log_file, LOG_FILE_LIMIT)
                                                 : std::make_unique<ServerLog>(stderr);
    ServerLog& log = *log_holder;
    int status = SERVE_FAILED;
    bool settled = true;
    auto server = std::make_unique<Server>(options, log);
    try {
        status = server->run();
        settled = server->settled();
    } catch (const std::exception& error) {
        // Nothing of ours throws; the libraries may (out of memory).
        log.line(std::string("stopped by an error it cannot recover from: ") + error.what());
        status = SERVE_FAILED;
        settled = false;
    }
    log.line(status == SERVE_DONE ? "stopped" : "stopped with exit status " + std::to_string(status));
    // A controller stuck in a write cannot be waited for: the process ends
    // without it.
    if (!settled) {
        log.finish(LOG_DEADLINE);
        stop_request_done();
        end_process_now(status);
    }
    server.reset();
    if (!log.finish(LOG_DEADLINE))
        end_process_now(status);
    stop_request_done();
    return status;
}
