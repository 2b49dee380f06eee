// libheif, opened on first use (host/shared_library.h): its functions as a
// table of pointers, typed by its own header, which only the heif room calls.
#pragma once

#include <libheif/heif.h>

#include "host/failure.h"

// The functions of libheif this room calls, without their "heif_" prefix.
#define HEIF_FUNCTIONS(X)                                                                                          \
    X(init)                                                                                                        \
    X(context_alloc)                                                                                               \
    X(context_free)                                                                                                \
    X(context_read_from_memory_without_copy)                                                                       \
    X(context_get_primary_image_handle)                                                                            \
    X(context_get_encoder_for_format)                                                                              \
    X(context_encode_image)                                                                                        \
    X(context_add_exif_metadata)                                                                                   \
    X(context_add_XMP_metadata)                                                                                    \
    X(context_write)                                                                                               \
    X(decode_image)                                                                                                \
    X(decoding_options_alloc)                                                                                      \
    X(decoding_options_free)                                                                                       \
    X(encoder_release)                                                                                             \
    X(encoder_set_lossless)                                                                                        \
    X(encoder_set_lossy_quality)                                                                                   \
    X(encoder_set_parameter_boolean)                                                                               \
    X(encoder_set_parameter_string)                                                                                \
    X(encoding_options_alloc)                                                                                      \
    X(encoding_options_free)                                                                                       \
    X(image_create)                                                                                                \
    X(image_add_plane)                                                                                             \
    X(image_release)                                                                                               \
    X(image_get_bits_per_pixel_range)                                                                              \
    X(image_get_width)                                                                                             \
    X(image_get_height)                                                                                            \
    X(image_get_plane)                                                                                             \
    X(image_get_plane_readonly)                                                                                    \
    X(image_set_nclx_color_profile)                                                                                \
    X(image_set_raw_color_profile)                                                                                 \
    X(image_handle_release)                                                                                        \
    X(image_handle_get_auxiliary_image_handle)                                                                     \
    X(image_handle_get_color_profile_type)                                                                         \
    X(image_handle_get_width)                                                                                      \
    X(image_handle_get_height)                                                                                     \
    X(image_handle_get_luma_bits_per_pixel)                                                                        \
    X(image_handle_has_alpha_channel)                                                                              \
    X(image_handle_get_metadata)                                                                                   \
    X(image_handle_get_metadata_content_type)                                                                      \
    X(image_handle_get_metadata_size)                                                                              \
    X(image_handle_get_number_of_metadata_blocks)                                                                  \
    X(image_handle_get_list_of_metadata_block_IDs)                                                                 \
    X(image_handle_get_nclx_color_profile)                                                                         \
    X(image_handle_get_raw_color_profile)                                                                          \
    X(image_handle_get_raw_color_profile_size)                                                                     \
    X(nclx_color_profile_alloc)                                                                                    \
    X(nclx_color_profile_free)

// One function pointer per name in HEIF_FUNCTIONS, named without the heif_ prefix: for example
// Heif().init points at heif_init. To call another libheif function, add an X(name) line to the
// list. The list drives both this struct and the resolution in heif_library.cpp, so a name that
// the loaded library lacks makes loading fail as FAILURE_UNSUPPORTED instead of leaving a null
// pointer.
struct HeifLibrary {
// decltype of the address of the header's own declaration gives each pointer exactly the type
// declared in libheif/heif.h. A call through it that does not match that declaration therefore
// fails to compile. The leading :: names the global function, which cannot collide with the member
// of the same name.
#define HEIF_POINTER(name) decltype(&::heif_##name) name;
    // Each entry of the list expands here into one member declaration, in the list's order.
    HEIF_FUNCTIONS(HEIF_POINTER)
#undef HEIF_POINTER
};

// libheif, loaded and started (heif_init) by the first call that finds it
// not yet loaded; null, with *failure set, when it cannot be:
// FAILURE_UNSUPPORTED in the loader's words when it is missing or lacks a
// function, FAILURE_OUT_OF_MEMORY when memory ran out on the way (the next
// call tries again). doing: "read" or "written", for the message.
const HeifLibrary *LoadHeifLibrary(const char *doing, Failure *failure);

// The library LoadHeifLibrary loaded; only after it succeeded.
const HeifLibrary &Heif();
