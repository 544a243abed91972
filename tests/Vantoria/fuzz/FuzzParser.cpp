// Random primitive records through the parser without a device: every
// builder, the environment words, image loads and moves (extreme rectangles
// included) and the custom-texture and debug-group words. The record's real
// size is passed, so nothing outside it or the VRAM image may be touched.
#include "Vantoria/Vantoria.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        if (!std::freopen("/dev/null", "w", stdout)) return false;
        return true;
    }();
    (void)quiet;
    // The input is the GP0 word stream; the first byte chooses the length
    // byte written into the header (the walk of environment words reads it).
    if (size < 1) return 0;
    std::vector<uint8_t> record(VANTR_RECORD_HEADER_BYTES + (size - 1));
    record[8] = data[0];
    std::memcpy(record.data() + VANTR_RECORD_HEADER_BYTES, data + 1, size - 1);
    ParsePrimitivesLinkedList(record.data(), 1, record.size());
    if (Vantr_VertexCount > VANTR_MAX_VERTICES - 64) ResetSplits();
    // The state stays sane for the next input.
    Vantr_DebugGroupName = nullptr;
    return 0;
}
