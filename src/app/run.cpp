#include "app/run.h"

#include <string_view>

#include "app/mapping_file.h"
#include "app/output_mask.h"
#include "device/device_link.h"
#include "host/usb_power_saving.h"

int run(int argc, char** argv)
{
    const std::int32_t device_count = count_devices();
    if (argc <= 1 || argv[1] == nullptr || device_count <= 0)
        return 0;

    disable_usb_power_saving();

    OutputMap map;
    reset_output_map(map);
    load_output_map(map);

    const OutputCommand command{build_output_mask(argv[1], map), 0};

    for (std::int32_t index = 0; index < device_count; ++index) {
        ControllerHandle handle = open_device_at(index);
        if (handle == nullptr)
            continue;
        send_output_report(handle, command);
        close_device(handle);
    }
    return 0;
}
