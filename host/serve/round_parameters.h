// What a request asks of its image: the parameters of POST /round and
// GET /round/PATH, read from the query string, over the service's defaults.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "host/corner_radii.h"
#include "settings/settings.h"

enum OutputChoice { OUTPUT_AS_INPUT = -1, OUTPUT_AUTO = -2 };  // besides an ImageKind

struct RoundParameters {
    FilterSettings settings;  // radius, smoothing, background
    RadiusList radii;         // radius= when not one number of pixels (count 0: settings.radius)
    bool transparent = false;
    int format = OUTPUT_AS_INPUT;  // an ImageKind, or an OutputChoice
    int quality = 92;
    bool qualityGiven = false;
};

// name=value pairs of a query string, percent-decoded ('+' is a space), in
// their order.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
QueryPairs ParseQuery(const std::string &query);

// radius= or --radius: 1 to 4 values as CSS border-radius takes them, max
// and N% (host/corner_radii.h); one number of pixels is the settings' radius.
bool ApplyRadius(const std::string &text, RoundParameters *parameters, std::string *error);

// Lays the query's parameters over parameters. sig is skipped (it is the
// signature's). False with *error naming the parameter on a bad value or an
// unknown name.
bool ApplyQuery(const QueryPairs &query, RoundParameters *parameters, std::string *error);

// The parameters as one canonical text, for the ETag.
std::string CanonicalParameters(const RoundParameters &parameters);

// Whether an Accept header takes a media type (by name or image/*, */*
// only when asked: explicit names only, as browsers list what they show).
bool AcceptAllows(const std::string &accept, const std::string &type);
