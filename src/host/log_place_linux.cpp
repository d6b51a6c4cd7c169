/*
 * Linux keeps every log on standard error, leaving the path untouched.
 */
#include "host/log_place.h"

bool log_goes_to_file(std::filesystem::path&)
{
    return false;
}
