#include "serve/core/hub.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>

#include <asio/post.hpp>

#include "host/display.h"

namespace {

constexpr OutputMask ALL_SIGNALS = ~OutputMask{0};
constexpr auto WRITE_WATCH_INTERVAL = std::chrono::milliseconds(10);
// The longest look at a write that hangs while an interlock's member waits
// for it, so that the member comes on soon after its wait.
constexpr auto RULE_WATCH_INTERVAL = std::chrono::milliseconds(20);
// Absent controllers remembered beyond this are forgotten, oldest first (a
// controller that comes back under a new path each time).
constexpr std::size_t MAX_ABSENT_CONTROLLERS = 64;

// How long a worker tries to give its controller the last state at the end:
// it gives up a little before the deadline, so that its close is done in
// time too.
std::chrono::milliseconds last_state_time(std::chrono::milliseconds deadline)
{
    return deadline - std::min(deadline / 4, std::chrono::milliseconds(300));
}

std::string seconds_text(std::chrono::milliseconds time)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(time.count()) / 1000.0);
    return text;
}

} // namespace

const char* status_name(ControllerStatus status)
{
    switch (status) {
    case ControllerStatus::absent:
        return "absent";
    case ControllerStatus::opening:
        return "opening";
    case ControllerStatus::open:
        return "open";
    case ControllerStatus::failing:
        return "failing";
    case ControllerStatus::closing:
        return "closing";
    }
    return "unknown";
}

std::string output_digits(OutputMask mask)
{
    std::string digits(MAX_CHANNELS, '0');
    for (int k = 0; k < MAX_CHANNELS; ++k) {
        const int value = ((mask & signal1_bit(k)) != 0 ? 1 : 0) + ((mask & signal2_bit(k)) != 0 ? 2 : 0);
        digits[static_cast<std::size_t>(k)] = static_cast<char>('0' + value);
    }
    return digits;
}

std::string pending_text(const std::vector<PendingSignal>& pending)
{
    std::string text;
    for (const PendingSignal& signal : pending) {
        if (!text.empty())
            text += ',';
        text += std::to_string(signal.output) + "." + std::to_string(signal.signal) +
                (signal.interlock                    ? ":interlock:"
                 : signal.kind == TimerKind::pulse ? ":pulse:"
                                                   : ":blink:") +
                (signal.next_value ? "on" : "off") +
                "-in-" + std::to_string(signal.next_in.count()) + "ms";
    }
    return text;
}

// One record per controller of its writes: what its worker was last handed
// since it was opened, and what the controller last confirmed taking.
struct Hub::Controller {
    std::string path;
    std::string serial_number;
    std::string name;
    std::string token;
    ControllerStatus status = ControllerStatus::absent;
    bool listed = false;          // in the last enumeration
    bool has_handed = false;
    OutputMask handed = 0;
    std::optional<OutputMask> walk;  // the panel's walk shows this instead of the book's mask
    bool has_written = false;     // took a report since it was opened
    OutputMask written = 0;
    std::chrono::milliseconds pause = FIRST_RETRY_PAUSE;
    std::chrono::steady_clock::time_point next_try{};
    std::string error;            // why it is failing
    bool failing_said = false;    // in a failing streak, said once
    bool announced = false;       // "found" said since it was last absent
    bool stop_finished = false;
    bool has_last = false;        // the end gives it `last`
    OutputMask last = 0;
    bool took_last = false;       // and it took it before its worker ended
    std::uint64_t last_seen = 0;  // the scan that last listed it
    std::unique_ptr<ControllerWorker> worker;
};

struct Hub::Scanner {
    std::mutex mutex;
    std::condition_variable changed;
    bool wanted = false;
    bool device_notice = false;
    bool quit = false;
};

Hub::Hub(asio::io_context& loop, ControllerLink& link, MapLoader load_map, HubLog log)
    : loop_(loop), link_(link), log_(std::move(log)),
      wanted_(loop, std::move(load_map), [this] { hand_on_edges(); }), book_(wanted_.book()),
      first_open_timer_(loop), retry_timer_(loop), write_timer_(loop), hold_timer_(loop),
      scanner_(std::make_shared<Scanner>()), stop_timer_(loop), alive_(std::make_shared<int>(0))
{
    // Enumerations on a thread of their own: the loop never waits for the
    // HID library. What it finds is handed to the loop.
    scanner_thread_ = std::thread([&loop, &link, scanner = scanner_, alive = std::weak_ptr<int>(alive_), this] {
        std::unique_lock<std::mutex> lock(scanner->mutex);
        for (;;) {
            scanner->changed.wait(lock, [&] { return scanner->wanted || scanner->quit; });
            if (scanner->quit)
                return;
            scanner->wanted = false;
            const bool device_notice = scanner->device_notice;
            scanner->device_notice = false;
            lock.unlock();
            ControllerListing listing = link.list();
            asio::post(loop, [alive, this, listing = std::move(listing), device_notice] {
                if (alive.lock())
                    on_listing(listing, device_notice);
            });
            lock.lock();
        }
    });
}

Hub::~Hub()
{
    {
        std::lock_guard<std::mutex> lock(scanner_->mutex);
        scanner_->quit = true;
    }
    scanner_->changed.notify_all();
    scanner_thread_.join();
    for (auto& controller : controllers_)
        controller->worker.reset();
}

int Hub::on_change(std::function<void(const ChangeNotice&)> notice)
{
    change_notices_[++last_notice_] = std::move(notice);
    return last_notice_;
}

void Hub::drop_change_notice(int number)
{
    change_notices_.erase(number);
}

void Hub::after_first_scan(std::function<void()> done)
{
    first_scan_waiters_.push_back(std::move(done));
    check_settled();
}

// "ok N" counts the controllers attached at the start once they are open:
// the first requests wait for that, but no longer than FIRST_OPEN_WAIT after
// the first look. One still opening then gets the state when it opens, as
// one plugged in later does.
void Hub::check_settled()
{
    if (first_scan_waiters_.empty() || scans_ == 0)
        return;
    if (!first_open_waited_) {
        for (const auto& controller : controllers_) {
            if (controller->status == ControllerStatus::opening)
                return;
        }
    }
    settle_first_scan();
}

void Hub::settle_first_scan()
{
    auto waiters = std::move(first_scan_waiters_);
    first_scan_waiters_.clear();
    for (auto& done : waiters)
        asio::post(loop_, std::move(done));
}

void Hub::note_change(const ChangeNotice& notice)
{
    ++changes_;
    // A notice may drop itself or another.
    for (auto it = change_notices_.begin(); it != change_notices_.end();) {
        const int number = it->first;
        it->second(notice);
        it = change_notices_.upper_bound(number);
    }
}

bool Hub::addresses(const std::string& name, const Controller& controller)
{
    return name.empty() || controller.name == name || controller.path == name;
}

std::string Hub::answer(const Request& request)
{
    switch (request.kind) {
    case RequestKind::empty:
        return std::string();
    case RequestKind::refused:
        return request.error;
    case RequestKind::query: {
        std::string reply = query_lines_ ? query_lines_() : std::string();
        const std::vector<ControllerView> views = controllers();
        for (const ControllerView& view : views) {
            reply += "controller " + std::string(status_name(view.status)) + " " + view.path +
                     " state=" + (view.has_written ? output_digits(view.written) : std::string("none")) +
                     " serial=" + view.serial_number;
            // Where the serial number does not name it: the name @NAME takes.
            if (view.name != view.serial_number)
                reply += " name=" + view.name;
            if (!view.pending.empty())
                reply += " pending=" + pending_text(view.pending);
            // The panel's walk shows this instead of its state.
            if (view.walk)
                reply += " walk=" + output_digits(*view.walk);
            if (view.status == ControllerStatus::failing)
                reply += " next-try-in=" + seconds_text(view.next_try) + " error=" + view.error;
            reply += "\n";
        }
        reply += "rules " + output_rules_text(rules()) + "\n";
        return reply + "ok " + std::to_string(views.size());
    }
    case RequestKind::stop:
        return "error: stop is taken on the socket only";
    case RequestKind::state:
    case RequestKind::signals:
        break;
    }
    // What the controllers should show is decided by the owner of the wanted
    // signals; the controllers it addresses are handed the outcome.
    if (!stopping_) {
        const bool named_here = std::any_of(controllers_.begin(), controllers_.end(), [&](const auto& controller) {
            return addresses(request.name, *controller);
        });
        OutputMask rules_changed = 0;
        const std::string refused = wanted_.take(request, named_here, &rules_changed);
        if (!refused.empty())
            return refused;
        for (auto& controller : controllers_) {
            if (addresses(request.name, *controller))
                hand_on(*controller);
        }
        note_change(ChangeNotice{ChangeKind::wanted, request.name,
                                 request.kind == RequestKind::state ? ALL_SIGNALS : request.chosen | rules_changed});
    }
    int reached = 0;
    for (const auto& controller : controllers_) {
        if (addresses(request.name, *controller) && controller->status == ControllerStatus::open)
            ++reached;
    }
    return "ok " + std::to_string(reached);
}

// Every edge the timers made, for every controller, in one report each.
void Hub::hand_on_edges()
{
    if (stopping_)
        return;
    // A timer that no controller shows (a name's newer request hides it)
    // changes nothing anyone sees.
    for (auto& controller : controllers_) {
        const OutputMask changed = hand_on(*controller);
        if (changed != 0)
            note_change(ChangeNotice{ChangeKind::wanted, controller->name, changed});
    }
}

std::vector<SavedState> Hub::states_to_keep() const
{
    std::vector<KeepableController> controllers;
    for (const auto& controller : controllers_)
        controllers.push_back(
            KeepableController{controller->name, controller->path, controller->serial_number, controller->listed});
    return wanted_.states_to_keep(controllers);
}

// The report the controller should show, to its worker, unless that is what
// it was last handed; the signals that changed in it (all of them for its
// first), none when it was handed nothing.
OutputMask Hub::hand_on(Controller& controller)
{
    // One the hub wrote since it opened (a walk may write one that no
    // request addressed) is kept showing the book's mask.
    if (controller.status != ControllerStatus::open ||
        (!switch_off_unaddressed_ && !book_.addressed(controller.name, controller.path) && !controller.walk &&
         !controller.has_handed))
        return 0;
    const OutputMask mask = controller.walk ? wanted_.walk_mask_for(controller.name, controller.path, *controller.walk)
                                            : wanted_.mask_for(controller.name, controller.path);
    if (controller.has_handed && controller.handed == mask)
        return 0;
    // A timed signal's edge is shown before whatever undoes it (a walk's
    // steps are no such edges).
    const OutputMask changed = controller.has_handed ? mask ^ controller.handed : ALL_SIGNALS;
    const OutputMask edges = controller.walk ? 0 : changed & book_.leading_for(controller.name, controller.path);
    controller.has_handed = true;
    controller.handed = mask;
    controller.worker->write(mask, edges);
    watch_writes();
    return changed;
}

// What the workers wrote, looked for every few milliseconds while writes are
// under way, rather than each write waking the loop.
// A write that hangs is looked at less and less often (up to once a second),
// so that it keeps no loop busy.
void Hub::watch_writes()
{
    if (watching_writes_)
        return;
    watching_writes_ = true;
    if (write_watch_interval_.count() == 0)
        write_watch_interval_ = WRITE_WATCH_INTERVAL;
    write_timer_.expires_after(write_watch_interval_);
    write_timer_.async_wait([this, alive = std::weak_ptr<int>(alive_)](const asio::error_code& error) {
        if (error || !alive.lock())
            return;
        watching_writes_ = false;
        bool under_way = false;
        bool taken = false;
        for (auto& controller : controllers_) {
            const WorkerProgress progress = take_progress(*controller);
            taken = taken || progress.new_write;
            under_way = under_way || progress.writing;
        }
        const auto longest =
            wanted_.rule_step().awaits_write() ? RULE_WATCH_INTERVAL : std::chrono::milliseconds(1000);
        write_watch_interval_ = taken ? WRITE_WATCH_INTERVAL : std::min(write_watch_interval_ * 2, longest);
        if (under_way)
            watch_writes();
        else
            write_watch_interval_ = std::chrono::milliseconds(0);
    });
}

// What the controller's worker did since the last look; a report it took is
// recorded.
WorkerProgress Hub::take_progress(Controller& controller)
{
    const WorkerProgress progress = controller.worker->progress();
    if (!progress.new_write)
        return progress;
    const OutputMask changed = controller.has_written ? progress.written ^ controller.written : ALL_SIGNALS;
    controller.has_written = true;
    controller.written = progress.written;
    controller.pause = FIRST_RETRY_PAUSE;
    if (controller.failing_said) {
        controller.failing_said = false;
        log_("controller working again: " + controller.path);
    }
    note_change(ChangeNotice{ChangeKind::taken, controller.name, changed});
    wanted_.written(controller.name, controller.path, progress.written, !progress.writing, progress.written_at);
    return progress;
}

void Hub::rescan(bool device_notice)
{
    if (stopping_)
        return;
    {
        std::lock_guard<std::mutex> lock(scanner_->mutex);
        scanner_->wanted = true;
        scanner_->device_notice = scanner_->device_notice || device_notice;
    }
    scanner_->changed.notify_all();
}

std::shared_ptr<Hub::Controller> Hub::make_controller(const std::string& path)
{
    auto controller = std::make_shared<Controller>();
    controller->path = path;
    // The worker's events come back to the loop, for this controller while
    // the hub has it.
    controller->worker = std::make_unique<ControllerWorker>(
        link_, [&loop = loop_, alive = std::weak_ptr<int>(alive_), this,
                weak = std::weak_ptr<Controller>(controller)](const WorkerEvent& event) {
            asio::post(loop, [alive, this, weak, event] {
                if (!alive.lock())
                    return;
                if (auto controller = weak.lock())
                    on_worker_event(*controller, event);
            });
        });
    return controller;
}

void Hub::on_listing(const ControllerListing& listing, bool device_notice)
{
    ++scans_;
    if (stopping_)
        return;
    if (scans_ == 1) {
        first_open_timer_.expires_after(FIRST_OPEN_WAIT);
        first_open_timer_.async_wait([this, alive = std::weak_ptr<int>(alive_)](const asio::error_code& error) {
            if (error || !alive.lock())
                return;
            first_open_waited_ = true;
            check_settled();
        });
    }
    if (listing.library_failed) {
        if (!library_failure_said_)
            log_("the HID library cannot look for controllers: " + display_text(listing.error));
        library_failure_said_ = true;
    } else {
        library_failure_said_ = false;
        take_listing(listing, device_notice);
    }
    check_settled();
}

void Hub::take_listing(const ControllerListing& listing, bool device_notice)
{
    std::vector<ListedController> listed;
    for (const ControllerInfo& info : listing.controllers)
        listed.push_back(ListedController{info.path, display_text(info.serial_number)});
    names_.take_listing(listed);
    for (const ListedController& info : listed) {
        auto found = std::find_if(controllers_.begin(), controllers_.end(),
                                  [&](const auto& known) { return known->path == info.path; });
        if (found == controllers_.end()) {
            controllers_.push_back(make_controller(info.path));
            found = controllers_.end() - 1;
        }
        const NamedController* named = names_.listed_at(info.path);
        (*found)->serial_number = info.serial_number;
        (*found)->name = named != nullptr ? named->name : info.path;
        (*found)->token = named != nullptr ? named->token : token_of(info.path);
        (*found)->last_seen = static_cast<std::uint64_t>(scans_);
    }
    for (auto& controller : controllers_) {
        controller->listed = controller->last_seen == static_cast<std::uint64_t>(scans_);
        switch (controller->status) {
        case ControllerStatus::absent:
            if (controller->listed)
                start_open(*controller);
            break;
        case ControllerStatus::failing:
            if (!controller->listed)
                set_status(*controller, ControllerStatus::absent);
            else if (device_notice)
                start_open(*controller);
            break;
        case ControllerStatus::open:
            if (!controller->listed) {
                controller->worker->close();
                set_status(*controller, ControllerStatus::closing);
            }
            break;
        case ControllerStatus::opening:
        case ControllerStatus::closing:
            break;  // settled when the worker answers
        }
    }
    // Forget the oldest absent controllers beyond the limit.
    std::size_t absent = 0;
    for (auto it = controllers_.rbegin(); it != controllers_.rend(); ++it) {
        if ((*it)->status == ControllerStatus::absent && ++absent > MAX_ABSENT_CONTROLLERS)
            (*it)->path.clear();
    }
    controllers_.erase(std::remove_if(controllers_.begin(), controllers_.end(),
                                      [](const auto& controller) { return controller->path.empty(); }),
                       controllers_.end());
    // Timers run for the controllers here only; one that came back is
    // brought to the time first.
    std::set<std::string> here;
    std::vector<RuledControllerKey> keys;
    for (const auto& controller : controllers_) {
        if (controller->listed) {
            here.insert(controller->name);
            here.insert(controller->path);
            keys.push_back(RuledControllerKey{controller->name, controller->path});
        }
    }
    wanted_.set_here(std::move(here), keys);
    // A controller's name may have changed (another serial number at its
    // path): it shows what its name should.
    for (auto& controller : controllers_)
        hand_on(*controller);
    schedule_retry();
    note_change(ChangeNotice{ChangeKind::controllers, std::string(), 0});
}

void Hub::start_open(Controller& controller)
{
    set_status(controller, ControllerStatus::opening);
    controller.worker->open(controller.path);
}

void Hub::on_worker_event(Controller& controller, const WorkerEvent& event)
{
    handle_worker_event(controller, event);
    release_holders(false);
    check_settled();
}

bool Hub::hold(const std::string& name, std::function<void()> resume)
{
    if (stopping_ || !reports_waiting(name))
        return false;
    holders_.push_back(Holder{name, std::chrono::steady_clock::now() + HOLD_LIMIT, std::move(resume)});
    watch_holders();
    return true;
}

// The timer runs out when the oldest holder's wait does, even if that one
// was released meanwhile, and is then set for the next oldest: it is set at
// most once per HOLD_LIMIT, rather than for each hold.
void Hub::watch_holders()
{
    if (hold_timer_set_ || holders_.empty())
        return;
    hold_timer_set_ = true;
    hold_timer_.expires_at(holders_.front().until);
    hold_timer_.async_wait([this, alive = std::weak_ptr<int>(alive_)](const asio::error_code& error) {
        if (error || !alive.lock())
            return;
        hold_timer_set_ = false;
        release_holders(false);
        watch_holders();
    });
}

// Whether a controller open that `name` addresses still has a report
// waiting. The first one found tells the loop once its worker takes it,
// and the others are looked at again then: one wake-up of the loop a state
// when the workers keep pace with one another, not one per controller.
bool Hub::reports_waiting(const std::string& name)
{
    for (auto& controller : controllers_) {
        if (controller->status == ControllerStatus::open && addresses(name, *controller) &&
            controller->worker->wake_when_taken(HOLD_LIMIT))
            return true;
    }
    return false;
}

// The clients held back whose controllers took what they waited for, or
// that waited long enough (every one with `all`), go on.
void Hub::release_holders(bool all)
{
    if (holders_.empty())
        return;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = holders_.begin(); it != holders_.end();) {
        if (all || it->until <= now || !reports_waiting(it->name)) {
            asio::post(loop_, std::move(it->resume));
            it = holders_.erase(it);
        } else {
            ++it;
        }
    }
}

void Hub::handle_worker_event(Controller& controller, const WorkerEvent& event)
{
    switch (event.kind) {
    case WorkerEvent::Kind::taken:
        break;  // for the clients held back
    case WorkerEvent::Kind::opened:
        if (stopping_)
            break;  // the worker closes it on its way out
        if (!controller.listed) {
            controller.worker->close();
            set_status(controller, ControllerStatus::closing);
            break;
        }
        controller.has_handed = false;
        controller.has_written = false;
        set_status(controller, ControllerStatus::open);
        hand_on(controller);
        break;
    case WorkerEvent::Kind::open_failed:
        if (stopping_)
            break;
        set_status(controller, controller.listed ? ControllerStatus::failing : ControllerStatus::absent,
                   "refuses to be opened: " + event.error);
        break;
    case WorkerEvent::Kind::write_failed:
        take_progress(controller);
        // The worker has closed the handle.
        if (stopping_ || controller.status != ControllerStatus::open)
            break;
        set_status(controller, ControllerStatus::failing, "refuses writes");
        rescan(false);  // unplugged, or only refusing?
        break;
    case WorkerEvent::Kind::closed:
        take_progress(controller);
        if (stopping_) {
            if (!event.ended)
                break;  // a close asked for before the end (a controller lost)
            controller.stop_finished = true;
            controller.took_last = took_last(controller);
            log_("controller closed: " + controller.path +
                 (controller.has_written ? " (showing " + output_digits(controller.written) + ")" : "") +
                 (controller.took_last ? "" : ": it did not take its last state"));
            check_stopped();
            break;
        }
        if (controller.status != ControllerStatus::closing)
            break;
        if (controller.listed)
            start_open(controller);
        else
            set_status(controller, ControllerStatus::absent);
        break;
    }
}

// Every change of a controller's status, and what the log says of it.
void Hub::set_status(Controller& controller, ControllerStatus status, const std::string& why)
{
    const ControllerStatus before = controller.status;
    controller.status = status;
    switch (status) {
    case ControllerStatus::open:
        // A controller that refused to be opened has recovered; one that
        // refused writes has once it takes one.
        if (controller.failing_said && before == ControllerStatus::opening &&
            controller.error.rfind("refuses to be opened", 0) == 0) {
            controller.failing_said = false;
            if (controller.announced)
                log_("controller working again: " + controller.path);
        }
        if (!controller.announced) {
            controller.announced = true;
            ++found_;
            log_("controller found: " + controller.path +
                 (controller.serial_number.empty() ? std::string(" (no serial number)")
                                                   : " (serial number " + controller.serial_number + ")"));
        }
        break;
    case ControllerStatus::failing:
        controller.error = why;
        controller.next_try = std::chrono::steady_clock::now() + controller.pause;
        if (!controller.failing_said) {
            controller.failing_said = true;
            log_("controller failing: " + controller.path + ": " + why + "; tried again in " +
                 seconds_text(controller.pause) + ", then at longer pauses up to " +
                 seconds_text(LAST_RETRY_PAUSE) + ", and whenever a device is plugged in");
        }
        controller.pause = std::min(controller.pause * 2, std::chrono::milliseconds(LAST_RETRY_PAUSE));
        schedule_retry();
        break;
    case ControllerStatus::closing:
        if (before == ControllerStatus::open)
            log_("controller lost: " + controller.path);
        break;
    case ControllerStatus::absent:
        if (before == ControllerStatus::failing)
            log_("controller gone: " + controller.path);
        controller.failing_said = false;
        controller.announced = false;
        controller.pause = FIRST_RETRY_PAUSE;
        break;
    case ControllerStatus::opening:
        break;
    }
    note_change(ChangeNotice{ChangeKind::controllers, controller.name, 0});
}

void Hub::schedule_retry()
{
    if (stopping_)
        return;
    bool any = false;
    std::chrono::steady_clock::time_point first{};
    for (const auto& controller : controllers_) {
        if (controller->status == ControllerStatus::failing && controller->listed &&
            (!any || controller->next_try < first)) {
            first = controller->next_try;
            any = true;
        }
    }
    if (!any) {
        retry_timer_.cancel();
        return;
    }
    retry_timer_.expires_at(first);
    retry_timer_.async_wait([this, alive = std::weak_ptr<int>(alive_)](const asio::error_code& error) {
        if (!error && alive.lock())
            on_retry_time();
    });
}

void Hub::on_retry_time()
{
    const auto now = std::chrono::steady_clock::now();
    for (auto& controller : controllers_) {
        if (controller->status == ControllerStatus::failing && controller->listed && controller->next_try <= now)
            start_open(*controller);
    }
    schedule_retry();
}

std::vector<ControllerView> Hub::controllers() const
{
    const auto now = std::chrono::steady_clock::now();
    std::vector<ControllerView> views;
    for (const auto& controller : controllers_) {
        ControllerView view;
        view.path = controller->path;
        view.serial_number = controller->serial_number;
        view.status = controller->status;
        view.has_written = controller->has_written;
        view.written = controller->written;
        view.name = controller->name;
        view.token = controller->token;
        view.wanted = wanted_.mask_for(controller->name, controller->path);
        view.pending = wanted_.pending_for(controller->name, controller->path, now);
        view.ruled = wanted_.rule_step().ruled_for(controller->name, controller->path);
        view.cut = wanted_.rule_step().cut_for(controller->name);
        view.walk = controller->walk;
        if (controller->status == ControllerStatus::failing) {
            view.next_try = std::max(std::chrono::milliseconds(0),
                                     std::chrono::duration_cast<std::chrono::milliseconds>(controller->next_try - now));
            view.error = controller->error;
        }
        views.push_back(view);
    }
    return views;
}

bool Hub::show_walk(const std::string& name, std::optional<OutputMask> step)
{
    if (stopping_ || name.empty())
        return false;
    bool known = false;
    for (auto& controller : controllers_) {
        if (!addresses(name, *controller))
            continue;
        known = true;
        controller->walk = step;
        wanted_.show_walk(controller->name, controller->path, step);
        hand_on(*controller);
    }
    if (known)
        note_change(ChangeNotice{ChangeKind::wanted, name, ALL_SIGNALS});
    return known;
}

bool Hub::has_absent_controllers() const
{
    return std::any_of(controllers_.begin(), controllers_.end(),
                       [](const auto& controller) { return !controller->listed; });
}

void Hub::stop(bool off, std::chrono::milliseconds deadline, std::function<void(const StopOutcome&)> done)
{
    stopping_ = true;
    stopped_ = std::move(done);
    release_holders(true);
    retry_timer_.cancel();
    first_open_timer_.cancel();
    wanted_.stop();
    const auto now = std::chrono::steady_clock::now();
    for (auto& controller : controllers_) {
        // What each controller attached shows at the end: its last state
        // (where anyone set one, where every controller is written from
        // the start, or where the hub wrote anything, as a walk's step),
        // with its pulses ended and its blinks off, or all off. A controller
        // failing or still opening is tried again: it may take it now.
        controller->has_last = controller->listed && (off || switch_off_unaddressed_ || controller->has_handed ||
                                                      book_.addressed(controller->name, controller->path));
        controller->last = off ? 0 : wanted_.settled_mask_for(controller->name, controller->path);
        const auto time = controller->status == ControllerStatus::open
                              ? last_state_time(deadline)
                              : std::min(last_state_time(deadline), std::chrono::milliseconds(STOP_REOPEN_TIME));
        controller->worker->finish(controller->listed ? controller->path : std::string(), controller->has_last,
                                   controller->last, now + time);
    }
    stop_deadline_ = deadline;
    stop_timer_.expires_after(deadline);
    wait_for_stop_deadline();
    check_stopped();
}

void Hub::hurry_stop(std::chrono::milliseconds deadline)
{
    if (!stopped_ || stop_timer_.expiry() <= std::chrono::steady_clock::now() + deadline)
        return;
    stop_deadline_ = deadline;
    stop_timer_.expires_after(deadline);  // the wait under way ends, aborted
    const auto give_up = std::chrono::steady_clock::now() + last_state_time(deadline);
    for (auto& controller : controllers_)
        controller->worker->hurry(give_up);
    wait_for_stop_deadline();
}

// At the deadline of the end: whatever has not finished is left to the
// system, and said so.
void Hub::wait_for_stop_deadline()
{
    stop_timer_.async_wait([this, alive = std::weak_ptr<int>(alive_)](const asio::error_code& error) {
        if (error || !alive.lock() || !stopped_)
            return;
        StopOutcome outcome;
        outcome.all_finished = false;
        for (const auto& controller : controllers_) {
            if (controller->stop_finished) {
                outcome.all_delivered = outcome.all_delivered && controller->took_last;
                continue;
            }
            outcome.all_delivered = outcome.all_delivered && took_last(*controller);
            // On Linux a write that hangs holds up the closing of every other
            // hidraw device: a controller waiting to close is not stalled.
            if (controller->worker->busy_with() == ControllerWorker::Call::close)
                log_("controller closing: " + controller->path +
                     (controller->has_written ? " (showing " + output_digits(controller->written) + ")" : "") +
                     ": the system has not let it close within " + seconds_text(stop_deadline_) +
                     "; left to the system");
            else
                log_("controller stalled: " + controller->path + ": its last call did not return within " +
                     seconds_text(stop_deadline_) + "; left to the system");
        }
        auto stopped = std::move(stopped_);
        stopped_ = nullptr;
        note_change(ChangeNotice{ChangeKind::ended, std::string(), 0});
        stopped(outcome);
    });
}

void Hub::check_stopped()
{
    if (!stopped_)
        return;
    StopOutcome outcome;
    for (const auto& controller : controllers_) {
        if (!controller->stop_finished)
            return;
        outcome.all_delivered = outcome.all_delivered && controller->took_last;
    }
    stop_timer_.cancel();
    auto stopped = std::move(stopped_);
    stopped_ = nullptr;
    note_change(ChangeNotice{ChangeKind::ended, std::string(), 0});
    stopped(outcome);
}

// Whether the controller took the state the end gives it, on the handle it
// holds (a write that failed since says nothing of what it shows).
bool Hub::took_last(Controller& controller)
{
    const WorkerProgress progress = take_progress(controller);
    return !controller.has_last || (progress.has_written && progress.written == controller.last);
}
