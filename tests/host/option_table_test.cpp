// The options table against what the user reads (roundcorners --help,
// roundcorners serve --help and the manual page) and against what the three
// parsers take: a spelling the table has on one surface and not another is
// taken on the one and refused on the other, with the same words as before.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "host/command/command_line.h"
#include "host/options/option_table.h"
#include "host/serve/round_parameters.h"
#include "host/serve/serve_options.h"
#include "tests/host/image_files.h"

namespace {

std::string ManualSection(const std::string &heading) {
    std::ifstream in(ROUNDCORNERS_SOURCE_DIR "/man/roundcorners.1.md");
    std::stringstream text;
    text << in.rdbuf();
    std::string manual = text.str();
    size_t start = manual.find("\n## " + heading + "\n");
    if (start == std::string::npos) return "";
    size_t end = manual.find("\n## ", start + 1);
    return manual.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The names a surface takes, as the help spells them: "--radius", "-j",
// and for a query "radius".
std::set<std::string> TableNames(OptionSurface surface) {
    std::set<std::string> names;
    for (int i = 0; i < kOptionCount; i++) {
        const OptionRecord &option = kOptionTable[i];
        if (SyntaxOn(option, surface) == NOT_TAKEN) continue;
        if (surface == IN_QUERY) {
            names.insert(option.queryName);
            continue;
        }
        if (option.longName != nullptr) names.insert(option.longName);
        if (option.shortName != nullptr && (surface == ON_COMMAND_LINE || option.shortOnServeLine))
            names.insert(option.shortName);
    }
    return names;
}

// Every match of pattern's first group in text.
std::set<std::string> Matches(const std::string &text, const std::string &pattern) {
    std::set<std::string> found;
    std::regex expression(pattern);
    for (std::sregex_iterator at(text.begin(), text.end(), expression), end; at != end; ++at)
        found.insert((*at)[1].str());
    return found;
}

// Options as the help writes them: after a space, a comma, a bracket or a
// quote, before what cannot go on a name.
const char kHelpOption[] = R"((?:^|[\s,(\['])(--?[a-z][a-z-]*)(?=[\s,=)\]']|$))";
// Options as the manual writes them: in backticks.
const char kManualOption[] = "`(--?[a-z][a-z-]*)";
// Query parameters as the service's help writes them ("radius=N",
// "corner-shape=S") and as its manual section does (`radius`).
const char kHelpParameter[] = R"((?:^|[\s,(?])([a-z][a-z-]*)=)";
const char kManualParameter[] = "`([a-z][a-z-]*)`";

struct Surface {
    const char *what;
    OptionSurface surface;
    std::vector<std::string> helpArguments;
    const char *manualSection;
    const char *helpPattern, *manualPattern;
};

TEST(OptionTableTest, TheHelpAndTheManualNameEveryOptionOfTheTableAndNoOther) {
    const Surface surfaces[] = {
        {"roundcorners", ON_COMMAND_LINE, {"--help"}, "OPTIONS", kHelpOption, kManualOption},
        {"roundcorners serve", ON_SERVE_LINE, {"serve", "--help"}, "SERVE OPTIONS", kHelpOption, kManualOption},
        {"a request", IN_QUERY, {"serve", "--help"}, "SERVE OPTIONS", kHelpParameter, kManualParameter},
    };
    for (const Surface &s : surfaces) {
        CommandResult help = RunRoundCorners(s.helpArguments);
        ASSERT_EQ(help.status, 0) << s.what;
        std::string manual = ManualSection(s.manualSection);
        ASSERT_FALSE(manual.empty()) << s.manualSection;
        std::set<std::string> table = TableNames(s.surface);
        std::set<std::string> inHelp = Matches(help.out, s.helpPattern);
        std::set<std::string> inManual = Matches(manual, s.manualPattern);
        for (const std::string &name : table) {
            EXPECT_TRUE(inHelp.count(name)) << s.what << ": the help lacks " << name;
            EXPECT_TRUE(inManual.count(name)) << s.what << ": the manual lacks " << name;
        }
        // Query parameters are looked for in prose, where other words may
        // stand before an '='; options are names only the table gives.
        if (s.surface == IN_QUERY) continue;
        for (const std::string &name : inHelp)
            EXPECT_TRUE(table.count(name)) << s.what << ": the help names " << name << ", which the table lacks";
        for (const std::string &name : inManual)
            EXPECT_TRUE(table.count(name)) << s.what << ": the manual names " << name << ", which the table lacks";
    }
}

// The query's parameters named in the service's help are all the table's.
TEST(OptionTableTest, TheServiceHelpNamesOnlyTheTablesParameters) {
    CommandResult help = RunRoundCorners({"serve", "--help"});
    size_t start = help.out.find("PARAMETERS:");
    size_t end = help.out.find("\n\n", start);
    ASSERT_NE(start, std::string::npos);
    std::set<std::string> table = TableNames(IN_QUERY);
    for (const std::string &name : Matches(help.out.substr(start, end - start), kHelpParameter))
        EXPECT_TRUE(table.count(name)) << name;
}

// The help's option lines ("  -o, --output FILE   write ..."): each
// option spelled in the column before the text, and whether the column
// gives it a value; a value written once after several spellings of one
// option ("-o, --output FILE") is theirs together.
std::map<const OptionRecord *, bool> HelpOptionLines(const std::string &help, OptionSurface surface,
                                                     std::set<std::string> *spelled) {
    std::map<const OptionRecord *, bool> takesValue;
    std::istringstream lines(help);
    std::regex optionLine(R"(^ +(-.*)$)"), entry(R"(^(--?[a-z][a-z-]*)(?: ([A-Z][A-Z:]*))?$)");
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
        if (!std::regex_match(line, match, optionLine)) continue;
        std::string column = match[1].str().substr(0, match[1].str().find("  "));
        std::istringstream entries(column);
        for (std::string item; std::getline(entries, item, ',');) {
            item.erase(0, item.find_first_not_of(' '));
            if (item.empty()) continue;
            std::smatch parts;
            EXPECT_TRUE(std::regex_match(item, parts, entry)) << "'" << item << "' in '" << line << "'";
            if (parts.empty()) continue;
            const OptionRecord *option = FindOption(surface, parts[1].str());
            EXPECT_NE(option, nullptr) << parts[1].str();
            if (option == nullptr) continue;
            spelled->insert(parts[1].str());
            takesValue[option] = takesValue[option] || parts[2].matched;
        }
    }
    return takesValue;
}

// The help gives every option a line of its own kind: a value where the
// table's option takes one, none for a flag. The bash completion reads
// these lines to know what follows an option.
TEST(OptionTableTest, TheHelpsOptionLinesGiveAValueExactlyToTheOptionsThatTakeOne) {
    const Surface surfaces[] = {
        {"roundcorners", ON_COMMAND_LINE, {"--help"}, "", "", ""},
        {"roundcorners serve", ON_SERVE_LINE, {"serve", "--help"}, "", "", ""},
    };
    for (const Surface &s : surfaces) {
        CommandResult help = RunRoundCorners(s.helpArguments);
        std::set<std::string> spelled;
        for (const auto &option : HelpOptionLines(help.out, s.surface, &spelled))
            EXPECT_EQ(option.second, SyntaxOn(*option.first, s.surface) != FLAG)
                << s.what << " " << option.first->longName;
        for (const std::string &name : TableNames(s.surface))
            EXPECT_TRUE(spelled.count(name)) << s.what << ": no option line for " << name;
    }
}

struct Spelling {
    OptionSurface surface;
    std::vector<std::string> arguments;  // for a query: name, value
    std::string error;                   // "" when taken
};

std::string ParseOn(const Spelling &row) {
    std::string error;
    if (row.surface == IN_QUERY) {
        RoundParameters parameters;
        ApplyQuery({{row.arguments[0], row.arguments[1]}}, &parameters, &error);
        return error;
    }
    // Enough of a command line that it is complete when the option is taken.
    std::vector<std::string> words = {"serve"};
    if (row.surface == ON_COMMAND_LINE) words = {"roundcorners", "--show-settings"};
    words.insert(words.end(), row.arguments.begin(), row.arguments.end());
    std::vector<const char *> argv;
    for (const std::string &word : words) argv.push_back(word.c_str());
    int argc = static_cast<int>(argv.size());
    if (row.surface == ON_COMMAND_LINE) {
        CommandLine line;
        ParseCommandLine(argc, argv.data(), &line, &error);
    } else {
        ServeOptions options;
        ParseServeCommandLine(argc, argv.data(), &options, &error);
    }
    return error;
}

// Each surface takes the spellings the table gives it, and refuses the
// others' as unknown.
TEST(OptionTableTest, EachSurfaceTakesItsOwnSpellingsOnly) {
    const Spelling rows[] = {
        {ON_COMMAND_LINE, {"-j", "2"}, ""},
        {ON_SERVE_LINE, {"-j", "2"}, "unknown option '-j'"},
        {ON_SERVE_LINE, {"--jobs", "2"}, ""},
        {ON_COMMAND_LINE, {"-h"}, ""},
        {ON_SERVE_LINE, {"-h"}, ""},
        {ON_COMMAND_LINE, {"-q"}, ""},
        {ON_SERVE_LINE, {"-q"}, "unknown option '-q'"},
        {ON_SERVE_LINE, {"--quiet"}, "unknown option '--quiet'"},
        {ON_SERVE_LINE, {"-o", "x"}, "unknown option '-o'"},
        {ON_SERVE_LINE, {"--lossless"}, "unknown option '--lossless'"},
        {ON_SERVE_LINE, {"--version"}, "unknown option '--version'"},
        {ON_SERVE_LINE, {"--no-smooth"}, ""},
        {ON_SERVE_LINE, {"--smooth=1"}, "unknown option '--smooth=1'"},
        {ON_COMMAND_LINE, {"--smooth=1"}, "unknown option '--smooth=1'"},
        {ON_COMMAND_LINE, {"--listen", "127.0.0.1:80"}, "unknown option '--listen'"},
        {ON_COMMAND_LINE, {"--max-bytes=9"}, "unknown option '--max-bytes=9'"},
        {ON_SERVE_LINE, {"radius=9"}, "unexpected argument 'radius=9'"},
        {IN_QUERY, {"--radius", "9"}, "unknown parameter '--radius'"},
        {IN_QUERY, {"jobs", "2"}, "unknown parameter 'jobs'"},
        {IN_QUERY, {"no-smooth", ""}, "unknown parameter 'no-smooth'"},
        {IN_QUERY, {"smooth", ""}, ""},
        {IN_QUERY, {"Radius", "9"}, "unknown parameter 'Radius'"},
    };
    for (const Spelling &row : rows) EXPECT_EQ(ParseOn(row), row.error) << row.arguments[0];
}

// One option, three surfaces: the value each takes, and the words each has
// for one it does not.
TEST(OptionTableTest, EachSurfaceSaysInItsOwnWordsWhatIsWrongWithAValue) {
    const Spelling rows[] = {
        {ON_COMMAND_LINE, {"--format", "heic"},
         "HEIC is read, not written: write JPEG, PNG, WebP or AVIF (-o NAME.jpg, or --format jpeg)"},
        {ON_SERVE_LINE, {"--format", "heic"}, "bad value for --format: 'heic'"},
        {IN_QUERY, {"format", "heic"}, "format wants png, jpeg, webp, gif, avif or auto, not 'heic'"},
        {ON_COMMAND_LINE, {"--format", "auto"}, "--format wants png, jpeg, webp, gif or avif, not 'auto'"},
        {ON_SERVE_LINE, {"--format", "auto"}, ""},
        {IN_QUERY, {"format", "AUTO"}, "format wants png, jpeg, webp, gif, avif or auto, not 'AUTO'"},
        {ON_COMMAND_LINE, {"--background", "#0a0B0c"}, ""},
        {ON_SERVE_LINE, {"--background", "0a0b0"}, "bad value for --background: '0a0b0'"},
        {IN_QUERY, {"background", "#0a0b0"}, "background wants a colour as RRGGBB, not '#0a0b0'"},
        {ON_COMMAND_LINE, {"-j", "257"}, "-j wants a number of files from 1 to 256, not '257'"},
        {ON_COMMAND_LINE, {"--jobs=0"}, "--jobs wants a number of files from 1 to 256, not '0'"},
        {ON_SERVE_LINE, {"--jobs", "257"}, "bad value for --jobs: '257'"},
        {ON_COMMAND_LINE, {"--max-pixels", "0"}, ""},
        {ON_SERVE_LINE, {"--max-pixels", "0"}, "bad value for --max-pixels: '0'"},
        {ON_COMMAND_LINE, {"--max-pixels", "-1"},
         "--max-pixels wants a whole number of pixels (0: no limit), not '-1'"},
        {ON_COMMAND_LINE, {"--quality", "+5"}, "--quality wants a number from 1 to 100, not '+5'"},
        {ON_SERVE_LINE, {"--quality=0"}, "bad value for --quality: '0'"},
        {IN_QUERY, {"quality", "101"}, "quality wants a number from 1 to 100, not '101'"},
        {IN_QUERY, {"quality", std::string("5\0", 2)}, ""},
        {ON_SERVE_LINE, {"--radius", "max,1%"}, ""},
        {ON_SERVE_LINE, {"--radius", "max%"}, "bad value for --radius: 'max%'"},
        {IN_QUERY, {"radius", "1,2,3,4,5"},
         "radius: --radius wants 1 to 4 values, each pixels, max or N% up to 100% (40, 40,0 or max,max,0,0), "
         "not '1,2,3,4,5'"},
        {IN_QUERY, {"smooth", std::string("1\0", 2)}, std::string("smooth wants 0 or 1, not '1\0'", 29)},
        {IN_QUERY, {"transparent", "yes"}, "transparent wants 0 or 1, not 'yes'"},
        {ON_SERVE_LINE, {"--timeout", "3601"},
         "bad value for --timeout: '3601' (seconds, more than 0 and at most 3600)"},
        {ON_SERVE_LINE, {"--grace=0"}, "bad value for --grace: '0' (seconds, more than 0 and at most 3600)"},
        {ON_SERVE_LINE, {"--connection-timeout", "3601"}, "bad value for --connection-timeout: '3601'"},
        {ON_SERVE_LINE, {"--listen", "::1:80"}, "bad value for --listen: '::1:80'"},
        {ON_SERVE_LINE, {"--listen", "[::1]:80"}, ""},
        {ON_SERVE_LINE, {"--max-age"}, "option --max-age needs a value"},
        {ON_COMMAND_LINE, {"--quality"}, "option --quality needs a value"},
    };
    for (const Spelling &row : rows) EXPECT_EQ(ParseOn(row), row.error) << row.arguments[0] << " " << row.surface;
}

}  // namespace
