/*
 * Draws the registered panels live at the top of a terminal while the log scrolls below them.
 * layout gives each panel a reduction factor and a top line, and sets the scroll region under the
 * view. Every panel change marks the view dirty and calls draw, which throttles and then redraws
 * all panels from render's escape text. finish forces a last draw and gives the whole screen back
 * to the log.
 */
#include "panel/sim_view.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {
constexpr auto kMinWallInterval = std::chrono::milliseconds(33);
constexpr unsigned kLogRowsKept = 8; // lines left to the log at least

// The front panel first, then the others in registration order.
std::vector<const SimPanel*> ordered_panels() {
    std::vector<const SimPanel*> list(sim_panel_list().begin(), sim_panel_list().end());
    std::stable_sort(list.begin(), list.end(),
                     [](const SimPanel* a, const SimPanel* b) { return a->name == "front" && b->name != "front"; });
    return list;
}

void write_all(int fd, const std::string& text) {
    size_t done = 0;
    while(done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // Partial writes are continued. On an error or a zero-byte write, the rest of the text is
        // dropped.
        if(n <= 0) return;
        done += size_t(n);
    }
}

uint32_t averaged(const SimPanel& panel, unsigned factor, unsigned x, unsigned y) {
    if(factor == 1) return panel.pixels[size_t(y) * panel.width + x];
    unsigned r = 0, g = 0, b = 0, n = 0;
    // Blocks are clipped at the right and bottom edges. For example, at factor 3 on a 128-wide
    // panel, column 42 averages panel columns 126 and 127 only.
    for(unsigned dy = 0; dy < factor && y * factor + dy < panel.height; dy++)
        for(unsigned dx = 0; dx < factor && x * factor + dx < panel.width; dx++) {
            uint32_t p = panel.pixels[size_t(y * factor + dy) * panel.width + x * factor + dx];
            r += p >> 16 & 0xFF;
            g += p >> 8 & 0xFF;
            b += p & 0xFF;
            n++;
        }
    if(n == 0) return 0;
    return (r / n) << 16 | (g / n) << 8 | (b / n);
}

void colour(std::string& out, bool foreground, uint32_t rgb) {
    char text[32];
    std::snprintf(text, sizeof(text), "\033[%d;2;%u;%u;%um", foreground ? 38 : 48, rgb >> 16 & 0xFF, rgb >> 8 & 0xFF,
                  rgb & 0xFF);
    out += text;
}
} // namespace

std::string SimView::render(const SimPanel& panel, unsigned factor, unsigned top) {
    std::string out;
    const unsigned w = (panel.width + factor - 1) / factor;
    const unsigned h = (panel.height + factor - 1) / factor;
    char title[160];
    std::snprintf(title, sizeof(title), "\033[%u;1H\033[0m\033[1m%s\033[0m %ux%u%s, %llu frames%s\033[K", top,
                  panel.name.c_str(), panel.width, panel.height, factor > 1 ? " (reduced)" : "",
                  static_cast<unsigned long long>(panel.frames), panel.torn_frames ? ", torn frames!" : "");
    out += title;
    // Each text line shows two rows: an upper half block in the upper row's colour over a
    // background of the lower row's colour. With an odd h, the last line's lower half is black.
    for(unsigned line = 0; line < (h + 1) / 2; line++) {
        char move[24];
        std::snprintf(move, sizeof(move), "\033[%u;1H", top + 1 + line);
        out += move;
        // ~0u matches no 24-bit colour, so the first cell sets both colours. Later cells emit a
        // colour only when it changes.
        uint32_t fg = ~0u, bg = ~0u;
        for(unsigned x = 0; x < w; x++) {
            const uint32_t upper = averaged(panel, factor, x, line * 2);
            const uint32_t lower = line * 2 + 1 < h ? averaged(panel, factor, x, line * 2 + 1) : 0;
            if(upper != fg) colour(out, true, fg = upper);
            if(lower != bg) colour(out, false, bg = lower);
            out += "\u2580"; // upper half block
        }
        out += "\033[0m\033[K";
    }
    return out;
}

bool SimView::start(int fd) {
    if(!isatty(fd)) return false;
    fd_ = fd;
    winsize size{};
    if(ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
        rows_ = size.ws_row;
        cols_ = size.ws_col;
    }
    active_ = true;
    observer_ = sim_panel_add_observer([this](const SimPanel& panel, uint64_t time_us) { on_change(panel, time_us); });
    layout();
    return true;
}

void SimView::layout() {
    placements_.clear();
    laid_out_panels_ = sim_panel_list().size();
    // Panels may use all but 8 rows, or just 1 row on a terminal of 8 rows or fewer.
    const unsigned budget = rows_ > kLogRowsKept ? rows_ - kLogRowsKept : 1;
    unsigned top = 1;
    for(const SimPanel* panel : ordered_panels()) {
        unsigned factor = 1;
        auto lines = [&](unsigned f) { return ((panel->height + f - 1) / f + 1) / 2 + 1; };
        // For a 128x64 panel on an 80x24 terminal the budget is 16 lines. Factor 1 is too wide,
        // factor 2 needs 17 lines, and factor 3 is 43 wide in 12 lines and fits. The factor stops
        // growing at the panel's width even if the panel still does not fit.
        while((panel->width + factor - 1) / factor > cols_ || top - 1 + lines(factor) > budget) {
            if(factor >= panel->width) break;
            factor++;
        }
        placements_.push_back({panel, factor, top});
        top += lines(factor);
    }
    view_rows_ = top - 1;
    // The log scrolls in the lines below the view.
    std::string setup = "\033[2J";
    char region[48];
    // Clears the screen, limits scrolling to the lines below the view, and puts the cursor on the
    // last line for the log.
    std::snprintf(region, sizeof(region), "\033[%u;%ur\033[%u;1H", view_rows_ + 1, rows_, rows_);
    setup += region;
    write_all(fd_, setup);
    dirty_ = true;
}

void SimView::on_change(const SimPanel&, uint64_t) {
    dirty_ = true;
    draw(false);
}

void SimView::draw(bool force) {
    if(!active_ || !dirty_) return;
    if(sim_panel_list().size() != laid_out_panels_) layout();
    auto now = std::chrono::steady_clock::now();
    double fastest = 0;
    for(const SimPanel* p : sim_panel_list()) fastest = std::max(fastest, p->refresh_hz);
    auto device_interval = std::chrono::duration<double>(fastest > 0 ? 1.0 / fastest : 0.0);
    // Unforced draws wait at least 33 ms and at least one period of the fastest panel. A skipped
    // change stays dirty until a later change or finish draws it.
    if(!force && (now - last_draw_ < kMinWallInterval || now - last_draw_ < device_interval)) return;
    last_draw_ = now;
    dirty_ = false;
    // Flushing stdout first lets pending log text reach the terminal before the cursor is saved.
    std::fflush(stdout);
    std::string out = "\0337"; // keep the log's cursor
    for(const Placement& p : placements_) out += render(*p.panel, p.factor, p.top);
    out += "\0338";
    write_all(fd_, out);
}

void SimView::finish() {
    if(!active_) return;
    dirty_ = true;
    draw(true);
    if(observer_) sim_panel_remove_observer(observer_);
    observer_ = 0;
    char reset[32];
    std::snprintf(reset, sizeof(reset), "\033[r\033[%u;1H", rows_);
    write_all(fd_, reset);
    active_ = false;
}
