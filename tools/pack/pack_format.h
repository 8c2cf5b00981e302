#pragma once
// Byte formats of an update package, as the package tool writes and checks them:
// CRC-32, the DfuSe container, ustar archives and the names a FAT volume can store.
#include <cstdint>
#include <string>
#include <vector>

namespace pack {

// Device geometry the package must fit.
constexpr uint32_t kFlashBase = 0x08000000;
constexpr uint32_t kFlashSize = 4u * 1024 * 1024;
constexpr uint32_t kFlashPageSize = 8192;

// Identifiers the updater expects in a DfuSe suffix.
constexpr uint16_t kDfuVendor = 0x0483;
constexpr uint16_t kDfuProduct = 0xDF11;
constexpr uint16_t kDfuDevice = 0xFFFF;
constexpr uint16_t kDfuBcd = 0x011A;

constexpr size_t kDfuPrefixSize = 11;
constexpr size_t kDfuTargetPrefixSize = 274;
constexpr size_t kDfuElementHeaderSize = 8;
constexpr size_t kDfuSuffixSize = 16;

// IEEE 802.3 CRC-32 (as zlib computes it), continued from `crc`.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t size);
uint32_t crc32_of(const std::vector<uint8_t>& data);

struct DfuElement {
    uint32_t address = 0;
    std::vector<uint8_t> data;
};

struct DfuIds {
    uint16_t vendor = kDfuVendor;
    uint16_t product = kDfuProduct;
    uint16_t device = kDfuDevice;
};

// A DfuSe file with one target holding `elements`, with a valid suffix CRC.
std::vector<uint8_t> dfu_build(const std::vector<DfuElement>& elements, const DfuIds& ids = {});

// Whether `file` ends in a DFU suffix ("UFD" signature, length 16).
bool has_dfu_suffix(const std::vector<uint8_t>& file);

// The CRC-32 the stage index lists for a package file: of the whole file, but for a
// file with a DFU suffix of everything before the suffix's CRC field. (The suffix
// ends in the CRC of what comes before it, so the CRC-32 of every valid DfuSe file
// as a whole is the same, 0xFFFFFFFF, and tells one image from another not at all.)
uint32_t index_crc32(const std::vector<uint8_t>& file);

// Rewrites the suffix CRC after the content was changed on purpose.
void dfu_fix_crc(std::vector<uint8_t>& file);

struct DfuElementInfo {
    uint32_t address = 0;
    uint32_t size = 0;
    size_t offset = 0; // of the element's first data byte in the file
};

struct DfuInfo {
    bool crc_ok = false;
    bool headers_ok = false; // prefix and suffix as the updater checks them
    std::string header_problem; // empty when headers_ok
    unsigned targets = 0;
    std::vector<DfuElementInfo> elements; // as far as the file holds them
    bool truncated = false; // a target or element header promised more than the file holds
};

DfuInfo dfu_inspect(const std::vector<uint8_t>& file, const DfuIds& ids = {});

// One archive member of a ustar archive being written.
struct TarMember {
    std::string name; // relative, "/" separated; directories without trailing "/"
    bool is_directory = false;
    std::vector<uint8_t> data;
    uint32_t mtime = 0;
};

// A ustar archive of `members` in the order given, ended by the null record.
// Returns false (with `error`) for a name ustar cannot hold.
bool tar_build(const std::vector<TarMember>& members, std::vector<uint8_t>& out, std::string& error);

// Splits a path over the ustar prefix and name fields; false when it cannot be held.
bool tar_split_name(const std::string& path, std::string& prefix, std::string& name);

struct TarEntryInfo {
    std::string name;
    char type = '0';
    uint64_t size = 0;
    size_t header_offset = 0;
};

// Walks a ustar archive the way the updater's reader does; false with `error` on the
// first damaged header or truncated member. `entries` receives every good entry.
bool tar_inspect(const std::vector<uint8_t>& archive, std::vector<TarEntryInfo>& entries, std::string& error);

// A single path component a FAT/exFAT volume can store; `why` says what is wrong.
bool fat_name_ok(const std::string& component, std::string& why);

// Whole files.
bool read_file(const std::string& path, std::vector<uint8_t>& out);
bool write_file(const std::string& path, const std::vector<uint8_t>& data);
bool write_file(const std::string& path, const std::string& text);

std::string hex32(uint32_t value);

} // namespace pack
