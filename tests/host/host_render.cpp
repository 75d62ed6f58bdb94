// Reference host: links libass the ordinary way and makes a fixed sequence of
// calls, so the module's layers can be compared with a plain libass program.
//
//   host_render INPUT OUTPUT       render every request, write frames to OUTPUT
//   host_render --bench N INPUT    N render calls cycling through the requests,
//                                  print mean ns per call on stdout
//
// INPUT is written by tests/hostlib.py: one record per line, space separated.
// Strings are "-" (NULL) or "=" followed by hex bytes; doubles are the 16 hex
// digits of their IEEE-754 bits so NaN payloads and -0.0 survive. The style
// and override records hold the fields of src/style/*_fields.hpp in list order.

#include "style/ass_style_fields.hpp"
#include "style/render_style_fields.hpp"

#include <ass/ass.h>

#include <bit>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

using OptStr = std::optional<std::string>;

// Exit codes: 2 for usage or input, 3 when the track is rejected, 4 for libass init or allocation,
// 5 for output.
[[noreturn]] void die(int code, const std::string &msg) {
    std::fprintf(stderr, "host_render: %s\n", msg.c_str());
    std::exit(code);
}

struct Override {
    // Text fields are stored as strings and turned into fresh C strings for each call.
    std::vector<std::string> texts;  // the text fields, in list order
    // Holds the non-text members read from the record; its char* members are not assigned during
    // parsing.
    ASS_Style fields{};              // string members stay NULL until the call
};

// A field's storage here, by its kind in the list.
using real_field = double;
using i32_field = int;
using u32_field = std::uint32_t;
using object_field = std::optional<Override>;  // given by an "override" record of its own

// Arithmetic kinds take the list default converted to their type; the object kind starts empty
// whatever its listed default.
template <class T, class V> T initial(V value) {
    if constexpr (std::is_arithmetic_v<T>) return static_cast<T>(value);
    else return T{};
}

// One member per RenderStyle row, typed by kind and initialised to the row's default, so a request
// without a style record renders with those defaults.
struct Style {
#define HOST_MEMBER(name, kind, value, ...) kind##_field name = initial<kind##_field>(value);
    QUORVANE_RENDER_STYLE_FIELDS(HOST_MEMBER)
#undef HOST_MEMBER
};

struct Request {
    long long timestamp = 0;
    int frame_w = 0, frame_h = 0, storage_w = 0, storage_h = 0;
    int top = 0, bottom = 0, left = 0, right = 0, use_margins = 0;
    double pixel_aspect = 0.0;
    // Empty unless a style record followed this request.
    std::optional<Style> style;
};

struct Config {
    OptStr fonts_dir;
    int extract_fonts = 0;
    std::vector<std::pair<OptStr, std::string>> fonts;  // name, file path
    std::string doc_path;
    std::vector<std::pair<int, int>> features;
    OptStr default_font, default_family, fontconfig_config;
    // Stays 1 unless a "fonts" record sets it.
    int provider = 1;
    std::vector<Request> requests;
};

// Splits one input line on spaces, runs of them counting as one; any parse error exits with code 2
// naming the line number.
class Fields {
  public:
    Fields(std::string_view line, int lineno) : rest_(line), lineno_(lineno) {}

    // Skips leading spaces and fails when none remain, which is how a short record is caught.
    std::string_view word() {
        while (!rest_.empty() && rest_.front() == ' ') rest_.remove_prefix(1);
        if (rest_.empty()) fail("missing field");
        auto end = rest_.find(' ');
        auto w = rest_.substr(0, end);
        rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end);
        return w;
    }

    // The whole token must parse as T within range: "12x" fails, and so does "99999999999" for
    // int.
    template <class T> T integer() {
        auto w = word();
        T v{};
        auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
        if (ec != std::errc{} || p != w.data() + w.size()) fail("bad integer");
        return v;
    }

    // Exactly 16 hex digits taken as IEEE-754 bits, e.g. 3ff0000000000000 is 1.0.
    double real() {
        auto w = word();
        std::uint64_t bits = 0;
        auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), bits, 16);
        if (ec != std::errc{} || p != w.data() + w.size() || w.size() != 16) fail("bad double");
        return std::bit_cast<double>(bits);
    }

    // "-" is NULL; otherwise '=' plus hex pairs, so "=4142" is "AB" and "=" is an empty string; an
    // odd digit count fails.
    OptStr text() {
        auto w = word();
        if (w == "-") return std::nullopt;
        if (w.empty() || w.front() != '=' || w.size() % 2 == 0) fail("bad string");
        std::string out;
        for (std::size_t i = 1; i < w.size(); i += 2) {
            unsigned byte = 0;
            auto [p, ec] = std::from_chars(w.data() + i, w.data() + i + 2, byte, 16);
            if (ec != std::errc{} || p != w.data() + i + 2) fail("bad string");
            out.push_back(static_cast<char>(byte));
        }
        return out;
    }

    std::string required_text() {
        auto s = text();
        if (!s) fail("string may not be NULL here");
        return *s;
    }

    // Leftover tokens fail, so every record must have exactly its fields.
    void end() {
        while (!rest_.empty() && rest_.front() == ' ') rest_.remove_prefix(1);
        if (!rest_.empty()) fail("trailing fields");
    }

    [[noreturn]] void fail(const char *what) const {
        die(2, "input line " + std::to_string(lineno_) + ": " + what);
    }

  private:
    std::string_view rest_;
    int lineno_;
};

void read(Fields &f, double &v) { v = f.real(); }
void read(Fields &f, int &v) { v = f.integer<int>(); }
void read(Fields &f, std::uint32_t &v) { v = f.integer<std::uint32_t>(); }
// An object field takes no token from the style record; a following override record fills it.
void read(Fields &, std::optional<Override> &) {}
// ASS_Style's char* members queue their text in list order and stay unassigned.
void read(Fields &f, char *&, Override &o) { o.texts.push_back(f.required_text()); }
template <class T> void read(Fields &f, T &v, Override &) { read(f, v); }

// Reads one token per ASS_Style row, each by the type of its ASS_Style member.
Override parse_override(Fields &f) {
    Override o;
#define HOST_READ(name, kind, value, member, ...) read(f, o.fields.member, o);
    QUORVANE_ASS_STYLE_FIELDS(HOST_READ)
#undef HOST_READ
    return o;
}

// Blank lines are skipped; a style needs a preceding request without one, an override needs a
// preceding style without one, and a later doc replaces an earlier one.
Config parse_config(const char *path) {
    std::ifstream in(path);
    if (!in) die(2, std::string("cannot open ") + path);
    Config cfg;
    bool have_doc = false;
    std::string line;
    for (int lineno = 1; std::getline(in, line); ++lineno) {
        if (line.empty()) continue;
        Fields f(line, lineno);
        auto kind = f.word();
        if (kind == "fonts_dir") {
            cfg.fonts_dir = f.text();
        } else if (kind == "extract") {
            cfg.extract_fonts = f.integer<int>();
        } else if (kind == "font") {
            auto name = f.text();
            cfg.fonts.emplace_back(std::move(name), f.required_text());
        } else if (kind == "doc") {
            cfg.doc_path = f.required_text();
            have_doc = true;
        } else if (kind == "feature") {
            int id = f.integer<int>();
            cfg.features.emplace_back(id, f.integer<int>());
        } else if (kind == "fonts") {
            cfg.default_font = f.text();
            cfg.default_family = f.text();
            cfg.provider = f.integer<int>();
            cfg.fontconfig_config = f.text();
        } else if (kind == "request") {
            Request &r = cfg.requests.emplace_back();
            r.timestamp = f.integer<long long>();
            r.frame_w = f.integer<int>();
            r.frame_h = f.integer<int>();
            r.storage_w = f.integer<int>();
            r.storage_h = f.integer<int>();
            r.top = f.integer<int>();
            r.bottom = f.integer<int>();
            r.left = f.integer<int>();
            r.right = f.integer<int>();
            r.use_margins = f.integer<int>();
            r.pixel_aspect = f.real();
        } else if (kind == "style") {
            if (cfg.requests.empty() || cfg.requests.back().style) f.fail("style without request");
            Style &s = cfg.requests.back().style.emplace();
#define HOST_READ(name, ...) read(f, s.name);
            QUORVANE_RENDER_STYLE_FIELDS(HOST_READ)
#undef HOST_READ
        } else if (kind == "override") {
            if (cfg.requests.empty() || !cfg.requests.back().style ||
                cfg.requests.back().style->override_style)
                f.fail("override without style");
            cfg.requests.back().style->override_style = parse_override(f);
        } else {
            f.fail("unknown record");
        }
        f.end();
    }
    if (!have_doc) die(2, "input has no doc record");
    return cfg;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die(2, "cannot open " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const char *c_str_or_null(const OptStr &s) { return s ? s->c_str() : nullptr; }

struct Layer {
    std::int32_t w, h, dst_x, dst_y;
    std::uint32_t color;
    std::int32_t type;
    std::size_t offset;
};

// Buffers keep their capacity between frames so the benchmark loop does not
// allocate once warmed up.
struct Frame {
    std::int32_t change = 0;
    std::vector<Layer> layers;
    std::vector<unsigned char> pixels;
};

// Packed layers drop the stride, so a layer takes w*h bytes, or none when either dimension is not
// positive.
std::size_t packed_size(const ASS_Image *img) {
    return img->w > 0 && img->h > 0 ? std::size_t(img->w) * std::size_t(img->h) : 0;
}

// Sums sizes first so pixels grows at most once; e.g. 3x2 then 4x1 get offsets 0 and 6, total 10;
// pixels never shrinks, so bytes past the total may be from an earlier frame.
void pack(const ASS_Image *head, int change, Frame &out) {
    out.change = change;
    out.layers.clear();
    std::size_t total = 0;
    for (const ASS_Image *img = head; img; img = img->next) total += packed_size(img);
    if (out.pixels.size() < total) out.pixels.resize(total);
    std::size_t offset = 0;
    for (const ASS_Image *img = head; img; img = img->next) {
        out.layers.push_back({img->w, img->h, img->dst_x, img->dst_y, img->color,
                              static_cast<std::int32_t>(img->type), offset});
        // An empty layer is still recorded with its offset but has no bytes copied.
        if (packed_size(img) == 0) continue;
        // Row by row: the last row of an ASS_Image is not padded to stride.
        for (int r = 0; r < img->h; ++r)
            std::memcpy(out.pixels.data() + offset + std::size_t(r) * std::size_t(img->w),
                        img->bitmap + std::ptrdiff_t(r) * img->stride, std::size_t(img->w));
        offset += packed_size(img);
    }
}

char *dup_or_die(const std::string &s) {
    char *p = strdup(s.c_str());
    if (!p) die(4, "out of memory");
    return p;
}

// Values outside the enums are passed through unchanged, as a C caller would;
// later parameters get zero, libass's default.
template <class P, class... Rest, class V>
void set(void (*setter)(ASS_Renderer *, P, Rest...), ASS_Renderer *renderer, V value) {
    // Converts the stored value to the setter's first parameter type.
    setter(renderer, static_cast<P>(value), Rest{}...);
}

// Copies the parsed fields, gives each char* member a fresh C string in list order, sets
// treat_fontname_as_pattern to 0, calls the setter, then frees the strings.
void set(void (*setter)(ASS_Renderer *, ASS_Style *), ASS_Renderer *renderer, const std::optional<Override> &o) {
    if (!o) return;
    ASS_Style style = o->fields;
    std::vector<char *> copies;
    // copies.size() is the index of the next text, because each char* member adds exactly one
    // copy.
    auto copy = [&](auto &member) {
        if constexpr (std::is_same_v<std::remove_reference_t<decltype(member)>, char *>)
            member = copies.emplace_back(dup_or_die(o->texts[copies.size()]));
    };
#define HOST_COPY(name, kind, value, member, ...) copy(style.member);
    QUORVANE_ASS_STYLE_FIELDS(HOST_COPY)
#undef HOST_COPY
    style.treat_fontname_as_pattern = 0;
    setter(renderer, &style);
    for (char *copy : copies) std::free(copy);
}

// Geometry setters run first, then the RenderStyle setters in list order, then the render, whose
// images are packed into out.
void render(ASS_Renderer *renderer, ASS_Track *track, const Request &q, Frame &out) {
    static const Style defaults;
    const Style &s = q.style ? *q.style : defaults;
    ass_set_frame_size(renderer, q.frame_w, q.frame_h);
    ass_set_storage_size(renderer, q.storage_w, q.storage_h);
    ass_set_margins(renderer, q.top, q.bottom, q.left, q.right);
    ass_set_use_margins(renderer, q.use_margins);
    ass_set_pixel_aspect(renderer, q.pixel_aspect);
#define HOST_SET(name, kind, value, setter, ...) set(setter, renderer, s.name);
    QUORVANE_RENDER_STYLE_FIELDS(HOST_SET)
#undef HOST_SET
    int change = 0;
    ASS_Image *img = ass_render_frame(renderer, track, q.timestamp, &change);
    pack(img, change, out);
}

// Native byte order: int32 change, uint32 layer count, then per layer six int32 (w, h, dst_x,
// dst_y, color, type) and its w*h pixel bytes; zero-length writes are skipped.
void write_frame(std::FILE *f, const Frame &frame) {
    auto put = [f](const void *p, std::size_t n) {
        if (n && std::fwrite(p, 1, n, f) != n) die(5, "write failed");
    };
    auto count = static_cast<std::uint32_t>(frame.layers.size());
    put(&frame.change, sizeof frame.change);
    put(&count, sizeof count);
    for (const Layer &l : frame.layers) {
        const std::int32_t head[] = {l.w, l.h, l.dst_x, l.dst_y,
                                     static_cast<std::int32_t>(l.color), l.type};
        put(head, sizeof head);
        std::size_t n = l.w > 0 && l.h > 0 ? std::size_t(l.w) * std::size_t(l.h) : 0;
        put(frame.pixels.data() + l.offset, n);
    }
}

}  // namespace

int main(int argc, char **argv) {
    long long bench = 0;
    const char *input = nullptr, *output = nullptr;
    if (argc == 4 && std::strcmp(argv[1], "--bench") == 0) {
        std::string_view n = argv[2];
        auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), bench);
        if (ec != std::errc{} || p != n.data() + n.size() || bench < 1)
            die(2, "--bench needs a positive count");
        input = argv[3];
    } else if (argc == 3) {
        input = argv[1];
        output = argv[2];
    } else {
        die(2, "usage: host_render INPUT OUTPUT | host_render --bench N INPUT");
    }
    Config cfg = parse_config(input);
    // Cycling through the requests divides by their count, so at least one is required.
    if (bench && cfg.requests.empty()) die(2, "--bench needs at least one request");

    ASS_Library *lib = ass_library_init();
    if (!lib) die(4, "ass_library_init failed");
    if (cfg.fonts_dir) ass_set_fonts_dir(lib, cfg.fonts_dir->c_str());
    ass_set_extract_fonts(lib, cfg.extract_fonts);
    for (const auto &[name, path] : cfg.fonts) {
        std::string data = read_file(path);
        // Each font file is read whole and its size passed as an int.
        ass_add_font(lib, c_str_or_null(name), data.data(), static_cast<int>(data.size()));
    }
    std::string doc = read_file(cfg.doc_path);
    ASS_Track *track = ass_read_memory(lib, doc.data(), doc.size(), nullptr);
    if (!track) die(3, "ass_read_memory returned NULL");
    for (auto [id, enabled] : cfg.features)
        ass_track_set_feature(track, static_cast<ASS_Feature>(id), enabled);
    ASS_Renderer *renderer = ass_renderer_init(lib);
    if (!renderer) die(4, "ass_renderer_init failed");
    ass_set_fonts(renderer, c_str_or_null(cfg.default_font), c_str_or_null(cfg.default_family),
                  cfg.provider, c_str_or_null(cfg.fontconfig_config), 1);

    Frame frame;
    if (bench) {
        auto start = std::chrono::steady_clock::now();
        for (long long i = 0; i < bench; ++i) {
            // Requests repeat in order: with three of them and N 7, indices run 0,1,2,0,1,2,0.
            render(renderer, track, cfg.requests[std::size_t(i) % cfg.requests.size()], frame);
            // The packed pixels are never read; keep the copy from being optimised out.
            asm volatile("" : : "r"(frame.pixels.data()) : "memory");
        }
        // The mean covers setters, render and packing together.
        std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
        std::printf("%.3f\n", elapsed.count() / double(bench));
    } else {
        std::FILE *out = std::fopen(output, "wb");
        if (!out) die(5, std::string("cannot open ") + output);
        // One frame per request, written in input order.
        for (const Request &q : cfg.requests) {
            render(renderer, track, q, frame);
            write_frame(out, frame);
        }
        if (std::fclose(out) != 0) die(5, "write failed");
    }

    // Tears down in reverse order of creation: renderer, then track, then library.
    ass_renderer_done(renderer);
    ass_free_track(track);
    ass_library_done(lib);
    return 0;
}
