#include "host/output_format.h"

#include <png.h>

#include <cmath>
#include <string_view>
#include <vector>

#include "host/codec_table.h"

bool ParseKindName(const std::string &text, ImageKind *kind) {
    const CodecRow *row = CodecNamed(text);
    if (row == nullptr) return false;
    *kind = row->kind;
    return true;
}

// The position of the name's extension dot, or npos: a dot in the last path
// component after its first character.
static size_t ExtensionDot(const std::string &name) {
    size_t slash = name.rfind('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = name.rfind('.');
    return dot == std::string::npos || dot <= start ? std::string::npos : dot;
}

bool KindOfName(const std::string &name, ImageKind *kind) {
    size_t dot = ExtensionDot(name);
    return dot != std::string::npos && ParseKindName(name.substr(dot + 1), kind);
}

const char *ExtensionOf(ImageKind kind) { return CodecOf(kind).extension; }

std::string NameForKind(const std::string &name, ImageKind kind) {
    ImageKind named;
    if (!KindOfName(name, &named)) return name + ExtensionOf(kind);
    if (named == kind) return name;
    return name.substr(0, ExtensionDot(name)) + ExtensionOf(kind);
}

static bool IsGrayModel(ColourModel model) { return model == MODEL_GRAY || model == MODEL_GRAY_ALPHA; }

// HEIC is never written; its planned format is as good as any.
PixelFormat FormatForKind(const PixelFormat &planned, ImageKind kind) {
    switch (kind) {
    case IMAGE_JPEG: return MakePixelFormat(IsGrayModel(planned.model) ? MODEL_GRAY : MODEL_RGB, 8);
    case IMAGE_WEBP: return MakePixelFormat(FormatMayBeTransparent(planned) ? MODEL_RGBA : MODEL_RGB, 8);
    // Deeper than 8 bits stays deeper: 16-bit rows, written at 10 bits.
    case IMAGE_AVIF:
        return MakePixelFormat(FormatMayBeTransparent(planned) ? MODEL_RGBA : MODEL_RGB,
                               planned.model != MODEL_PALETTE && planned.depth == 16 ? 16 : 8);
    // GIF's frames are composed on 8-bit RGBA canvases.
    case IMAGE_GIF: return MakePixelFormat(MODEL_RGBA, 8);
    case IMAGE_PNG:
    case IMAGE_HEIC: return planned;
    }
    return planned;
}

// What every kind can carry, in one form: the ICC profile, the EXIF data as
// TIFF bytes, the XMP packet, the pixel density in dots per metre, and the
// comments of the kinds that have them (PNG's Comment texts, JPEG's COM
// segments, GIF's comment extensions).
struct CommonMetadata {
    std::vector<std::string> comments;
    std::string icc, exif, xmp;
    bool hasDensity = false;
    int densityUnit = 0;  // 0: only the aspect ratio, 1: per metre
    unsigned xDensity = 0, yDensity = 0;
};

static const char kXmpKey[] = "XML:com.adobe.xmp";
static const char kCommentKey[] = "Comment";
static const int kJpegComment = 0xFE;
// Views, not strings: a constant that allocates would do so before main,
// where a failed allocation cannot be answered.
static constexpr std::string_view kJpegExif("Exif\0\0", 6);
static constexpr std::string_view kJpegXmp("http://ns.adobe.com/xap/1.0/\0", 29);
static constexpr std::string_view kJpegIcc("ICC_PROFILE\0", 12);
static const int kJpegApp1 = 0xE1, kJpegApp2 = 0xE2;

static bool StartsWith(const std::string &text, std::string_view start) {
    return text.compare(0, start.size(), start) == 0;
}

// Some writers keep the JPEG segment's "Exif" prefix in other kinds too.
static std::string WithoutExifPrefix(const std::string &exif) {
    return StartsWith(exif, kJpegExif) ? exif.substr(kJpegExif.size()) : exif;
}

static void FromPng(const PngMetadata &png, CommonMetadata *common) {
    if (png.hasIcc) common->icc = png.iccProfile;
    common->exif = WithoutExifPrefix(png.exif);
    for (const PngText &text : png.texts)
        if (text.key == kXmpKey)
            common->xmp = text.text;
        else if (text.key == kCommentKey)
            common->comments.push_back(text.text);
    common->hasDensity = png.hasPhysical;
    common->densityUnit = png.physicalUnit == 1 ? 1 : 0;
    common->xDensity = png.pixelsPerUnitX;
    common->yDensity = png.pixelsPerUnitY;
}

// The ICC profile comes in APP2 segments numbered from 1, in any order.
static std::string JpegIccProfile(const JpegMetadata &jpeg) {
    std::vector<std::string> parts;
    for (const JpegMarker &marker : jpeg.markers) {
        if (marker.code != kJpegApp2 || !StartsWith(marker.data, kJpegIcc) || marker.data.size() < 14) continue;
        size_t number = static_cast<unsigned char>(marker.data[12]);
        size_t count = static_cast<unsigned char>(marker.data[13]);
        if (number == 0 || number > count) return "";
        if (parts.empty()) parts.resize(count);
        if (parts.size() != count) return "";
        parts[number - 1] = marker.data.substr(14);
    }
    std::string profile;
    for (const std::string &part : parts) {
        if (part.empty()) return "";  // a segment is missing: no profile rather than a broken one
        profile += part;
    }
    return profile;
}

// JFIF density: 1 per inch, 2 per centimetre.
static unsigned PerMetre(int density, int unit) {
    return static_cast<unsigned>(std::lround(unit == 1 ? density / 0.0254 : density * 100.0));
}

static void FromJpeg(const JpegMetadata &jpeg, CommonMetadata *common) {
    common->icc = JpegIccProfile(jpeg);
    for (const JpegMarker &marker : jpeg.markers) {
        if (marker.code != kJpegApp1) continue;
        if (StartsWith(marker.data, kJpegExif)) common->exif = marker.data.substr(kJpegExif.size());
        if (StartsWith(marker.data, kJpegXmp)) common->xmp = marker.data.substr(kJpegXmp.size());
    }
    for (const JpegMarker &marker : jpeg.markers)
        if (marker.code == kJpegComment) common->comments.push_back(marker.data);
    common->hasDensity = jpeg.hasDensity && jpeg.xDensity > 0 && jpeg.yDensity > 0;
    common->densityUnit = jpeg.densityUnit == 0 ? 0 : 1;
    common->xDensity = jpeg.densityUnit == 0 ? jpeg.xDensity : PerMetre(jpeg.xDensity, jpeg.densityUnit);
    common->yDensity = jpeg.densityUnit == 0 ? jpeg.yDensity : PerMetre(jpeg.yDensity, jpeg.densityUnit);
}

static void FromWebp(const WebpMetadata &webp, CommonMetadata *common) {
    common->icc = webp.icc;
    common->exif = WithoutExifPrefix(webp.exif);
    common->xmp = webp.xmp;
}

// An ICC profile names its colour space in bytes 16 to 19; a gray one does
// not describe colour pixels, nor a colour one gray pixels.
static bool ProfileFits(const std::string &profile, bool gray) {
    return profile.size() >= 20 && profile.compare(16, 4, gray ? "GRAY" : "RGB ") == 0;
}

static void FromHeif(const HeifMetadata &heif, CommonMetadata *common) {
    common->icc = heif.icc;
    common->exif = WithoutExifPrefix(heif.exif);
    common->xmp = heif.xmp;
}

static void FromGif(const GifMetadata &gif, CommonMetadata *common) {
    common->comments = gif.comments;
    common->icc = gif.icc;
    common->xmp = gif.xmp;
}

// GIF holds colour pixels only, and no EXIF.
static GifMetadata ToGif(const CommonMetadata &common) {
    GifMetadata gif;
    gif.comments = common.comments;
    if (ProfileFits(common.icc, false)) gif.icc = common.icc;
    gif.xmp = common.xmp;
    return gif;
}

static HeifMetadata ToHeif(const CommonMetadata &common, bool lossless) {
    HeifMetadata heif;
    heif.lossless = lossless;
    if (ProfileFits(common.icc, false)) heif.icc = common.icc;
    heif.exif = common.exif;
    heif.xmp = common.xmp;
    return heif;
}

static PngMetadata ToPng(const CommonMetadata &common) {
    PngMetadata png;
    png.hasIcc = !common.icc.empty();
    png.iccName = "ICC profile";
    png.iccProfile = common.icc;
    png.exif = common.exif;
    if (!common.xmp.empty()) png.texts.push_back({PNG_ITXT_COMPRESSION_NONE, kXmpKey, common.xmp, "", ""});
    // iTXt: a comment may be any UTF-8, which tEXt's Latin-1 is not.
    for (const std::string &comment : common.comments)
        png.texts.push_back({PNG_ITXT_COMPRESSION_NONE, kCommentKey, comment, "", ""});
    png.hasPhysical = common.hasDensity;
    png.physicalUnit = common.densityUnit;
    png.pixelsPerUnitX = common.xDensity;
    png.pixelsPerUnitY = common.yDensity;
    return png;
}

// The ICC profile in APP2 segments of at most 65519 bytes each.
static void AddJpegIccProfile(const std::string &profile, JpegMetadata *jpeg) {
    const size_t kPart = 65519;
    size_t count = (profile.size() + kPart - 1) / kPart;
    if (count > 255) return;
    for (size_t i = 0; i < count; i++) {
        std::string data(kJpegIcc);
        data += static_cast<char>(i + 1);
        data += static_cast<char>(count);
        data += profile.substr(i * kPart, kPart);
        jpeg->markers.push_back({kJpegApp2, data});
    }
}

// A JPEG made from another kind: chroma at full resolution from quality 90
// on, halved both ways below, as is usual; a segment holds at most 65533
// bytes, so a larger EXIF or XMP is left out.
static JpegMetadata ToJpeg(const CommonMetadata &common, const PixelFormat &out, int quality) {
    JpegMetadata jpeg;
    jpeg.components = out.model == MODEL_GRAY ? 1 : 3;
    int luma = jpeg.components == 3 && quality < 90 ? 2 : 1;
    jpeg.sampling[0][0] = jpeg.sampling[0][1] = luma;
    for (int c = 1; c < 3; c++) jpeg.sampling[c][0] = jpeg.sampling[c][1] = 1;
    jpeg.hasDensity = common.hasDensity;
    jpeg.densityUnit = common.densityUnit == 1 ? 1 : 0;  // per inch
    jpeg.xDensity = static_cast<int>(common.densityUnit == 1 ? std::lround(common.xDensity * 0.0254) : common.xDensity);
    jpeg.yDensity = static_cast<int>(common.densityUnit == 1 ? std::lround(common.yDensity * 0.0254) : common.yDensity);
    if (jpeg.xDensity < 1 || jpeg.yDensity < 1 || jpeg.xDensity > 65535 || jpeg.yDensity > 65535)
        jpeg.hasDensity = false;
    if (!common.exif.empty() && kJpegExif.size() + common.exif.size() <= 65533)
        jpeg.markers.push_back({kJpegApp1, std::string(kJpegExif) + common.exif});
    if (!common.xmp.empty() && kJpegXmp.size() + common.xmp.size() <= 65533)
        jpeg.markers.push_back({kJpegApp1, std::string(kJpegXmp) + common.xmp});
    if (ProfileFits(common.icc, jpeg.components == 1)) AddJpegIccProfile(common.icc, &jpeg);
    for (const std::string &comment : common.comments)
        if (comment.size() <= 65533) jpeg.markers.push_back({kJpegComment, comment});
    return jpeg;
}

static WebpMetadata ToWebp(const CommonMetadata &common, bool lossless) {
    WebpMetadata webp;
    webp.lossless = lossless;
    if (ProfileFits(common.icc, false)) webp.icc = common.icc;
    webp.exif = common.exif;
    webp.xmp = common.xmp;
    return webp;
}

static CommonMetadata CommonFrom(const ImageMetadata &in, ImageKind from) {
    CommonMetadata common;
    switch (from) {
    case IMAGE_PNG: FromPng(in.png, &common); break;
    case IMAGE_JPEG: FromJpeg(in.jpeg, &common); break;
    case IMAGE_WEBP: FromWebp(in.webp, &common); break;
    case IMAGE_AVIF:
    case IMAGE_HEIC: FromHeif(in.heif, &common); break;
    case IMAGE_GIF: FromGif(in.gif, &common); break;
    }
    return common;
}

ImageMetadata MetadataForKind(const ImageMetadata &in, ImageKind from, ImageKind to, const PixelFormat &out,
                              int quality) {
    if (from == to) return in;
    CommonMetadata common = CommonFrom(in, from);
    // Comments go to and from GIF, which has nothing else to say in words;
    // between the other kinds they stay as they always have, left behind.
    if (from != IMAGE_GIF && to != IMAGE_GIF) common.comments.clear();
    ImageMetadata converted;
    switch (to) {
    case IMAGE_PNG: converted.png = ToPng(common); break;
    case IMAGE_JPEG: converted.jpeg = ToJpeg(common, out, quality); break;
    // Lossless pictures stay lossless, lossy ones lossy.
    case IMAGE_WEBP: converted.webp = ToWebp(common, from == IMAGE_PNG || in.webp.lossless || in.heif.lossless); break;
    // AVIF is lossy unless asked otherwise (RoundJob::lossless), or from a
    // lossless AVIF.
    case IMAGE_AVIF: converted.heif = ToHeif(common, in.heif.lossless && from == IMAGE_AVIF); break;
    case IMAGE_HEIC: break;  // never written
    case IMAGE_GIF: converted.gif = ToGif(common); break;
    }
    return converted;
}
