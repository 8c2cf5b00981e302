/*
 * Implements the package byte formats on the firmware's own code: CRC-32 through
 * crc32_calc_buffer, DfuSe files through its dfu_writer, and ustar through microtar running over
 * an in-memory byte source. dfu_build and tar_build produce bytes. dfu_inspect and tar_inspect
 * read those bytes back the way the updater does, and they report a problem as text or as a flag
 * rather than stopping at once. index_crc32 and dfu_fix_crc rely on the DFU suffix ending in a
 * 4-byte CRC. The remaining functions are helpers for FAT name rules, whole-file reads and writes,
 * and hex formatting.
 */
#include "pack_format.h"

#include "microtar/microtar.h"
#include "toolbox/crc32_calc.h"
#include "toolbox/update_lib/dfu_writer.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace pack {

namespace {

// Little-endian reads; the caller must make sure that 2 or 4 bytes are there.
uint16_t get16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}

uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

} // namespace

uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t size) {
    return crc32_calc_buffer(crc, data, size);
}

// Starting from 0 gives the plain CRC of the buffer; passing an earlier result to crc32_update
// continues it.
uint32_t crc32_of(const std::vector<uint8_t>& data) {
    return crc32_update(0, data.data(), data.size());
}

std::vector<uint8_t> dfu_build(const std::vector<DfuElement>& elements, const DfuIds& ids) {
    // The firmware's own DfuSe writer, into memory.
    std::vector<DfuWriterElement> parts;
    // The parts point into the caller's element vectors, so those must stay alive until
    // dfu_writer_write returns.
    for(const auto& e : elements) parts.push_back({e.address, e.data.data(), uint32_t(e.data.size())});
    DfuWriterTarget target = {0, "Pendrix internal flash", parts.data(), uint32_t(parts.size())};
    DfuValidationParams params = {};
    params.vendor = ids.vendor;
    params.product = ids.product;
    params.device = ids.device;
    std::vector<uint8_t> out;
    // Appends each chunk the writer emits and returns true so that writing goes on.
    auto sink = [](const uint8_t* data, size_t size, void* context) {
        auto* v = static_cast<std::vector<uint8_t>*>(context);
        v->insert(v->end(), data, data + size);
        return true;
    };
    // A failed write yields an empty vector rather than a partial file.
    if(!dfu_writer_write(&params, &target, 1, sink, &out)) out.clear();
    return out;
}

bool has_dfu_suffix(const std::vector<uint8_t>& file) {
    if(file.size() < kDfuSuffixSize) return false;
    const uint8_t* s = file.data() + file.size() - kDfuSuffixSize;
    // Bytes 8 to 10 of the 16-byte suffix hold "UFD", and byte 11 holds the suffix length.
    return s[8] == 'U' && s[9] == 'F' && s[10] == 'D' && s[11] == kDfuSuffixSize;
}

uint32_t index_crc32(const std::vector<uint8_t>& file) {
    // Leaves out the last 4 bytes, the suffix's CRC field; a 1000-byte DfuSe file gets the CRC of
    // its first 996 bytes.
    if(has_dfu_suffix(file)) return crc32_update(0, file.data(), file.size() - 4);
    return crc32_of(file);
}

void dfu_fix_crc(std::vector<uint8_t>& file) {
    // A file shorter than the 4-byte CRC field is left unchanged.
    if(file.size() < 4) return;
    // The suffix holds the CRC register before its final inversion, so that the
    // CRC-32 of the whole file comes out as all ones.
    uint32_t crc = ~crc32_update(0, file.data(), file.size() - 4);
    // Stored lowest byte first, little-endian like the other suffix fields.
    for(int i = 0; i < 4; i++) file[file.size() - 4 + i] = uint8_t(crc >> (8 * i));
}

DfuInfo dfu_inspect(const std::vector<uint8_t>& file, const DfuIds& ids) {
    DfuInfo info;
    // Computed for any length, so crc_ok is set even for a file too short to hold headers.
    info.crc_ok = crc32_of(file) == 0xFFFFFFFFu;

    // Prefix plus suffix is 27 bytes.
    if(file.size() < kDfuPrefixSize + kDfuSuffixSize) {
        info.header_problem = "file too short for a DfuSe prefix and suffix";
        return info;
    }
    const uint8_t* p = file.data();
    const uint8_t* s = file.data() + file.size() - kDfuSuffixSize;
    // The checks run in order, and only the first failure is recorded.
    if(std::memcmp(p, "DfuSe", 5) != 0) {
        info.header_problem = "no DfuSe signature";
    } else if(p[5] != 1) {
        info.header_problem = "DfuSe version is not 1";
    } else if(get32(p + 6) != file.size() - kDfuSuffixSize && get32(p + 6) != file.size()) {
        // The updater takes the image size without the suffix, and with it as
        // dfu-util's dfuse-pack writes it.
        info.header_problem = "DfuSe image size does not match the file size";
    } else if(s[11] != 16) {
        info.header_problem = "DFU suffix length is not 16";
    } else if(get16(s + 6) != kDfuBcd) {
        info.header_problem = "bcdDFU is not 0x011A";
    } else if(get16(s + 4) != ids.vendor) {
        // hex32 gives 8 digits, and substr(4) keeps the low four for a 16-bit id, so 0x0483
        // becomes "0483".
        info.header_problem = "DFU vendor is 0x" + hex32(get16(s + 4)).substr(4) + ", expected 0x" +
                              hex32(ids.vendor).substr(4);
    } else if(get16(s + 2) != ids.product) {
        info.header_problem = "DFU product is 0x" + hex32(get16(s + 2)).substr(4) + ", expected 0x" +
                              hex32(ids.product).substr(4);
    } else if(get16(s) != ids.device) {
        info.header_problem = "DFU device is 0x" + hex32(get16(s)).substr(4) + ", expected 0x" +
                              hex32(ids.device).substr(4);
    } else if(p[10] == 0) {
        info.header_problem = "DfuSe file holds no target";
    }
    info.headers_ok = info.header_problem.empty();
    // Set even when a header check failed, so the walk below still follows whatever target count
    // the prefix gives.
    info.targets = p[10];

    // Walk the targets the way the updater does: a short header ends the walk.
    size_t pos = kDfuPrefixSize;
    const size_t end = file.size();
    // Each target prefix is 274 bytes, with its element count at offset 270; after it come the
    // elements, each an 8-byte address and size header followed by its data.
    for(unsigned t = 0; t < info.targets; t++) {
        if(pos + kDfuTargetPrefixSize > end) {
            info.truncated = true;
            break;
        }
        uint32_t count = get32(file.data() + pos + 270);
        pos += kDfuTargetPrefixSize;
        for(uint32_t i = 0; i < count; i++) {
            if(pos + kDfuElementHeaderSize > end) {
                info.truncated = true;
                return info;
            }
            DfuElementInfo e;
            e.address = get32(file.data() + pos);
            e.size = get32(file.data() + pos + 4);
            pos += kDfuElementHeaderSize;
            e.offset = pos;
            // Comparing with the bytes left instead of pos + size keeps a huge size from wrapping;
            // the cut element is still recorded with its declared size.
            if(e.size > end - pos) {
                info.truncated = true;
                info.elements.push_back(e);
                return info;
            }
            pos += e.size;
            info.elements.push_back(e);
        }
    }
    return info;
}

// A path of up to 100 bytes goes whole into the name field. A longer one splits at the first "/"
// that leaves at most 155 bytes before it and 1 to 100 after; a 150-byte path with "/" at 60 gives
// a 60-byte prefix and an 89-byte name.
bool tar_split_name(const std::string& path, std::string& prefix, std::string& name) {
    if(path.size() <= 100) {
        prefix.clear();
        name = path;
        return true;
    }
    // Split at a "/" so that the prefix fits 155 bytes and the rest 100.
    for(size_t cut = 1; cut < path.size(); cut++) {
        if(path[cut] != '/') continue;
        size_t rest = path.size() - cut - 1;
        if(cut <= 155 && rest <= 100 && rest > 0) {
            prefix = path.substr(0, cut);
            name = path.substr(cut + 1);
            return true;
        }
    }
    return false;
}

namespace {

// A microtar byte source over memory.
struct MemSource {
    // Exactly one of `out` and `in` is set, and it decides whether the source is used for writing
    // or for reading.
    std::vector<uint8_t>* out = nullptr; // writing
    const std::vector<uint8_t>* in = nullptr; // reading
    size_t pos = 0;
};

int mem_read(void* stream, void* data, unsigned size) {
    auto* m = static_cast<MemSource*>(stream);
    // A read succeeds only when the whole requested size is there, with no short reads; the first
    // test guards the subtraction after a seek.
    if(m->pos > m->in->size() || m->in->size() - m->pos < size) return MTAR_EREADFAIL;
    std::memcpy(data, m->in->data() + m->pos, size);
    m->pos += size;
    return int(size);
}

// A write always appends at the end and does not consult `pos`.
int mem_write(void* stream, const void* data, unsigned size) {
    auto* m = static_cast<MemSource*>(stream);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    m->out->insert(m->out->end(), p, p + size);
    return int(size);
}

int mem_seek(void* stream, unsigned offset) {
    auto* m = static_cast<MemSource*>(stream);
    // When reading, a seek past the end fails, while a seek to exactly the end is allowed.
    if(m->in && offset > m->in->size()) return MTAR_ESEEKFAIL;
    m->pos = offset;
    return 0;
}

int mem_close(void*) {
    return 0;
}

const mtar_ops_t kMemOps = {mem_read, mem_write, mem_seek, mem_close};

} // namespace

bool tar_build(const std::vector<TarMember>& members, std::vector<uint8_t>& out, std::string& error) {
    // The firmware's own ustar writer, into memory.
    out.clear();
    MemSource source;
    source.out = &out;
    mtar_t tar;
    mtar_init(&tar, MTAR_WRITE, &kMemOps, &source);
    int err = MTAR_ESUCCESS;
    for(const auto& m : members) {
        std::string prefix, name;
        // A directory is checked with its trailing slash, as it is named in the archive.
        if(!tar_split_name(m.is_directory ? m.name + "/" : m.name, prefix, name)) {
            error = "path too long for a ustar archive: " + m.name;
            return false;
        }
        mtar_header_t h = {};
        // Directories get 0755 and size 0; files get 0644.
        h.mode = m.is_directory ? 0755 : 0644;
        h.size = m.is_directory ? 0 : m.data.size();
        h.mtime = m.mtime;
        h.type = m.is_directory ? MTAR_TDIR : MTAR_TREG;
        std::snprintf(h.name, sizeof(h.name), "%s%s", m.name.c_str(), m.is_directory ? "/" : "");
        err = mtar_write_header(&tar, &h);
        // An empty file or a directory writes a header only.
        if(!err && !m.data.empty()) err = mtar_write_data(&tar, m.data.data(), unsigned(m.data.size()));
        if(err) break;
    }
    // The end-of-archive records are written only when every member went in without error.
    if(!err) err = mtar_finalize(&tar);
    mtar_close(&tar);
    if(err) {
        error = std::string("cannot write the archive: ") + mtar_strerror(err);
        return false;
    }
    return true;
}

bool tar_inspect(const std::vector<uint8_t>& archive, std::vector<TarEntryInfo>& entries, std::string& error) {
    // The firmware's own ustar reader walks the archive; each entry records where the
    // byte source stood when it was announced.
    entries.clear();
    MemSource source;
    source.in = &archive;
    mtar_t tar;
    mtar_init(&tar, MTAR_READ, &kMemOps, &source);
    struct Walk {
        std::vector<TarEntryInfo>* entries;
        MemSource* source;
    } walk = {&entries, &source};
    // Returning 0 lets the walk continue; entries gathered before a failure stay in `entries`, and
    // their count goes into the error text.
    auto cb = [](mtar_t*, const mtar_header_t* h, void* context) {
        auto* w = static_cast<Walk*>(context);
        TarEntryInfo e;
        e.name = h->name;
        e.type = char(h->type);
        e.size = h->size;
        e.header_offset = w->source->pos;
        w->entries->push_back(e);
        return 0;
    };
    int err = mtar_foreach(&tar, cb, &walk);
    mtar_close(&tar);
    if(err) {
        error = std::string("the archive cannot be read: ") + mtar_strerror(err) + " after " +
                std::to_string(entries.size()) + " members";
        return false;
    }
    return true;
}

// The checks run in order: empty name, "." or "..", more than 255 bytes (bytes, so a UTF-8 name
// counts by its encoding), control bytes, the nine characters FAT rejects, then the edges. Bytes
// from 0x80 up pass, and "a." fails only at the last check.
bool fat_name_ok(const std::string& c, std::string& why) {
    if(c.empty()) {
        why = "empty name";
        return false;
    }
    if(c == "." || c == "..") {
        why = "name \"" + c + "\" is reserved";
        return false;
    }
    if(c.size() > 255) {
        why = "name longer than 255 bytes";
        return false;
    }
    for(unsigned char ch : c) {
        if(ch < 0x20 || ch == 0x7F) {
            why = "name holds a control character";
            return false;
        }
        if(std::strchr("\\/:*?\"<>|", ch) != nullptr) {
            why = std::string("name holds the character '") + char(ch) + "' that FAT cannot store";
            return false;
        }
    }
    if(c.back() == '.' || c.back() == ' ' || c.front() == ' ') {
        why = "name begins with a space or ends with a dot or space, which FAT drops";
        return false;
    }
    return true;
}

bool read_file(const std::string& path, std::vector<uint8_t>& out) {
    // A folder opens like a file on Linux: only regular files are read.
    std::error_code ec;
    // With `ec` given, a missing path returns false rather than throwing.
    if(!std::filesystem::is_regular_file(path, ec)) return false;
    std::ifstream in(path, std::ios::binary);
    if(!in) return false;
    out.clear();
    // One read of the size the file has now; pieces after it if it grew meanwhile.
    const uintmax_t expected = std::filesystem::file_size(path, ec);
    // When the size is unknown or reported as 0, the piece loop below reads everything.
    if(!ec && expected > 0) {
        out.resize(size_t(expected));
        in.read(reinterpret_cast<char*>(out.data()), std::streamsize(expected));
        // Trims to what was actually read if the file shrank meanwhile.
        out.resize(size_t(in.gcount()));
        // Returns early only when the stream stands exactly at the end after the expected bytes;
        // otherwise the loop reads what was added.
        if(in && in.peek() == std::ifstream::traits_type::eof()) return !in.bad();
    }
    const size_t piece = 1 << 16;
    // Each pass reads up to 64 KiB and trims to the count read; the pass that hits the end leaves
    // the stream failed, and bad() then tells a read error from that normal end.
    while(in) {
        size_t at = out.size();
        out.resize(at + piece);
        in.read(reinterpret_cast<char*>(out.data() + at), std::streamsize(piece));
        out.resize(at + size_t(in.gcount()));
    }
    return !in.bad();
}

bool write_file(const std::string& path, const std::vector<uint8_t>& data) {
    // An existing file is truncated first.
    std::ofstream o(path, std::ios::binary | std::ios::trunc);
    if(!o) return false;
    o.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    o.close();
    // Testing after close also catches an error from the final flush.
    return bool(o);
}

bool write_file(const std::string& path, const std::string& text) {
    return write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// Always 8 zero-padded uppercase digits, so 0x483 becomes "00000483".
std::string hex32(uint32_t value) {
    char buf[9];
    std::snprintf(buf, sizeof(buf), "%08X", value);
    return buf;
}

} // namespace pack
