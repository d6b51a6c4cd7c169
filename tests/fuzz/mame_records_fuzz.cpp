// Any bytes as MAME's stream of records: the same records whether it comes
// whole or a byte at a time, and each record what its kind promises.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "serve/mame/mame_records.h"

namespace {

void check(const MameRecord& record)
{
    switch (record.kind) {
    case MameRecordKind::game_started:
    case MameRecordKind::output:
        if (record.name.empty() || record.name.size() > MAX_MAME_RECORD ||
            record.name.find_first_of(" \t\r\n=") != std::string::npos)
            std::abort();
        break;
    case MameRecordKind::game_stopped:
    case MameRecordKind::paused:
    case MameRecordKind::skipped:
        if (!record.name.empty())
            std::abort();
        break;
    }
}

std::vector<MameRecord> records_of(std::string_view bytes, std::size_t piece)
{
    MameRecordReader reader;
    std::vector<MameRecord> records;
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        read_mame_records(reader, bytes.substr(at, piece), [&](const MameRecord& record) {
            check(record);
            records.push_back(record);
        });
    if (reader.record.size() > MAX_MAME_RECORD)
        std::abort();
    return records;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::vector<MameRecord> whole = records_of(bytes, size == 0 ? 1 : size);
    const std::vector<MameRecord> bytewise = records_of(bytes, 1);
    if (whole.size() != bytewise.size())
        std::abort();
    for (std::size_t i = 0; i < whole.size(); ++i) {
        if (whole[i].kind != bytewise[i].kind || whole[i].name != bytewise[i].name ||
            whole[i].value != bytewise[i].value)
            std::abort();
    }
    return 0;
}
