#include "serve/controller_link.h"

#include "host/display.h"

ControllerListing HidControllerLink::list()
{
    std::lock_guard<std::mutex> lock(library_);
    return list_controllers();
}

ControllerHandle HidControllerLink::open(const std::string& path, std::string& error)
{
    std::lock_guard<std::mutex> lock(library_);
    OpenAttempt attempt;
    ControllerHandle handle = open_controller_path(path, attempt);
    if (handle == nullptr)
        error = attempt.error.empty() ? std::string("no reason given") : display_text(attempt.error);
    return handle;
}

bool HidControllerLink::write(ControllerHandle handle, const OutputReport& report)
{
    return write_output_report(handle, report);
}

void HidControllerLink::close(ControllerHandle handle)
{
    std::lock_guard<std::mutex> lock(library_);
    close_device(handle);
}
