#include "toolbox/tar/tar_archive.h"

#include <string.h>

#include "kivo/core/check.h"
#include "kivo/core/kernel.h"
#include "kivo/core/log.h"
#include "kivo/core/memmgr.h"
#include "microtar/microtar.h"
#include "services/storage/storage_batch.h"
#include "toolbox/compress/compress.h"
#include "toolbox/path.h"

#define TAG "TarArch"

#define TAR_DATA_PIECE_SIZE 16384
// A plain archive is read ahead in pieces of this size (a heap block that lives while
// the archive is open): the headers and small members of a resource set then cost one
// request to the storage service per piece, not two or three each (header, data, seek
// over the padding). 120 sectors: nearly the most one request moves (65,535 bytes).
#define TAR_READ_AHEAD_SIZE 61440
#define TAR_HEATSHRINK_INPUT_BUFFER 16384
#define TAR_OPEN_ATTEMPTS 10
#define TAR_OPEN_RETRY_DELAY_MS 25

#define HEATSHRINK_MAGIC 0x53445348u // "HSDS" read as a little-endian uint32

typedef struct CompressStream CompressStream;

// The byte source of a plain archive open for reading.
typedef struct {
    File* file;
    uint8_t* buffer; // TAR_READ_AHEAD_SIZE bytes read ahead
    uint64_t buffer_start; // archive offset of buffer[0]
    uint32_t buffer_length;
    uint64_t position; // where the archive is read next
    uint64_t file_position; // where the file stands
} PlainSource;

struct TarArchive {
    Storage* storage;
    File* stream;
    mtar_t tar;
    PlainSource plain;
    CompressStream* compressed; // the byte source of a compressed archive, else null
    uint64_t size; // of the archive file open for reading
    tar_unpack_file_cb unpack_cb;
    void* unpack_cb_context;
};

struct CompressStream {
    File* stream;
    uint64_t file_position; // compressed bytes read so far, the header included
    CompressStreamDecoder* decoder;
    size_t header_skip; // bytes before the compressed data
};

typedef struct __attribute__((packed)) {
    uint32_t magic;
    uint8_t version;
    uint8_t window_sz2;
    uint8_t lookahead_sz2;
} HeatshrinkStreamHeader;

static_assert(sizeof(HeatshrinkStreamHeader) == 7);

typedef struct {
    TarArchive* archive;
    const char* work_dir;
    TarArchiveNameConverter converter;
    bool refused_member; // a member was not extracted because its name is unsafe
    uint8_t* piece; // TAR_DATA_PIECE_SIZE bytes for moving member data, one for all members
    StorageBatch* batch; // the requests that write one member
} TarArchiveDirectoryOpParams;

// ---- Byte sources ----

static int mtar_storage_file_read(void* stream, void* data, unsigned size) {
    uint32_t got = storage_file_read((File*)stream, data, size);
    return got == size ? (int)got : MTAR_EREADFAIL;
}

static int mtar_plain_read(void* stream, void* data, unsigned size) {
    PlainSource* source = (PlainSource*)stream;
    uint8_t* out = (uint8_t*)data;
    unsigned left = size;
    while(left > 0) {
        if(source->position >= source->buffer_start &&
           source->position < source->buffer_start + source->buffer_length) {
            uint64_t available = source->buffer_start + source->buffer_length - source->position;
            unsigned piece = available < left ? (unsigned)available : left;
            memcpy(out, source->buffer + (source->position - source->buffer_start), piece);
            out += piece;
            left -= piece;
            source->position += piece;
            continue;
        }
        if(source->file_position != source->position) {
            if(source->position > 0xFFFFFFFFu || !storage_file_seek(source->file, (uint32_t)source->position, true)) {
                return MTAR_EREADFAIL;
            }
            source->file_position = source->position;
        }
        if(left >= TAR_READ_AHEAD_SIZE) {
            // A big piece goes straight to the caller.
            uint32_t got = storage_file_read(source->file, out, left);
            source->file_position += got;
            source->position += got;
            return got == left ? (int)size : MTAR_EREADFAIL;
        }
        uint32_t got = storage_file_read(source->file, source->buffer, TAR_READ_AHEAD_SIZE);
        source->buffer_start = source->position;
        source->buffer_length = got;
        source->file_position += got;
        if(got == 0) return MTAR_EREADFAIL;
    }
    return (int)size;
}

// Only moves where the next read starts; the file follows when bytes are needed.
static int mtar_plain_seek(void* stream, unsigned offset) {
    ((PlainSource*)stream)->position = offset;
    return MTAR_ESUCCESS;
}

static int mtar_plain_close(void* stream) {
    PlainSource* source = (PlainSource*)stream;
    storage_file_close(source->file);
    free(source->buffer);
    source->buffer = nullptr;
    source->buffer_length = 0;
    return MTAR_ESUCCESS;
}

static const mtar_ops_t plain_read_ops = {
    .read = mtar_plain_read,
    .write = nullptr,
    .seek = mtar_plain_seek,
    .close = mtar_plain_close,
};

static int mtar_storage_file_write(void* stream, const void* data, unsigned size) {
    uint32_t put = storage_file_write((File*)stream, data, size);
    return put == size ? (int)put : MTAR_EWRITEFAIL;
}

static int mtar_storage_file_seek(void* stream, unsigned offset) {
    return storage_file_seek((File*)stream, offset, true) ? MTAR_ESUCCESS : MTAR_ESEEKFAIL;
}

static int mtar_storage_file_close(void* stream) {
    storage_file_close((File*)stream);
    return MTAR_ESUCCESS;
}

static const mtar_ops_t filesystem_ops = {
    .read = mtar_storage_file_read,
    .write = mtar_storage_file_write,
    .seek = mtar_storage_file_seek,
    .close = mtar_storage_file_close,
};

static int32_t compress_source_read(void* context, uint8_t* buffer, size_t size) {
    CompressStream* source = (CompressStream*)context;
    uint32_t got = storage_file_read(source->stream, buffer, (uint32_t)size);
    source->file_position += got;
    if(got == 0 && storage_file_get_error(source->stream) != FSE_OK) return -1;
    return (int32_t)got;
}

static int mtar_compressed_read(void* stream, void* data, unsigned size) {
    CompressStream* source = (CompressStream*)stream;
    size_t before = compress_stream_decoder_tell(source->decoder);
    if(!compress_stream_decoder_read(source->decoder, (uint8_t*)data, size)) return MTAR_EREADFAIL;
    // gzip answers true for a short piece at the end of the data: a header or data
    // block that stops short is still a failed read here.
    if(compress_stream_decoder_tell(source->decoder) - before != size) return MTAR_EREADFAIL;
    return (int)size;
}

static int mtar_compressed_seek(void* stream, unsigned offset) {
    CompressStream* source = (CompressStream*)stream;
    if(offset == 0) {
        if(!storage_file_seek(source->stream, (uint32_t)source->header_skip, true)) return MTAR_ESEEKFAIL;
        source->file_position = source->header_skip;
        return compress_stream_decoder_reset(source->decoder) ? MTAR_ESUCCESS : MTAR_ESEEKFAIL;
    }
    // Only forward: going back would need a restart from the first byte.
    if(offset < compress_stream_decoder_tell(source->decoder)) return MTAR_ESEEKFAIL;
    return compress_stream_decoder_seek(source->decoder, offset) ? MTAR_ESUCCESS : MTAR_ESEEKFAIL;
}

static int mtar_compressed_close(void* stream) {
    CompressStream* source = (CompressStream*)stream;
    compress_stream_decoder_free(source->decoder);
    storage_file_close(source->stream);
    free(source);
    return MTAR_ESUCCESS;
}

static const mtar_ops_t compressed_ops = {
    .read = mtar_compressed_read,
    .write = nullptr,
    .seek = mtar_compressed_seek,
    .close = mtar_compressed_close,
};

// ---- Life cycle ----

TarArchive* tar_archive_alloc(Storage* storage) {
    kivo_check(storage);
    TarArchive* archive = (TarArchive*)calloc(1, sizeof(TarArchive));
    archive->storage = storage;
    archive->stream = storage_file_alloc(storage);
    return archive;
}

void tar_archive_free(TarArchive* archive) {
    kivo_check(archive);
    if(mtar_is_open(&archive->tar)) {
        mtar_close(&archive->tar);
    }
    archive->compressed = nullptr;
    storage_file_free(archive->stream);
    free(archive);
}

void tar_archive_set_file_callback(TarArchive* archive, tar_unpack_file_cb callback, void* context) {
    kivo_check(archive);
    archive->unpack_cb = callback;
    archive->unpack_cb_context = context;
}

static bool tar_archive_read_exact(File* file, uint32_t offset, void* data, uint32_t size) {
    return storage_file_seek(file, offset, true) && storage_file_read(file, data, size) == size;
}

static bool detect_archive_mode(Storage* storage, const char* path, TarOpenMode* mode) {
    File* file = storage_file_alloc(storage);
    if(!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        KIVO_LOG_E(TAG, "Cannot open file: %s", path);
        storage_file_free(file);
        return false;
    }
    uint8_t magic[8];
    if(tar_archive_read_exact(file, 0, magic, 4) && memcmp(magic, "HSDS", 4) == 0) {
        KIVO_LOG_D(TAG, "Heatshrink detected");
        *mode = TarOpenModeReadHeatshrink;
    } else if(tar_archive_read_exact(file, 0, magic, 4) && magic[0] == 0x1F && magic[1] == 0x8B && magic[2] == 0x08) {
        KIVO_LOG_D(TAG, "Gzip detected");
        *mode = TarOpenModeReadGzip;
    } else if(tar_archive_read_exact(file, 257, magic, 8) && memcmp(magic, "ustar\0" "00", 8) == 0) {
        KIVO_LOG_D(TAG, "Tarball detected");
        *mode = TarOpenModeRead;
    } else {
        KIVO_LOG_W(TAG, "File format cannot be recognized, assuming TAR");
        *mode = TarOpenModeRead;
    }
    storage_file_free(file);
    return true;
}

static bool tar_archive_open_compressed(TarArchive* archive, CompressType type, const CompressConfigHeatshrink* config,
                                        size_t header_skip) {
    CompressStream* source = (CompressStream*)calloc(1, sizeof(CompressStream));
    source->stream = archive->stream;
    source->header_skip = header_skip;
    source->file_position = header_skip;
    CompressStreamDecoder* decoder = compress_stream_decoder_alloc(type, config, compress_source_read, source);
    if(!decoder) {
        free(source);
        storage_file_close(archive->stream);
        return false;
    }
    source->decoder = decoder;
    archive->compressed = source;
    mtar_init(&archive->tar, MTAR_READ, &compressed_ops, source);
    return true;
}

bool tar_archive_open(TarArchive* archive, const char* path, TarOpenMode mode) {
    kivo_check(archive && path);
    kivo_check(!mtar_is_open(&archive->tar));
    if(mode == TarOpenModeReadAuto && !detect_archive_mode(archive->storage, path, &mode)) return false;

    FS_AccessMode access;
    FS_OpenMode open_mode;
    switch(mode) {
    case TarOpenModeRead:
    case TarOpenModeReadGzip:
    case TarOpenModeReadHeatshrink:
        access = FSAM_READ;
        open_mode = FSOM_OPEN_EXISTING;
        break;
    case TarOpenModeWrite:
        access = FSAM_WRITE;
        open_mode = FSOM_CREATE_ALWAYS;
        break;
    default:
        return false;
    }

    if(!storage_file_open(archive->stream, path, access, open_mode)) {
        storage_file_close(archive->stream);
        return false;
    }

    if(mode != TarOpenModeWrite) archive->size = storage_file_size(archive->stream);
    switch(mode) {
    case TarOpenModeRead:
        archive->plain = PlainSource{
            .file = archive->stream,
            .buffer = (uint8_t*)malloc(TAR_READ_AHEAD_SIZE),
            .buffer_start = 0,
            .buffer_length = 0,
            .position = 0,
            .file_position = 0,
        };
        mtar_init(&archive->tar, MTAR_READ, &plain_read_ops, &archive->plain);
        return true;
    case TarOpenModeWrite:
        mtar_init(&archive->tar, MTAR_WRITE, &filesystem_ops, archive->stream);
        return true;
    case TarOpenModeReadGzip:
        return tar_archive_open_compressed(archive, CompressTypeGzip, nullptr, 0);
    case TarOpenModeReadHeatshrink: {
        HeatshrinkStreamHeader header;
        if(storage_file_read(archive->stream, &header, sizeof(header)) != sizeof(header) ||
           header.magic != HEATSHRINK_MAGIC) {
            storage_file_close(archive->stream);
            return false;
        }
        CompressConfigHeatshrink config = {
            .window_sz2 = header.window_sz2,
            .lookahead_sz2 = header.lookahead_sz2,
            .input_buffer_sz = TAR_HEATSHRINK_INPUT_BUFFER,
        };
        return tar_archive_open_compressed(archive, CompressTypeHeatshrink, &config, sizeof(header));
    }
    default:
        break;
    }
    kivo_crash("unreachable");
}

bool tar_archive_get_read_progress(TarArchive* archive, uint64_t* processed, uint64_t* total) {
    kivo_check(archive);
    if(mtar_access_mode(&archive->tar) != MTAR_READ) return false;
    // Counted here: asking the storage service twice for every entry cost more than
    // the entry itself.
    if(processed) *processed = archive->compressed ? archive->compressed->file_position : archive->plain.position;
    if(total) *total = archive->size;
    return true;
}

// ---- Unpacking ----

typedef enum : uint8_t {
    MemberNameSafe,
    MemberNameEmpty, // nothing left after removing "/" and "." components
    MemberNameEscapes, // a ".." component
} MemberNameCheck;

// The member name as it will be created under the destination: leading "/" removed,
// empty and "." components dropped. A ".." component makes the name unusable.
static MemberNameCheck tar_archive_member_path(const char* name, KivoString* out) {
    kivo_string_reset(out);
    const char* at = name;
    while(*at) {
        while(*at == '/') at++;
        const char* end = at;
        while(*end && *end != '/') end++;
        size_t len = (size_t)(end - at);
        if(len == 2 && at[0] == '.' && at[1] == '.') return MemberNameEscapes;
        if(len > 0 && !(len == 1 && at[0] == '.')) {
            if(!kivo_string_empty(out)) kivo_string_push_back(out, '/');
            for(size_t i = 0; i < len; i++) kivo_string_push_back(out, at[i]);
        }
        at = end;
    }
    return kivo_string_empty(out) ? MemberNameEmpty : MemberNameSafe;
}

// Creates the folders above the entry `name` (a safe member path) under `work_dir`,
// as tar does for members whose folders the archive does not list.
static bool tar_archive_make_parents(TarArchive* archive, const char* work_dir, const char* name) {
    KivoString* parent = kivo_string_alloc();
    KivoString* full_path = kivo_string_alloc();
    bool success = true;
    for(const char* slash = strchr(name, '/'); success && slash; slash = strchr(slash + 1, '/')) {
        kivo_string_set_str(parent, name);
        kivo_string_left(parent, (size_t)(slash - name));
        path_concat(work_dir, kivo_string_get_cstr(parent), full_path);
        if(!storage_simply_mkdir(archive->storage, kivo_string_get_cstr(full_path))) {
            KIVO_LOG_E(TAG, "Cannot create directory '%s'", kivo_string_get_cstr(full_path));
            success = false;
        }
    }
    kivo_string_free(full_path);
    kivo_string_free(parent);
    return success;
}

static bool archive_open_destination(
    TarArchive* archive, File* out, const char* work_dir, const char* name, const char* destination) {
    bool parents_made = false;
    int tries_left = TAR_OPEN_ATTEMPTS;
    while(tries_left > 0) {
        if(storage_file_open(out, destination, FSAM_WRITE, FSOM_CREATE_ALWAYS)) return true;
        FS_Error error = storage_file_get_error(out);
        storage_file_close(out);
        // Only a missing folder costs the extra requests, not every entry.
        if(error == FSE_NOT_EXIST && !parents_made) {
            parents_made = true;
            if(tar_archive_make_parents(archive, work_dir, name)) continue;
        }
        tries_left--;
        KIVO_LOG_W(TAG, "Failed to open '%s', reties: %d", destination, tries_left);
        kivo_delay_ms(TAR_OPEN_RETRY_DELAY_MS);
    }
    return false;
}

static bool archive_write_failed(File* out, const char* destination, uint32_t put, uint32_t size) {
    if(storage_file_get_error(out) == FSE_OK) {
        // The card stores what fits and reports no error: it is full.
        KIVO_LOG_E(TAG, "Writing '%s' failed: the card is full (%lu of %lu bytes stored)", destination,
                   (unsigned long)put, (unsigned long)size);
    } else {
        KIVO_LOG_E(TAG, "Writing '%s' failed: %s", destination, storage_file_get_error_desc(out));
    }
    return false;
}

// The member's data goes to the card piece by piece. The open goes out together with
// the first piece and the close with the last, in one batch of requests: a small file
// costs the worker one wait for the storage service, not three.
static bool archive_extract_current_file(
    TarArchive* archive, const char* work_dir, const char* name, const char* destination, uint8_t* buffer,
    StorageBatch* batch) {
    File* out = storage_file_alloc(archive->storage);
    bool success = true;
    bool first = true;
    while(success) {
        uint32_t got = 0;
        if(!mtar_eof_data(&archive->tar)) {
            int read = mtar_read_data(&archive->tar, buffer, TAR_DATA_PIECE_SIZE);
            if(read <= 0) {
                KIVO_LOG_E(TAG, "Reading '%s' from the archive failed", destination);
                success = false;
                break;
            }
            got = (uint32_t)read;
        }
        const bool last = mtar_eof_data(&archive->tar);
        bool opened = !first;
        bool closed = false;
        uint16_t put = 0;
        if(first) {
            storage_batch_file_open(batch, out, destination, FSAM_WRITE, FSOM_CREATE_ALWAYS, &opened);
        }
        storage_batch_file_write(batch, out, buffer, (uint16_t)got, &put);
        if(last) storage_batch_file_close(batch, out, &closed);
        storage_batch_wait(batch);
        if(first && !opened) {
            // The open went out once, without waiting for a held path: the one-at-a-time
            // way makes missing folders, waits and tries again, then writes the piece.
            if(storage_file_is_open(out)) storage_file_close(out);
            success = archive_open_destination(archive, out, work_dir, name, destination);
            if(success) {
                uint32_t written = storage_file_write(out, buffer, got);
                if(written != got) success = archive_write_failed(out, destination, written, got);
            }
            if(success && last) {
                closed = storage_file_close(out);
                if(!closed) KIVO_LOG_E(TAG, "Closing '%s' failed: %s", destination, storage_file_get_error_desc(out));
                success = closed;
            }
        } else if(put != got) {
            success = archive_write_failed(out, destination, put, got);
        } else if(last && !closed) {
            // The data may not all be on the card.
            KIVO_LOG_E(TAG, "Closing '%s' failed: %s", destination, storage_file_get_error_desc(out));
            success = false;
        }
        first = false;
        if(last) break;
    }
    storage_file_free(out);
    return success;
}

static int archive_extract_foreach_cb(mtar_t* tar, const mtar_header_t* header, void* context) {
    (void)tar;
    TarArchiveDirectoryOpParams* params = (TarArchiveDirectoryOpParams*)context;
    TarArchive* archive = params->archive;
    bool is_directory = header->type == MTAR_TDIR;

    if(archive->unpack_cb && !archive->unpack_cb(header->name, is_directory, archive->unpack_cb_context)) {
        KIVO_LOG_W(TAG, "filter: skipping entry \"%s\"", header->name);
        return MTAR_ESUCCESS;
    }
    if(!is_directory && header->type != MTAR_TREG) {
        KIVO_LOG_W(TAG, "not extracting unsupported type \"%s\"", header->name);
        return MTAR_ESUCCESS;
    }

    KivoString* name = kivo_string_alloc();
    KivoString* full_path = kivo_string_alloc();
    int result = MTAR_ESUCCESS;
    MemberNameCheck check = tar_archive_member_path(header->name, name);
    if(check == MemberNameSafe && !is_directory && params->converter) {
        params->converter(name);
        // The converted name must obey the same rules.
        KivoString* converted = kivo_string_alloc_set_str(kivo_string_get_cstr(name));
        check = tar_archive_member_path(kivo_string_get_cstr(converted), name);
        kivo_string_free(converted);
    }

    if(check == MemberNameEscapes) {
        KIVO_LOG_E(TAG, "Not extracting \"%s\": the name leads outside '%s'", header->name, params->work_dir);
        params->refused_member = true;
    } else if(is_directory) {
        // The root itself ("/", "./"): nothing to create.
        if(check == MemberNameSafe) {
            path_concat(params->work_dir, kivo_string_get_cstr(name), full_path);
            const char* dir_path = kivo_string_get_cstr(full_path);
            bool made = storage_simply_mkdir(archive->storage, dir_path);
            if(!made && tar_archive_make_parents(archive, params->work_dir, kivo_string_get_cstr(name))) {
                made = storage_simply_mkdir(archive->storage, dir_path);
            }
            if(!made) {
                KIVO_LOG_E(TAG, "Cannot create directory '%s'", dir_path);
                result = MTAR_EFAILURE;
            }
        }
    } else if(check == MemberNameEmpty) {
        KIVO_LOG_E(TAG, "Not extracting \"%s\": the name is empty", header->name);
        params->refused_member = true;
    } else {
        KIVO_LOG_D(TAG, "Extracting %u bytes to '%s'", (unsigned)header->size, header->name);
        path_concat(params->work_dir, kivo_string_get_cstr(name), full_path);
        if(!archive_extract_current_file(
               archive, params->work_dir, kivo_string_get_cstr(name), kivo_string_get_cstr(full_path),
               params->piece, params->batch)) {
            result = MTAR_EFAILURE;
        }
    }
    kivo_string_free(full_path);
    kivo_string_free(name);
    return result;
}

bool tar_archive_unpack_to(TarArchive* archive, const char* destination, TarArchiveNameConverter converter) {
    kivo_check(archive && destination);
    kivo_check(mtar_is_open(&archive->tar) && mtar_access_mode(&archive->tar) == MTAR_READ);
    KIVO_LOG_I(TAG, "Restoring '%s'", destination);
    TarArchiveDirectoryOpParams params = {
        .archive = archive,
        .work_dir = destination,
        .converter = converter,
        .refused_member = false,
        .piece = (uint8_t*)malloc(TAR_DATA_PIECE_SIZE),
        .batch = storage_batch_alloc(archive->storage),
    };
    int result = mtar_foreach(&archive->tar, archive_extract_foreach_cb, &params);
    storage_batch_free(params.batch);
    free(params.piece);
    if(result != MTAR_ESUCCESS) {
        KIVO_LOG_E(TAG, "Unpacking stopped: %s", mtar_strerror(result));
        return false;
    }
    return !params.refused_member;
}

// ---- Scanning ----

typedef struct {
    TarArchiveScanCallback callback;
    void* context;
    KivoString* path;
} TarArchiveScanParams;

static int archive_scan_foreach_cb(mtar_t* tar, const mtar_header_t* header, void* context) {
    (void)tar;
    TarArchiveScanParams* params = (TarArchiveScanParams*)context;
    TarArchiveEntry entry = {
        .name = header->name,
        .path = nullptr,
        .type = header->type == MTAR_TDIR   ? TarEntryTypeDirectory
                : header->type == MTAR_TREG ? TarEntryTypeFile
                                            : TarEntryTypeOther,
        .size = header->type == MTAR_TREG ? header->size : 0,
    };
    MemberNameCheck check = tar_archive_member_path(header->name, params->path);
    // The same judgement as unpacking: the root as a directory is nothing to do, an
    // empty file name and a ".." component are refused.
    if(check == MemberNameSafe || (check == MemberNameEmpty && entry.type == TarEntryTypeDirectory)) {
        entry.path = kivo_string_get_cstr(params->path);
    }
    return params->callback(&entry, params->context) ? MTAR_ESUCCESS : MTAR_EFAILURE;
}

bool tar_archive_scan(TarArchive* archive, TarArchiveScanCallback callback, void* context) {
    kivo_check(archive && callback);
    kivo_check(mtar_is_open(&archive->tar) && mtar_access_mode(&archive->tar) == MTAR_READ);
    TarArchiveScanParams params = {
        .callback = callback,
        .context = context,
        .path = kivo_string_alloc(),
    };
    int result = mtar_foreach(&archive->tar, archive_scan_foreach_cb, &params);
    kivo_string_free(params.path);
    if(result == MTAR_EFAILURE) return false; // the callback stopped the scan
    if(result != MTAR_ESUCCESS) {
        KIVO_LOG_E(TAG, "Archive damaged: %s", mtar_strerror(result));
        return false;
    }
    // What follows the end record of a compressed archive is read too: the end of the
    // compressed data carries its check.
    if(archive->compressed && !compress_stream_decoder_finish(archive->compressed->decoder)) {
        KIVO_LOG_E(TAG, "Archive damaged: the compressed data does not end cleanly");
        return false;
    }
    return true;
}
