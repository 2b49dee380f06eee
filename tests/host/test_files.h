// What several host tests need besides the image files themselves: the
// pictures they round, the listing of a scratch folder, and comparisons of
// whole images that say where the first difference is (row, column, channel,
// expected and actual value), as tests/common/image_cases.h does for the
// plug-in.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/image_cases.h"
#include "tests/host/image_files.h"

// An 8-bit RGB picture whose samples change from pixel to pixel and from
// channel to channel, so that a shifted or swapped sample shows.
inline PngImage PatternPng(int width, int height) {
    PngImage image;
    image.width = width;
    image.height = height;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            for (int c = 0; c < 3; c++) image.samples.push_back((x * 13 + y * 7 + c * 70) & 0xFF);
    return image;
}

// Likewise as JPEG samples (RGB).
inline JpegImage PatternJpeg(int width, int height) {
    JpegImage image;
    image.width = width;
    image.height = height;
    for (int i = 0; i < 3 * width * height; i++) image.samples.push_back(static_cast<unsigned char>(i * 5));
    return image;
}

// The names in a folder but . and .., sorted.
inline std::vector<std::string> Listing(const std::string &dir) {
    std::vector<std::string> names;
    DIR *listing = opendir(dir.c_str());
    if (listing == nullptr) return names;
    while (dirent *entry = readdir(listing))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
    closedir(listing);
    std::sort(names.begin(), names.end());
    return names;
}

// $TMPDIR set to a folder while it lives, and put back as it was after: the
// host's temporary files then go where a test can see them, and go with it.
class ScopedTmpdir {
  public:
    explicit ScopedTmpdir(const std::string &folder) {
        const char *saved = getenv("TMPDIR");
        had_ = saved != nullptr;
        if (had_) saved_ = saved;
        setenv("TMPDIR", folder.c_str(), 1);
    }
    ~ScopedTmpdir() {
        if (had_) setenv("TMPDIR", saved_.c_str(), 1);
        else unsetenv("TMPDIR");
    }
    ScopedTmpdir(const ScopedTmpdir &) = delete;
    ScopedTmpdir &operator=(const ScopedTmpdir &) = delete;

  private:
    bool had_ = false;
    std::string saved_;
};

// "" when the two PNGs hold the same samples in the same layout; otherwise
// the first that differs.
inline std::string FirstSampleDifference(const PngImage &expected, const PngImage &actual) {
    std::ostringstream note;
    if (expected.width != actual.width || expected.height != actual.height ||
        expected.colourType != actual.colourType || expected.samples.size() != actual.samples.size()) {
        note << "layout: expected " << expected.width << " x " << expected.height << " of colour type "
             << expected.colourType << ", got " << actual.width << " x " << actual.height << " of colour type "
             << actual.colourType;
        return note.str();
    }
    int channels = PngChannels(expected.colourType);
    for (size_t i = 0; i < expected.samples.size(); i++) {
        if (expected.samples[i] == actual.samples[i]) continue;
        size_t pixel = i / channels;
        note << "row " << pixel / expected.width << ", column " << pixel % expected.width << ", channel "
             << i % channels << ": expected " << expected.samples[i] << ", got " << actual.samples[i];
        return note.str();
    }
    return "";
}

// The largest difference in any channel, and in *where the first place it is
// reached: row, column, channel, expected and actual value.
inline int LargestDifference(const Image &expected, const Image &actual, std::string *where) {
    if (expected.width != actual.width || expected.height != actual.height) {
        *where = FirstDifference(expected, actual);
        return 256;
    }
    static const char *const channels[3] = {"blue", "green", "red"};
    int largest = 0;
    for (int y = 0; y < expected.height; y++)
        for (int x = 0; x < expected.width; x++)
            for (int c = 0; c < 3; c++) {
                int want = expected.Pixel(x, y)[c], got = actual.Pixel(x, y)[c];
                if (abs(want - got) <= largest) continue;
                largest = abs(want - got);
                *where = "row " + std::to_string(y) + ", column " + std::to_string(x) + ", " + channels[c] +
                         ": expected " + std::to_string(want) + ", got " + std::to_string(got);
            }
    return largest;
}

// Two image files (PNG or JPEG, by their first bytes) compared pixel by
// pixel: "" when the pixels are the same, else the first that differs.
inline std::string FirstPixelDifference(const std::string &expectedPath, const std::string &actualPath) {
    bool png = ReadBytes(expectedPath).compare(0, 4, "\x89PNG") == 0;
    if (png) return FirstSampleDifference(ReadPng(expectedPath), ReadPng(actualPath));
    return FirstDifference(BgrOf(ReadJpeg(expectedPath)), BgrOf(ReadJpeg(actualPath)));
}
