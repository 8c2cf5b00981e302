#pragma once
// Compressed resource archives: gzip (RFC 1952) or heatshrink behind the 7-byte "HSDS"
// header, as the updater's archive reader detects them from their first bytes.
#include <cstdint>
#include <string>
#include <vector>

namespace pack {

enum class ArchiveCompression { None, Gzip, Heatshrink };

// "none", "gzip" or "heatshrink".
bool parse_compression(const std::string& text, ArchiveCompression& kind);

// The package file name of the resource archive for each kind.
const char* resources_file_name(ArchiveCompression kind);

// A bare heatshrink stream (no header) of `data` with the given window and lookahead
// sizes in bits.
std::vector<uint8_t> heatshrink_encode(const std::vector<uint8_t>& data, uint8_t window, uint8_t lookahead);

std::vector<uint8_t> archive_compress(ArchiveCompression kind, const std::vector<uint8_t>& tar);

// The tar inside `archive`: a gzip file (every member, one after the other) or a
// heatshrink file is decompressed, anything else is taken as it is. False with `error`
// when the compressed data is damaged or ends early.
bool archive_decompress(const std::vector<uint8_t>& archive, std::vector<uint8_t>& tar, std::string& error);

} // namespace pack
