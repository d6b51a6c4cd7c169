// What tests of the hub's users wait for in its views.
#pragma once

#include <algorithm>
#include <cstddef>

#include "serve/core/hub.h"

// The hub lists `count` controllers, every one of them open.
inline bool all_open(const Hub& hub, std::size_t count)
{
    const auto views = hub.controllers();
    return views.size() == count && std::all_of(views.begin(), views.end(), [](const ControllerView& view) {
               return view.status == ControllerStatus::open;
           });
}
