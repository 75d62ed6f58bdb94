// Scriptable stand-in for libass, loaded by the extension in place of the real
// library so tests can force results libass never produces on demand and can
// check exactly how the module drives the API. Driven by two env vars:
//   QUORVANE_FAKE_SCRIPT  text file with the behaviour (see tests/fakelib.py)
//   QUORVANE_FAKE_LOG     every call is appended here, one line per call
// It defines every entry point of the module's list (src/libass/entry_points.hpp);
// tests/fakelib.py exports them from that list, leaving out any a test asks it to.

#include "libass/entry_points.hpp"

#include <ass/ass.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------- script

struct ImageSpec {
    // One scripted image; ass_render_frame copies these numbers into an ASS_Image unchanged, so
    // negative or oversized values reach the caller exactly as scripted.
    int w = 0, h = 0, stride = 0, type = 0, dst_x = 0, dst_y = 0;
    uint32_t color = 0;
    // Null gives a null bitmap pointer, Tiny points at the shared 64-byte tiny_bitmap whatever w,
    // h and stride say, Fill allocates stride*h bytes all set to fill, and Bytes allocates exactly
    // the listed bytes.
    enum { Null, Tiny, Fill, Bytes } bitmap = Null;
    unsigned char fill = 0;
    std::vector<unsigned char> bytes;
};

// The script is parsed afresh from the file by each call that consults it, so a test can rewrite
// the file between calls; an unset variable or unreadable file leaves every member at these
// defaults.
struct Script {
    int version = LIBASS_VERSION;
    // Each flag makes the named init or read call return NULL.
    bool library_init_null = false, renderer_init_null = false, read_memory_null = false;
    // Feature ids for which ass_track_set_feature returns -1; ids accumulate over all refuse
    // lines.
    std::set<int> refused;
    // Written to *detect_change on every render that finds a registered renderer and track.
    int change = 0;
    std::vector<ImageSpec> images;
    int meet_count = 0, meet_ms = 0;  // no meeting point while meet_count is 0
};

// Aborting makes a malformed script fail the test process at once instead of running with
// defaults.
[[noreturn]] void bad_script(const std::string &line) {
    std::fprintf(stderr, "fake_libass: bad script line: %s\n", line.c_str());
    std::abort();
}

// strtoll with base 0 takes decimal, 0x hex and leading-zero octal: "0x1F" gives 31, while "",
// "12a" or an out-of-range value (errno set) abort.
long long number(const std::string &tok, const std::string &line) {
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(tok.c_str(), &end, 0);
    if (tok.empty() || *end || errno) bad_script(line);
    return v;
}

// Narrows to the 32-bit range, so "4294967295" aborts rather than wrapping.
int int_of(const std::string &tok, const std::string &line) {
    long long v = number(tok, line);
    if (v < INT32_MIN || v > INT32_MAX) bad_script(line);
    return static_cast<int>(v);
}

// Reads exactly eight tokens after "image": w h stride type color dst_x dst_y bitmap; fewer abort,
// and tokens past the eighth are not read.
ImageSpec parse_image(std::istringstream &in, const std::string &line) {
    std::string t[8];
    for (auto &s : t)
        if (!(in >> s)) bad_script(line);
    ImageSpec im;
    im.w = int_of(t[0], line);
    im.h = int_of(t[1], line);
    im.stride = int_of(t[2], line);
    im.type = int_of(t[3], line);
    long long color = number(t[4], line);
    // Colour accepts 0 to 0xFFFFFFFF, so -1 aborts instead of wrapping.
    if (color < 0 || color > UINT32_MAX) bad_script(line);
    im.color = static_cast<uint32_t>(color);
    im.dst_x = int_of(t[5], line);
    im.dst_y = int_of(t[6], line);
    const std::string &b = t[7];
    if (b == "null") {
        im.bitmap = ImageSpec::Null;
    } else if (b == "tiny") {
        im.bitmap = ImageSpec::Tiny;
    } else if (b.starts_with("fill=")) {
        long long f = number(b.substr(5), line);
        if (f < 0 || f > 255) bad_script(line);
        im.bitmap = ImageSpec::Fill;
        im.fill = static_cast<unsigned char>(f);
    } else if (b.starts_with("hex=") && b.size() % 2 == 0) {
        im.bitmap = ImageSpec::Bytes;
        for (size_t i = 4; i < b.size(); i += 2)
            im.bytes.push_back(static_cast<unsigned char>(int_of("0x" + b.substr(i, 2), line)));
    } else {
        bad_script(line);
    }
    return im;
}

// Later lines overwrite earlier ones except refuse, which accumulates, and image, which appends; a
// known key missing its argument falls through to bad_script.
[[maybe_unused]] Script load_script() {
    Script sc;
    const char *path = std::getenv("QUORVANE_FAKE_SCRIPT");
    std::ifstream file(path ? path : "");
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream in(line);
        std::string key, tok;
        // A line whose first token starts with '#' is a comment, and blank or all-space lines fail
        // the read and are skipped.
        if (!(in >> key) || key[0] == '#') continue;
        if (key == "version" && in >> tok) {
            sc.version = int_of(tok, line);
        } else if (key == "null" && in >> tok) {
            if (tok == "library_init") sc.library_init_null = true;
            else if (tok == "renderer_init") sc.renderer_init_null = true;
            else if (tok == "read_memory") sc.read_memory_null = true;
            else bad_script(line);
        } else if (key == "refuse") {
            while (in >> tok) sc.refused.insert(int_of(tok, line));
        } else if (key == "change" && in >> tok) {
            sc.change = int_of(tok, line);
        } else if (key == "image") {
            sc.images.push_back(parse_image(in, line));
        } else if (key == "meet" && in >> tok) {
            sc.meet_count = int_of(tok, line);
            // meet needs a count of at least one followed by a wait in milliseconds.
            if (!(in >> tok) || sc.meet_count < 1) bad_script(line);
            sc.meet_ms = int_of(tok, line);
        } else {
            bad_script(line);
        }
    }
    return sc;
}

// ---------------------------------------------------------------- handles

// A registry lets a stale or foreign pointer be logged as such instead of
// being dereferenced.
enum class Kind { Library, Renderer, Track };
// The name, such as "renderer#2", is logged in place of the address so logs compare equal across
// runs.
struct Handle { Kind kind; std::string name; };

// Each Call holds it for its whole life, so the registry and log lines never interleave.
std::mutex mu;  // the module may call in from several threads at once
std::map<const void *, Handle> live;
// Counters are never reset, so numbering continues across done and init: a second renderer is
// renderer#2 even after the first is gone.
int counters[3];

const char *const kind_names[] = {"library", "renderer", "track"};

// Registers the new object under the next number for its kind; callers run this while a Call holds
// mu.
template <class T> T *make(Kind kind) {
    T *p = new T{};
    int n = ++counters[static_cast<int>(kind)];
    live[p] = {kind, std::string(kind_names[static_cast<int>(kind)]) + "#" + std::to_string(n)};
    return p;
}

// Returns the pointer only if it is registered with this kind; a freed, foreign or other-kind
// pointer gives null, so the done functions skip deleting it.
template <class T> T *lookup(const void *p, Kind kind) {
    auto it = live.find(p);
    return it != live.end() && it->second.kind == kind ? static_cast<T *>(const_cast<void *>(p)) : nullptr;
}

// ---------------------------------------------------------------- log

uint32_t crc32(const void *data, size_t n) {
    // Built once, on the first call, as a function-local static.
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    // Running value starts at all ones and is inverted again at the end.
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) c = table[(c ^ static_cast<const unsigned char *>(data)[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Opening, appending and closing per line puts every line in the file immediately; an unset
// variable disables logging and a failed open drops the line.
void append_log(std::string line) {
    const char *path = std::getenv("QUORVANE_FAKE_LOG");
    if (!path) return;
    line += '\n';
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
}

// One log line; holds the lock for the whole call and writes when it ends.
class Call {
public:
    // The lock is taken before anything is recorded; lock_ is declared before line_, so it is
    // released only after the destructor body has written the line.
    explicit Call(const char *name) : lock_(mu), line_(name) {}
    ~Call() { append_log(std::move(line_)); }

    Call &i(long long v) { return tok(std::to_string(v)); }
    Call &d(double v) {
        char buf[64];
        // %a prints the exact binary value, e.g. 1.0 logs as d:0x1p+0, so tests compare doubles
        // bit for bit.
        std::snprintf(buf, sizeof buf, "d:%a", v);
        return tok(buf);
    }
    // Bytes above space and below 0x7f other than '%' are kept and the rest become %XX: "a b%"
    // logs as s:a%20b%25 and an empty string as s:.
    Call &s(const char *v) {
        if (!v) return tok("null");
        std::string out = "s:";
        for (const char *p = v; *p; p++) {
            auto c = static_cast<unsigned char>(*p);
            if (c > 0x20 && c < 0x7f && c != '%') {
                out += static_cast<char>(c);
            } else {
                char esc[4];
                std::snprintf(esc, sizeof esc, "%%%02X", c);
                out += esc;
            }
        }
        return tok(out);
    }
    // An unregistered pointer logs as "invalid" rather than being dereferenced.
    Call &h(const void *p) {
        if (!p) return tok("null");
        auto it = live.find(p);
        return tok(it == live.end() ? "invalid" : it->second.name);
    }
    Call &ptr(const void *p) { return tok(p ? "ptr" : "null"); }
    // Null data logs "null" and a negative length is checksummed as zero bytes.
    Call &crc(const void *p, long long n) { return p ? i(crc32(p, n > 0 ? n : 0)) : tok("null"); }

    // Appends "->" and the result, then returns it, giving lines like "ass_renderer_init library#1
    // -> renderer#1".
    template <class T> T ret_h(T p) { tok("->"); h(p); return p; }
    int ret_i(int v) { tok("->"); i(v); return v; }

private:
    Call &tok(const std::string &t) { line_ += ' '; line_ += t; return *this; }
    std::lock_guard<std::mutex> lock_;
    std::string line_;
};

// ---------------------------------------------------------------- meeting point

// Calls wait here before they take `mu`, so that several can be inside the
// fake at once; `meetings` counts the times `meet_count` of them were.
std::mutex meet_mu;
std::condition_variable meet_cv;
int meet_waiting = 0;
// Counts completed gatherings; a waiter compares it with the value it saw on arrival.
long meetings = 0;

// Logs "meet", joins the waiters, and leaves when a gathering completes, meet_ms passes or the
// script drops meet; "met" then logs 1 or 0. With "meet 2 500", the first render waits until the
// second arrives and both log 1.
void meet(const void *renderer, const Script &sc) {
    // A temporary Call, so mu is taken and released within this statement and not held while
    // waiting.
    Call("meet").h(renderer);
    bool met = false;
    {
        std::unique_lock<std::mutex> lock(meet_mu);
        const long before = meetings;
        // Any arrival that finds at least meet_count waiting, itself included, completes a
        // gathering and wakes all waiters.
        if (++meet_waiting >= sc.meet_count) {
            ++meetings;
            meet_cv.notify_all();
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(sc.meet_ms);
        // The script is read again now and then: dropping the directive lets every waiting call go.
        while (meetings == before && std::chrono::steady_clock::now() < deadline && load_script().meet_count)
            meet_cv.wait_for(lock, std::chrono::milliseconds(10));
        met = meetings != before;
        // Leaving decrements the count so it holds only those still waiting for the next
        // gathering.
        --meet_waiting;
    }
    Call("met").h(renderer).ret_i(met);
}

// These lines bracket every call in the log with the moments the library is mapped and unmapped.
__attribute__((constructor)) void on_load() { append_log("load"); }
__attribute__((destructor)) void on_unload() { append_log("unload"); }

}  // namespace

// ---------------------------------------------------------------- objects

struct ass_library { int unused; };

struct ass_renderer {
    // The current frame's images stay valid until the next render or done.
    std::vector<ASS_Image> images;
    // Owned bitmaps of the current frame; cleared on each render, which frees the previous
    // frame's.
    std::vector<std::unique_ptr<unsigned char[]>> bitmaps;
};

namespace {
// ass_render_frame copies sizeof(int) bytes into type, so the sizes must match.
static_assert(sizeof(ASS_Image::type) == sizeof(int), "the fake scripts an image's type as an int");
[[maybe_unused]] unsigned char tiny_bitmap[64];

// Owned buffers go into r->bitmaps and live until the next render on that renderer or its
// deletion.
[[maybe_unused]] unsigned char *make_bitmap(ass_renderer *r, const ImageSpec &im) {
    size_t n = 0;
    switch (im.bitmap) {
    case ImageSpec::Null: return nullptr;
    case ImageSpec::Tiny: return tiny_bitmap;
    case ImageSpec::Bytes: n = im.bytes.size(); break;
    case ImageSpec::Fill:
        // Negative stride or height would wrap the size product, so the process aborts.
        if (im.stride < 0 || im.h < 0) {
            std::fprintf(stderr, "fake_libass: fill needs stride, h >= 0\n");
            std::abort();
        }
        // E.g. stride 8 and h 3 give 24 bytes.
        n = static_cast<size_t>(im.stride) * static_cast<size_t>(im.h);
        break;
    }
    // Exactly n bytes, so a sanitizer catches any read past the bitmap.
    auto &buf = r->bitmaps.emplace_back(new unsigned char[n]);
    if (im.bitmap == ImageSpec::Fill) std::memset(buf.get(), im.fill, n);
    else if (n) std::memcpy(buf.get(), im.bytes.data(), n);
    return buf.get();
}
}  // namespace

// ---------------------------------------------------------------- exports

extern "C" {

// Returns the scripted version, which defaults to LIBASS_VERSION of the headers this is built
// against.
int ass_library_version(void) {
    Call c("ass_library_version");
    return c.ret_i(load_script().version);
}

ASS_Library *ass_library_init(void) {
    // The script is read before the Call takes mu.
    bool fail = load_script().library_init_null;
    Call c("ass_library_init");
    return c.ret_h(fail ? nullptr : make<ASS_Library>(Kind::Library));
}

// The handle is logged before the lookup, so a second done on the same pointer logs "invalid" and
// deletes nothing.
void ass_library_done(ASS_Library *lib) {
    Call c("ass_library_done");
    c.h(lib);
    if (lookup<ASS_Library>(lib, Kind::Library)) {
        live.erase(lib);
        delete lib;
    }
}

ASS_Renderer *ass_renderer_init(ASS_Library *lib) {
    bool fail = load_script().renderer_init_null;
    Call c("ass_renderer_init");
    c.h(lib);
    return c.ret_h(fail ? nullptr : make<ASS_Renderer>(Kind::Renderer));
}

void ass_renderer_done(ASS_Renderer *r) {
    Call c("ass_renderer_done");
    c.h(r);
    if (lookup<ASS_Renderer>(r, Kind::Renderer)) {
        live.erase(r);
        delete r;
    }
}

// Logs the size, a CRC of the contents and the codepage; returns NULL when scripted, for null
// data, or for data beginning "REJECT".
ASS_Track *ass_read_memory(ASS_Library *lib, char *buf, size_t size, char *codepage) {
    bool fail = load_script().read_memory_null;
    Call c("ass_read_memory");
    c.h(lib).i(static_cast<long long>(size)).crc(buf, static_cast<long long>(size)).s(codepage);
    if (fail || !buf || (size >= 6 && std::memcmp(buf, "REJECT", 6) == 0))
        return c.ret_h<ASS_Track *>(nullptr);
    // Value-initialised, so every other ASS_Track member is zero.
    auto *t = make<ASS_Track>(Kind::Track);
    t->library = lib;
    return c.ret_h(t);
}

void ass_free_track(ASS_Track *track) {
    Call c("ass_free_track");
    c.h(track);
    if (lookup<ASS_Track>(track, Kind::Track)) {
        live.erase(track);
        delete track;
    }
}

void ass_add_font(ASS_Library *lib, const char *name, const char *data, int size) {
    Call("ass_add_font").h(lib).s(name).i(size).crc(data, size);
}

void ass_set_fonts(ASS_Renderer *r, const char *default_font, const char *default_family, int dfp,
                   const char *config, int update) {
    Call("ass_set_fonts").h(r).s(default_font).s(default_family).i(dfp).s(config).i(update);
}

void ass_set_frame_size(ASS_Renderer *r, int w, int h) { Call("ass_set_frame_size").h(r).i(w).i(h); }

void ass_set_storage_size(ASS_Renderer *r, int w, int h) { Call("ass_set_storage_size").h(r).i(w).i(h); }

void ass_set_margins(ASS_Renderer *r, int t, int b, int l, int rt) {
    Call("ass_set_margins").h(r).i(t).i(b).i(l).i(rt);
}

void ass_set_use_margins(ASS_Renderer *r, int use) { Call("ass_set_use_margins").h(r).i(use); }

void ass_set_pixel_aspect(ASS_Renderer *r, double par) { Call("ass_set_pixel_aspect").h(r).d(par); }

// The meeting happens before the Call, so waiting renders do not hold mu; an unregistered renderer
// or track logs "-> 0", returns NULL and leaves *detect_change unwritten.
ASS_Image *ass_render_frame(ASS_Renderer *r, ASS_Track *track, long long now, int *detect_change) {
    Script sc = load_script();
    if (sc.meet_count) meet(r, sc);
    Call c("ass_render_frame");
    c.h(r).h(track).i(now).ptr(detect_change);
    auto *rp = lookup<ASS_Renderer>(r, Kind::Renderer);
    if (!rp || !lookup<ASS_Track>(track, Kind::Track)) {
        c.ret_i(0);
        return nullptr;
    }
    if (detect_change) *detect_change = sc.change;
    // Replacing the vector invalidates the previous frame's image pointers.
    rp->images.assign(sc.images.size(), ASS_Image{});
    rp->bitmaps.clear();
    for (size_t i = 0; i < sc.images.size(); i++) {
        const ImageSpec &im = sc.images[i];
        ASS_Image &out = rp->images[i];
        out.w = im.w;
        out.h = im.h;
        out.stride = im.stride;
        out.bitmap = make_bitmap(rp, im);
        out.color = im.color;
        out.dst_x = im.dst_x;
        out.dst_y = im.dst_y;
        // Images are chained in script order, and the last has next set to null.
        out.next = i + 1 < sc.images.size() ? &rp->images[i + 1] : nullptr;
        // Copied as bytes so any scripted int, even one outside the enum, is stored unconverted.
        std::memcpy(&out.type, &im.type, sizeof(int));  // any int, even outside the enum
    }
    c.ret_i(static_cast<int>(sc.images.size()));
    // No scripted images means a null list, while the log still records the count.
    return sc.images.empty() ? nullptr : rp->images.data();
}

void ass_set_fonts_dir(ASS_Library *lib, const char *dir) { Call("ass_set_fonts_dir").h(lib).s(dir); }

void ass_set_extract_fonts(ASS_Library *lib, int extract) { Call("ass_set_extract_fonts").h(lib).i(extract); }

// A refused feature returns -1, others 0, with the enable value only logged.
int ass_track_set_feature(ASS_Track *track, ASS_Feature feature, int enable) {
    bool refused = load_script().refused.count(feature) > 0;
    Call c("ass_track_set_feature");
    c.h(track).i(feature).i(enable);
    return c.ret_i(refused ? -1 : 0);
}

void ass_set_font_scale(ASS_Renderer *r, double scale) { Call("ass_set_font_scale").h(r).d(scale); }

void ass_set_line_spacing(ASS_Renderer *r, double spacing) { Call("ass_set_line_spacing").h(r).d(spacing); }

void ass_set_line_position(ASS_Renderer *r, double pos) { Call("ass_set_line_position").h(r).d(pos); }

void ass_set_hinting(ASS_Renderer *r, ASS_Hinting ht) { Call("ass_set_hinting").h(r).i(ht); }

void ass_set_shaper(ASS_Renderer *r, ASS_ShapingLevel level) { Call("ass_set_shaper").h(r).i(level); }

void ass_set_selective_style_override_enabled(ASS_Renderer *r, int bits) {
    Call("ass_set_selective_style_override_enabled").h(r).i(bits);
}

// Logs every ASS_Style member in field-list order, then treat_fontname_as_pattern, Blur and
// Justify; a null style logs "null".
void ass_set_selective_style_override(ASS_Renderer *r, ASS_Style *st) {
    Call c("ass_set_selective_style_override");
    c.h(r);
    if (!st) {
        c.ptr(st);
        return;
    }
    c.s(st->Name).s(st->FontName).d(st->FontSize);
    c.i(st->PrimaryColour).i(st->SecondaryColour).i(st->OutlineColour).i(st->BackColour);
    c.i(st->Bold).i(st->Italic).i(st->Underline).i(st->StrikeOut);
    c.d(st->ScaleX).d(st->ScaleY).d(st->Spacing).d(st->Angle);
    c.i(st->BorderStyle).d(st->Outline).d(st->Shadow);
    c.i(st->Alignment).i(st->MarginL).i(st->MarginR).i(st->MarginV).i(st->Encoding);
    c.i(st->treat_fontname_as_pattern).d(st->Blur).i(st->Justify);
}

}  // extern "C"

// Refers to every listed entry point, so that one the fake lacks fails its
// link (the build uses -z defs) rather than a test.
#define FAKE_LISTED(name) reinterpret_cast<const void *>(&::name),
// The used attribute keeps the array from being discarded, so every reference it holds reaches the
// linker.
[[gnu::used]] static const void *const listed_entry_points[] = {QUORVANE_LIBASS_ENTRY_POINTS(FAKE_LISTED)};
#undef FAKE_LISTED
