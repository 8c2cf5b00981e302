// pendrix-demo-inputs --out DIR [--card CARD] [--seed N] [sizes]: generates the inputs
// of the demonstration update (see demo_inputs.h). The sizes of a bigger update:
// --firmware-size, --radio-size, --coproc-size (bytes, K/M suffixes) and
// --resource-files, --old-resource-files (counts).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "demo_inputs.h"

namespace {
// Printed to stderr with exit code 2 for an unknown option or when --out is missing.
const char* const kUsage =
    "usage: pendrix-demo-inputs --out DIR [--card CARD] [--seed N] [--firmware-size BYTES]\n"
    "       [--radio-size BYTES] [--coproc-size BYTES] [--resource-files N] [--old-resource-files N]\n";
} // namespace

int main(int argc, char** argv) {
    std::string out, card;
    uint32_t seed = 1;
    pack::DemoSizes sizes;
    // Base 0 accepts 0x hex and leading-0 octal; a K or M right after the digits shifts by 10 or
    // 20 bits, so "600K" gives 614400. Other trailing text is ignored.
    auto size_value = [](const char* text) {
        char* end = nullptr;
        unsigned long long v = std::strtoull(text, &end, 0);
        if(*end == 'K' || *end == 'k') v <<= 10;
        else if(*end == 'M' || *end == 'm') v <<= 20;
        return size_t(v);
    };
    // Every option takes one value, so the check for a following argument comes before the key is
    // matched; each branch consumes the value with ++i.
    for(int i = 1; i < argc; i++) {
        std::string k = argv[i];
        if(i + 1 >= argc) {
            std::fprintf(stderr, "pendrix-demo-inputs: %s needs a value\n", k.c_str());
            return 2;
        }
        if(k == "--out") out = argv[++i];
        else if(k == "--card") card = argv[++i];
        else if(k == "--seed") seed = uint32_t(std::strtoul(argv[++i], nullptr, 0));
        else if(k == "--firmware-size") sizes.firmware = size_value(argv[++i]);
        else if(k == "--radio-size") sizes.radio = size_value(argv[++i]);
        else if(k == "--coproc-size") sizes.coproc = size_value(argv[++i]);
        else if(k == "--resource-files") sizes.resource_files = unsigned(std::strtoul(argv[++i], nullptr, 0));
        else if(k == "--old-resource-files") sizes.old_resource_files = unsigned(std::strtoul(argv[++i], nullptr, 0));
        else {
            std::fprintf(stderr, "%s", kUsage);
            return 2;
        }
    }
    if(out.empty()) {
        std::fprintf(stderr, "%s", kUsage);
        return 2;
    }
    std::string error;
    // Exit 1 when generation fails, 2 for argument errors, 0 on success; without --seed the seed
    // is 1, so plain runs write identical inputs.
    if(!pack::demo_inputs_generate(out, card, sizes, seed, error)) {
        std::fprintf(stderr, "pendrix-demo-inputs: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
