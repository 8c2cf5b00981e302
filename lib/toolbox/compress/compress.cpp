/*
 * Decodes compressed byte streams, putting one operation table per kind behind the public
 * functions; those check the pointer and dispatch. Heatshrink pulls compressed bytes through the
 * read callback into decode_buffer, sinks them into the library decoder and polls output until the
 * request is filled. Gzip hands decode_buffer to zlib inflate, refilling it when inflate has
 * consumed it all, and restarts inflate at each following gzip member. Seek and finish are built
 * on read, decoding into a scratch buffer and discarding it. Reset puts either kind back at
 * decompressed position 0.
 */
#include "toolbox/compress/compress.h"

#include <string.h>
#include <zlib.h>

#include "heatshrink/heatshrink_decoder.h"
#include "kivo/core/check.h"
#include "kivo/core/log.h"
#include "kivo/core/memmgr.h"

#define TAG "Compress"

// Compressed input per read of the source (one storage request), and the piece that
// skipping forward decodes at a time: a small member of an archive is skipped in one
// call of inflate.
#define GZIP_DECODE_BUFFER_SIZE 32768
// Seek and finish decode at most this many bytes per gz_read call.
#define GZIP_SEEK_BUFFER_SIZE 4096
#define GZIP_WINDOW_BITS 31 // 32 KiB window, gzip header and trailer

// Each kind has one static table; compress_stream_decoder_alloc picks it, and every public call
// goes through it.
typedef struct {
    void (*free)(CompressStreamDecoder* decoder);
    bool (*read)(CompressStreamDecoder* decoder, uint8_t* out, size_t size);
    bool (*seek)(CompressStreamDecoder* decoder, size_t position);
    size_t (*tell)(CompressStreamDecoder* decoder);
    bool (*reset)(CompressStreamDecoder* decoder);
    bool (*finish)(CompressStreamDecoder* decoder);
} CompressStreamDecoderOps;

struct CompressStreamDecoder {
    const CompressStreamDecoderOps* ops;
    // Only the arm belonging to ops is meaningful: heatshrink for hs_ops, gzip for gz_ops.
    union {
        struct {
            HeatshrinkDecoder* decoder;
            size_t stream_position;
            bool source_ended;
        } heatshrink;
        struct {
            z_stream stream;
            bool is_eof;
            bool stream_end; // the last member ended with its check, nothing follows
            size_t member_base; // bytes delivered by the members before the current one
        } gzip;
    };
    // Heatshrink uses the configured input_buffer_sz here; gzip uses GZIP_DECODE_BUFFER_SIZE.
    size_t decode_buffer_size;
    size_t decode_buffer_position; // compressed bytes held in decode_buffer (heatshrink)
    uint8_t* decode_buffer;
    // The kind allocators leave these zero, from calloc. compress_stream_decoder_alloc fills them
    // in once the kind is set up.
    CompressIoCallback read_cb;
    void* read_context;
};

// ---- heatshrink ----

static void hs_free(CompressStreamDecoder* decoder) {
    heatshrink_decoder_free(decoder->heatshrink.decoder);
    free(decoder->decode_buffer);
    free(decoder);
}

// Fills exactly size bytes. Each pass polls output first; when the decoder is empty it tops up
// decode_buffer from the source and sinks as much as the decoder takes. stream_position advances
// by size only on success.
static bool hs_read(CompressStreamDecoder* decoder, uint8_t* out, size_t size) {
    size_t done = 0;
    while(true) {
        size_t produced = 0;
        HeatshrinkPollResult poll =
            heatshrink_decoder_poll(decoder->heatshrink.decoder, out + done, size - done, &produced);
        done += produced;
        // Output is full while the decoder still holds bytes; they stay inside it for the next
        // call.
        if(poll == HeatshrinkPollMore && done == size) break;

        bool sunk = false;
        if(poll == HeatshrinkPollEmpty) {
            if(done == size) break;
            // Reads only into the free tail of decode_buffer. Once the source has returned 0, the
            // callback is never called again until reset.
            if(!decoder->heatshrink.source_ended && decoder->decode_buffer_position < decoder->decode_buffer_size) {
                int32_t got = decoder->read_cb(
                    decoder->read_context,
                    decoder->decode_buffer + decoder->decode_buffer_position,
                    decoder->decode_buffer_size - decoder->decode_buffer_position);
                // A source error fails the read but leaves source_ended false, which is how
                // hs_finish tells an error from a normal end.
                if(got < 0) return false;
                if(got == 0) decoder->heatshrink.source_ended = true;
                decoder->decode_buffer_position += (size_t)got;
            }
            while(decoder->decode_buffer_position > 0) {
                size_t taken = 0;
                heatshrink_decoder_sink(
                    decoder->heatshrink.decoder, decoder->decode_buffer, decoder->decode_buffer_position, &taken);
                // Zero taken means the decoder's input is full; the leftover bytes wait in
                // decode_buffer for a later pass.
                if(taken == 0) break;
                // Leftover bytes move to the front. For example, 100 held and 64 taken leaves 36
                // bytes at offset 0, and the position becomes 36.
                memmove(decoder->decode_buffer, decoder->decode_buffer + taken, decoder->decode_buffer_position - taken);
                decoder->decode_buffer_position -= taken;
                sunk = true;
            }
        }
        // Nothing left anywhere and nothing came out: the stream is shorter than asked.
        if(decoder->heatshrink.source_ended && decoder->decode_buffer_position == 0 && produced == 0 && !sunk) {
            return false;
        }
    }
    decoder->heatshrink.stream_position += size;
    return true;
}

static size_t hs_tell(CompressStreamDecoder* decoder) {
    return decoder->heatshrink.stream_position;
}

// Forward only. Decodes and discards pieces no larger than decode_buffer_size: from 0 to 300 with
// a 256-byte buffer, that is 256 and then 44.
static bool hs_seek(CompressStreamDecoder* decoder, size_t position) {
    kivo_check(position >= decoder->heatshrink.stream_position);
    if(position == decoder->heatshrink.stream_position) return true;
    uint8_t* scratch = (uint8_t*)malloc(decoder->decode_buffer_size);
    bool ok = true;
    while(ok && decoder->heatshrink.stream_position < position) {
        size_t piece = position - decoder->heatshrink.stream_position;
        if(piece > decoder->decode_buffer_size) piece = decoder->decode_buffer_size;
        ok = hs_read(decoder, scratch, piece);
    }
    free(scratch);
    return ok;
}

static bool hs_reset(CompressStreamDecoder* decoder) {
    heatshrink_decoder_reset(decoder->heatshrink.decoder);
    decoder->heatshrink.stream_position = 0;
    decoder->heatshrink.source_ended = false;
    decoder->decode_buffer_position = 0;
    return true;
}

// heatshrink has no end marker and no check: the data ends where the source ends.
static bool hs_finish(CompressStreamDecoder* decoder) {
    // Reads whole buffers until hs_read fails. Because hs_read succeeds only on an exact fill, the
    // final short piece always ends the loop. The result then depends on why it ended: a clean end
    // leaves the source ended and the buffer empty, while a source error leaves source_ended
    // false.
    uint8_t* scratch = (uint8_t*)malloc(decoder->decode_buffer_size);
    while(hs_read(decoder, scratch, decoder->decode_buffer_size)) {
    }
    free(scratch);
    return decoder->heatshrink.source_ended && decoder->decode_buffer_position == 0;
}

static const CompressStreamDecoderOps hs_ops = {hs_free, hs_read, hs_seek, hs_tell, hs_reset, hs_finish};

static CompressStreamDecoder* hs_alloc(const CompressConfigHeatshrink* config) {
    kivo_check(config);
    kivo_check(config->input_buffer_sz > 0);
    // The format takes 8-bit sizes, so only the low byte of each config field is passed on.
    uint8_t window = (uint8_t)(config->window_sz2 & 0xFF);
    uint8_t lookahead = (uint8_t)(config->lookahead_sz2 & 0xFF);
    HeatshrinkDecoder* hs = heatshrink_decoder_alloc(config->input_buffer_sz, window, lookahead);
    if(!hs) {
        KIVO_LOG_E(TAG, "heatshrink: window %u and lookahead %u are not usable", window, lookahead);
        return nullptr;
    }
    // calloc zeroes source_ended, both positions and the callback fields.
    CompressStreamDecoder* decoder = (CompressStreamDecoder*)calloc(1, sizeof(CompressStreamDecoder));
    decoder->ops = &hs_ops;
    decoder->heatshrink.decoder = hs;
    decoder->decode_buffer_size = config->input_buffer_sz;
    decoder->decode_buffer = (uint8_t*)malloc(config->input_buffer_sz);
    return decoder;
}

// ---- gzip ----

static voidpf gz_zalloc(voidpf, uInt items, uInt size) {
    return calloc(items, size);
}

static void gz_zfree(voidpf, voidpf address) {
    free(address);
}

static int gz_init(CompressStreamDecoder* decoder) {
    // Clearing the stream also drops any unread input (avail_in 0), so after a reset the next
    // gz_fill reads from the source again.
    memset(&decoder->gzip.stream, 0, sizeof(decoder->gzip.stream));
    decoder->gzip.stream.zalloc = gz_zalloc;
    decoder->gzip.stream.zfree = gz_zfree;
    return inflateInit2(&decoder->gzip.stream, GZIP_WINDOW_BITS);
}

static void gz_free(CompressStreamDecoder* decoder) {
    inflateEnd(&decoder->gzip.stream);
    free(decoder->decode_buffer);
    free(decoder);
}

// Compressed input for zlib when it has none left: false on a source error.
static bool gz_fill(CompressStreamDecoder* decoder) {
    z_stream* z = &decoder->gzip.stream;
    // Refills only after inflate has consumed all input, and never after the source has reported
    // its end.
    if(z->avail_in > 0 || decoder->gzip.is_eof) return true;
    int32_t got = decoder->read_cb(decoder->read_context, decoder->decode_buffer, decoder->decode_buffer_size);
    if(got < 0) return false;
    if(got == 0) {
        decoder->gzip.is_eof = true;
    } else {
        z->next_in = decoder->decode_buffer;
        z->avail_in = (uInt)got;
    }
    return true;
}

// A gzip file may hold several members one after the other (gzip appends them, and
// parallel compressors write one per block); their contents form one stream. After
// the end of a member: true when another member follows and inflate is ready for it.
// Whatever follows that does not start like a member is not data (gzip ignores it too).
static bool gz_next_member(CompressStreamDecoder* decoder, bool* source_error) {
    // Only the first byte is checked against 0x1F, the first byte of the gzip magic; anything
    // else, or no input at all, ends the stream. For example, a first member of 1000 bytes makes
    // member_base 1000, and tell keeps counting from there.
    z_stream* z = &decoder->gzip.stream;
    if(!gz_fill(decoder)) {
        *source_error = true;
        return false;
    }
    if(z->avail_in == 0 || z->next_in[0] != 0x1F) return false;
    decoder->gzip.member_base += z->total_out;
    // inflateReset keeps the window and the allocation; total_out starts again at 0.
    return inflateReset(z) == Z_OK;
}

static bool gz_read(CompressStreamDecoder* decoder, uint8_t* out, size_t size) {
    z_stream* z = &decoder->gzip.stream;
    // Once the last member has ended, every further read fails, which is what ends gz_finish's
    // loop.
    if(decoder->gzip.stream_end) return false;
    z->next_out = out;
    z->avail_out = (uInt)size;
    while(true) {
        if(z->avail_out == 0) break;
        if(!gz_fill(decoder)) return false;
        int result = inflate(z, Z_NO_FLUSH);
        if(result == Z_STREAM_END) {
            bool source_error = false;
            // Goes back to fill the rest of out from the next member.
            if(gz_next_member(decoder, &source_error)) continue;
            if(source_error) return false;
            decoder->gzip.stream_end = true;
            break;
        }
        if(result != Z_OK) {
            KIVO_LOG_E(TAG, "gz_read: inflate returned %d (%s)", result, z->msg ? z->msg : "no message");
            return false;
        }
        // The source has ended and inflate has consumed everything without reaching the member's
        // end. The bytes produced so far are returned; a later call gets an error from inflate, so
        // stream_end never gets set.
        if(decoder->gzip.is_eof && z->avail_in == 0) break;
    }
    // Success means at least one byte was written; fewer than size can come back.
    return z->next_out > out;
}

static size_t gz_tell(CompressStreamDecoder* decoder) {
    return decoder->gzip.member_base + decoder->gzip.stream.total_out;
}

// gz_read may return fewer bytes than asked, so each piece is recomputed from gz_tell. From 1000
// to 10000 that is normally 4096, 4096 and then 808.
static bool gz_seek(CompressStreamDecoder* decoder, size_t position) {
    kivo_check(position >= gz_tell(decoder));
    if(position == gz_tell(decoder)) return true;
    uint8_t* scratch = (uint8_t*)malloc(GZIP_SEEK_BUFFER_SIZE);
    bool ok = true;
    while(gz_tell(decoder) < position) {
        size_t piece = position - gz_tell(decoder);
        if(piece > GZIP_SEEK_BUFFER_SIZE) piece = GZIP_SEEK_BUFFER_SIZE;
        if(!gz_read(decoder, scratch, piece)) {
            KIVO_LOG_E(TAG, "gz_read error");
            ok = false;
            break;
        }
    }
    free(scratch);
    return ok;
}

// True only when the last member ended cleanly. A source error, an inflate error or a truncated
// stream all leave stream_end false.
static bool gz_finish(CompressStreamDecoder* decoder) {
    uint8_t* scratch = (uint8_t*)malloc(GZIP_SEEK_BUFFER_SIZE);
    while(gz_read(decoder, scratch, GZIP_SEEK_BUFFER_SIZE)) {
    }
    free(scratch);
    return decoder->gzip.stream_end;
}

// Ending and reinitialising inflate discards its window and any unread input, so the owner must
// rewind the source to its first byte.
static bool gz_reset(CompressStreamDecoder* decoder) {
    decoder->gzip.is_eof = false;
    decoder->gzip.stream_end = false;
    decoder->gzip.member_base = 0;
    inflateEnd(&decoder->gzip.stream);
    int result = gz_init(decoder);
    if(result != Z_OK) {
        KIVO_LOG_E(TAG, "inflateInit2 returned %d", result);
        return false;
    }
    return true;
}

static const CompressStreamDecoderOps gz_ops = {gz_free, gz_read, gz_seek, gz_tell, gz_reset, gz_finish};

// If inflate cannot be initialised, the buffer and the decoder are freed and null is returned.
static CompressStreamDecoder* gz_alloc(void) {
    CompressStreamDecoder* decoder = (CompressStreamDecoder*)calloc(1, sizeof(CompressStreamDecoder));
    decoder->ops = &gz_ops;
    decoder->decode_buffer_size = GZIP_DECODE_BUFFER_SIZE;
    decoder->decode_buffer = (uint8_t*)malloc(GZIP_DECODE_BUFFER_SIZE);
    int result = gz_init(decoder);
    if(result != Z_OK) {
        KIVO_LOG_E(TAG, "inflateInit2 returned %d", result);
        free(decoder->decode_buffer);
        free(decoder);
        return nullptr;
    }
    return decoder;
}

// ---- common ----

CompressStreamDecoder* compress_stream_decoder_alloc(
    CompressType type, const void* config, CompressIoCallback read_cb, void* read_context) {
    kivo_check(read_cb);
    CompressStreamDecoder* decoder = nullptr;
    if(type == CompressTypeHeatshrink) {
        decoder = hs_alloc((const CompressConfigHeatshrink*)config);
    } else if(type == CompressTypeGzip) {
        decoder = gz_alloc();
    } else {
        // Any type other than the two kinds stops the program here.
        kivo_crash("Unimplemented");
    }
    if(decoder) {
        // Set only after the kind allocator succeeds; on failure the caller gets null and nothing
        // to free.
        decoder->read_cb = read_cb;
        decoder->read_context = read_context;
    }
    return decoder;
}

void compress_stream_decoder_free(CompressStreamDecoder* decoder) {
    kivo_check(decoder);
    decoder->ops->free(decoder);
}

bool compress_stream_decoder_read(CompressStreamDecoder* decoder, uint8_t* out, size_t size) {
    kivo_check(decoder);
    kivo_check(out);
    return decoder->ops->read(decoder, out, size);
}

bool compress_stream_decoder_seek(CompressStreamDecoder* decoder, size_t position) {
    kivo_check(decoder);
    return decoder->ops->seek(decoder, position);
}

size_t compress_stream_decoder_tell(CompressStreamDecoder* decoder) {
    kivo_check(decoder);
    return decoder->ops->tell(decoder);
}

bool compress_stream_decoder_reset(CompressStreamDecoder* decoder) {
    kivo_check(decoder);
    return decoder->ops->reset(decoder);
}

bool compress_stream_decoder_finish(CompressStreamDecoder* decoder) {
    kivo_check(decoder);
    return decoder->ops->finish(decoder);
}
