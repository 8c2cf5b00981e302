#include "pack_format.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace pack {

namespace {

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for(int i = 0; i < 4; i++) out.push_back(uint8_t(v >> (8 * i)));
}

uint16_t get16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}

uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

} // namespace

uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t size) {
    while(size > 0) {
        uInt piece = size > (1u << 30) ? (1u << 30) : uInt(size);
        crc = uint32_t(::crc32(crc, data, piece));
        data += piece;
        size -= piece;
    }
    return crc;
}

uint32_t crc32_of(const std::vector<uint8_t>& data) {
    return crc32_update(0, data.data(), data.size());
}

std::vector<uint8_t> dfu_build(const std::vector<DfuElement>& elements, const DfuIds& ids) {
    std::vector<uint8_t> out;
    out.insert(out.end(), {'D', 'f', 'u', 'S', 'e', 1});
    put32(out, 0); // image size, filled in below
    out.push_back(1); // one target

    uint32_t target_size = 0;
    for(const auto& e : elements) target_size += uint32_t(kDfuElementHeaderSize + e.data.size());
    const char signature[6] = {'T', 'a', 'r', 'g', 'e', 't'};
    out.insert(out.end(), signature, signature + 6);
    out.push_back(0); // alternate setting
    out.push_back(1); // target named
    out.insert(out.end(), 3, 0);
    char name[255] = {};
    std::snprintf(name, sizeof(name), "Pendrix internal flash");
    out.insert(out.end(), name, name + sizeof(name));
    put32(out, target_size);
    put32(out, uint32_t(elements.size()));

    for(const auto& e : elements) {
        put32(out, e.address);
        put32(out, uint32_t(e.data.size()));
        out.insert(out.end(), e.data.begin(), e.data.end());
    }

    uint32_t image_size = uint32_t(out.size());
    for(int i = 0; i < 4; i++) out[6 + i] = uint8_t(image_size >> (8 * i));

    put16(out, ids.device);
    put16(out, ids.product);
    put16(out, ids.vendor);
    put16(out, kDfuBcd);
    out.insert(out.end(), {'U', 'F', 'D', 16});
    put32(out, 0);
    dfu_fix_crc(out);
    return out;
}

void dfu_fix_crc(std::vector<uint8_t>& file) {
    if(file.size() < 4) return;
    // The suffix holds the CRC register before its final inversion, so that the
    // CRC-32 of the whole file comes out as all ones.
    uint32_t crc = ~crc32_update(0, file.data(), file.size() - 4);
    for(int i = 0; i < 4; i++) file[file.size() - 4 + i] = uint8_t(crc >> (8 * i));
}

DfuInfo dfu_inspect(const std::vector<uint8_t>& file, const DfuIds& ids) {
    DfuInfo info;
    info.crc_ok = crc32_of(file) == 0xFFFFFFFFu;

    if(file.size() < kDfuPrefixSize + kDfuSuffixSize) {
        info.header_problem = "file too short for a DfuSe prefix and suffix";
        return info;
    }
    const uint8_t* p = file.data();
    const uint8_t* s = file.data() + file.size() - kDfuSuffixSize;
    if(std::memcmp(p, "DfuSe", 5) != 0) {
        info.header_problem = "no DfuSe signature";
    } else if(p[5] != 1) {
        info.header_problem = "DfuSe version is not 1";
    } else if(get32(p + 6) != file.size() - kDfuSuffixSize) {
        info.header_problem = "DfuSe image size does not match the file size";
    } else if(s[11] != 16) {
        info.header_problem = "DFU suffix length is not 16";
    } else if(get16(s + 6) != kDfuBcd) {
        info.header_problem = "bcdDFU is not 0x011A";
    } else if(get16(s + 4) != ids.vendor) {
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
    info.targets = p[10];

    // Walk the targets the way the updater does: a short header ends the walk.
    size_t pos = kDfuPrefixSize;
    const size_t end = file.size();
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

void put_octal(uint8_t* field, size_t width, uint64_t value) {
    // width - 1 octal digits and a terminating zero byte.
    std::snprintf(reinterpret_cast<char*>(field), width, "%0*llo", int(width - 1), (unsigned long long)value);
}

bool parse_octal(const uint8_t* field, size_t width, uint64_t& value) {
    size_t i = 0;
    while(i < width && field[i] == ' ') i++;
    if(i == width || field[i] < '0' || field[i] > '7') return false;
    value = 0;
    for(; i < width && field[i] >= '0' && field[i] <= '7'; i++) value = value * 8 + uint64_t(field[i] - '0');
    for(; i < width; i++) {
        if(field[i] != 0 && field[i] != ' ') return false;
    }
    return true;
}

} // namespace

bool tar_build(const std::vector<TarMember>& members, std::vector<uint8_t>& out, std::string& error) {
    out.clear();
    for(const auto& m : members) {
        std::string path = m.is_directory ? m.name + "/" : m.name;
        std::string prefix, name;
        if(!tar_split_name(path, prefix, name)) {
            error = "path too long for a ustar archive: " + m.name;
            return false;
        }
        uint8_t h[512] = {};
        std::memcpy(h, name.data(), name.size());
        put_octal(h + 100, 8, m.is_directory ? 0755 : 0644);
        put_octal(h + 108, 8, 0);
        put_octal(h + 116, 8, 0);
        put_octal(h + 124, 12, m.is_directory ? 0 : m.data.size());
        put_octal(h + 136, 12, m.mtime);
        h[156] = m.is_directory ? '5' : '0';
        std::memcpy(h + 257, "ustar", 6);
        h[263] = '0';
        h[264] = '0';
        std::memcpy(h + 265, "root", 4);
        std::memcpy(h + 297, "root", 4);
        std::memcpy(h + 345, prefix.data(), prefix.size());
        std::memset(h + 148, ' ', 8);
        unsigned sum = 0;
        for(uint8_t b : h) sum += b;
        std::snprintf(reinterpret_cast<char*>(h + 148), 8, "%06o", sum);
        h[155] = ' ';
        out.insert(out.end(), h, h + 512);
        if(!m.is_directory) {
            out.insert(out.end(), m.data.begin(), m.data.end());
            out.insert(out.end(), (512 - m.data.size() % 512) % 512, 0);
        }
    }
    out.insert(out.end(), 1024, 0);
    return true;
}

bool tar_inspect(const std::vector<uint8_t>& archive, std::vector<TarEntryInfo>& entries, std::string& error) {
    entries.clear();
    size_t pos = 0;
    while(true) {
        if(pos + 512 > archive.size()) {
            error = "archive ends without its end record";
            return false;
        }
        const uint8_t* h = archive.data() + pos;
        bool zero = true;
        for(int i = 0; i < 512 && zero; i++) zero = h[i] == 0;
        if(zero) return true;

        uint64_t stored = 0;
        if(!parse_octal(h + 148, 8, stored)) {
            error = "damaged header checksum field at offset " + std::to_string(pos);
            return false;
        }
        unsigned sum = 0;
        for(int i = 0; i < 512; i++) sum += (i >= 148 && i < 156) ? ' ' : h[i];
        if(sum != stored) {
            error = "header checksum mismatch at offset " + std::to_string(pos);
            return false;
        }
        TarEntryInfo e;
        uint64_t size = 0;
        if(!parse_octal(h + 124, 12, size)) {
            error = "damaged size field at offset " + std::to_string(pos);
            return false;
        }
        e.size = size;
        e.type = h[156] ? char(h[156]) : '0';
        e.header_offset = pos;
        std::string name(reinterpret_cast<const char*>(h), strnlen(reinterpret_cast<const char*>(h), 100));
        std::string prefix(reinterpret_cast<const char*>(h + 345), strnlen(reinterpret_cast<const char*>(h + 345), 155));
        e.name = prefix.empty() ? name : prefix + "/" + name;
        size_t padded = size_t((size + 511) / 512 * 512);
        if(padded > archive.size() - pos - 512) {
            error = "member " + e.name + " is cut short";
            return false;
        }
        entries.push_back(e);
        pos += 512 + padded;
    }
}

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
    std::ifstream in(path, std::ios::binary);
    if(!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool write_file(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream o(path, std::ios::binary | std::ios::trunc);
    if(!o) return false;
    o.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    o.close();
    return bool(o);
}

bool write_file(const std::string& path, const std::string& text) {
    return write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::string hex32(uint32_t value) {
    char buf[9];
    std::snprintf(buf, sizeof(buf), "%08X", value);
    return buf;
}

} // namespace pack
