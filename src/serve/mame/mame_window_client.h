// MAME's `-output windows` protocol, the client's side, on the thread of
// host/mame_window.h: MAME's start (its window in WPARAM) is answered by a
// registration with that window, which makes MAME post each output's
// numeric id and value, now and at each change; the ids' names are asked of
// MAME as they come (id 0 names the game), afresh at each start, as MAME
// numbers its outputs anew for each game. What it learns is handed on as
// the records of MAME's network output say it, so that the follower treats
// both alike.
//
// A window that sent a stop is never registered with again (MAME keeps it
// until it exits, and starts its next game, its menu too, with a new one);
// a window that went without a stop ends its game as a stop does. A server
// started while MAME runs finds MAME's window at its first look.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "host/mame_window.h"
#include "serve/mame/mame_records.h"

// Names kept per game; MAME's outputs are far fewer. A name asked for past
// this is still used, not kept.
constexpr std::size_t MAX_MAME_WINDOW_NAMES = 4096;

class MameWindowClient : public MameWindowListener {
public:
    // `take` gets the game's start (its ROM name), each output's value and
    // the game's end; `attached` whether a MAME is followed. Both are called
    // on the thread.
    MameWindowClient(std::function<void(const MameRecord&)> take, std::function<void(bool)> attached)
        : take_(std::move(take)), attached_(std::move(attached))
    {
    }

    void started(MameWindowChannel& channel, MameWindowId mame) override;
    void stopped(MameWindowChannel& channel, MameWindowId mame) override;
    void updated(MameWindowChannel& channel, std::uint32_t id, std::int32_t value) override;
    void named(MameWindowId from, std::uint32_t id, const std::string& name) override;
    void ticked(MameWindowChannel& channel) override;
    void closing(MameWindowChannel& channel) override;

private:
    void attach(MameWindowChannel& channel, MameWindowId mame);
    void end_game();
    // The name of output `id`, asked of MAME unless known; empty when MAME
    // gave none.
    std::string name_of(MameWindowChannel& channel, std::uint32_t id);

    std::function<void(const MameRecord&)> take_;
    std::function<void(bool)> attached_;
    MameWindowId mame_ = 0;     // the MAME followed
    bool registered_ = false;   // with mame_
    MameWindowId stopped_ = 0;  // the window that last sent a stop
    std::map<std::uint32_t, std::string> names_;
    // An answer to the name asked for, when it is not kept.
    std::uint32_t asked_ = 0;
    std::string answer_;
};
