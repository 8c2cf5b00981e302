#include "heatshrink_encode.h"

#include "heatshrink/heatshrink_encoder.h"

namespace test_support {

std::vector<uint8_t> heatshrink_encode(const std::vector<uint8_t>& data, uint8_t window, uint8_t lookahead) {
    HeatshrinkEncoder* enc = heatshrink_encoder_alloc(window, lookahead);
    std::vector<uint8_t> out;
    uint8_t buf[4096];
    size_t at = 0, n = 0;
    while(true) {
        if(at < data.size()) {
            heatshrink_encoder_sink(enc, data.data() + at, data.size() - at, &n);
            at += n;
        } else if(heatshrink_encoder_finish(enc) == HeatshrinkFinishDone) {
            break;
        }
        HeatshrinkPollResult r;
        do {
            r = heatshrink_encoder_poll(enc, buf, sizeof(buf), &n);
            out.insert(out.end(), buf, buf + n);
        } while(r == HeatshrinkPollMore);
    }
    heatshrink_encoder_free(enc);
    return out;
}

} // namespace test_support
