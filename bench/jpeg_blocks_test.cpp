// Checks bench/jpeg_blocks on JPEGs made here: a 48 x 32 picture at 4:2:0
// (luma 6 x 4 blocks, chroma 3 x 2 blocks of 16 x 16 pixels), a copy of its
// coefficients with three blocks changed, and the picture at another
// quality. With R = 8, the corner blocks are luma columns 0 and 5 by rows 0
// and 3, and every chroma block but the middle column's.
//
//   jpeg_blocks_test path/to/jpeg_blocks scratch-folder
#include <cstdio>
#include <cstring>
#include <string>

#include <jpeglib.h>

// Writes a 48 x 32 RGB picture whose pixels depend only on column and scanline, so the q90 and q80
// files hold one picture quantised two ways.
static void Encode(const std::string &path, int quality) {
    jpeg_compress_struct info;
    jpeg_error_mgr error;
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    FILE *file = fopen(path.c_str(), "wb");
    jpeg_stdio_dest(&info, file);
    info.image_width = 48;
    info.image_height = 32;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // jpeg_set_defaults reads in_color_space, so it has to follow the four fields set above.
    jpeg_set_defaults(&info);  // 4:2:0
    // Different qualities give different quantisation tables, which is what makes jpeg_blocks
    // count every q80 block as changed.
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    unsigned char row[48 * 3];
    while (info.next_scanline < info.image_height) {
        for (int x = 0; x < 48; x++) {
            // Red climbs 5 per column, green 7 per row, and blue is (x ^ row) times 9 cut to a
            // byte: at x 47, row 31, 47 ^ 31 = 48, and 432 wraps to 176.
            row[3 * x] = static_cast<unsigned char>(x * 5);
            row[3 * x + 1] = static_cast<unsigned char>(info.next_scanline * 7);
            row[3 * x + 2] = static_cast<unsigned char>((x ^ info.next_scanline) * 9);
        }
        JSAMPROW rows[1] = {row};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    fclose(file);
}

// Copies `from` to `to` coefficient for coefficient, with the DC of luma
// blocks (0, 0) (a corner) and (2, 1) and of Cb block (1, 0) (neither) moved.
static void CopyChanged(const std::string &from, const std::string &to) {
    jpeg_decompress_struct in;
    jpeg_compress_struct out;
    jpeg_error_mgr inError, outError;
    in.err = jpeg_std_error(&inError);
    out.err = jpeg_std_error(&outError);
    jpeg_create_decompress(&in);
    jpeg_create_compress(&out);
    FILE *source = fopen(from.c_str(), "rb"), *destination = fopen(to.c_str(), "wb");
    jpeg_stdio_src(&in, source);
    jpeg_read_header(&in, TRUE);
    jvirt_barray_ptr *arrays = jpeg_read_coefficients(&in);
    const int changes[][3] = {{0, 0, 0}, {0, 2, 1}, {1, 1, 0}};  // component, column, row
    for (const auto &change : changes) {
        // Asks for one writable block row of the change's component; [0] is that row, [change[1]]
        // the block in it, and the final [0] its DC coefficient, raised by 3 in quantised units.
        JBLOCKARRAY row = (*in.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&in), arrays[change[0]],
                                                        change[2], 1, TRUE);
        row[0][change[1]][0] += 3;
    }
    // The output takes the input's quantisation tables and sampling, so jpeg_blocks compares the
    // two files block for block instead of counting every block as changed.
    jpeg_copy_critical_parameters(&in, &out);
    jpeg_stdio_dest(&out, destination);
    jpeg_write_coefficients(&out, arrays);
    // The output is finished before the input because the coefficient arrays belong to the
    // decompressor, and finishing it releases them.
    jpeg_finish_compress(&out);
    jpeg_finish_decompress(&in);
    jpeg_destroy_compress(&out);
    jpeg_destroy_decompress(&in);
    fclose(source);
    fclose(destination);
}

// Returns the command's standard output only; a command that cannot start gives an empty string,
// which no case expects.
static std::string Run(const std::string &command) {
    std::string text;
    FILE *pipe = popen(command.c_str(), "r");
    char buffer[256];
    while (pipe != nullptr && fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    if (pipe != nullptr) pclose(pipe);
    return text;
}

static int Expect(const char *what, const std::string &actual, const std::string &expected) {
    if (actual == expected) return 0;
    fprintf(stderr, "%s: expected\n%s got\n%s", what, expected.c_str(), actual.c_str());
    return 1;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: jpeg_blocks_test path/to/jpeg_blocks scratch-folder\n");
        return 2;
    }
    std::string tool = argv[1], dir = argv[2];
    Encode(dir + "/q90.jpg", 90);
    Encode(dir + "/q80.jpg", 80);
    CopyChanged(dir + "/q90.jpg", dir + "/changed.jpg");
    // Quotes the tool and both paths for the shell; the last quote is left open for each case to
    // append its file name and close it.
    std::string run = "'" + tool + "' --radius 8 '" + dir + "/q90.jpg' '" + dir;
    int failures = 0;
    // Luma blocks are 8 x 8 pixels, so with R 8 only the four at columns 0 and 5, rows 0 and 3,
    // reach a corner; chroma blocks cover 16 x 16, so columns 0 (x below 8) and 2 (x up to 48,
    // past 40) in either row make 4 of 6.
    failures += Expect("the same file", Run(run + "/q90.jpg'"),
                       "Y     24 blocks, 4 cover the corners: 0 changed, 0 outside the corners\n"
                       "Cb    6 blocks, 4 cover the corners: 0 changed, 0 outside the corners\n"
                       "Cr    6 blocks, 4 cover the corners: 0 changed, 0 outside the corners\n"
                       "total 36 blocks, 12 cover the corners: 0 changed, 0 outside the corners\n");
    // Of the three moved DCs, luma (0, 0) lies in a corner while luma (2, 1) and Cb (1, 0) do not,
    // hence 2 and 1 outside.
    failures += Expect("three blocks changed", Run(run + "/changed.jpg'"),
                       "Y     24 blocks, 4 cover the corners: 2 changed, 1 outside the corners\n"
                       "Cb    6 blocks, 4 cover the corners: 1 changed, 1 outside the corners\n"
                       "Cr    6 blocks, 4 cover the corners: 0 changed, 0 outside the corners\n"
                       "total 36 blocks, 12 cover the corners: 3 changed, 2 outside the corners\n");
    // With every block changed, the outside count is the blocks less the corner blocks: 24 - 4, 6
    // - 4 and 36 - 12.
    failures += Expect("another quality", Run(run + "/q80.jpg'"),
                       "every block counted as changed: quantisation tables differ\n"
                       "Y     24 blocks, 4 cover the corners: 24 changed, 20 outside the corners\n"
                       "Cb    6 blocks, 4 cover the corners: 6 changed, 2 outside the corners\n"
                       "Cr    6 blocks, 4 cover the corners: 6 changed, 2 outside the corners\n"
                       "total 36 blocks, 12 cover the corners: 36 changed, 24 outside the corners\n");
    printf("%s\n", failures == 0 ? "jpeg_blocks: all cases as expected" : "jpeg_blocks: cases failed");
    return failures == 0 ? 0 : 1;
}
