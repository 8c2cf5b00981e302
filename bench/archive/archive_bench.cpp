// Resource archive benchmarks:
//  - the resource stage unpacking a 2,000-file, 20 MiB archive through the storage
//    service on the simulated device, beside GNU tar extracting the same archive into a
//    host directory;
//  - gzip and heatshrink decoding throughput of the compressed stream decoders, beside
//    gzip(1) decompressing the same file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "device_run.h"
#include "heatshrink_encode.h"
#include "system/updater/update_executor/update_task_i.h"
#include "toolbox/compress/compress.h"
#include "toolbox/update_lib/update_manifest.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr int file_count = 2000;
constexpr size_t total_bytes = 20u << 20;
constexpr size_t decode_bytes = 16u << 20;

Bytes sample_bytes(size_t size, uint32_t seed) {
    // Half random, half repetitive: compresses like typical resource files.
    std::mt19937 rng(seed);
    Bytes data(size);
    for(size_t i = 0; i < size; i++) data[i] = (i / 4096) % 2 ? (uint8_t)rng() : (uint8_t)("resource"[i % 8]);
    return data;
}

void write_bytes(const fs::path& path, const Bytes& data) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write((const char*)data.data(), (std::streamsize)data.size());
}

Bytes read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void shell(const std::string& command) {
    if(std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

struct Workspace {
    fs::path root;
    fs::path archive; // the 2,000-file tar
    fs::path gz; // decode_bytes of sample data, gzip -6
    fs::path hs; // the same, heatshrink 13/6 (no header)
    Bytes gz_data, hs_data;

    Workspace() {
        char pattern[] = "/tmp/pendrix-archive-bench-XXXXXX";
        root = mkdtemp(pattern);
        fs::path src = root / "src";
        size_t per_file = total_bytes / file_count;
        for(int i = 0; i < file_count; i++) {
            fs::path file = src / ("group" + std::to_string(i % 40)) / ("sub" + std::to_string(i % 7)) /
                            ("file" + std::to_string(i) + ".bin");
            write_bytes(file, sample_bytes(per_file / 2 + (size_t)(i * 7919) % per_file, (uint32_t)i));
        }
        archive = root / "res.tar";
        shell("tar --format=gnu -cf " + archive.string() + " -C " + src.string() + " .");

        Bytes data = sample_bytes(decode_bytes, 99);
        write_bytes(root / "plain.bin", data);
        gz = root / "plain.bin.gz";
        shell("gzip -6 -n -c " + (root / "plain.bin").string() + " > " + gz.string());
        gz_data = read_bytes(gz);
        hs_data = test_support::heatshrink_encode(data, 13, 6);
        hs = root / "plain.bin.hs";
        write_bytes(hs, hs_data);
    }

    ~Workspace() { fs::remove_all(root); }
};

Workspace& workspace() {
    static Workspace w;
    return w;
}

void BM_ResourceStageUnpack(benchmark::State& state) {
    Workspace& w = workspace();
    fs::path card = w.root / "card";
    uint64_t virtual_us = 0;
    for(auto _ : state) {
        state.PauseTiming();
        fs::remove_all(card);
        fs::create_directories(card / "ext" / "update");
        fs::copy_file(w.archive, card / "ext" / "update" / "res.tar");
        state.ResumeTiming();
        bool ok = false;
        archive_test::DeviceRun run = archive_test::device_run(
            card,
            [&](Storage*) {
                UpdateExecutorTask* task = update_executor_task_alloc();
                const char json[] = R"({"version":1,"target":7,"updater_resources":"/ext/update/res.tar"})";
                updater_manifest_init_from_memory(
                    update_config_get_manifest(task->config), (const uint8_t*)json, sizeof(json) - 1);
                task->state.groups = (UpdateExecutorTaskStageGroup)(
                    UpdateExecutorTaskStageGroupPrepare | UpdateExecutorTaskStageGroupResources);
                task->state.total_progress_points = 25;
                ok = update_task_handle_resources(task);
            },
            KivoLogLevelInfo);
        if(run.status != 0 || !ok) state.SkipWithError("the resource stage failed");
        virtual_us = run.virtual_us;
    }
    state.counters["virtual_ms"] = (double)virtual_us / 1000.0;
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)fs::file_size(w.archive));
}

void BM_GnuTarExtract(benchmark::State& state) {
    Workspace& w = workspace();
    fs::path out = w.root / "gnu-out";
    for(auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        fs::create_directories(out);
        state.ResumeTiming();
        shell("tar -xf " + w.archive.string() + " -C " + out.string());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)fs::file_size(w.archive));
}

struct MemorySource {
    const Bytes* data;
    size_t pos;
};

int32_t memory_read(void* context, uint8_t* buffer, size_t size) {
    auto* s = (MemorySource*)context;
    size_t n = std::min(size, s->data->size() - s->pos);
    memcpy(buffer, s->data->data() + s->pos, n);
    s->pos += n;
    return (int32_t)n;
}

void decode_all(benchmark::State& state, CompressType type, const Bytes& input) {
    std::vector<uint8_t> out(16384);
    for(auto _ : state) {
        MemorySource source{&input, 0};
        CompressConfigHeatshrink config = {13, 6, 16384};
        CompressStreamDecoder* decoder = compress_stream_decoder_alloc(type, &config, memory_read, &source);
        size_t left = decode_bytes;
        while(left > 0) {
            size_t n = std::min(left, out.size());
            if(!compress_stream_decoder_read(decoder, out.data(), n)) {
                state.SkipWithError("decoding failed");
                break;
            }
            left -= n;
        }
        compress_stream_decoder_free(decoder);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)decode_bytes);
}

void BM_GzipDecoder(benchmark::State& state) {
    decode_all(state, CompressTypeGzip, workspace().gz_data);
}

void BM_HeatshrinkDecoder(benchmark::State& state) {
    decode_all(state, CompressTypeHeatshrink, workspace().hs_data);
}

void BM_HostGunzip(benchmark::State& state) {
    for(auto _ : state) shell("gzip -dc " + workspace().gz.string() + " > /dev/null");
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)decode_bytes);
}

} // namespace

BENCHMARK(BM_ResourceStageUnpack)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_GnuTarExtract)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_GzipDecoder)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_HeatshrinkDecoder)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_HostGunzip)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

BENCHMARK_MAIN();
