#pragma once
// microtar: reading and writing ustar archives over a caller-supplied byte source.
//
// Reading understands the POSIX ustar `prefix` field (name = prefix "/" name), GNU
// long-name records ('L', and 'K' long link names, which are consumed) and pax
// extended headers ('x': "path" and "size"), so that archives made by GNU tar in its
// default format show their real names. Every other entry, special or not, reaches
// the caller with its type. Writing produces ustar; names that fit neither the name
// field nor prefix + name get a pax "path" record.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    MTAR_ESUCCESS = 0,
    MTAR_EFAILURE = -1,
    MTAR_EOPENFAIL = -2,
    MTAR_EREADFAIL = -3,
    MTAR_EWRITEFAIL = -4,
    MTAR_ESEEKFAIL = -5,
    MTAR_EBADCHKSUM = -6,
    MTAR_ENULLRECORD = -7,
    MTAR_ENOTFOUND = -8,
    MTAR_EBADNUMBER = -9, // a numeric header field that is not a number
    MTAR_ENAMETOOLONG = -10, // a member name longer than MTAR_NAME_MAX - 1
    MTAR_EBADEXTHEADER = -11, // a malformed pax extended header
};

enum {
    MTAR_TREG = '0',
    MTAR_TLNK = '1',
    MTAR_TSYM = '2',
    MTAR_TCHR = '3',
    MTAR_TBLK = '4',
    MTAR_TDIR = '5',
    MTAR_TFIFO = '6',
    MTAR_TCONT = '7',
    MTAR_TGNU_LONGNAME = 'L',
    MTAR_TGNU_LONGLINK = 'K',
    MTAR_TPAX = 'x',
    MTAR_TPAX_GLOBAL = 'g',
};

typedef enum : uint8_t {
    MTAR_READ = 'r',
    MTAR_WRITE = 'w',
} mtar_access_t;

#define MTAR_BLOCK_SIZE 512
// Longest member name handled, with its terminator.
#define MTAR_NAME_MAX 1024
// Largest pax extended header read.
#define MTAR_PAX_MAX 65536

typedef struct {
    uint32_t mode;
    uint32_t owner;
    uint32_t group;
    uint64_t size;
    uint32_t mtime;
    uint8_t type; // MTAR_T*; an empty type byte reads as MTAR_TREG
    char name[MTAR_NAME_MAX];
} mtar_header_t;

// Byte source. read and write answer the byte count on success (which must be the
// full size) or a negative MTAR_E* code; seek (absolute) and close answer 0 or a code.
typedef struct {
    int (*read)(void* stream, void* data, unsigned size);
    int (*write)(void* stream, const void* data, unsigned size);
    int (*seek)(void* stream, unsigned offset);
    int (*close)(void* stream);
} mtar_ops_t;

typedef struct mtar_t mtar_t;

// Called for every entry; a non-zero answer stops the walk and is returned by mtar_foreach.
typedef int (*mtar_foreach_cb)(mtar_t* tar, const mtar_header_t* header, void* context);

struct mtar_t {
    const mtar_ops_t* ops;
    void* stream;
    mtar_access_t access;
    bool is_open;
    uint64_t source_pos; // where the byte source stands
    uint64_t data_pos; // next data byte of the current entry
    uint64_t data_left; // data bytes of the current entry not yet read / written
    uint64_t write_pos; // archive size written so far
    mtar_header_t header; // the entry being read or the header being prepared
    uint8_t block[MTAR_BLOCK_SIZE];
    char long_name[MTAR_NAME_MAX]; // from an 'L' or pax "path" record, for the next entry
    bool has_long_name;
    bool has_pax_size;
    uint64_t pax_size;
};

const char* mtar_strerror(int err);

int mtar_init(mtar_t* tar, mtar_access_t access, const mtar_ops_t* ops, void* stream);
bool mtar_is_open(const mtar_t* tar);
mtar_access_t mtar_access_mode(const mtar_t* tar);
// Closes the byte source. A written archive must be finalized first.
int mtar_close(mtar_t* tar);

// Rewinds, then calls `callback` for each entry until it answers non-zero or the null
// record ends the archive (MTAR_ESUCCESS). Damaged headers answer their error code.
int mtar_foreach(mtar_t* tar, mtar_foreach_cb callback, void* context);
// Reads up to `size` bytes of the current entry's data; 0 at its end, negative on error.
int mtar_read_data(mtar_t* tar, void* data, unsigned size);
bool mtar_eof_data(const mtar_t* tar);

// Writing: a header, then exactly header->size data bytes, ..., then finalize.
int mtar_write_header(mtar_t* tar, const mtar_header_t* header);
int mtar_write_file_header(mtar_t* tar, const char* name, uint64_t size);
int mtar_write_dir_header(mtar_t* tar, const char* name);
int mtar_write_data(mtar_t* tar, const void* data, unsigned size);
int mtar_finalize(mtar_t* tar);

#ifdef __cplusplus
}
#endif
