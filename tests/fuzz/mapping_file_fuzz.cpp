// Any bytes as the mapping file: no crash, every map entry stays a valid
// output, and reading the file in chunks of any size, told to an observer,
// gives the same map as reading it whole. What the observer hears adds up to
// that map: records in line order, each applied exactly when its numbers are
// valid.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/mapping_file.h"

namespace {

class ReplayingObserver : public MappingObserver {
public:
    ReplayingObserver() { reset_output_map(map); }
    void record(const MappingRecord& r) override
    {
        if (r.line < last_line || r.channel_field.size() > MAX_FIELD_LENGTH
            || r.output_field.size() > MAX_FIELD_LENGTH)
            std::abort();
        last_line = r.line;
        const bool valid = !r.channel_field_too_long && r.input_channel.value >= 1
                           && r.input_channel.value <= MAX_CHANNELS && r.output.value >= 1
                           && r.output.value <= MAX_CHANNELS;
        if (valid != r.applied)
            std::abort();
        if (r.applied)
            map[r.input_channel.value - 1] = r.output.value - 1;
    }
    OutputMap map;
    LineNumber last_line = 1;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    OutputMap whole;
    reset_output_map(whole);
    apply_mapping_text(content, whole);
    for (std::int32_t entry : whole) {
        if (entry < 0 || entry >= MAX_CHANNELS)
            std::abort();
    }

    // Chunk sizes taken from the content itself.
    OutputMap chunked;
    reset_output_map(chunked);
    ReplayingObserver observer;
    MappingReader reader;
    reader.observer = &observer;
    std::size_t offset = 0;
    while (offset < size) {
        const std::size_t chunk = 1 + data[offset] % 17;
        const std::size_t length = chunk < size - offset ? chunk : size - offset;
        read_mapping_chunk(reader, content.substr(offset, length), chunked);
        offset += length;
    }
    finish_mapping(reader, chunked);
    if (chunked != whole || observer.map != whole)
        std::abort();
    return 0;
}
