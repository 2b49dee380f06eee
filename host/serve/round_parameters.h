// What a request asks of its image: the parameters of POST /round and
// GET /round/PATH, read from the query string, over the service's defaults.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "host/animation/animation.h"
#include "host/corner_radii.h"
#include "host/corner_style.h"
#include "host/options/option_table.h"
#include "settings/settings.h"

struct RoundParameters {
    FilterSettings settings;  // radius, smoothing, background
    RadiusList radii;         // radius= when not one number of pixels (count 0: settings.radius)
    CornerStyle corners;      // radius= as CSS reads it, corner-shape=, edge=
    bool transparent = false;
    int format = OUTPUT_AS_INPUT;  // an ImageKind, or an OutputChoice
    int quality = 92;
    bool qualityGiven = false;
    // --max-animation-pixels: the service's, carried by each request; no
    // query parameter changes it.
    long long maxAnimationPixels = kDefaultMaxAnimationPixels;
};

// name=value pairs of a query string, percent-decoded ('+' is a space), in
// their order.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
QueryPairs ParseQuery(const std::string &query);

// A value read for a request's option, from its query or from the service's
// command line (--radius, --smooth...: the requests' defaults), laid over
// parameters. False, leaving them alone, for an option that is none of a
// request's.
bool ApplyRoundValue(OptionId option, const OptionValue &value, RoundParameters *parameters);

// Lays the query's parameters over parameters. sig is skipped (it is the
// signature's). False with *error naming the parameter on a bad value or an
// unknown name, or on a radius only CSS draws when nothing asks for CSS's
// drawing.
bool ApplyQuery(const QueryPairs &query, RoundParameters *parameters, std::string *error);

// The parameters as one canonical text, for the ETag.
std::string CanonicalParameters(const RoundParameters &parameters);

// Whether an Accept header takes a media type (by name or image/*, */*
// only when asked: explicit names only, as browsers list what they show).
bool AcceptAllows(const std::string &accept, const std::string &type);
