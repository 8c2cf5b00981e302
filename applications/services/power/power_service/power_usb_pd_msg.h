#pragma once
// USB Power Delivery message formats as they travel on the wire (little-endian): the
// message header, power data objects of a source, request data objects and sink power
// data objects. Bit fields are laid out from bit 0 upwards.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    PdRevision10 = 0,
    PdRevision20 = 1,
    PdRevision30 = 2,
} PdRevision;

// Ordered sets as the receiver reports them.
typedef enum : uint8_t {
    PdOrdSetSOP0 = 0,
    PdOrdSetSOP1 = 1,
    PdOrdSetSOP2 = 2,
    PdOrdSetSOP1Debug = 3,
    PdOrdSetSOP2Debug = 4,
    PdOrdSetCableReset = 5,
    PdOrdSetSOPext1 = 6,
    PdOrdSetSOPext2 = 7,
} PdOrdSet;

// Control messages (no data objects).
typedef enum : uint8_t {
    PdMsgGoodCrc = 1,
    PdMsgGotoMin = 2,
    PdMsgAccept = 3,
    PdMsgReject = 4,
    PdMsgPing = 5,
    PdMsgPsRdy = 6,
    PdMsgGetSourceCap = 7,
    PdMsgGetSinkCap = 8,
    PdMsgDrSwap = 9,
    PdMsgPrSwap = 10,
    PdMsgVconnSwap = 11,
    PdMsgWait = 12,
    PdMsgSoftReset = 13,
    PdMsgDataReset = 14,
    PdMsgDataResetComplete = 15,
    PdMsgNotSupported = 16,
    PdMsgGetSourceCapExtended = 17,
    PdMsgGetStatus = 18,
    PdMsgFrSwap = 19,
    PdMsgGetPpsStatus = 20,
    PdMsgGetCountryCodes = 21,
    PdMsgGetSinkCapExtended = 22,
    PdMsgGetSourceInfo = 23,
    PdMsgGetRevision = 24,
} PdControlMsgType;

// Data messages.
typedef enum : uint8_t {
    PdMsgSourceCaps = 1,
    PdMsgRequest = 2,
    PdMsgBist = 3,
    PdMsgSinkCaps = 4,
    PdMsgBatteryStatus = 5,
    PdMsgAlert = 6,
    PdMsgGetCountryInfo = 7,
    PdMsgEnterUsb = 8,
    PdMsgEprRequest = 9,
    PdMsgEprMode = 10,
    PdMsgSourceInfo = 11,
    PdMsgRevision = 12,
    PdMsgVendor = 15,
} PdDataMsgType;

#define PD_POWER_ROLE_SINK 0U
#define PD_POWER_ROLE_SOURCE 1U
#define PD_DATA_ROLE_UFP 0U
#define PD_DATA_ROLE_DFP 1U

typedef union {
    struct {
        uint16_t msg_type : 5;
        uint16_t data_role : 1;
        uint16_t revision : 2;
        uint16_t power_role : 1;
        uint16_t msg_id : 3;
        uint16_t nb_objects : 3;
        uint16_t extended : 1;
    };
    uint16_t raw;
} PdHeaderSop0;
static_assert(sizeof(PdHeaderSop0) == 2, "PD message header is 16 bits");

#define PD_PDO_TYPE_FIXED 0U
#define PD_PDO_TYPE_AUGMENTED 3U
#define PD_APDO_TYPE_PPS 0U

// A source's power data object: fixed supply or programmable power supply.
typedef union {
    struct {
        uint32_t current_max : 10; // 10 mA
        uint32_t voltage : 10; // 50 mV
        uint32_t peak_current : 2;
        uint32_t reserved : 1;
        uint32_t epr_capable : 1;
        uint32_t unchunked_ext : 1;
        uint32_t dual_role_data : 1;
        uint32_t usb_comm_capable : 1;
        uint32_t unconstrained_power : 1;
        uint32_t usb_suspend : 1;
        uint32_t dual_role_power : 1;
        uint32_t type : 2;
    } fixed;
    struct {
        uint32_t current_max : 7; // 50 mA
        uint32_t reserved0 : 1;
        uint32_t voltage_min : 8; // 100 mV
        uint32_t reserved1 : 1;
        uint32_t voltage_max : 8; // 100 mV
        uint32_t reserved2 : 2;
        uint32_t power_limited : 1;
        uint32_t apdo_type : 2;
        uint32_t type : 2;
    } pps;
    uint32_t raw;
} PdPowerDataObject;
static_assert(sizeof(PdPowerDataObject) == 4, "PDO is 32 bits");

// Request for a fixed supply.
typedef union {
    struct {
        uint32_t current_max : 10; // 10 mA
        uint32_t current_op : 10; // 10 mA
        uint32_t reserved : 3;
        uint32_t unchunked_ext : 1;
        uint32_t no_usb_suspend : 1;
        uint32_t usb_comm_capable : 1;
        uint32_t cap_mismatch : 1;
        uint32_t give_back : 1;
        uint32_t obj_position : 4;
    };
    uint32_t raw;
} PdRequestFixed;
static_assert(sizeof(PdRequestFixed) == 4, "RDO is 32 bits");

// Request for a programmable power supply.
typedef union {
    struct {
        uint32_t current_op : 7; // 50 mA
        uint32_t reserved0 : 2;
        uint32_t voltage_out : 12; // 20 mV
        uint32_t reserved1 : 2;
        uint32_t unchunked_ext : 1;
        uint32_t no_usb_suspend : 1;
        uint32_t usb_comm_capable : 1;
        uint32_t cap_mismatch : 1;
        uint32_t epr_mode_capable : 1;
        uint32_t obj_position : 4;
    };
    uint32_t raw;
} PdRequestPPS;
static_assert(sizeof(PdRequestPPS) == 4, "RDO is 32 bits");

// A sink's fixed supply power data object.
typedef union {
    struct {
        uint32_t current_op : 10; // 10 mA
        uint32_t voltage : 10; // 50 mV
        uint32_t reserved : 3;
        uint32_t fast_role_swap : 2;
        uint32_t dual_role_data : 1;
        uint32_t usb_comm_capable : 1;
        uint32_t unconstrained_power : 1;
        uint32_t higher_capability : 1;
        uint32_t dual_role_power : 1;
        uint32_t type : 2;
    };
    uint32_t raw;
} PdSinkPowerDataObject;
static_assert(sizeof(PdSinkPowerDataObject) == 4, "sink PDO is 32 bits");

#ifdef __cplusplus
}
#endif
