// `pendrix-pack check` on a card whose package has one file replaced by fuzzed bytes:
// the first byte picks the file (manifest, stage index, DFU image, co-processor images,
// resource archive, pointer file, session file, the installed resource Manifest), the
// rest replaces it; a lone first byte leaves the package whole. The check runs the
// whole update on the simulated device against a copy of the card, so an input costs
// a device run: the package is kept small. What must hold whatever the bytes: the check
// runs, its verdict is consistent, a failure names what the device showed, and the card
// itself is only read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>

#include "fuzz_support.h"
#include "tools/pack/demo_inputs.h"
#include "tools/pack/pack_build.h"
#include "tools/pack/pack_check.h"
#include "tools/pack/pack_install.h"

namespace fs = std::filesystem;

namespace {

using Tree = std::map<std::string, std::string>; // card path -> content ("/" for a folder)

struct Template {
    std::string base;
    fs::path card;
    fs::path package; // the package's folder on the card
    Tree tree; // the card as made
    bool ready = false;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

Tree tree_of(const fs::path& root) {
    Tree tree;
    for(const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).string();
        tree[name] = entry.is_directory() ? std::string("/") : read_file(entry.path());
    }
    return tree;
}

Template make_template() {
    Template t;
    char pattern[] = "/tmp/pendrix-fuzz-check-XXXXXX";
    if(!mkdtemp(pattern)) return t;
    t.base = pattern;
    t.card = t.base + "/card";
    pack::DemoSizes sizes;
    sizes.firmware = 3 * 8192 + 100;
    sizes.radio = 3000;
    sizes.coproc = 2000;
    sizes.resource_files = 4;
    sizes.old_resource_files = 2;
    std::string error, report;
    if(!pack::demo_inputs_generate(t.base + "/in", t.card.string(), sizes, 1, error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return t;
    }
    pack::BuildOptions o;
    o.out = t.base + "/pkg";
    o.target = PENDRIX_HW_TARGET;
    o.name = "fuzz";
    o.timestamp = 1767225600;
    o.firmware = t.base + "/in/firmware.bin";
    o.radio = t.base + "/in/radio.rps";
    o.coproc_fw = t.base + "/in/coproc.rps";
    o.resources = t.base + "/in/resources";
    if(!pack::pack_build(o, report, error) || !pack::pack_install({t.card.string(), o.out, "all"}, report, error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return t;
    }
    t.package = t.card / "ext" / "update" / "fuzz";
    t.tree = tree_of(t.card);
    t.ready = fs::is_directory(t.package);
    return t;
}

Template& the_template() {
    static Template t = make_template();
    return t;
}

void remove_template() {
    std::error_code ignored;
    if(!the_template().base.empty()) fs::remove_all(the_template().base, ignored);
}

// The files an input can replace, by its first byte.
fs::path target_file(const Template& t, uint8_t selector) {
    switch(selector % 9) {
    case 0:
        return t.package / pack::kManifestName;
    case 1:
        return t.package / pack::kStageName;
    case 2:
        return t.package / pack::kDfuName;
    case 3:
        return t.package / pack::kRadioName;
    case 4:
        return t.package / pack::kCoprocName;
    case 5:
        return t.package / pack::kResourcesName;
    case 6:
        return t.card / "ext" / pack::kPointerFile;
    case 7:
        return t.card / "ext" / pack::kSessionFile;
    default:
        return t.card / "ext" / "Manifest";
    }
}

void fail(const char* what, const pack::CheckResult& r) {
    fprintf(
        stderr,
        "pack check: %s\nerror: %s\nstatus: %s\nfindings: %s\n",
        what,
        r.error.c_str(),
        r.status.c_str(),
        r.findings.c_str());
    abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::quiet_log();
    if(!the_template().ready) {
        fprintf(stderr, "pack check: the template package could not be made\n");
        abort();
    }
    atexit(remove_template);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size < 1) return 0;
    Template& t = the_template();
    const fs::path file = target_file(t, data[0]);
    const std::string name = fs::relative(file, t.card).string();
    if(size > 1) write_file(file, data + 1, size - 1);

    pack::CheckOptions options;
    options.card = t.card.string();
    const pack::CheckResult r = pack::pack_check(options);
    if(!r.setup_ok) fail("the check did not run", r);
    if(r.ok != (r.device_ok && r.index_ok)) fail("verdict is not the device's and the index's", r);
    if(!r.device_ok && r.status.empty()) fail("a failure without the device's status", r);
    if(size == 1 && !r.ok) fail("the untouched package is refused", r);

    // The card is only read: everything is as it was before the check, the replaced
    // file included.
    Tree expected = t.tree;
    if(size > 1) expected[name] = std::string(reinterpret_cast<const char*>(data + 1), size - 1);
    if(tree_of(t.card) != expected) fail("the card changed", r);

    // Back to the template for the next input.
    const std::string& original = t.tree[name];
    write_file(file, reinterpret_cast<const uint8_t*>(original.data()), original.size());
    return 0;
}
