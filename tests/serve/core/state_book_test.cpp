#include "serve/core/state_book.h"
#include "serve/core/hub.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

const SteadyTime T0 = SteadyTime(100s);

// Sets what a request line says, at `now`.
void say(StateBook& book, const std::string& name, const std::string& terms, SteadyTime now)
{
    const Request request = parse_request(terms);
    ASSERT_EQ(request.kind, RequestKind::signals) << terms << ": " << request.error;
    book.set(name, request.chosen, request.values, request.timers, now);
}

// The mask of every controller (no name, no path) at each of `times`.
std::vector<OutputMask> masks_at(StateBook& book, const std::vector<SteadyTime>& times)
{
    std::vector<OutputMask> masks;
    for (const SteadyTime time : times) {
        book.advance(time);
        masks.push_back(book.mask_for("", ""));
    }
    return masks;
}

const OutputMask S17_1 = signal1_bit(16);
const OutputMask S17_2 = signal2_bit(16);
const OutputMask S3_1 = signal1_bit(2);

TEST(StateBookTimers, PulsesEndByThemselvesAtTheirTime)
{
    StateBook book;
    say(book, "", "17.1=1/500ms 3.1=0/2s 17.2=1", T0);
    EXPECT_EQ(book.mask_for("", ""), S17_1 | S17_2);
    EXPECT_EQ(book.next_edge(), T0 + 500ms);
    EXPECT_FALSE(book.advance(T0 + 499ms));
    EXPECT_EQ(masks_at(book, {T0 + 500ms, T0 + 1999ms, T0 + 2s, T0 + 10s}),
              (std::vector<OutputMask>{S17_2, S17_2, S17_2 | S3_1, S17_2 | S3_1}));
    EXPECT_EQ(book.timer_count(), 0u);
    EXPECT_FALSE(book.next_edge());

    // Both signals of an output: D now, both off after.
    say(book, "", "17=3/1s", T0);
    EXPECT_EQ(masks_at(book, {T0 + 999ms, T0 + 1s}), (std::vector<OutputMask>{S17_1 | S17_2 | S3_1, S3_1}));
}

TEST(StateBookTimers, BlinksKeepTheirRhythmAndStayInStep)
{
    StateBook book;
    say(book, "", "17.1=blink/100ms,300ms 3.1=blink/100ms,300ms", T0);
    const OutputMask both = S17_1 | S3_1;
    EXPECT_EQ(book.mask_for("", ""), both);
    EXPECT_EQ(masks_at(book, {T0 + 100ms, T0 + 399ms, T0 + 400ms, T0 + 500ms, T0 + 800ms}),
              (std::vector<OutputMask>{0, 0, both, 0, both}));
    // A loop that was late passes over the edges it missed: the blink is
    // where its rhythm from the start puts it.
    EXPECT_EQ(masks_at(book, {T0 + 4050ms}), (std::vector<OutputMask>{both}));  // 10 periods + 50 ms: on
    EXPECT_EQ(book.next_edge(), T0 + 4100ms);
    EXPECT_EQ(masks_at(book, {T0 + 4150ms}), (std::vector<OutputMask>{0}));
}

TEST(StateBookTimers, TheNewestRequestEndsATimer)
{
    StateBook book;
    say(book, "", "17=blink", T0);
    say(book, "", "17.1=0", T0 + 100ms);  // ends 17.1's blink; 17.2 blinks on
    EXPECT_EQ(masks_at(book, {T0 + 500ms, T0 + 1s}), (std::vector<OutputMask>{0, S17_2}));
    EXPECT_EQ(book.timer_count(), 1u);

    // A plain state for every controller ends every timer of the signals it sets.
    say(book, "VOC1", "3.1=1/1s", T0 + 1s);
    book.set("", ~OutputMask{0}, 0);
    EXPECT_EQ(book.timer_count(), 0u);
    EXPECT_EQ(masks_at(book, {T0 + 3s}), (std::vector<OutputMask>{0}));
    EXPECT_EQ(book.mask_for("VOC1", "/dev/hidraw1"), 0u);
}

TEST(StateBookTimers, ANamesRequestHidesEveryControllersBlinkFromItAlone)
{
    StateBook book;
    say(book, "", "17.1=blink", T0);
    say(book, "VOC1", "17.1=1", T0 + 100ms);
    EXPECT_EQ(book.timer_count(), 1u);
    book.advance(T0 + 600ms);
    EXPECT_EQ(book.mask_for("VOC0", "/dev/hidraw0"), 0u);
    EXPECT_EQ(book.mask_for("VOC1", "/dev/hidraw1"), S17_1);
    EXPECT_TRUE(book.pending_for("VOC1", "/dev/hidraw1", T0 + 600ms).empty());

    // The name's own timer, after a common one: the name's wins for it.
    say(book, "VOC1", "17.1=0/1s", T0 + 600ms);
    book.advance(T0 + 1600ms);
    EXPECT_EQ(book.mask_for("VOC1", "/dev/hidraw1"), S17_1);
    EXPECT_EQ(book.mask_for("VOC0", "/dev/hidraw0"), 0u);  // blinking: off again from 1500 ms
}

// A name whose controller is away makes no edges: its blink costs nothing
// until the controller is back, and is then where its rhythm from its start
// puts it, in a few steps however long it was away.
TEST(StateBookTimers, TimersOfAControllerAwayWaitAndKeepTheirRhythm)
{
    StateBook book;
    book.set_here({"VOC0", "/dev/hidraw0"});
    say(book, "VOC1", "17.1=blink/10ms 3.1=1/50ms", T0);
    EXPECT_EQ(book.next_edge(), std::nullopt);
    EXPECT_FALSE(book.advance(T0 + 1s));
    EXPECT_EQ(book.mask_for("VOC1", "/dev/hidraw1"), S17_1 | S3_1);
    const std::vector<PendingSignal> pending = book.pending_for("VOC1", "/dev/hidraw1", T0 + 1025ms);
    ASSERT_EQ(pending.size(), 1u);  // the pulse has ended
    EXPECT_FALSE(pending[0].next_value);
    EXPECT_EQ(pending[0].next_in, 5ms);

    book.set_here({"VOC0", "/dev/hidraw0", "VOC1", "/dev/hidraw1"});
    EXPECT_TRUE(book.advance(T0 + 1025ms));  // 51 periods and 5 ms: on
    EXPECT_EQ(book.mask_for("VOC1", "/dev/hidraw1"), S17_1);
    EXPECT_EQ(book.next_edge(), T0 + 1030ms);
    EXPECT_TRUE(book.advance(T0 + 24h + 15ms));  // a day away: off, at once
    EXPECT_EQ(book.mask_for("VOC1", "/dev/hidraw1"), 0u);
    EXPECT_EQ(book.next_edge(), T0 + 24h + 20ms);
}

TEST(StateBookTimers, SettledAndPendingSignals)
{
    StateBook book;
    say(book, "", "17.1=1/500ms 17.2=0/2s 3.1=blink/100ms,900ms 4=1", T0);
    // Pulses as they end, a blink off, the rest as it is.
    EXPECT_EQ(book.settled_mask_for("", ""), S17_2 | signal1_bit(3));
    const std::vector<PendingSignal> pending = book.pending_for("", "", T0 + 50ms);
    ASSERT_EQ(pending.size(), 3u);
    EXPECT_EQ(pending[0].output, 3);
    EXPECT_EQ(pending[0].signal, 1);
    EXPECT_EQ(pending[0].kind, TimerKind::blink);
    EXPECT_FALSE(pending[0].next_value);
    EXPECT_EQ(pending[0].next_in, 50ms);
    EXPECT_EQ(pending[0].time_on, 100ms);
    EXPECT_EQ(pending[0].time_off, 900ms);
    EXPECT_EQ(pending[1].output, 17);
    EXPECT_EQ(pending[1].signal, 1);
    EXPECT_FALSE(pending[1].next_value);
    EXPECT_EQ(pending[1].next_in, 450ms);
    EXPECT_EQ(pending[1].time_on, 0ms);  // a pulse has no rhythm
    EXPECT_EQ(pending[2].output, 17);
    EXPECT_EQ(pending[2].signal, 2);
    EXPECT_TRUE(pending[2].next_value);
    EXPECT_EQ(pending[2].next_in, 1950ms);
    EXPECT_EQ(pending_text(pending), "3.1:blink:off-in-50ms,17.1:pulse:off-in-450ms,17.2:pulse:on-in-1950ms");
}

// A front end takes back what it set at its source's end: the signals
// whose newest request is still its own go off, and any that another
// request set since, in the controller's layer or in every controller's,
// keep what that request set; another front end's are not its own.
TEST(StateBookWithdraw, OnlyTheSignalsWhoseNewestRequestIsStillItsOwnGoOff)
{
    const OutputMask S1_1 = signal1_bit(0);
    const OutputMask S2_1 = signal1_bit(1);
    struct Step {
        const char* name;  // the layer
        const char* terms;
        RequestSource source;
    };
    struct Case {
        const char* what;
        bool common_first;         // every controller's 1.1=1 2.1=1 came first
        std::vector<Step> since;   // after the DMX's own 1.1=1 2.1=1 on VOC1
        OutputMask shown;          // by VOC1 once DMX took back 1.1 and 2.1
    };
    const Case cases[] = {
        {"nothing since", false, {}, 0},
        {"the controller's own request since", false, {{"VOC1", "1.1=1", RequestSource::anyone}}, S1_1},
        {"every controller's request since", false, {{"", "2.1=1", RequestSource::anyone}}, S2_1},
        {"a request since that sets it off", false, {{"VOC1", "1.1=0", RequestSource::anyone}}, 0},
        {"another front end's since", false, {{"VOC1", "1.1=1", RequestSource::mame}}, S1_1},
        {"its own again since", false, {{"VOC1", "1.1=1", RequestSource::dmx}}, 0},
        {"every controller's request before", true, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StateBook book;
        if (c.common_first)
            book.set("", S1_1 | S2_1, S1_1 | S2_1);
        book.set("VOC1", S1_1 | S2_1, S1_1 | S2_1, {}, T0, false, RequestSource::dmx);
        for (const Step& step : c.since) {
            const Request request = parse_request(step.terms);
            book.set(step.name, request.chosen, request.values, {}, T0, true, step.source);
        }
        book.withdraw("VOC1", S1_1 | S2_1, RequestSource::dmx);
        EXPECT_EQ(book.mask_for("VOC1", "/dev/hidraw0"), c.shown);
    }
}

} // namespace
