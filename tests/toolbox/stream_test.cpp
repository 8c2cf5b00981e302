// Streams over storage files and memory: file stream seeks, character search, line reading,
// copy, delete-and-insert, and the buffered stream's cache.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kernel/sim_kernel.h"
#include "storage_device.h"
#include "toolbox/stream/buffered_file_stream.h"
#include "toolbox/stream/file_stream.h"
#include "toolbox/stream/memory_stream.h"
#include "kivo/core/memmgr.h"
#include "toolbox/stream/stream.h"

using storage_test::DeviceRun;
using storage_test::run_on_device;

namespace {

// Sizes the buffer to the whole stream, rewinds, then trims to the bytes actually read. The stream
// is left at its end, so callers must seek again before editing.
std::string read_all(Stream* stream) {
    std::string text(stream_size(stream), '\0');
    stream_rewind(stream);
    text.resize(stream_read(stream, text.data(), text.size()));
    return text;
}

// Writer for stream_delete_and_insert; it succeeds only if both bytes are written.
bool insert_two(Stream* stream, const void* context) {
    (void)context;
    return stream_write(stream, "XY", 2) == 2;
}

// Writer that always fails, so the edit using it must report false.
bool refuse(Stream* stream, const void* context) {
    (void)stream;
    (void)context;
    return false;
}

// A seek outside 0..size clamps to the nearest end and returns false. Seeking exactly to the size
// is allowed and sets eof. An unknown offset kind returns false and leaves the position at 0.
TEST(FileStream, SeeksClampAndSearchesRestoreThePosition) {
    TempCard card;
    card.write_host_file(card.ext("ten"), "0123456789");
    DeviceRun run = run_on_device(card, [](Storage* storage) {
        Stream* stream = file_stream_alloc(storage);
        ASSERT_TRUE(file_stream_open(stream, "/ext/ten", FSAM_READ, FSOM_OPEN_EXISTING));
        // -5 from the start clamps to 0.
        EXPECT_FALSE(stream_seek(stream, -5, StreamOffsetFromStart));
        EXPECT_EQ(stream_tell(stream), 0u);
        // 11 clamps to the size, 10.
        EXPECT_FALSE(stream_seek(stream, 11, StreamOffsetFromStart));
        EXPECT_EQ(stream_tell(stream), 10u);
        EXPECT_TRUE(stream_seek(stream, 10, StreamOffsetFromStart));
        EXPECT_TRUE(stream_eof(stream));
        EXPECT_TRUE(stream_seek(stream, -3, StreamOffsetFromEnd));
        EXPECT_EQ(stream_tell(stream), 7u);
        // 7 is not one of the offset kinds; the seek fails and the position reads 0 afterwards.
        EXPECT_FALSE(stream_seek(stream, 0, StreamOffset(7)));
        EXPECT_EQ(stream_tell(stream), 0u);

        // The byte at the current position is never a forward match.
        ASSERT_TRUE(stream_seek(stream, 4, StreamOffsetFromStart));
        // At position 4 a forward search for '4' starts at 5, finds nothing, and leaves the
        // position where it was.
        EXPECT_FALSE(stream_seek_to_char(stream, '4', StreamDirectionForward));
        EXPECT_EQ(stream_tell(stream), 4u);
        EXPECT_TRUE(stream_seek_to_char(stream, '8', StreamDirectionForward));
        EXPECT_EQ(stream_tell(stream), 8u);
        // Backward from 8, the search looks at bytes 7 down to 0 and stops on '1' at 1.
        EXPECT_TRUE(stream_seek_to_char(stream, '1', StreamDirectionBackward));
        EXPECT_EQ(stream_tell(stream), 1u);
        EXPECT_FALSE(stream_seek_to_char(stream, '1', StreamDirectionBackward)) << "only bytes before the position";
        EXPECT_EQ(stream_tell(stream), 1u);
        ASSERT_TRUE(stream_rewind(stream));
        // At position 0 there are no bytes before, so a backward search cannot match.
        EXPECT_FALSE(stream_seek_to_char(stream, '0', StreamDirectionBackward));
        // The file holds no zero byte; a failed search leaves the position at 0.
        EXPECT_FALSE(stream_seek_to_char(stream, '\0', StreamDirectionForward)) << "zero fill is no match";
        EXPECT_EQ(stream_tell(stream), 0u);
        stream_free(stream);
    });
    EXPECT_EQ(run.status, 0) << run.log;
}

// Line reading drops the CR of a CRLF ending and returns a last line without its newline. A
// 70-byte line is returned whole. Character searches work across the whole file, and stream_copy
// is checked against a 700-byte file.
TEST(FileStream, LinesCopyAndSearchAcrossBlocks) {
    TempCard card;
    card.write_host_file(card.ext("crlf"), std::string("a\r\nb"));
    std::string long_line(70, 'x');
    card.write_host_file(card.ext("long"), long_line + "\n" + "tail#");
    card.write_host_file(card.ext("700"), std::string(700, 'c'));
    DeviceRun run = run_on_device(card, [&](Storage* storage) {
        Stream* stream = file_stream_alloc(storage);
        KivoString* line = kivo_string_alloc();
        ASSERT_TRUE(file_stream_open(stream, "/ext/crlf", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_TRUE(stream_read_line(stream, line));
        // "a\r\n" comes back as "a\n".
        EXPECT_STREQ(kivo_string_get_cstr(line), "a\n");
        EXPECT_TRUE(stream_read_line(stream, line));
        // The last line has no newline and is still returned; the next read returns false at the
        // end.
        EXPECT_STREQ(kivo_string_get_cstr(line), "b");
        EXPECT_FALSE(stream_read_line(stream, line));
        file_stream_close(stream);

        ASSERT_TRUE(file_stream_open(stream, "/ext/long", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_TRUE(stream_read_line(stream, line));
        EXPECT_EQ(std::string(kivo_string_get_cstr(line)), long_line + "\n");
        // The read stops just past the newline: 70 x's plus 1 makes 71.
        EXPECT_EQ(stream_tell(stream), 71u);
        ASSERT_TRUE(stream_rewind(stream));
        EXPECT_TRUE(stream_seek_to_char(stream, '#', StreamDirectionForward));
        // 70 x's, the newline at 70, then "tail" at 71 to 74, so '#' is at 75.
        EXPECT_EQ(stream_tell(stream), 75u);
        EXPECT_TRUE(stream_seek_to_char(stream, '\n', StreamDirectionBackward));
        // Searching backward from 75 stops on the newline at 70.
        EXPECT_EQ(stream_tell(stream), 70u);
        file_stream_close(stream);

        ASSERT_TRUE(file_stream_open(stream, "/ext/700", FSAM_READ, FSOM_OPEN_EXISTING));
        Stream* copy = file_stream_alloc(storage);
        ASSERT_TRUE(file_stream_open(copy, "/ext/copy", FSAM_READ_WRITE, FSOM_CREATE_ALWAYS));
        // Of the 700 bytes, the copy reports 512, and the host file checked after the run holds
        // 512 bytes.
        EXPECT_EQ(stream_copy(stream, copy, 1000), 512u) << "the short last piece is not counted";
        stream_free(copy);
        stream_free(stream);
        kivo_string_free(line);
    });
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(std::filesystem::file_size(card.ext("copy")), 512u);
}

// stream_delete_and_insert removes up to `remove` bytes at the position, lets the writer add bytes
// there, and leaves the position after the inserted ones. A file already named ".scratch.pad" must
// survive, and no ".scratch1.pad" may remain afterwards. On a buffered stream a failing writer
// makes the call return false.
TEST(FileStream, DeleteAndInsertEditsInPlaceThroughAScratchFile) {
    TempCard card;
    card.write_host_file(card.ext("edit"), "0123456789");
    card.write_host_file(card.ext("keep"), "0123456789");
    card.write_host_file(card.ext(".scratch.pad"), "someone else's");
    DeviceRun run = run_on_device(card, [](Storage* storage) {
        Stream* stream = file_stream_alloc(storage);
        ASSERT_TRUE(file_stream_open(stream, "/ext/edit", FSAM_READ_WRITE, FSOM_OPEN_EXISTING));
        ASSERT_TRUE(stream_seek(stream, 3, StreamOffsetFromStart));
        // Only 7 bytes follow position 3, so deleting 100 removes "3456789". "XY" then goes in,
        // giving a size of 5 with the position at 5.
        EXPECT_TRUE(stream_delete_and_insert(stream, 100, insert_two, nullptr));
        EXPECT_EQ(stream_size(stream), 5u);
        EXPECT_EQ(stream_tell(stream), 5u);
        EXPECT_EQ(read_all(stream), "012XY");

        ASSERT_TRUE(stream_seek(stream, 1, StreamOffsetFromStart));
        // A null writer only deletes: from position 1 the '1' goes, leaving "02XY".
        EXPECT_TRUE(stream_delete_and_insert(stream, 1, nullptr, nullptr));
        EXPECT_EQ(read_all(stream), "02XY");
        stream_free(stream);

        Stream* keep = buffered_file_stream_alloc(storage);
        ASSERT_TRUE(buffered_file_stream_open(keep, "/ext/keep", FSAM_READ_WRITE, FSOM_OPEN_EXISTING));
        char head[4] = {};
        // The read moves the position to 3, so the refused edit starts there; the host check
        // covers the three bytes before it.
        stream_read(keep, head, 3);
        EXPECT_FALSE(stream_delete_and_insert(keep, 2, refuse, nullptr));
        buffered_file_stream_close(keep);
        stream_free(keep);
    });
    EXPECT_EQ(run.status, 0) << run.log;
    // The scratch-named file that was already on the card keeps its content.
    EXPECT_EQ(TempCard::read_host_file(card.ext(".scratch.pad")), "someone else's");
    EXPECT_FALSE(std::filesystem::exists(card.ext(".scratch1.pad"))) << "the scratch file is removed";
    EXPECT_EQ(TempCard::read_host_file(card.ext("keep")).substr(0, 3), "012");
}

// Tests the buffered stream's cache. A read, a short seek back and another read inside the cached
// range cause no task switch, because no storage request is made. Seeks far forward and back go
// through the file, and a large final read returns exactly the remaining 2484 bytes.
TEST(BufferedFileStream, ServesSmallReadsAndNearSeeksFromItsCache) {
    TempCard card;
    std::string content;
    // Each byte is 'a' + i % 26, so any offset can be checked against content.substr.
    for(int i = 0; i < 3000; i++) content.push_back(char('a' + i % 26));
    card.write_host_file(card.ext("abc"), content);
    DeviceRun run = run_on_device(card, [&](Storage* storage) {
        Stream* stream = buffered_file_stream_alloc(storage);
        ASSERT_TRUE(buffered_file_stream_open(stream, "/ext/abc", FSAM_READ, FSOM_OPEN_EXISTING));
        char piece[16] = {};
        EXPECT_EQ(stream_read(stream, piece, 10), 10u);
        // Served from the cache: no storage request, so no task switch.
        const uint64_t switches = sim_kernel_switch_count();
        // From 10 back to 5, then a read of 3 ends at 8.
        EXPECT_TRUE(stream_seek(stream, -5, StreamOffsetFromCurrent));
        EXPECT_EQ(stream_read(stream, piece, 3), 3u);
        // An unchanged switch count is how the test sees that no storage request was made.
        EXPECT_EQ(sim_kernel_switch_count(), switches);
        EXPECT_EQ(std::string(piece, 3), content.substr(5, 3));
        EXPECT_EQ(stream_tell(stream), 8u);

        // Past the cache in both directions, through the file.
        EXPECT_TRUE(stream_seek(stream, 2000, StreamOffsetFromCurrent));
        EXPECT_EQ(stream_tell(stream), 2008u);
        EXPECT_EQ(stream_read(stream, piece, 4), 4u);
        EXPECT_EQ(std::string(piece, 4), content.substr(2008, 4));
        // The position is 2012 after the 4-byte read, and 2012 - 1500 = 512.
        EXPECT_TRUE(stream_seek(stream, -1500, StreamOffsetFromCurrent));
        EXPECT_EQ(stream_tell(stream), 512u);
        EXPECT_EQ(stream_read(stream, piece, 4), 4u);
        EXPECT_EQ(std::string(piece, 4), content.substr(512, 4));

        std::string rest(4000, '\0');
        // The 4000-byte buffer asks for more than remains; the read returns the 2484 bytes from
        // 516 to the end.
        rest.resize(stream_read(stream, rest.data(), rest.size()));
        EXPECT_EQ(rest, content.substr(516));
        EXPECT_TRUE(stream_eof(stream));
        EXPECT_EQ(stream_size(stream), 3000u);
        EXPECT_TRUE(buffered_file_stream_close(stream));
        stream_free(stream);
    });
    EXPECT_EQ(run.status, 0) << run.log;
}

// After a read, the buffer has read past the logical position. A write must land at the logical
// position (5), not at the file's own position. Overwrites inside the file keep the size at 2000
// until the final append at the end.
TEST(BufferedFileStream, WritesLandAtTheLogicalPosition) {
    TempCard card;
    card.write_host_file(card.ext("mixed"), std::string(2000, '.'));
    DeviceRun run = run_on_device(card, [](Storage* storage) {
        Stream* stream = buffered_file_stream_alloc(storage);
        ASSERT_TRUE(buffered_file_stream_open(stream, "/ext/mixed", FSAM_READ_WRITE, FSOM_OPEN_EXISTING));
        char piece[8];
        ASSERT_EQ(stream_read(stream, piece, 5), 5u);
        EXPECT_EQ(stream_write(stream, "HELLO", 5), 5u) << "read-ahead bytes are given back first";
        EXPECT_EQ(stream_tell(stream), 10u);
        std::string block(1500, 'w');
        // 1500 bytes land at 10..1509, which leaves 490 dots before the end.
        EXPECT_EQ(stream_write(stream, block.data(), block.size()), block.size());
        EXPECT_EQ(stream_tell(stream), 1510u);
        EXPECT_EQ(stream_size(stream), 2000u);
        EXPECT_TRUE(buffered_file_stream_sync(stream));
        // The sync comes before seeking to the end and appending; the size then becomes 2003.
        EXPECT_TRUE(stream_seek(stream, 0, StreamOffsetFromEnd));
        EXPECT_EQ(stream_write(stream, "END", 3), 3u);
        EXPECT_EQ(stream_size(stream), 2003u);
        EXPECT_TRUE(buffered_file_stream_close(stream));
        stream_free(stream);
    });
    EXPECT_EQ(run.status, 0) << run.log;
    // 5 + 5 + 1500 + 490 + 3 = 2003 bytes, matching the size checked in the run.
    std::string expected = "....." + std::string("HELLO") + std::string(1500, 'w') + std::string(490, '.') + "END";
    EXPECT_EQ(TempCard::read_host_file(card.ext("mixed")), expected);
}

// Opening a buffered stream with file_stream_open fails a kivo_check. The run ends with the crash
// status, and the check message appears in the log.
TEST(StreamMisuse, WrongStreamKindStopsTheSystem) {
    TempCard card;
    DeviceRun run = run_on_device(card, [](Storage* storage) {
        Stream* buffered = buffered_file_stream_alloc(storage);
        file_stream_open(buffered, "/ext/x", FSAM_READ, FSOM_OPEN_ALWAYS);
        // Reached only if the open returned instead of stopping the system.
        ADD_FAILURE() << "a file-stream open of a buffered stream returned";
    });
    EXPECT_EQ(run.status, SIM_KERNEL_EXIT_CRASH);
    EXPECT_NE(run.log.find("kivo_check failed"), std::string::npos) << run.log;
}

} // namespace

// The memory stream behaves as the file stream does, over the device heap only.
namespace {

// A view over caller bytes follows the same seek clamping and search rules as the file stream.
// Writes and edits fail, stream_clean leaves the caller's 10 bytes in place, and a null view of
// size 0 reads nothing and is at eof.
TEST(MemoryStream, ViewSeeksClampAndRefusesWrites) {
    const char text[] = "0123456789";
    Stream* stream = memory_stream_alloc_view(text, 10);
    EXPECT_FALSE(stream_seek(stream, -5, StreamOffsetFromStart));
    EXPECT_EQ(stream_tell(stream), 0u);
    EXPECT_FALSE(stream_seek(stream, 11, StreamOffsetFromStart));
    EXPECT_EQ(stream_tell(stream), 10u);
    EXPECT_TRUE(stream_eof(stream));
    EXPECT_TRUE(stream_seek(stream, -3, StreamOffsetFromEnd));
    EXPECT_EQ(stream_tell(stream), 7u);
    EXPECT_FALSE(stream_seek(stream, 0, StreamOffset(7)));
    EXPECT_EQ(stream_tell(stream), 0u);
    ASSERT_TRUE(stream_seek(stream, 4, StreamOffsetFromStart));
    EXPECT_TRUE(stream_seek_to_char(stream, '8', StreamDirectionForward));
    EXPECT_EQ(stream_tell(stream), 8u);
    EXPECT_TRUE(stream_seek_to_char(stream, '1', StreamDirectionBackward));
    EXPECT_EQ(stream_tell(stream), 1u);

    // A view refuses writes: 0 bytes written.
    EXPECT_EQ(stream_write(stream, "x", 1), 0u);
    EXPECT_FALSE(stream_delete_and_insert(stream, 1, insert_two, nullptr));
    stream_clean(stream);
    EXPECT_EQ(stream_size(stream), 10u) << "the caller's bytes stay";
    EXPECT_EQ(read_all(stream), "0123456789");
    stream_free(stream);

    // A null pointer with size 0 makes an empty view, not an error.
    Stream* empty = memory_stream_alloc_view(nullptr, 0);
    char byte;
    EXPECT_EQ(stream_read(empty, &byte, 1), 0u);
    EXPECT_TRUE(stream_eof(empty));
    stream_free(empty);
}

TEST(MemoryStream, GrowsOverwritesAndEditsInPlace) {
    const size_t heap_before = memmgr_get_free_heap();
    Stream* stream = memory_stream_alloc();
    std::string expected;
    for(int i = 0; i < 100; i++) {
        std::string piece = "line " + std::to_string(i) + "\n";
        ASSERT_EQ(stream_write(stream, piece.data(), piece.size()), piece.size());
        expected += piece;
    }
    EXPECT_EQ(stream_size(stream), expected.size());
    EXPECT_EQ(read_all(stream), expected);
    EXPECT_EQ(std::string((const char*)memory_stream_get_data(stream), stream_size(stream)), expected);

    // Writing inside overwrites; the lines read back as written.
    ASSERT_TRUE(stream_seek(stream, 0, StreamOffsetFromStart));
    // Writing inside the stream overwrites "line" rather than inserting, so the size is unchanged.
    EXPECT_EQ(stream_write(stream, "LINE", 4), 4u);
    expected.replace(0, 4, "LINE");
    ASSERT_TRUE(stream_rewind(stream));
    KivoString* line = kivo_string_alloc();
    EXPECT_TRUE(stream_read_line(stream, line));
    EXPECT_STREQ(kivo_string_get_cstr(line), "LINE 0\n");
    kivo_string_free(line);

    struct Edit {
        size_t at;
        size_t remove;
        StreamWriteCB writer;
        bool result;
        std::string text; // the inserted text when the edit is done
    };
    const Edit edits[] = {
        {3, 2, insert_two, true, "XY"},
        {0, 0, insert_two, true, "XY"},
        {5, 1000, nullptr, true, ""},
        {2, 1, refuse, false, ""},
    };
    for(const Edit& edit : edits) {
        SCOPED_TRACE(edit.at);
        ASSERT_TRUE(stream_seek(stream, (int32_t)edit.at, StreamOffsetFromStart));
        EXPECT_EQ(stream_delete_and_insert(stream, edit.remove, edit.writer, nullptr), edit.result);
        // std::string::replace clamps an oversized count just as the stream clamps the delete, so
        // the expected text stays in step.
        if(edit.result) expected.replace(edit.at, edit.remove, edit.text);
        // After a failed edit nothing was inserted, so the position stays at `at`.
        EXPECT_EQ(stream_tell(stream), edit.at + edit.text.size());
        EXPECT_EQ(read_all(stream), expected);
    }
    // Unlike on a view, clean empties a growable stream to size 0.
    stream_clean(stream);
    EXPECT_EQ(stream_size(stream), 0u);
    stream_free(stream);
    EXPECT_EQ(memmgr_get_free_heap(), heap_before);
}

} // namespace
