// Parsers handed bytes in memory rather than a file on the card: the JSON configuration
// and the resource manifest reader over a memory stream, as the fuzz targets use them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo/core/memmgr.h"
#include "kivo/core/string.h"
#include "toolbox/json_helper.h"
#include "toolbox/stream/memory_stream.h"
#include "toolbox/update_lib/resources/manifest.h"

namespace {

// Each case opens text from memory, reads "a" with a fallback of true, prints the document and
// checks a piece of it. With a duplicate key the first value (false) is the one read, and the
// printout keeps a single "a". A string value is replaced by the fallback. Broken text, empty
// text, nesting 17 arrays deep, and 4099 bytes (over the 4096 limit) all give Missing and a fresh
// object holding only the fallback.
TEST(JsonConfigInMemory, ReadsLikeAFileAndPrintsWhatWouldBeWrittenBack) {
    struct Case {
        std::string text;
        JsonConfigStatus status;
        bool value; // of "a", defaulting to true
        std::string printed; // a piece of the printed document
    };
    const Case cases[] = {
        {R"({"a": false, "a": true})", JsonConfigStatusOk, false, "\"a\":\tfalse\n}"},
        {R"({"a": "no"})", JsonConfigStatusOk, true, "\"a\":\ttrue"},
        {"{not json", JsonConfigStatusMissing, true, "\"a\":\ttrue"},
        {"", JsonConfigStatusMissing, true, "\"a\":\ttrue"},
        {"[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]", JsonConfigStatusMissing, true, "{\n\t\"a\""},
        {std::string(4097, ' ') + "{}", JsonConfigStatusMissing, true, "\"a\":\ttrue"},
    };
    const size_t heap_before = memmgr_get_free_heap();
    for(const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        JsonConfig* config = json_config_alloc();
        EXPECT_EQ(json_config_open_from_memory(config, (const uint8_t*)c.text.data(), c.text.size()), c.status);
        // Starts from the opposite of the expected value, so a passing check proves that the read
        // stored something.
        bool value = !c.value;
        const bool fallback = true;
        json_config_read_bool(config, "a", &value, &fallback);
        EXPECT_EQ(value, c.value);
        KivoString* text = kivo_string_alloc();
        ASSERT_TRUE(json_config_print(config, text));
        const std::string printed = kivo_string_get_cstr(text);
        EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
        // Searches for a second "a" after the first; npos means the read replaced the member
        // rather than adding another one.
        EXPECT_EQ(printed.find("\"a\"", printed.find("\"a\"") + 1), std::string::npos) << "one member a: " << printed;
        kivo_string_free(text);
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk) << "nothing to write back to";
    }
    // An unchanged free heap shows that every config and string made in the loop was released,
    // including on the failing parses.
    EXPECT_EQ(memmgr_get_free_heap(), heap_before);
}

// The text mixes CRLF and LF endings and has a blank line. The expected entries are the type
// number followed by the name, so V, T, D and F give types 1 to 4. The blank line yields no entry,
// and the F line's hash and size are not part of its name.
TEST(ResourceManifestInMemory, ReadsForwardsAndBackwardsFromAStream) {
    const std::string hash(32, 'a');
    const std::string text = "V:1\r\nT:42\n\nD:apps\nF:" + hash + ":12:apps/x.txt";
    const size_t heap_before = memmgr_get_free_heap();
    Stream* stream = memory_stream_alloc_view(text.data(), text.size());
    ResourceManifestReader* reader = resource_manifest_reader_alloc_stream(stream);
    std::vector<std::string> forward, backward;
    while(ResourceManifestEntry* e = resource_manifest_reader_next(reader)) {
        forward.push_back(std::to_string(e->type) + kivo_string_get_cstr(e->name));
    }
    // Once the forward walk reaches the end, previous walks back over the same four entries in
    // reverse.
    while(ResourceManifestEntry* e = resource_manifest_reader_previous(reader)) {
        backward.push_back(std::to_string(e->type) + kivo_string_get_cstr(e->name));
    }
    const std::vector<std::string> expected = {"11", "242", "3apps", "4apps/x.txt"};
    EXPECT_EQ(forward, expected);
    EXPECT_EQ(backward, std::vector<std::string>(expected.rbegin(), expected.rend()));
    EXPECT_FALSE(resource_manifest_reader_is_damaged(reader));
    resource_manifest_reader_free(reader);
    // The stream is the caller's: still usable after the reader is gone.
    EXPECT_EQ(stream_size(stream), text.size());
    // The reader did not free the stream, so the caller frees it here; the heap check then covers
    // both objects.
    stream_free(stream);
    EXPECT_EQ(memmgr_get_free_heap(), heap_before);
}

} // namespace
