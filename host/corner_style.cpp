/*
 * Reads --radius both as the plug-in's list and as a CSS border-radius, and from the resulting
 * CornerStyle decides which painter draws the corners, whether a radius only CSS takes is refused,
 * which radius CSS draws, and what the style adds to the ETag. ParseRadiusOption fills the
 * RadiusOption that PainterFor, CheckCornerStyle, CssRadiusOf and CornerStyleText read afterwards.
 */
#include "host/corner_style.h"

// Today's lists separate values with commas as well as spaces; CSS with
// spaces only.
static std::string CommasAsSpaces(std::string text) {
    for (char &c : text)
        if (c == ',') c = ' ';
    return text;
}

bool ParseRadiusOption(const std::string &text, RadiusOption *radius, std::string *error) {
    *radius = RadiusOption();
    radius->text = text;
    radius->hasSlash = text.find('/') != std::string::npos;
    // A NUL (from a query's %00) ends no value: neither reading takes it.
    bool hasNul = text.find('\0') != std::string::npos;
    // A refused list may hold the values read before the bad one.
    if (!radius->hasSlash && !ParseRadiusList(text, &radius->plain, &radius->plainError))
        radius->plain = RadiusList();
    std::string cssError;
    // CSS's reading runs even when the plug-in's succeeds, so a later --corner-shape or --edge css
    // can use it.
    bool css = !hasNul && ParseBorderRadius(CommasAsSpaces(text), &radius->css, &cssError);
    // Either reading is enough; which one draws is left to PainterFor.
    if (radius->plain.count > 0 || css) return true;
    *error = radius->hasSlash ? "--" + cssError : radius->plainError;
    return false;
}

CornerPainter PainterFor(const CornerStyle &style) {
    // A radius that only CSS reads, with or without "/", switches drawing to CSS.
    bool cssOnlyRadius = style.radiusGiven && style.radius.plain.count == 0;
    return cssOnlyRadius || style.shapeGiven || style.edgeCss ? PAINT_AS_CSS : PAINT_BY_PLUGIN;
}

bool CheckCornerStyle(const CornerStyle &style, std::string *error) {
    // With a "/", the CSS error was already reported at parse time, so only slash-free values the
    // plug-in refused can fail here.
    bool cssOnlyRadius = style.radiusGiven && style.radius.plain.count == 0 && !style.radius.hasSlash;
    if (!cssOnlyRadius || style.shapeGiven || style.edgeCss) return true;
    *error = style.radius.plainError;
    return false;
}

BorderRadius CssRadiusOf(const CornerStyle &style, int settingsRadius) {
    if (style.radiusGiven) return style.radius.css;
    BorderRadius radius;
    Length settings = {LENGTH_PIXELS, static_cast<double>(settingsRadius)};
    for (int c = 0; c < 4; c++) radius.horizontal[c] = radius.vertical[c] = settings;
    return radius;
}

std::string CornerStyleText(const CornerStyle &style) {
    if (PainterFor(style) == PAINT_BY_PLUGIN) return "";
    std::string text = "&edge=css&corner-shape=";
    // Each k uses std::to_string's six decimals and is followed by a comma, so round everywhere
    // gives "1.000000," four times.
    for (double k : style.shapes.k) text += std::to_string(k) + ",";
    if (style.radiusGiven) text += "&css-radius=" + style.radius.text;
    return text;
}
