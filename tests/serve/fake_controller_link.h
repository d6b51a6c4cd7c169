// A stand-in for the server's controller link: controllers that come and go
// as a test says, each with a record of the reports it took. Writes may be
// slowed, held until released, or failed, and opens held or refused, per
// controller. Thread-safe, as
// the workers write from threads of their own.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "serve/core/controller_link.h"

// One mutex guards every map, and a condition variable wakes blocked opens and writes whenever a
// test changes a device.
class FakeControllerLink : public ControllerLink {
public:
    struct Device {
        std::wstring serial_number;
        // Each write sleeps this long, with the lock released, before it is recorded.
        std::chrono::microseconds write_time{0};
        bool held = false;         // writes wait until released
        bool failing = false;      // writes fail
        bool refuses_open = false;
        bool open_held = false;    // opens wait until released
        std::vector<OutputReport> reports;  // taken, in order
        // Counts only opens that succeed.
        int opens = 0;
        int closes = 0;
    };

    // Attached controllers by path, in enumeration order.
    void attach(const std::string& path, const std::wstring& serial)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Attaching again keeps the device's earlier reports and counters, and its first place in
        // the order.
        devices_[path].serial_number = serial;
        if (std::find(order_.begin(), order_.end(), path) == order_.end())
            order_.push_back(path);
    }
    void detach(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only leaves the listing; the Device record stays for later checks and a later attach.
        order_.erase(std::remove(order_.begin(), order_.end(), path), order_.end());
    }
    template <typename Change>
    void change(const std::string& path, Change change_device)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // An unknown path gets a fresh Device; the notify after unlocking lets held opens and
            // writes check their flags again.
            change_device(devices_[path]);
        }
        released_.notify_all();
    }
    Device device(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns a copy, so tests read reports without holding the lock.
        return devices_[path];
    }
    int open_handles()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(handles_.size());
    }

    ControllerListing list() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ControllerListing listing;
        for (const std::string& path : order_) {
            ControllerInfo info;
            info.path = path;
            info.serial_number = devices_[path].serial_number;
            listing.controllers.push_back(info);
        }
        return listing;
    }
    ControllerHandle open(const std::string& path, std::string& error) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Blocks until a change clears open_held; a refused open then counts no open and yields no
        // handle.
        released_.wait(lock, [&] { return !devices_[path].open_held; });
        if (devices_[path].refuses_open) {
            error = "refused by the stand-in";
            return nullptr;
        }
        ++devices_[path].opens;
        // A handle is a counter starting at 1, cast to the handle type, so it is never null and is
        // never dereferenced; handles_ maps it back to its path.
        auto handle = reinterpret_cast<ControllerHandle>(++last_handle_);
        handles_[handle] = path;
        return handle;
    }
    bool write(ControllerHandle handle, const OutputReport& report) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const std::string path = handles_.at(handle);
        released_.wait(lock, [&] { return !devices_[path].held; });
        const auto write_time = devices_[path].write_time;
        if (write_time.count() > 0) {
            // Unlocking for the sleep lets other devices' writes and tests' changes go on
            // meanwhile.
            lock.unlock();
            std::this_thread::sleep_for(write_time);
            lock.lock();
        }
        // failing is read after the delay, so a change made during the sleep still applies; a
        // failed report is not recorded.
        if (devices_[path].failing)
            return false;
        devices_[path].reports.push_back(report);
        return true;
    }
    void close(ControllerHandle handle) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counts the close against the handle's path and forgets the handle, so open_handles no
        // longer counts it.
        ++devices_[handles_.at(handle)].closes;
        handles_.erase(handle);
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    std::map<std::string, Device> devices_;
    std::vector<std::string> order_;
    std::map<ControllerHandle, std::string> handles_;
    std::uintptr_t last_handle_ = 0;
};
