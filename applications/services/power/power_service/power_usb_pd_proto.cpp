// USB PD messages of the sink: parsing what the source sends, choosing and sending
// requests, and the sink's answers.
#include <string.h>

#include "kivo/core/check.h"
#include "kivo/core/log.h"
#include "services/power/power_service/power_usb_pd_i.h"

// Every parsed capability's current is capped at this value, so a source offering 5 A on a fixed
// object (field 500, 5000 mA) is stored as offering 3000 mA, and no request asks for more.
#define PD_CURRENT_LIMIT_MA 3000U

// The sink's own capabilities: fixed 5 V and 9 V at 3 A, USB communications capable.
static const uint32_t pd_sink_caps[] = {0x0401912CU, 0x0402D12CU};

// Frames are little-endian, so the first byte is the low half of the 16-bit header.
static uint16_t pd_header_read(const uint8_t* frame) {
    return static_cast<uint16_t>(frame[0] | (frame[1] << 8));
}

// Data objects follow the 2-byte header at 4 bytes each, so index 2 starts at byte 10. The frame
// must hold at least 2 + 4 * (index + 1) bytes, because no length is checked here.
static uint32_t pd_object_read(const uint8_t* frame, uint8_t index) {
    const uint8_t* p = frame + 2 + 4 * index;
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

static void pd_write_u16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

static void pd_write_u32(uint8_t* p, uint32_t value) {
    for(int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Each value is masked to its field width, so a count of 8 would become 0. The revision is the one
// last taken from the source's headers, and msg_id is the running tx_msg_id.
static PdHeaderSop0 pd_sink_header(PowerUsbPd* pd, uint8_t msg_type, uint8_t nb_objects) {
    PdHeaderSop0 header{};
    header.msg_type = msg_type & 0x1FU;
    header.data_role = PD_DATA_ROLE_UFP;
    header.revision = pd->src_rev_id & 0x3U;
    header.power_role = PD_POWER_ROLE_SINK;
    header.msg_id = pd->tx_msg_id & 0x7U;
    header.nb_objects = nb_objects & 0x7U;
    header.extended = 0;
    return header;
}

// Sends a message from the thread: waits until no transmission is pending.
static void pd_send_message(PowerUsbPd* pd, uint8_t msg_type, const uint32_t* objects, uint8_t nb_objects) {
    // The thread blocks on tx_idle_sem until the interrupt handler reports the previous frame as
    // sent or discarded, including a GoodCRC started from the interrupt. tx_msg_id is not advanced
    // here; the source's GoodCRC advances it in pd_parse_control.
    kivo_check(nb_objects <= POWER_USB_PD_CAP_MAX);
    kivo_assert(kivo_semaphore_acquire(pd->tx_idle_sem, KivoWaitForever) == KivoStatusOk);
    const PdHeaderSop0 header = pd_sink_header(pd, msg_type, nb_objects);
    pd_write_u16(pd->tx_buf, header.raw);
    for(uint8_t i = 0; i < nb_objects; i++) pd_write_u32(pd->tx_buf + 2 + 4 * i, objects[i]);
    // The length is two header bytes plus four per object, so one request object gives 6 bytes.
    pd->tx_len = static_cast<uint8_t>(2 + 4 * nb_objects);
    pd->tx_ord_set = PdOrdSetSOP0;
    pd_transmit(pd, pd->tx_buf, pd->tx_len, pd->tx_ord_set);
}

// This runs from the interrupt handler, which has already taken tx_idle_sem. It writes into
// tx_ack_buf, so a frame the thread is building in tx_buf is left untouched. The header echoes the
// received message's id instead of tx_msg_id.
void pd_send_good_crc(PowerUsbPd* pd, uint8_t msg_id) {
    PdHeaderSop0 header = pd_sink_header(pd, PdMsgGoodCrc, 0);
    header.msg_id = msg_id & 0x7U;
    pd_write_u16(pd->tx_ack_buf, header.raw);
    pd_transmit(pd, pd->tx_ack_buf, 2, PdOrdSetSOP0);
}

void pd_send_sink_caps(PowerUsbPd* pd) {
    pd_send_message(pd, PdMsgSinkCaps, pd_sink_caps, 2);
}

void pd_send_not_supported(PowerUsbPd* pd) {
    // Revision 3.0 has Not_Supported; earlier revisions answer with Reject.
    pd_send_message(pd, pd->src_rev_id >= PdRevision30 ? PdMsgNotSupported : PdMsgReject, nullptr, 0);
}

// Converts each object to millivolts and milliamps. A fixed field of 100 gives 5000 mV, and a
// current field of 300 gives 3000 mA. PPS voltages count in 100 mV and currents in 50 mA. Returns
// false only for a message without objects. Otherwise the stored list is replaced under cap_mutex,
// even when no object matched and cap_number becomes 0.
bool pd_msg_parse_capabilities(PowerUsbPd* pd, const uint8_t* frame) {
    PdHeaderSop0 header;
    header.raw = pd_header_read(frame);
    if(header.nb_objects == 0) return false;
    kivo_mutex_acquire(pd->cap_mutex, KivoWaitForever);
    size_t stored = 0;
    // Objects beyond POWER_USB_PD_CAP_MAX stored entries are dropped.
    for(uint8_t i = 0; i < header.nb_objects && stored < POWER_USB_PD_CAP_MAX; i++) {
        PdPowerDataObject pdo;
        pdo.raw = pd_object_read(frame, i);
        PowerUsbPdCapabilityEntry* entry = &pd->caps.cap[stored];
        if(pdo.fixed.type == PD_PDO_TYPE_FIXED) {
            entry->voltage_min = pdo.fixed.voltage * 50U;
            entry->voltage_max = entry->voltage_min;
            entry->current_max = pdo.fixed.current_max * 10U;
            entry->is_fixed = true;
        } else if(pdo.pps.type == PD_PDO_TYPE_AUGMENTED && pdo.pps.apdo_type == PD_APDO_TYPE_PPS) {
            entry->voltage_min = pdo.pps.voltage_min * 100U;
            entry->voltage_max = pdo.pps.voltage_max * 100U;
            entry->current_max = pdo.pps.current_max * 50U;
            entry->is_fixed = false;
        } else {
            // An unrecognised object leaves stored unchanged, so the next object reuses the same
            // slot.
            continue;
        }
        if(entry->current_max > PD_CURRENT_LIMIT_MA) entry->current_max = PD_CURRENT_LIMIT_MA;
        // The id is the 1-based position in the source's message, not in the stored list. With an
        // unknown kind in position 2, the third object takes slot 2 but keeps pdo_id 3, which the
        // request's obj_position must name.
        entry->pdo_id = static_cast<uint8_t>(i + 1);
        stored++;
    }
    pd->caps.cap_number = stored;
    kivo_mutex_release(pd->cap_mutex);
    return true;
}

// A fixed entry with exactly the voltage and enough current wins. Only when none exists is a PPS
// range containing the voltage tried. Both loops keep the last match, so a later duplicate beats
// an earlier one. A current of 0 passes every current test. Returns false, sending nothing, when
// no entry fits.
bool pd_send_request(PowerUsbPd* pd, uint32_t voltage, uint32_t current) {
    kivo_mutex_acquire(pd->cap_mutex, KivoWaitForever);
    const PowerUsbPdCapabilityEntry* chosen = nullptr;
    for(size_t i = 0; i < pd->caps.cap_number; i++) {
        const PowerUsbPdCapabilityEntry* entry = &pd->caps.cap[i];
        if(entry->is_fixed && entry->voltage_min == voltage && entry->current_max >= current) chosen = entry;
    }
    if(!chosen) {
        for(size_t i = 0; i < pd->caps.cap_number; i++) {
            const PowerUsbPdCapabilityEntry* entry = &pd->caps.cap[i];
            if(!entry->is_fixed && entry->voltage_min <= voltage && voltage <= entry->voltage_max &&
               entry->current_max >= current)
                chosen = entry;
        }
    }
    if(!chosen) {
        kivo_mutex_release(pd->cap_mutex);
        return false;
    }
    // Zero means the whole current of the chosen entry: a match at 3000 mA requests 3000 mA.
    if(current == 0) current = chosen->current_max;
    const bool fixed = chosen->is_fixed;
    // These are kept for the replies: Accept copies req_cap_id to cap_id_current, and PS_RDY
    // reports the voltage and current.
    pd->req_voltage = voltage;
    pd->req_current = current;
    pd->req_cap_id = chosen->pdo_id;

    uint32_t object;
    if(fixed) {
        KIVO_LOG_D(PD_TAG, "Request fixed cap %u", chosen->pdo_id);
        // A fixed contract needs no keep-alive, so the timer and the flag are both cleared.
        kivo_timer_stop(pd->pps_keep_alive_timer);
        pd->pps_keep_alive = false;
        PdRequestFixed request{};
        request.obj_position = chosen->pdo_id & 0xFU;
        request.usb_comm_capable = 1;
        request.no_usb_suspend = 1;
        // Current is in 10 mA units: 3000 mA gives 300, within the 10-bit field. Operating and
        // maximum current are the same.
        request.current_op = (current / 10U) & 0x3FFU;
        request.current_max = (current / 10U) & 0x3FFU;
        object = request.raw;
    } else {
        KIVO_LOG_D(PD_TAG, "Request PPS cap %u", chosen->pdo_id);
        PdRequestPPS request{};
        request.obj_position = chosen->pdo_id & 0xFU;
        request.usb_comm_capable = 1;
        request.no_usb_suspend = 1;
        // Voltage is in 20 mV units (9000 mV gives 450), and current in 50 mA units (3000 mA gives
        // 60). The masks keep the values within 12 and 7 bits.
        request.voltage_out = (voltage / 20U) & 0xFFFU;
        request.current_op = (current / 50U) & 0x7FU;
        object = request.raw;
    }
    // The mutex is released before sending, because pd_send_message can block on tx_idle_sem.
    kivo_mutex_release(pd->cap_mutex);

    pd_send_message(pd, PdMsgRequest, &object, 1);
    // The keep-alive timer runs only for PPS contracts, and it starts after the request has been
    // handed to the transmitter.
    if(!fixed) kivo_assert(kivo_timer_start(pd->pps_keep_alive_timer, PD_PPS_KEEP_ALIVE_MS) == KivoStatusOk);
    return true;
}

static void pd_parse_control(PowerUsbPd* pd, PdHeaderSop0 header) {
    switch(header.msg_type) {
    case PdMsgGoodCrc:
        // The message id is a 3-bit counter, so 7 wraps to 0.
        pd->tx_msg_id = static_cast<uint8_t>((pd->tx_msg_id + 1) % 8);
        break;
    case PdMsgAccept:
        kivo_mutex_acquire(pd->cap_mutex, KivoWaitForever);
        // pd_caps_reset sets this back to 0 on every line change or fallback.
        pd->caps.cap_id_current = pd->req_cap_id;
        kivo_mutex_release(pd->cap_mutex);
        break;
    case PdMsgPsRdy:
        if(pd->pps_keep_alive) {
            // A repeated PPS request keeps the contract as it is.
            pd->pps_keep_alive = false;
        } else {
            pd_report(pd->req_voltage, pd->req_current);
        }
        break;
    case PdMsgGetSinkCap:
        pd_send_sink_caps(pd);
        break;
    default:
        KIVO_LOG_W(PD_TAG, "Unsupported control msg %u", header.msg_type);
        pd_send_not_supported(pd);
        break;
    }
}

// Messages not sent by a source acting as DFP are ignored. Extended messages, and data messages
// other than Source_Capabilities, get Not_Supported or Reject. Messages without objects go to the
// control handler.
void pd_msg_parse_sop0(PowerUsbPd* pd, const uint8_t* frame) {
    PdHeaderSop0 header;
    header.raw = pd_header_read(frame);
    // Only a source acting as host speaks to this sink.
    if(header.power_role != PD_POWER_ROLE_SOURCE || header.data_role != PD_DATA_ROLE_DFP) return;

    if(header.extended) {
        KIVO_LOG_W(PD_TAG, "Unsupported ext msg %u", header.msg_type);
        pd_send_not_supported(pd);
    } else if(header.nb_objects > 0) {
        if(header.msg_type == PdMsgSourceCaps) {
            if(pd_msg_parse_capabilities(pd, frame)) {
                PdMessage msg{};
                msg.event = PdEventIdRequest;
                // A current of 0 makes pd_send_request take the full current of the matched
                // capability.
                msg.request_power.voltage_mv = PD_DEFAULT_VOLTAGE_MV;
                msg.request_power.current_ma = 0;
                // This thread is the queue's only reader: waiting for room would never
                // end, so with a full queue the request goes out at once.
                if(kivo_message_queue_put(pd->message_queue, &msg, 0) != KivoStatusOk) {
                    pd_send_request(pd, PD_DEFAULT_VOLTAGE_MV, 0);
                }
            }
        } else {
            KIVO_LOG_W(PD_TAG, "Unsupported data msg %u", header.msg_type);
            pd_send_not_supported(pd);
        }
    } else {
        pd_parse_control(pd, header);
    }
}
