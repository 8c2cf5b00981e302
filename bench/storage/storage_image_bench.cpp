// The storage service on a card image (the SD back-end, the card's file system, the
// SD/MMC driver and the SD card model with the card's timing) against plain host I/O
// on the raw image file: a 16 MiB file read and written in 65,535-byte requests, and
// 200 files of 4 KiB written, read back and removed. Besides host time, each benchmark
// gives the device's own figures: `device_MBps` or `device_files_per_s` in virtual
// time, what the card's timing makes of the same work.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "card/card.h"
#include "card/card_image.h"
#include "fatvol/fatvol.h"
#include "kernel/sim_kernel.h"
#include "models/board/board_sdcard.h"
#include "services/storage/storage_i.h"
#include "storage_bench_device.h"

namespace {

constexpr size_t kFileSize = 16u << 20;
constexpr uint32_t kRequest = 65535;
constexpr unsigned kSmallFiles = 200;
constexpr size_t kSmallSize = 4096;

// A 512 MiB card image, formatted as the device does, holding /ext/big.bin.
struct BenchImage {
    std::string base, image;
    BenchImage() {
        char pattern[] = "/tmp/pendrix-image-bench-XXXXXX";
        base = mkdtemp(pattern);
        image = base + "/card.img";
        std::string error;
        if(!card_image_format(image, 512ull << 20, &error)) abort();
        CardImage* img = card_image_open(image, true, &error);
        FatVolVolume* v = fatvol_volume_alloc();
        if(!img || fatvol_mount(v, card_image_device(img), 2) != FatVolOk) abort();
        std::vector<char> data(kFileSize, 'p');
        FatVolFile* f = fatvol_file_alloc();
        size_t done = 0;
        if(fatvol_file_open(v, f, "/big.bin", FATVOL_WRITE | FATVOL_CREATE_ALWAYS) != FatVolOk ||
           fatvol_file_write(f, data.data(), data.size(), &done) != FatVolOk || done != data.size() ||
           fatvol_file_close(f) != FatVolOk)
            abort();
        fatvol_file_free(f);
        fatvol_unmount(v);
        fatvol_volume_free(v);
        card_image_close(img);
    }
    ~BenchImage() {
        std::error_code ignored;
        std::filesystem::remove_all(base, ignored);
    }
};

// The benchmark loop runs inside a firmware thread of one device run on the image.
void on_device(benchmark::State& state, const BenchImage& image, const std::function<void(Storage*)>& body) {
    PendrixCardSettings settings;
    settings.image = true;
    pendrix_card_configure(settings);
    board_sdcard_settings_reset();
    board_sdcard_settings().image_path = image.image;
    storage_bench_on_device(state, true, body);
}

// Runs `step` once per iteration on the device; the device's virtual time of all of
// them goes to `device_s`.
void timed_on_device(benchmark::State& state, const BenchImage& image, double& device_s,
                     const std::function<void(Storage*)>& setup, const std::function<void(Storage*)>& step) {
    on_device(state, image, [&](Storage* storage) {
        if(setup) setup(storage);
        for(auto _ : state) {
            const uint64_t start = sim_kernel_now_us();
            step(storage);
            device_s += double(sim_kernel_now_us() - start) / 1e6;
        }
    });
}

void BM_ImageServiceRead(benchmark::State& state) {
    BenchImage image;
    std::vector<uint8_t> buffer(kFileSize);
    File* file = nullptr;
    double device_s = 0;
    timed_on_device(
        state, image, device_s,
        [&](Storage* storage) {
            file = storage_file_alloc(storage);
            if(!storage_file_open(file, "/ext/big.bin", FSAM_READ, FSOM_OPEN_EXISTING)) abort();
        },
        [&](Storage*) {
            storage_file_seek(file, 0, true);
            if(storage_file_read(file, buffer.data(), kFileSize) != kFileSize) abort();
        });
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
    state.counters["device_MBps"] = double(state.iterations()) * double(kFileSize) / 1e6 / device_s;
}

void BM_ImageServiceWrite(benchmark::State& state) {
    BenchImage image;
    std::vector<uint8_t> buffer(kFileSize, 'w');
    double device_s = 0;
    timed_on_device(state, image, device_s, nullptr, [&](Storage* storage) {
        File* file = storage_file_alloc(storage);
        if(!storage_file_open(file, "/ext/out.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS)) abort();
        if(storage_file_write(file, buffer.data(), kFileSize) != kFileSize) abort();
        storage_file_free(file);
    });
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
    state.counters["device_MBps"] = double(state.iterations()) * double(kFileSize) / 1e6 / device_s;
}

// 200 files of 4 KiB: written, read back and removed.
void BM_ImageServiceSmallFiles(benchmark::State& state) {
    BenchImage image;
    std::vector<uint8_t> data(kSmallSize, 's'), back(kSmallSize);
    double device_s = 0;
    timed_on_device(
        state, image, device_s, [](Storage* storage) { storage_common_mkdir(storage, "/ext/small"); },
        [&](Storage* storage) {
            File* file = storage_file_alloc(storage);
            for(unsigned i = 0; i < kSmallFiles; i++) {
                const std::string path = "/ext/small/file" + std::to_string(i) + ".bin";
                if(!storage_file_open(file, path.c_str(), FSAM_WRITE, FSOM_CREATE_ALWAYS)) abort();
                if(storage_file_write(file, data.data(), kSmallSize) != kSmallSize) abort();
                storage_file_close(file);
            }
            for(unsigned i = 0; i < kSmallFiles; i++) {
                const std::string path = "/ext/small/file" + std::to_string(i) + ".bin";
                if(!storage_file_open(file, path.c_str(), FSAM_READ, FSOM_OPEN_EXISTING)) abort();
                if(storage_file_read(file, back.data(), kSmallSize) != kSmallSize) abort();
                storage_file_close(file);
                if(storage_common_remove(storage, path.c_str()) != FSE_OK) abort();
            }
            storage_file_free(file);
        });
    state.SetItemsProcessed(int64_t(state.iterations()) * kSmallFiles);
    state.counters["device_files_per_s"] = double(state.iterations()) * kSmallFiles / device_s;
}

// The same bytes straight from and to the image file.
void BM_RawImageRead(benchmark::State& state) {
    BenchImage image;
    std::vector<uint8_t> buffer(kFileSize);
    int fd = open(image.image.c_str(), O_RDONLY);
    for(auto _ : state) {
        size_t done = 0;
        while(done < kFileSize) {
            ssize_t count = pread(fd, buffer.data() + done, std::min<size_t>(kRequest, kFileSize - done),
                                  off_t((300u << 20) + done));
            if(count <= 0) abort();
            done += size_t(count);
        }
    }
    close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}

void BM_RawImageWrite(benchmark::State& state) {
    BenchImage image;
    std::vector<uint8_t> buffer(kFileSize, 'w');
    int fd = open(image.image.c_str(), O_WRONLY);
    for(auto _ : state) {
        size_t done = 0;
        while(done < kFileSize) {
            ssize_t count = pwrite(fd, buffer.data() + done, std::min<size_t>(kRequest, kFileSize - done),
                                   off_t((400u << 20) + done));
            if(count <= 0) abort();
            done += size_t(count);
        }
    }
    close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}

// 200 pieces of 4 KiB written and read back at their own places in the image file.
void BM_RawImageSmallFiles(benchmark::State& state) {
    BenchImage image;
    std::vector<uint8_t> data(kSmallSize, 's'), back(kSmallSize);
    int fd = open(image.image.c_str(), O_RDWR);
    for(auto _ : state) {
        for(unsigned i = 0; i < kSmallFiles; i++) {
            if(pwrite(fd, data.data(), kSmallSize, off_t((400u << 20) + i * 65536)) != ssize_t(kSmallSize)) abort();
        }
        for(unsigned i = 0; i < kSmallFiles; i++) {
            if(pread(fd, back.data(), kSmallSize, off_t((400u << 20) + i * 65536)) != ssize_t(kSmallSize)) abort();
        }
    }
    close(fd);
    state.SetItemsProcessed(int64_t(state.iterations()) * kSmallFiles);
}

BENCHMARK(BM_ImageServiceRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawImageRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImageServiceWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawImageWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImageServiceSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawImageSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
