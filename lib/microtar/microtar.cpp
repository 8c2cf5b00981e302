/*
 * Reads and writes tar archives through a caller-supplied table of read, write, seek and close
 * functions over an opaque stream. mtar_init prepares an mtar_t for one access mode. Reading goes
 * through mtar_foreach, which rewinds and walks the 512-byte header blocks. It folds GNU long-name
 * and pax records into the next entry's header, then calls the callback, during which
 * mtar_read_data reads that entry's data. Writing is mtar_write_header (or the file and directory
 * helpers), then mtar_write_data until the declared size is written, then mtar_finalize. The
 * shared state is the block buffer, header, source_pos, data_pos and data_left.
 */
#include "microtar/microtar.h"

#include <stdio.h>
#include "kivo/core/memmgr.h"
#include <string.h>

#include "kivo/core/check.h"

// Raw ustar header layout (offsets in the 512-byte block).
enum : uint16_t {
    RawName = 0, RawNameLen = 100,
    RawMode = 100, RawUid = 108, RawGid = 116, RawIdLen = 8,
    RawSize = 124, RawSizeLen = 12,
    RawMtime = 136, RawMtimeLen = 12,
    RawChksum = 148, RawChksumLen = 8,
    RawType = 156,
    RawLinkname = 157,
    RawMagic = 257, RawMagicLen = 6,
    RawVersion = 263,
    RawPrefix = 345, RawPrefixLen = 155,
};

// Compared over all six bytes including the NUL; GNU tar's magic has a blank in the sixth byte, so
// it does not match.
static const char ustar_magic[RawMagicLen] = {'u', 's', 't', 'a', 'r', '\0'};

const char* mtar_strerror(int err) {
    switch(err) {
    case MTAR_ESUCCESS: return "success";
    case MTAR_EFAILURE: return "failure";
    case MTAR_EOPENFAIL: return "could not open";
    case MTAR_EREADFAIL: return "could not read";
    case MTAR_EWRITEFAIL: return "could not write";
    case MTAR_ESEEKFAIL: return "could not seek";
    case MTAR_EBADCHKSUM: return "bad checksum";
    case MTAR_ENULLRECORD: return "null record";
    case MTAR_ENOTFOUND: return "file not found";
    case MTAR_EBADNUMBER: return "bad number in header";
    case MTAR_ENAMETOOLONG: return "name too long";
    case MTAR_EBADEXTHEADER: return "bad extended header";
    default: return "unknown error";
    }
}

int mtar_init(mtar_t* tar, mtar_access_t access, const mtar_ops_t* ops, void* stream) {
    kivo_check(tar && ops);
    kivo_check(access == MTAR_READ || access == MTAR_WRITE);
    // Zeroes source_pos, data_left and the pending long-name and pax flags, so every entry walk
    // and every write starts from a known state.
    memset(tar, 0, sizeof(*tar));
    tar->ops = ops;
    tar->stream = stream;
    tar->access = access;
    tar->is_open = true;
    return MTAR_ESUCCESS;
}

bool mtar_is_open(const mtar_t* tar) {
    kivo_check(tar);
    return tar->is_open;
}

mtar_access_t mtar_access_mode(const mtar_t* tar) {
    kivo_check(tar);
    return tar->access;
}

int mtar_close(mtar_t* tar) {
    kivo_check(tar);
    // Closing twice is harmless. is_open is cleared before ops->close runs, so a failing close
    // still leaves the archive closed.
    if(!tar->is_open) return MTAR_ESUCCESS;
    tar->is_open = false;
    return tar->ops->close ? tar->ops->close(tar->stream) : MTAR_ESUCCESS;
}

// ---- Reading ----

static int tar_seek_source(mtar_t* tar, uint64_t offset) {
    // Sequential reads need no seek; only a jump calls ops->seek.
    if(tar->source_pos == offset) return MTAR_ESUCCESS;
    // ops->seek takes an unsigned offset, so offsets above 4 GiB cannot be reached. A negative
    // seek result is passed through as the error; a positive one becomes MTAR_ESEEKFAIL.
    if(offset > 0xFFFFFFFFu || !tar->ops->seek) return MTAR_ESEEKFAIL;
    int err = tar->ops->seek(tar->stream, (unsigned)offset);
    if(err) return err < 0 ? err : MTAR_ESEEKFAIL;
    tar->source_pos = offset;
    return MTAR_ESUCCESS;
}

static int tar_read_source(mtar_t* tar, uint64_t offset, void* data, unsigned size) {
    int err = tar_seek_source(tar, offset);
    if(err) return err;
    int got = tar->ops->read(tar->stream, data, size);
    if(got != (int)size) {
        // The source position is unknown now: force a seek before the next read.
        tar->source_pos = UINT64_MAX;
        return got < 0 ? got : MTAR_EREADFAIL;
    }
    tar->source_pos += size;
    return MTAR_ESUCCESS;
}

// An octal number as tar writes it: optional leading blanks, octal digits, then a NUL
// or blank (or the end of the field). GNU tar's base-256 form (first byte 0x80) is
// read for sizes beyond the octal range. An empty field reads as 0.
static bool tar_parse_number(const uint8_t* field, size_t len, uint64_t* value) {
    *value = 0;
    // Base-256 reads the remaining bytes big-endian, e.g. 0x80 followed by ten zeros and then 0x01
    // 0x00 gives 256. Only a first byte of exactly 0x80 selects this form. The check refuses a
    // shift that would push out a non-zero top byte.
    if(len > 0 && field[0] == 0x80) {
        for(size_t i = 1; i < len; i++) {
            if(*value >> 56) return false;
            *value = (*value << 8) | field[i];
        }
        return true;
    }
    size_t i = 0;
    while(i < len && field[i] == ' ') i++;
    for(; i < len; i++) {
        uint8_t c = field[i];
        if(c == '\0' || c == ' ') break;
        if(c < '0' || c > '7') return false;
        // Refuses a shift by three that would lose set top bits.
        if(*value >> 60) return false;
        *value = (*value << 3) | (uint64_t)(c - '0');
    }
    // After the terminator only NULs and blanks may follow. For example, "0000644\0" gives 420,
    // while "12 3" is rejected.
    for(; i < len; i++) {
        if(field[i] != '\0' && field[i] != ' ') return false;
    }
    return true;
}

static bool tar_block_is_zero(const uint8_t* block) {
    for(size_t i = 0; i < MTAR_BLOCK_SIZE; i++) {
        if(block[i]) return false;
    }
    return true;
}

// Accepts the unsigned sum (POSIX) and the signed sum that some old writers used.
static bool tar_checksum_ok(const uint8_t* block) {
    uint64_t stored = 0;
    if(!tar_parse_number(block + RawChksum, RawChksumLen, &stored)) return false;
    uint32_t unsigned_sum = 0;
    int32_t signed_sum = 0;
    for(size_t i = 0; i < MTAR_BLOCK_SIZE; i++) {
        uint8_t c = (i >= RawChksum && i < RawChksum + RawChksumLen) ? ' ' : block[i];
        unsigned_sum += c;
        signed_sum += (int8_t)c;
    }
    return stored == unsigned_sum || (int64_t)stored == signed_sum;
}

// Like strnlen: a field that fills its whole width has no NUL.
static size_t tar_field_length(const uint8_t* field, size_t len) {
    size_t n = 0;
    while(n < len && field[n]) n++;
    return n;
}

// Rounds up to whole blocks: 0 gives 0, 1 gives 512, 512 gives 512 and 513 gives 1024.
static uint64_t tar_padded(uint64_t size) {
    return (size + MTAR_BLOCK_SIZE - 1) / MTAR_BLOCK_SIZE * MTAR_BLOCK_SIZE;
}

// Reads `size` data bytes at `offset` as a name: up to the first NUL.
static int tar_read_long_name(mtar_t* tar, uint64_t offset, uint64_t size) {
    // Rejecting size >= MTAR_NAME_MAX leaves at least one zeroed byte after the data, so the name
    // is always terminated.
    if(size >= MTAR_NAME_MAX) return MTAR_ENAMETOOLONG;
    memset(tar->long_name, 0, sizeof(tar->long_name));
    int err = tar_read_source(tar, offset, tar->long_name, (unsigned)size);
    if(err) return err;
    tar->has_long_name = true;
    return MTAR_ESUCCESS;
}

// pax records: "<length> <key>=<value>\n", the length counting the whole record.
static int tar_parse_pax(mtar_t* tar, const char* data, size_t size) {
    // Example record: "16 path=ab/cdef\n" is 2 digits, a blank, 5 bytes of "path=", 7 of value and
    // the newline, 16 in all.
    size_t at = 0;
    while(at < size) {
        if(data[at] == '\0') break; // some writers pad the header with NULs
        size_t len = 0;
        size_t i = at;
        while(i < size && data[i] >= '0' && data[i] <= '9') {
            len = len * 10 + (size_t)(data[i] - '0');
            // Stopping once len exceeds size also keeps len * 10 from overflowing on a long digit
            // run.
            if(len > size) return MTAR_EBADEXTHEADER;
            i++;
        }
        // A record needs at least one digit, then a blank, then a non-zero length that fits in
        // what is left.
        if(i == at || i >= size || data[i] != ' ' || len == 0 || len > size - at) return MTAR_EBADEXTHEADER;
        const char* record_end = data + at + len - 1; // the '\n'
        if(*record_end != '\n') return MTAR_EBADEXTHEADER;
        const char* key = data + i + 1;
        const char* eq = (const char*)memchr(key, '=', (size_t)(record_end - key));
        if(!eq) return MTAR_EBADEXTHEADER;
        size_t key_len = (size_t)(eq - key);
        const char* value = eq + 1;
        size_t value_len = (size_t)(record_end - value);
        // Only path and size are kept; every other key is skipped. A later path record replaces an
        // earlier one.
        if(key_len == 4 && memcmp(key, "path", 4) == 0) {
            if(value_len >= MTAR_NAME_MAX) return MTAR_ENAMETOOLONG;
            memcpy(tar->long_name, value, value_len);
            tar->long_name[value_len] = '\0';
            tar->has_long_name = true;
        } else if(key_len == 4 && memcmp(key, "size", 4) == 0) {
            uint64_t v = 0;
            // Nineteen decimal digits always fit in 64 bits, so the loop cannot overflow.
            if(value_len == 0 || value_len > 19) return MTAR_EBADEXTHEADER;
            for(size_t k = 0; k < value_len; k++) {
                if(value[k] < '0' || value[k] > '9') return MTAR_EBADEXTHEADER;
                v = v * 10 + (uint64_t)(value[k] - '0');
            }
            tar->pax_size = v;
            tar->has_pax_size = true;
        }
        at += len;
    }
    return MTAR_ESUCCESS;
}

static int tar_read_pax(mtar_t* tar, uint64_t offset, uint64_t size) {
    // Bounds the allocation. The extra byte leaves room that tar_parse_pax does not rely on, since
    // it works on the length alone.
    if(size > MTAR_PAX_MAX) return MTAR_EBADEXTHEADER;
    char* data = (char*)malloc((size_t)size + 1);
    int err = tar_read_source(tar, offset, data, (unsigned)size);
    if(!err) err = tar_parse_pax(tar, data, (size_t)size);
    free(data);
    return err;
}

// Fills tar->header from the raw block and the pending long name.
static void tar_fill_header(mtar_t* tar, uint64_t size) {
    const uint8_t* raw = tar->block;
    mtar_header_t* h = &tar->header;
    uint64_t v = 0;
    // A field that does not parse reads as 0 rather than failing the entry.
    h->mode = tar_parse_number(raw + RawMode, RawIdLen, &v) ? (uint32_t)v : 0;
    h->owner = tar_parse_number(raw + RawUid, RawIdLen, &v) ? (uint32_t)v : 0;
    h->group = tar_parse_number(raw + RawGid, RawIdLen, &v) ? (uint32_t)v : 0;
    h->mtime = tar_parse_number(raw + RawMtime, RawMtimeLen, &v) ? (uint32_t)v : 0;
    h->size = size;
    // A NUL type byte marks a regular file.
    h->type = raw[RawType] ? raw[RawType] : (uint8_t)MTAR_TREG;
    // A name from a GNU long-name or pax record replaces both name and prefix fields.
    if(tar->has_long_name) {
        memcpy(h->name, tar->long_name, sizeof(h->name));
        return;
    }
    size_t name_len = tar_field_length(raw + RawName, RawNameLen);
    size_t at = 0;
    // Only POSIX ustar has a prefix field; GNU tar's "ustar  " keeps other data there.
    if(memcmp(raw + RawMagic, ustar_magic, RawMagicLen) == 0) {
        size_t prefix_len = tar_field_length(raw + RawPrefix, RawPrefixLen);
        if(prefix_len) {
            memcpy(h->name, raw + RawPrefix, prefix_len);
            h->name[prefix_len] = '/';
            at = prefix_len + 1;
        }
    }
    memcpy(h->name + at, raw + RawName, name_len);
    h->name[at + name_len] = '\0';
}

// A non-zero callback result stops the walk and is returned. The next header's position comes from
// the entry's size, not from how much the callback read, so unread data is skipped.
int mtar_foreach(mtar_t* tar, mtar_foreach_cb callback, void* context) {
    kivo_check(tar && callback);
    kivo_check(tar->is_open && tar->access == MTAR_READ);
    // Rewind: a seek to 0 is always passed on, it restarts compressed sources.
    if(!tar->ops->seek) return MTAR_ESEEKFAIL;
    int err = tar->ops->seek(tar->stream, 0);
    if(err) return err < 0 ? err : MTAR_ESEEKFAIL;
    tar->source_pos = 0;
    tar->has_long_name = false;
    tar->has_pax_size = false;
    tar->data_left = 0;

    uint64_t pos = 0;
    while(true) {
        err = tar_read_source(tar, pos, tar->block, MTAR_BLOCK_SIZE);
        if(err) return err;
        // One zero block ends the walk; the second terminating block is not read.
        if(tar_block_is_zero(tar->block)) return MTAR_ESUCCESS;
        if(!tar_checksum_ok(tar->block)) return MTAR_EBADCHKSUM;
        uint64_t size = 0;
        if(!tar_parse_number(tar->block + RawSize, RawSizeLen, &size)) return MTAR_EBADNUMBER;
        uint8_t type = tar->block[RawType];
        uint64_t data_pos = pos + MTAR_BLOCK_SIZE;
        // The next header must lie after this one: a size that would wrap the offset
        // around is damage, not a reason to walk the archive again.
        if(size > UINT64_MAX - 2 * MTAR_BLOCK_SIZE - data_pos) return MTAR_EBADNUMBER;
        // A GNU long-link record's data is skipped, and its target is dropped.
        if(type == MTAR_TGNU_LONGNAME || type == MTAR_TGNU_LONGLINK || type == MTAR_TPAX) {
            if(type == MTAR_TGNU_LONGNAME) err = tar_read_long_name(tar, data_pos, size);
            if(type == MTAR_TPAX) err = tar_read_pax(tar, data_pos, size);
            if(err) return err;
            pos = data_pos + tar_padded(size);
            continue;
        }
        // The pax size replaces the octal size for this entry only. It is bounded again because it
        // can be larger.
        if(tar->has_pax_size) size = tar->pax_size;
        if(size > UINT64_MAX - 2 * MTAR_BLOCK_SIZE - data_pos) return MTAR_EBADNUMBER;
        tar_fill_header(tar, size);
        // Pending extensions are cleared so they apply to exactly one entry.
        tar->has_long_name = false;
        tar->has_pax_size = false;
        tar->data_pos = data_pos;
        tar->data_left = size;
        int answer = callback(tar, &tar->header, context);
        if(answer) return answer;
        // Outside the callback, mtar_read_data returns 0.
        tar->data_left = 0;
        pos = data_pos + tar_padded(size);
    }
}

// Returns the number of bytes read, 0 at the end of the entry's data, or an error code. Reads are
// clamped to the bytes left and to the int range, so the count always fits the return value.
int mtar_read_data(mtar_t* tar, void* data, unsigned size) {
    kivo_check(tar && data);
    kivo_check(tar->is_open && tar->access == MTAR_READ);
    if(tar->data_left == 0 || size == 0) return 0;
    if(size > tar->data_left) size = (unsigned)tar->data_left;
    if(size > 0x7FFFFFFFu) size = 0x7FFFFFFFu;
    int err = tar_read_source(tar, tar->data_pos, data, size);
    if(err) return err;
    tar->data_pos += size;
    tar->data_left -= size;
    return (int)size;
}

bool mtar_eof_data(const mtar_t* tar) {
    kivo_check(tar);
    return tar->data_left == 0;
}

// ---- Writing ----

static int tar_write_source(mtar_t* tar, const void* data, unsigned size) {
    if(!tar->ops->write) return MTAR_EWRITEFAIL;
    int put = tar->ops->write(tar->stream, data, size);
    if(put != (int)size) return put < 0 ? put : MTAR_EWRITEFAIL;
    tar->write_pos += size;
    return MTAR_ESUCCESS;
}

static int tar_write_zeros(mtar_t* tar, size_t count) {
    static const uint8_t zeros[MTAR_BLOCK_SIZE] = {0};
    while(count > 0) {
        unsigned piece = count < MTAR_BLOCK_SIZE ? (unsigned)count : MTAR_BLOCK_SIZE;
        int err = tar_write_source(tar, zeros, piece);
        if(err) return err;
        count -= piece;
    }
    return MTAR_ESUCCESS;
}

// Writes len-1 zero-padded octal digits and a NUL, e.g. mode 0644 in 8 bytes gives "0000644\0".
// Callers mask or bound values so their digits fit.
static void tar_put_octal(uint8_t* field, size_t len, uint64_t value) {
    char text[24];
    snprintf(text, sizeof(text), "%0*llo", (int)(len - 1), (unsigned long long)value);
    memcpy(field, text, len - 1);
    field[len - 1] = '\0';
}

static int tar_write_raw(mtar_t* tar, const char* name, size_t name_len, const char* prefix, size_t prefix_len,
                         uint8_t type, uint64_t size, const mtar_header_t* h) {
    // 2^33 is the first size that needs twelve octal digits; the field holds eleven and a NUL.
    if(size >= (1ull << 33)) return MTAR_EFAILURE; // beyond 11 octal digits
    uint8_t* raw = tar->block;
    memset(raw, 0, MTAR_BLOCK_SIZE);
    memcpy(raw + RawName, name, name_len);
    tar_put_octal(raw + RawMode, RawIdLen, h->mode & 07777);
    tar_put_octal(raw + RawUid, RawIdLen, h->owner & 07777777);
    tar_put_octal(raw + RawGid, RawIdLen, h->group & 07777777);
    tar_put_octal(raw + RawSize, RawSizeLen, size);
    tar_put_octal(raw + RawMtime, RawMtimeLen, h->mtime);
    raw[RawType] = type;
    memcpy(raw + RawMagic, ustar_magic, RawMagicLen);
    raw[RawVersion] = '0';
    raw[RawVersion + 1] = '0';
    memcpy(raw + RawPrefix, prefix, prefix_len);
    // The sum is taken with blanks in the checksum field, then stored as six octal digits, a NUL
    // and a blank. The largest sum, 130560, is 376800 in octal, so it fits in six digits.
    memset(raw + RawChksum, ' ', RawChksumLen);
    uint32_t sum = 0;
    for(size_t i = 0; i < MTAR_BLOCK_SIZE; i++) sum += raw[i];
    char text[8];
    snprintf(text, sizeof(text), "%06o", (unsigned)sum);
    memcpy(raw + RawChksum, text, 6);
    raw[RawChksum + 6] = '\0';
    raw[RawChksum + 7] = ' ';
    return tar_write_source(tar, raw, MTAR_BLOCK_SIZE);
}

// For example, 0 has 1 digit, 99 has 2 and 100 has 3.
static size_t tar_decimal_digits(size_t v) {
    size_t digits = 1;
    while(v >= 10) {
        v /= 10;
        digits++;
    }
    return digits;
}

// A pax header whose "path" record carries a name too long for ustar.
static int tar_write_pax_path(mtar_t* tar, const char* name, size_t name_len, const mtar_header_t* h) {
    // The record length counts its own digits, so len is iterated to a fixed point. For example, a
    // body of 98 bytes first gives 100; 100 has three digits, so the length becomes 101, which
    // stays stable.
    size_t body = 1 + strlen("path=") + name_len + 1; // " path=<name>\n"
    size_t len = body + tar_decimal_digits(body);
    while(body + tar_decimal_digits(len) != len) len = body + tar_decimal_digits(len);
    char* record = (char*)malloc(len + 1);
    // The buffer is exactly len plus the NUL, so the assertion confirms the computed length.
    int written = snprintf(record, len + 1, "%zu path=%s\n", len, name);
    kivo_assert(written == (int)len);
    mtar_header_t pax_header = *h;
    // The pax header takes its owner and time from the entry; only its mode is fixed.
    pax_header.mode = 0644;
    int err = tar_write_raw(tar, "PaxHeader", strlen("PaxHeader"), "", 0, MTAR_TPAX, len, &pax_header);
    if(!err) err = tar_write_source(tar, record, (unsigned)len);
    if(!err) err = tar_write_zeros(tar, (size_t)(tar_padded(len) - len));
    free(record);
    return err;
}

int mtar_write_header(mtar_t* tar, const mtar_header_t* header) {
    kivo_check(tar && header);
    kivo_check(tar->is_open && tar->access == MTAR_WRITE);
    // data_left is non-zero until the previous entry's declared size has been written.
    if(tar->data_left) return MTAR_EFAILURE; // the previous entry is not complete
    const char* name = header->name;
    size_t len = strnlen(name, MTAR_NAME_MAX);
    if(len == 0) return MTAR_EFAILURE;
    if(len >= MTAR_NAME_MAX) return MTAR_ENAMETOOLONG;
    uint8_t type = header->type ? header->type : (uint8_t)MTAR_TREG;
    // Entries other than regular files are written with size 0, so they expect no data.
    uint64_t size = (type == MTAR_TREG) ? header->size : 0;
    int err;
    if(len <= RawNameLen) {
        err = tar_write_raw(tar, name, len, "", 0, type, size, header);
    } else {
        // prefix "/" name: the split must leave at most 100 characters after the slash
        // and at most 155 before it.
        size_t split = len;
        // Scanning from the end, the split keeps moving left while the name part stays within 100
        // characters. It settles on the leftmost slash at index 155 or below, giving the shortest
        // prefix. A slash at index 0, or a trailing slash that would leave an empty name part, is
        // never used.
        for(size_t i = len - 1; i > 0; i--) {
            if(name[i] != '/') continue;
            if(len - i - 1 > RawNameLen) break;
            if(i <= RawPrefixLen && len - i - 1 > 0) split = i;
        }
        if(split < len) {
            err = tar_write_raw(tar, name + split + 1, len - split - 1, name, split, type, size, header);
        } else {
            err = tar_write_pax_path(tar, name, len, header);
            // The ustar header after the pax header carries the first 100 characters for readers
            // that ignore pax.
            if(!err) err = tar_write_raw(tar, name, RawNameLen, "", 0, type, size, header);
        }
    }
    if(err) return err;
    // A zero size completes the entry at once. header.size is kept so mtar_write_data can pad the
    // final block.
    tar->data_left = size;
    tar->header.size = size;
    return MTAR_ESUCCESS;
}

int mtar_write_file_header(mtar_t* tar, const char* name, uint64_t size) {
    kivo_check(tar && name);
    mtar_header_t* h = &tar->header;
    if(strlen(name) >= sizeof(h->name)) return MTAR_ENAMETOOLONG;
    memset(h, 0, sizeof(*h));
    // tar->header is filled and then passed as the header argument; mtar_write_header reads it
    // before overwriting its size.
    strcpy(h->name, name);
    h->size = size;
    h->type = MTAR_TREG;
    h->mode = 0644;
    return mtar_write_header(tar, h);
}

int mtar_write_dir_header(mtar_t* tar, const char* name) {
    kivo_check(tar && name);
    mtar_header_t* h = &tar->header;
    if(strlen(name) >= sizeof(h->name)) return MTAR_ENAMETOOLONG;
    memset(h, 0, sizeof(*h));
    strcpy(h->name, name);
    h->type = MTAR_TDIR;
    h->mode = 0755;
    return mtar_write_header(tar, h);
}

int mtar_write_data(mtar_t* tar, const void* data, unsigned size) {
    kivo_check(tar && (data || size == 0));
    kivo_check(tar->is_open && tar->access == MTAR_WRITE);
    // Data beyond the declared size is refused before anything is written.
    if(size > tar->data_left) return MTAR_EFAILURE;
    int err = tar_write_source(tar, data, size);
    if(err) return err;
    tar->data_left -= size;
    if(tar->data_left == 0) {
        // Pads the entry's data to a whole block, e.g. a 700-byte entry gets 324 zero bytes.
        return tar_write_zeros(tar, (size_t)(tar_padded(tar->header.size) - tar->header.size));
    }
    return MTAR_ESUCCESS;
}

int mtar_finalize(mtar_t* tar) {
    kivo_check(tar);
    kivo_check(tar->is_open && tar->access == MTAR_WRITE);
    if(tar->data_left) return MTAR_EFAILURE;
    // Two zero blocks end the archive. The stream itself is closed by mtar_close.
    return tar_write_zeros(tar, 2 * MTAR_BLOCK_SIZE);
}
