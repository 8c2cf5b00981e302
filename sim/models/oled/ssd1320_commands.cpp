// The SSD1320's command decoder: parameter counts, ranges and effects.
#include <cmath>
#include <cstdio>

#include "models/oled/ssd1320_model.h"

namespace pendrix::oled {

namespace {

// Parameter bytes of each command the part knows; -1 for unknown codes.
int parameter_count(uint8_t code) {
    switch(code) {
    case 0x20: case 0x81: case 0xA2: case 0xA8: case 0xAD: case 0xBC: case 0xD3:
    case 0xD5: case 0xD9: case 0xDA: case 0xDB: case 0xFD:
        return 1;
    case 0x21: case 0x22:
        return 2;
    case 0xD8:
        return 3;
    case 0xBE:
        return 15;
    case 0xA0: case 0xA1: case 0xA4: case 0xA5: case 0xA6: case 0xA7: case 0xAE: case 0xAF:
    case 0xBF: case 0xC0: case 0xC8: case 0xE3:
        return 0;
    default:
        return -1;
    }
}

std::string hex(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof(text), "0x%02X", value);
    return text;
}

} // namespace

void Ssd1320Model::command_byte(uint8_t value) {
    in_burst_ = false;
    if(awaiting_params_) {
        params_.push_back(value);
        if(params_.size() == params_needed_) execute();
        return;
    }
    int count = parameter_count(value);
    if(count < 0) {
        error("unknown command " + hex(value));
        return;
    }
    if(locked_ && value != 0xFD) {
        error("command " + hex(value) + " while the command lock is set");
        return;
    }
    command_ = value;
    params_.clear();
    params_needed_ = size_t(count);
    awaiting_params_ = count > 0;
    if(count == 0) execute();
}

void Ssd1320Model::execute() {
    awaiting_params_ = false;
    commands_++;
    const uint8_t* p = params_.data();
    const uint64_t period_before = frame_period_ns();
    switch(command_) {
    case 0x20:
        if(p[0] > 1) return error("addressing mode " + hex(p[0]) + " is not horizontal (0) or vertical (1)");
        vertical_ = p[0] == 1;
        break;
    case 0x21:
        if(p[0] > p[1] || p[1] >= kRamColumns)
            return error("column window " + hex(p[0]) + ".." + hex(p[1]) + " outside 0x00..0x4F");
        col_start_ = col_ = p[0];
        col_end_ = p[1];
        break;
    case 0x22:
        if(p[0] > p[1] || p[1] >= kRamRows)
            return error("row window " + hex(p[0]) + ".." + hex(p[1]) + " outside 0x00..0x9F");
        row_start_ = row_ = p[0];
        row_end_ = p[1];
        break;
    case 0x81:
        contrast_ = p[0];
        break;
    case 0xA0:
    case 0xA1:
        seg_remap_ = command_ == 0xA1;
        state_changed_ = true;
        break;
    case 0xA2:
        if(p[0] >= kRamRows) return error("start line " + hex(p[0]) + " outside 0x00..0x9F");
        start_line_ = p[0];
        state_changed_ = true;
        break;
    case 0xA4:
    case 0xA5:
        entire_on_ = command_ == 0xA5;
        state_changed_ = true;
        break;
    case 0xA6:
    case 0xA7:
        inverse_ = command_ == 0xA7;
        state_changed_ = true;
        break;
    case 0xA8:
        if(p[0] < 15 || p[0] >= kRamRows) return error("multiplex ratio " + hex(p[0]) + " outside 0x0F..0x9F");
        mux_ = p[0];
        state_changed_ = true;
        break;
    case 0xAD:
        if(p[0] != 0x00 && p[0] != 0x10) return error("current reference " + hex(p[0]) + " is not 0x00 or 0x10");
        iref_ = p[0];
        break;
    case 0xAE:
        if(display_on_) {
            display_on_ = false;
            stop_scan();
            show_black_now();
        }
        break;
    case 0xAF:
        if(!display_on_) {
            display_on_ = true;
            state_changed_ = true;
            start_scan();
        }
        break;
    case 0xBC:
        precharge_voltage_ = p[0];
        break;
    case 0xBE:
        for(int i = 0; i < 15; i++) gray_table_[i] = p[i];
        state_changed_ = true;
        break;
    case 0xBF:
        for(int i = 0; i < 15; i++) gray_table_[i] = uint8_t(std::lround((i + 1) * 63.0 / 15.0));
        state_changed_ = true;
        break;
    case 0xC0:
    case 0xC8:
        com_remap_ = command_ == 0xC8;
        state_changed_ = true;
        break;
    case 0xD3:
        if(p[0] >= kRamRows) return error("display offset " + hex(p[0]) + " outside 0x00..0x9F");
        offset_ = p[0];
        state_changed_ = true;
        break;
    case 0xD5:
        clock_ = p[0];
        break;
    case 0xD8:
        for(int i = 0; i < 3; i++) d8_[i] = p[i];
        break;
    case 0xD9:
        if((p[0] & 0x0F) == 0 || (p[0] >> 4) == 0) return error("pre-charge period " + hex(p[0]) + " has a phase of 0");
        precharge_ = p[0];
        break;
    case 0xDA:
        com_pins_ = p[0];
        break;
    case 0xDB:
        vcomh_ = p[0];
        break;
    case 0xE3:
        break;
    case 0xFD:
        if(p[0] != 0x12 && p[0] != 0x16) return error("command lock " + hex(p[0]) + " is not 0x12 or 0x16");
        locked_ = p[0] == 0x16;
        break;
    default:
        break;
    }
    if(scanning_ && frame_period_ns() != period_before) panel_.refresh_hz = 1e9 / double(frame_period_ns());
}

} // namespace pendrix::oled
