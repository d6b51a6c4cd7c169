#include "serve/hub.h"

#include <algorithm>

#include "host/display.h"

struct Hub::Controller {
    std::string path;
    std::string serial_number;
    ControllerHandle handle = nullptr;
    // Guarded by the hub's mutex.
    bool open = false;
    bool listed = false;        // in the last enumeration
    bool quiet = false;         // failing writes again and again: said once
    bool refusal_said = false;  // refusing to be opened: said once
    bool has_state = false;
    std::string digits;         // the state it last received
    OutputMask mask = 0;

    // The mailbox, guarded by its own mutex: the newest report, how many
    // were posted, taken by the worker and written.
    std::mutex box_mutex;
    std::condition_variable box_changed;
    OutputReport newest{};
    std::uint64_t posted = 0;
    std::uint64_t taken = 0;
    std::uint64_t written = 0;
    bool stopping = false;
    bool failed = false;
    bool done = false;          // the worker has returned
    std::thread worker;
};

Hub::Hub(ControllerLink& link, MapLoader load_map, HubLog log)
    : link_(link), load_map_(std::move(load_map)), log_(std::move(log))
{
}

Hub::~Hub()
{
    stop(std::chrono::milliseconds(2000));
}

void Hub::on_controller_failure(std::function<void()> notify)
{
    std::lock_guard<std::mutex> lock(mutex_);
    notify_failure_ = std::move(notify);
}

HeldState Hub::make_state(const std::string& digits) const
{
    OutputMap map;
    reset_output_map(map);
    load_map_(map);
    HeldState state;
    state.digits = digits;
    state.mask = build_output_mask(digits, map);
    return state;
}

std::string Hub::answer(const Request& request)
{
    switch (request.kind) {
    case RequestKind::empty:
        return std::string();
    case RequestKind::refused:
        return request.error;
    case RequestKind::query: {
        std::string reply;
        const std::vector<ControllerView> views = controllers();
        for (const ControllerView& view : views) {
            reply += "controller " + std::string(view.open ? "open" : "lost") + " " + view.path +
                     " state=" + (view.has_state ? view.digits : std::string("none")) +
                     " serial=" + view.serial_number + "\n";
        }
        return reply + "ok " + std::to_string(views.size());
    }
    case RequestKind::state:
    case RequestKind::named_state:
        break;
    }
    // The mapping file is read before the lock: a slow disk holds up no one.
    HeldState state = make_state(request.digits);
    std::lock_guard<std::mutex> lock(mutex_);
    state.sequence = ++last_sequence_;
    int handed = 0;
    if (request.kind == RequestKind::state) {
        has_common_ = true;
        common_ = state;
        named_.clear();
    } else {
        named_[request.name] = state;
    }
    for (auto& controller : controllers_) {
        const bool addressed = request.kind == RequestKind::state || controller->serial_number == request.name ||
                               controller->path == request.name;
        if (addressed && controller->open) {
            post(*controller, state);
            ++handed;
        }
    }
    return "ok " + std::to_string(handed);
}

// Called with the hub's mutex held.
void Hub::post(Controller& controller, const HeldState& state)
{
    controller.has_state = true;
    controller.digits = state.digits;
    controller.mask = state.mask;
    note_change();
    {
        std::lock_guard<std::mutex> box(controller.box_mutex);
        controller.newest = make_output_report(OutputCommand{state.mask, 0});
        ++controller.posted;
    }
    controller.box_changed.notify_all();
}

// Called with the hub's mutex held.
void Hub::note_change()
{
    ++changes_;
    changed_.notify_all();
}

std::uint64_t Hub::change_count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
}

std::uint64_t Hub::wait_for_change(std::uint64_t seen, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return changes_ != seen; });
    return changes_;
}

// Called with the hub's mutex held: the newest state that addresses the
// controller, or none.
const HeldState* Hub::state_for(const Controller& controller) const
{
    // Named states are newer than the common one: a common state forgets them.
    // Of a name for the serial number and one for the path, the newer one
    // counts.
    const HeldState* named = nullptr;
    std::uint64_t newest = 0;
    for (const std::string* key : {&controller.serial_number, &controller.path}) {
        const auto found = named_.find(*key);
        if (found != named_.end() && (named == nullptr || found->second.sequence > newest)) {
            named = &found->second;
            newest = found->second.sequence;
        }
    }
    if (named != nullptr)
        return named;
    return has_common_ ? &common_ : nullptr;
}

void Hub::start_worker(Controller& controller)
{
    controller.worker = std::thread([this, &controller] {
        std::unique_lock<std::mutex> box(controller.box_mutex);
        for (;;) {
            controller.box_changed.wait(box, [&] { return controller.stopping || controller.posted != controller.taken; });
            if (controller.posted == controller.taken)
                break;  // stopping, with nothing left to write
            const OutputReport report = controller.newest;
            const std::uint64_t generation = controller.posted;
            controller.taken = generation;
            box.unlock();
            const bool written = link_.write(controller.handle, report);
            box.lock();
            if (!written) {
                controller.failed = true;
                break;
            }
            controller.written = generation;
            controller.box_changed.notify_all();
        }
        controller.done = true;
        const bool failed = controller.failed;
        box.unlock();
        controller.box_changed.notify_all();
        if (failed) {
            std::function<void()> notify;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                notify = notify_failure_;
            }
            if (notify)
                notify();
        }
    });
}

// The worker, done, is joined and the handle closed. Supervisor thread,
// without the hub's mutex.
void Hub::close_controller(Controller& controller)
{
    if (controller.worker.joinable())
        controller.worker.join();
    link_.close(controller.handle);
    controller.handle = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    controller.open = false;
    note_change();
}

// A controller that went away: closed at once when its worker is idle; when
// the worker is inside a write (a device that vanished mid-write may hold
// it for the system's time-out), the controller is set aside with its
// handle and closed by a later rescan, and a fresh entry takes its place, so
// that the supervisor never waits for a write. Supervisor thread, without
// the hub's mutex.
void Hub::retire(Controller& controller)
{
    bool done = false;
    {
        std::unique_lock<std::mutex> box(controller.box_mutex);
        controller.stopping = true;
        controller.box_changed.notify_all();
        done = controller.box_changed.wait_for(box, std::chrono::milliseconds(50), [&] { return controller.done; });
    }
    if (done) {
        close_controller(controller);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& owned : controllers_) {
        if (owned.get() != &controller)
            continue;
        auto fresh = std::make_unique<Controller>();
        fresh->path = controller.path;
        fresh->serial_number = controller.serial_number;
        fresh->listed = controller.listed;
        fresh->quiet = controller.quiet;
        fresh->refusal_said = controller.refusal_said;
        fresh->has_state = controller.has_state;
        fresh->digits = controller.digits;
        fresh->mask = controller.mask;
        controller.open = false;
        note_change();
        retired_.push_back(std::move(owned));
        owned = std::move(fresh);
        return;
    }
}

void Hub::close_retired()
{
    std::vector<std::unique_ptr<Controller>> finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& controller : retired_) {
            std::lock_guard<std::mutex> box(controller->box_mutex);
            if (controller->done)
                finished.push_back(std::move(controller));
        }
        retired_.erase(std::remove(retired_.begin(), retired_.end(), nullptr), retired_.end());
    }
    for (auto& controller : finished) {
        controller->worker.join();
        link_.close(controller->handle);
    }
}

int Hub::rescan()
{
    // Controllers whose write failed: closed, to be opened again below if
    // they are still there.
    std::vector<Controller*> failed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& controller : controllers_) {
            std::lock_guard<std::mutex> box(controller->box_mutex);
            if (controller->open && controller->failed && controller->done)
                failed.push_back(controller.get());
        }
    }
    close_retired();
    for (Controller* controller : failed) {
        close_controller(*controller);
        if (!controller->quiet)
            log_("controller refusing writes, closed: " + controller->path);
        controller->quiet = true;
    }

    const ControllerListing listing = link_.list();
    if (listing.library_failed) {
        log_("the HID library cannot look for controllers: " + display_text(listing.error));
        return 0;
    }

    // Those gone from the enumeration: closed.
    std::vector<Controller*> gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& controller : controllers_) {
            const bool listed = std::any_of(listing.controllers.begin(), listing.controllers.end(),
                                            [&](const ControllerInfo& info) { return info.path == controller->path; });
            if (controller->listed && !listed) {
                log_("controller lost: " + controller->path);
                controller->quiet = false;
                note_change();
            }
            controller->listed = listed;
            if (controller->open && !listed)
                gone.push_back(controller.get());
        }
    }
    for (Controller* controller : gone)
        retire(*controller);

    // Those listed and not open: opened, and given their state.
    int appeared = 0;
    for (const ControllerInfo& info : listing.controllers) {
        Controller* controller = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& known : controllers_) {
                if (known->path == info.path)
                    controller = known.get();
            }
            if (controller != nullptr && controller->open)
                continue;
            if (controller == nullptr) {
                controllers_.push_back(std::make_unique<Controller>());
                controller = controllers_.back().get();
                controller->path = info.path;
                controller->listed = true;
            }
            controller->serial_number = display_text(info.serial_number);
        }
        std::string error;
        ControllerHandle handle = link_.open(info.path, error);
        if (handle == nullptr) {
            if (!controller->refusal_said)
                log_("controller refuses to be opened: " + info.path + ": " + error);
            controller->refusal_said = true;
            continue;
        }
        if (controller->worker.joinable())
            controller->worker.join();
        std::lock_guard<std::mutex> lock(mutex_);
        {
            std::lock_guard<std::mutex> box(controller->box_mutex);
            controller->posted = controller->taken = controller->written = 0;
            controller->stopping = controller->failed = controller->done = false;
        }
        controller->handle = handle;
        controller->open = true;
        note_change();
        // Opened again after its writes failed: said already.
        if (!controller->quiet)
            log_("controller found: " + info.path + " (serial number " + controller->serial_number + ")");
        controller->refusal_said = false;
        ++appeared;
        start_worker(*controller);
        if (const HeldState* state = state_for(*controller))
            post(*controller, *state);
    }
    return appeared;
}

bool Hub::wants_rescan() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!retired_.empty())
        return true;
    for (const auto& controller : controllers_) {
        std::lock_guard<std::mutex> box(controller->box_mutex);
        if ((controller->listed && !controller->open) || (controller->open && controller->failed))
            return true;
    }
    return false;
}

bool Hub::has_absent_controllers() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(controllers_.begin(), controllers_.end(),
                       [](const auto& controller) { return !controller->listed; });
}

bool Hub::flush(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<Controller*> open;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& controller : controllers_) {
            if (controller->open)
                open.push_back(controller.get());
        }
    }
    bool all = true;
    for (Controller* controller : open) {
        std::unique_lock<std::mutex> box(controller->box_mutex);
        const bool settled = controller->box_changed.wait_until(box, deadline, [&] {
            return controller->written == controller->posted || controller->failed || controller->done;
        });
        all = all && settled && controller->written == controller->posted;
    }
    return all;
}

void Hub::stop(std::chrono::milliseconds timeout, const HeldState* final_state)
{
    std::vector<Controller*> open;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Whoever listened for failures may be gone after this.
        notify_failure_ = nullptr;
        for (auto& controller : controllers_) {
            if (!controller->open)
                continue;
            if (final_state != nullptr)
                post(*controller, *final_state);
            open.push_back(controller.get());
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (Controller* controller : open) {
        bool done = false;
        {
            std::unique_lock<std::mutex> box(controller->box_mutex);
            controller->stopping = true;
            controller->box_changed.notify_all();
            done = controller->box_changed.wait_until(box, deadline, [&] { return controller->done; });
        }
        if (done) {
            close_controller(*controller);
            continue;
        }
        // A write that does not return: its worker is left to the end of the
        // process, with the controller it uses.
        log_("controller does not take its last write, left open: " + controller->path);
        controller->worker.detach();
        std::lock_guard<std::mutex> lock(mutex_);
        controller->open = false;
        for (auto& owned : controllers_) {
            if (owned.get() == controller)
                static_cast<void>(owned.release());
        }
    }
    // Those set aside while writing: closed if their write has returned by
    // now, else left to the end of the process like the above.
    std::vector<std::unique_ptr<Controller>> retired;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        controllers_.erase(std::remove(controllers_.begin(), controllers_.end(), nullptr), controllers_.end());
        retired.swap(retired_);
    }
    for (auto& controller : retired) {
        bool done = false;
        {
            std::unique_lock<std::mutex> box(controller->box_mutex);
            done = controller->box_changed.wait_until(box, deadline, [&] { return controller->done; });
        }
        if (done) {
            controller->worker.join();
            link_.close(controller->handle);
        } else {
            controller->worker.detach();
            static_cast<void>(controller.release());
        }
    }
}

std::vector<ControllerView> Hub::controllers() const
{
    std::vector<ControllerView> views;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& controller : controllers_) {
        ControllerView view;
        view.path = controller->path;
        view.serial_number = controller->serial_number;
        view.open = controller->open;
        view.has_state = controller->has_state;
        view.digits = controller->digits;
        view.mask = controller->mask;
        views.push_back(view);
    }
    return views;
}
