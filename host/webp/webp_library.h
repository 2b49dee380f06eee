// libwebp with its mux and demux libraries, opened on first use
// (host/shared_library.h): their functions as a table of pointers, typed by
// their own headers, which only the webp room calls.
#pragma once

#include <string>

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include "host/failure.h"

// The functions this room calls, without their "WebP" prefix: libwebp's,
// then libwebpdemux's, then libwebpmux's. The *Internal ones are what the
// headers' inline functions (WebPInitDecoderConfig, WebPDemux, WebPMuxNew…)
// call with the ABI version they were compiled against.
#define WEBP_FUNCTIONS(X)                                                                                          \
    X(Decode)                                                                                                      \
    X(IDecode)                                                                                                     \
    X(IUpdate)                                                                                                     \
    X(IDelete)                                                                                                     \
    X(FreeDecBuffer)                                                                                               \
    X(GetFeaturesInternal)                                                                                         \
    X(InitDecoderConfigInternal)                                                                                   \
    X(ConfigInitInternal)                                                                                          \
    X(PictureInitInternal)                                                                                         \
    X(PictureImportRGB)                                                                                            \
    X(PictureImportRGBA)                                                                                           \
    X(PictureFree)                                                                                                 \
    X(Encode)                                                                                                      \
    X(MemoryWriterInit)                                                                                            \
    X(MemoryWrite)                                                                                                 \
    X(MemoryWriterClear)                                                                                           \
    X(Free)
// libwebpdemux's share: the demuxer with its frame and chunk iterators, and the animation decoder
// that reads frames through it.
#define WEBP_DEMUX_FUNCTIONS(X)                                                                                    \
    X(DemuxInternal)                                                                                               \
    X(DemuxGetI)                                                                                                   \
    X(DemuxGetFrame)                                                                                               \
    X(DemuxReleaseIterator)                                                                                        \
    X(DemuxGetChunk)                                                                                               \
    X(DemuxReleaseChunkIterator)                                                                                   \
    X(DemuxDelete)                                                                                                 \
    X(AnimDecoderOptionsInitInternal)                                                                              \
    X(AnimDecoderNewInternal)                                                                                      \
    X(AnimDecoderGetNext)                                                                                          \
    X(AnimDecoderHasMoreFrames)                                                                                    \
    X(AnimDecoderDelete)
// libwebpmux's share: building and reading containers, then the animation encoder. Its first entry
// resolves to the exported WebPNewInternal, which has no Mux in its name, so MuxNew below gives it
// the header's name.
#define WEBP_MUX_FUNCTIONS(X)                                                                                      \
    X(NewInternal)                                                                                                 \
    X(MuxCreateInternal)                                                                                           \
    X(MuxSetImage)                                                                                                 \
    X(MuxSetChunk)                                                                                                 \
    X(MuxGetFeatures)                                                                                              \
    X(MuxNumChunks)                                                                                                \
    X(MuxGetFrame)                                                                                                 \
    X(MuxPushFrame)                                                                                                \
    X(MuxSetAnimationParams)                                                                                       \
    X(MuxSetCanvasSize)                                                                                            \
    X(MuxAssemble)                                                                                                 \
    X(MuxDelete)                                                                                                   \
    X(AnimEncoderOptionsInitInternal)                                                                              \
    X(AnimEncoderNewInternal)                                                                                      \
    X(AnimEncoderAdd)                                                                                              \
    X(AnimEncoderAssemble)                                                                                         \
    X(AnimEncoderGetError)                                                                                         \
    X(AnimEncoderDelete)

// One function pointer per name in the three lists. The loader in webp_library.cpp resolves
// libwebp.so.7's names into the first list, libwebpdemux.so.2's into the second and
// libwebpmux.so.3's into the third. The methods redo the headers' inline wrappers over these
// pointers.
struct WebpLibrary {
#define WEBP_POINTER(name) decltype(&::WebP##name) name;
    // X(Decode) here becomes decltype(&::WebPDecode) Decode;, so each field takes the header's own
    // declared type, and a call that does not match the header fails to compile rather than going
    // through a wrong pointer type.
    WEBP_FUNCTIONS(WEBP_POINTER)
    WEBP_DEMUX_FUNCTIONS(WEBP_POINTER)
    WEBP_MUX_FUNCTIONS(WEBP_POINTER)
#undef WEBP_POINTER

    // The headers' inline functions, over the pointers.
    int InitDecoderConfig(WebPDecoderConfig *config) const {
        // WEBP_DECODER_ABI_VERSION is the version of the headers this was compiled with; libwebp
        // compares its major part with its own and returns 0 when they are incompatible.
        return InitDecoderConfigInternal(config, WEBP_DECODER_ABI_VERSION);
    }
    VP8StatusCode GetFeatures(const uint8_t *data, size_t size, WebPBitstreamFeatures *features) const {
        // The features come back in *features; the status is VP8_STATUS_OK, or the reason they
        // could not be read, such as too few bytes for the header.
        return GetFeaturesInternal(data, size, features, WEBP_DECODER_ABI_VERSION);
    }
    int ConfigInit(WebPConfig *config) const {
        // Passes the same arguments as the header's WebPConfigInit: the default preset at quality
        // 75, with the fields open to change afterwards. Returns 0 when the library's encoder ABI
        // is incompatible.
        return ConfigInitInternal(config, WEBP_PRESET_DEFAULT, 75.f, WEBP_ENCODER_ABI_VERSION);
    }
    int PictureInit(WebPPicture *picture) const { return PictureInitInternal(picture, WEBP_ENCODER_ABI_VERSION); }
    // The 0 refuses partial data: a file cut short yields null instead of a demuxer that covers
    // only its start.
    WebPDemuxer *Demux(const WebPData *data) const { return DemuxInternal(data, 0, nullptr, WEBP_DEMUX_ABI_VERSION); }
    WebPDemuxer *DemuxPartial(const WebPData *data, WebPDemuxState *state) const {
        // The 1 accepts data that ends early; *state then says how far parsing got, from
        // WEBP_DEMUX_PARSING_HEADER through WEBP_DEMUX_DONE, or WEBP_DEMUX_PARSE_ERROR.
        return DemuxInternal(data, 1, state, WEBP_DEMUX_ABI_VERSION);
    }
    int AnimDecoderOptionsInit(WebPAnimDecoderOptions *options) const {
        return AnimDecoderOptionsInitInternal(options, WEBP_DEMUX_ABI_VERSION);
    }
    WebPAnimDecoder *AnimDecoderNew(const WebPData *data, const WebPAnimDecoderOptions *options) const {
        return AnimDecoderNewInternal(data, options, WEBP_DEMUX_ABI_VERSION);
    }
    WebPMux *MuxNew() const { return NewInternal(WEBP_MUX_ABI_VERSION); }
    // The 0 is copy_data: the mux points into data's bytes instead of copying them, so those bytes
    // must outlive the mux and stay unchanged while it lives.
    WebPMux *MuxCreate(const WebPData *data) const { return MuxCreateInternal(data, 0, WEBP_MUX_ABI_VERSION); }
    int AnimEncoderOptionsInit(WebPAnimEncoderOptions *options) const {
        return AnimEncoderOptionsInitInternal(options, WEBP_MUX_ABI_VERSION);
    }
    WebPAnimEncoder *AnimEncoderNew(int width, int height, const WebPAnimEncoderOptions *options) const {
        return AnimEncoderNewInternal(width, height, options, WEBP_MUX_ABI_VERSION);
    }
    // Does the work of WebPDataClear, but through the loaded library's Free, so that bytes libwebp
    // allocated go back to its own allocator. The struct then reads {nullptr, 0}, and a second
    // clear passes null to Free.
    void DataClear(WebPData *data) const {
        Free(const_cast<uint8_t *>(data->bytes));
        *data = WebPData();
    }
};

// The three libraries, loaded by the first call that finds them not yet
// loaded; null, with *failure set, when they cannot be: FAILURE_UNSUPPORTED
// in the loader's words when one is missing or lacks a function,
// FAILURE_OUT_OF_MEMORY when memory ran out on the way (the next call tries
// again). doing: "read" or "written", for the message.
const WebpLibrary *LoadWebpLibrary(const char *doing, Failure *failure);

// The libraries LoadWebpLibrary loaded; only after it succeeded.
const WebpLibrary &Webp();

// A bitstream libwebp writes to memory, released with it.
struct OwnedWebpWriter {
    // MemoryWrite appends the bytes it is handed to mem, growing it; MemoryWriterClear frees mem.
    WebPMemoryWriter writer;
    // Calls Webp(), so it may be built only after LoadWebpLibrary has succeeded. The destructor
    // calls Webp() too, even for a writer that never received a byte.
    OwnedWebpWriter() { Webp().MemoryWriterInit(&writer); }
    // Not copyable: two owners of the same mem would free it twice.
    OwnedWebpWriter(const OwnedWebpWriter &) = delete;
    OwnedWebpWriter &operator=(const OwnedWebpWriter &) = delete;
    ~OwnedWebpWriter() { Webp().MemoryWriterClear(&writer); }
};

// Bytes libwebp allocated (a file libwebpmux assembled, one its animation
// encoder made), released with it.
struct OwnedWebpData {
    // Stays empty until libwebp fills it, for example through &data passed to MuxAssemble or
    // AnimEncoderAssemble; clearing an empty one frees null.
    WebPData data = {nullptr, 0};
    OwnedWebpData() = default;
    OwnedWebpData(const OwnedWebpData &) = delete;
    OwnedWebpData &operator=(const OwnedWebpData &) = delete;
    // Needs the libraries loaded, like OwnedWebpWriter, even when data was never filled.
    ~OwnedWebpData() { Webp().DataClear(&data); }
};

// Adds a metadata chunk ("ICCP", "EXIF", "XMP ") to mux, copied; nothing for no data.
inline WebPMuxError AddWebpChunk(WebPMux *mux, const char *fourcc, const std::string &data) {
    // No data means no chunk: a picture without a profile or metadata gets no empty ICCP, EXIF or
    // XMP chunk, and the mux is left as it was.
    if (data.empty()) return WEBP_MUX_OK;
    WebPData chunk = {reinterpret_cast<const uint8_t *>(data.data()), data.size()};
    // The status comes back unchanged for the caller, WEBP_MUX_OK when libwebpmux accepted the
    // chunk.
    return Webp().MuxSetChunk(mux, fourcc, &chunk, 0);
}
