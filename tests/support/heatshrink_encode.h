#pragma once
// Heatshrink streams made on the host with the project's encoder, for tests and benches
// of the decoders.
#include <cstdint>
#include <vector>

namespace test_support {

// `data` encoded with a window of 2^window and a lookahead of 2^lookahead bytes: the bare
// stream, without a file header.
std::vector<uint8_t> heatshrink_encode(const std::vector<uint8_t>& data, uint8_t window, uint8_t lookahead);

} // namespace test_support
