/*
 * Defines the handle the service fills in and the tables of function pointers a storage back-end
 * provides: file, directory, path and storage operations. Each operation gets the back-end's
 * StorageData, and handle operations also get the File, whose type tells whether it is closed, an
 * open directory or an open file. Path and storage operations return FS_Error. Handle operations
 * return only a bool or a count, so any error detail has to travel in the handle's error fields.
 * The pointers are const, so a table cannot change after it is initialised.
 */
#pragma once
// The handle layout and the back-end operation table. Only the service and the
// back-ends see these; clients hold File pointers.
#include "services/storage/filesystem_api_defines.h"
#include "services/storage/storage.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    FileTypeClosed = 0,
    FileTypeOpenDir = 1,
    FileTypeOpenFile = 2,
} FileType;

// Written by the service while a request on the handle is in progress, except
// type, which the client sets before sending an open request.
struct File {
    uint32_t file_id;
    FileType type;
    FS_Error error_id;
    int32_t internal_error_id;
    Storage* storage;
};

typedef struct StorageData StorageData;

// A single read or write moves at most 65535 bytes. Seek offsets are 32-bit, while tell and size
// are 64-bit.
typedef struct {
    bool (*const open)(StorageData* storage, File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
    bool (*const close)(StorageData* storage, File* file);
    uint16_t (*const read)(StorageData* storage, File* file, void* buff, uint16_t bytes_to_read);
    uint16_t (*const write)(StorageData* storage, File* file, const void* buff, uint16_t bytes_to_write);
    bool (*const seek)(StorageData* storage, File* file, uint32_t offset, bool from_start);
    uint64_t (*const tell)(StorageData* storage, File* file);
    bool (*const truncate)(StorageData* storage, File* file);
    uint64_t (*const size)(StorageData* storage, File* file);
    bool (*const sync)(StorageData* storage, File* file);
    bool (*const eof)(StorageData* storage, File* file);
} FS_File_Api;

typedef struct {
    bool (*const open)(StorageData* storage, File* file, const char* path);
    bool (*const close)(StorageData* storage, File* file);
    // Each call gives one entry: its info, and its name in a buffer of name_length bytes.
    bool (*const read)(StorageData* storage, File* file, FileInfo* fileinfo, char* name, uint16_t name_length);
    bool (*const rewind)(StorageData* storage, File* file);
} FS_Dir_Api;

typedef struct {
    FS_Error (*const stat)(StorageData* storage, const char* path, FileInfo* fileinfo);
    FS_Error (*const remove)(StorageData* storage, const char* path);
    FS_Error (*const mkdir)(StorageData* storage, const char* path);
    FS_Error (*const fs_info)(StorageData* storage, const char* fs_path, uint64_t* total_space, uint64_t* free_space);
    // Only this operation gets no StorageData; it compares the two paths alone.
    bool (*const equivalent_path)(const char* path1, const char* path2);
} FS_Common_Api;

typedef struct {
    FS_Error (*const mount)(StorageData* storage);
    FS_Error (*const unmount)(StorageData* storage);
    FS_Error (*const format)(StorageData* storage);
    FS_Error (*const info)(StorageData* storage, SDInfo* info);
    const char* (*const prefix)(StorageData* storage);
} FS_Storage_Api;

typedef struct {
    const FS_File_Api file;
    const FS_Dir_Api dir;
    const FS_Common_Api common;
    const FS_Storage_Api storage;
} FS_Api;

#ifdef __cplusplus
}
#endif
