/*
 * Yields the same records from MAME's window messages. started and attach take a MAME window,
 * register with it through the channel and report game_started with the name of id 0; updated
 * turns each value into an output record whose name is asked once and then cached. stopped and
 * end_game report game_stopped and detach. ticked, called again and again, notices a vanished
 * window, retries registering and looks for a new MAME, passing over the one just stopped while
 * its window lasts; closing unregisters.
 */
#include "serve/mame/mame_window_client.h"

#include <utility>

namespace {

// A name as the view shows it: a line of its own, within the records'
// length.
std::string clean_name(const std::string& name)
{
    // Cut to the record limit, with control bytes made '?', so a name cannot break the view's
    // lines.
    std::string clean = name.substr(0, MAX_MAME_RECORD);
    for (char& c : clean)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return clean;
}

} // namespace

void MameWindowClient::started(MameWindowChannel& channel, MameWindowId mame)
{
    if (mame == 0)
        return;
    // A new MAME while one is followed first reports the old game's stop.
    end_game();
    attach(channel, mame);
}

void MameWindowClient::attach(MameWindowChannel& channel, MameWindowId mame)
{
    mame_ = mame;
    names_.clear();
    attached_(true);
    registered_ = channel.register_client(mame);
    // Id 0 names the game.
    MameRecord record;
    record.kind = MameRecordKind::game_started;
    record.name = name_of(channel, 0);
    take_(record);
}

void MameWindowClient::end_game()
{
    if (mame_ == 0)
        return;
    mame_ = 0;
    registered_ = false;
    names_.clear();
    MameRecord record;
    record.kind = MameRecordKind::game_stopped;
    take_(record);
    attached_(false);
}

void MameWindowClient::stopped(MameWindowChannel&, MameWindowId mame)
{
    if (mame == 0 || mame != mame_)
        return;
    // Remembered so ticked does not attach again to this window while it still exists.
    stopped_ = mame;
    end_game();
}

void MameWindowClient::updated(MameWindowChannel& channel, std::uint32_t id, std::int32_t value)
{
    if (mame_ == 0)
        return;  // posted before the game's end, taken after it
    MameRecord record;
    record.kind = MameRecordKind::output;
    record.name = name_of(channel, id);
    record.value = value;
    if (!record.name.empty())
        take_(record);
}

void MameWindowClient::named(MameWindowId from, std::uint32_t id, const std::string& name)
{
    if (mame_ == 0 || from != mame_)
        return;
    // The cache stops growing at MAX_MAME_WINDOW_NAMES, though a known id is still renamed; the
    // answer is kept either way for name_of.
    if (names_.size() < MAX_MAME_WINDOW_NAMES || names_.count(id) != 0)
        names_[id] = clean_name(name);
    asked_ = id;
    answer_ = clean_name(name);
}

std::string MameWindowClient::name_of(MameWindowChannel& channel, std::uint32_t id)
{
    const auto known = names_.find(id);
    if (known != names_.end())
        return known->second;
    answer_.clear();
    // The answer counts only when named set it for this very id; otherwise the name is empty and
    // updated drops the value.
    if (!channel.ask_name(mame_, id) || asked_ != id)
        return {};
    return answer_;
}

void MameWindowClient::ticked(MameWindowChannel& channel)
{
    // Once the stopped window is gone it no longer needs passing over.
    if (stopped_ != 0 && !channel.window_exists(stopped_))
        stopped_ = 0;
    if (mame_ != 0 && !channel.window_exists(mame_)) {
        // MAME ended without a stop: killed, or crashed.
        end_game();
    }
    // Registration is tried again each tick until it succeeds.
    if (mame_ != 0 && !registered_)
        registered_ = channel.register_client(mame_);
    if (mame_ == 0) {
        const MameWindowId found = channel.find_mame();
        if (found != 0 && found != stopped_)
            attach(channel, found);
    }
}

void MameWindowClient::closing(MameWindowChannel& channel)
{
    // No game_stopped is reported here; only the registration is undone.
    if (mame_ != 0 && registered_)
        channel.unregister_client(mame_);
    mame_ = 0;
    registered_ = false;
}
