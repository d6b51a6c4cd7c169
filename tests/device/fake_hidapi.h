// A recording stand-in for the hidapi functions the device link calls,
// linked in place of the library. Every call is logged in order; results
// come from the script below.
#pragma once

#include <deque>
#include <set>
#include <string>
#include <vector>

struct FakeHidapi {
    // Script: controllers each hid_enumerate call finds, front first; when
    // empty, `controllers` applies.
    int controllers = 0;
    std::deque<int> enumerations;
    std::deque<int> init_results;  // front first; 0 when empty
    std::deque<int> exit_results;  // front first; 0 when empty
    std::set<std::string> failing_paths;
    std::vector<std::string> paths;  // of the first controllers; fake_controller_path for the others
    int write_result = 10;
    // The 0-based number, among all calls, of one call that fails: hid_init,
    // hid_exit, hid_set_nonblocking and hid_write return -1, hid_enumerate
    // and hid_open_path nullptr. -1 for none.
    int failing_call = -1;

    // Record.
    std::vector<std::string> calls;
    std::vector<std::vector<unsigned char>> writes;  // bytes passed to hid_write
    std::vector<std::string> written_paths;         // path of the handle of each write
    int live_lists = 0;
    int live_handles = 0;
    // What hid_error(NULL) says, as hidapi keeps it: the last failure, a
    // message of its own for an empty enumeration, "Success" otherwise.
    std::wstring global_error = L"Success";
};

extern FakeHidapi fake_hidapi;

// Forgets the script and the record, and resets the link's library state.
void reset_fake_hidapi();

// "/dev/hidraw<index>": the path of the controller at that index.
std::string fake_controller_path(int index);
