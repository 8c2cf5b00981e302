// Names: UTF-8 and UTF-16, case folding, short names and checksums.
#include <stdlib.h>

#include "fatvol/fatvol_i.h"

// The standard exFAT up-case table (the one every formatter writes), as runs of
// characters that map by the same distance: `count` characters from `first`, `step`
// apart, each mapped to itself + `delta`. Characters in no run map to themselves.
typedef struct {
    uint16_t first;
    uint8_t count;
    uint8_t step;
    // The delta is signed so a run can map up or down; count and step are 8-bit, so a longer
    // series has to be split across several runs.
    int16_t delta;
} FatVolUpcaseRun;

// fatvol_upcase binary-searches this array, so the entries must stay in ascending order of
// `first`.
static const FatVolUpcaseRun fatvol_upcase_runs[] = {
{0x0061, 26, 1, -32}, {0x00E0, 23, 1, -32}, {0x00F8, 7, 1, -32}, {0x00FF, 1, 1, 121}, {0x0101, 24, 2, -1},
    {0x0133, 3, 2, -1}, {0x013A, 8, 2, -1}, {0x014B, 23, 2, -1}, {0x017A, 3, 2, -1}, {0x0180, 1, 1, 195},
    {0x0183, 2, 2, -1}, {0x0188, 1, 1, -1}, {0x018C, 1, 1, -1}, {0x0192, 1, 1, -1}, {0x0195, 1, 1, 97},
    {0x0199, 1, 1, -1}, {0x019A, 1, 1, 163}, {0x019E, 1, 1, 130}, {0x01A1, 3, 2, -1}, {0x01A8, 1, 1, -1},
    {0x01AD, 1, 1, -1}, {0x01B0, 1, 1, -1}, {0x01B4, 2, 2, -1}, {0x01B9, 1, 1, -1}, {0x01BD, 1, 1, -1},
    {0x01BF, 1, 1, 56}, {0x01C6, 1, 1, -2}, {0x01C9, 1, 1, -2}, {0x01CC, 1, 1, -2}, {0x01CE, 8, 2, -1},
    {0x01DD, 1, 1, -79}, {0x01DF, 9, 2, -1}, {0x01F3, 1, 1, -2}, {0x01F5, 1, 1, -1}, {0x01F9, 20, 2, -1},
    {0x0223, 9, 2, -1}, {0x023A, 1, 1, 10795}, {0x023C, 1, 1, -1}, {0x023E, 1, 1, 10792}, {0x0242, 1, 1, -1},
    {0x0247, 5, 2, -1}, {0x0253, 1, 1, -210}, {0x0254, 1, 1, -206}, {0x0256, 2, 1, -205}, {0x0259, 1, 1, -202},
    {0x025B, 1, 1, -203}, {0x0260, 1, 1, -205}, {0x0263, 1, 1, -207}, {0x0268, 1, 1, -209}, {0x0269, 1, 1, -211},
    {0x026B, 1, 1, 10743}, {0x026F, 1, 1, -211}, {0x0272, 1, 1, -213}, {0x0275, 1, 1, -214}, {0x027D, 1, 1, 10727},
    {0x0280, 1, 1, -218}, {0x0283, 1, 1, -218}, {0x0288, 1, 1, -218}, {0x0289, 1, 1, -69}, {0x028A, 2, 1, -217},
    {0x028C, 1, 1, -71}, {0x0292, 1, 1, -219}, {0x037B, 3, 1, 130}, {0x03AC, 1, 1, -38}, {0x03AD, 3, 1, -37},
    {0x03B1, 17, 1, -32}, {0x03C2, 1, 1, -31}, {0x03C3, 9, 1, -32}, {0x03CC, 1, 1, -64}, {0x03CD, 2, 1, -63},
    {0x03D9, 12, 2, -1}, {0x03F2, 1, 1, 7}, {0x03F8, 1, 1, -1}, {0x03FB, 1, 1, -1}, {0x0430, 32, 1, -32},
    {0x0450, 16, 1, -80}, {0x0461, 17, 2, -1}, {0x048B, 27, 2, -1}, {0x04C2, 7, 2, -1}, {0x04CF, 1, 1, -15},
    {0x04D1, 34, 2, -1}, {0x0561, 38, 1, -48}, {0x1D7D, 1, 1, 3814}, {0x1E01, 75, 2, -1}, {0x1EA1, 45, 2, -1},
    {0x1F00, 8, 1, 8}, {0x1F10, 6, 1, 8}, {0x1F20, 8, 1, 8}, {0x1F30, 8, 1, 8}, {0x1F40, 6, 1, 8}, {0x1F51, 4, 2, 8},
    {0x1F60, 8, 1, 8}, {0x1F70, 2, 1, 74}, {0x1F72, 4, 1, 86}, {0x1F76, 2, 1, 100}, {0x1F78, 2, 1, 128},
    {0x1F7A, 2, 1, 112}, {0x1F7C, 2, 1, 126}, {0x1F80, 8, 1, 8}, {0x1F90, 8, 1, 8}, {0x1FA0, 8, 1, 8},
    {0x1FB0, 2, 1, 8}, {0x1FB3, 1, 1, 9}, {0x1FCC, 1, 1, -9}, {0x1FD0, 2, 1, 8}, {0x1FE0, 2, 1, 8}, {0x1FE5, 1, 1, 7},
    {0x1FFC, 1, 1, -9}, {0x214E, 1, 1, -28}, {0x2170, 16, 1, -16}, {0x2184, 1, 1, -1}, {0x24D0, 26, 1, -26},
    {0x2C30, 47, 1, -48}, {0x2C61, 1, 1, -1}, {0x2C68, 3, 2, -1}, {0x2C76, 1, 1, -1}, {0x2C81, 50, 2, -1},
    {0x2D00, 38, 1, -7264}, {0xFF41, 26, 1, -32},
};

// A binary search finds the last run whose `first` is at or below c, then checks that c is one of
// that run's members. For a run at 100 with step 2 and count 3, the members are 100, 102 and 104:
// 104 maps, while 103 and 106 map to themselves.
uint16_t fatvol_upcase(uint16_t c) {
    // The last run starting at or before c.
    size_t low = 0;
    // high is one past the end. When c lies below every run, low stays 0 and the check below
    // returns c unchanged.
    size_t high = sizeof(fatvol_upcase_runs) / sizeof(fatvol_upcase_runs[0]);
    while(high - low > 1) {
        size_t mid = (low + high) / 2;
        if(fatvol_upcase_runs[mid].first <= c) low = mid;
        else high = mid;
    }
    const FatVolUpcaseRun* run = &fatvol_upcase_runs[low];
    if(c < run->first) return c;
    uint32_t offset = (uint32_t)(c - run->first);
    // A nonzero remainder means c falls between members. A quotient of count or more means c lies
    // past the run's last member.
    if(offset % run->step != 0 || offset / run->step >= run->count) return c;
    // The delta is added in int and the result is cut back to 16 bits.
    return (uint16_t)(c + run->delta);
}

// The volume's table holds each pair packed as (from << 16) | to. A character that is missing from
// the table maps to itself, so an empty table (upcase_count 0) changes nothing.
uint16_t fatvol_volume_upcase(const FatVolVolume* v, uint16_t c) {
    if(v->upcase == nullptr) return fatvol_upcase(c);
    // The volume's own table: its non-identity mappings, sorted by character.
    uint32_t low = 0;
    uint32_t high = v->upcase_count;
    // Half-open search over [low, high); it ends when the range is empty, which means no pair for
    // c.
    while(low < high) {
        uint32_t mid = (low + high) / 2;
        uint16_t from = (uint16_t)(v->upcase[mid] >> 16);
        if(from == c) return (uint16_t)v->upcase[mid];
        if(from < c) low = mid + 1;
        else high = mid;
    }
    return c;
}

// Checked on decoded code points, so the byte of a multi-byte sequence never trips it.
static bool fatvol_char_forbidden(uint32_t c) {
    return c < 0x20 || c == 0x7F || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' ||
           c == '?' || c == '\\' || c == '|';
}

// Decodes UTF-8 into v->name as UTF-16. It rejects stray or truncated continuation bytes, overlong
// forms, encoded surrogates, forbidden characters, names that are too long and a trailing '.' or '
// '. v->name is written as decoding goes, so a failure leaves partial units there, but name_length
// is only set on success.
FatVolResult fatvol_name_from_utf8(FatVolVolume* v, const char* begin, const char* end) {
    const uint8_t* p = (const uint8_t*)begin;
    const uint8_t* e = (const uint8_t*)end;
    uint32_t n = 0;
    while(p < e) {
        uint32_t c = *p++;
        uint32_t extra = 0;
        // Lead bytes 0x80 to 0xC1 reach the last branch and are rejected; 0xC0 and 0xC1 could only
        // start overlong two-byte forms.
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
        // Each continuation byte must be present before `end` and have the form 10xxxxxx.
        for(uint32_t i = 0; i < extra; i++) {
            if(p >= e || (*p & 0xC0) != 0x80) return FatVolInvalidName;
            c = (c << 6) | (*p++ & 0x3F);
        }
        // Rejects overlong three- and four-byte forms, surrogate code points and values above
        // 0x10FFFF. For example, E0 80 80 decodes to 0, which is below 0x800.
        if((extra == 2 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (extra == 3 && (c < 0x10000 || c > 0x10FFFF)))
            return FatVolInvalidName;
        if(fatvol_char_forbidden(c)) return FatVolInvalidName;
        // Code points above the BMP become a surrogate pair. U+1F600 gives 0xF600 after the
        // subtraction, so the pair is 0xD83D, 0xDE00.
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
    // An empty name is invalid, and so is one ending in '.' or ' '.
    if(n == 0 || v->name[n - 1] == '.' || v->name[n - 1] == ' ') return FatVolInvalidName;
    v->name[n] = 0;
    v->name_length = (uint16_t)n;
    return FatVolOk;
}

// Converts UTF-16 to UTF-8 and stops at the last character that fits whole. When size is nonzero,
// out always ends with a NUL; when size is 0, nothing is written.
void fatvol_name_to_utf8(const uint16_t* name, uint32_t length, char* out, size_t size) {
    size_t o = 0;
    if(size == 0) return;
    for(uint32_t i = 0; i < length; i++) {
        uint32_t c = name[i];
        // Only a high surrogate followed by a low one is combined. Any lone half becomes U+FFFD,
        // which takes 3 bytes.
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
        // Using >= keeps one byte free for the terminator. With size 4 and "aé", 'a' takes o to 1
        // and 'é' takes it to 3, then the NUL goes at 3.
        if(o + k >= size) break;
        memcpy(out + o, bytes, k);
        o += k;
    }
    out[o] = 0;
}

// The lengths must match. Units are compared one by one, equal either as they are or after the
// volume's up-casing.
bool fatvol_name_equal(
    const FatVolVolume* v, const uint16_t* a, uint32_t a_length, const uint16_t* b, uint32_t b_length) {
    if(a_length != b_length) return false;
    for(uint32_t i = 0; i < a_length; i++) {
        if(a[i] != b[i] && fatvol_volume_upcase(v, a[i]) != fatvol_volume_upcase(v, b[i])) return false;
    }
    return true;
}

// Each unit is up-cased with the volume's table, so names that differ only in case hash the same.
// It is fed low byte then high byte into a 16-bit rotate-right-and-add.
uint16_t fatvol_exfat_name_hash(const FatVolVolume* v, const uint16_t* name, uint32_t length) {
    uint16_t hash = 0;
    for(uint32_t i = 0; i < length; i++) {
        uint16_t c = fatvol_volume_upcase(v, name[i]);
        // (hash & 1) ? 0x8000 moves the bit shifted out at the bottom back in at the top.
        hash = (uint16_t)(((hash & 1) ? 0x8000 : 0) + (hash >> 1) + (c & 0xFF));
        hash = (uint16_t)(((hash & 1) ? 0x8000 : 0) + (hash >> 1) + (c >> 8));
    }
    return hash;
}

// Covers `count` entries of FATVOL_ENTRY bytes each. Because i runs across the whole set, only
// bytes 2 and 3 of the first entry are skipped.
uint16_t fatvol_exfat_set_checksum(const uint8_t* set, uint32_t count) {
    uint16_t sum = 0;
    for(uint32_t i = 0; i < count * FATVOL_ENTRY; i++) {
        if(i == 2 || i == 3) continue;
        sum = (uint16_t)(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + set[i]);
    }
    return sum;
}

// Takes the running sum as input, so a table can be summed piece by piece; fatvol_upcase_pass does
// this one sector at a time, starting from 0.
uint32_t fatvol_exfat_table_checksum(uint32_t sum, const uint8_t* data, size_t size) {
    for(size_t i = 0; i < size; i++) sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + data[i];
    return sum;
}

// Reads exactly 11 bytes; the sum is an 8-bit rotate-right-and-add.
uint8_t fatvol_sfn_checksum(const uint8_t* sfn) {
    uint8_t sum = 0;
    for(int i = 0; i < 11; i++) sum = (uint8_t)(((sum & 1) << 7) + (sum >> 1) + sfn[i]);
    return sum;
}

// ASCII letters, digits and the listed punctuation only; '.', ' ' and every non-ASCII unit fail.
static bool fatvol_sfn_char(uint16_t c) {
    if(c >= 'A' && c <= 'Z') return true;
    if(c >= 'a' && c <= 'z') return true;
    if(c >= '0' && c <= '9') return true;
    return c == '!' || c == '#' || c == '$' || c == '%' || c == '&' || c == '\'' || c == '(' || c == ')' ||
           c == '-' || c == '@' || c == '^' || c == '_' || c == '`' || c == '{' || c == '}' || c == '~';
}

// Case of the letters of [begin, end): 0 none, 1 upper only, 2 lower only, 3 mixed.
static int fatvol_case_of(const uint16_t* name, uint32_t begin, uint32_t end) {
    // Bit 1 is set by an upper-case letter and bit 2 by a lower-case one, so both together give 3.
    int state = 0;
    for(uint32_t i = begin; i < end; i++) {
        if(name[i] >= 'A' && name[i] <= 'Z') state |= 1;
        if(name[i] >= 'a' && name[i] <= 'z') state |= 2;
    }
    return state;
}

// Returns true when the name fits as a plain short name, with sfn exact and case_bits marking the
// all-lower parts. Returns false when sfn holds only a generated basis, which still needs a
// numeric tail from fatvol_sfn_tail.
bool fatvol_sfn_make(const uint16_t* name, uint32_t length, uint8_t* sfn, uint8_t* case_bits) {
    memset(sfn, ' ', 11);
    *case_bits = 0;
    // A plain short name: BODY[.EXT], body 1-8 and extension 0-3 short-name characters,
    // each part in one case.
    uint32_t dot = length;
    uint32_t dots = 0;
    // More than 12 units cannot be 8 + '.' + 3.
    bool plain = length <= 12;
    for(uint32_t i = 0; i < length && plain; i++) {
        if(name[i] == '.') {
            dots++;
            dot = i;
        } else if(!fatvol_sfn_char(name[i])) {
            plain = false;
        }
    }
    // Requires at most one dot, a body of 1 to 8 units, an extension of 0 to 3 units and no
    // trailing dot. With no dot, dot equals length, so the length must be at most 8. "readme.txt"
    // passes, while "a.b.c" and ".profile" do not.
    if(plain && dots <= 1 && dot >= 1 && dot <= 8 && length - (dot < length ? dot + 1 : length) <= 3 &&
       !(dot < length && dot + 1 == length)) {
        int body_case = fatvol_case_of(name, 0, dot);
        int ext_case = dot < length ? fatvol_case_of(name, dot + 1, length) : 0;
        // Mixed case within one part cannot be expressed by the two case bits, so such a name
        // needs a generated short name.
        if(body_case != 3 && ext_case != 3) {
            // The extension goes to bytes 8 to 10, so "readme.txt" becomes "README  TXT".
            for(uint32_t i = 0; i < dot; i++) sfn[i] = (uint8_t)fatvol_upcase(name[i]);
            for(uint32_t i = dot + 1; i < length; i++) sfn[8 + i - dot - 1] = (uint8_t)fatvol_upcase(name[i]);
            if(sfn[0] == 0xE5) sfn[0] = 0x05;
            // 0x08 marks an all-lower body and 0x10 an all-lower extension. Upper case or no
            // letters leaves the bit clear.
            if(body_case == 2) *case_bits |= 0x08;
            if(ext_case == 2) *case_bits |= 0x10;
            return true;
        }
    }
    // The basis of a generated short name.
    uint32_t start = 0;
    while(start < length && (name[start] == '.' || name[start] == ' ')) start++;
    // The extension follows the last dot after the leading dots and spaces. With no dot, last_dot
    // stays at length and the extension loop never runs.
    uint32_t last_dot = length;
    for(uint32_t i = start; i < length; i++) {
        if(name[i] == '.') last_dot = i;
    }
    uint32_t o = 0;
    // Keeps up to 8 units before the last dot, dropping dots and spaces and putting '_' for
    // anything else not allowed. "my file.tar.gz" gives the body "MYFILETA" and the extension
    // "GZ".
    for(uint32_t i = start; i < last_dot && o < 8; i++) {
        uint16_t c = name[i];
        if(c == '.' || c == ' ') continue;
        c = fatvol_upcase(c);
        sfn[o++] = fatvol_sfn_char(c) ? (uint8_t)c : '_';
    }
    // A body with nothing kept still needs one character.
    if(o == 0) sfn[o++] = '_';
    o = 8;
    // The extension always starts at byte 8, however short the body is.
    for(uint32_t i = last_dot + 1; i < length && o < 11; i++) {
        uint16_t c = name[i];
        if(c == ' ') continue;
        c = fatvol_upcase(c);
        sfn[o++] = fatvol_sfn_char(c) ? (uint8_t)c : '_';
    }
    return false;
}

// Appends "~n" to the basis, cutting the body so the whole fits in 8 bytes: n=3 turns "MYFILETA"
// into "MYFILE~3". For n above 4, the body keeps at most 2 characters plus 4 hex digits, and n
// restarts from 1.
void fatvol_sfn_tail(uint8_t* sfn, uint32_t n, const uint16_t* name, uint32_t length) {
    uint32_t body = 8;
    while(body > 0 && sfn[body - 1] == ' ') body--;
    char tail[12];
    size_t tail_length = 0;
    if(n > 4) {
        // Past the first few numbers the basis gets a hash of the long name, so that
        // a directory of similar names does not try every number in turn.
        uint32_t h = 0;
        // Wraps modulo 2^32; only the low 16 bits survive after n is added, so each n gives other
        // hex digits.
        for(uint32_t i = 0; i < length; i++) h = h * 31 + name[i];
        h = (h + n) & 0xFFFF;
        static const char hex[] = "0123456789ABCDEF";
        if(body > 2) body = 2;
        for(int i = 3; i >= 0; i--) sfn[body++] = (uint8_t)hex[(h >> (i * 4)) & 0xF];
        // The digit only changes every 65536 values of n; n=5 gives 1, so the hex digits carry the
        // difference.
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
    // The tail always fits whole, and the body gives way to it.
    if(body + tail_length > 8) body = 8 - (uint32_t)tail_length;
    memset(sfn + body, ' ', 8 - body);
    memcpy(sfn + body, tail, tail_length);
}

// The up-case table written by make-file-system, compressed as the standard one is:
// identity runs of 512 characters or more are stored as 0xFFFF and their length,
// everything else one character at a time.
size_t fatvol_upcase_table(uint8_t* out, size_t size) {
    // With out null or too small nothing is written, but o still counts, so the return value is
    // always the full size. A caller can size a buffer with a null out first.
    size_t o = 0;
    uint32_t c = 0;
    while(c < 0x10000) {
        uint32_t run = 0;
        while(c + run < 0x10000 && fatvol_upcase((uint16_t)(c + run)) == c + run) run++;
        // A run of 512 identity characters takes 4 bytes instead of 1024. Runs of 0xFFFF or more
        // are written one character at a time instead.
        if(run >= 512 && run < 0xFFFF) {
            if(out && o + 4 <= size) {
                fatvol_st16(out + o, 0xFFFF);
                fatvol_st16(out + o + 2, (uint16_t)run);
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
