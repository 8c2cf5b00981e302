// How file data reaches the device: whole sectors of a long read or write go in one
// transfer for as many clusters as follow one another, the allocation's sectors stay
// in their windows instead of going back and forth on every cluster, and clusters
// that do not follow one another (free space in pieces) still get their own data.
// Every case ends with the volume passing the Debian checker.
#include <algorithm>
#include <cstring>
#include <map>

#include "fatvol_fixture.h"

using namespace fatvol_test;

namespace {

// The image's device with a count of the transfers made through it.
struct CountingDevice {
    FatVolBlockDevice device;
    FatVolBlockDevice* inner = nullptr;
    uint64_t reads = 0, writes = 0, read_sectors = 0, written_sectors = 0;
    uint32_t longest_write = 0;
};

CountingDevice* counter(FatVolBlockDevice* d) {
    return static_cast<CountingDevice*>(d->context);
}
FatVolBlockResult counting_status(FatVolBlockDevice* d) {
    return counter(d)->inner->api->status(counter(d)->inner);
}
FatVolBlockResult counting_sector_count(FatVolBlockDevice* d, uint32_t* count) {
    return counter(d)->inner->api->sector_count(counter(d)->inner, count);
}
FatVolBlockResult counting_read(FatVolBlockDevice* d, uint8_t* buffer, uint32_t sector, uint32_t count) {
    CountingDevice* c = counter(d);
    c->reads++;
    c->read_sectors += count;
    return c->inner->api->read(c->inner, buffer, sector, count);
}
FatVolBlockResult counting_write(FatVolBlockDevice* d, const uint8_t* buffer, uint32_t sector, uint32_t count) {
    CountingDevice* c = counter(d);
    c->writes++;
    c->written_sectors += count;
    if(count > c->longest_write) c->longest_write = count;
    return c->inner->api->write(c->inner, buffer, sector, count);
}
FatVolBlockResult counting_sync(FatVolBlockDevice* d) {
    return counter(d)->inner->api->sync(counter(d)->inner);
}
const FatVolBlockDeviceApi kCountingApi = {
    counting_status, counting_sector_count, counting_read, counting_write, counting_sync,
};

FatVolResult write_in_pieces(FatVolVolume* v, const std::string& path, const Bytes& data, size_t piece) {
    FatVolFile* f = fatvol_file_alloc();
    FatVolResult r = fatvol_file_open(v, f, path.c_str(), FATVOL_WRITE | FATVOL_CREATE_ALWAYS);
    for(size_t at = 0; r == FatVolOk && at < data.size(); at += piece) {
        size_t done = 0;
        const size_t n = std::min(piece, data.size() - at);
        r = fatvol_file_write(f, data.data() + at, n, &done);
        if(r == FatVolOk && done != n) r = FatVolDenied;
    }
    const FatVolResult closed = fatvol_file_close(f);
    fatvol_file_free(f);
    return r != FatVolOk ? r : closed;
}

struct TransferCase {
    const char* name;
    FatVolFormatKind format;
    const char* checker;
    size_t piece; // the writer's piece (0: the whole file in one call)
    bool fragmented; // free space in pieces of one cluster before the big file
};

class FileTransfers : public ::testing::TestWithParam<TransferCase> {};

TEST_P(FileTransfers, MoveRunsOfClustersInOneTransferEach) {
    const TransferCase& c = GetParam();
    require_tool(c.checker);
    TempDir dir;
    Image img;
    const std::string path = (dir.path() / "vol.img").string();
    img.create(path, 64u << 20);
    ASSERT_EQ(fatvol_mkfs(img.device(), 0, c.format), FatVolOk);
    CountingDevice counting;
    counting.inner = img.device();
    counting.device = {&kCountingApi, &counting};
    FatVolVolume* v = fatvol_volume_alloc();
    ASSERT_EQ(fatvol_mount(v, &counting.device, 0), FatVolOk);
    const uint32_t cluster = fatvol_sectors_per_cluster(v) * 512;

    // Small files side by side, every other one removed: the free space the big file
    // starts in comes in pieces of one cluster.
    std::map<std::string, Bytes> kept;
    if(c.fragmented) {
        for(int i = 0; i < 40; i++) {
            const std::string name = "/s" + std::to_string(i);
            const Bytes small = pattern(cluster - 100, uint32_t(i));
            ASSERT_EQ(put(v, name, small), FatVolOk);
            if(i % 2) kept[name] = small;
        }
        for(int i = 0; i < 40; i += 2) ASSERT_EQ(fatvol_unlink(v, ("/s" + std::to_string(i)).c_str()), FatVolOk);
    }

    const Bytes data = pattern(3u << 20, 7);
    counting.writes = counting.written_sectors = 0;
    ASSERT_EQ(c.piece ? write_in_pieces(v, "/big.bin", data, c.piece) : put(v, "/big.bin", data), FatVolOk);
    const uint64_t writes = counting.writes;
    counting.reads = 0;
    Bytes back;
    ASSERT_EQ(get(v, "/big.bin", &back), FatVolOk);
    const uint64_t reads = counting.reads;
    EXPECT_EQ(back, data);
    for(const auto& [name, small] : kept) {
        Bytes b;
        ASSERT_EQ(get(v, name, &b), FatVolOk);
        EXPECT_EQ(b, small) << name;
    }
    ASSERT_EQ(fatvol_unmount(v), FatVolOk);
    fatvol_volume_free(v);
    img.close();

    // 3 MiB: one data transfer per MiB (or per piece) where the clusters follow on,
    // one per broken run where they do not, and the allocation's and the entries'
    // sectors a few at a time; a cluster at a time it took at least one write per
    // cluster and the allocation's sectors back and forth on every one.
    const uint64_t clusters = data.size() / cluster;
    const uint64_t runs = c.fragmented ? 20 + 3 : 3;
    const uint64_t pieces = c.piece ? data.size() / c.piece + 1 : 1;
    EXPECT_LE(writes, runs + 3 * pieces + clusters / 16 + 16) << clusters << " clusters";
    EXPECT_LE(reads, runs + pieces + clusters / 16 + 16) << clusters << " clusters";
    EXPECT_GE(counting.longest_write, c.piece ? c.piece / 512 : 2048u);
    const ShellResult check = shell(std::string(c.checker) + " -n '" + path + "'");
    EXPECT_EQ(check.status, 0) << check.output;
}

const TransferCase kCases[] = {
    {"exfat_whole", FatVolFormatExfat, "fsck.exfat", 0, false},
    {"exfat_pieces", FatVolFormatExfat, "fsck.exfat", 65535, false},
    {"exfat_fragmented", FatVolFormatExfat, "fsck.exfat", 0, true},
    {"fat_whole", FatVolFormatAny, "fsck.fat", 0, false},
    {"fat_pieces", FatVolFormatAny, "fsck.fat", 65535, false},
    {"fat_fragmented", FatVolFormatAny, "fsck.fat", 65535, true},
};

INSTANTIATE_TEST_SUITE_P(Kinds, FileTransfers, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TransferCase>& info) { return std::string(info.param.name); });

} // namespace
