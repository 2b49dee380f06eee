// Counts the 8x8 blocks of DCT coefficients that differ between two JPEG
// files of the same picture (an input and a tool's output), per component,
// and how many of them lie outside the corner areas: the blocks that cover
// no pixel of the four R x R squares in the picture's corners.
//
//   jpeg_blocks --radius R input.jpg output.jpg
//
// Prints one line per component and a total line, e.g.
//
//   Y   375000 blocks, 2512 cover the corners: 2480 changed, 0 outside the corners
//   total 562500 blocks, 3768 cover the corners: 3720 changed, 0 outside the corners
//
// Blocks are compared as quantised coefficients, so two blocks are the same
// only when the same quantisation table applies: when the two files differ in
// size, in components, in a component's sampling or in a quantisation table,
// every block of the output counts as changed (and the line says why).
// Exit status 0 when both files were read, 1 otherwise, 2 for a usage error.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

struct ErrorManager {
    jpeg_error_mgr base;
    jmp_buf jump;
};

static void ExitOnError(j_common_ptr info) {
    char message[JMSG_LENGTH_MAX];
    info->err->format_message(info, message);
    fprintf(stderr, "jpeg_blocks: %s\n", message);
    longjmp(reinterpret_cast<ErrorManager *>(info->err)->jump, 1);
}

// One file, open and read down to its coefficient arrays.
struct Coefficients {
    jpeg_decompress_struct info;
    ErrorManager error;
    FILE *file = nullptr;
    jvirt_barray_ptr *arrays = nullptr;
};

// Returns false (after a message) when the file cannot be read. The
// setjmp stays live while `file` is in use: every later libjpeg call on it
// is made from main() after its own setjmp.
static bool Open(const char *path, Coefficients *c) {
    c->info.err = jpeg_std_error(&c->error.base);
    c->error.base.error_exit = ExitOnError;
    jpeg_create_decompress(&c->info);
    c->file = fopen(path, "rb");
    if (c->file == nullptr) {
        fprintf(stderr, "jpeg_blocks: cannot open %s\n", path);
        return false;
    }
    if (setjmp(c->error.jump)) return false;
    jpeg_stdio_src(&c->info, c->file);
    jpeg_read_header(&c->info, TRUE);
    c->arrays = jpeg_read_coefficients(&c->info);
    return true;
}

// Why the two files' blocks cannot be compared one to one, or nullptr.
static const char *Incomparable(const jpeg_decompress_struct &a, const jpeg_decompress_struct &b) {
    if (a.image_width != b.image_width || a.image_height != b.image_height) return "sizes differ";
    if (a.num_components != b.num_components) return "components differ";
    for (int i = 0; i < a.num_components; i++) {
        const jpeg_component_info &p = a.comp_info[i], &q = b.comp_info[i];
        if (p.h_samp_factor != q.h_samp_factor || p.v_samp_factor != q.v_samp_factor) return "sampling differs";
        if (p.quant_table == nullptr || q.quant_table == nullptr) return "a quantisation table is missing";
        if (memcmp(p.quant_table->quantval, q.quant_table->quantval, sizeof p.quant_table->quantval) != 0)
            return "quantisation tables differ";
    }
    return nullptr;
}

// Whether the block at (column, row) of a component, counted in blocks, covers
// a pixel of an R x R corner square. The block's pixels, in the picture's
// full-resolution grid, are [x0, x1) x [y0, y1): a component sampled at h of
// the largest factor hmax has hmax / h picture pixels per sample.
static bool CoversCorner(const jpeg_decompress_struct &info, const jpeg_component_info &comp, long column, long row,
                         long radius) {
    long width = info.image_width, height = info.image_height;
    long x0 = column * DCTSIZE * info.max_h_samp_factor / comp.h_samp_factor;
    long x1 = (column + 1) * DCTSIZE * info.max_h_samp_factor / comp.h_samp_factor;
    long y0 = row * DCTSIZE * info.max_v_samp_factor / comp.v_samp_factor;
    long y1 = (row + 1) * DCTSIZE * info.max_v_samp_factor / comp.v_samp_factor;
    bool left = x0 < radius, right = x1 > width - radius;
    bool top = y0 < radius, bottom = y1 > height - radius;
    return (left || right) && (top || bottom);
}

struct Counts {
    long blocks = 0, corner = 0, changed = 0, outside = 0;
};

static void Print(const char *name, const Counts &n) {
    printf("%-5s %ld blocks, %ld cover the corners: %ld changed, %ld outside the corners\n", name, n.blocks, n.corner,
           n.changed, n.outside);
}

int main(int argc, char **argv) {
    if (argc != 5 || strcmp(argv[1], "--radius") != 0 || atol(argv[2]) < 0) {
        fprintf(stderr, "usage: jpeg_blocks --radius R input.jpg output.jpg\n");
        return 2;
    }
    long radius = atol(argv[2]);
    Coefficients in, out;
    if (!Open(argv[3], &in) || !Open(argv[4], &out)) return 1;
    if (setjmp(in.error.jump) || setjmp(out.error.jump)) return 1;

    const char *why = Incomparable(in.info, out.info);
    if (why != nullptr) printf("every block counted as changed: %s\n", why);
    static const char *const kNames[] = {"Y", "Cb", "Cr", "4th"};
    Counts total;
    for (int i = 0; i < out.info.num_components; i++) {
        jpeg_component_info &comp = out.info.comp_info[i];
        Counts n;
        for (JDIMENSION row = 0; row < comp.height_in_blocks; row++) {
            JBLOCKROW mine = (*out.info.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&out.info),
                                                                 out.arrays[i], row, 1, FALSE)[0];
            JBLOCKROW theirs = nullptr;
            if (why == nullptr)
                theirs = (*in.info.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&in.info), in.arrays[i],
                                                            row, 1, FALSE)[0];
            for (JDIMENSION column = 0; column < comp.width_in_blocks; column++) {
                bool corner = CoversCorner(out.info, comp, column, row, radius);
                bool changed = theirs == nullptr || memcmp(mine[column], theirs[column], sizeof(JBLOCK)) != 0;
                n.blocks++;
                n.corner += corner;
                n.changed += changed;
                n.outside += changed && !corner;
            }
        }
        Print(kNames[i < 3 ? i : 3], n);
        total.blocks += n.blocks;
        total.corner += n.corner;
        total.changed += n.changed;
        total.outside += n.outside;
    }
    Print("total", total);
    jpeg_finish_decompress(&out.info);
    jpeg_finish_decompress(&in.info);
    jpeg_destroy_decompress(&out.info);
    jpeg_destroy_decompress(&in.info);
    fclose(out.file);
    fclose(in.file);
    return 0;
}
