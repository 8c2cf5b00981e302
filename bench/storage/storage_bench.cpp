// Moving a 16 MiB file through the storage service in 65,535-byte requests,
// against plain host I/O of the same file in pieces of the same size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "card/card.h"
#include "services/storage/storage_i.h"
#include "storage_bench_device.h"

namespace {

// 16 << 20 is 16,777,216 bytes. That is 256 full requests of 65,535 bytes (16,776,960) plus a
// 256-byte tail, so each pass makes 257 requests.
constexpr size_t kFileSize = 16u << 20;
constexpr uint32_t kRequest = 65535;

// Each benchmark gets its own temporary card folder, and the card layer is pointed at it.
// ext/big.bin holds 16 MiB of 'p', so device path /ext/big.bin and host(name) reach the same file.
// The destructor removes the whole folder.
struct BenchCard {
    std::string base;
    BenchCard() {
        char pattern[] = "/tmp/pendrix-bench-XXXXXX";
        base = mkdtemp(pattern);
        PendrixCardSettings settings;
        settings.root = base + "/card";
        pendrix_card_configure(settings);
        std::filesystem::create_directories(base + "/card/ext");
        std::vector<char> data(kFileSize, 'p');
        int fd = open((base + "/card/ext/big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // A short write aborts, so each read benchmark starts from a complete 16 MiB file.
        if(write(fd, data.data(), data.size()) != ssize_t(data.size())) abort();
        close(fd);
    }
    ~BenchCard() {
        std::error_code ignored;
        std::filesystem::remove_all(base, ignored);
    }
    std::string host(const char* name) const { return base + "/card/ext/" + name; }
};

// The card here is a host folder, not an image, so the hardware layer is not brought up.
void on_device(benchmark::State& state, const std::function<void(Storage*)>& body) {
    storage_bench_on_device(state, false, body);
}

void BM_ServiceRead(benchmark::State& state) {
    BenchCard card;
    std::vector<uint8_t> buffer(kFileSize);
    on_device(state, [&](Storage* storage) {
        File* file = storage_file_alloc(storage);
        // The file is opened once, outside the timed loop. Each iteration seeks back to 0 so it
        // reads the whole file again.
        if(!storage_file_open(file, "/ext/big.bin", FSAM_READ, FSOM_OPEN_EXISTING)) abort();
        for(auto _ : state) {
            storage_file_seek(file, 0, true);
            // storage_file_read splits this into 65,535-byte requests.
            if(storage_file_read(file, buffer.data(), kFileSize) != kFileSize) abort();
        }
        storage_file_free(file);
    });
    // state.iterations() is read only after the device run has returned and the loop inside the
    // body has finished.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}

void BM_HostRead(benchmark::State& state) {
    BenchCard card;
    std::vector<uint8_t> buffer(kFileSize);
    int fd = open(card.host("big.bin").c_str(), O_RDONLY);
    for(auto _ : state) {
        lseek(fd, 0, SEEK_SET);
        size_t done = 0;
        while(done < kFileSize) {
            // The pieces match the service's: min(65535, remaining) gives 256 full pieces and then
            // the 256-byte tail.
            ssize_t count = read(fd, buffer.data() + done, std::min<size_t>(kRequest, kFileSize - done));
            // Zero (early end of file) or an error aborts rather than looping forever.
            if(count <= 0) abort();
            done += size_t(count);
        }
    }
    close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}

void BM_ServiceWrite(benchmark::State& state) {
    BenchCard card;
    std::vector<uint8_t> buffer(kFileSize, 'w');
    on_device(state, [&](Storage* storage) {
        File* file = storage_file_alloc(storage);
        // CREATE_ALWAYS makes out.bin fresh in this card folder. The seek to 0 each iteration
        // overwrites the same 16 MiB instead of growing the file.
        if(!storage_file_open(file, "/ext/out.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS)) abort();
        for(auto _ : state) {
            storage_file_seek(file, 0, true);
            if(storage_file_write(file, buffer.data(), kFileSize) != kFileSize) abort();
        }
        storage_file_free(file);
    });
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}

void BM_HostWrite(benchmark::State& state) {
    BenchCard card;
    std::vector<uint8_t> buffer(kFileSize, 'w');
    int fd = open(card.host("out.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for(auto _ : state) {
        lseek(fd, 0, SEEK_SET);
        size_t done = 0;
        while(done < kFileSize) {
            // The same piece sizes as the service write, so both sides issue 257 writes per pass.
            ssize_t count = write(fd, buffer.data() + done, std::min<size_t>(kRequest, kFileSize - done));
            if(count <= 0) abort();
            done += size_t(count);
        }
    }
    close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}

// Wall time is reported, so time spent waiting on file I/O counts as well as CPU time.
BENCHMARK(BM_ServiceRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ServiceWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
