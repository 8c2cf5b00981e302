// Misuse of the archive modules stops the system with the crash report.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "heatshrink/heatshrink_decoder.h"
#include "kivo/core/log.h"
#include "kivo/core/memmgr.h"
#include "microtar/microtar.h"
#include "toolbox/compress/compress.h"
#include "toolbox/tar/tar_archive.h"

namespace {

// The crash report goes to the log handlers: show it on standard error.
void crash_report_to_stderr() {
    kivo_log_init();
    kivo_log_add_handler({[](const uint8_t* data, size_t size, void*) { fwrite(data, 1, size, stderr); }, nullptr});
}

int32_t empty_source(void*, uint8_t*, size_t) {
    return 0;
}

int32_t zero_source(void*, uint8_t* buffer, size_t size) {
    memset(buffer, 0, size);
    return (int32_t)size;
}

} // namespace

TEST(ArchiveMisuse, StopsTheSystem) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CompressConfigHeatshrink config = {8, 4, 64};
    EXPECT_DEATH((crash_report_to_stderr(),
                  compress_stream_decoder_alloc(CompressTypeMax, &config, empty_source, nullptr)),
                 "Unimplemented");
    EXPECT_DEATH((crash_report_to_stderr(),
                  compress_stream_decoder_alloc(CompressTypeHeatshrink, nullptr, empty_source, nullptr)),
                 "kivo_check failed");
    auto backward_seek = [&] {
        crash_report_to_stderr();
        // zero bytes decode as back-references of zeros: an endless source of output
        CompressStreamDecoder* d = compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, zero_source, nullptr);
        uint8_t out[100];
        compress_stream_decoder_read(d, out, sizeof(out));
        compress_stream_decoder_seek(d, 50); // behind the current position
    };
    EXPECT_DEATH(backward_seek(), "kivo_check failed");
    auto null_output = [] {
        crash_report_to_stderr();
        CompressStreamDecoder* d = compress_stream_decoder_alloc(CompressTypeGzip, nullptr, empty_source, nullptr);
        compress_stream_decoder_read(d, nullptr, 10);
    };
    EXPECT_DEATH(null_output(), "kivo_check failed");
    EXPECT_DEATH((crash_report_to_stderr(), tar_archive_alloc(nullptr)), "kivo_check failed");
    EXPECT_DEATH((crash_report_to_stderr(), heatshrink_decoder_free(nullptr)), "kivo_check failed");
    auto read_while_writing = [] {
        crash_report_to_stderr();
        static const mtar_ops_t ops = {nullptr, nullptr, nullptr, nullptr};
        mtar_t* tar = (mtar_t*)malloc(sizeof(mtar_t));
        mtar_init(tar, MTAR_WRITE, &ops, nullptr);
        char buf[4];
        mtar_read_data(tar, buf, sizeof(buf)); // reading an archive opened for writing
    };
    EXPECT_DEATH(read_while_writing(), "kivo_check failed");
}
