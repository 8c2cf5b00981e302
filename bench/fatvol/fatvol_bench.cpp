// The FAT/exFAT library through an image-file block device: a large file written
// and read in 64 KiB and 4 KiB requests, and many small files created, read and
// removed, on FAT32 and exFAT. The image lives in the host's temporary folder, so
// the figures are the library's cost plus the host's page cache, not a card's.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "card/card_image.h"
#include "fatvol/fatvol.h"

namespace {

struct BenchVolume {
    std::string dir;
    CardImage* image = nullptr;
    FatVolVolume* volume = nullptr;

    BenchVolume(FatVolFormatKind kind, uint64_t bytes) {
        char pattern[] = "/tmp/fatvol-bench-XXXXXX";
        dir = mkdtemp(pattern);
        std::string error;
        image = card_image_create(dir + "/vol.img", bytes, &error);
        if(!image || fatvol_mkfs(card_image_device(image), 0, kind) != FatVolOk) abort();
        volume = fatvol_volume_alloc();
        if(fatvol_mount(volume, card_image_device(image), 0) != FatVolOk) abort();
    }
    ~BenchVolume() {
        fatvol_unmount(volume);
        fatvol_volume_free(volume);
        card_image_close(image);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

FatVolFormatKind kind_of(int64_t arg) {
    return arg ? FatVolFormatExfat : FatVolFormatAny;
}

const char* name_of(int64_t arg) {
    return arg ? "exfat" : "fat32";
}

// 32 MiB written and read back in requests of range(1) bytes.
void BM_LargeFile(benchmark::State& state) {
    constexpr size_t kSize = 32u << 20;
    BenchVolume v(kind_of(state.range(0)), 600ull << 20);
    size_t request = static_cast<size_t>(state.range(1));
    std::vector<uint8_t> buffer(request, 0x5A);
    FatVolFile* f = fatvol_file_alloc();
    for(auto _ : state) {
        size_t done;
        if(fatvol_file_open(v.volume, f, "/large.bin", FATVOL_WRITE | FATVOL_CREATE_ALWAYS) != FatVolOk) abort();
        for(size_t at = 0; at < kSize; at += request) fatvol_file_write(f, buffer.data(), request, &done);
        fatvol_file_close(f);
        if(fatvol_file_open(v.volume, f, "/large.bin", FATVOL_READ) != FatVolOk) abort();
        for(size_t at = 0; at < kSize; at += request) fatvol_file_read(f, buffer.data(), request, &done);
        fatvol_file_close(f);
    }
    fatvol_file_free(f);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize * 2));
    state.SetLabel(name_of(state.range(0)));
}
BENCHMARK(BM_LargeFile)->Args({0, 65536})->Args({1, 65536})->Args({0, 4096})->Args({1, 4096})->Unit(benchmark::kMillisecond);

// 500 files of 1 KiB with long names in one folder: created, read, removed.
void BM_ManySmallFiles(benchmark::State& state) {
    constexpr int kFiles = 500;
    BenchVolume v(kind_of(state.range(0)), 600ull << 20);
    std::vector<uint8_t> buffer(1024, 0x33);
    FatVolFile* f = fatvol_file_alloc();
    fatvol_mkdir(v.volume, "/assets");
    for(auto _ : state) {
        size_t done;
        for(int i = 0; i < kFiles; i++) {
            std::string path = "/assets/resource_file_" + std::to_string(i) + ".bin";
            if(fatvol_file_open(v.volume, f, path.c_str(), FATVOL_WRITE | FATVOL_CREATE_ALWAYS) != FatVolOk) abort();
            fatvol_file_write(f, buffer.data(), buffer.size(), &done);
            fatvol_file_close(f);
        }
        for(int i = 0; i < kFiles; i++) {
            std::string path = "/assets/resource_file_" + std::to_string(i) + ".bin";
            if(fatvol_file_open(v.volume, f, path.c_str(), FATVOL_READ) != FatVolOk) abort();
            fatvol_file_read(f, buffer.data(), buffer.size(), &done);
            fatvol_file_close(f);
        }
        for(int i = 0; i < kFiles; i++) {
            std::string path = "/assets/resource_file_" + std::to_string(i) + ".bin";
            fatvol_unlink(v.volume, path.c_str());
        }
    }
    fatvol_file_free(f);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFiles));
    state.SetLabel(name_of(state.range(0)));
}
BENCHMARK(BM_ManySmallFiles)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
