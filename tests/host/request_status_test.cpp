// The service's answer to a request that fails on the file's road: its HTTP
// status follows what kind of failure it was (415 no image, 422 the image or
// the request, 500 the machine), and its message is the road's, with the
// request's private folder left out. And the settings file in that folder.
#include <unistd.h>

#include <cstring>
#include <memory>

#include "host/plugin_host.h"
#include "host/serve/round_request.h"
#include "tests/host/test_files.h"
#include "tests/native/test_dir.h"

namespace {

struct StatusCase {
    const char *name;
    void (*prepare)(const std::string &input, RoundParameters &parameters);
    // Removes the settings file before the road runs, as a drain that lets a
    // run go does: the plug-in would round with its defaults.
    bool settingsGone;
    int status;
    const char *message;  // its start
};

void PrintTo(const StatusCase &c, std::ostream *out) { *out << c.name; }

void WritePatternPng(const std::string &input, RoundParameters &) { WritePng(input, PatternPng(40, 30)); }

const StatusCase kStatuses[] = {
    {"not_an_image", [](const std::string &input, RoundParameters &) { WriteBytes(input, "plain text\n"); }, false,
     415, "not a PNG, JPEG, WebP, GIF, AVIF or HEIC image"},
    {"damaged",
     [](const std::string &input, RoundParameters &) {
         WritePng(input, PatternPng(40, 30));
         std::string bytes = ReadBytes(input);
         WriteBytes(input, bytes.substr(0, bytes.size() / 2));
     },
     false, 422, "damaged PNG: "},
    {"radius_past_the_image",
     [](const std::string &input, RoundParameters &parameters) {
         WritePatternPng(input, parameters);
         parameters.settings.radius = 900;
     },
     false, 422, ""},
    {"more_pixels_than_allowed",
     [](const std::string &input, RoundParameters &parameters) {
         WritePng(input, PatternPng(400, 300));
         (void)parameters;
     },
     false, 422, "the image is 400 x 300 pixels, more than --max-pixels 100000 allows"},
    {"transparent_jpeg",
     [](const std::string &input, RoundParameters &parameters) {
         WritePatternPng(input, parameters);
         parameters.transparent = true;
         parameters.format = IMAGE_JPEG;
     },
     false, 400, "transparent: JPEG cannot hold transparent corners"},
    {"settings_gone", WritePatternPng, true, 500, "the request's settings were removed while it was rounded"},
};

// The folders the service keeps for its requests' settings go in the test's
// own folder, and with it.
class RequestFolderTest : public SettingsDirTest {
  protected:
    void SetUp() override {
        SettingsDirTest::SetUp();
        tmpdir.reset(new ScopedTmpdir(dir));
    }
    void TearDown() override {
        tmpdir.reset();
        SettingsDirTest::TearDown();
    }
    std::unique_ptr<ScopedTmpdir> tmpdir;
};

class RequestStatusTest : public RequestFolderTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(RequestStatusTest, FollowsTheKindOfFailure) {
    const StatusCase &c = GetParam();
    RoundParameters parameters;
    parameters.settings = SettingsWith(10, 1, 0x00FFFFFF);
    std::string input = dir + "input";
    c.prepare(input, parameters);
    RequestFolder folder;
    std::string error;
    ASSERT_TRUE(folder.Create(parameters, &error)) << error;
    if (c.settingsGone) {
        ASSERT_EQ(unlink((folder.dir() + SETTINGS_FILE_NAME).c_str()), 0);
    }
    ImageKind answer = parameters.format >= 0 ? static_cast<ImageKind>(parameters.format) : IMAGE_PNG;
    RoundOutcome outcome = RoundRequestImage(folder, input, parameters, answer, 100000);
    EXPECT_EQ(outcome.status, c.status) << outcome.message;
    EXPECT_EQ(outcome.message.compare(0, strlen(c.message), c.message), 0) << outcome.message;
    EXPECT_EQ(outcome.message.find(folder.dir()), std::string::npos) << outcome.message;
    EXPECT_LT(outcome.result.get(), 0);
}

INSTANTIATE_TEST_SUITE_P(Failures, RequestStatusTest, ::testing::ValuesIn(kStatuses),
                         [](const ::testing::TestParamInfo<StatusCase> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace

namespace {

class RequestFolderSettingsTest : public RequestFolderTest {};

// A request folder's settings file is written by the host, not through the
// plug-in's session: it must be the very file the plug-in saves for the same
// settings, and load back as them, whatever each field holds. For transparent
// corners the second folder's differs only in its white background.
TEST_F(RequestFolderSettingsTest, IsTheFileThePluginSavesAndLoads) {
    for (bool transparent : {false, true}) {
        RoundParameters parameters;
        parameters.settings = SettingsWith(37, 0, 0x00123456);
        for (int i = 0; i < 16; i++) parameters.settings.customColors[i] = 0x00F0E0D0u - 0x00010203u * i;
        parameters.transparent = transparent;
        RequestFolder folder;
        std::string error;
        ASSERT_TRUE(folder.Create(parameters, &error)) << error;
        FilterSettings expected = parameters.settings;
        if (transparent) expected.background = 0x000000;
        ASSERT_TRUE(PluginSession::Get().SaveTo(dir, expected));
        EXPECT_EQ(ReadBytes(folder.dir() + SETTINGS_FILE_NAME), ReadSettingsBytes()) << transparent;
        FilterSettings loaded = PluginSession::Get().LoadFrom(folder.dir().c_str());
        EXPECT_EQ(memcmp(&loaded, &expected, sizeof loaded), 0) << transparent;
        if (!transparent) continue;
        expected.background = 0xFFFFFF;
        ASSERT_TRUE(PluginSession::Get().SaveTo(dir, expected));
        EXPECT_EQ(ReadBytes(folder.whiteDir() + SETTINGS_FILE_NAME), ReadSettingsBytes());
    }
}

// Requests whose runs only read the settings share a folder the service
// keeps; one whose file was removed from outside is made again for the next
// request, which then rounds with its own settings.
TEST_F(RequestFolderSettingsTest, AKeptFolderWhoseFileWentIsMadeAgain) {
    RoundParameters parameters;
    parameters.settings = SettingsWith(12, 1, 0x00336699);
    std::string input = dir + "input";
    WritePng(input, PatternPng(40, 30));
    std::string first;
    {
        RequestFolder folder;
        std::string error;
        ASSERT_TRUE(folder.Create(parameters, &error)) << error;
        first = folder.dir();
        ASSERT_EQ(unlink((first + SETTINGS_FILE_NAME).c_str()), 0);
    }
    RequestFolder folder;
    std::string error;
    ASSERT_TRUE(folder.Create(parameters, &error)) << error;
    EXPECT_TRUE(folder.HoldsSettings());
    FilterSettings loaded = PluginSession::Get().LoadFrom(folder.dir().c_str());
    EXPECT_EQ(memcmp(&loaded, &parameters.settings, sizeof loaded), 0);
    EXPECT_EQ(RoundRequestImage(folder, input, parameters, IMAGE_PNG, 100000).status, 200);
}

}  // namespace
