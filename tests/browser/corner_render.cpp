// Draws a width x height black element with the given border-radius and
// corner-shape on white, as an 8-bit grey PGM: grey = 255 x (1 - coverage),
// rounded. The browser test (corner_shape_test.py) sets it beside a
// browser's screenshot of the same element.
//
//   corner_render WIDTH HEIGHT BORDER-RADIUS CORNER-SHAPE OUT.pgm
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "host/corner_shape.h"

int main(int argc, char **argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: corner_render WIDTH HEIGHT BORDER-RADIUS CORNER-SHAPE OUT.pgm\n");
        return 2;
    }
    int width = std::atoi(argv[1]), height = std::atoi(argv[2]);
    BorderRadius radius;
    CornerShapes shapes;
    std::string error;
    if (width <= 0 || height <= 0) error = "width and height want positive numbers";
    if (error.empty()) ParseBorderRadius(argv[3], &radius, &error) && ParseCornerShape(argv[4], &shapes, &error);
    if (!error.empty()) {
        std::fprintf(stderr, "corner_render: %s\n", error.c_str());
        return 2;
    }
    std::vector<double> coverage = CoverArea(ResolveCorners(radius, shapes, width, height), shapes, width, height);
    std::string grey(coverage.size(), '\0');
    for (size_t i = 0; i < coverage.size(); i++)
        grey[i] = static_cast<char>(static_cast<int>(std::lround(255 * (1 - coverage[i]))));
    std::ofstream out(argv[5], std::ios::binary);
    out << "P5\n" << width << " " << height << "\n255\n" << grey;
    out.close();
    if (!out) {
        std::fprintf(stderr, "corner_render: cannot write %s\n", argv[5]);
        return 1;
    }
    return 0;
}
