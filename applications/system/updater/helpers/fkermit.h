#pragma once
// The sending side of a minimal Kermit: Send-Init, one file, end of file, break.
//
// The sender is driven from outside: kermit_start sends the Send-Init packet, and
// every byte received from the peer is handed to kermit_feed_serial_data; each
// acknowledgement makes the sender build and send the next packet at once through
// the caller's comms_send. There are no timers and no retransmissions: any protocol
// error ends the transfer with a false result and the caller abandons the attempt.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The caller's functions, referenced (not copied) by the sender.
typedef struct {
    // Reads up to `length` bytes of the file; the number read, 0 at the end of the file.
    int32_t (*src_file_read)(void* context, uint8_t* buffer, size_t length);
    // Sends bytes to the peer; the number sent.
    int32_t (*comms_send)(void* context, const uint8_t* buffer, size_t length);
} kermit_io_t;

typedef enum : uint8_t {
    KERMIT_PACKET_TYPE_INIT = 'S',
    KERMIT_PACKET_TYPE_DATA = 'D',
    KERMIT_PACKET_TYPE_EOF = 'Z',
    KERMIT_PACKET_TYPE_ACK = 'Y',
    KERMIT_PACKET_TYPE_NAK = 'N',
    KERMIT_PACKET_TYPE_BREAK = 'B',
    KERMIT_PACKET_TYPE_FILE = 'F',
} kermit_packet_type_t;

typedef enum : uint8_t {
    KERMIT_PACKET_STATE_ERROR = 0,
    KERMIT_PACKET_STATE_WAIT_MARK = 1,
    KERMIT_PACKET_STATE_WAIT_LEN = 2,
    KERMIT_PACKET_STATE_WAIT_SEQ = 3,
    KERMIT_PACKET_STATE_WAIT_TYPE = 4,
    KERMIT_PACKET_STATE_WAIT_CONTENTS = 5,
    KERMIT_PACKET_STATE_WAIT_CHECKSUM = 6,
    KERMIT_PACKET_STATE_WAIT_END = 7,
} kermit_packet_state_t;

typedef enum : uint8_t {
    KERMIT_FILE_TRANSFER_STATE_IDLE = 0,
    KERMIT_FILE_TRANSFER_STATE_SYNC_PARAMS = 1,
    KERMIT_FILE_TRANSFER_STATE_SEND_FILE_NAME = 2,
    KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA = 3,
    KERMIT_FILE_TRANSFER_STATE_SEND_FILE_EOF = 4,
    KERMIT_FILE_TRANSFER_STATE_SEND_BREAK = 5,
    KERMIT_FILE_TRANSFER_STATE_DONE = 6,
} kermit_file_transfer_state_t;

// A packet's bytes (a whole packet to send, or the data field of one received).
typedef struct {
    uint8_t* data; // owned; null for an empty packet
    int32_t sz; // bytes in data
} kermit_packet_t;

// Receiver of the peer's packets.
typedef struct {
    kermit_packet_t* contents; // data field of the packet being received; null between packets
    kermit_packet_type_t type;
    kermit_packet_state_t state;
    uint8_t seq;
    uint8_t len; // data bytes still expected
    uint16_t checksum; // the received block check, unchar-ed
} kermit_rx_t;

typedef struct {
    uint32_t max_packet_length; // longest normal packet the peer accepts
    uint32_t max_ext_packet_length; // longest extended-packet data length
    uint8_t seq_counter; // sequence number of the next packet to send
    const kermit_io_t* io;
    void* io_context;
    kermit_rx_t rx;
    kermit_file_transfer_state_t file_transfer_state;
} kermit_t;

// Layout of the normal packet header and of the packet footer.
typedef struct __attribute__((packed)) {
    uint8_t mark;
    uint8_t length;
    uint8_t seq;
    uint8_t type;
} kermit_packet_header_t;

typedef struct __attribute__((packed)) {
    uint8_t mark;
    uint8_t blank;
    uint8_t seq;
    uint8_t type;
    uint8_t length1;
    uint8_t length2;
    uint8_t header_checksum;
} kermit_packet_ext_header_t;

typedef struct __attribute__((packed)) {
    uint8_t checksum;
    uint8_t end;
} kermit_packet_footer_t;

// Data of the Send-Init packet and of its acknowledgement.
typedef struct __attribute__((packed)) {
    uint8_t maxl;
    uint8_t timo;
    uint8_t npad;
    uint8_t padc;
    uint8_t eol;
    uint8_t qctl;
    uint8_t ebq;
    uint8_t bct;
    uint8_t rpt;
    uint8_t capas;
    uint8_t wslots;
    uint8_t maxlx1;
    uint8_t maxlx2;
} kermit_init_packet_t;

#define KERMIT_SOH 0x01
#define KERMIT_CR 0x0D
#define KERMIT_QCTL '#'
#define KERMIT_DEFAULT_MAX_PACKET_LENGTH 94
#define KERMIT_DEFAULT_MAX_EXT_PACKET_LENGTH 9024
#define KERMIT_FILE_NAME "FIRMWA.RPS"

static inline uint8_t kermit_tochar(uint32_t x) {
    return (uint8_t)(x + 32);
}
static inline uint8_t kermit_unchar(uint8_t x) {
    return (uint8_t)(x - 32);
}
static inline uint8_t kermit_ctl(uint8_t x) {
    return (uint8_t)(x ^ 64);
}

// Single-character block check (type 1) over `length` bytes.
uint8_t kermit_checksum(const uint8_t* data, size_t length);
// Block check of a running byte sum.
uint8_t kermit_checksum_of_sum(uint32_t sum);

kermit_t* kermit_alloc(const kermit_io_t* io, void* context);
void kermit_free(kermit_t* kermit);
void kermit_reset_state(kermit_t* kermit);

// Sends the Send-Init packet; true when comms_send took every byte.
bool kermit_start(kermit_t* kermit, uint8_t timeout_seconds);

bool kermit_feed_serial_data(kermit_t* kermit, const uint8_t* data, size_t length);
bool kermit_feed_byte(kermit_t* kermit, uint8_t c);

// The transfer has not reached its end.
bool kermit_is_active(kermit_t* kermit);

// Encodes one file byte with control prefixing into `out` (room for 2 bytes);
// returns the number of bytes written.
size_t kermit_encode_byte(uint8_t b, uint8_t* out);

#ifdef __cplusplus
}
#endif
