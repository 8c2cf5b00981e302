// Resource archive benchmarks:
//  - the resource stages on the simulated device (the check of the new archive, the
//    clean-up of the installed set that /ext/Manifest lists, the unpacking), beside
//    `rm` removing the installed set and GNU tar extracting the new one on the same
//    files, for resource sets of 2,000 files (and more on request), plain and gzip;
//  - gzip and heatshrink decoding throughput of the compressed stream decoders, beside
//    gzip(1) decompressing the same file.
//
// The set sizes come from PENDRIX_BENCH_RESOURCE_FILES (default "2000"), e.g.
//   PENDRIX_BENCH_RESOURCE_FILES=301,2000,10000,50000 build/bench/archive/archive_bench \
//       --benchmark_filter='ResourceStages|RmTar'
// Each case reports its median of several runs, the stages' task switches per file,
// and fails when the card does not hold exactly the new set afterwards. The work files
// go below TMPDIR (default /tmp).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <time.h>

#include "device_run.h"
#include "heatshrink_encode.h"
#include "kernel/sim_kernel.h"
#include "system/updater/update_executor/update_task_i.h"
#include "toolbox/compress/compress.h"
#include "toolbox/update_lib/update_manifest.h"
#include "tools/pack/pack_compress.h"
#include "tools/pack/resource_set.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr size_t decode_bytes = 16u << 20;

// Processor time of this process, and of the children it has waited for (rm, tar and
// gzip run as children), in milliseconds.
double own_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

double children_cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    auto ms = [](const timeval& t) { return (double)t.tv_sec * 1e3 + (double)t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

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
    fs::path gz; // decode_bytes of sample data, gzip -6
    fs::path hs; // the same, heatshrink 13/6 (no header)
    Bytes gz_data, hs_data;

    Workspace() {
        // TMPDIR picks the file system (a tmpfs such as /dev/shm measures the work, not the disk).
        std::string pattern = (fs::temp_directory_path() / "pendrix-archive-bench-XXXXXX").string();
        root = mkdtemp(pattern.data());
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

// ---- Resource stages beside rm + tar ----

// A resource set of `files` files (512 to 3,583 bytes, 1.9 KiB on average) in 40
// folders of 7 subfolders each, made a package's archive with its Manifest.
struct ResourceCase {
    int files = 0;
    fs::path root;
    fs::path tar, gz;
    std::vector<std::string> top_level; // what the set holds at the root of /ext
    size_t expect_files = 0; // regular files of the set, the Manifest included
    uint64_t expect_bytes = 0;

    explicit ResourceCase(int count) : files(count) {
        root = workspace().root / ("set" + std::to_string(count));
        fs::path src = root / "src";
        for(int i = 0; i < files; i++) {
            fs::path file = src / ("group" + std::to_string(i % 40)) / ("sub" + std::to_string(i % 7)) /
                            ("file" + std::to_string(i) + ".bin");
            write_bytes(file, sample_bytes(512 + (size_t)(i * 7919) % 3072, (uint32_t)i));
        }
        pack::ResourceSet set;
        std::string error;
        if(!pack::resource_set_scan(src.string(), set, error)) fail("resource set: " + error);
        const std::string manifest = pack::resource_manifest_text(set, "1", 1700000000);
        Bytes archive;
        if(!pack::resource_archive_build(set, manifest, 1700000000, archive, error)) fail("archive: " + error);
        tar = root / "res.tar";
        gz = root / "res.tar.gz";
        write_bytes(tar, archive);
        write_bytes(gz, pack::archive_compress(pack::ArchiveCompression::Gzip, archive));
        expect_files = 1;
        expect_bytes = manifest.size();
        for(const auto& e : set.entries) {
            if(e.path.find('/') == std::string::npos) top_level.push_back(e.path);
            if(!e.is_directory) {
                expect_files++;
                expect_bytes += e.size;
            }
        }
        fs::remove_all(src);
    }

    [[noreturn]] static void fail(const std::string& what) {
        std::fprintf(stderr, "%s\n", what.c_str());
        std::exit(1);
    }

    const fs::path& archive(bool gzip) const { return gzip ? gz : tar; }

    // A card that holds this set as installed (its Manifest included) and the archive
    // of the new set, which is the same set, in /ext/update.
    fs::path make_card(bool gzip) const {
        fs::path card = root / "card";
        fs::remove_all(card);
        fs::create_directories(card / "bkp");
        fs::create_directories(card / "ext" / "update");
        shell("tar -xf " + tar.string() + " -C " + (card / "ext").string());
        fs::copy_file(archive(gzip), card / "ext" / "update" / archive(gzip).filename());
        return card;
    }

    // True when /ext holds exactly the set (and the package folder).
    bool card_holds_the_set(const fs::path& card) const {
        size_t count = 0;
        uint64_t bytes = 0;
        const fs::path ext = card / "ext";
        for(auto it = fs::recursive_directory_iterator(ext); it != fs::recursive_directory_iterator(); ++it) {
            if(it->path() == ext / "update") {
                it.disable_recursion_pending();
                continue;
            }
            if(it->is_regular_file()) {
                count++;
                bytes += it->file_size();
            }
        }
        return count == expect_files && bytes == expect_bytes;
    }
};

ResourceCase& resource_case(int files) {
    static std::map<int, std::unique_ptr<ResourceCase>> cases;
    auto& c = cases[files];
    if(!c) c = std::make_unique<ResourceCase>(files);
    return *c;
}

// The three resource stages as the update worker runs them.
void BM_ResourceStages(benchmark::State& state, int files, bool gzip) {
    ResourceCase& set = resource_case(files);
    uint64_t virtual_us = 0;
    uint64_t switches = 0;
    double cpu_ms = 0;
    for(auto _ : state) {
        state.PauseTiming();
        fs::path card = set.make_card(gzip);
        const std::string json = std::string(R"({"version":1,"target":7,"updater_resources":"/ext/update/)") +
                                 set.archive(gzip).filename().string() + "\"}";
        const double cpu_before = own_cpu_ms();
        state.ResumeTiming();
        bool ok = false;
        archive_test::DeviceRun run = archive_test::device_run(
            card,
            [&](Storage*) {
                UpdateExecutorTask* task = update_executor_task_alloc();
                updater_manifest_init_from_memory(
                    update_config_get_manifest(task->config), (const uint8_t*)json.data(), json.size());
                task->state.groups = (UpdateExecutorTaskStageGroup)(
                    UpdateExecutorTaskStageGroupPrepare | UpdateExecutorTaskStageGroupResources);
                task->state.total_progress_points = 25;
                const uint64_t before = sim_kernel_switch_count();
                ok = update_task_handle_resources(task);
                switches = sim_kernel_switch_count() - before;
            },
            KivoLogLevelInfo);
        state.PauseTiming();
        cpu_ms += own_cpu_ms() - cpu_before;
        if(run.status != 0 || !ok) {
            state.SkipWithError("the resource stages failed");
            break;
        }
        if(!set.card_holds_the_set(card)) {
            state.SkipWithError("the card does not hold the new set");
            break;
        }
        virtual_us = run.virtual_us;
        state.ResumeTiming();
    }
    state.counters["files"] = files;
    state.counters["switches"] = (double)switches;
    state.counters["switches_per_file"] = (double)switches / files;
    state.counters["virtual_ms"] = (double)virtual_us / 1000.0;
    state.counters["cpu_ms"] = cpu_ms / (double)std::max<int64_t>(1, (int64_t)state.iterations());
}

// The same work done by the host's tools: rm removes the installed set, tar extracts
// the new one.
void BM_RmTar(benchmark::State& state, int files, bool gzip) {
    ResourceCase& set = resource_case(files);
    double cpu_ms = 0;
    for(auto _ : state) {
        state.PauseTiming();
        fs::path card = set.make_card(gzip);
        const fs::path ext = card / "ext";
        std::string command = "cd " + ext.string() + " && rm -rf Manifest";
        for(const auto& name : set.top_level) command += " '" + name + "'";
        command += std::string(" && tar -x") + (gzip ? "z" : "") + "f update/" + set.archive(gzip).filename().string();
        const double cpu_before = children_cpu_ms();
        state.ResumeTiming();
        shell(command);
        state.PauseTiming();
        cpu_ms += children_cpu_ms() - cpu_before;
        if(!set.card_holds_the_set(card)) {
            state.SkipWithError("the card does not hold the new set");
            break;
        }
        state.ResumeTiming();
    }
    state.counters["files"] = files;
    // rm, tar and gzip (tar -z runs it beside itself, on the other core when there is one).
    state.counters["cpu_ms"] = cpu_ms / (double)std::max<int64_t>(1, (int64_t)state.iterations());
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

BENCHMARK(BM_GzipDecoder)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_HeatshrinkDecoder)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_HostGunzip)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

int main(int argc, char** argv) {
    const char* list = std::getenv("PENDRIX_BENCH_RESOURCE_FILES");
    std::stringstream sizes(list && *list ? list : "2000");
    for(std::string item; std::getline(sizes, item, ',');) {
        const int files = std::atoi(item.c_str());
        if(files <= 0) {
            std::fprintf(stderr, "PENDRIX_BENCH_RESOURCE_FILES: not a file count: %s\n", item.c_str());
            return 2;
        }
        // Side by side: each set's stages, then rm + tar on the same files.
        const int repetitions = files > 20000 ? 3 : 5;
        for(bool gzip : {false, true}) {
            const std::string suffix = std::to_string(files) + (gzip ? "/gzip" : "/plain");
            for(auto* b : {benchmark::RegisterBenchmark(("BM_ResourceStages/" + suffix).c_str(), BM_ResourceStages, files, gzip),
                           benchmark::RegisterBenchmark(("BM_RmTar/" + suffix).c_str(), BM_RmTar, files, gzip)}) {
                b->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(repetitions)->ReportAggregatesOnly(true)
                    ->UseRealTime();
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    if(benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
