#include "fkermit.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "kivo/core/check.h"
#include "kivo/core/log.h"

#define TAG "Kermit"

// Normal packet: header, data, footer.
static constexpr size_t kermit_packet_overhead = sizeof(kermit_packet_header_t) + sizeof(kermit_packet_footer_t);
// Extended packet: header with its own check, data, footer.
static constexpr size_t kermit_ext_packet_overhead =
    sizeof(kermit_packet_ext_header_t) + sizeof(kermit_packet_footer_t);
// The largest value two length characters can carry (94 x 95 + 94).
static constexpr uint32_t kermit_max_ext_length_field = 94 * 95 + 94;
// The shortest extended length that carries data: the length counts the block check
// besides the data, and one file byte may take two characters.
static constexpr uint32_t kermit_min_ext_length = 3;
// The 'F' packet must fit the peer's longest normal packet.
static constexpr uint32_t kermit_file_packet_length = sizeof(KERMIT_FILE_NAME) - 1 + 3;

static_assert(sizeof(kermit_packet_header_t) == 4);
static_assert(sizeof(kermit_packet_ext_header_t) == 7);
static_assert(sizeof(kermit_packet_footer_t) == 2);
static_assert(sizeof(kermit_init_packet_t) == 13);

uint8_t kermit_checksum_of_sum(uint32_t sum) {
    return kermit_tochar((sum + ((sum >> 6) & 3)) & 63);
}

uint8_t kermit_checksum(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    for(size_t i = 0; i < length; i++) sum += data[i];
    return kermit_checksum_of_sum(sum);
}

size_t kermit_encode_byte(uint8_t b, uint8_t* out) {
    // Bytes without bit 5 and bit 6 are control characters, in the low or the high
    // half; DEL is one too. They travel as the prefix and the byte XOR 64.
    if((b & 0x60) == 0 || b == 0x7F) {
        out[0] = KERMIT_QCTL;
        out[1] = kermit_ctl(b);
        return 2;
    }
    if(b == KERMIT_QCTL) {
        out[0] = KERMIT_QCTL;
        out[1] = KERMIT_QCTL;
        return 2;
    }
    out[0] = b;
    return 1;
}

static kermit_packet_t* kermit_packet_alloc(size_t size) {
    kermit_packet_t* packet = (kermit_packet_t*)malloc(sizeof(kermit_packet_t));
    packet->data = size > 0 ? (uint8_t*)malloc(size) : NULL;
    packet->sz = 0;
    return packet;
}

static void kermit_packet_free(kermit_packet_t* packet) {
    kivo_assert(packet);
    free(packet->data);
    free(packet);
}

static uint8_t kermit_next_seq(kermit_t* kermit) {
    uint8_t seq = kermit->seq_counter;
    kermit->seq_counter = (uint8_t)((kermit->seq_counter + 1) % 64);
    return seq;
}

static kermit_packet_t* kermit_create_packet(kermit_t* kermit, kermit_packet_type_t type, const uint8_t* data, size_t length) {
    kivo_check(length <= kermit->max_packet_length);
    kivo_check(length == 0 || data);

    kermit_packet_t* packet = kermit_packet_alloc(length + kermit_packet_overhead);
    uint8_t* p = packet->data;
    p[0] = KERMIT_SOH;
    p[1] = kermit_tochar(length + 3);
    p[2] = kermit_tochar(kermit_next_seq(kermit));
    p[3] = type;
    if(length) memcpy(&p[4], data, length);
    p[4 + length] = kermit_checksum(&p[1], 3 + length);
    p[5 + length] = KERMIT_CR;
    packet->sz = (int32_t)(length + kermit_packet_overhead);
    return packet;
}

static kermit_packet_t* kermit_create_ext_packet(kermit_t* kermit, kermit_packet_type_t type, const uint8_t* data, size_t length) {
    kivo_check(data);
    kivo_check(length <= kermit->max_ext_packet_length);

    kermit_packet_t* packet = kermit_packet_alloc(length + kermit_ext_packet_overhead);
    uint8_t* p = packet->data;
    p[0] = KERMIT_SOH;
    p[1] = kermit_tochar(0);
    p[2] = kermit_tochar(kermit_next_seq(kermit));
    p[3] = type;
    p[4] = kermit_tochar((length + 1) / 95);
    p[5] = kermit_tochar((length + 1) % 95);
    p[6] = kermit_checksum(&p[1], 5);
    memcpy(&p[7], data, length);
    p[7 + length] = kermit_checksum(&p[1], 6 + length);
    p[8 + length] = KERMIT_CR;
    packet->sz = (int32_t)(length + kermit_ext_packet_overhead);
    return packet;
}

static bool kermit_tx_and_release_packet(kermit_t* kermit, kermit_packet_t* packet) {
    int32_t sent = kermit->io->comms_send(kermit->io_context, packet->data, (size_t)packet->sz);
    bool result = sent == packet->sz;
    kermit_packet_free(packet);
    return result;
}

static kermit_packet_t* kermit_encode_file_header_packet(kermit_t* kermit) {
    return kermit_create_packet(
        kermit, KERMIT_PACKET_TYPE_FILE, (const uint8_t*)KERMIT_FILE_NAME, sizeof(KERMIT_FILE_NAME) - 1);
}

// The next data packet, or the end-of-file packet once the file is exhausted; null
// when the file cannot be read.
static kermit_packet_t* kermit_encode_file_data_packet(kermit_t* kermit) {
    kivo_check(kermit->file_transfer_state == KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA);
    kivo_check(kermit->max_ext_packet_length >= kermit_min_ext_length);

    // The two length characters of an extended packet count the data and the block
    // check, so at most max_ext_packet_length - 1 data bytes fit. Reading half of
    // that keeps even a file of nothing but prefixed bytes within it.
    size_t read_size = (kermit->max_ext_packet_length - 1) / 2;
    uint8_t* read_buffer = (uint8_t*)malloc(read_size);
    int32_t read = kermit->io->src_file_read(kermit->io_context, read_buffer, read_size);

    kermit_packet_t* packet = NULL;
    if(read < 0 || (size_t)read > read_size) {
        KIVO_LOG_E(TAG, "File read error: %ld", (long)read);
    } else if(read == 0) {
        KIVO_LOG_I(TAG, "EOF packet");
        packet = kermit_create_packet(kermit, KERMIT_PACKET_TYPE_EOF, NULL, 0);
        kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SEND_FILE_EOF;
    } else {
        uint8_t* encoded = (uint8_t*)malloc(read_size * 2);
        size_t encoded_length = 0;
        for(int32_t i = 0; i < read; i++) {
            encoded_length += kermit_encode_byte(read_buffer[i], &encoded[encoded_length]);
        }
        packet = kermit_create_ext_packet(kermit, KERMIT_PACKET_TYPE_DATA, encoded, encoded_length);
        free(encoded);
    }
    free(read_buffer);
    return packet;
}

// Takes the lengths from the peer's acknowledgement of the Send-Init packet.
static bool kermit_parse_session_params(kermit_t* kermit, const kermit_packet_t* packet) {
    // A peer may know more fields than this sender (gkermit and C-Kermit answer with
    // 22): the fields beyond the ones used here are ignored. Fewer than the 13 this
    // sender sends leave the extended lengths unknown.
    const size_t size = packet->sz > 0 ? (size_t)packet->sz : 0;
    if(size < sizeof(kermit_init_packet_t)) {
        KIVO_LOG_E(TAG, "Invalid ACK packet size: %ld", (long)packet->sz);
        return false;
    }
    // The capabilities may take more than one byte: bit 0 of each says another one
    // follows. The window size and the two extended-length fields come after the last.
    const uint8_t* fields = packet->data;
    size_t capas_last = offsetof(kermit_init_packet_t, capas);
    while(capas_last + 1 < size && (kermit_unchar(fields[capas_last]) & 1)) capas_last++;
    const size_t maxlx1_at = capas_last + 2;
    if(maxlx1_at + 1 >= size) {
        KIVO_LOG_E(TAG, "Invalid ACK packet size: %ld", (long)packet->sz);
        return false;
    }
    // A field outside the printable range, a normal length too short for the file
    // header packet, or an extended length that leaves no room for a data byte would
    // leave nothing sane to send: the peer's answer is refused rather than trusted.
    uint8_t maxl = kermit_unchar(fields[offsetof(kermit_init_packet_t, maxl)]);
    uint8_t maxlx1 = kermit_unchar(fields[maxlx1_at]);
    uint8_t maxlx2 = kermit_unchar(fields[maxlx1_at + 1]);
    if(maxl > 94 || maxlx1 > 94 || maxlx2 > 94) {
        KIVO_LOG_E(TAG, "Invalid session params: %u %u %u", maxl, maxlx1, maxlx2);
        return false;
    }
    uint32_t max_ext = (uint32_t)maxlx1 * 95 + maxlx2;
    if(maxl < kermit_file_packet_length || max_ext < kermit_min_ext_length || max_ext > kermit_max_ext_length_field) {
        KIVO_LOG_E(TAG, "Invalid session params: %u %u %u", maxl, maxlx1, maxlx2);
        return false;
    }
    kermit->max_packet_length = maxl;
    kermit->max_ext_packet_length = max_ext;
    KIVO_LOG_I(
        TAG,
        "Established max len: %ld, max ext len: %ld",
        (long)kermit->max_packet_length,
        (long)kermit->max_ext_packet_length);
    return true;
}

static bool kermit_process_ack(kermit_t* kermit, const kermit_packet_t* packet) {
    switch(kermit->file_transfer_state) {
    case KERMIT_FILE_TRANSFER_STATE_SYNC_PARAMS: {
        kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA;
        bool params_ok = kermit_parse_session_params(kermit, packet);
        // The file header goes out even when the parameters were refused; the
        // transfer still fails.
        bool sent = kermit_tx_and_release_packet(kermit, kermit_encode_file_header_packet(kermit));
        return params_ok && sent;
    }
    case KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA: {
        kermit_packet_t* next = kermit_encode_file_data_packet(kermit);
        if(!next) return false;
        return kermit_tx_and_release_packet(kermit, next);
    }
    case KERMIT_FILE_TRANSFER_STATE_SEND_FILE_EOF:
        kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SEND_BREAK;
        return kermit_tx_and_release_packet(kermit, kermit_create_packet(kermit, KERMIT_PACKET_TYPE_BREAK, NULL, 0));
    case KERMIT_FILE_TRANSFER_STATE_SEND_BREAK:
        kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_DONE;
        KIVO_LOG_I(TAG, "File transfer done");
        return true;
    default:
        KIVO_LOG_E(TAG, "Invalid state for ACK packet: %d", kermit->file_transfer_state);
        return false;
    }
}

static bool kermit_process_packet(kermit_t* kermit) {
    kermit_rx_t* rx = &kermit->rx;
    if((uint8_t)((rx->seq + 1) % 64) != kermit->seq_counter) {
        KIVO_LOG_E(TAG, "Broken sequencing");
        return false;
    }
    switch(rx->type) {
    case KERMIT_PACKET_TYPE_NAK:
        KIVO_LOG_E(TAG, "NAK received");
        return false;
    case KERMIT_PACKET_TYPE_ACK:
        return kermit_process_ack(kermit, rx->contents);
    default:
        KIVO_LOG_E(TAG, "Unsupported packet type: '%c' (%02xh)", rx->type, rx->type);
        return false;
    }
}

// The block check the received packet should carry: over LEN, SEQ, TYPE and data.
static uint8_t kermit_rx_expected_checksum(const kermit_rx_t* rx) {
    uint32_t sum = kermit_tochar((uint32_t)rx->contents->sz + 3) + kermit_tochar(rx->seq) + rx->type;
    for(int32_t i = 0; i < rx->contents->sz; i++) sum += rx->contents->data[i];
    return kermit_unchar(kermit_checksum_of_sum(sum));
}

static void kermit_rx_release(kermit_rx_t* rx) {
    if(rx->contents) {
        kermit_packet_free(rx->contents);
        rx->contents = NULL;
    }
}

kermit_t* kermit_alloc(const kermit_io_t* io, void* context) {
    kivo_check(io);
    kermit_t* kermit = (kermit_t*)calloc(1, sizeof(kermit_t));
    kermit->io = io;
    kermit->io_context = context;
    kermit_reset_state(kermit);
    return kermit;
}

void kermit_free(kermit_t* kermit) {
    kivo_check(kermit);
    kermit_reset_state(kermit);
    free(kermit);
}

void kermit_reset_state(kermit_t* kermit) {
    kivo_check(kermit);
    kermit->seq_counter = 0;
    kermit->max_packet_length = KERMIT_DEFAULT_MAX_PACKET_LENGTH;
    kermit->max_ext_packet_length = KERMIT_DEFAULT_MAX_EXT_PACKET_LENGTH;
    kermit_rx_release(&kermit->rx);
    memset(&kermit->rx, 0, sizeof(kermit->rx));
    kermit->rx.state = KERMIT_PACKET_STATE_WAIT_MARK;
    kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_IDLE;
}

bool kermit_start(kermit_t* kermit, uint8_t timeout_seconds) {
    kivo_check(kermit);
    kivo_check(kermit->file_transfer_state == KERMIT_FILE_TRANSFER_STATE_IDLE);
    kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SYNC_PARAMS;

    kermit_init_packet_t init = {
        .maxl = kermit_tochar(kermit->max_packet_length),
        .timo = kermit_tochar(timeout_seconds),
        .npad = kermit_tochar(0),
        .padc = kermit_ctl(0),
        .eol = kermit_tochar(KERMIT_CR),
        .qctl = KERMIT_QCTL,
        .ebq = 'N',
        .bct = '1',
        .rpt = ' ',
        .capas = kermit_tochar(2),
        .wslots = kermit_tochar(0),
        .maxlx1 = kermit_tochar(kermit->max_ext_packet_length / 95),
        .maxlx2 = kermit_tochar(kermit->max_ext_packet_length % 95),
    };
    kermit_packet_t* packet =
        kermit_create_packet(kermit, KERMIT_PACKET_TYPE_INIT, (const uint8_t*)&init, sizeof(init));
    return kermit_tx_and_release_packet(kermit, packet);
}

bool kermit_feed_serial_data(kermit_t* kermit, const uint8_t* data, size_t length) {
    kivo_check(kermit);
    kivo_check(data);
    kivo_check(length > 0);
    for(size_t i = 0; i < length; i++) {
        if(!kermit_feed_byte(kermit, data[i])) return false;
    }
    return true;
}

bool kermit_feed_byte(kermit_t* kermit, uint8_t c) {
    kivo_check(kermit);
    kermit_rx_t* rx = &kermit->rx;

    switch(rx->state) {
    case KERMIT_PACKET_STATE_WAIT_MARK:
        if(c == KERMIT_SOH) rx->state = KERMIT_PACKET_STATE_WAIT_LEN;
        return true;

    case KERMIT_PACKET_STATE_WAIT_LEN: {
        uint8_t n = kermit_unchar(c);
        if(n > kermit->max_packet_length) {
            KIVO_LOG_E(TAG, "Invalid packet length: %u > %lu", n, (unsigned long)kermit->max_packet_length);
            rx->state = KERMIT_PACKET_STATE_ERROR;
            return false;
        }
        if(rx->contents) {
            KIVO_LOG_E(TAG, "Packet already allocated but not processed");
            rx->state = KERMIT_PACKET_STATE_ERROR;
            return false;
        }
        if(n <= 2) {
            KIVO_LOG_E(TAG, "Invalid packet length: %u < 3", n);
            rx->state = KERMIT_PACKET_STATE_ERROR;
            return false;
        }
        rx->len = (uint8_t)(n - 3);
        rx->contents = kermit_packet_alloc(rx->len);
        rx->state = KERMIT_PACKET_STATE_WAIT_SEQ;
        return true;
    }

    case KERMIT_PACKET_STATE_WAIT_SEQ:
        rx->seq = kermit_unchar(c);
        rx->state = KERMIT_PACKET_STATE_WAIT_TYPE;
        return true;

    case KERMIT_PACKET_STATE_WAIT_TYPE:
        rx->type = (kermit_packet_type_t)c;
        rx->state = rx->len > 0 ? KERMIT_PACKET_STATE_WAIT_CONTENTS : KERMIT_PACKET_STATE_WAIT_CHECKSUM;
        return true;

    case KERMIT_PACKET_STATE_WAIT_CONTENTS:
        rx->contents->data[rx->contents->sz++] = c;
        rx->len--;
        if(rx->len == 0) {
            rx->state = KERMIT_PACKET_STATE_WAIT_CHECKSUM;
        } else if(c == KERMIT_CR) {
            // The peer ended its packet early: what was counted as data is not.
            KIVO_LOG_E(TAG, "Invalid end of packet");
            rx->state = KERMIT_PACKET_STATE_ERROR;
            return false;
        }
        return true;

    case KERMIT_PACKET_STATE_WAIT_CHECKSUM:
        rx->checksum = kermit_unchar(c);
        rx->state = KERMIT_PACKET_STATE_WAIT_END;
        return true;

    case KERMIT_PACKET_STATE_WAIT_END: {
        if(c != KERMIT_CR) {
            KIVO_LOG_E(TAG, "Invalid end of packet");
            rx->state = KERMIT_PACKET_STATE_ERROR;
            return false;
        }
        bool result;
        uint8_t expected = kermit_rx_expected_checksum(rx);
        if(rx->checksum != expected) {
            // A damaged acknowledgement is not taken for one.
            KIVO_LOG_E(TAG, "Invalid checksum: %u, expected %u", rx->checksum, expected);
            result = false;
        } else {
            result = kermit_process_packet(kermit);
        }
        kermit_rx_release(rx);
        rx->state = KERMIT_PACKET_STATE_WAIT_MARK;
        return result;
    }

    case KERMIT_PACKET_STATE_ERROR:
        KIVO_LOG_E(TAG, "Error state");
        KIVO_LOG_E(TAG, "Invalid state: %d", rx->state);
        return false;

    default:
        KIVO_LOG_E(TAG, "Invalid state: %d", rx->state);
        return false;
    }
}

bool kermit_is_active(kermit_t* kermit) {
    kivo_check(kermit);
    return kermit->file_transfer_state != KERMIT_FILE_TRANSFER_STATE_DONE;
}
