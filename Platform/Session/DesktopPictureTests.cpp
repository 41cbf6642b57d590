// The desktop picture setting, read from GNOME's installed schemas with the
// values in a key file the test writes (the user's own store is left alone).
#include "Platform/Session/DesktopPicture.h"
#include "testing/TempDir.h"
#include <gtest/gtest.h>

#include <fstream>

using Platform::Session::DesktopSettingsSource;
using Platform::Session::desktopPictureURI;

namespace {

const std::filesystem::path installedSchemas = "/usr/share/glib-2.0/schemas";

class DesktopPictureTest : public ::testing::Test {
protected:
    Testing::TempDir dir;
    void SetUp() override {
        if (!std::filesystem::exists(installedSchemas / "org.gnome.desktop.background.gschema.xml"))
            GTEST_SKIP() << "GNOME's desktop schemas are not installed (gsettings-desktop-schemas)";
    }
    DesktopSettingsSource write(const std::string& text) {
        std::ofstream(dir / "settings.ini") << text;
        return DesktopSettingsSource{installedSchemas, dir / "settings.ini"};
    }
};

} // namespace

TEST_F(DesktopPictureTest, ReadsThePictureForTheColourScheme) {
    const std::string background = "[org/gnome/desktop/background]\n"
                                   "picture-uri='file:///srv/light.jpg'\n"
                                   "picture-uri-dark='file:///srv/dark.jpg'\n";
    EXPECT_EQ(desktopPictureURI(write(background)), "file:///srv/light.jpg");
    EXPECT_EQ(desktopPictureURI(write(background + "[org/gnome/desktop/interface]\ncolor-scheme='prefer-light'\n")),
              "file:///srv/light.jpg");
    EXPECT_EQ(desktopPictureURI(write(background + "[org/gnome/desktop/interface]\ncolor-scheme='prefer-dark'\n")),
              "file:///srv/dark.jpg");
    // Dark without a dark picture keeps the light one.
    EXPECT_EQ(desktopPictureURI(write("[org/gnome/desktop/background]\npicture-uri='file:///srv/light.jpg'\n"
                                      "picture-uri-dark=''\n[org/gnome/desktop/interface]\ncolor-scheme='prefer-dark'\n")),
              "file:///srv/light.jpg");
}

TEST_F(DesktopPictureTest, NoneWithoutAPictureOrASchema) {
    EXPECT_FALSE(desktopPictureURI(write("[org/gnome/desktop/background]\npicture-uri=''\npicture-uri-dark=''\n")));
    // A folder without compiled schemas: looked up, not assumed.
    std::filesystem::create_directory(dir / "empty");
    EXPECT_FALSE(desktopPictureURI(DesktopSettingsSource{dir / "empty", dir / "settings.ini"}));
}
