/*
 * Reads the --radius text of one to four values into a RadiusList, writes such a list back as
 * text, and resolves it against an image's width and height into one pixel radius per corner.
 * Lists shorter than four are spread over the corners by a fixed table. Small queries find the
 * largest radius, the next smaller one, and whether every corner matches. TakeCorner copies one
 * corner's quarter of a band's pixels and coverage into buffers shaped like the band's.
 */
#include "host/corner_radii.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

// One value: digits with "px" or "%" after them, or "max".
static bool ParseRadiusValue(const std::string &text, RadiusValue *value) {
    if (text == "max") {
        value->kind = RADIUS_MAX;
        value->value = 0;
        return true;
    }
    // Leading digits, then a unit that must be empty, "px" or "%": "40px" gives two digits and
    // unit "px", while "-5" or "px" has no digits and fails.
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') digits++;
    std::string unit = text.substr(digits);
    if (digits == 0 || (unit != "" && unit != "px" && unit != "%")) return false;
    errno = 0;
    long number = strtol(text.substr(0, digits).c_str(), nullptr, 10);
    // A percent above 100 fails. A digit run too long for a long sets errno, so it fails too.
    long most = unit == "%" ? 100 : INT_MAX;
    if (errno != 0 || number > most) return false;
    value->kind = unit == "%" ? RADIUS_PERCENT : RADIUS_PIXELS;
    value->value = static_cast<int>(number);
    return true;
}

static bool IsSeparator(char c) { return c == ',' || c == ' '; }

bool ParseRadiusList(const std::string &text, RadiusList *list, std::string *error) {
    *list = RadiusList();
    std::string why = "--radius wants 1 to 4 values, each pixels, max or N% up to 100% (40, 40,0 or max,max,0,0), "
                      "not '" + text + "'";
    size_t at = 0;
    // Values may be split by commas, spaces or both. An empty token such as the middle of "40,,0"
    // has no digits, so it fails.
    while (at < text.size()) {
        while (at < text.size() && text[at] == ' ') at++;
        size_t end = at;
        while (end < text.size() && !IsSeparator(text[end])) end++;
        RadiusValue value;
        // A fifth value fails the whole list.
        if (list->count == 4 || !ParseRadiusValue(text.substr(at, end - at), &value)) {
            *error = why;
            return false;
        }
        list->values[list->count++] = value;
        while (end < text.size() && text[end] == ' ') end++;
        // One comma between values, and none after the last.
        if (end < text.size() && text[end] == ',' && ++end == text.size()) list->count = 0;
        at = end;
    }
    if (list->count == 0) *error = why;
    return list->count > 0;
}

std::string RadiusListText(const RadiusList &list) {
    std::string text;
    for (int i = 0; i < list.count; i++) {
        const RadiusValue &value = list.values[i];
        if (i > 0) text += ",";
        if (value.kind == RADIUS_MAX) text += "max";
        else text += std::to_string(value.value) + (value.kind == RADIUS_PERCENT ? "%" : "");
    }
    return text;
}

bool IsOneRadiusInPixels(const RadiusList &list) {
    return list.count == 1 && list.values[0].kind == RADIUS_PIXELS;
}

bool RadiiDependOnSize(const RadiusList &list) {
    for (int i = 0; i < list.count; i++)
        if (list.values[i].kind != RADIUS_PIXELS) return true;
    return false;
}

// Percent and max are taken of the shorter side, in long long so that shorter * 100 cannot
// overflow. For 300 x 200, 50% and max both give 100.
static int InPixels(const RadiusValue &value, int width, int height) {
    long long shorter = width < height ? width : height;
    if (value.kind == RADIUS_MAX) return static_cast<int>(shorter / 2);
    if (value.kind == RADIUS_PERCENT) return static_cast<int>(shorter * value.value / 100);
    return value.value;
}

CornerRadii ResolveRadii(const RadiusList &list, int width, int height) {
    // Which value of a list of 1, 2, 3 or 4 each corner takes, in Corner's order.
    static const int kSpread[4][4] = {{0, 0, 0, 0}, {0, 1, 0, 1}, {0, 1, 2, 1}, {0, 1, 2, 3}};
    CornerRadii corners;
    for (int c = 0; c < 4; c++) corners.radius[c] = InPixels(list.values[kSpread[list.count - 1][c]], width, height);
    return corners;
}

int LargestRadius(const CornerRadii &corners) {
    int largest = corners.radius[0];
    for (int c = 1; c < 4; c++)
        if (corners.radius[c] > largest) largest = corners.radius[c];
    return largest;
}

// Gives -1 when no corner is smaller. For radii 30, 20, 30, 10 and a radius of 30, it gives 20.
int NextRadiusBelow(const CornerRadii &corners, int radius) {
    int next = -1;
    for (int c = 0; c < 4; c++)
        if (corners.radius[c] < radius && corners.radius[c] > next) next = corners.radius[c];
    return next;
}

bool SameInEveryCorner(const CornerRadii &corners) {
    for (int c = 1; c < 4; c++)
        if (corners.radius[c] != corners.radius[0]) return false;
    return true;
}

void TakeCorner(const RowBand &band, Corner corner, std::vector<unsigned char> &after,
                std::vector<unsigned char> &coverage) {
    bool top = corner == CORNER_TOP_LEFT || corner == CORNER_TOP_RIGHT;
    bool left = corner == CORNER_TOP_LEFT || corner == CORNER_BOTTOM_LEFT;
    // Rounding up gives odd sizes' extra row and column to the top and left. With width 5, the
    // left corners take columns 0 to 2 and the right corners take 3 and 4.
    int middleRow = (band.height + 1) / 2, middleColumn = (band.width + 1) / 2;
    int firstRow = top ? 0 : middleRow, endRow = top ? middleRow : band.height;
    size_t firstColumn = left ? 0 : middleColumn, columns = (left ? middleColumn : band.width) - firstColumn;
    size_t bgrBytes = 3 * static_cast<size_t>(band.width);
    for (int y = firstRow; y < endRow; y++) {
        int index = HeldRowIndex(band, y);
        // Rows the band does not hold are skipped. Offsets use the held index, so after and
        // coverage must be laid out like the band's buffers.
        if (index < 0) continue;
        size_t offset = bgrBytes * index + 3 * firstColumn;
        memcpy(after.data() + offset, band.after.data() + offset, 3 * columns);
        if (band.coverage.empty()) continue;
        size_t shares = static_cast<size_t>(band.width) * index + firstColumn;
        memcpy(coverage.data() + shares, band.coverage.data() + shares, columns);
    }
}
