/*
 * Passes straight through to the packing tool's heatshrink encoder, so tests get host-encoded
 * streams under test_support.
 */
#include "heatshrink_encode.h"

#include "tools/pack/pack_compress.h"

namespace test_support {

std::vector<uint8_t> heatshrink_encode(const std::vector<uint8_t>& data, uint8_t window, uint8_t lookahead) {
    return pack::heatshrink_encode(data, window, lookahead);
}

} // namespace test_support
