#include "serve/core/hub.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../fake_controller_link.h"
#include "../hub_views.h"
#include "../loop_test.h"

namespace {

using namespace std::chrono_literals;

OutputReport report_of(const std::string& digits, const OutputMap* map = nullptr)
{
    OutputMap identity;
    reset_output_map(identity);
    return make_output_report(OutputCommand{build_output_mask(digits, map != nullptr ? *map : identity), 0});
}

OutputReport report_of_mask(OutputMask mask)
{
    return make_output_report(OutputCommand{mask, 0});
}

// The hub on a loop that the test runs itself, on its own thread, between
// its steps.
class HubTest : public ::testing::Test {
protected:
    std::string send(const std::string& line) { return hub_.answer(parse_request(line)); }

    // Runs the loop until `done` holds, or `timeout` passed.
    template <typename Condition>
    bool run_until(Condition done, std::chrono::milliseconds timeout = 2000ms)
    {
        return run_loop_until(loop_, done, timeout);
    }
    void scan(bool device_notice = false)
    {
        const int before = hub_.scans();
        hub_.rescan(device_notice);
        ASSERT_TRUE(run_until([&] { return hub_.scans() > before; }));
    }
    // Until every controller listed is open.
    void scan_and_open()
    {
        scan();
        ASSERT_TRUE(run_until([&] {
            for (const ControllerView& view : hub_.controllers()) {
                if (view.status == ControllerStatus::opening || view.status == ControllerStatus::closing)
                    return false;
            }
            return true;
        }));
    }
    // Until the controller's last report is `report`, and the hub knows.
    bool shows(const std::string& path, const OutputReport& report)
    {
        return run_until([&] {
            const auto reports = link_.device(path).reports;
            const ControllerView view = view_of(path);
            return !reports.empty() && reports.back() == report && view.has_written &&
                   make_output_report(OutputCommand{view.written, 0}) == report;
        });
    }
    // The end, begun: stopped() says when it is done, with its outcome in
    // outcome_.
    void begin_stop(bool off, std::chrono::milliseconds deadline)
    {
        hub_.stop(off, deadline, [this](const Hub::StopOutcome& outcome) {
            stopped_ = true;
            outcome_ = outcome;
        });
    }
    bool stopped(std::chrono::milliseconds timeout = 3000ms)
    {
        return run_until([&] { return stopped_; }, timeout);
    }
    ControllerView view_of(const std::string& path)
    {
        for (const ControllerView& view : hub_.controllers()) {
            if (view.path == path)
                return view;
        }
        return ControllerView{};
    }
    std::vector<std::string> log()
    {
        std::lock_guard<std::mutex> lock(log_mutex_);
        return log_;
    }

    FakeControllerLink link_;
    asio::io_context loop_;
    bool stopped_ = false;
    Hub::StopOutcome outcome_;
    OutputMap map_ = [] {
        OutputMap identity;
        reset_output_map(identity);
        return identity;
    }();
    std::vector<std::string> log_;
    std::mutex log_mutex_;
    Hub hub_{loop_, link_, [this](OutputMap& map) { map = map_; },
             [this](const std::string& line) {
                 std::lock_guard<std::mutex> lock(log_mutex_);
                 log_.push_back(line);
             }};
};

// A burst of states, one controller slow: each gets whole reports of states
// that were sent, in the order sent, and ends with the last one; the fast
// one is not held up by the slow one.
TEST_F(HubTest, BurstWithASlowControllerEndsWithTheLastState)
{
    link_.attach("fast", L"F");
    link_.attach("slow", L"S");
    link_.change("slow", [](FakeControllerLink::Device& device) { device.write_time = 2ms; });
    scan_and_open();

    std::vector<std::string> states;
    for (int i = 0; i < 2000; ++i)
        states.push_back(std::to_string(i * 7919 % 100000));
    for (const std::string& state : states) {
        ASSERT_EQ(send(state), "ok 2");
        loop_.poll();
    }
    std::vector<OutputReport> sent;
    for (const std::string& state : states)
        sent.push_back(report_of(state));
    for (const char* path : {"fast", "slow"}) {
        ASSERT_TRUE(shows(path, sent.back())) << path;
        std::size_t position = 0;
        for (const OutputReport& report : link_.device(path).reports) {
            while (position < sent.size() && sent[position] != report)
                ++position;
            ASSERT_LT(position, sent.size()) << path << ": a report that was never sent, or out of order";
        }
    }
    EXPECT_LT(link_.device("slow").reports.size(), states.size()) << "the slow controller skipped no state";
}

TEST_F(HubTest, AStalledControllerHoldsUpNoOther)
{
    link_.attach("stalled", L"A");
    link_.attach("other", L"B");
    scan_and_open();
    link_.change("stalled", [](FakeControllerLink::Device& device) { device.held = true; });
    for (const char* state : {"1", "2", "3"})
        EXPECT_EQ(send(state), "ok 2");
    EXPECT_TRUE(shows("other", report_of("3")));
    EXPECT_TRUE(link_.device("stalled").reports.empty());
    // Released, it catches up with the newest state at once.
    link_.change("stalled", [](FakeControllerLink::Device& device) { device.held = false; });
    EXPECT_TRUE(shows("stalled", report_of("3")));
    EXPECT_LE(link_.device("stalled").reports.size(), 2u);
}

TEST_F(HubTest, NamedStatesBySerialOrPathAndTheCommonState)
{
    link_.attach("/dev/hidraw0", L"VOC0");
    link_.attach("/dev/hidraw1", L"VOC1");
    scan_and_open();
    EXPECT_EQ(send("@VOC1 3"), "ok 1");
    EXPECT_EQ(send("@/dev/hidraw0 1"), "ok 1");
    EXPECT_EQ(send("@VOC7 2"), "ok 0");  // absent: kept for when it comes
    EXPECT_TRUE(shows("/dev/hidraw1", report_of("3")));
    EXPECT_TRUE(shows("/dev/hidraw0", report_of("1")));

    // The named controller appears and gets its state; the others keep theirs.
    link_.attach("/dev/hidraw7", L"VOC7");
    scan_and_open();
    EXPECT_TRUE(shows("/dev/hidraw7", report_of("2")));
    const std::string padding(31, '0');
    EXPECT_EQ(send("?"), "controller open /dev/hidraw0 state=1" + padding + " serial=VOC0\n"
                         "controller open /dev/hidraw1 state=3" + padding + " serial=VOC1\n"
                         "controller open /dev/hidraw7 state=2" + padding + " serial=VOC7\n"
                         "rules none\n"
                         "ok 3");

    // A common state is newer than every named one: it replaces them all,
    // also for a controller that comes later.
    EXPECT_EQ(send("12"), "ok 3");
    link_.attach("/dev/hidraw9", L"VOC9");
    scan_and_open();
    for (const char* path : {"/dev/hidraw0", "/dev/hidraw1", "/dev/hidraw7", "/dev/hidraw9"})
        EXPECT_TRUE(shows(path, report_of("12"))) << path;
}

// Per-signal requests change only their signals, whoever set the others;
// the newest request per signal wins; a state sets all 64.
TEST_F(HubTest, PerSignalRequestsKeepEveryOtherSignal)
{
    const auto s1 = [](int output) { return signal1_bit(output - 1); };
    const auto s2 = [](int output) { return signal2_bit(output - 1); };
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        OutputMask voc0;
        OutputMask voc1;
    };
    const Case cases[] = {
        {"a signal on top of a state", {"1002", "17.1=1"}, s1(1) | s2(4) | s1(17), s1(1) | s2(4) | s1(17)},
        {"a signal off in a state", {"33", "2.2=0"}, s1(1) | s2(1) | s1(2), s1(1) | s2(1) | s1(2)},
        {"both signals as a digit", {"5=3", "5.2=0"}, s1(5), s1(5)},
        {"several terms, one request", {"1.1=1 2.2=1 32=3"}, s1(1) | s2(2) | s1(32) | s2(32),
         s1(1) | s2(2) | s1(32) | s2(32)},
        {"a named signal on top of the common ones", {"3.1=1", "@VOC1 3.2=1"}, s1(3), s1(3) | s2(3)},
        {"a common signal newer than a named one", {"@VOC1 3.2=1", "3.2=0", "4.1=1"}, s1(4), s1(4)},
        {"a state replaces named signals", {"@VOC1 17.1=1", "0"}, 0, 0},
        {"two clients, different signals", {"@VOC0 1.1=1", "@/dev/hidraw0 2.1=1"}, s1(1) | s1(2), 0},
        {"outputs are physical: the mapping file routes states only", {"001", "3.1=1"}, s1(17) | s1(3),
         s1(17) | s1(3)},
        {"a refused line changes nothing", {"7=3", "7=0 40.1=1", "7.1=0 7.1=1"}, s1(7) | s2(7), s1(7) | s2(7)},
    };
    map_[2] = 16;  // channel 3 drives output 17
    for (const Case& c : cases) {
        FakeControllerLink link;
        asio::io_context loop;
        Hub hub(loop, link, [this](OutputMap& map) { map = map_; }, [](const std::string&) {});
        link.attach("/dev/hidraw0", L"VOC0");
        link.attach("/dev/hidraw1", L"VOC1");
        hub.rescan(false);
        ASSERT_TRUE(run_loop_until(loop, [&] { return all_open(hub, 2); }, 2000ms)) << c.name;
        for (const std::string& line : c.lines)
            hub.answer(parse_request(line));
        for (const auto& [path, mask] : {std::pair{"/dev/hidraw0", c.voc0}, std::pair{"/dev/hidraw1", c.voc1}}) {
            const bool addressed = mask != 0 || !link.device(path).reports.empty();
            EXPECT_TRUE(run_loop_until(loop, [&] {
                const auto reports = link.device(path).reports;
                return addressed ? !reports.empty() && reports.back() == report_of_mask(mask) : true;
            }, 2000ms)) << c.name << ": " << path;
        }
    }
}

TEST_F(HubTest, OneReportPerControllerForOneLineAndNothingForTheUnaddressed)
{
    link_.attach("a", L"A");
    link_.attach("b", L"B");
    scan_and_open();
    EXPECT_EQ(send("@A 1.1=1 2.2=1 3=3 4=0"), "ok 1");
    EXPECT_TRUE(shows("a", report_of_mask(signal1_bit(0) | signal2_bit(1) | signal1_bit(2) | signal2_bit(2))));
    run_until([] { return false; }, 100ms);
    EXPECT_EQ(link_.device("a").reports.size(), 1u);
    // Nothing was said about b: it is left as it is, and shows no state.
    EXPECT_TRUE(link_.device("b").reports.empty());
    EXPECT_EQ(send("?"), "controller open a state=1230" + std::string(28, '0') +
                             " serial=A\ncontroller open b state=none serial=B\nrules none\nok 2");
}

// A controller that refuses every write is tried again after pauses that
// double, not in a loop; `?` says it is failing and shows no state it never
// took; a device notice tries it at once; once it takes writes it says so.
TEST_F(HubTest, RefusingWritesIsTriedAgainAtGrowingPauses)
{
    link_.attach("a", L"A");
    link_.change("a", [](FakeControllerLink::Device& device) { device.failing = true; });
    scan_and_open();
    EXPECT_EQ(send("1"), "ok 1");
    run_until([] { return false; }, 1600ms);
    // Tried at 0, 0.1, 0.3, 0.7 and 1.5 s.
    const int opens = link_.device("a").opens;
    EXPECT_GE(opens, 4);
    EXPECT_LE(opens, 6);
    const std::string listing = send("?");
    EXPECT_EQ(listing.rfind("controller failing a state=none serial=A next-try-in=", 0), 0u) << listing;
    EXPECT_NE(listing.find(" error=refuses writes"), std::string::npos) << listing;

    link_.change("a", [](FakeControllerLink::Device& device) { device.failing = false; });
    scan(true);  // the system reports a device: tried at once
    EXPECT_TRUE(shows("a", report_of("1")));
    EXPECT_LT(link_.device("a").opens, opens + 2);
    const auto lines = log();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.rfind("controller failing: a", 0) == 0; }),
              1);
    EXPECT_EQ(lines.back(), "controller working again: a");
}

TEST_F(HubTest, RefusingToBeOpenedIsFailingNotLost)
{
    link_.attach("a", L"A");
    link_.change("a", [](FakeControllerLink::Device& device) { device.refuses_open = true; });
    scan();
    ASSERT_TRUE(run_until([&] { return view_of("a").status == ControllerStatus::failing; }));
    EXPECT_EQ(send("?").rfind("controller failing a state=none serial=A next-try-in=", 0), 0u);
    EXPECT_NE(send("?").find("error=refuses to be opened: refused by the stand-in"), std::string::npos);
    link_.change("a", [](FakeControllerLink::Device& device) { device.refuses_open = false; });
    ASSERT_TRUE(run_until([&] { return view_of("a").status == ControllerStatus::open; }));
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "controller failing: a: refuses to be opened: refused by the stand-in; tried again in 0.1 s, "
                         "then at longer pauses up to 5.0 s, and whenever a device is plugged in",
                         "controller found: a (serial number A)"}));
}

// Unplugged and plugged back: closed, opened again and given the current
// state.
TEST_F(HubTest, ControllersComeBackWithTheCurrentState)
{
    link_.attach("a", L"A");
    link_.attach("b", L"B");
    scan_and_open();
    send("1");
    EXPECT_TRUE(shows("a", report_of("1")));
    link_.detach("a");
    scan();
    ASSERT_TRUE(run_until([&] { return view_of("a").status == ControllerStatus::absent; }));
    EXPECT_EQ(link_.device("a").closes, 1);
    EXPECT_EQ(send("2"), "ok 1");
    EXPECT_EQ(send("?").rfind("controller absent a state=1" + std::string(31, '0'), 0), 0u);
    link_.attach("a", L"A");
    scan();
    EXPECT_TRUE(shows("a", report_of("2")));
    EXPECT_TRUE(shows("b", report_of("2")));
}

// A controller that vanishes inside a write holds up nothing: the hub
// closes it once that write returns, and the other controller goes on.
TEST_F(HubTest, ControllerGoneMidWriteHoldsUpNothing)
{
    link_.attach("a", L"A");
    link_.attach("b", L"B");
    scan_and_open();
    link_.change("a", [](FakeControllerLink::Device& device) { device.held = true; });
    send("1");
    link_.detach("a");
    scan();
    EXPECT_EQ(view_of("a").status, ControllerStatus::closing);
    EXPECT_EQ(send("2"), "ok 1");
    EXPECT_TRUE(shows("b", report_of("2")));

    link_.change("a", [](FakeControllerLink::Device& device) { device.held = false; });
    ASSERT_TRUE(run_until([&] { return view_of("a").status == ControllerStatus::absent; }));
    link_.attach("a", L"A");
    scan();
    EXPECT_TRUE(shows("a", report_of("2")));
    EXPECT_EQ(link_.device("a").opens, 2);
}

// Names for controllers that are not here are kept up to a limit, so that
// no client can make the server hold more and more; a present controller's
// name is always taken, and a state without a name forgets them all.
TEST_F(HubTest, NamesForAbsentControllersAreKeptUpToALimit)
{
    link_.attach("a", L"A");
    scan_and_open();
    for (std::size_t i = 0; i < MAX_ABSENT_NAMES; ++i)
        ASSERT_EQ(send("@absent" + std::to_string(i) + " 1.1=1"), "ok 0") << i;
    EXPECT_EQ(send("@absent0 1.2=1"), "ok 0");  // one kept already
    EXPECT_EQ(send("@one-more 1").rfind("error: 1024 names are kept already", 0), 0u);
    EXPECT_EQ(send("@A 3"), "ok 1");
    EXPECT_TRUE(shows("a", report_of("3")));
    EXPECT_EQ(send("0"), "ok 1");
    EXPECT_EQ(send("@one-more 1"), "ok 0");
}

TEST_F(HubTest, MappingFileReadForEachState)
{
    link_.attach("a", L"A");
    scan_and_open();
    send("1");
    EXPECT_TRUE(shows("a", report_of("1")));
    map_[0] = 16;  // channel 1 now drives output 17
    send("1");
    EXPECT_TRUE(shows("a", report_of("1", &map_)));
    EXPECT_NE(report_of("1"), report_of("1", &map_));
}

// The end: each controller gets its last state (all off with --off-at-exit)
// and is closed; a stalled one holds up no other, and only it is named as
// stalled.
TEST_F(HubTest, StopWritesTheLastStateAndNamesOnlyAStalledController)
{
    link_.attach("a", L"A");
    link_.attach("b", L"B");
    link_.attach("c", L"C");
    link_.change("c", [](FakeControllerLink::Device& device) { device.refuses_open = true; });
    scan_and_open();
    send("33");
    EXPECT_TRUE(shows("b", report_of("33")));
    link_.change("b", [](FakeControllerLink::Device& device) { device.held = true; });
    send("1");  // b is stuck in this write
    const auto start = std::chrono::steady_clock::now();
    begin_stop(true, 300ms);
    ASSERT_TRUE(stopped());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(outcome_.all_finished);
    EXPECT_FALSE(outcome_.all_delivered);
    EXPECT_EQ(link_.device("a").reports.back(), report_of(""));
    EXPECT_EQ(link_.device("a").closes, 1);
    const auto lines = log();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.rfind("controller stalled: ", 0) == 0; }),
              1);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "controller stalled: b: its last call did not return within 0.3 s; left to the system"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "controller closed: a (showing " + std::string(32, '0') + ")"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "controller closed: c: it did not take its last state"),
              lines.end());
    link_.change("b", [](FakeControllerLink::Device& device) { device.held = false; });
}

TEST_F(HubTest, StopKeepsTheStateByDefault)
{
    link_.attach("a", L"A");
    scan_and_open();
    send("12");
    begin_stop(false, 1s);
    ASSERT_TRUE(stopped());
    EXPECT_TRUE(outcome_.all_finished && outcome_.all_delivered);
    EXPECT_EQ(link_.device("a").reports.back(), report_of("12"));
    EXPECT_EQ(link_.open_handles(), 0);
}

// A walk's step on a controller no request addressed, the walk ended just
// as the end begins, its step still being written: the controller ends
// showing what the requests say (nothing: all off), not the step.
TEST_F(HubTest, StopRightAfterAWalkEndsWithoutItsStep)
{
    link_.attach("a", L"A");
    scan_and_open();
    link_.change("a", [](FakeControllerLink::Device& device) { device.write_time = 100ms; });
    ASSERT_TRUE(hub_.show_walk("A", OutputMask{1} << 31));
    // The worker is in the step's write by then.
    std::this_thread::sleep_for(30ms);
    hub_.show_walk("A", std::nullopt);
    begin_stop(false, 1s);
    ASSERT_TRUE(stopped());
    ASSERT_FALSE(link_.device("a").reports.empty());
    EXPECT_EQ(link_.device("a").reports.back(), make_output_report(OutputCommand{0, 0}));
}

// All off at the end, whatever the loop has seen of the writes under way:
// a state handed on just before the stop, not yet known to be written, is
// followed by all off.
TEST_F(HubTest, StopSwitchesOffAStateStillOnItsWay)
{
    link_.attach("a", L"A");
    scan_and_open();
    send("0");
    ASSERT_TRUE(shows("a", report_of("0")));
    link_.change("a", [](FakeControllerLink::Device& device) { device.write_time = 20ms; });
    send("1111");  // handed on, not yet written
    begin_stop(true, 2s);
    ASSERT_TRUE(stopped());
    EXPECT_EQ(link_.device("a").reports.back(), report_of("0"));
    EXPECT_TRUE(outcome_.all_finished);
    EXPECT_TRUE(outcome_.all_delivered);
}

// A controller that refuses writes when the end comes, and takes them again
// before its time is up, ends all off; one that still refuses is said.
TEST_F(HubTest, StopGivesAFailingControllerItsLastStateWhenItRecovers)
{
    link_.attach("a", L"A");
    link_.attach("b", L"B");
    scan_and_open();
    send("3");
    ASSERT_TRUE(shows("a", report_of("3")));
    ASSERT_TRUE(shows("b", report_of("3")));
    link_.change("a", [](FakeControllerLink::Device& device) { device.failing = true; });
    send("33");
    ASSERT_TRUE(run_until([&] { return view_of("a").status == ControllerStatus::failing; }));
    link_.change("a", [](FakeControllerLink::Device& device) {
        device.failing = false;
        device.refuses_open = true;
    });
    begin_stop(true, 2s);
    run_until([] { return false; }, 250ms);
    link_.change("a", [](FakeControllerLink::Device& device) { device.refuses_open = false; });
    ASSERT_TRUE(stopped());
    EXPECT_EQ(link_.device("a").reports.back(), report_of(""));
    EXPECT_EQ(link_.device("b").reports.back(), report_of(""));
    EXPECT_TRUE(outcome_.all_delivered);
    EXPECT_EQ(link_.open_handles(), 0);
}

// A controller whose open hangs at the start holds up the first requests
// for a second at most; the others are written at once, and it gets the
// state when it opens.
TEST_F(HubTest, AHungOpenAtTheStartHoldsUpNoRequestForLong)
{
    link_.attach("hung", L"H");
    link_.attach("healthy", L"G");
    link_.change("hung", [](FakeControllerLink::Device& device) { device.open_held = true; });
    bool serving = false;
    hub_.after_first_scan([&] { serving = true; });
    const auto start = std::chrono::steady_clock::now();
    hub_.rescan(true);
    ASSERT_TRUE(run_until([&] { return serving; }, 3000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, FIRST_OPEN_WAIT + 500ms);
    EXPECT_EQ(send("1111"), "ok 1");
    EXPECT_TRUE(shows("healthy", report_of("1111")));
    link_.change("hung", [](FakeControllerLink::Device& device) { device.open_held = false; });
    EXPECT_TRUE(shows("hung", report_of("1111")));
}

// A request reaches exactly the controller it names: a second unit with the
// same serial number, plugged in later, is named by its path and takes
// nothing meant for the first.
TEST_F(HubTest, ASecondControllerWithTheSameSerialNumberTakesNothingOfTheFirst)
{
    link_.attach("first", L"SI0");
    scan_and_open();
    EXPECT_EQ(send("@SI0 1.1=1"), "ok 1");
    EXPECT_TRUE(shows("first", report_of_mask(signal1_bit(0))));
    link_.attach("second", L"SI0");
    scan_and_open();
    EXPECT_EQ(view_of("second").name, "second");
    EXPECT_EQ(send("@SI0 1.1=0"), "ok 1");
    EXPECT_TRUE(shows("first", report_of_mask(0)));
    EXPECT_EQ(send("@second 2.2=1"), "ok 1");
    EXPECT_TRUE(shows("second", report_of_mask(signal2_bit(1))));
    EXPECT_EQ(link_.device("second").reports.size(), 1u);
    EXPECT_EQ(link_.device("first").reports.back(), report_of_mask(0));
}

// Another serial number at a controller's path, while it is open: it shows
// what its new name should.
TEST_F(HubTest, AControllerWhoseSerialNumberChangesGetsTheStateOfItsNewName)
{
    link_.attach("a", L"X");
    scan_and_open();
    EXPECT_EQ(send("@Y 3"), "ok 0");
    link_.attach("a", L"Y");
    scan();
    EXPECT_TRUE(shows("a", report_of("3")));
}

// A pulse's edges, each on time, on both controllers; signals blinking from
// one line change in one report each time; a plain request ends a blink.
TEST_F(HubTest, PulsesAndBlinksAreWrittenOnTimeAndEndWhenSetAgain)
{
    link_.attach("a", L"A");
    link_.attach("b", L"B");
    scan_and_open();
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(send("17.1=1/200ms"), "ok 2");
    EXPECT_TRUE(shows("a", report_of_mask(signal1_bit(16))));
    EXPECT_NE(send("?").find(" pending=17.1:pulse:off-in-"), std::string::npos);
    EXPECT_TRUE(shows("a", report_of_mask(0)));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 200ms);
    EXPECT_TRUE(shows("b", report_of_mask(0)));
    EXPECT_EQ(link_.device("b").reports.size(), 2u);
    EXPECT_EQ(send("?").find("pending="), std::string::npos);

    const OutputMask both = signal1_bit(0) | signal2_bit(4);
    EXPECT_EQ(send("@A 1.1=blink/50ms 5.2=blink/50ms"), "ok 1");
    ASSERT_TRUE(run_until([&] { return link_.device("a").reports.size() >= 8; }));
    EXPECT_EQ(send("@A 1.1=0"), "ok 1");
    ASSERT_TRUE(run_until([&] { return hub_.controllers()[0].pending.size() == 1; }));
    const std::vector<OutputReport> reports = link_.device("a").reports;
    for (std::size_t i = 2; i < 8; ++i)
        EXPECT_EQ(reports[i], report_of_mask(i % 2 == 0 ? both : 0)) << i;
    // 5.2 blinks on alone.
    ASSERT_TRUE(run_until([&] { return link_.device("a").reports.back() == report_of_mask(signal2_bit(4)); }));
    EXPECT_EQ(send("@A 5=0"), "ok 1");
    EXPECT_TRUE(shows("a", report_of_mask(0)));
    const std::size_t count = link_.device("a").reports.size();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(send("?").find("pending="), std::string::npos);
    EXPECT_EQ(link_.device("a").reports.size(), count);
    EXPECT_EQ(link_.device("b").reports.size(), 2u);
}

// A timed edge shorter than a slow write before it still reaches the
// controller, in a report of its own before what undoes it: a pulse, and a
// blink's time on. Behind a write that hangs, a fast blink keeps no more
// than a few reports waiting, and the newest state arrives last.
TEST_F(HubTest, ATimedEdgeShorterThanASlowWriteStillReachesTheController)
{
    const OutputMask before = signal1_bit(4);
    const OutputMask timed = signal1_bit(16);
    struct Case {
        const char* name;
        const char* line;
    };
    const Case cases[] = {
        {"a pulse", "17.1=1/100ms"},
        {"a blink's time on", "17.1=blink/50ms,400ms"},
    };
    for (const Case& c : cases) {
        FakeControllerLink link;
        asio::io_context loop;
        Hub hub(loop, link, [](OutputMap& map) { reset_output_map(map); }, [](const std::string&) {});
        link.attach("a", L"A");
        hub.rescan(false);
        ASSERT_TRUE(run_loop_until(loop, [&] { return hub.controllers().size() == 1 &&
                                                      hub.controllers()[0].status == ControllerStatus::open; },
                                   2000ms)) << c.name;
        link.change("a", [](FakeControllerLink::Device& device) { device.write_time = 300ms; });
        hub.answer(parse_request("5=1"));  // taken at once, written for 0.3 s
        run_loop_until(loop, [] { return false; }, 20ms);
        EXPECT_EQ(hub.answer(parse_request(c.line)), "ok 1") << c.name;
        ASSERT_TRUE(run_loop_until(loop, [&] { return link.device("a").reports.size() >= 2; }, 2000ms)) << c.name;
        hub.answer(parse_request("17.1=0"));
        ASSERT_TRUE(run_loop_until(loop, [&] { return link.device("a").reports.back() == report_of_mask(before); },
                                   3000ms)) << c.name;
        const std::vector<OutputReport> reports = link.device("a").reports;
        EXPECT_EQ(reports[0], report_of_mask(before)) << c.name;
        EXPECT_EQ(reports[1], report_of_mask(before | timed)) << c.name;
    }

    link_.attach("a", L"A");
    scan_and_open();
    link_.change("a", [](FakeControllerLink::Device& device) { device.held = true; });
    send("1");
    send("17.1=blink/10ms");
    run_until([] { return false; }, 300ms);
    send("17.1=0 2=1");
    link_.change("a", [](FakeControllerLink::Device& device) { device.held = false; });
    EXPECT_TRUE(shows("a", report_of_mask(signal1_bit(0) | signal1_bit(1))));
    EXPECT_LE(link_.device("a").reports.size(), 4u);
}

// A blink for a controller that is not here takes no edges while it is
// away; once it comes, it blinks on.
TEST_F(HubTest, ABlinkForAControllerAwayRunsOnceItComes)
{
    link_.attach("a", L"A");
    scan_and_open();
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(send("@B 3.1=blink/100ms"), "ok 0");
    run_until([] { return false; }, 250ms);
    link_.attach("b", L"B");
    scan_and_open();
    ASSERT_TRUE(run_until([&] { return link_.device("b").reports.size() >= 3; }));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 350ms);  // back at 250 ms: on, off at 300, on at 400
    const std::vector<OutputReport> reports = link_.device("b").reports;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_TRUE(reports[i] == report_of_mask(0) || reports[i] == report_of_mask(signal1_bit(2))) << i;
        if (i > 0) {
            EXPECT_NE(reports[i], reports[i - 1]) << i;
        }
    }
    EXPECT_TRUE(link_.device("a").reports.empty());
}

// Unplugged during a pulse: back after its end, it is given the end.
TEST_F(HubTest, AControllerBackAfterAPulsesEndGetsTheEnd)
{
    link_.attach("a", L"A");
    scan_and_open();
    send("1.1=1 2.1=1/150ms");
    EXPECT_TRUE(shows("a", report_of_mask(signal1_bit(0) | signal1_bit(1))));
    link_.detach("a");
    scan();
    ASSERT_TRUE(run_until([&] { return view_of("a").status == ControllerStatus::absent; }));
    std::this_thread::sleep_for(200ms);
    link_.attach("a", L"A");
    scan();
    EXPECT_TRUE(shows("a", report_of_mask(signal1_bit(0))));
}

// States restored come before any request, each name's; a state for every
// controller (an older file's) lights none, not even one plugged in later.
// What is kept again is each state as it will settle.
TEST_F(HubTest, RestoredStatesAndTheStatesKeptAgain)
{
    link_.attach("a", L"A");
    link_.attach("b", L"B");
    hub_.switch_off_unaddressed();
    hub_.restore({{"", signal1_bit(5)}, {"B", signal1_bit(7)}});
    scan_and_open();
    EXPECT_TRUE(shows("a", report_of_mask(0)));
    EXPECT_TRUE(shows("b", report_of_mask(signal1_bit(7))));
    link_.attach("c", L"C");
    scan_and_open();
    EXPECT_TRUE(shows("c", report_of_mask(0)));
    send("@B 9.1=1/10s 10.1=blink");
    const std::vector<SavedState> kept = hub_.states_to_keep();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].name, "B");
    EXPECT_EQ(kept[0].mask, signal1_bit(7));  // the pulse as it ends, the blink off
    for (const char* path : {"a", "c"})
        EXPECT_EQ(link_.device(path).reports.size(), 1u) << path;
}

// A state for every controller is kept in each serial number's state, and
// only there; what a front end with an end rule of its own drove (DMX,
// MAME) is kept off, what a client set after it as set.
TEST_F(HubTest, WhatIsKeptForEachSerialNumber)
{
    link_.attach("a", L"A");
    link_.attach("a2", L"A");  // a second unit: named by its path
    link_.attach("n", L"");
    scan_and_open();
    send("1=3 2=3");
    send("@a2 0");
    Request driven = parse_request("@A 3.1=1 4.1=1 1.1=0");
    driven.may_be_kept = false;
    EXPECT_EQ(hub_.answer(driven), "ok 1");
    send("@A 4.1=1");
    EXPECT_TRUE(shows("a", report_of_mask(signal2_bit(0) | signal1_bit(1) | signal2_bit(1) | signal1_bit(2) |
                                          signal1_bit(3))));
    const std::vector<SavedState> kept = hub_.states_to_keep();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].name, "A");
    EXPECT_EQ(kept[0].mask, signal2_bit(0) | signal1_bit(1) | signal2_bit(1) | signal1_bit(3));
}

TEST_F(HubTest, UnaddressedControllersAreWrittenOffOnlyWhenAsked)
{
    link_.attach("a", L"A");
    scan_and_open();
    run_until([] { return false; }, 100ms);
    EXPECT_TRUE(link_.device("a").reports.empty());
    hub_.switch_off_unaddressed();
    link_.attach("b", L"B");
    scan_and_open();
    EXPECT_TRUE(shows("b", report_of_mask(0)));
}

// What is kept for the next start: one state per serial number, also for a
// controller back under another path (its old record stays, absent, with
// its name); none for a controller named by its path, which another unit may
// take after a restart.
TEST_F(HubTest, StatesAreKeptByTheirSerialNumbersOnly)
{
    link_.attach("a", L"A");
    link_.attach("b", L"");
    scan_and_open();
    EXPECT_EQ(view_of("b").name, "b");
    send("@A 1.1=1");
    send("@b 2.1=1");
    link_.detach("a");
    scan();
    ASSERT_TRUE(run_until([&] { return view_of("a").status == ControllerStatus::absent; }));
    link_.attach("a2", L"A");
    scan_and_open();
    EXPECT_TRUE(shows("a2", report_of_mask(signal1_bit(0))));
    const std::vector<SavedState> kept = hub_.states_to_keep();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].name, "A");
    EXPECT_EQ(kept[0].mask, signal1_bit(0));
}

} // namespace

// Each change notice says what changed: a request's name and the signals it
// set, a timer's edge by the controller whose signals it changed, a report
// taken by the controller that took it, a controller's coming and going.
TEST_F(HubTest, ChangeNoticesSayWhichControllerAndWhichSignals)
{
    std::vector<ChangeNotice> notices;
    const int number = hub_.on_change([&](const ChangeNotice& notice) { notices.push_back(notice); });
    const auto count = [&](ChangeKind kind, const std::string& controller, OutputMask signals) {
        return std::count_if(notices.begin(), notices.end(), [&](const ChangeNotice& notice) {
            return notice.kind == kind && notice.controller == controller && notice.signals == signals;
        });
    };
    link_.attach("/dev/hidraw0", L"VOC0");
    link_.attach("/dev/hidraw1", L"VOC1");
    scan_and_open();
    EXPECT_EQ(count(ChangeKind::controllers, "VOC0", 0), 2);  // opening, open
    EXPECT_EQ(count(ChangeKind::controllers, "VOC1", 0), 2);

    const auto settled = [&] {
        for (const ControllerView& view : hub_.controllers()) {
            if (!view.has_written || view.written != view.wanted)
                return false;
        }
        return true;
    };
    const OutputMask all = ~OutputMask{0};
    struct Case {
        const char* request;
        std::vector<ChangeNotice> expected;
    };
    const Case cases[] = {
        {"0",
         {{ChangeKind::wanted, "", all},
          {ChangeKind::taken, "VOC0", all},  // the first report each took
          {ChangeKind::taken, "VOC1", all}}},
        {"@VOC1 3.2=1", {{ChangeKind::wanted, "VOC1", signal2_bit(2)}, {ChangeKind::taken, "VOC1", signal2_bit(2)}}},
        {"@/dev/hidraw0 2=3",
         {{ChangeKind::wanted, "/dev/hidraw0", signal1_bit(1) | signal2_bit(1)},
          {ChangeKind::taken, "VOC0", signal1_bit(1) | signal2_bit(1)}}},
        {"5.1=1",
         {{ChangeKind::wanted, "", signal1_bit(4)},
          {ChangeKind::taken, "VOC0", signal1_bit(4)},
          {ChangeKind::taken, "VOC1", signal1_bit(4)}}},
    };
    for (const Case& test : cases) {
        notices.clear();
        send(test.request);
        ASSERT_TRUE(run_until(settled)) << test.request;
        for (const ChangeNotice& expected : test.expected)
            EXPECT_EQ(count(expected.kind, expected.controller, expected.signals), 1)
                << test.request << ": " << static_cast<int>(expected.kind) << " " << expected.controller;
    }

    // The pulse's start is the request's, its end an edge of VOC0's alone.
    notices.clear();
    EXPECT_EQ(send("@VOC0 7.1=1/30ms"), "ok 1");
    EXPECT_TRUE(run_until([&] { return count(ChangeKind::wanted, "VOC0", signal1_bit(6)) == 2; }));
    EXPECT_EQ(count(ChangeKind::wanted, "VOC1", signal1_bit(6)), 0);

    notices.clear();
    link_.detach("/dev/hidraw1");
    scan();
    EXPECT_TRUE(run_until([&] { return count(ChangeKind::controllers, "VOC1", 0) > 0; }));
    hub_.note_outside_change();
    EXPECT_EQ(count(ChangeKind::outside, "", 0), 1);

    // The end is told once the controllers took their last states, before
    // the end's own callback.
    notices.clear();
    EXPECT_EQ(send("1"), "ok 1");
    bool told_first = false;
    hub_.stop(false, 1000ms, [&](const Hub::StopOutcome& outcome) {
        told_first = count(ChangeKind::ended, "", 0) == 1;
        outcome_ = outcome;
        stopped_ = true;
    });
    ASSERT_TRUE(stopped());
    EXPECT_TRUE(told_first);
    EXPECT_TRUE(outcome_.all_delivered);
    hub_.drop_change_notice(number);
}

namespace {

OutputRules rules_of(const std::string& text)
{
    OutputRules rules;
    EXPECT_TRUE(read_output_rules(text, rules)) << text;
    return rules;
}

OutputMask mask_of(const OutputReport& report)
{
    OutputMask mask = 0;
    for (std::size_t i = 0; i < 8; ++i)
        mask |= OutputMask{report[i + 1]} << (8 * i);
    return mask;
}

} // namespace

// Whatever sends it, no controller takes two members of an interlock on
// together, a signal under max-on goes off by itself, `?` shows the member
// that waits, and the change notices name what the rules switched off.
// Rules set at run time hold from then.
TEST_F(HubTest, TheRulesHoldInEveryReportTheControllersTake)
{
    link_.attach("a", L"A");
    link_.attach("b", L"B");
    scan_and_open();
    std::vector<ChangeNotice> notices;
    const int number = hub_.on_change([&](const ChangeNotice& notice) { notices.push_back(notice); });
    const OutputMask s5_1 = signal1_bit(4);
    const OutputMask s5_2 = signal2_bit(4);
    const OutputMask s7_1 = signal1_bit(6);
    EXPECT_EQ(send("5=3 7.1=1"), "ok 2");
    EXPECT_TRUE(shows("b", report_of_mask(s5_1 | s5_2 | s7_1)));
    hub_.set_rules(rules_of("interlock 5.2 5.1 wait 300ms\nmax-on 7.1 200ms @A"));
    EXPECT_TRUE(shows("b", report_of_mask(s5_2 | s7_1)));  // the first listed
    EXPECT_TRUE(shows("a", report_of_mask(s5_2)));         // and 7.1 was on long enough

    notices.clear();
    EXPECT_EQ(send("5.1=1/1s 7.1=1"), "ok 2");
    EXPECT_TRUE(std::any_of(notices.begin(), notices.end(), [&](const ChangeNotice& notice) {
        return notice.kind == ChangeKind::wanted && (notice.signals & s5_2) != 0;
    }));
    EXPECT_TRUE(shows("a", report_of_mask(s7_1)));
    const std::string query = send("?");
    EXPECT_NE(query.find(" pending=5.1:interlock:on-in-"), std::string::npos) << query;
    EXPECT_TRUE(shows("a", report_of_mask(0)));     // 7.1 cut
    EXPECT_TRUE(shows("a", report_of_mask(s5_1)));  // 5.1 after its wait, for the rest of its pulse
    EXPECT_TRUE(shows("b", report_of_mask(s5_1 | s7_1)));
    EXPECT_TRUE(shows("a", report_of_mask(0)));
    for (const char* path : {"a", "b"}) {
        const std::vector<OutputReport> reports = link_.device(path).reports;
        const std::size_t after_rules = 1;  // the report before them had both
        for (std::size_t i = after_rules; i < reports.size(); ++i)
            EXPECT_NE(mask_of(reports[i]) & (s5_1 | s5_2), s5_1 | s5_2) << path << ", report " << i;
    }
    hub_.drop_change_notice(number);
}

// A restart brings back nothing under max-on, and of an interlock the first
// listed member that was on.
TEST_F(HubTest, ARestartBringsBackWhatTheRulesAllow)
{
    link_.attach("a", L"A");
    hub_.set_rules(rules_of("interlock 5.2 5.1\nmax-on 7.1 1s"));
    hub_.restore({{"A", signal1_bit(0) | signal1_bit(4) | signal2_bit(4) | signal1_bit(6)}});
    scan_and_open();
    EXPECT_TRUE(shows("a", report_of_mask(signal1_bit(0) | signal2_bit(4))));
    EXPECT_EQ(link_.device("a").reports.size(), 1u);
}

// An interlock's wait counts from the report the controller took that
// showed the others off: one that hangs in a write is given the newcomer
// only the wait after that write, and one just found only the wait after
// its first report.
TEST_F(HubTest, AnInterlocksWaitCountsFromWhatTheControllerTook)
{
    const OutputMask s5_1 = signal1_bit(4);
    const OutputMask s5_2 = signal2_bit(4);
    link_.attach("a", L"A");
    hub_.set_rules(rules_of("interlock 5.1 5.2 wait 300ms"));
    hub_.restore({{"A", s5_2}});
    scan_and_open();
    EXPECT_TRUE(shows("a", report_of_mask(0)));
    auto since = std::chrono::steady_clock::now();
    EXPECT_TRUE(shows("a", report_of_mask(s5_2)));
    EXPECT_GE(std::chrono::steady_clock::now() - since, 250ms) << "found, it showed 5.2 before the wait";

    EXPECT_EQ(send("5.1=1"), "ok 1");
    EXPECT_TRUE(shows("a", report_of_mask(0)));
    EXPECT_TRUE(shows("a", report_of_mask(s5_1)));
    link_.change("a", [](FakeControllerLink::Device& device) { device.held = true; });
    EXPECT_EQ(send("5.2=1"), "ok 1");
    // The wait passes while the controller hangs.
    run_until([] { return false; }, 400ms);
    link_.change("a", [](FakeControllerLink::Device& device) { device.held = false; });
    since = std::chrono::steady_clock::now();
    EXPECT_TRUE(shows("a", report_of_mask(0)));
    EXPECT_TRUE(shows("a", report_of_mask(s5_2)));
    EXPECT_GE(std::chrono::steady_clock::now() - since, 250ms) << "released, it took 5.2 before the wait";
}

// A server that ends once its timers have waits for a member that waits for
// a controller's write, but a while only: the write may never end.
TEST_F(HubTest, TheEndWaitsAWhileOnlyForAHungWriteAnInterlockAwaits)
{
    link_.attach("a", L"A");
    hub_.set_rules(rules_of("interlock 5.1 5.2 wait 20ms"));
    scan_and_open();
    EXPECT_EQ(send("5.1=1"), "ok 1");
    EXPECT_TRUE(shows("a", report_of_mask(signal1_bit(4))));
    link_.change("a", [](FakeControllerLink::Device& device) { device.held = true; });
    EXPECT_EQ(send("5.2=1"), "ok 1");
    bool ended = false;
    const auto since = std::chrono::steady_clock::now();
    hub_.after_timers([&] { ended = true; });
    EXPECT_FALSE(run_until([&] { return ended; }, 500ms)) << "did not wait for the write";
    EXPECT_TRUE(run_until([&] { return ended; }, 3000ms)) << "waited for ever for a hung write";
    EXPECT_GE(std::chrono::steady_clock::now() - since, LONGEST_END_WRITE_WAIT - 50ms);
    link_.change("a", [](FakeControllerLink::Device& device) { device.held = false; });
}

// Rules set while a controller runs count from the reports it took before.
TEST_F(HubTest, RulesSetLaterKnowWhatTheControllerTook)
{
    link_.attach("a", L"A");
    scan_and_open();
    EXPECT_EQ(send("1.1=1"), "ok 1");
    EXPECT_TRUE(shows("a", report_of_mask(signal1_bit(0))));
    hub_.set_rules(rules_of("interlock 5.1 5.2 wait 300ms"));
    EXPECT_EQ(send("5.1=1"), "ok 1");
    EXPECT_TRUE(shows("a", report_of_mask(signal1_bit(0) | signal1_bit(4))));
}

// The end leaves nothing under max-on on, and no member of an interlock
// that is still waiting; a server that ends once its timers have waits for
// an interlock's wait, never for a cut.
TEST_F(HubTest, TheEndUnderRules)
{
    link_.attach("a", L"A");
    scan_and_open();
    hub_.set_rules(rules_of("interlock 5.1 5.2 wait 10s\nmax-on 7.1 3600s"));
    const OutputMask kept = signal1_bit(0);
    EXPECT_EQ(send("1.1=1 7.1=1"), "ok 1");
    bool ended = false;
    hub_.after_timers([&] { ended = true; });
    EXPECT_TRUE(run_until([&] { return ended; }, 1000ms)) << "waited for a cut";
    EXPECT_EQ(send("5.2=1"), "ok 1");
    EXPECT_TRUE(shows("a", report_of_mask(kept | signal1_bit(6))));
    ended = false;
    hub_.after_timers([&] { ended = true; });
    EXPECT_FALSE(run_until([&] { return ended; }, 100ms)) << "did not wait for the interlock";
    begin_stop(false, 1000ms);
    ASSERT_TRUE(stopped());
    EXPECT_EQ(link_.device("a").reports.back(), report_of_mask(kept));
}
