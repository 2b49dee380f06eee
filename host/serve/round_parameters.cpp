#include "host/serve/round_parameters.h"

#include <microhttpd.h>

#include <strings.h>

#include <cstdlib>
#include <vector>

#include "host/command/command_line.h"
#include "host/output_format.h"

// '+' is a space in a query; the rest is percent-decoded by the HTTP library.
static std::string Unescape(std::string text) {
    for (char &c : text)
        if (c == '+') c = ' ';
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    size_t length = MHD_http_unescape(buffer.data());
    return std::string(buffer.data(), length);
}

QueryPairs ParseQuery(const std::string &query) {
    QueryPairs pairs;
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        std::string pair = query.substr(start, end - start);
        if (!pair.empty()) {
            size_t equals = pair.find('=');
            if (equals == std::string::npos) pairs.emplace_back(Unescape(pair), "");
            else pairs.emplace_back(Unescape(pair.substr(0, equals)), Unescape(pair.substr(equals + 1)));
        }
        start = end + 1;
    }
    return pairs;
}

static bool ParseSwitch(const std::string &value, int *on) {
    if (value == "0" || value == "false") *on = 0;
    else if (value == "1" || value == "true" || value.empty()) *on = 1;
    else return false;
    return true;
}

bool ApplyRadius(const std::string &text, RoundParameters *parameters, std::string *error) {
    RadiusList list;
    std::string why;
    if (!ParseRadiusList(text, &list, &why)) {
        *error = "radius: " + why;
        return false;
    }
    if (IsOneRadiusInPixels(list)) {
        parameters->settings.radius = list.values[0].value;
        parameters->radii = RadiusList();
    } else {
        parameters->radii = list;
    }
    return true;
}

static bool ApplyParameter(const std::string &name, const std::string &value, RoundParameters *p,
                           std::string *error) {
    int number = 0;
    if (name == "radius") {
        return ApplyRadius(value, p, error);
    } else if (name == "background") {
        if (ParseColour(value.c_str(), &p->settings.background)) return true;
        *error = "background wants a colour as RRGGBB, not '" + value + "'";
    } else if (name == "smooth") {
        if (ParseSwitch(value, &number)) {
            p->settings.smooth = number;
            return true;
        }
        *error = "smooth wants 0 or 1, not '" + value + "'";
    } else if (name == "transparent") {
        if (ParseSwitch(value, &number)) {
            p->transparent = number != 0;
            return true;
        }
        *error = "transparent wants 0 or 1, not '" + value + "'";
    } else if (name == "format") {
        ImageKind kind;
        if (value == "auto") p->format = OUTPUT_AUTO;
        else if (ParseKindName(value, &kind) && kind != IMAGE_HEIC) p->format = kind;
        else {
            *error = "format wants png, jpeg, webp, avif or auto, not '" + value + "'";
            return false;
        }
        return true;
    } else if (name == "quality") {
        if (ParseNumber(value.c_str(), 1, 100, &p->quality)) {
            p->qualityGiven = true;
            return true;
        }
        *error = "quality wants a number from 1 to 100, not '" + value + "'";
    } else {
        *error = "unknown parameter '" + name + "'";
    }
    return false;
}

bool ApplyQuery(const QueryPairs &query, RoundParameters *parameters, std::string *error) {
    for (const auto &pair : query) {
        if (pair.first == "sig") continue;
        if (!ApplyParameter(pair.first, pair.second, parameters, error)) return false;
    }
    return true;
}

std::string CanonicalParameters(const RoundParameters &p) {
    std::string radius = p.radii.count == 0 ? std::to_string(p.settings.radius) : RadiusListText(p.radii);
    return "radius=" + radius + "&smooth=" + std::to_string(p.settings.smooth != 0) +
           "&background=" + std::to_string(p.settings.background) + "&transparent=" +
           std::to_string(p.transparent) + "&format=" + std::to_string(p.format) + "&quality=" +
           std::to_string(p.quality) + (p.qualityGiven ? "!" : "");
}

static std::string Trimmed(const std::string &text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool AcceptAllows(const std::string &accept, const std::string &type) {
    size_t start = 0;
    while (start <= accept.size()) {
        size_t end = accept.find(',', start);
        if (end == std::string::npos) end = accept.size();
        std::string item = accept.substr(start, end - start);
        size_t semicolon = item.find(';');
        std::string media = Trimmed(item.substr(0, semicolon));
        bool refused = false;
        // ";q=0" (or 0.0, 0.000) refuses the type.
        for (size_t q = item.find("q=", semicolon == std::string::npos ? item.size() : semicolon);
             q != std::string::npos; q = std::string::npos)
            refused = strtod(item.c_str() + q + 2, nullptr) <= 0;
        if (strcasecmp(media.c_str(), type.c_str()) == 0 && !refused) return true;
        start = end + 1;
    }
    return false;
}
