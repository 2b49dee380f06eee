/*
 * Turns a request's query into RoundParameters and reads the Accept header. ParseQuery splits and
 * decodes the pairs. ApplyQuery passes each pair to ApplyParameter, which finds the option, parses
 * its text and lays the value over the parameters through ApplyRoundValue; ApplyQuery then checks
 * the corner style once. CanonicalParameters names the result for the ETag.
 */
#include "host/serve/round_parameters.h"

#include <strings.h>

#include <cstdlib>
#include <vector>

#include "host/output_format.h"
#include "host/serve/service_libraries.h"

// '+' is a space in a query; the rest is percent-decoded by the HTTP library.
static std::string Unescape(std::string text) {
    // Plus signs become spaces before decoding, so that %2B still decodes to a literal '+'.
    for (char &c : text)
        if (c == '+') c = ' ';
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    // The library decodes in place in the NUL-ended copy and returns the decoded length, which
    // sizes the result.
    size_t length = Mhd().http_unescape(buffer.data());
    return std::string(buffer.data(), length);
}

QueryPairs ParseQuery(const std::string &query) {
    QueryPairs pairs;
    size_t start = 0;
    // Splitting on '&' comes before decoding, so %26 stays inside a value. Empty pieces are
    // skipped, as in "a=1&&b" or a trailing '&': that query gives ("a","1") and ("b","").
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        std::string pair = query.substr(start, end - start);
        if (!pair.empty()) {
            // Only the first '=' splits: "a=b=c" gives the name a and the value "b=c".
            size_t equals = pair.find('=');
            if (equals == std::string::npos) pairs.emplace_back(Unescape(pair), "");
            else pairs.emplace_back(Unescape(pair.substr(0, equals)), Unescape(pair.substr(equals + 1)));
        }
        start = end + 1;
    }
    return pairs;
}

bool ApplyRoundValue(OptionId option, const OptionValue &value, RoundParameters *p) {
    ApplyCornerValue(option, value, &p->corners);
    switch (option) {
    case OPTION_RADIUS:
        // One number of pixels is what the settings file holds.
        if (IsOneRadiusInPixels(value.radii)) {
            p->settings.radius = value.radii.values[0].value;
            // Count 0 in radii then means settings.radius holds the radius, which
            // CanonicalParameters reads too.
            p->radii = RadiusList();
        } else {
            p->radii = value.radii;
        }
        break;
    case OPTION_CORNER_SHAPE:
    case OPTION_EDGE: break;  // the corners' share only, below
    case OPTION_BACKGROUND: p->settings.background = value.colour; break;
    case OPTION_SMOOTH: p->settings.smooth = value.on ? 1 : 0; break;
    case OPTION_NO_SMOOTH: p->settings.smooth = 0; break;
    case OPTION_TRANSPARENT: p->transparent = value.on; break;
    case OPTION_FORMAT: p->format = value.kind; break;
    case OPTION_QUALITY:
        p->quality = static_cast<int>(value.number);
        p->qualityGiven = true;
        break;
    default: return false;
    }
    return true;
}

static bool ApplyParameter(const std::string &name, const std::string &text, RoundParameters *p,
                           std::string *error) {
    const OptionRecord *option = FindOption(IN_QUERY, name);
    if (option == nullptr) {
        *error = "unknown parameter '" + name + "'";
        return false;
    }
    OptionValue value;
    std::string why;
    if (ParseOptionValue(option->inQuery, *option, text, &value, &why)) {
        ApplyRoundValue(option->id, value, p);
        return true;
    }
    // A radius says what is wrong with it itself.
    if (option->queryWants == nullptr) *error = name + ": " + why;
    else *error = name + " wants " + option->queryWants + ", not '" + text + "'";
    return false;
}

bool ApplyQuery(const QueryPairs &query, RoundParameters *parameters, std::string *error) {
    for (const auto &pair : query) {
        if (pair.first == "sig") continue;
        if (!ApplyParameter(pair.first, pair.second, parameters, error)) return false;
    }
    std::string why;
    // The style is checked once after every pair, so a radius whose corner-shape or edge comes
    // later in the query is judged together with them.
    if (CheckCornerStyle(parameters->corners, &why)) return true;
    *error = "radius: " + why;
    return false;
}

std::string CanonicalParameters(const RoundParameters &p) {
    std::string radius = p.radii.count == 0 ? std::to_string(p.settings.radius) : RadiusListText(p.radii);
    // The order is fixed, so queries listing the same values in any order give one text. The '!'
    // keeps a sent quality=92 apart from the default 92, and smooth prints as 0 or 1.
    return "radius=" + radius + "&smooth=" + std::to_string(p.settings.smooth != 0) +
           "&background=" + std::to_string(p.settings.background) + "&transparent=" +
           std::to_string(p.transparent) + "&format=" + std::to_string(p.format) + "&quality=" +
           std::to_string(p.quality) + (p.qualityGiven ? "!" : "") + CornerStyleText(p.corners);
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
