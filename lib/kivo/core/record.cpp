#include "kivo/core/record.h"

#include <stdlib.h>
#include <string.h>

#include "kivo/core/check.h"
#include "kivo/core/event_flag.h"
#include "kivo/core/mutex.h"

namespace {

constexpr uint32_t kivo_record_flag_ready = 1u << 0;

struct KivoRecordData {
    KivoEventFlag* flags;
    void* data;
    uint32_t holders_count;
};

// Entries are never removed: a name once seen lives until reset, so a list is enough
// for the handful of names of the system.
struct KivoRecordEntry {
    char* name;
    KivoRecordData record;
    KivoRecordEntry* next;
};

struct KivoRecord {
    KivoMutex* mutex;
    KivoRecordEntry* records;
};

KivoRecord* kivo_record;

void lock(void) {
    kivo_check(kivo_mutex_acquire(kivo_record->mutex, KivoWaitForever) == KivoStatusOk);
}

void unlock(void) {
    kivo_check(kivo_mutex_release(kivo_record->mutex) == KivoStatusOk);
}

KivoRecordData* find(const char* name) {
    for(KivoRecordEntry* entry = kivo_record->records; entry; entry = entry->next) {
        if(strcmp(entry->name, name) == 0) return &entry->record;
    }
    return nullptr;
}

KivoRecordData* get_or_create(const char* name) {
    KivoRecordData* record = find(name);
    if(record) return record;
    KivoRecordEntry* entry = (KivoRecordEntry*)malloc(sizeof(KivoRecordEntry));
    entry->name = strdup(name);
    entry->record.flags = kivo_event_flag_alloc();
    entry->next = kivo_record->records;
    kivo_record->records = entry;
    return &entry->record;
}

} // namespace

void kivo_record_init(void) {
    // A fresh boot starts with an empty registry; the previous one is left as it was.
    kivo_record = (KivoRecord*)malloc(sizeof(KivoRecord));
    kivo_record->mutex = kivo_mutex_alloc(KivoMutexTypeNormal);
}

void kivo_record_create(const char* name, void* data) {
    kivo_check(kivo_record);
    kivo_check(name);
    lock();
    KivoRecordData* record = get_or_create(name);
    // Created before is told by the ready bit: the object itself may be null.
    kivo_check((kivo_event_flag_get(record->flags) & kivo_record_flag_ready) == 0);
    record->data = data;
    kivo_event_flag_set(record->flags, kivo_record_flag_ready);
    unlock();
}

void* kivo_record_open(const char* name) {
    kivo_check(kivo_record);
    kivo_check(name);
    lock();
    KivoRecordData* record = get_or_create(name);
    record->holders_count++;
    unlock();

    uint32_t flags = kivo_event_flag_wait(
        record->flags, kivo_record_flag_ready, KivoFlagWaitAny | KivoFlagNoClear, KivoWaitForever);
    kivo_check(flags == kivo_record_flag_ready);
    return record->data;
}

void kivo_record_close(const char* name) {
    kivo_check(kivo_record);
    kivo_check(name);
    lock();
    KivoRecordData* record = find(name);
    kivo_check(record);
    kivo_check(record->holders_count > 0); // closed more often than opened
    record->holders_count--;
    unlock();
}

uint32_t kivo_record_get_holders_count(const char* name) {
    kivo_check(kivo_record);
    kivo_check(name);
    lock();
    KivoRecordData* record = find(name);
    uint32_t count = record ? record->holders_count : 0;
    unlock();
    return count;
}
