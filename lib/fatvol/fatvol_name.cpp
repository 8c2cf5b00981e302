// Names: UTF-8 and UTF-16, case folding, short names and checksums.
#include <stdlib.h>

#include "fatvol/fatvol_i.h"

uint16_t fatvol_upcase(uint16_t c) {
    if(c < 0x80) return (c >= 'a' && c <= 'z') ? (uint16_t)(c - 0x20) : c;
    if(c >= 0xE0 && c <= 0xFE && c != 0xF7) return (uint16_t)(c - 0x20);
    if(c == 0xFF) return 0x178;
    if(c >= 0x100 && c <= 0x17F) {
        if(c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x178 || c == 0x17F) return c;
        if((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : (uint16_t)(c - 1);
        return (c & 1) ? (uint16_t)(c - 1) : c;
    }
    if(c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return (uint16_t)(c - 0x20);
    if(c == 0x3AC) return 0x386;
    if(c >= 0x3AD && c <= 0x3AF) return (uint16_t)(c - 0x25);
    if(c == 0x3CC) return 0x38C;
    if(c == 0x3CD || c == 0x3CE) return (uint16_t)(c - 0x3F);
    if(c >= 0x430 && c <= 0x44F) return (uint16_t)(c - 0x20);
    if(c >= 0x450 && c <= 0x45F) return (uint16_t)(c - 0x50);
    if(c >= 0xFF41 && c <= 0xFF5A) return (uint16_t)(c - 0x20);
    return c;
}

static bool fatvol_char_forbidden(uint32_t c) {
    return c < 0x20 || c == 0x7F || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' ||
           c == '?' || c == '\\' || c == '|';
}

FatVolResult fatvol_name_from_utf8(FatVolVolume* v, const char* begin, const char* end) {
    const uint8_t* p = (const uint8_t*)begin;
    const uint8_t* e = (const uint8_t*)end;
    uint32_t n = 0;
    while(p < e) {
        uint32_t c = *p++;
        uint32_t extra = 0;
        if(c >= 0xF0 && c <= 0xF4) {
            c &= 0x07;
            extra = 3;
        } else if(c >= 0xE0) {
            c &= 0x0F;
            extra = 2;
        } else if(c >= 0xC2 && c < 0xE0) {
            c &= 0x1F;
            extra = 1;
        } else if(c >= 0x80) {
            return FatVolInvalidName;
        }
        for(uint32_t i = 0; i < extra; i++) {
            if(p >= e || (*p & 0xC0) != 0x80) return FatVolInvalidName;
            c = (c << 6) | (*p++ & 0x3F);
        }
        if((extra == 2 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (extra == 3 && (c < 0x10000 || c > 0x10FFFF)))
            return FatVolInvalidName;
        if(fatvol_char_forbidden(c)) return FatVolInvalidName;
        if(c >= 0x10000) {
            if(n + 2 > FATVOL_NAME_UNITS) return FatVolInvalidName;
            c -= 0x10000;
            v->name[n++] = (uint16_t)(0xD800 | (c >> 10));
            v->name[n++] = (uint16_t)(0xDC00 | (c & 0x3FF));
        } else {
            if(n + 1 > FATVOL_NAME_UNITS) return FatVolInvalidName;
            v->name[n++] = (uint16_t)c;
        }
    }
    if(n == 0 || v->name[n - 1] == '.' || v->name[n - 1] == ' ') return FatVolInvalidName;
    v->name[n] = 0;
    v->name_length = (uint16_t)n;
    return FatVolOk;
}

void fatvol_name_to_utf8(const uint16_t* name, uint32_t length, char* out, size_t size) {
    size_t o = 0;
    if(size == 0) return;
    for(uint32_t i = 0; i < length; i++) {
        uint32_t c = name[i];
        if(c >= 0xD800 && c <= 0xDBFF && i + 1 < length && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (name[i + 1] - 0xDC00);
            i++;
        } else if(c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        uint8_t bytes[4];
        size_t k;
        if(c < 0x80) {
            bytes[0] = (uint8_t)c;
            k = 1;
        } else if(c < 0x800) {
            bytes[0] = (uint8_t)(0xC0 | (c >> 6));
            bytes[1] = (uint8_t)(0x80 | (c & 0x3F));
            k = 2;
        } else if(c < 0x10000) {
            bytes[0] = (uint8_t)(0xE0 | (c >> 12));
            bytes[1] = (uint8_t)(0x80 | ((c >> 6) & 0x3F));
            bytes[2] = (uint8_t)(0x80 | (c & 0x3F));
            k = 3;
        } else {
            bytes[0] = (uint8_t)(0xF0 | (c >> 18));
            bytes[1] = (uint8_t)(0x80 | ((c >> 12) & 0x3F));
            bytes[2] = (uint8_t)(0x80 | ((c >> 6) & 0x3F));
            bytes[3] = (uint8_t)(0x80 | (c & 0x3F));
            k = 4;
        }
        if(o + k >= size) break;
        memcpy(out + o, bytes, k);
        o += k;
    }
    out[o] = 0;
}

bool fatvol_name_equal(const uint16_t* a, uint32_t a_length, const uint16_t* b, uint32_t b_length) {
    if(a_length != b_length) return false;
    for(uint32_t i = 0; i < a_length; i++) {
        if(fatvol_upcase(a[i]) != fatvol_upcase(b[i])) return false;
    }
    return true;
}

uint16_t fatvol_exfat_name_hash(const uint16_t* name, uint32_t length) {
    uint16_t hash = 0;
    for(uint32_t i = 0; i < length; i++) {
        uint16_t c = fatvol_upcase(name[i]);
        hash = (uint16_t)(((hash & 1) ? 0x8000 : 0) + (hash >> 1) + (c & 0xFF));
        hash = (uint16_t)(((hash & 1) ? 0x8000 : 0) + (hash >> 1) + (c >> 8));
    }
    return hash;
}

uint16_t fatvol_exfat_set_checksum(const uint8_t* set, uint32_t count) {
    uint16_t sum = 0;
    for(uint32_t i = 0; i < count * FATVOL_ENTRY; i++) {
        if(i == 2 || i == 3) continue;
        sum = (uint16_t)(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + set[i]);
    }
    return sum;
}

uint32_t fatvol_exfat_table_checksum(uint32_t sum, const uint8_t* data, size_t size) {
    for(size_t i = 0; i < size; i++) sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + data[i];
    return sum;
}

uint8_t fatvol_sfn_checksum(const uint8_t* sfn) {
    uint8_t sum = 0;
    for(int i = 0; i < 11; i++) sum = (uint8_t)(((sum & 1) << 7) + (sum >> 1) + sfn[i]);
    return sum;
}

static bool fatvol_sfn_char(uint16_t c) {
    if(c >= 'A' && c <= 'Z') return true;
    if(c >= 'a' && c <= 'z') return true;
    if(c >= '0' && c <= '9') return true;
    return c == '!' || c == '#' || c == '$' || c == '%' || c == '&' || c == '\'' || c == '(' || c == ')' ||
           c == '-' || c == '@' || c == '^' || c == '_' || c == '`' || c == '{' || c == '}' || c == '~';
}

// Case of the letters of [begin, end): 0 none, 1 upper only, 2 lower only, 3 mixed.
static int fatvol_case_of(const uint16_t* name, uint32_t begin, uint32_t end) {
    int state = 0;
    for(uint32_t i = begin; i < end; i++) {
        if(name[i] >= 'A' && name[i] <= 'Z') state |= 1;
        if(name[i] >= 'a' && name[i] <= 'z') state |= 2;
    }
    return state;
}

bool fatvol_sfn_make(const uint16_t* name, uint32_t length, uint8_t* sfn, uint8_t* case_bits) {
    memset(sfn, ' ', 11);
    *case_bits = 0;
    // A plain short name: BODY[.EXT], body 1-8 and extension 0-3 short-name characters,
    // each part in one case.
    uint32_t dot = length;
    uint32_t dots = 0;
    bool plain = length <= 12;
    for(uint32_t i = 0; i < length && plain; i++) {
        if(name[i] == '.') {
            dots++;
            dot = i;
        } else if(!fatvol_sfn_char(name[i])) {
            plain = false;
        }
    }
    if(plain && dots <= 1 && dot >= 1 && dot <= 8 && length - (dot < length ? dot + 1 : length) <= 3 &&
       !(dot < length && dot + 1 == length)) {
        int body_case = fatvol_case_of(name, 0, dot);
        int ext_case = dot < length ? fatvol_case_of(name, dot + 1, length) : 0;
        if(body_case != 3 && ext_case != 3) {
            for(uint32_t i = 0; i < dot; i++) sfn[i] = (uint8_t)fatvol_upcase(name[i]);
            for(uint32_t i = dot + 1; i < length; i++) sfn[8 + i - dot - 1] = (uint8_t)fatvol_upcase(name[i]);
            if(sfn[0] == 0xE5) sfn[0] = 0x05;
            if(body_case == 2) *case_bits |= 0x08;
            if(ext_case == 2) *case_bits |= 0x10;
            return true;
        }
    }
    // The basis of a generated short name.
    uint32_t start = 0;
    while(start < length && (name[start] == '.' || name[start] == ' ')) start++;
    uint32_t last_dot = length;
    for(uint32_t i = start; i < length; i++) {
        if(name[i] == '.') last_dot = i;
    }
    uint32_t o = 0;
    for(uint32_t i = start; i < last_dot && o < 8; i++) {
        uint16_t c = name[i];
        if(c == '.' || c == ' ') continue;
        c = fatvol_upcase(c);
        sfn[o++] = fatvol_sfn_char(c) ? (uint8_t)c : '_';
    }
    if(o == 0) sfn[o++] = '_';
    o = 8;
    for(uint32_t i = last_dot + 1; i < length && o < 11; i++) {
        uint16_t c = name[i];
        if(c == ' ') continue;
        c = fatvol_upcase(c);
        sfn[o++] = fatvol_sfn_char(c) ? (uint8_t)c : '_';
    }
    return false;
}

void fatvol_sfn_tail(uint8_t* sfn, uint32_t n, const uint16_t* name, uint32_t length) {
    uint32_t body = 8;
    while(body > 0 && sfn[body - 1] == ' ') body--;
    char tail[12];
    size_t tail_length = 0;
    if(n > 4) {
        // Past the first few numbers the basis gets a hash of the long name, so that
        // a directory of similar names does not try every number in turn.
        uint32_t h = 0;
        for(uint32_t i = 0; i < length; i++) h = h * 31 + name[i];
        h = (h + n) & 0xFFFF;
        static const char hex[] = "0123456789ABCDEF";
        if(body > 2) body = 2;
        for(int i = 3; i >= 0; i--) sfn[body++] = (uint8_t)hex[(h >> (i * 4)) & 0xF];
        n = 1 + (n / 0x10000) % 9;
    }
    tail[tail_length++] = '~';
    char digits[10];
    size_t d = 0;
    do {
        digits[d++] = (char)('0' + n % 10);
        n /= 10;
    } while(n && d < sizeof(digits));
    while(d) tail[tail_length++] = digits[--d];
    if(body + tail_length > 8) body = 8 - (uint32_t)tail_length;
    memset(sfn + body, ' ', 8 - body);
    memcpy(sfn + body, tail, tail_length);
}

// The up-case table written by make-file-system, compressed: runs of identity
// mappings are stored as 0xFFFF and their length.
size_t fatvol_upcase_table(uint8_t* out, size_t size) {
    size_t o = 0;
    uint32_t c = 0;
    while(c < 0x10000) {
        uint32_t run = 0;
        while(c + run < 0x10000 && fatvol_upcase((uint16_t)(c + run)) == c + run) run++;
        if(run >= 3) {
            if(out && o + 4 <= size) {
                fatvol_st16(out + o, 0xFFFF);
                fatvol_st16(out + o + 2, (uint16_t)(run == 0x10000 ? 0xFFFF : run));
            }
            o += 4;
            c += run;
            continue;
        }
        if(out && o + 2 <= size) fatvol_st16(out + o, fatvol_upcase((uint16_t)c));
        o += 2;
        c++;
    }
    return o;
}
