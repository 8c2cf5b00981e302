// pendrix-demo-inputs --out DIR [--card CARD] [--seed N]: generates the inputs of
// the demonstration update (see demo_inputs.h).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "demo_inputs.h"

int main(int argc, char** argv) {
    std::string out, card;
    uint32_t seed = 1;
    for(int i = 1; i < argc; i++) {
        std::string k = argv[i];
        if(i + 1 >= argc) {
            std::fprintf(stderr, "pendrix-demo-inputs: %s needs a value\n", k.c_str());
            return 2;
        }
        if(k == "--out") out = argv[++i];
        else if(k == "--card") card = argv[++i];
        else if(k == "--seed") seed = uint32_t(std::strtoul(argv[++i], nullptr, 0));
        else {
            std::fprintf(stderr, "usage: pendrix-demo-inputs --out DIR [--card CARD] [--seed N]\n");
            return 2;
        }
    }
    if(out.empty()) {
        std::fprintf(stderr, "usage: pendrix-demo-inputs --out DIR [--card CARD] [--seed N]\n");
        return 2;
    }
    std::string error;
    if(!pack::demo_inputs_generate(out, card, pack::DemoSizes{}, seed, error)) {
        std::fprintf(stderr, "pendrix-demo-inputs: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
