// Any bytes as the mapping file: no crash, every map entry stays a valid
// output, and reading the file in chunks of any size gives the same map as
// reading it whole.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/mapping_file.h"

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
    MappingReader reader;
    std::size_t offset = 0;
    while (offset < size) {
        const std::size_t chunk = 1 + data[offset] % 17;
        const std::size_t length = chunk < size - offset ? chunk : size - offset;
        read_mapping_chunk(reader, content.substr(offset, length), chunked);
        offset += length;
    }
    finish_mapping(reader, chunked);
    if (chunked != whole)
        std::abort();
    return 0;
}
