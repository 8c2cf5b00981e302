// microtar against GNU tar: archives GNU tar makes are walked under their real names,
// archives microtar writes are listed and extracted identically by GNU tar.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>

#include "kivo/core/memmgr.h"
#include "microtar/microtar.h"
#include "tar_fixture.h"

using namespace archive_test;
namespace fs = std::filesystem;

namespace {

// A byte source over memory, the way the archive module wraps a storage file.
struct MemorySource {
    Bytes data;
    // Read cursor for mem_read; mem_seek moves it, and writes ignore it.
    size_t pos = 0;
    // Number of mem_seek calls, including failed ones.
    int seeks = 0;
};

int mem_read(void* stream, void* out, unsigned size) {
    auto* m = (MemorySource*)stream;
    // A read past the end fails as a whole, with no short read, so an archive cut short yields
    // MTAR_EREADFAIL.
    if(m->pos + size > m->data.size()) return MTAR_EREADFAIL;
    memcpy(out, m->data.data() + m->pos, size);
    m->pos += size;
    return (int)size;
}

int mem_write(void* stream, const void* in, unsigned size) {
    auto* m = (MemorySource*)stream;
    // Output is always appended, whatever pos says, so writing only works front to back.
    m->data.insert(m->data.end(), (const uint8_t*)in, (const uint8_t*)in + size);
    return (int)size;
}

int mem_seek(void* stream, unsigned offset) {
    auto* m = (MemorySource*)stream;
    m->seeks++;
    // Seeking to exactly data.size() is allowed, as the end position; only offsets beyond it fail.
    if(offset > m->data.size()) return MTAR_ESEEKFAIL;
    m->pos = offset;
    return 0;
}

int mem_close(void*) {
    return 0;
}

const mtar_ops_t mem_ops = {mem_read, mem_write, mem_seek, mem_close};

struct Entry {
    std::string name;
    char type;
    std::string data;
};

struct Walk {
    std::vector<Entry> entries;
    bool read_data = true;
};

// Called once per header during mtar_foreach; it records the name and type and, unless read_data
// is off, drains the entry's data in 777-byte pieces.
int collect(mtar_t* tar, const mtar_header_t* h, void* context) {
    auto* walk = (Walk*)context;
    Entry e{h->name, (char)h->type, ""};
    if(walk->read_data) {
        char buf[777]; // an odd piece size
        while(!mtar_eof_data(tar)) {
            int n = mtar_read_data(tar, buf, sizeof(buf));
            // A read of zero would never reach the end of the data, so any n <= 0 ends the entry
            // with an error instead of looping.
            if(n <= 0) return MTAR_EREADFAIL;
            e.data.append(buf, (size_t)n);
        }
    }
    walk->entries.push_back(e);
    return 0;
}

int walk_archive(const Bytes& archive, Walk* walk) {
    // The source starts at position 0 over its own copy of the archive bytes.
    MemorySource src{archive};
    mtar_t* tar = (mtar_t*)malloc(sizeof(mtar_t)); // large: never on a small stack
    mtar_init(tar, MTAR_READ, &mem_ops, &src);
    int err = mtar_foreach(tar, collect, walk);
    mtar_close(tar);
    free(tar);
    return err;
}

// Splits at newlines; a trailing newline adds no empty line, so "a\nb\n" gives {"a", "b"},
// matching what tar -tf prints.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while(std::getline(in, line)) out.push_back(line);
    return out;
}

} // namespace

TEST(Microtar, WalksGnuTarArchivesUnderTheirRealNames) {
    TempDir dir;
    make_sample_tree(dir.path() / "src");
    for(const char* format : {"ustar", "gnu", "pax", "oldgnu"}) {
        SCOPED_TRACE(format);
        std::string archive = dir.str() + "/" + format + ".tar";
        // ustar cannot hold the 270-character name: that format gets only the rest.
        std::string exclude = std::string(format) == "ustar" ? " --exclude='res/gggg*'" : "";
        // With -C src and the member res, every name in the archive starts with "res".
        shell("tar --format=" + std::string(format) + exclude + " -cf " + archive + " -C " + dir.str() + "/src res");
        Walk walk;
        ASSERT_EQ(walk_archive(read_file(archive), &walk), MTAR_ESUCCESS);
        std::vector<std::string> names;
        for(auto& e : walk.entries) names.push_back(e.name);
        // The walk must give the same names in the same order as GNU tar's own listing.
        EXPECT_EQ(names, lines(capture("tar -tf " + archive)));
        for(auto& e : walk.entries) {
            if(e.type != MTAR_TREG) continue;
            // Names are relative to src, so a regular file's data is compared with the host file
            // it came from.
            Bytes expected = read_file(dir.path() / "src" / e.name);
            EXPECT_EQ(e.data, std::string(expected.begin(), expected.end())) << e.name;
        }
        // The special entries keep their types for the caller to skip.
        int links = 0, syms = 0, dirs = 0;
        for(auto& e : walk.entries) {
            links += e.type == MTAR_TLNK;
            syms += e.type == MTAR_TSYM;
            dirs += e.type == MTAR_TDIR;
        }
        // The sample tree is expected to hold exactly one hard link and one symlink in every
        // format.
        EXPECT_EQ(links, 1);
        EXPECT_EQ(syms, 1);
        EXPECT_GE(dirs, 4);
    }
}

// A second mtar_foreach on the same handle must start again from the first header, and a callback
// that reads no data must still be able to reach the next header.
TEST(Microtar, WalkSkipsUnreadDataAndCanRewind) {
    TempDir dir;
    make_sample_tree(dir.path() / "src");
    std::string archive = dir.str() + "/a.tar";
    shell("tar -cf " + archive + " -C " + dir.str() + "/src res");
    Bytes data = read_file(archive);
    MemorySource src{data};
    mtar_t* tar = (mtar_t*)malloc(sizeof(mtar_t));
    mtar_init(tar, MTAR_READ, &mem_ops, &src);
    Walk skip;
    skip.read_data = false;
    // The first walk reads no data, so the skipping is left to mtar_foreach.
    ASSERT_EQ(mtar_foreach(tar, collect, &skip), MTAR_ESUCCESS);
    Walk full;
    ASSERT_EQ(mtar_foreach(tar, collect, &full), MTAR_ESUCCESS);
    ASSERT_EQ(skip.entries.size(), full.entries.size());
    // Both walks must see the same names in the same order.
    for(size_t i = 0; i < full.entries.size(); i++) EXPECT_EQ(skip.entries[i].name, full.entries[i].name);
    EXPECT_EQ(mtar_access_mode(tar), MTAR_READ);
    EXPECT_TRUE(mtar_is_open(tar));
    mtar_close(tar);
    EXPECT_FALSE(mtar_is_open(tar));
    free(tar);
}

TEST(Microtar, DamagedArchivesEndTheWalkWithAnError) {
    TempDir dir;
    write_file(dir.path() / "f.txt", std::string(600, 'q'));
    shell("tar --format=ustar -cf " + dir.str() + "/a.tar -C " + dir.str() + " f.txt");
    Bytes good = read_file(dir.path() / "a.tar");
    struct Case {
        const char* what;
        size_t offset;
        uint8_t value;
        int expected;
    } cases[] = {
        {"name byte changed", 0, 'X', MTAR_EBADCHKSUM},
        {"checksum not a number", 148, '9', MTAR_EBADCHKSUM},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = good;
        // Offset 0 is the first name byte of the only header, and 148 is the start of its checksum
        // field; neither change is re-signed, so the checksum no longer matches.
        bad[c.offset] = c.value;
        Walk walk;
        EXPECT_EQ(walk_archive(bad, &walk), c.expected);
        // The damaged header is the first one, so no entry reaches the callback.
        EXPECT_TRUE(walk.entries.empty());
    }
    // A size field with a letter in it, checksum made consistent: a bad number.
    Bytes bad = good;
    // Byte 127 lies inside the 12-byte size field that starts at 124.
    bad[124 + 3] = 'z';
    // The checksum is summed with its own field as eight spaces; six octal digits always suffice,
    // since 512 × 255 = 130560 is below 8^6 = 262144.
    memset(bad.data() + 148, ' ', 8);
    unsigned sum = 0;
    for(size_t i = 0; i < 512; i++) sum += bad[i];
    // snprintf writes six digits and a NUL into bytes 148–154, and byte 155 keeps its space.
    snprintf((char*)bad.data() + 148, 8, "%06o", sum);
    Walk walk;
    EXPECT_EQ(walk_archive(bad, &walk), MTAR_EBADNUMBER);
    // A GNU long-link record whose base-256 size would wrap the next header's offset
    // around to this very header: the walk must not start over for ever.
    Bytes wrap = good;
    // Typeflag 'K' at offset 156 marks a GNU long-link record.
    wrap[156] = 'K';
    // A first byte of 0x80 marks a base-256 size; the remaining bytes give 0xFFFFFFFFFFFFFE00 =
    // 2^64 − 512, so header offset + 512 + size wraps back to the header itself, and the low four
    // bytes wrap the same way in 32 bits.
    const uint8_t huge[12] = {0x80, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0x00};
    memcpy(wrap.data() + 124, huge, sizeof(huge));
    memset(wrap.data() + 148, ' ', 8);
    unsigned wrap_sum = 0;
    for(size_t i = 0; i < 512; i++) wrap_sum += wrap[i];
    snprintf((char*)wrap.data() + 148, 8, "%06o", wrap_sum);
    Walk wrapped;
    // The walk must reject the size as a bad number instead of seeking back to this header for
    // ever.
    EXPECT_EQ(walk_archive(wrap, &wrapped), MTAR_EBADNUMBER);
    // Truncated inside the data, and 100 random bytes: the source runs dry.
    Walk truncated;
    // 700 bytes are the 512-byte header plus only 188 of the 600 data bytes.
    EXPECT_EQ(walk_archive(Bytes(good.begin(), good.begin() + 700), &truncated), MTAR_EREADFAIL);
    Walk random;
    // 100 bytes are fewer than one 512-byte header, so the very first read fails.
    EXPECT_EQ(walk_archive(pseudo_random(100, 9), &random), MTAR_EREADFAIL);
}

TEST(Microtar, WrittenArchivesAreReadByGnuTar) {
    TempDir dir;
    // 80 + 1 + 70 + 1 + 8 = 160 characters: too long for the 100-byte name field, but it splits at
    // a slash into an 80-byte prefix (at most 155) and a 79-byte name.
    std::string prefix_name = std::string(80, 'p') + "/" + std::string(70, 'q') + "/file.bin"; // prefix + name
    // 265 characters with one slash: the part after it is 134 bytes, more than the name field
    // holds, so no prefix split fits.
    std::string pax_name = std::string(130, 'r') + "/" + std::string(130, 's') + ".bin"; // needs pax
    struct Item {
        std::string name;
        bool dir;
        Bytes data;
    } items[] = {
        {"top", true, {}},
        {"top/a.txt", false, Bytes{'h', 'i', '\n'}},
        {"top/empty", false, {}},
        {"top/block.bin", false, pseudo_random(512, 5)},
        {"top/odd.bin", false, pseudo_random(70001, 6)},
        {std::string(100, 'n'), false, Bytes{'1'}}, // exactly fills the name field
        {prefix_name, false, pseudo_random(300, 7)},
        {pax_name, false, pseudo_random(10, 8)},
    };
    MemorySource out;
    mtar_t* tar = (mtar_t*)malloc(sizeof(mtar_t));
    // The output grows through mem_write, which only appends.
    mtar_init(tar, MTAR_WRITE, &mem_ops, &out);
    for(const Item& item : items) {
        if(item.dir) {
            ASSERT_EQ(mtar_write_dir_header(tar, item.name.c_str()), MTAR_ESUCCESS);
            continue;
        }
        ASSERT_EQ(mtar_write_file_header(tar, item.name.c_str(), item.data.size()), MTAR_ESUCCESS);
        // Data in uneven pieces.
        size_t at = 0;
        while(at < item.data.size()) {
            // Pieces of 1000, then 1006, and so on, which line up with neither the 512-byte blocks
            // nor the entry sizes.
            size_t piece = std::min<size_t>(1000 + at % 7, item.data.size() - at);
            ASSERT_EQ(mtar_write_data(tar, item.data.data() + at, (unsigned)piece), MTAR_ESUCCESS);
            at += piece;
        }
    }
    // Too much data for the entry is refused.
    ASSERT_EQ(mtar_write_file_header(tar, "last", 2), MTAR_ESUCCESS);
    // Three bytes into a two-byte entry are refused, and the test then expects two more bytes to
    // fit, so the refused write left the entry unfilled.
    EXPECT_EQ(mtar_write_data(tar, "abc", 3), MTAR_EFAILURE);
    // Finalizing is refused while the open entry still lacks data; it succeeds once the last two
    // bytes are written.
    EXPECT_EQ(mtar_finalize(tar), MTAR_EFAILURE); // "last" is incomplete
    ASSERT_EQ(mtar_write_data(tar, "ab", 2), MTAR_ESUCCESS);
    ASSERT_EQ(mtar_finalize(tar), MTAR_ESUCCESS);
    mtar_close(tar);
    free(tar);
    // Headers, padded data and the end marker all come in whole 512-byte blocks.
    EXPECT_EQ(out.data.size() % 512, 0u);
    write_file(dir.path() / "w.tar", out.data);

    std::vector<std::string> expected_names;
    for(const Item& item : items) expected_names.push_back(item.name + (item.dir ? "/" : ""));
    expected_names.push_back("last");
    for(auto& name : expected_names) {
        // The test expects GNU tar to list this directory as "top", without a slash.
        if(name == "top/") name = "top";
    }
    // Standard error is merged in, so any tar warning becomes an extra line and fails the
    // comparison.
    std::vector<std::string> listed = lines(capture("tar -tf " + dir.str() + "/w.tar 2>&1"));
    EXPECT_EQ(listed, expected_names);

    shell("mkdir " + dir.str() + "/x && tar -xf " + dir.str() + "/w.tar -C " + dir.str() + "/x");
    std::map<std::string, std::string> expected;
    for(const Item& item : items) {
        if(item.dir) continue;
        expected[item.name] = std::string(item.data.begin(), item.data.end());
    }
    expected["last"] = "ab";
    std::map<std::string, std::string> got;
    for(auto& [name, content] : tree(dir.path() / "x")) {
        // Directories, which tree reports as "<dir>", are left out; only file contents are
        // compared.
        if(content != "<dir>") got[name] = content;
    }
    EXPECT_EQ(got, expected);

    // And microtar reads its own output back.
    Walk walk;
    ASSERT_EQ(walk_archive(out.data, &walk), MTAR_ESUCCESS);
    // Nine entries: the eight items plus "last"; indices 6 and 7 check that the prefix and pax
    // names are put back together in full.
    ASSERT_EQ(walk.entries.size(), 9u);
    EXPECT_EQ(walk.entries[6].name, prefix_name);
    EXPECT_EQ(walk.entries[7].name, pax_name);
}

// Damaged archives whose header checksums still match: the walk reads whatever the
// numbers say, and must end (with success or an error) without leaving its buffers.
TEST(Microtar, DamagedHeadersWithValidChecksumsEndTheWalk) {
    TempDir dir;
    make_sample_tree(dir.path() / "src");
    std::vector<Bytes> originals;
    for(const char* format : {"gnu", "pax"}) {
        std::string archive = dir.str() + "/" + format + ".tar";
        shell("tar --format=" + std::string(format) + " -cf " + archive + " -C " + dir.str() + "/src res");
        originals.push_back(read_file(archive));
    }
    std::mt19937 rng(1234);
    for(int round = 0; round < 400; round++) {
        Bytes data = originals[round % 2];
        // Only header blocks (those whose checksum is right) are damaged, then re-signed.
        std::vector<size_t> headers;
        // A block counts as a header when its checksum, taken with the field as spaces, equals the
        // octal number stored there; blocks that are zero outside that field are skipped.
        for(size_t at = 0; at + 512 <= data.size(); at += 512) {
            unsigned sum = 0;
            for(size_t i = 0; i < 512; i++) sum += (i >= 148 && i < 156) ? ' ' : data[at + i];
            if(sum != 8 * ' ' && strtoul((const char*)data.data() + at + 148, nullptr, 8) == sum) headers.push_back(at);
        }
        ASSERT_FALSE(headers.empty());
        // One header is damaged per round, with 1 to 4 byte changes spread over the size, type,
        // name and the data block after it.
        size_t at = headers[rng() % headers.size()];
        int changes = 1 + rng() % 4;
        for(int c = 0; c < changes; c++) {
            size_t field = rng() % 4;
            size_t offset = field == 0 ? 124 + rng() % 12 // size
                          : field == 1 ? 156 // type
                          : field == 2 ? rng() % 100 // name
                                       : 512 + rng() % 200; // first data block (pax records, long names)
            uint8_t values[] = {'0', '7', '9', ' ', 0, 0x80, 0xFF, 'L', 'x', 'K', '\n', '=', (uint8_t)rng()};
            // The header may sit near the end of the archive, so changes that would land past it
            // are dropped.
            if(at + offset < data.size()) data[at + offset] = values[rng() % std::size(values)];
        }
        // Re-signing lets the damage pass the checksum test and reach the parsing of sizes, types
        // and long-name or pax records.
        memset(data.data() + at + 148, ' ', 8);
        unsigned sum = 0;
        for(size_t i = 0; i < 512; i++) sum += data[at + i];
        snprintf((char*)data.data() + at + 148, 8, "%06o", sum);
        Walk walk;
        int err = walk_archive(data, &walk);
        // Success or any error code is accepted; the walk only has to return.
        EXPECT_LE(err, 0);
        // At most 64 entries, so a walk that keeps producing entries out of damaged headers fails
        // the test.
        EXPECT_LE(walk.entries.size(), 64u);
    }
}
