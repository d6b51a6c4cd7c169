// Which signals each controller should show, from every request so far.
//
// The rule, for every kind of request: the newest request that sets a signal
// wins for that signal. A whole state sets all 64 signals of the controllers
// it addresses; a per-signal request sets only its own and keeps the rest,
// whoever set them. A request without a name addresses every controller,
// present or not; one with @NAME the controller whose name (see
// controller_names.h) or path is NAME, kept for it while it is away. A
// signal nothing was said about is off.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "app/output_mask.h"

constexpr int SIGNAL_COUNT = 64;

class StateBook {
public:
    // Sets the `chosen` signals to `values` for `name` (every controller when
    // empty).
    void set(const std::string& name, OutputMask chosen, OutputMask values);

    // What the controller with this name and path should show.
    OutputMask mask_for(const std::string& controller_name, const std::string& path) const;

    // Whether any request has addressed that controller yet.
    bool addressed(const std::string& controller_name, const std::string& path) const;

    // How many names are kept, and whether this one is.
    std::size_t name_count() const { return named_.size(); }
    bool has_name(const std::string& name) const { return named_.count(name) != 0; }

private:
    // Each signal's value and the number of the request that set it (0:
    // never set).
    struct Layer {
        OutputMask values = 0;
        std::array<std::uint64_t, SIGNAL_COUNT> set_by{};
        bool any = false;
    };
    static void write(Layer& layer, OutputMask chosen, OutputMask values, std::uint64_t request);

    std::uint64_t last_request_ = 0;
    Layer common_;
    std::map<std::string, Layer> named_;
};
